/*
 * Checks how the configuration file is copied into the database at a start or a reload: users with
 * their passwords, calendars, address books, and the grants that access entries expand to. Most
 * tests start a backend on some YAML, often start another on a changed YAML, and compare the rows
 * left behind. Stored state is read with SQL through the fixture, while logins, listings and feeds
 * are asked of the backend, since aggregates and published feeds are part of its view and not of
 * the grant tables. The rules tested are that the last entry wins, a failed copy leaves nothing
 * behind, rows no longer configured stay as orphans, and unchanged rows are not rewritten.
 */
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"
#include "pg_fixture.hpp"
#include "web/feed.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// A bcrypt hash of cost 10 that the password "secret" matches, as
// PasswordsAreResolvedHashedOrPassedThrough checks. A hash is stored as it stands, whereas a plain
// password gets a new salt at each copy, so tests that compare users rows between starts need this
// one.
constexpr const char* kBobHash = "$2b$10$msT1kC8uu1zV8mDccYw2YudkO7cfSuhSxOe/BcKwR43Cv5NpjVrWi";

// The grant helpers and Count read the tables; FeedStatus and CalendarPaths ask a running backend.
// A test that needs both sides, such as one for aggregates, has to use both kinds.
class SyncTest : public PgTest {
 protected:
  // user name -> mode of the grants stored for the calendar at `path`.
  std::map<std::string, std::string> CalendarGrants(const std::string& path) {
    // An unknown path gives an empty map just as a calendar without grants does, so an empty
    // result alone does not show that the calendar exists. The owner has no entry unless a row was
    // stored for them.
    std::map<std::string, std::string> out;
    for (const pg::Row& r : Rows("SELECT u.name, a.mode FROM calendar_access a "
                                 "JOIN users u ON u.id = a.user_id "
                                 "JOIN calendars c ON c.id = a.calendar_id WHERE c.path = $1",
                                 {path})) {
      out[r.text(0)] = r.text(1);
    }
    return out;
  }

  std::map<std::string, std::string> AddressBookGrants(const std::string& path) {
    std::map<std::string, std::string> out;
    for (const pg::Row& r : Rows("SELECT u.name, a.mode FROM addressbook_access a "
                                 "JOIN users u ON u.id = a.user_id "
                                 "JOIN addressbooks b ON b.id = a.addressbook_id "
                                 "WHERE b.path = $1",
                                 {path})) {
      out[r.text(0)] = r.text(1);
    }
    return out;
  }

  // The argument is pasted behind FROM, so callers may add a condition, as in "calendars WHERE
  // name NOT IN ('inbox', 'outbox')". Pass literals, since nothing is quoted. A count query yields
  // one row even for an empty table, so at(0) holds.
  std::int64_t Count(const char* table) {
    return Rows(std::string("SELECT count(*) FROM ") + table).at(0).int64(0);
  }

  // The status of an anonymous request for a public feed path.
  static int FeedStatus(const backend::DBBackend& b, const std::string& path) {
    // The request is built by hand and carries no user, and it goes straight to the feed handler
    // without a server. Path and target are set to the same value, as there is no query string.
    http::Request r;
    r.method = "GET";
    r.path = path;
    r.target = path;
    http::BufferedResponse w;
    web::PublicFeed(b, 300, "test").serve(w, r);
    return w.status();
  }

  static std::vector<std::string> CalendarPaths(const backend::DBBackend& b,
                                                const std::string& user) {
    // The list comes from the backend's view for that user, aggregates included, in the order the
    // backend gives. A failed listing returns an empty vector but also fails the test, so a check
    // for emptiness cannot pass because of an error.
    std::vector<std::string> out;
    auto cals = b.ListCalendars(As(b, user));
    EXPECT_TRUE(cals) << cals.error().text();
    if (cals) {
      for (const auto& c : *cals) out.push_back(c.Path);
    }
    return out;
  }
};

// Entries are applied in order and a later one replaces the mode, even when it is the weaker: bob
// has read-write and then, through family, read, and ends with read. In the third case both
// entries reach bob and carol, and carol too drops from read-write to read.
TEST_F(SyncTest, LastAccessEntryDecidesAUsersMode) {
  struct Case {
    const char* name;
    const char* access;
    const char* wantBob;
  };
  for (const Case& c : {
           Case{"GroupThenUser", "[{group: family, mode: read}, {user: bob, mode: read-write}]",
                "read-write"},
           Case{"UserThenGroup", "[{user: bob, mode: read-write}, {group: family, mode: read}]",
                "read"},
           Case{"GroupsKeyThenGroup",
                "[{groups: family, mode: read-write}, {group: family, mode: read}]", "read"},
       }) {
    SCOPED_TRACE(c.name);
    // gtest calls SetUp once for the whole TEST_F, so the loop calls it again to set the fixture
    // up for each case.
    SetUp();
    auto b = NewBackend(std::string(R"(
users:
  - {name: alice, password: pw}
  - {name: bob, password: pw, groups: [family, work]}
  - {name: carol, password: pw, groups: [family]}
calendars:
  - id: home
    owner: alice
    access: )") + c.access +
                        "\n");
    ASSERT_TRUE(b) << b.error().text();
    auto grants = CalendarGrants("/alice/calendars/home/");
    // The subscript inserts an empty string for a missing user, so a missing grant fails as ""
    // against the wanted mode. The check for alice uses contains, which inserts nothing.
    EXPECT_EQ(grants["bob"], c.wantBob);
    EXPECT_EQ(grants["carol"], "read");
    EXPECT_FALSE(grants.contains("alice"));
  }
}

// One entry may name a user, a group and groups at once and grants to all of them: dave by name,
// bob and erin through g1, carol through g2. A group without members adds nobody and is no error,
// unlike an unknown user, which stops the start in FailuresRollEverythingBack.
TEST_F(SyncTest, AccessEntryExpandsUserGroupAndGroupsTogether) {
  auto b = NewBackend(R"(
users:
  - {name: alice, password: pw}
  - {name: bob, password: pw, groups: [g1]}
  - {name: carol, password: pw, groups: [g2]}
  - {name: dave, password: pw}
  - {name: erin, password: pw, groups: [g1]}
address_books:
  - id: shared
    owner: alice
    access:
      - {user: dave, group: g1, groups: g2, mode: read}
      - {group: nobody-is-in-this, mode: read-write}
)");
  ASSERT_TRUE(b) << b.error().text();
  // The whole map is compared, so a read-write grant from the empty group or a row for the owner
  // alice would fail here.
  EXPECT_EQ(AddressBookGrants("/alice/addressbooks/shared/"),
            (std::map<std::string, std::string>{
                {"bob", "read"}, {"carol", "read"}, {"dave", "read"}, {"erin", "read"}}));
}

// A start with an unchanged file rewrites no row (an organisation's restart would otherwise
// write millions of them); a change rewrites what it changes. Named twice, the last counts.
TEST_F(SyncTest, UnchangedConfigurationWritesNoRow) {
  // Carol's first entry has a plain password and her second a hash. If the first were written too,
  // each copy would hash it anew and her row would change.
  const std::string users = std::string("users:\n  - {name: alice, password: \"") + kBobHash +
                            "\"}\n  - {name: bob, password: \"" + kBobHash +
                            "\", groups: [team]}\n  - {name: carol, password: x}\n"
                            "  - {name: carol, password: \"" +
                            kBobHash + "\", groups: [team]}\n";
  const std::string config = users + R"(calendars:
  - {id: work, owner: alice, color: red, access: [{group: team, mode: read}]}
  - {id: work, owner: alice, access: [{group: team, mode: read}, {user: bob, mode: read-write}]}
address_books:
  - {id: main, owner: alice, access: [{group: team, mode: read}]}
)";
  // The system column xmin holds the transaction that wrote the row version, so it changes even
  // when an UPDATE stores the same values. That catches needless writes which a comparison of the
  // data would miss.
  const auto versions = [this] {
    std::vector<std::string> out;
    for (const char* sql :
         {"SELECT name || xmin::text FROM users ORDER BY name",
          "SELECT path || xmin::text FROM calendars ORDER BY path",
          "SELECT calendar_id || '/' || user_id || xmin::text FROM calendar_access ORDER BY 1",
          "SELECT addressbook_id || '/' || user_id || xmin::text FROM addressbook_access "
          "ORDER BY 1"}) {
      for (const pg::Row& r : Rows(sql)) out.push_back(r.text(0));
    }
    return out;
  };
  ASSERT_TRUE(NewBackend(config));
  // The second entry for work counts: team gives bob and carol read, then bob's own entry raises
  // him to read-write. The first entry alone would leave both with read.
  EXPECT_EQ(CalendarGrants("/alice/calendars/work/"),
            (std::map<std::string, std::string>{{"bob", "read-write"}, {"carol", "read"}}));
  EXPECT_EQ(Rows("SELECT color FROM calendars").at(0).text(0), "");
  const auto before = versions();
  ASSERT_TRUE(NewBackend(config));
  EXPECT_EQ(versions(), before);

  std::string changed = config;
  // 29 is the length of the text searched for, which occurs once, in the second entry for work.
  // Should the configuration above be reworded so that find fails, replace throws instead of
  // quietly testing an unchanged file.
  changed.replace(changed.find("{user: bob, mode: read-write}"), 29, "{user: bob, mode: read}");
  ASSERT_TRUE(NewBackend(changed));
  EXPECT_EQ(CalendarGrants("/alice/calendars/work/"),
            (std::map<std::string, std::string>{{"bob", "read"}, {"carol", "read"}}));
  // This start has a changed file and so does run the copy. It is here that the copy must leave
  // alone every listed row whose values are already right.
  const auto after = versions();
  std::size_t rewritten = 0;
  // Each true comparison adds 1. Rows are matched by position, which works because the change
  // alters a mode and neither adds nor removes a row; at() throws if there are more rows than
  // before.
  for (std::size_t i = 0; i < after.size(); ++i) rewritten += after[i] != before.at(i);
  EXPECT_EQ(rewritten, 1u) << "only bob's grant on the calendar";
}

// A start with a file that the last copy wrote skips the copy, yet still warns of orphans; a
// write to the copied rows by anything but the copy makes the next start copy again, which
// mends it.
TEST_F(SyncTest, UnchangedStartWarnsOfOrphansAndMendsRowsChangedByHand) {
  const std::string config = std::string("users:\n  - {name: alice, password: \"") + kBobHash +
                             "\"}\n  - {name: bob, password: \"" + kBobHash +
                             "\", groups: [team]}\n" + R"(calendars:
  - {id: work, owner: alice, color: red, access: [{group: team, mode: read}]}
address_books:
  - {id: main, owner: alice, access: [{user: bob, mode: read-write}]}
)";
  // Rows are described by paths and names instead of ids, because a row that was deleted and
  // copied again gets a new id while its meaning is the same. The coalesce is needed since joining
  // a null color would turn the whole line into null.
  const auto state = [this] {
    std::vector<std::string> out;
    for (const char* sql :
         {"SELECT name || ':' || password FROM users ORDER BY name",
          "SELECT path || ':' || name || ':' || coalesce(color, '') FROM calendars ORDER BY path",
          "SELECT path || ':' || name FROM addressbooks ORDER BY path",
          "SELECT c.path || ':' || u.name || ':' || a.mode FROM calendar_access a "
          "JOIN calendars c ON c.id = a.calendar_id JOIN users u ON u.id = a.user_id ORDER BY 1",
          "SELECT b.path || ':' || u.name || ':' || a.mode FROM addressbook_access a "
          "JOIN addressbooks b ON b.id = a.addressbook_id JOIN users u ON u.id = a.user_id "
          "ORDER BY 1"}) {
      for (const pg::Row& r : Rows(sql)) out.push_back(r.text(0));
    }
    return out;
  };
  // The added line continues the address_books list, which is the last key of the file. The next
  // start, without that line, turns old into an orphan, and it copies because the file differs.
  ASSERT_TRUE(NewBackend(config + "  - {id: old, owner: alice}\n"));
  ASSERT_TRUE(NewBackend(config));
  const auto copied = state();
  ::testing::internal::CaptureStderr();
  // The file is now the same as at the last copy, so the warning has to come from a start that
  // copies nothing.
  ASSERT_TRUE(NewBackend(config));
  EXPECT_THAT(
      ::testing::internal::GetCapturedStderr(),
      HasSubstr("WARNING: Orphaned address book found in database: /alice/addressbooks/old/"));

  struct Edit {
    const char* name;
    const char* sql;
  };
  // Each edit starts from the state mended by the one before. TRUNCATE is a case of its own
  // because Postgres fires no DELETE triggers for it. Removing the user or the calendar also takes
  // the grants that hang on it, so the next start has to bring back those rows too.
  for (const Edit& e : {
           Edit{"grant removed", "DELETE FROM calendar_access"},
           Edit{"grant changed", "UPDATE addressbook_access SET mode = 'read'"},
           Edit{"grants emptied", "TRUNCATE addressbook_access"},
           Edit{"colour changed", "UPDATE calendars SET color = 'blue' WHERE name = 'work'"},
           Edit{"calendar removed", "DELETE FROM calendars WHERE name = 'work'"},
           Edit{"password changed", "UPDATE users SET password = 'x' WHERE name = 'bob'"},
           Edit{"user removed", "DELETE FROM users WHERE name = 'bob'"},
       }) {
    SCOPED_TRACE(e.name);
    Exec(e.sql);
    // Makes sure that the edit hit something; an edit that matched no row would let the comparison
    // after the start pass without any mending.
    ASSERT_NE(state(), copied);
    ASSERT_TRUE(NewBackend(config));
    EXPECT_EQ(state(), copied);
  }
}

// Two instances reloading one file at once take turns and both swap it in; a reload that fails
// keeps what was there. Settings are those of the start.
TEST_F(SyncTest, ReloadsTakeTurnsAndAFailedOneKeepsTheView) {
  const std::string before = R"(
users: [{name: alice, password: pw}, {name: bob, password: pw}]
calendars: [{id: work, owner: alice, access: [{user: bob, mode: read}]}]
aggregates: [{id: all, owner: alice, sources: [work], access: [{user: bob}]}]
)";
  // Both backends stay alive on the same database, each with its own view of the configuration in
  // memory.
  auto a = NewBackend(before);
  ASSERT_TRUE(a) << a.error().text();
  auto b = NewBackend(before);
  ASSERT_TRUE(b) << b.error().text();
  const std::string path = ::testing::TempDir() + "velmorin_reload_test.yaml";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before either thread reads it.
  std::ofstream(path) << R"(
users: [{name: alice, password: pw}, {name: carol, password: pw}]
calendars: [{id: work, owner: alice, access: [{user: carol, mode: read-write}]}]
aggregates: [{id: all, owner: alice, sources: [work], access: [{user: carol}]}]
)";
  core::Result<void> ra, rb;
  // Each thread writes a result of its own, and both are read after the joins, so the results need
  // no lock.
  std::thread ta([&] { ra = (*a)->Reload(path); });
  std::thread tb([&] { rb = (*b)->Reload(path); });
  ta.join();
  tb.join();
  ASSERT_TRUE(ra) << ra.error().text();
  ASSERT_TRUE(rb) << rb.error().text();
  EXPECT_EQ(CalendarGrants("/alice/calendars/work/"),
            (std::map<std::string, std::string>{{"carol", "read-write"}}));
  // Gives false for a refused password and also for a check that failed with an error.
  const auto logsIn = [](const backend::DBBackend& be, const std::string& user) {
    auto ok = be.VerifyUser(core::Context::Background(), user, "pw");
    return ok && *ok;
  };
  // Both instances are asked, since each must have swapped its own view; rows in the shared
  // database would not show that. Carol's list also fixes the order, the stored calendar before
  // the aggregate.
  for (const auto* be : {a->get(), b->get()}) {
    EXPECT_TRUE(logsIn(*be, "carol"));
    EXPECT_FALSE(logsIn(*be, "bob")) << "a user taken out cannot log in from the swap on";
    EXPECT_EQ(CalendarPaths(*be, "carol"),
              (std::vector<std::string>{"/alice/calendars/work/", "/alice/calendars/all/"}));
    EXPECT_TRUE(CalendarPaths(*be, "bob").empty());
  }

  // Opening the stream truncates the file, so nothing of the earlier configuration remains. The
  // owner nobody is neither configured nor stored, which makes the copy fail, while dave is valid
  // and would show up if part of it were kept.
  std::ofstream(path) << "users: [{name: dave, password: pw}]\n"
                         "calendars: [{id: work, owner: nobody}]\n";
  ::testing::internal::CaptureStderr();
  auto failed = (*a)->Reload(path);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(failed, IsPlainError("owner nobody not found: no rows in result set"));
  EXPECT_THAT(log, HasSubstr("configuration reload failed: owner nobody not found"));
  EXPECT_TRUE(logsIn(**a, "carol"));
  EXPECT_FALSE(logsIn(**a, "dave"));
  // The three are alice, carol and bob, whose row stays as an orphan after the first reload. Dave
  // would be the fourth.
  EXPECT_EQ(Count("users"), 3) << "the failed copy wrote nothing";
  // The counters belong to this instance: one reload went through and one failed. The start itself
  // is not counted as a reload.
  EXPECT_EQ((*a)->ReadStats().reloaded, 1u);
  EXPECT_EQ((*a)->ReadStats().reloadFailed, 1u);
  std::remove(path.c_str());
}

// The path of public_url prefixes the stored paths and the feed paths alike, hence /dav everywhere
// below. An ics entry opens the feed and writes no grant, and a user entry does the reverse: work
// answers 200 with no grants, private has a grant for bob and answers 404.
TEST_F(SyncTest, IcsOnlyEntryPublishesAndGrantsNothing) {
  auto b = NewBackend(R"(
server: {public_url: "https://example.org/dav/"}
users:
  - {name: alice, password: pw}
  - {name: bob, password: pw}
calendars:
  - id: work
    owner: alice
    access: [{ics: future-only}]
  - id: private
    owner: alice
    access: [{user: bob, mode: read}]
address_books:
  - id: main
    owner: alice
    access: [{ics: all}]
)");
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_TRUE(CalendarGrants("/dav/alice/calendars/work/").empty());
  EXPECT_EQ(Count("addressbook_access"), 0);
  EXPECT_EQ(FeedStatus(**b, "/dav/public/alice/work.ics"), 200);
  EXPECT_EQ(FeedStatus(**b, "/dav/public/alice/private.ics"), 404);
  EXPECT_EQ(FeedStatus(**b, "/dav/public/alice/main.ics"), 404) << "address books never publish";
}

// Both ids lead to /alice/calendars/work/, and the path is what collides. The same id under
// another owner is allowed, as the next test has it with bob's calendar all and alice's aggregate
// all.
TEST_F(SyncTest, AggregateMayNotTakeItsOwnersCalendarPath) {
  auto b = NewBackend(R"(
users: [{name: alice, password: pw}]
calendars: [{id: work, owner: alice}]
aggregates: [{id: work, owner: alice, sources: [work]}]
)");
  EXPECT_THAT(b, IsPlainError("aggregate /alice/calendars/work/ collides with real calendar path"));
  // Alice is a valid user, so an empty table means that the error undid her row as well.
  EXPECT_EQ(Count("users"), 0) << "rolled back";
  EXPECT_EQ(Count("calendars WHERE name NOT IN ('inbox', 'outbox')"), 0) << "rolled back";
}

TEST_F(SyncTest, AggregatesAreSeenByOwnerAndGrantedUsersOnly) {
  auto b = NewBackend(R"(
users:
  - {name: alice, password: pw}
  - {name: bob, password: pw, groups: [family]}
  - {name: carol, password: pw}
calendars:
  - {id: all, owner: bob}
  - {id: work, owner: alice}
aggregates:
  - id: all
    owner: alice
    sources: [work]
    access: [{group: family, mode: read-write}, {ics: all}]
)");
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_THAT(CalendarPaths(**b, "alice"),
              UnorderedElementsAre("/alice/calendars/work/", "/alice/calendars/all/"));
  // Bob reaches the aggregate through family, yet its source /alice/calendars/work/ is missing
  // from his list: a grant on an aggregate does not list the calendars behind it.
  EXPECT_THAT(CalendarPaths(**b, "bob"),
              UnorderedElementsAre("/bob/calendars/all/", "/alice/calendars/all/"));
  EXPECT_TRUE(CalendarPaths(**b, "carol").empty());
  EXPECT_EQ(Count("calendars WHERE name NOT IN ('inbox', 'outbox')"), 2)
      << "aggregates are not stored";
  // The ics entry publishes an aggregate just as it does a stored calendar.
  EXPECT_EQ(FeedStatus(**b, "/public/alice/all.ics"), 200);
}

// A command takes precedence over the password beside it, and the newline that ends its output is
// cut off, so "from-cmd" logs in and "from-cmd\n" does not. Spaces in a plain password are kept.
// 72 bytes is the most that bcrypt takes; the next test has 73 refused.
TEST_F(SyncTest, PasswordsAreResolvedHashedOrPassedThrough) {
  auto b = NewBackend(std::string(R"(
users:
  - {name: cmd, password: ignored, password_cmd: "printf 'from-cmd\n'"}
  - {name: plain, password: "  spaced  "}
  - {name: hashed, password: ")") +
                      kBobHash + R"("}
  - {name: max, password: ")" +
                      std::string(72, 'x') + R"("}
)");
  ASSERT_TRUE(b) << b.error().text();
  struct Case {
    const char* user;
    std::string password;
    bool want;
  };
  for (const Case& c : {
           Case{"cmd", "from-cmd", true},
           Case{"cmd", "from-cmd\n", false},
           Case{"cmd", "ignored", false},
           Case{"plain", "  spaced  ", true},
           Case{"hashed", "secret", true},
           Case{"max", std::string(72, 'x'), true},
       }) {
    SCOPED_TRACE(std::string(c.user) + " / " + c.password);
    auto ok = (*b)->VerifyUser(core::Context::Background(), c.user, c.password);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, c.want);
  }
  // The hash must be stored byte for byte. Hashing it again would make the hash text itself the
  // password, and "secret" would be refused.
  EXPECT_EQ(Rows("SELECT password FROM users WHERE name = 'hashed'").at(0).text(0), kBobHash);
  EXPECT_THAT(Rows("SELECT password FROM users WHERE name = 'cmd'").at(0).text(0),
              StartsWith("$2b$10$"));
}

// Each case puts the valid user first ahead of the entry that fails, so a count of 0 shows that
// the good part is not kept either.
TEST_F(SyncTest, FailuresRollEverythingBack) {
  struct Case {
    const char* name;
    std::string yaml;
    std::string want;
  };
  const std::string first = "users:\n  - {name: first, password: pw}\n";
  // The limits are met exactly: 73 x and the 73 digits of printf %073d are one byte over what
  // bcrypt takes. In KilledCommand the shell kills itself, so there is a signal to report and no
  // exit status. CommandPrintsNothing prints one newline, which is cut off and leaves an empty
  // password. The owners and dave are unknown both to the file and to the table.
  for (const Case& c : {
           Case{"FailingCommand", first + "  - {name: alice, password_cmd: 'echo oops; exit 3'}\n",
                "failed to run password command for alice: exit status 3"},
           Case{"KilledCommand", first + "  - {name: alice, password_cmd: 'kill -9 $$'}\n",
                "failed to run password command for alice: signal: Killed"},
           Case{"PasswordOver72Bytes",
                first + "  - {name: alice, password: \"" + std::string(73, 'x') + "\"}\n",
                "bcrypt: password length exceeds 72 bytes"},
           Case{"CommandOutputOver72Bytes",
                first + "  - {name: alice, password_cmd: 'printf %073d 0'}\n",
                "bcrypt: password length exceeds 72 bytes"},
           // Anybody would log in with an empty password.
           Case{"EmptyPassword", first + "  - {name: alice, password: \"\"}\n",
                "user alice has no password"},
           Case{"NoPassword", first + "  - {name: alice}\n", "user alice has no password"},
           Case{"CommandPrintsNothing",
                first + "  - {name: alice, password_cmd: 'printf \"\\n\"'}\n",
                "password command for alice printed no password"},
           Case{"OwnerNotFound", first + "calendars: [{id: work, owner: carol}]\n",
                "owner carol not found: no rows in result set"},
           Case{"AddressBookOwnerNotFound", first + "address_books: [{id: main, owner: carol}]\n",
                "owner carol not found: no rows in result set"},
           Case{"AccessUserNotFound",
                first +
                    "calendars: [{id: work, owner: first, access: [{user: dave, mode: read}]}]\n",
                "access user dave not found: no rows in result set"},
       }) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto b = NewBackend(c.yaml);
    EXPECT_THAT(b, IsPlainError(c.want));
    EXPECT_EQ(Count("users"), 0);
    EXPECT_EQ(Count("calendars WHERE name NOT IN ('inbox', 'outbox')"), 0);
  }
}

TEST_F(SyncTest, SecondStartWarnsAboutOrphansAndKeepsThem) {
  auto first = NewBackend(R"(
users:
  - {name: alice, password: pw}
  - {name: bob, password: pw}
calendars:
  - {id: work, owner: alice, access: [{user: bob, mode: read}]}
  - {id: old, owner: bob}
address_books:
  - {id: main, owner: alice, access: [{user: bob, mode: read}]}
  - {id: gone, owner: bob}
)");
  ASSERT_TRUE(first) << first.error().text();
  // The first backend is gone before the second starts, so the warnings captured below come from
  // the second start.
  first->reset();

  ::testing::internal::CaptureStderr();
  auto second = NewBackend(R"(
users:
  - {name: alice, password: new}
calendars:
  - {id: work, owner: alice}
address_books:
  - {id: main, owner: alice}
)");
  // The capture ends before the first assertion, so that a failed start does not leave stderr
  // redirected.
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_THAT(log, HasSubstr("WARNING: Orphaned user found in database: bob\n"));
  EXPECT_THAT(log,
              HasSubstr("WARNING: Orphaned calendar found in database: /bob/calendars/old/\n"));
  EXPECT_THAT(log, HasSubstr("WARNING: Orphaned address book found in database: "
                             "/bob/addressbooks/gone/\n"));
  // This calendar is still configured. It lost its grant, but that does not make it an orphan.
  EXPECT_THAT(log, Not(HasSubstr("/alice/calendars/work/")));

  // Grants no longer configured are gone; orphans keep their rows, but a user no longer
  // configured cannot log in with the password that stays stored.
  EXPECT_TRUE(CalendarGrants("/alice/calendars/work/").empty());
  EXPECT_TRUE(AddressBookGrants("/alice/addressbooks/main/").empty());
  // Alice and bob, then work and old, then main and gone: the second file names one of each pair,
  // and the other is kept.
  EXPECT_EQ(Count("users"), 2);
  EXPECT_EQ(Count("calendars WHERE name NOT IN ('inbox', 'outbox')"), 2);
  EXPECT_EQ(Count("addressbooks"), 2);
  auto bob = (*second)->VerifyUser(core::Context::Background(), "bob", "pw");
  ASSERT_TRUE(bob);
  EXPECT_FALSE(*bob);
  auto oldAlice = (*second)->VerifyUser(core::Context::Background(), "alice", "pw");
  ASSERT_TRUE(oldAlice);
  EXPECT_FALSE(*oldAlice) << "the changed password replaces the old one";
}

// Owners and access users are looked up among the stored users, not just in the file. The second
// file names carol alone, yet alice may still own work and bob may still be granted it, because
// the first start stored them. OwnerNotFound above is the case where the name is in neither place.
TEST_F(SyncTest, StoredOwnerAndAccessUserRemovedFromConfigAreStillFound) {
  ASSERT_TRUE(NewBackend("users: [{name: alice, password: pw}, {name: bob, password: pw}]\n"));
  auto b = NewBackend(R"(
users: [{name: carol, password: pw}]
calendars: [{id: work, owner: alice, color: "#00ff00", access: [{user: bob, mode: read}]}]
)");
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(CalendarGrants("/alice/calendars/work/"),
            (std::map<std::string, std::string>{{"bob", "read"}}));
  EXPECT_EQ(Rows("SELECT color FROM calendars WHERE name NOT IN ('inbox', 'outbox')").at(0).text(0),
            "#00ff00");
}

// The row is matched by its path and updated in place. Deleting and inserting it again would give
// it a new id, and the cascade from calendars would take its objects along.
TEST_F(SyncTest, ChangedCalendarKeepsItsRowAndObjects) {
  ASSERT_TRUE(NewBackend(R"(
users: [{name: alice, password: pw}]
calendars: [{id: work, owner: alice, color: red}]
)"));
  ASSERT_EQ(Exec("INSERT INTO calendar_objects (calendar_id, path, data, etag) "
                 "SELECT id, path || 'e.ics', 'x', '\"1\"' FROM calendars"
                 " WHERE name NOT IN ('inbox', 'outbox')"),
            1);
  // At this point one calendar remains after the filter, so at(0) is work. Later home exists too,
  // which is why the second query selects by path.
  const std::string id =
      Rows("SELECT id FROM calendars WHERE name NOT IN ('inbox', 'outbox')").at(0).text(0);
  ASSERT_TRUE(NewBackend(R"(
users: [{name: alice, password: pw}]
calendars: [{id: work, owner: alice, color: blue}, {id: home, owner: alice}]
)"));
  auto rows = Rows("SELECT id, color FROM calendars WHERE path = '/alice/calendars/work/'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text(0), id);
  EXPECT_EQ(rows[0].text(1), "blue");
  // The object was inserted with SQL and is unknown to the configuration, so it survives only if
  // the calendar's row was never removed.
  EXPECT_EQ(Count("calendar_objects"), 1);
}

}  // namespace
