/*
 * Checks which view of a collection a user gets, or which refusal, without a real store. FakeFacts
 * answers look-ups of collections and grants from maps in memory, and sampleDirectory builds the
 * users and aggregates from a small configuration. Open combines the two for one path, while
 * OpenHeld lists the stored collections a user holds. The describe overloads flatten results to
 * one line of text, which the tables compare. One decision table drives the tests of both
 * functions, so a changed row affects both.
 */
#include "view/view.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "core/path.hpp"
#include "view/sync.hpp"

namespace view {
namespace {

// The expected texts show these numbers, so "calendar 3" is home. None may be 0, which describe
// takes as a source that is not stored.
constexpr std::int64_t kWork = 1, kPeople = 2, kHome = 3;

// The stored collections and grants of sample(); "/dav/broken/..." paths fail to be read.
class FakeFacts final : public Facts {
 public:
  // Gives three distinct answers: an error when the look-up fails, an empty optional when nothing
  // is stored there, or the collection. The path must match a key exactly, including its trailing
  // slash.
  core::Result<std::optional<Collection>> find(Kind kind, const std::string& path) const override {
    if (path.starts_with("/dav/broken/")) return core::plainError("connection lost");
    const auto& rows = kind == Kind::Calendar ? calendars_ : books_;
    auto it = rows.find(path);
    if (it == rows.end()) return std::optional<Collection>();
    return std::optional<Collection>(it->second);
  }
  core::Result<std::optional<std::string>> grantMode(Kind kind, std::int64_t id,
                                                     const std::string& userName) const override {
    // Fails whatever the collection, so this user stands for a store that finds calendars but
    // cannot read grants.
    if (userName == "mallory") return core::plainError("connection lost");
    auto it = grants_.find({kind, id, userName});
    if (it == grants_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  // The own collections first, then those granted, each by path (the store's order).
  core::Result<std::vector<store::Holding>> held(Kind kind,
                                                 const std::string& userName) const override {
    // Fails for the same user as grantMode, so that opening and listing report the same error.
    if (userName == "mallory") return core::plainError("connection lost");
    std::vector<store::Holding> own, granted;
    // The map iterates in path order, which puts home before work and so id 3 before id 1 in the
    // expected listings.
    for (const auto& [path, c] : kind == Kind::Calendar ? calendars_ : books_) {
      auto grant = grants_.find({kind, c.id, userName});
      // The name is derived from the path so that a test can tell whether a name stayed with its
      // own collection.
      store::Holding h{c.id, path, "name " + path, "", "", c.ownerName, std::nullopt};
      if (grant != grants_.end()) h.grantMode = grant->second;
      // Ownership is tested before the grant, so alice's work calendar counts as her own although
      // she also has a "read" grant on it. The check for an empty name keeps nobody from matching
      // a collection without an owner.
      if (!userName.empty() && c.ownerName == userName) {
        own.push_back(std::move(h));
      } else if (h.grantMode) {
        granted.push_back(std::move(h));
      }
    }
    own.insert(own.end(), granted.begin(), granted.end());
    return own;
  }

 private:
  std::map<std::string, Collection> calendars_ = {
      {"/dav/alice/calendars/work/", {kWork, "alice"}},
      {"/dav/alice/calendars/home/", {kHome, "alice"}},
  };
  std::map<std::string, Collection> books_ = {
      {"/dav/alice/addressbooks/people/", {kPeople, "alice"}}};
  // The kind is part of the key, so a grant on a calendar does not open an address book with the
  // same id. The mode "viewer" is neither "read" nor "read-write" and is expected to give reading
  // only.
  std::map<std::tuple<Kind, std::int64_t, std::string>, std::string> grants_ = {
      {{Kind::Calendar, kWork, "bob"}, "read"},
      {{Kind::Calendar, kWork, "carol"}, "read-write"},
      {{Kind::Calendar, kWork, "dave"}, "viewer"},
      // An owner's own grant is never consulted.
      {{Kind::Calendar, kWork, "alice"}, "read"},
      {{Kind::Calendar, kHome, "carol"}, "read"},
      {{Kind::AddressBook, kPeople, "bob"}, "read"},
      {{Kind::AddressBook, kPeople, "carol"}, "read-write"},
  };
};

// The source "gone" has no calendar in FakeFacts, which gives the "[gone none]" results. bob is a
// user but is missing from the access list, so the aggregate is refused to him.
std::shared_ptr<const acl::Directory> sampleDirectory() {
  auto cfg = config::LoadFromString(R"(
server: {public_url: "https://h/dav/"}
users:
  - {name: alice, password: a}
  - {name: bob, password: b}
  - {name: carol, password: c}
aggregates:
  - id: all
    owner: alice
    sources: [work, home, gone]
    access:
      - {user: carol}
      - {ics: all}
)");
  // The ASSERT macros return without a value and cannot be used in a function that returns one. A
  // failure is therefore only recorded, and the empty fallbacks below avoid reading a result that
  // holds an error.
  EXPECT_TRUE(cfg) << cfg.error().text();
  auto dir = acl::Directory::Build(cfg ? *cfg : config::Config{});
  EXPECT_TRUE(dir) << dir.error().text();
  return std::make_shared<const acl::Directory>(dir ? std::move(*dir) : acl::Directory{});
}

std::string describe(const AggregateSource& s) {
  // The failure comes first because a failed source was not looked up, and its id would say
  // nothing about whether it is stored.
  if (s.failure) return s.sourceId + " failed";
  if (s.calendar.id == 0) return s.sourceId + " none";
  return s.sourceId + " " + std::string(NameOf(s.calendar.mode)) +
         (s.calendar.whole ? " whole" : "");
}

// One line for what Open gave: the view's kind, id, mode and whole flag, or the status and text
// of the refusal (500 for a plain error).
std::string describe(const core::Result<View>& got) {
  if (!got) return std::to_string(core::StatusOf(got.error())) + " " + got.error().text();
  if (const auto* c = std::get_if<CalendarView>(&*got)) {
    return "calendar " + std::to_string(c->id) + " " + std::string(NameOf(c->mode)) +
           (c->whole ? " whole" : "");
  }
  // The whole flag is shown for calendars only, so an owner's book reads "book 2 owner" with
  // nothing after it.
  if (const auto* b = std::get_if<AddressBookView>(&*got)) {
    return "book " + std::to_string(b->id) + " " + std::string(NameOf(b->mode));
  }
  // Whatever is neither a calendar nor a book must be an aggregate here. If the variant gains
  // another alternative, std::get throws until a branch is added above.
  const auto& a = std::get<AggregateView>(*got);
  std::string out = "aggregate";
  for (const AggregateSource& s : a.sources) out += " [" + describe(s) + "]";
  return out;
}

// The fields stand in another order than in the request given to Open, which takes the path before
// the kind.
struct OpenCase {
  const char* name;
  const char* user;
  Kind kind;
  const char* path;
  Need need;
  const char* want;
};

// Has no trailing slash although the stored key has one, so its rows pass only if Open adds it.
constexpr const char* kWorkPath = "/dav/alice/calendars/work";
constexpr const char* kAggPath = "/dav/alice/calendars/all/";
constexpr const char* kBookPath = "/dav/alice/addressbooks/people/";
constexpr const char* kNoPath = "/dav/alice/calendars/none/";
constexpr const char* kBrokenPath = "/dav/broken/calendars/x/";

// The decision table: user x collection kind x grant x need -> view or refusal.
const std::vector<OpenCase>& decisionTable() {
  // Built once and kept for the whole run, so the reference handed to both tests stays valid.
  static const std::vector<OpenCase> cases = {
      // Calendars.
      {"OwnerReads", "alice", Kind::Calendar, kWorkPath, Need::Read, "calendar 1 owner whole"},
      {"OwnerWrites", "alice", Kind::Calendar, kWorkPath, Need::Write, "calendar 1 owner whole"},
      {"ReaderReads", "bob", Kind::Calendar, kWorkPath, Need::Read, "calendar 1 read"},
      {"ReaderCannotWrite", "bob", Kind::Calendar, kWorkPath, Need::Write, "403 read-only access"},
      {"WriterReadsWhole", "carol", Kind::Calendar, kWorkPath, Need::Read,
       "calendar 1 read-write whole"},
      {"WriterWrites", "carol", Kind::Calendar, kWorkPath, Need::Write,
       "calendar 1 read-write whole"},
      {"OtherModeReads", "dave", Kind::Calendar, kWorkPath, Need::Read, "calendar 1 read"},
      {"OtherModeCannotWrite", "dave", Kind::Calendar, kWorkPath, Need::Write,
       "403 read-only access"},
      {"NoGrant", "erin", Kind::Calendar, kWorkPath, Need::Read, "403 access denied"},
      {"NoGrantWrite", "erin", Kind::Calendar, kWorkPath, Need::Write, "403 access denied"},
      {"NobodyIsNoOwner", "", Kind::Calendar, kWorkPath, Need::Read, "403 access denied"},
      {"Missing", "alice", Kind::Calendar, kNoPath, Need::Read, "404 calendar not found"},
      {"MissingWrite", "erin", Kind::Calendar, kNoPath, Need::Write, "404 calendar not found"},
      {"LookupFails", "alice", Kind::Calendar, kBrokenPath, Need::Read, "500 connection lost"},
      {"GrantLookupFails", "mallory", Kind::Calendar, kWorkPath, Need::Read, "500 connection lost"},
      {"AddressBookIsNoCalendar", "alice", Kind::Calendar, kBookPath, Need::Read,
       "404 calendar not found"},
      // Answering an invitation reads the object as stored, without a grant.
      {"AnswerWithoutGrant", "erin", Kind::Calendar, kWorkPath, Need::Answer,
       "calendar 1 read whole"},
      {"AnswerMissing", "erin", Kind::Calendar, kNoPath, Need::Answer, "404 calendar not found"},
      // A stranger reads a published calendar as a reader; one not stored is the server's fault.
      {"Published", "", Kind::Calendar, kWorkPath, Need::Publish, "calendar 1 read"},
      {"PublishedMissing", "", Kind::Calendar, kNoPath, Need::Publish, "500 calendar not found"},
      // Aggregates: each source as the viewer holds it.
      {"AggregateOwner", "alice", Kind::Calendar, kAggPath, Need::Read,
       "aggregate [work owner whole] [home owner whole] [gone none]"},
      {"AggregateViewer", "carol", Kind::Calendar, kAggPath, Need::Read,
       "aggregate [work read-write whole] [home read] [gone none]"},
      {"AggregateNotShown", "bob", Kind::Calendar, kAggPath, Need::Read,
       "403 access denied to aggregate"},
      {"AggregateNobody", "", Kind::Calendar, kAggPath, Need::Read,
       "403 access denied to aggregate"},
      {"AggregateWriteByOwner", "alice", Kind::Calendar, kAggPath, Need::Write,
       "403 aggregates are read-only"},
      {"AggregateWriteByStranger", "erin", Kind::Calendar, kAggPath, Need::Write,
       "403 aggregates are read-only"},
      {"AggregateAnswer", "alice", Kind::Calendar, kAggPath, Need::Answer,
       "404 calendar not found"},
      {"AggregatePublished", "", Kind::Calendar, kAggPath, Need::Publish,
       "aggregate [work read] [home read] [gone none]"},
      {"AggregateIsNoAddressBook", "alice", Kind::AddressBook, kAggPath, Need::Read,
       "404 address book not found"},
      // Address books.
      {"BookOwner", "alice", Kind::AddressBook, kBookPath, Need::Write, "book 2 owner"},
      {"BookReader", "bob", Kind::AddressBook, kBookPath, Need::Read, "book 2 read"},
      {"BookReaderCannotWrite", "bob", Kind::AddressBook, kBookPath, Need::Write,
       "403 read-only access"},
      {"BookWriter", "carol", Kind::AddressBook, kBookPath, Need::Write, "book 2 read-write"},
      {"BookNoGrant", "erin", Kind::AddressBook, kBookPath, Need::Read, "403 access denied"},
      {"BookMissing", "alice", Kind::AddressBook, "/dav/alice/addressbooks/x/", Need::Read,
       "404 address book not found"},
      {"CalendarIsNoBook", "alice", Kind::AddressBook, kWorkPath, Need::Read,
       "404 address book not found"},
  };
  return cases;
}

TEST(Open, DecisionTable) {
  const FakeFacts facts;
  const auto directory = sampleDirectory();
  for (const OpenCase& c : decisionTable()) {
    SCOPED_TRACE(c.name);
    // For bob writing to work, the calendar is found with id 1, his grant is "read", and the line
    // becomes "403 read-only access".
    EXPECT_EQ(describe(Open(facts, directory, "/dav", {c.user, c.path, c.kind, c.need})), c.want);
  }
}

// What OpenHeld gave for the collection at `path`: its view as describe(Result<View>) tells it,
// "not listed", or the failure of the whole listing.
std::string describeListed(const core::Result<std::vector<HeldView>>& listed,
                           const std::string& path) {
  // The error is wrapped as a failed view so that it reads exactly like a refusal from Open.
  if (!listed) return describe(core::Result<View>(core::fail(listed.error())));
  for (const HeldView& h : *listed) {
    // An exact comparison, so the caller has to pass the path with its trailing slash.
    if (PathOf(h.view) == path) {
      return describe(core::Result<View>(h.view));
    }
  }
  return "not listed";
}

// Listing what a user holds decides every collection as opening it does: each row of the table
// that opens a stored collection to read or write it lists it with the same view, and each
// refusal leaves it out. A failed look-up of the user's grants fails the whole listing.
TEST(OpenHeld, DecidesEveryRowOfTheTableAsOpen) {
  const FakeFacts facts;
  const auto directory = sampleDirectory();
  for (const OpenCase& c : decisionTable()) {
    // The other needs can open a calendar without a grant, while a listing starts from what is
    // owned or granted. erin, for example, may answer on work but holds nothing.
    if (c.need != Need::Read && c.need != Need::Write) continue;
    SCOPED_TRACE(c.name);
    // The expected text alone does not say whether the row is a view, an aggregate or a refusal,
    // so the row is opened again to choose the comparison.
    const auto opened = Open(facts, directory, "/dav", {c.user, c.path, c.kind, c.need});
    const std::string got =
        describeListed(OpenHeld(facts, c.user, c.kind, c.need), core::WithTrailingSlash(c.path));
    // Aggregates come from the directory and not from the store, so they open but are not listed.
    if (opened && !std::holds_alternative<AggregateView>(*opened)) {
      EXPECT_EQ(got, c.want);
    } else if (!opened && core::StatusOf(opened.error()) == 500 && got != "not listed") {
      // Reached when the grants cannot be read, as for mallory, where both calls give "500
      // connection lost". The broken path also gives alice a 500 from Open, but her listing never
      // touches that path and succeeds, so that row belongs in the last branch.
      EXPECT_EQ(got, c.want);
    } else {
      // Also covers collections that are held but not for this need: bob has a grant on work, yet
      // a listing for writing leaves it out.
      EXPECT_EQ(got, "not listed");
    }
  }
}

// Compares the whole listing as one joined line, so order and completeness are checked too. An
// empty text means a listing that succeeded with nothing in it, unlike a failed one, which shows
// its status.
TEST(OpenHeld, ListsEveryCollectionTheUserHoldsWithItsNames) {
  const FakeFacts facts;
  const struct {
    const char* user;
    Kind kind;
    const char* want;
  } cases[] = {
      {"alice", Kind::Calendar, "calendar 3 owner whole, calendar 1 owner whole"},
      {"carol", Kind::Calendar, "calendar 3 read, calendar 1 read-write whole"},
      {"dave", Kind::Calendar, "calendar 1 read"},
      {"erin", Kind::Calendar, ""},
      {"", Kind::Calendar, ""},
      {"bob", Kind::AddressBook, "book 2 read"},
      {"mallory", Kind::Calendar, "500 connection lost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    auto listed = OpenHeld(facts, c.user, c.kind, Need::Read);
    std::string got;
    if (!listed) got = describe(core::Result<View>(core::fail(listed.error())));
    // A failed listing is replaced by an empty vector, so the loop does nothing and the error text
    // stays. The conditional makes a temporary, which the range-for keeps alive until the loop
    // ends.
    for (const HeldView& h : listed ? *listed : std::vector<HeldView>{}) {
      if (!got.empty()) got += ", ";
      got += describe(core::Result<View>(h.view));
      EXPECT_EQ(h.name, "name " + PathOf(h.view));
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(Open, AggregateSourcesCarryPathsAndHrefPrefixes) {
  const FakeFacts facts;
  const auto directory = sampleDirectory();
  // The need is left to its default, and the path lacks the trailing slash that the view's path is
  // then expected to have.
  auto got = Open(facts, directory, "/dav", {"carol", "/dav/alice/calendars/all", Kind::Calendar});
  ASSERT_TRUE(got) << got.error().text();
  const auto& agg = std::get<AggregateView>(*got);
  EXPECT_EQ(agg.path, kAggPath);
  ASSERT_NE(agg.aggregate, nullptr);
  EXPECT_EQ(agg.aggregate->ID, "all");
  // Stops the test here if the number is wrong, since the lines below index into the sources. The
  // source that is not stored counts as well.
  ASSERT_EQ(agg.sources.size(), 3u);
  // Sources keep the order of the configuration (work, home, gone), so index 1 is home.
  EXPECT_EQ(agg.sources[1].calendar.path, "/dav/alice/calendars/home/");
  EXPECT_EQ(agg.sources[1].calendar.id, kHome);
  EXPECT_EQ(agg.sources[1].calendar.ownerName, "alice");
  // The prefix is the aggregate's path, the source's id and two underscores, which keeps members
  // with equal names in different sources apart.
  EXPECT_EQ(agg.sources[1].hrefPrefix, "/dav/alice/calendars/all/home__");
}

// A source that cannot be looked up keeps its error for who lists it; a grant that cannot be
// read leaves the source read as anybody reads it.
TEST(Open, AggregateSourceFailures) {
  // The first aggregate's source resolves to a path under "/dav/broken/", where the collection
  // look-up fails. The second has a source that is found, but this user's grant on it cannot be
  // read.
  auto cfg = config::LoadFromString(R"(
server: {public_url: "https://h/dav/"}
users:
  - {name: mallory, password: m}
aggregates:
  - id: mix
    owner: broken
    sources: [x]
    access: [{user: mallory}]
  - id: all
    owner: alice
    sources: [work]
    access: [{user: mallory}]
)");
  ASSERT_TRUE(cfg) << cfg.error().text();
  auto built = acl::Directory::Build(*cfg);
  ASSERT_TRUE(built) << built.error().text();
  const auto directory = std::make_shared<const acl::Directory>(std::move(*built));
  const FakeFacts facts;
  // Open itself succeeds, since one unreadable source does not refuse the aggregate. The error
  // stays with that source.
  EXPECT_EQ(describe(Open(facts, directory, "/dav", {"mallory", "/dav/broken/calendars/mix/"})),
            "aggregate [x failed]");
  // The failed grant look-up is not reported as a failure. The source falls back to plain reading
  // without the whole flag, so the viewer gains nothing from the error.
  EXPECT_EQ(describe(Open(facts, directory, "/dav", {"mallory", "/dav/alice/calendars/all/"})),
            "aggregate [work read]");
}

// Mode names match by exact case, and an unknown name gives Read, the weakest mode. HeldMode puts
// ownership before any grant and also answers Read when there is no grant, so its Read does not
// prove access. Open still refuses a user without a grant.
TEST(Modes, NamesAndHeldModes) {
  EXPECT_EQ(ModeOf("owner"), Mode::Owner);
  EXPECT_EQ(ModeOf("read-write"), Mode::ReadWrite);
  EXPECT_EQ(ModeOf("READ-WRITE"), Mode::Read);
  EXPECT_EQ(ModeOf("viewer"), Mode::Read);
  EXPECT_EQ(HeldMode("alice", "alice", "read"), Mode::Owner);
  EXPECT_EQ(HeldMode("bob", "alice", "read-write"), Mode::ReadWrite);
  EXPECT_EQ(HeldMode("bob", "alice", std::nullopt), Mode::Read);
  // An empty name means nobody, so even a read-write grant gives no more than Read.
  EXPECT_EQ(HeldMode("", "alice", "read-write"), Mode::Read);
  EXPECT_TRUE(MayWrite(Mode::ReadWrite));
  EXPECT_FALSE(MayWrite(Mode::Read));
}

}  // namespace
}  // namespace view
