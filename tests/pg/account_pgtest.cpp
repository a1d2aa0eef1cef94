// The account page against a real database: which collections a user holds and how, their
// public feeds, and the pre-selection of the stored events that may invite them.

#include "ical/ical.hpp"
#include "ical/object.hpp"
#include "pg_fixture.hpp"
#include "store/account.hpp"

namespace {

using ::testing::ElementsAre;

// Passwords already in bcrypt form are stored as they are, so no test pays for hashing.
constexpr const char* kConfig = R"(
server:
  public_url: "https://cal.example.org/dav/"
  email_domain: example.org
users:
  - {name: alice, password: "$2b$10$aaaaaaaaaaaaaaaaaaaaaa", groups: [team]}
  - {name: bob, password: "$2b$10$aaaaaaaaaaaaaaaaaaaaaa"}
  - {name: carol, password: "$2b$10$aaaaaaaaaaaaaaaaaaaaaa"}
  - {name: a_b, password: "$2b$10$aaaaaaaaaaaaaaaaaaaaaa"}
  - {name: c%d, password: "$2b$10$aaaaaaaaaaaaaaaaaaaaaa"}
calendars:
  - id: work
    owner: alice
    color: "#FF8800"
    access: [{ics: "yes"}]
  - id: team
    owner: bob
    access: [{group: team, mode: read-write}]
  - id: notes
    owner: carol
    access: [{user: alice, mode: read}]
  - {id: private, owner: bob}
address_books:
  - {id: contacts, owner: alice}
  - id: clients
    owner: bob
    access: [{user: alice, mode: read}]
  - {id: own, owner: carol}
aggregates:
  - id: all
    owner: bob
    color: "#336699"
    sources: [team]
    access: [{user: alice}, {ics: future-only}]
)";

// A flat, comparable copy of the web::AccountCollection fields under test. Expected values are
// built by position, so the field order matters: swapping two of the three adjacent bools, or two
// of the strings, would still compile but change what the tests assert.
struct Held {
  std::string path, name, color, owner;
  bool owned, writable, aggregate;
  std::string feed;
  bool operator==(const Held&) const = default;
};

// Lets a failed matcher print readable rows. The three flags come out as adjacent digits in the
// order owned, writable, aggregate, so "101" is an aggregate the user owns but cannot write.
std::ostream& operator<<(std::ostream& os, const Held& h) {
  return os << h.path << " " << h.name << " " << h.color << " " << h.owner << " " << h.owned
            << h.writable << h.aggregate << " " << h.feed;
}

// Keeps the order of the backend's list, so the ElementsAre checks below pin the listing order as
// well as the contents.
std::vector<Held> held(const std::vector<web::AccountCollection>& list) {
  std::vector<Held> out;
  for (const auto& c : list) {
    out.push_back(
        {c.path, c.name, c.color, c.ownerName, c.owned, c.writable, c.aggregate, c.feedPath});
  }
  return out;
}

class AccountTest : public PgTest {};

// Reads kConfig through three users: alice owns some collections and is granted others, bob owns
// an aggregate, and nobody is not configured at all. The flags and feed paths expected here follow
// from the access entries, so a change to kConfig must be carried into these lists.
TEST_F(AccountTest, ListsWhatTheUserHoldsAndHow) {
  auto b = NewBackend(kConfig);
  ASSERT_TRUE(b) << b.error().text();

  // Calendars come first and the aggregate last, although "all" would sort before "team". Alice
  // may write bob's team calendar because her group has read-write access, while carol's notes are
  // granted for reading only. The feed path is filled where an ics entry exists, including on an
  // aggregate owned by someone else, and is empty otherwise.
  auto alice = (*b)->AccountCalendars("alice");
  ASSERT_TRUE(alice) << alice.error().text();
  EXPECT_THAT(
      held(*alice),
      ElementsAre(
          Held{"/dav/alice/calendars/work/", "work", "#FF8800", "alice", true, true, false,
               "/dav/public/alice/work.ics"},
          Held{"/dav/bob/calendars/team/", "team", "", "bob", false, true, false, ""},
          Held{"/dav/carol/calendars/notes/", "notes", "", "carol", false, false, false, ""},
          Held{"/dav/bob/calendars/all/", "all", "#336699", "bob", false, false, true,
               "/dav/public/bob/all.ics"}));

  // Private is expected before team although the configuration declares team first, so declaration
  // order does not decide. Owning an aggregate does not make it writable.
  auto bob = (*b)->AccountCalendars("bob");
  ASSERT_TRUE(bob) << bob.error().text();
  EXPECT_THAT(
      held(*bob),
      ElementsAre(Held{"/dav/bob/calendars/private/", "private", "", "bob", true, true, false, ""},
                  Held{"/dav/bob/calendars/team/", "team", "", "bob", true, true, false, ""},
                  Held{"/dav/bob/calendars/all/", "all", "#336699", "bob", true, false, true,
                       "/dav/public/bob/all.ics"}));

  // Carol's book "own" must stay out, as nothing grants alice access to it. Address books carry no
  // feed path, even for their owner.
  auto books = (*b)->AccountAddressBooks("alice");
  ASSERT_TRUE(books) << books.error().text();
  EXPECT_THAT(
      held(*books),
      ElementsAre(
          Held{"/dav/alice/addressbooks/contacts/", "contacts", "", "alice", true, true, false, ""},
          Held{"/dav/bob/addressbooks/clients/", "clients", "", "bob", false, false, false, ""}));

  // An unknown user holds nothing, which is a success with an empty list and not an error.
  auto none = (*b)->AccountCalendars("nobody");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());
}

TEST_F(AccountTest, PreselectsEventsNamingTheAddressInOthersCalendars) {
  auto b = NewBackend(kConfig);
  ASSERT_TRUE(b) << b.error().text();
  // name, calendar, ATTENDEE value, last end (seconds since the epoch; 0: not indexed)
  struct Row {
    // Serves as both the UID and the file name, so the paths returned later tell which rows were
    // selected.
    const char* name;
    const char* calendar;
    const char* attendee;
    // The INSERT turns 0 into NULL for both time columns; otherwise the start is set one hour
    // before this end.
    std::int64_t lastEnd;
  };
  // The ends lie in 2100 (4102444800), 2000 (946684800) and 2096 (4000000000), so against the
  // current time only "ended" is over. "own" sits in alice's own calendar and "other" names carol,
  // so neither may show up for alice. The last four rows pair an address holding a LIKE wildcard
  // with one that the wildcard would match.
  const Row rows[] = {
      {"later", "/dav/bob/calendars/team/", "mailto:alice@example.org", 4102444800},
      {"ended", "/dav/bob/calendars/private/", "mailto:alice@example.org", 946684800},
      {"sooner", "/dav/carol/calendars/notes/", "MAILTO:ALICE@Example.ORG", 4000000000},
      {"unindexed", "/dav/bob/calendars/team/", "mailto:alice@example.org", 0},
      {"own", "/dav/alice/calendars/work/", "mailto:alice@example.org", 4102444800},
      {"other", "/dav/bob/calendars/team/", "mailto:carol@example.org", 4102444800},
      {"underscore", "/dav/bob/calendars/team/", "mailto:a_b@example.org", 4102444800},
      {"notunderscore", "/dav/bob/calendars/team/", "mailto:axb@example.org", 4102444800},
      {"percent", "/dav/bob/calendars/team/", "mailto:c%d@example.org", 4102444800},
      {"notpercent", "/dav/bob/calendars/team/", "mailto:cxxd@example.org", 4102444800},
  };
  for (const Row& r : rows) {
    const std::string path = std::string(r.calendar) + r.name + ".ics";
    const std::string data = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:" + std::string(r.name) +
                             "\r\nATTENDEE:" + r.attendee + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    // The raw INSERT bypasses the store's own indexing, so the attendee column is filled here with
    // the addresses the library extracts from the same text.
    const std::string attendees =
        pg::TextArray(ical::AttendeeAddresses(**ical::ParseCalendar(data)));
    // The calendar id is looked up by path, so a mistyped calendar would insert no row and fail
    // the count of 1. For "sooner" first_start becomes 3999996400; for "unindexed" NULL - 3600
    // stays NULL.
    ASSERT_EQ(Exec("INSERT INTO calendar_objects (calendar_id, path, data, etag, first_start, "
                   "last_end, attendees) SELECT id, $2, $3, '\"x\"', NULLIF($4::bigint, 0) - 3600, "
                   "NULLIF($4::bigint, 0), $5::text[] FROM calendars WHERE path = $1",
                   {r.calendar, path, data, r.lastEnd, attendees}),
              1);
  }
  // Returns "owner path" strings in the order the query gave them. It uses EXPECT because ASSERT
  // needs a function returning void, hence the separate check before the result is read.
  const auto paths = [&](const std::string& user, const std::string& address, std::int64_t limit) {
    std::vector<std::string> out;
    auto found = store::InvitationCandidates(*pool_, user, address, limit);
    EXPECT_TRUE(found) << found.error().text();
    if (found) {
      for (const auto& c : *found) out.push_back(c.ownerName + " " + c.path);
    }
    return out;
  };
  // Not ended first, by start (not indexed: last), then the ended ones.
  EXPECT_THAT(paths("alice", "alice@example.org", 10),
              ElementsAre("carol /dav/carol/calendars/notes/sooner.ics",
                          "bob /dav/bob/calendars/team/later.ics",
                          "bob /dav/bob/calendars/team/unindexed.ics",
                          "bob /dav/bob/calendars/private/ended.ics"));
  // The limit applies after the ordering: "sooner" wins although "later" was inserted first.
  EXPECT_THAT(paths("alice", "alice@example.org", 1),
              ElementsAre("carol /dav/carol/calendars/notes/sooner.ics"));
  // LIKE wildcards in an address stand for themselves.
  EXPECT_THAT(paths("a_b", "a_b@example.org", 10),
              ElementsAre("bob /dav/bob/calendars/team/underscore.ics"));
  // Read as a pattern, c%d would also match cxxd, the address in the "notpercent" row.
  EXPECT_THAT(paths("c%d", "c%d@example.org", 10),
              ElementsAre("bob /dav/bob/calendars/team/percent.ics"));
  // Through the backend as well.
  auto viaBackend = (*b)->InvitationCandidates("alice", "alice@example.org", 2);
  ASSERT_TRUE(viaBackend) << viaBackend.error().text();
  // Four rows match alice, so a size of 2 shows that the backend passes the limit on.
  ASSERT_EQ(viaBackend->size(), 2u);
  EXPECT_EQ(viaBackend->front().path, "/dav/carol/calendars/notes/sooner.ics");
  EXPECT_EQ(viaBackend->front().ownerName, "carol");
  // Matching ignores case, but the text comes back as stored, with the attendee's capitals kept.
  EXPECT_THAT(viaBackend->front().text, ::testing::HasSubstr("ATTENDEE:MAILTO:ALICE@Example.ORG"));
}

// The attendees are indexed when an object is stored, and objects of an earlier version are
// indexed at the next start; an address only inside another property's text is no attendee.
TEST_F(AccountTest, AttendeesAreIndexedAtStoreAndForEarlierObjectsAtStart) {
  auto b = NewBackend(kConfig);
  ASSERT_TRUE(b) << b.error().text();
  auto cal = ical::ParseCalendar(
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:x\r\nBEGIN:VEVENT\r\nUID:stored\r\n"
      "DTSTAMP:20240101T000000Z\r\nDTSTART:20300101T100000Z\r\n"
      "ORGANIZER:mailto:bob@example.org\r\nATTENDEE:MAILTO:Alice@Example.org\r\n"
      "ATTENDEE:mailto:dave@elsewhere.org\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  ASSERT_TRUE(cal) << cal.error().text();
  auto stored =
      (*b)->PutCalendarObject(As(**b, "bob"), "/dav/bob/calendars/team/stored.ics", *cal, {});
  ASSERT_TRUE(stored) << stored.error().text();
  // The indexed form drops the mailto scheme and lower-cases the address. Bob, who is only the
  // ORGANIZER, is not in it.
  EXPECT_EQ(
      Rows("SELECT attendees FROM calendar_objects WHERE path LIKE '%stored.ics'").at(0).text(0),
      "{alice@example.org,dave@elsewhere.org}");

  // Rows as an earlier version left them: no index columns at all.
  for (const auto& [name, line] :
       {std::pair{"earlier", "ATTENDEE;CN=A:mailto:alice@example.org"},
        std::pair{"mentioned", "DESCRIPTION:ask ATTENDEE alice@example.org"}}) {
    ASSERT_EQ(Exec("INSERT INTO calendar_objects (calendar_id, path, data, etag) SELECT id, "
                   "path || $2, $3, '\"x\"' FROM calendars WHERE path = $1",
                   {"/dav/carol/calendars/notes/", std::string(name) + ".ics",
                    "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:" + std::string(name) + "\r\n" + line +
                        "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"}),
              1);
  }
  // Queries through the fixture's pool and not the backend, so it can also be called after the
  // first backend is gone. On an error the loop runs over an empty list.
  const auto found = [&] {
    std::vector<std::string> out;
    auto rows = store::InvitationCandidates(*pool_, "alice", "alice@example.org", 10);
    EXPECT_TRUE(rows) << rows.error().text();
    for (const auto& c : rows ? *rows : std::vector<store::InvitationCandidate>{})
      out.push_back(c.path);
    return out;
  };
  // "earlier" does name alice as an attendee, but without the index column it is not found yet.
  EXPECT_THAT(found(), ElementsAre("/dav/bob/calendars/team/stored.ics"));
  // Ends the first backend before a second one starts on the same database; b holds no backend
  // from here on and must not be used.
  b->reset();
  auto again = NewBackend(kConfig);
  ASSERT_TRUE(again) << again.error().text();
  // The new start has indexed "earlier", while "mentioned" stays out because its address is only
  // DESCRIPTION text. The order is left open here, as the test above covers it.
  EXPECT_THAT(found(), ::testing::UnorderedElementsAre("/dav/bob/calendars/team/stored.ics",
                                                       "/dav/carol/calendars/notes/earlier.ics"));
}

}  // namespace
