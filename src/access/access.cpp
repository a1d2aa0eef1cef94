/*
 * Decides what a user may do with a collection, and derives lookup tables from the configuration.
 * The access decisions are pure: they compare names and grant modes and keep no state. `Build`
 * fills a Directory from users, then calendars, address books and aggregates; aggregates must come
 * after calendars because their paths are checked against those already collected. The lookups
 * afterwards only read these tables by exact string, so a path has to carry the same base path and
 * trailing slash as the stored one.
 */
#include "access/access.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/logger.hpp"

namespace acl {

namespace {

constexpr std::string_view kCalendarPath = "/%s/calendars/%s/";
constexpr std::string_view kAddressBookPath = "/%s/addressbooks/%s/";
constexpr std::string_view kCalendarHome = "/%s/calendars/";
constexpr std::string_view kAddressBookHome = "/%s/addressbooks/";
constexpr std::string_view kPublicFeedPath = "/public/%s/%s.ics";

using GroupMembers = std::map<std::string, std::vector<std::string>>;

// Inverts the users' group lists; a group that no user names has no entry at all.
GroupMembers groupMembers(const std::vector<config::User>& users) {
  GroupMembers groups;
  for (const config::User& u : users)
    for (const std::string& g : u.Groups) groups[g].push_back(u.Name);
  return groups;
}

// The users one access entry reaches: its user, then the members of `group`, then those of
// `groups`.
std::vector<std::string> reachedBy(const config::Access& a, const GroupMembers& groups) {
  std::vector<std::string> users;
  if (!a.User.empty()) users.push_back(a.User);
  // An unknown group adds nobody. A user reached twice is listed twice, which the viewer set in
  // `Build` evens out.
  for (const std::string* g : {&a.Group, &a.Groups}) {
    if (g->empty()) continue;
    auto it = groups.find(*g);
    if (it != groups.end()) users.insert(users.end(), it->second.begin(), it->second.end());
  }
  return users;
}

}  // namespace

core::Result<std::string> Decide(std::string_view userName, std::string_view ownerName,
                                 const std::optional<std::string>& grantMode, Need need) {
  // Ownership comes before the grant, so an owner whose own grant says "read" can still write.
  if (!userName.empty() && userName == ownerName) return std::string(kModeOwner);
  if (!grantMode) return core::statusError(403, "access denied");
  if (need == Need::Write && *grantMode != kModeReadWrite) {
    return core::statusError(403, "read-only access");
  }
  return *grantMode;
}

bool MayWrite(std::string_view mode) { return mode == kModeOwner || mode == kModeReadWrite; }

std::string SourceMode(std::string_view userName, std::string_view ownerName,
                       const std::optional<std::string>& grantMode) {
  // An empty user name gets "read" even when a grant is passed.
  if (!userName.empty() && userName == ownerName) return std::string(kModeOwner);
  if (!userName.empty() && grantMode) return *grantMode;
  return std::string(kModeRead);
}

std::string Directory::CalendarPath(std::string_view base, std::string_view owner,
                                    std::string_view id) {
  return std::string(base) + core::Sprintf(kCalendarPath, owner, id);
}

std::string Directory::AddressBookPath(std::string_view base, std::string_view owner,
                                       std::string_view id) {
  return std::string(base) + core::Sprintf(kAddressBookPath, owner, id);
}

std::string Directory::CalendarHome(std::string_view base, std::string_view user) {
  return std::string(base) + core::Sprintf(kCalendarHome, user);
}

std::string Directory::AddressBookHome(std::string_view base, std::string_view user) {
  return std::string(base) + core::Sprintf(kAddressBookHome, user);
}

std::string Directory::FeedPath(std::string_view base, std::string_view owner,
                                std::string_view id) {
  return std::string(base) + core::Sprintf(kPublicFeedPath, owner, id);
}

core::Result<Directory> Directory::Build(const config::Config& cfg) {
  Directory d;
  const std::string base = cfg.Server.BasePath();
  const GroupMembers groups = groupMembers(cfg.Users);
  // Each owner's calendars in configuration order, so that finding a user's default calendar
  // looks at their own calendars only.
  std::unordered_map<std::string_view, std::vector<const config::Calendar*>> owned;
  // Keys and pointers borrow from `cfg`, so this map must not outlive the call.
  for (const config::Calendar& c : cfg.Calendars) owned[c.Owner].push_back(&c);
  for (const config::User& u : cfg.Users) {
    d.users_.insert(u.Name);
    std::string calendar;
    if (auto mine = owned.find(u.Name); mine != owned.end()) {
      for (const config::Calendar* c : mine->second) {
        // Without a default the first owned calendar wins. With calendars "home" and "work" and
        // default "work", "home" is skipped; a default matching no owned ID leaves the path empty.
        if (!u.DefaultCalendar.empty() && c->ID != u.DefaultCalendar) continue;
        calendar = CalendarPath(base, c->Owner, c->ID);
        break;
      }
    }
    d.attendees_.push_back({u.Name, config::UserEmail(cfg, u), std::move(calendar)});
    // `emplace` keeps the first user of a shared address. Positions are stored because growth of
    // `attendees_` would invalidate pointers; the entry must already be pushed for size minus one
    // to name it.
    d.byAddress_.emplace(d.attendees_.back().address, d.attendees_.size() - 1);
    d.byName_.emplace(u.Name, d.attendees_.size() - 1);
  }
  for (const config::Calendar& c : cfg.Calendars) {
    const std::string path = CalendarPath(base, c.Owner, c.ID);
    d.calendarPaths_.insert(path);
    if (c.Transparent) d.transparent_.insert(path);
    for (const config::Access& a : c.Access) {
      // One feed path exists per calendar, so the last access entry with an ics value sets the
      // mode.
      if (!a.ICS.empty()) d.feeds_[FeedPath(base, c.Owner, c.ID)] = {path, a.ICS};
    }
  }
  for (const config::AddressBook& ab : cfg.AddressBooks)
    d.addressBookPaths_.insert(AddressBookPath(base, ab.Owner, ab.ID));
  for (const config::Aggregate& agg : cfg.Aggregates) {
    const std::string path = CalendarPath(base, agg.Owner, agg.ID);
    if (d.calendarPaths_.contains(path)) {
      return core::plainError(core::Sprintf("aggregate %s collides with real calendar path", path));
    }
    d.aggregates_[path] = agg;
    // A set, so that an owner or a user reached through several entries gets this path once.
    std::set<std::string> viewers = {agg.Owner};
    for (const config::Access& a : agg.Access) {
      if (!a.ICS.empty()) d.feeds_[FeedPath(base, agg.Owner, agg.ID)] = {path, a.ICS};
      for (std::string& u : reachedBy(a, groups)) viewers.insert(std::move(u));
    }
    // Appending inside the aggregate loop is what keeps each user's list in configuration order.
    for (const std::string& v : viewers) d.userAggs_[v].push_back(path);
  }
  return d;
}

const config::Aggregate* Directory::aggregate(const std::string& path) const {
  auto it = aggregates_.find(path);
  return it == aggregates_.end() ? nullptr : &it->second;
}

bool Directory::canViewAggregate(const std::string& userName, const std::string& path) const {
  const auto& paths = aggregatesOf(userName);
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

const std::vector<std::string>& Directory::aggregatesOf(const std::string& userName) const {
  // Static, so that the returned reference stays valid for a user without aggregates.
  static const std::vector<std::string> kNone;
  auto it = userAggs_.find(userName);
  return it == userAggs_.end() ? kNone : it->second;
}

const Attendee* Directory::userByAddress(const std::string& address) const {
  auto it = byAddress_.find(address);
  // The pointer leads into `attendees_` and is good only while this Directory lives.
  return it == byAddress_.end() ? nullptr : &attendees_[it->second];
}

const Attendee* Directory::userNamed(const std::string& name) const {
  auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : &attendees_[it->second];
}

const Feed* Directory::feed(const std::string& path) const {
  auto it = feeds_.find(path);
  return it == feeds_.end() ? nullptr : &it->second;
}

}  // namespace acl
