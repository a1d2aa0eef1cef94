/*
 * Starts the database backend from small YAML configurations against a Postgres server and checks
 * what the start does to the schema: the tables and columns it creates, the cascades between them,
 * and how it reacts to tables that were there before. Rows and Exec look at the database behind
 * the backend's back, so the expectations hold for the stored rows and catalog entries themselves.
 * Tests that plant a foreign table do so before the first start. The last two tests fill in the
 * database URL themselves and call NewDBBackend directly, to fail before or at the first query.
 */
#include <string>
#include <vector>

#include "pg_fixture.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

class SchemaTest : public PgTest {
 protected:
  // Every row of every table, ids included, in a stable order; the password column is left out.
  std::vector<std::string> Snapshot() {
    // Each line begins with the SQL text it came from, so equal values in two tables cannot stand
    // in for each other, and a failed comparison names the table.
    std::vector<std::string> out;
    for (const char* sql : {
             "SELECT id, name FROM users ORDER BY id",
             "SELECT id, owner_id, path, name, description, color FROM calendars ORDER BY id",
             "SELECT calendar_id, user_id, mode FROM calendar_access ORDER BY 1, 2",
             "SELECT id, calendar_id, path, data, etag FROM calendar_objects ORDER BY id",
             "SELECT id, owner_id, path, name, description FROM addressbooks ORDER BY id",
             "SELECT addressbook_id, user_id, mode FROM addressbook_access ORDER BY 1, 2",
             "SELECT id, addressbook_id, path, data, etag FROM addressbook_objects ORDER BY id",
         }) {
      for (const pg::Row& r : Rows(sql)) {
        std::string line = sql;
        for (std::size_t i = 0; i < r.cols.size(); ++i) line += "|" + r.text(i);
        out.push_back(line);
      }
    }
    return out;
  }

  // Columns come back in the order the table declares them, so ElementsAre also checks that order.
  // A table that does not exist gives an empty vector and no error, which the test of a broken
  // creation uses to show that calendars was not created.
  std::vector<std::string> Columns(const std::string& table) {
    std::vector<std::string> out;
    for (const pg::Row& r : Rows("SELECT column_name FROM information_schema.columns "
                                 "WHERE table_schema = 'public' AND table_name = $1 "
                                 "ORDER BY ordinal_position",
                                 {table})) {
      out.push_back(r.text(0));
    }
    return out;
  }
};

// Alice has a plain password and bob a ready bcrypt hash, which the second-start test needs to
// tell the two treatments apart. One calendar and one address book, each with one grant to bob,
// are what the counts of 1 below rest on.
constexpr const char* kConfig = R"(
users:
  - name: alice
    password: secret
  - name: bob
    password: "$2b$10$msT1kC8uu1zV8mDccYw2YudkO7cfSuhSxOe/BcKwR43Cv5NpjVrWi"
calendars:
  - id: work
    owner: alice
    color: "#ff0000"
    access:
      - user: bob
        mode: read
address_books:
  - id: main
    owner: alice
    access:
      - user: bob
        mode: read-write
)";

TEST_F(SchemaTest, CreatesTheTables) {
  auto b = NewBackend(kConfig);
  ASSERT_TRUE(b) << b.error().text();
  auto rows = Rows(
      "SELECT table_name FROM information_schema.tables WHERE table_schema = 'public' "
      "ORDER BY table_name");
  std::vector<std::string> names;
  for (const pg::Row& r : rows) names.push_back(r.text(0));
  // The list is exact and sorted by name, so a table added to the schema has to be added here at
  // its alphabetical place.
  EXPECT_THAT(names,
              ElementsAre("addressbook_access", "addressbook_changes", "addressbook_objects",
                          "addressbooks", "calendar_access", "calendar_changes", "calendar_objects",
                          "calendars", "installation", "mail_quota", "outbox", "users"));
  EXPECT_THAT(Columns("calendars"), ElementsAre("id", "owner_id", "path", "name", "description",
                                                "color", "sync_seq", "sync_floor"));
  EXPECT_THAT(Columns("calendar_changes"), ElementsAre("calendar_id", "path", "seq", "reader_seq",
                                                       "removed", "visible", "changed_at"));
  EXPECT_THAT(Columns("addressbook_objects"),
              ElementsAre("id", "addressbook_id", "path", "data", "etag", "uid", "readable",
                          "components", "reader_class", "first_start", "last_end", "attendees"));
}

TEST_F(SchemaTest, DeletingAUserOrCollectionCascades) {
  auto b = NewBackend(kConfig);
  ASSERT_TRUE(b) << b.error().text();
  // The name filter leaves out rows named inbox and outbox, so that one calendar matches and one
  // object is inserted.
  ASSERT_EQ(Exec("INSERT INTO calendar_objects (calendar_id, path, data, etag) "
                 "SELECT id, path || 'e.ics', 'x', '\"1\"' FROM calendars"
                 " WHERE name NOT IN ('inbox', 'outbox')"),
            1);
  ASSERT_EQ(Exec("INSERT INTO addressbook_objects (addressbook_id, path, data, etag) "
                 "SELECT id, path || 'c.vcf', 'x', '\"1\"' FROM addressbooks"),
            1);

  // The count of 1 is the calendar itself: Postgres does not count rows removed by a cascade. The
  // object and bob's grant must then be gone without a statement of their own.
  EXPECT_EQ(Exec("DELETE FROM calendars WHERE name NOT IN ('inbox', 'outbox')"), 1);
  EXPECT_EQ(Rows("SELECT count(*) FROM calendar_objects")[0].int64(0), 0);
  EXPECT_EQ(Rows("SELECT count(*) FROM calendar_access")[0].int64(0), 0);

  EXPECT_EQ(Exec("DELETE FROM users WHERE name = 'bob'"), 1);
  EXPECT_EQ(Rows("SELECT count(*) FROM addressbook_access")[0].int64(0), 0);
  // This runs through two levels: the user takes the address book along, and the address book
  // takes its object. Bob went first so that his grant is seen to vanish while the address book
  // still exists.
  EXPECT_EQ(Exec("DELETE FROM users WHERE name = 'alice'"), 1);
  EXPECT_EQ(Rows("SELECT count(*) FROM addressbooks")[0].int64(0), 0);
  EXPECT_EQ(Rows("SELECT count(*) FROM addressbook_objects")[0].int64(0), 0);
}

// The first grants go in with the foreign keys dropped for a moment; the keys come back as the
// schema made them (the cascades above depend on them).
TEST_F(SchemaTest, FirstGrantsLeaveTheKeysAsCreated) {
  // Table, constraint name and full definition are joined in one string, so a key that came back
  // under another name or without its ON DELETE clause would differ. Nothing filters on the
  // constraint type, so the 6 expected below counts every constraint on the two tables, not just
  // the foreign keys.
  const auto keys = [this] {
    std::vector<std::string> out;
    for (const pg::Row& r :
         Rows("SELECT conrelid::regclass || ' ' || conname || ' ' || pg_get_constraintdef(oid) "
              "FROM pg_constraint WHERE conrelid IN ('calendar_access'::regclass, "
              "'addressbook_access'::regclass) ORDER BY 1")) {
      out.push_back(r.text(0));
    }
    return out;
  };
  // This configuration grants nothing, so the tables exist and their keys can be read before the
  // first grant is written.
  ASSERT_TRUE(NewBackend("users: [{name: alice, password: pw}]\n"));
  const auto created = keys();
  ASSERT_EQ(created.size(), 6u);
  ASSERT_TRUE(NewBackend(kConfig));
  // One grant in each table proves that the second start did write first grants; without that,
  // equal keys would say nothing.
  EXPECT_EQ(Rows("SELECT count(*) FROM calendar_access")[0].int64(0), 1);
  EXPECT_EQ(Rows("SELECT count(*) FROM addressbook_access")[0].int64(0), 1);
  EXPECT_EQ(keys(), created);
}

TEST_F(SchemaTest, SecondStartChangesNothingButPlainPasswordHashes) {
  auto first = NewBackend(kConfig);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(Exec("INSERT INTO calendar_objects (calendar_id, path, data, etag) "
                 "SELECT id, path || 'e.ics', 'x', '\"1\"' FROM calendars"
                 " WHERE name NOT IN ('inbox', 'outbox')"),
            1);
  // The configuration gives no description, so this value exists in the database alone and a start
  // that rewrote the whole row would lose it.
  ASSERT_EQ(Exec("UPDATE calendars SET description = 'kept' WHERE name NOT IN ('inbox', 'outbox')"),
            1);
  const auto before = Snapshot();
  const std::string aliceHash =
      Rows("SELECT password FROM users WHERE name = 'alice'").at(0).text(0);
  const std::string bobHash = Rows("SELECT password FROM users WHERE name = 'bob'").at(0).text(0);
  // Destroys the first backend, so the second start does not run beside it.
  first->reset();

  auto second = NewBackend(kConfig);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(Snapshot(), before);
  const std::string aliceAgain =
      Rows("SELECT password FROM users WHERE name = 'alice'").at(0).text(0);
  // The hash differs though the password is the same, which is why Snapshot leaves the column out
  // and the two users are compared by hand. Bob's hash is stored as configured and must stay
  // equal.
  EXPECT_NE(aliceAgain, aliceHash) << "a plain password is hashed anew with a fresh salt";
  EXPECT_THAT(aliceAgain, StartsWith("$2b$10$"));
  EXPECT_EQ(Rows("SELECT password FROM users WHERE name = 'bob'").at(0).text(0), bobHash);
  auto ok = (*second)->VerifyUser(core::Context::Background(), "alice", "secret");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
}

TEST_F(SchemaTest, ExistingTableWithOtherColumnsIsLeftAlone) {
  // A users table without a name column does not stop the start while no user is configured
  // (the orphan check on it fails and is skipped).
  ASSERT_GE(Exec("CREATE TABLE users (id serial PRIMARY KEY, login text)"), 0);
  auto b = NewBackend("server: {bind_address: ':9'}\n");
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_THAT(Columns("users"), ElementsAre("id", "login"));
  EXPECT_THAT(Columns("calendars"), ElementsAre("id", "owner_id", "path", "name", "description",
                                                "color", "sync_seq", "sync_floor"));

  // The first statement that needs a missing column fails.
  auto users = NewBackend("users: [{name: alice, password: pw}]\n");
  // The message has no "failed to execute schema query" prefix: the schema step passed, and the
  // failure came from writing alice's row.
  EXPECT_THAT(users, IsPlainError("column \"name\" of relation \"users\" does not exist"));
}

TEST_F(SchemaTest, ForeignObjectTableStopsStart) {
  // The UID index needs the collection column: a table of that name made by something else
  // cannot hold objects, and the start says so.
  ASSERT_GE(Exec("CREATE TABLE calendar_objects (note text)"), 0);
  auto b = NewBackend("server: {bind_address: ':9'}\n");
  EXPECT_THAT(b, IsPlainError("failed to execute schema query: column \"calendar_id\" does not "
                              "exist"));
}

TEST_F(SchemaTest, ExistingTableThatBreaksALaterCreationStopsStart) {
  ASSERT_GE(Exec("CREATE TABLE users (id integer, nick text)"), 0);
  auto b = NewBackend("users: [{name: alice, password: pw}]\n");
  EXPECT_THAT(b, IsPlainError("failed to execute schema query: there is no unique constraint "
                              "matching given keys for referenced table \"users\""));
  EXPECT_THAT(Columns("users"), ElementsAre("id", "nick"));
  EXPECT_TRUE(Columns("calendars").empty()) << "nothing after the failed creation is created";
}

TEST_F(SchemaTest, UrlThatDoesNotParseStopsStartBeforeConnecting) {
  auto cfg = LoadConfig("users: []\n");
  ASSERT_TRUE(cfg) << cfg.error().text();
  cfg->Database.URL = "postgres://velmorin@localhost/velmorin?colour=red";
  auto b = backend::NewDBBackend(core::Context::Background(), *cfg);
  // Here the prefix is "failed to connect to postgres", unlike the unreachable server below, whose
  // URL parses and whose failure shows up at the first schema query.
  EXPECT_THAT(
      b, IsPlainError("failed to connect to postgres: invalid URI query parameter: \"colour\""));
}

TEST_F(SchemaTest, UnreachableServerFailsTheFirstTableCreation) {
  auto cfg = LoadConfig("users: []\n");
  ASSERT_TRUE(cfg) << cfg.error().text();
  // Nothing may listen on port 1 of the loopback address, or the connection would not be refused.
  cfg->Database.URL = "postgres://velmorin@127.0.0.1:1/velmorin?sslmode=disable";
  auto b = backend::NewDBBackend(core::Context::Background(), *cfg);
  ASSERT_FALSE(b);
  // What libpq said, with the host, is logged by the pool; the error names the outage.
  EXPECT_EQ(b.error().text(),
            "failed to execute schema query: database unavailable: connection refused");
}

}  // namespace
