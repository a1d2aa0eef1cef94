// The batch fetches of multiget REPORTs: for every path, whatever its collection, they answer
// exactly what the single fetch answers (errors, privacy and aggregate items included) and log
// the same lines.

#include <string>
#include <vector>

#include "core/logger.hpp"
#include "ical/ical.hpp"
#include "pg_fixture.hpp"

namespace {

using ::testing::ElementsAreArray;

// Passwords already in bcrypt form are stored as they are, so no test pays for hashing.
constexpr const char* kConfig = R"(
server:
  public_url: "http://localhost/"
users:
  - {name: alice, password: "$2b$10$aaaaaaaaaaaaaaaaaaaaaa"}
  - {name: bob, password: "$2b$10$aaaaaaaaaaaaaaaaaaaaaa"}
  - {name: carol, password: "$2b$10$aaaaaaaaaaaaaaaaaaaaaa"}
calendars:
  - id: work
    owner: alice
    access: [{user: bob, mode: read}]
  - id: home
    owner: alice
  - id: team
    owner: bob
aggregates:
  - id: all
    owner: alice
    sources: [work, home]
    access: [{user: bob}]
address_books:
  - id: main
    owner: alice
    access: [{user: bob, mode: read}]
  - id: private
    owner: alice
  - id: bobs
    owner: bob
)";

// These paths must match the ids and owners in kConfig: alice owns work, home, all, main and
// private, and bob owns team and bobs. Each ends in a slash, so a test appends the file name
// directly.
constexpr const char* kWork = "/alice/calendars/work/";
constexpr const char* kHome = "/alice/calendars/home/";
constexpr const char* kTeam = "/bob/calendars/team/";
constexpr const char* kAll = "/alice/calendars/all/";
constexpr const char* kMain = "/alice/addressbooks/main/";
constexpr const char* kPrivate = "/alice/addressbooks/private/";
constexpr const char* kBobs = "/bob/addressbooks/bobs/";

// Every array element syntax character of PostgreSQL in one file name.
constexpr const char* kOddName = "a \"q\" \\b {c},d";

// `cls` becomes the CLASS property, which decides what a reader who is not the owner gets to see.
// The uid is repeated in SUMMARY, so events with different uids also differ in their visible text.
std::string Event(const std::string& uid, const std::string& cls) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20300101T100000Z\r\nSUMMARY:Meeting " + uid +
         "\r\nDESCRIPTION:agenda\r\nCLASS:" + cls + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

std::string Card(const std::string& uid) {
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Person " + uid + "\r\nUID:" + uid + "\r\nEND:VCARD\r\n";
}

// Missing data and a refusal by the writer become marker text instead of a test failure, so a
// batch answer and a single answer that fail in the same way still compare equal.
std::string Written(const dav::CalendarResource& r) {
  if (!r.Data) return "<no data>";
  auto text = ical::WriteCalendar(*r.Data);
  return text ? *text : "<unwritable: " + text.error().text() + ">";
}

// Describe picks between the two overloads by the resource type inside the result, so one template
// serves events and contacts.
std::string Written(const dav::ContactResource& r) {
  if (!r.Card) return "<no card>";
  auto text = ical::WriteVCard(*r.Card);
  return text ? *text : "<unwritable: " + text.error().text() + ">";
}

// "ok", "<status> <message>" for a status error, "error" for any other error.
template <class R>
std::string Outcome(const core::Result<R>& r) {
  if (r) return "ok";
  const core::StatusError* s = r.error().status();
  return s ? core::Sprintf("%d %s", s->status, s->message) : "error";
}

// Everything a fetch answers, for comparing two answers field by field.
template <class R>
std::string Describe(const core::Result<R>& r) {
  // Outcome reduces an error without a status to the bare word "error". Here its text is kept as
  // well, so two different internal errors do not pass for the same answer.
  if (!r) return r.error().status() ? Outcome(r) : "error: " + r.error().text();
  return "ok path=" + r->Path + " etag=" + r->ETag + " writable=" + (r->Writable ? "yes" : "no") +
         "\n" + Written(*r);
}

// The log lines written while `f` runs, without their time stamps.
template <class F>
std::vector<std::string> LoggedBy(F&& f) {
  ::testing::internal::CaptureStderr();
  // GoogleTest allows one stderr capture at a time, so `f` must not call LoggedBy itself. Whatever
  // else `f` writes to stderr is taken for log lines too.
  f();
  const std::string log = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    // A last line without a newline ends at the end of the text; `start` then moves past the size
    // and the loop stops.
    if (end == std::string::npos) end = log.size();
    // "2006/01/02 15:04:05 " comes first.
    lines.push_back(log.substr(start + 20, end - start - 20));
    start = end + 1;
  }
  return lines;
}

// One path of a batch and what alice (owner of most things) and bob (reader of work and main,
// viewer of the aggregate) get for it; "" leaves the outcome to the comparison alone.
struct PathCase {
  // Shown in the trace of a failing comparison, which is how a row of a long table is found again.
  const char* name;
  std::string path;
  // Compared literally with what Outcome returns, so a status error is written as code, space and
  // message, for example "403 access denied".
  const char* forAlice;
  const char* forBob;
};

// A test first stores its objects with the Must helpers, then hands a table of paths to
// ExpectBatchAnswersLikeSingles. The comparison only reads, so all viewers and both ways of
// fetching meet the same rows.
class MultigetTest : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before a backend is built.
    if (IsSkipped() || HasFatalFailure()) return;
    auto b = NewBackend(kConfig);
    ASSERT_TRUE(b) << b.error().text();
    b_ = std::move(*b);
  }

  // The empty name stands for a request without a principal.
  core::Context User(const std::string& name) const {
    return name.empty() ? core::Context::Background() : As(*b_, name);
  }

  // Stores as `owner`, who therefore needs write access to the collection, and without
  // preconditions. A failed ASSERT leaves only this helper; the calling test runs on.
  void MustPutEvent(const std::string& owner, const std::string& path, const std::string& ics) {
    auto cal = ical::ParseCalendar(ics);
    ASSERT_TRUE(cal) << cal.error().text();
    auto r = b_->PutCalendarObject(User(owner), path, *cal, {});
    ASSERT_TRUE(r) << path << ": " << r.error().text();
  }

  void MustPutCard(const std::string& owner, const std::string& path, const std::string& vcf) {
    auto card = ical::ParseVCard(vcf);
    ASSERT_TRUE(card) << card.error().text();
    auto r = b_->PutAddressObject(User(owner), path, *card, {});
    ASSERT_TRUE(r) << path << ": " << r.error().text();
  }

  // A row that no reader accepts, written past the store.
  void MustStoreBroken(std::string_view table, std::string_view idColumn,
                       std::string_view collections, const std::string& collection,
                       const std::string& path) {
    // Table and column names cannot be bound as SQL parameters, so they are formatted into the
    // text, while the two paths stay bound as $1 and $2.
    const std::string sql = core::Sprintf(
        "INSERT INTO %s (%s, path, data, etag) SELECT id, $2, 'no such object', '\"b\"' "
        "FROM %s WHERE path = $1",
        std::string(table), std::string(idColumn), std::string(collections));
    // The INSERT takes the collection's id from a SELECT, so a mistyped collection path would
    // insert nothing without an SQL error. The row count catches that.
    ASSERT_EQ(Exec(sql, {collection, path}), 1);
  }

  // Runs the batch and the single fetch over `cases` for each viewer and compares them path by
  // path, answers and log lines alike.
  template <class Batch, class Single>
  void ExpectBatchAnswersLikeSingles(const std::vector<PathCase>& cases, Batch batch,
                                     Single single) {
    // Paths keep the order of the cases, so index i means the same thing in `cases`, `paths` and
    // the batch's answers.
    std::vector<std::string> paths;
    for (const PathCase& c : cases) paths.push_back(c.path);
    // carol has no grant in kConfig and "" has no principal. Neither has a column in PathCase, so
    // for them only the agreement of batch and single fetch is checked.
    for (const char* viewer : {"alice", "bob", "carol", ""}) {
      SCOPED_TRACE(std::string("viewer ") + (*viewer ? viewer : "(none)"));
      const core::Context ctx = User(viewer);
      decltype(batch(ctx, paths)) batched;
      const auto batchLog = LoggedBy([&] { batched = batch(ctx, paths); });
      // Fatal, because the loop below indexes `batched` by case.
      ASSERT_EQ(batched.size(), cases.size());

      std::vector<std::string> singleLog;
      for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // A placeholder that the lambda below overwrites.
        decltype(single(ctx, paths[i])) alone = core::plainError("not run");
        // The range expression is evaluated once, before the first iteration, so the fetch has run
        // and `alone` is set even if nothing was logged.
        for (auto& line : LoggedBy([&] { alone = single(ctx, paths[i]); })) {
          singleLog.push_back(std::move(line));
        }
        EXPECT_EQ(Describe(batched[i]), Describe(alone));
        const std::string v(viewer);
        // An empty expectation skips the fixed check. It is still needed beside the comparison:
        // batch and single fetch could agree on the same wrong answer.
        const char* want = v == "alice" ? cases[i].forAlice : v == "bob" ? cases[i].forBob : "";
        if (*want) {
          EXPECT_EQ(Outcome(batched[i]), want);
        }
      }
      // The order counts: the batch has to log in the order of the paths, and as often as the
      // single fetches do, repeated paths included.
      EXPECT_THAT(batchLog, ElementsAreArray(singleLog));
    }
  }

  std::unique_ptr<backend::DBBackend> b_;
};

// Bob's column shows the separate access rules: home/h1.ics is refused to him with 403, yet he
// gets the same event as all/home__h1.ics, because his grant on the aggregate covers its sources.
// An aggregate item is named by source id, two underscores and file name.
TEST_F(MultigetTest, CalendarBatchAnswersEveryPathLikeTheSingleFetch) {
  const std::string work(kWork), home(kHome), team(kTeam), all(kAll);
  MustPutEvent("alice", work + "e1.ics", Event("e1", "PUBLIC"));
  MustPutEvent("alice", work + "private.ics", Event("p1", "PRIVATE"));
  MustPutEvent("alice", work + "conf.ics", Event("c1", "CONFIDENTIAL"));
  MustPutEvent("alice", work + kOddName, Event("odd", "PUBLIC"));
  MustPutEvent("alice", home + "h1.ics", Event("h1", "PUBLIC"));
  MustPutEvent("bob", team + "t1.ics", Event("t1", "PUBLIC"));
  MustStoreBroken("calendar_objects", "calendar_id", "calendars", work, work + "broken.ics");

  // The zero byte is added as a one-character string because a C string literal would end there.
  // The part before it names an existing object, so a path cut short at the zero byte would find
  // e1.ics.
  const std::string nul = work + "e1.ics" + std::string(1, '\0') + "x";
  const std::vector<PathCase> cases = {
      {"Existing", work + "e1.ics", "ok", "ok"},
      {"OtherUsersCalendar", team + "t1.ics", "403 access denied", "ok"},
      {"Missing", work + "nope.ics", "404 calendar object not found",
       "404 calendar object not found"},
      {"AggregateItem", all + "work__e1.ics", "ok", "ok"},
      {"PrivateHiddenFromReader", work + "private.ics", "ok", "404 calendar object not found"},
      {"MissingCalendar", "/alice/calendars/nosuch/x.ics", "404 calendar not found",
       "404 calendar not found"},
      {"ConfidentialRedactedForReader", work + "conf.ics", "ok", "ok"},
      {"CalendarWithoutGrant", home + "h1.ics", "ok", "403 access denied"},
      {"AggregateItemOfUngrantedSource", all + "home__h1.ics", "ok", "ok"},
      {"AggregateInvalidName", all + "e1.ics", "404 invalid aggregate item path",
       "404 invalid aggregate item path"},
      {"AggregateFilteredOut", all + "work__private.ics", "ok", "404 item filtered out"},
      {"AggregateSourceNotConfigured", all + "team__t1.ics", "404 source calendar not found",
       "404 source calendar not found"},
      {"Unparsable", work + "broken.ics", "error", "error"},
      {"ArraySyntaxInName", work + kOddName, "ok", "ok"},
      {"CollectionItself", work, "404 calendar object not found", "404 calendar object not found"},
      {"Duplicate", work + "e1.ics", "ok", "ok"},
      {"DuplicateMissing", work + "nope.ics", "404 calendar object not found",
       "404 calendar object not found"},
      {"SecondInMissingCalendar", "/alice/calendars/nosuch/y.ics", "404 calendar not found",
       "404 calendar not found"},
      {"NotInTheDatabaseEncoding", work + "\xff.ics", "error", "error"},
      {"NulByte", nul, "", ""},
      {"OtherUsersCalendarAgain", team + "t1.ics", "403 access denied", "ok"},
  };
  // Both lambdas pass the same context and a default data request, so the two answers can differ
  // only through the way of fetching.
  ExpectBatchAnswersLikeSingles(
      cases,
      [&](const core::Context& ctx, const std::vector<std::string>& paths) {
        return b_->GetCalendarObjects(ctx, paths, {});
      },
      [&](const core::Context& ctx, const std::string& path) {
        return b_->GetCalendarObject(ctx, path, {});
      });
}

// Contacts have neither privacy classes nor aggregates here, so bob's results differ from alice's
// only through the grants: he reads main, is refused private and owns bobs.
TEST_F(MultigetTest, ContactBatchAnswersEveryPathLikeTheSingleFetch) {
  const std::string main(kMain), priv(kPrivate), bobs(kBobs);
  MustPutCard("alice", main + "ann.vcf", Card("ann"));
  MustPutCard("alice", main + kOddName, Card("odd"));
  MustPutCard("alice", priv + "p.vcf", Card("p"));
  MustPutCard("bob", bobs + "b.vcf", Card("b"));
  MustStoreBroken("addressbook_objects", "addressbook_id", "addressbooks", main,
                  main + "broken.vcf");

  // As with the events, the part before the zero byte is the path of a stored card.
  const std::string nul = main + "ann.vcf" + std::string(1, '\0') + "x";
  const std::vector<PathCase> cases = {
      {"Existing", main + "ann.vcf", "ok", "ok"},
      {"OtherUsersBook", bobs + "b.vcf", "403 access denied", "ok"},
      {"Missing", main + "nope.vcf", "404 address book object not found",
       "404 address book object not found"},
      {"BookWithoutGrant", priv + "p.vcf", "ok", "403 access denied"},
      {"MissingBook", "/alice/addressbooks/nosuch/x.vcf", "404 address book not found",
       "404 address book not found"},
      {"Unparsable", main + "broken.vcf", "error", "error"},
      {"ArraySyntaxInName", main + kOddName, "ok", "ok"},
      {"CollectionItself", main, "404 address book object not found",
       "404 address book object not found"},
      {"Duplicate", main + "ann.vcf", "ok", "ok"},
      {"SecondInMissingBook", "/alice/addressbooks/nosuch/y.vcf", "404 address book not found",
       "404 address book not found"},
      {"NotInTheDatabaseEncoding", main + "\xff.vcf", "error", "error"},
      {"NulByte", nul, "", ""},
      {"OtherUsersBookAgain", bobs + "b.vcf", "403 access denied", "ok"},
  };
  ExpectBatchAnswersLikeSingles(
      cases,
      [&](const core::Context& ctx, const std::vector<std::string>& paths) {
        return b_->GetAddressObjects(ctx, paths, {});
      },
      [&](const core::Context& ctx, const std::string& path) {
        return b_->GetAddressObject(ctx, path, {});
      });
}

// More paths than one read takes (a batch is 200 rows with their text): every path keeps its
// place and its answer across the reads, over two calendars and an aggregate.
TEST_F(MultigetTest, LongBatchAnswersInOrderAcrossReads) {
  const std::string work(kWork), home(kHome), all(kAll);
  std::vector<PathCase> cases;
  // 230 work paths plus two extra paths at each of i = 0, 50, 100, 150 and 200 make 240 cases, so
  // the batch does not fit in one read of 200.
  for (int i = 0; i < 230; ++i) {
    const std::string name = "e" + std::to_string(i);
    MustPutEvent("alice", work + name + ".ics", Event(name, i % 7 == 0 ? "PRIVATE" : "PUBLIC"));
    // Every seventh event is private: alice as owner gets it, while for bob it looks like an
    // object that does not exist.
    cases.push_back(
        {"work", work + name + ".ics", "ok", i % 7 == 0 ? "404 calendar object not found" : "ok"});
    // Nothing is stored in home, so alice gets 404, but bob gets 403 because access is decided
    // before the object is looked up. Placed among the work paths, these cases make neighbouring
    // answers come from different collections.
    if (i % 50 == 0) {
      cases.push_back(
          {"missing", home + name + ".ics", "404 calendar object not found", "403 access denied"});
      // Of the five values of i that reach this line only 0 is divisible by 7, so bob has one
      // aggregate item filtered out, work__e0.ics, and gets the other four.
      cases.push_back({"aggregate", all + "work__" + name + ".ics", "ok",
                       i % 7 == 0 ? "404 item filtered out" : "ok"});
    }
  }
  ExpectBatchAnswersLikeSingles(
      cases,
      [&](const core::Context& ctx, const std::vector<std::string>& paths) {
        return b_->GetCalendarObjects(ctx, paths, {});
      },
      [&](const core::Context& ctx, const std::string& path) {
        return b_->GetCalendarObject(ctx, path, {});
      });
}

TEST_F(MultigetTest, EmptyBatchAnswersNothingAndLogsNothing) {
  std::vector<core::Result<dav::CalendarResource>> events;
  std::vector<core::Result<dav::ContactResource>> contacts;
  // One capture spans both calls, so a line logged by either the calendar or the contact batch
  // fails the test.
  const auto log = LoggedBy([&] {
    events = b_->GetCalendarObjects(User("alice"), {}, {});
    contacts = b_->GetAddressObjects(User("alice"), {}, {});
  });
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(contacts.empty());
  EXPECT_TRUE(log.empty()) << ::testing::PrintToString(log);
}

}  // namespace
