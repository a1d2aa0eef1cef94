// Long listings are read a page at a time: every object comes exactly once, in the order of
// the paths, across page boundaries, for rows read from the index and from their text alike.

#include <set>
#include <string>
#include <vector>

#include "pg_fixture.hpp"

namespace {

constexpr const char* kConfig = R"(
server:
  public_url: "http://localhost/"
users:
  - {name: alice, password: "$2b$10$aaaaaaaaaaaaaaaaaaaaaa"}
  - {name: bob, password: "$2b$10$aaaaaaaaaaaaaaaaaaaaaa"}
calendars:
  - id: work
    owner: alice
    access: [{user: bob, mode: read}]
)";

constexpr const char* kWork = "/alice/calendars/work/";
// More rows than one page holds, with and without their text.
constexpr int kObjects = 2100;

// Every 7th object is private; every 5th also holds a public task beside its event, which a
// reader's task query finds only by reading its text.
constexpr const char* kTemplate =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:e-@N@\r\n"
    "DTSTAMP:20240101T000000Z\r\nDTSTART:20300101T100000Z\r\nSUMMARY:Event @N@\r\nCLASS:@CLS@\r\n"
    "END:VEVENT@TASK@\r\nEND:VCALENDAR\r\n";
constexpr const char* kTask =
    "\r\nBEGIN:VTODO\r\nUID:e-@N@\r\nDTSTAMP:20240101T000000Z\r\nSUMMARY:Task @N@\r\n"
    "CLASS:PUBLIC\r\nEND:VTODO";

std::string PathOf(int n) {
  char name[32];
  std::snprintf(name, sizeof name, "e%05d.ics", n);
  return std::string(kWork) + name;
}

class ListingPagesTest : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto b = NewBackend(kConfig);
    ASSERT_TRUE(b) << b.error().text();
    b_ = std::move(*b);
    // Written behind the server's back, so not indexed until the next start.
    ASSERT_EQ(
        Exec("INSERT INTO calendar_objects (calendar_id, path, data, etag) "
             "SELECT c.id, $2 || lpad(g::text, 5, '0') || '.ics', "
             "replace(replace(replace($3, '@TASK@', CASE WHEN g % 5 = 0 THEN $4 ELSE '' END), "
             "'@CLS@', CASE WHEN g % 7 = 0 THEN 'PRIVATE' ELSE 'PUBLIC' END), '@N@', g::text), "
             "'\"' || md5(g::text) || '\"' "
             "FROM calendars c, generate_series(1, $5::int) g WHERE c.path = $1",
             {kWork, std::string(kWork) + "e", kTemplate, kTask, kObjects}),
        kObjects);
  }

  // The paths `user` gets, in order, with and without data, and of a query for tasks.
  struct Listed {
    std::vector<std::string> plain, withData, tasks;
  };
  Listed List(const std::string& user) {
    Listed out;
    const core::Context ctx = As(*b_, user);
    for (bool data : {false, true}) {
      dav::DataRequest req;
      req.wanted = data;
      auto listed = b_->ListCalendarObjects(ctx, kWork, req);
      EXPECT_TRUE(listed) << listed.error().text();
      if (!listed) continue;
      for (const auto& r : *listed) {
        if (data) {
          EXPECT_TRUE(r.Data) << r.Path;
        }
        (data ? out.withData : out.plain).push_back(r.Path);
      }
    }
    dav::CalendarQuery query;
    query.filter.comps.push_back(ical::CompFilter{.name = "VTODO"});
    dav::DataRequest req;
    req.wanted = false;
    auto tasks = b_->QueryCalendarObjects(ctx, kWork, query, req);
    EXPECT_TRUE(tasks) << tasks.error().text();
    if (tasks) {
      for (const auto& r : *tasks) out.tasks.push_back(r.Path);
    }
    return out;
  }

  void ExpectListings() {
    std::vector<std::string> all, visible, tasks, visibleTasks;
    for (int n = 1; n <= kObjects; ++n) {
      all.push_back(PathOf(n));
      if (n % 5 == 0) tasks.push_back(PathOf(n));
      // A private event hides its object unless a public task is beside it.
      if (n % 7 != 0 || n % 5 == 0) visible.push_back(PathOf(n));
      // A reader sees the public task of a private event's object.
      if (n % 5 == 0) visibleTasks.push_back(PathOf(n));
    }
    const Listed alice = List("alice");
    EXPECT_EQ(alice.plain, all);
    EXPECT_EQ(alice.withData, all);
    EXPECT_EQ(alice.tasks, tasks);
    const Listed bob = List("bob");
    EXPECT_EQ(bob.plain, visible);
    EXPECT_EQ(bob.withData, visible);
    EXPECT_EQ(bob.tasks, visibleTasks);
  }

  std::unique_ptr<backend::DBBackend> b_;
};

TEST_F(ListingPagesTest, EveryObjectOnceInPathOrderFromTextAndFromTheIndex) {
  {
    SCOPED_TRACE("rows not indexed yet");
    ExpectListings();
  }
  // The next start indexes every row.
  auto b = NewBackend(kConfig);
  ASSERT_TRUE(b) << b.error().text();
  b_ = std::move(*b);
  ASSERT_EQ(Rows("SELECT count(*) FROM calendar_objects WHERE readable IS NULL")[0].int64(0), 0);
  SCOPED_TRACE("indexed rows");
  ExpectListings();
}

// With one connection nothing can be read ahead; with two, a page is read ahead while the
// one before is answered. Either way the listing is the same.
TEST_F(ListingPagesTest, SameListingWhetherOrNotAPageIsReadAhead) {
  for (int connections : {1, 2}) {
    SCOPED_TRACE(testing::Message() << connections << " connections");
    auto b = NewBackend(std::string(kConfig) +
                        "database: {max_connections: " + std::to_string(connections) + "}\n");
    ASSERT_TRUE(b) << b.error().text();
    b_ = std::move(*b);
    ExpectListings();
  }
}

}  // namespace
