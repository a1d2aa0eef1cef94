/*
 * Checks how YAML text becomes a config structure, from documents held in strings and, in two
 * tests, through a path. A load gives either a filled structure or an error, so a test first
 * asserts which one it got and then reads fields, warnings or the error text. Accepted documents
 * pin down defaults, derived values and warnings about unknown keys; refused ones run through a
 * table that pairs a document with a piece of the expected message. The last table skips loading
 * and sets a public URL directly to check the base path taken from it. The tests share no state
 * and can run in any order.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>

namespace {

using config::LoadFromString;

// The two keys in the document name no field, so the load succeeds and what is checked below is
// purely the built-in defaults. The document cannot simply be empty: an empty one is refused with
// an EOF error, as the Empty case further down shows. The request limit of 10485760 bytes is 10 *
// 1024 * 1024.
TEST(Load, AppliesDefaults) {
  auto c = LoadFromString("unknown_key: 1\nother: {a: b}\n");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->Server.BindAddress, ":8080");
  EXPECT_EQ(c->Server.PublicURL, "");
  EXPECT_EQ(c->Server.EmailDomain, "localhost");
  EXPECT_EQ(c->Server.Redaction, "Busy");
  EXPECT_EQ(c->Server.DefaultClass, "CONFIDENTIAL");
  EXPECT_EQ(c->Server.MaxRequestBytes, 10485760);
  EXPECT_EQ(c->Server.MetricsAddress, "");
  EXPECT_EQ(c->Database.URL, "postgres://velmorin@localhost:5432/velmorin?sslmode=disable");
  EXPECT_EQ(c->Database.MaxConnections, 16);
  EXPECT_EQ(c->SMTP.Host, "localhost");
  EXPECT_EQ(c->SMTP.Port, 25);
  EXPECT_EQ(c->Sync.KeepDays, 90);
  EXPECT_EQ(c->Server.LogLevel, core::LogLevel::Info);
  EXPECT_TRUE(c->Server.AccessLog);
  EXPECT_TRUE(c->SMTP.MailLocalAttendees);
  EXPECT_TRUE(c->Users.empty());
}

TEST(Load, ReadsTheSchedulingKeys) {
  auto c = LoadFromString(R"(
server: {email_domain: Example.org}
smtp: {mail_local_attendees: false}
users:
  - {name: alice, password: a, email: Alice.Smith@Example.COM, default_calendar: home}
  - {name: Bob, password: b}
calendars:
  - {id: work, owner: alice}
  - {id: home, owner: alice, transparent: true}
)");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_FALSE(c->SMTP.MailLocalAttendees);
  EXPECT_EQ(c->Users[0].DefaultCalendar, "home");
  EXPECT_EQ(config::UserEmail(*c, c->Users[0]), "alice.smith@example.com");
  EXPECT_EQ(config::UserEmail(*c, c->Users[1]), "bob@example.org");
  EXPECT_FALSE(c->Calendars[0].Transparent);
  EXPECT_TRUE(c->Calendars[1].Transparent);
}

TEST(Load, ReadsEveryKey) {
  auto c = LoadFromString(R"(
server:
  bind_address: 127.0.0.1:9000
  public_url: https://dav.example.org/
  email_domain: example.org
  redaction_text: " "
  default_class: PUBLIC
  max_request_bytes: 2048
  log_level: warn
  access_log: false
  metrics_address: 127.0.0.1:9464
database: {url: "postgres://x@db/y", max_connections: 4}
smtp: {host: mail, port: 0, user: u, password: p}
sync: {keep_days: 7}
users:
  - {name: alice, password: a, groups: [family, work]}
  - {name: bob, password_cmd: "echo b"}
calendars:
  - id: work
    owner: alice
    color: "#FF8800"
    access:
      - {user: bob, group: family, groups: work, mode: read-write, ics: future-only}
address_books:
  - {id: contacts, owner: alice, access: [{user: bob, mode: read}]}
aggregates:
  - {id: all, owner: alice, color: red, sources: [work, home], access: [{group: family}]}
---
server: {bind_address: "ignored"}
)");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->Server.BindAddress, "127.0.0.1:9000");
  EXPECT_EQ(c->Server.Redaction, " ");  // white space is a value, not empty
  EXPECT_EQ(c->Server.DefaultClass, "PUBLIC");
  EXPECT_EQ(c->Server.MaxRequestBytes, 2048);
  EXPECT_EQ(c->Server.LogLevel, core::LogLevel::Warn);
  EXPECT_FALSE(c->Server.AccessLog);
  EXPECT_EQ(c->Server.MetricsAddress, "127.0.0.1:9464");
  EXPECT_EQ(c->Database.MaxConnections, 4);
  EXPECT_EQ(c->SMTP.Port, 25);  // 0 counts as absent
  EXPECT_EQ(c->SMTP.User, "u");
  EXPECT_EQ(c->Sync.KeepDays, 7);
  ASSERT_EQ(c->Users.size(), 2u);
  EXPECT_EQ(c->Users[0].Groups, (std::vector<std::string>{"family", "work"}));
  EXPECT_EQ(c->Users[1].PasswordCmd, "echo b");
  ASSERT_EQ(c->Calendars.size(), 1u);
  const auto& a = c->Calendars[0].Access.at(0);
  EXPECT_EQ(a.User, "bob");
  EXPECT_EQ(a.Group, "family");
  EXPECT_EQ(a.Groups, "work");
  EXPECT_EQ(a.Mode, "read-write");
  EXPECT_EQ(a.ICS, "future-only");
  EXPECT_EQ(c->Calendars[0].Color, "#FF8800");
  EXPECT_EQ(c->AddressBooks.at(0).Access.at(0).Mode, "read");
  EXPECT_EQ(c->Aggregates.at(0).Sources, (std::vector<std::string>{"work", "home"}));
}

// One refused document. The name becomes part of the test's name, so GoogleTest requires it to be
// unique in the table and made of letters, digits or underscores.
struct BadCase {
  const char* name;
  const char* yaml;
  const char* error;  // substring of the error text
};

class LoadErrorTest : public ::testing::TestWithParam<BadCase> {};

// The assertion on failure has to come first, because an error text can be read only from a load
// that failed. A substring is enough to match, so a case may leave out the position or the
// library's own wording around it.
TEST_P(LoadErrorTest, Fails) {
  auto c = LoadFromString(GetParam().yaml);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().text().find(GetParam().error), std::string::npos) << c.error().text();
}

// Entries without a usable name are reported by position, counted from 1: in UserWithoutName the
// second entry gives "user 2". A missing name, an empty one and a null entry all end in that same
// message. Values such as the class and the log level are compared with their case, so
// confidential and WARN are refused while CONFIDENTIAL and warn are accepted. Reserved names cover
// both users, which would collide with a server path, and the inbox and outbox ids of calendars
// and aggregates.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadErrorTest,
    ::testing::Values(
        BadCase{"LowerCaseClass", "server: {default_class: confidential}",
                "Invaldi Config, default_class"},
        BadCase{"OtherClass", "server: {default_class: SECRET}", "Invaldi Config, default_class"},
        BadCase{"Empty", "", "EOF"}, BadCase{"OnlyComments", "# nothing\n", "EOF"},
        BadCase{"NotAMapping", "- a\n- b\n", "not a mapping"},
        BadCase{"GroupsAsList", "calendars: [{id: w, owner: a, access: [{groups: [x, y]}]}]",
                "groups"},
        BadCase{"PortNotInteger", "smtp: {port: twenty}", "port"},
        BadCase{"NegativeKeepDays", "sync: {keep_days: -1}", "invalid sync.keep_days"},
        BadCase{"Malformed", "server: [unclosed", "yaml-cpp"},
        BadCase{"UsersNotList", "users: {name: a}", "users"},
        BadCase{"DuplicateTopKey", "sync: {keep_days: 1}\nsync: {keep_days: 2}\n",
                "line 2: duplicate key \"sync\" in the configuration"},
        BadCase{"DuplicateServerKey", "server: {default_class: PUBLIC, default_class: PRIVATE}",
                "duplicate key \"default_class\" in server"},
        BadCase{"DuplicateUserKey", "users: [{name: a, password: x, password: y}]",
                "duplicate key \"password\" in users"},
        BadCase{"DuplicateAccessKey",
                "calendars: [{id: w, owner: a, access: [{user: b, mode: read, mode: read-write}]}]",
                "duplicate key \"mode\" in access"},
        BadCase{"UserWithoutName", "users: [{name: a, password: x}, {password: y}]",
                "user 2 has no name"},
        BadCase{"UserEmptyName", "users: [{name: \"\", password: y}]", "user 1 has no name"},
        BadCase{"UserNullEntry", "users: [~]", "user 1 has no name"},
        BadCase{"UserNameWithSlash", "users: [{name: a/b, password: y}]",
                "user name \"a/b\" must not contain \"/\""},
        BadCase{"UserNamedPublic", "users: [{name: public, password: y}]",
                "user name \"public\" is reserved for a path of the server"},
        BadCase{"UserNamedHealthz", "users: [{name: a, password: x}, {name: healthz, password: y}]",
                "user name \"healthz\" is reserved for a path of the server"},
        BadCase{"UserNamedReadyz", "users: [{name: readyz, password: y}]",
                "\"readyz\" is reserved"},
        BadCase{"UserNamedRespond", "users: [{name: respond, password: y}]",
                "\"respond\" is reserved"},
        BadCase{"UserNamedWellKnown", "users: [{name: .well-known, password: y}]",
                "\".well-known\" is reserved"},
        BadCase{"UnknownLogLevel", "server: {log_level: debug}",
                "line 1: invalid server.log_level \"debug\" (info or warn)"},
        BadCase{"LogLevelInUpperCase", "server: {log_level: WARN}", "invalid server.log_level"},
        BadCase{"CalendarNamedInbox",
                "users: [{name: a, password: x}]\ncalendars: [{id: inbox, owner: a}]",
                "calendar id \"inbox\" of a is reserved for scheduling"},
        BadCase{"AggregateNamedOutbox", "aggregates: [{id: outbox, owner: a, sources: [w]}]",
                "aggregate id \"outbox\" of a is reserved for scheduling"},
        BadCase{"DefaultCalendarOfSomebodyElse",
                "users: [{name: a, password: x, default_calendar: w}]\n"
                "calendars: [{id: w, owner: b}]",
                "user a: default_calendar \"w\" is none of their calendars"},
        BadCase{"EmailWithoutDomain", "users: [{name: a, password: x, email: a@}]",
                "user a: email \"a@\" is not an address"},
        BadCase{"TransparentNotBoolean", "calendars: [{id: w, owner: a, transparent: maybe}]",
                "cannot decode transparent into a boolean"},
        BadCase{"AccessLogNotBoolean", "server: {access_log: sometimes}",
                "cannot decode access_log into a boolean"}),
    [](const auto& tc) { return std::string(tc.param.name); });

// An alias repeats what it names; a short file that names one long list many times must not
// decode into millions of strings, however the repetitions nest.
TEST(Load, RefusesDocumentsWhoseAliasesRepeatTooMuch) {
  std::string groups;
  for (int i = 0; i < 20000; ++i) groups += (i ? ", g" : "g") + std::to_string(i);
  std::string wide = "users:\n  - {name: u0, password: p, groups: &g [" + groups + "]}\n";
  for (int i = 1; i < 300; ++i)
    wide += "  - {name: u" + std::to_string(i) + ", password: p, groups: *g}\n";
  // Ten levels of ten aliases each stand for 10^10 values in a file of a few hundred bytes.
  std::string deep = "x0: &a0 [v, v, v, v, v, v, v, v, v, v]\n";
  // Each level is a list of ten aliases to the level before. The first alias is written with the
  // opening bracket and the inner loop adds the other nine with commas. Level 0 holds 10 values,
  // level 1 stands for 100, and level 9 for 10^10.
  for (int i = 1; i < 10; ++i) {
    const std::string prev = "*a" + std::to_string(i - 1);
    deep += "x" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    for (int j = 1; j < 10; ++j) deep += ", " + prev;
    deep += "]\n";
  }
  // These documents are built at run time, so the case owns its strings instead of pointing at
  // literals as BadCase does.
  struct Case {
    const char* name;
    std::string yaml;
    std::string error;
  };
  // In the cycle case the anchor u is still open when the alias inside it refers back to it.
  // Following such an alias would not end, so it needs an error of its own and not the size limit.
  for (const Case& tc : {
           Case{"wide", wide,
                "line 52: the configuration is too large: its aliases repeat more than 1000000 "
                "values"},
           Case{"deep", deep, "the configuration is too large"},
           Case{"cycle", "users: &u [{name: a, groups: *u}]",
                "line 1: an alias refers to the node that contains it"},
       }) {
    // The time limit is part of the check: a loader that expanded the aliases first and counted
    // afterwards could still give the right error, but only after building the values the limit is
    // there to prevent. A steady clock is used because it does not jump when the system time is
    // set.
    const auto started = std::chrono::steady_clock::now();
    auto c = LoadFromString(tc.yaml);
    ASSERT_FALSE(c) << tc.name;
    EXPECT_NE(c.error().text().find(tc.error), std::string::npos)
        << tc.name << ": " << c.error().text();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << tc.name;
  }

  // Aliases used a few times are fine.
  auto small = LoadFromString(
      "users: [{name: a, password: p, groups: &g [x, y]}, {name: b, password: p, groups: *g}]");
  ASSERT_TRUE(small) << small.error().text();
  EXPECT_EQ(small->Users.at(1).Groups, (std::vector<std::string>{"x", "y"}));
}

// The size of the file itself is not bounded: an organisation lists every user (here in
// 150000 list items and keys).
TEST(Load, ReadsLongFiles) {
  // The repetition limit must not be triggered by plain long files, so this one uses no alias at
  // all. Twenty users in a row share a group number: the last user is 29999, and 29999 / 20 gives
  // 1499 in integer division, hence t1499.
  std::string yaml = "users:\n";
  for (int i = 0; i < 30000; ++i)
    yaml += "  - {name: u" + std::to_string(i) + ", password: p, groups: [t" +
            std::to_string(i / 20) + "]}\n";
  auto c = LoadFromString(yaml);
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_EQ(c->Users.size(), 30000u);
  EXPECT_EQ(c->Users.back().Groups, (std::vector<std::string>{"t1499"}));
  EXPECT_TRUE(c->Warnings.empty());
}

// Every key that names no field is reported where it stands, with the known key of that
// mapping nearest to it when only a few letters differ; the file still loads.
TEST(Load, ReportsUnknownKeys) {
  auto c = LoadFromString(R"(server:
  bind_adress: ":9000"
  colour: red
users:
  - {name: a, password: p, group: [x]}
calendars:
  - id: work
    owner: a
    acess: [{user: b, mode: read}]
    access: [{user: b, mod: read}]
addressbooks: []
x: 1
)");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->Warnings, (std::vector<std::string>{
                             "unknown key `bind_adress` at line 2; did you mean `bind_address`?",
                             "unknown key `colour` at line 3",
                             "unknown key `group` at line 5; did you mean `groups`?",
                             "unknown key `acess` at line 9; did you mean `access`?",
                             "unknown key `mod` at line 10; did you mean `mode`?",
                             "unknown key `addressbooks` at line 11; did you mean `address_books`?",
                             "unknown key `x` at line 12",
                         }));
  // What the known keys say is read all the same.
  EXPECT_EQ(c->Calendars.at(0).Access.at(0).User, "b");
  // The suggestion is only a message: the value under mod is not taken over as mode, which stays
  // empty.
  EXPECT_EQ(c->Calendars.at(0).Access.at(0).Mode, "");
}

TEST(Load, ExactClassErrorText) {
  auto c = LoadFromString("server: {default_class: Public}");
  ASSERT_FALSE(c);
  // Equality here, where the table above looks for a substring, so nothing such as a line number
  // may be added around this message.
  EXPECT_EQ(c.error().text(), "Invaldi Config, default_class");
}

TEST(Load, MissingFile) {
  auto c = config::Load("/nonexistent/velmorin.yaml");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "open /nonexistent/velmorin.yaml: no such file or directory");
}

TEST(Load, ReadsFile) {
  std::string path = ::testing::TempDir() + "velmorin_config_test.yaml";
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before Load opens it; a named stream could still hold the text in its buffer.
  std::ofstream(path) << "server:\n  bind_address: \":9999\"\n";
  auto c = config::Load(path);
  // Removed before the assertion, which leaves the function when it fails and would otherwise
  // leave the file behind.
  std::remove(path.c_str());
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->Server.BindAddress, ":9999");
}

struct BasePathCase {
  const char* name;
  const char* publicUrl;
  const char* want;
};

class BasePathTest : public ::testing::TestWithParam<BasePathCase> {};

// The URL is set on a bare ServerConfig, so the result depends on BasePath alone and not on what
// loading might do to the value.
TEST_P(BasePathTest, RemovesOneTrailingSlash) {
  config::ServerConfig s;
  s.PublicURL = GetParam().publicUrl;
  EXPECT_EQ(s.BasePath(), GetParam().want);
}

// Exactly one slash goes: /cal// becomes /cal/, not /cal. The path comes back percent-decoded, so
// a%20b turns into "a b". A URL that cannot be parsed, through a bad escape or an unclosed IPv6
// host, gives the same empty base path as no URL at all.
INSTANTIATE_TEST_SUITE_P(Cases, BasePathTest,
                         ::testing::Values(BasePathCase{"Unset", "", ""},
                                           BasePathCase{"NoPath", "https://h", ""},
                                           BasePathCase{"Root", "https://h/", ""},
                                           BasePathCase{"Cal", "https://h/cal", "/cal"},
                                           BasePathCase{"CalSlash", "https://h/cal/", "/cal"},
                                           BasePathCase{"DoubleSlash", "https://h/cal//", "/cal/"},
                                           BasePathCase{"Escaped", "https://h/a%20b/", "/a b"},
                                           BasePathCase{"Unparsable", "https://h/%zz", ""},
                                           BasePathCase{"BadHost", "http://[::1/x", ""}),
                         [](const auto& tc) { return std::string(tc.param.name); });

}  // namespace
