/*
 * Decides which view of a collection a request gets, or which error answers it. Open tries the
 * directory's aggregates first for calendar paths, then looks up the stored collection, asks for a
 * grant only when the need depends on one and the user is not the owner, and leaves the verdict to
 * decide. OpenHeld reaches the same decide from one look-up that already carries the grants.
 * Aggregates branch off earlier: their sources each get a mode of their own, and one that cannot
 * be looked up is recorded in the view instead of failing it.
 */
#include "view/view.hpp"

#include "core/path.hpp"

namespace view {

namespace {

constexpr std::string_view kCalendarNotFound = "calendar not found";
constexpr std::string_view kAddressBookNotFound = "address book not found";

// An aggregate's sources as `userName` reads them; "" for a stranger.
std::vector<AggregateSource> sourcesOf(const Facts& facts, std::string_view basePath,
                                       const std::string& aggPath, const config::Aggregate& agg,
                                       const std::string& userName) {
  std::vector<AggregateSource> sources;
  sources.reserve(agg.Sources.size());
  for (const std::string& sourceId : agg.Sources) {
    AggregateSource s;
    s.sourceId = sourceId;
    CalendarView& c = s.calendar;
    c.path = acl::Directory::CalendarPath(basePath, agg.Owner, sourceId);
    // aggPath already ends in "/": "/dav/team/" with source "work" gives "/dav/team/work__", which
    // a file name completes.
    s.hrefPrefix = aggPath + sourceId + std::string(kItemSeparator);
    auto found = facts.find(Kind::Calendar, c.path);
    if (!found) {
      // The source stays in the list with id 0, so the others still open. A source that is merely
      // not stored also keeps id 0 but has no failure.
      s.failure = std::move(found).error();
    } else if (*found) {
      c.id = (*found)->id;
      c.ownerName = std::move((*found)->ownerName);
      std::optional<std::string> granted;
      // Compares with c.ownerName because the found record's name was moved from above.
      if (!userName.empty() && userName != c.ownerName) {
        // A grant that cannot be read leaves the source read as anybody reads it.
        if (auto grant = facts.grantMode(Kind::Calendar, c.id, userName)) granted = *grant;
      }
      c.mode = HeldMode(userName, c.ownerName, granted);
      c.whole = SeesWhole(c.mode);
    }
    sources.push_back(std::move(s));
  }
  return sources;
}

core::Result<View> openAggregate(const Facts& facts, const acl::Directory& directory,
                                 std::string_view basePath, const std::string& path,
                                 std::shared_ptr<const config::Aggregate> agg,
                                 const Request& request) {
  switch (request.need) {
    case Need::Write:
      return core::statusError(403, "aggregates are read-only");
    case Need::Answer:
      // Aggregates store nothing of their own.
      return core::statusError(404, std::string(kCalendarNotFound));
    case Need::Read:
      // This decides only whether the aggregate is shown at all; one user may still see one source
      // whole and another filtered.
      if (!directory.canViewAggregate(request.user, path)) {
        return core::statusError(403, "access denied to aggregate");
      }
      return AggregateView{path, agg, sourcesOf(facts, basePath, path, *agg, request.user)};
    case Need::Publish:
      // The empty name replaces request.user, so a public feed shows the same to a signed-in owner
      // as to a stranger.
      return AggregateView{path, agg, sourcesOf(facts, basePath, path, *agg, "")};
  }
  return core::plainError("unknown need");
}

bool asksGrant(Need need) { return need == Need::Read || need == Need::Write; }

// The view of the stored collection `c` at `path` for `request`, the user holding `granted` (only
// asked for where asksGrant).
core::Result<View> decide(const Request& request, std::string path, Facts::Collection c,
                          const std::optional<std::string>& granted) {
  // Publish keeps these defaults. Answer sees the object whole while its mode stays Read, so whole
  // cannot be worked out from mode afterwards.
  Mode mode = Mode::Read;
  bool whole = false;
  if (request.need == Need::Answer) {
    whole = true;
  } else if (asksGrant(request.need)) {
    auto decided = acl::Decide(request.user, c.ownerName, granted,
                               request.need == Need::Write ? acl::Need::Write : acl::Need::Read);
    if (!decided) return core::fail(std::move(decided).error());
    mode = ModeOf(*decided);
    whole = SeesWhole(mode);
  }
  if (request.kind == Kind::AddressBook) {
    return AddressBookView{c.id, std::move(path), std::move(c.ownerName), mode};
  }
  return CalendarView{c.id, std::move(path), std::move(c.ownerName), mode, whole};
}

}  // namespace

Mode ModeOf(std::string_view grantMode) {
  if (grantMode == acl::kModeOwner) return Mode::Owner;
  if (grantMode == acl::kModeReadWrite) return Mode::ReadWrite;
  // Unknown text falls to the mode that allows least.
  return Mode::Read;
}

std::string_view NameOf(Mode mode) {
  switch (mode) {
    case Mode::Owner:
      return acl::kModeOwner;
    case Mode::ReadWrite:
      return acl::kModeReadWrite;
    case Mode::Read:
      break;
  }
  return acl::kModeRead;
}

Mode HeldMode(std::string_view userName, std::string_view ownerName,
              const std::optional<std::string>& grantMode) {
  return ModeOf(acl::SourceMode(userName, ownerName, grantMode));
}

core::Result<View> Open(const Facts& facts, const std::shared_ptr<const acl::Directory>& directory,
                        std::string_view basePath, Request request) {
  // Comes before both look-ups, so "/a/b" and "/a/b/" open the same collection.
  const std::string path = core::WithTrailingSlash(std::move(request.path));
  if (request.kind == Kind::Calendar) {
    // An aggregate hides a stored calendar at the same path.
    if (const config::Aggregate* agg = directory->aggregate(path)) {
      return openAggregate(facts, *directory, basePath, path,
                           std::shared_ptr<const config::Aggregate>(directory, agg), request);
    }
  }
  const std::string_view notFound =
      request.kind == Kind::Calendar ? kCalendarNotFound : kAddressBookNotFound;
  auto found = facts.find(request.kind, path);
  // Two levels are checked: the look-up itself failing, then a look-up that found nothing.
  if (!found) return core::fail(std::move(found).error());
  if (!*found) {
    // A feed the configuration publishes whose calendar is not stored is the server's fault.
    if (request.need == Need::Publish) return core::plainError(std::string(notFound));
    return core::statusError(404, std::string(notFound));
  }
  Facts::Collection& c = **found;
  // Ownership is decided by name alone; a grant the owner may also hold is never consulted.
  std::optional<std::string> granted;
  if (asksGrant(request.need) && c.ownerName != request.user) {
    auto grant = facts.grantMode(request.kind, c.id, request.user);
    // Unlike for an aggregate's source, a grant that cannot be read ends the request here.
    if (!grant) return core::fail(std::move(grant).error());
    granted = std::move(*grant);
  }
  return decide(request, path, std::move(c), granted);
}

core::Result<std::vector<HeldView>> OpenHeld(const Facts& facts, const std::string& user, Kind kind,
                                             Need need) {
  auto held = facts.held(kind, user);
  if (!held) return core::fail(std::move(held).error());
  const Request request{user, "", kind, need};
  std::vector<HeldView> out;
  out.reserve(held->size());
  for (store::Holding& h : *held) {
    auto opened = decide(request, core::WithTrailingSlash(std::move(h.path)),
                         {h.id, std::move(h.ownerName)}, h.grantMode);
    // A refusal drops only this entry: with Need::Write, a collection held by a read-only grant is
    // skipped and the rest keep their order.
    if (!opened) continue;
    out.push_back(
        {std::move(*opened), std::move(h.name), std::move(h.description), std::move(h.color)});
  }
  return out;
}

}  // namespace view
