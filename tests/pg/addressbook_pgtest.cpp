/*
 * Runs the address book side of the database backend against a real database: who may read or
 * write, what a PUT stores, how entity tag conditions decide, and what happens to stored text that
 * does not parse. The fixture builds a backend from one shared config before each test, and
 * requests go through it in the name of a chosen user. Results are then checked against the table
 * itself, so a wrong answer from the backend cannot hide a wrong row. Some tests first change rows
 * with SQL to reach states the config or a PUT does not produce.
 */
#include <string>
#include <vector>

#include "ical/ical.hpp"
#include "pg_fixture.hpp"
#include "store/etag.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::UnorderedElementsAre;

// alice owns main (bob may read, carol may write, dave holds "Read-Write" in other letter case)
// and holds a read grant on her own book; bob owns his own book and lets alice read it.
constexpr const char* kConfig = R"(
users:
  - {name: alice, password: pw}
  - {name: bob, password: pw}
  - {name: carol, password: pw}
  - {name: dave, password: pw}
  - {name: erin, password: pw}
address_books:
  - id: main
    owner: alice
    access:
      - {user: alice, mode: read}
      - {user: bob, mode: read}
      - {user: carol, mode: read-write}
      - {user: dave, mode: Read-Write}
  - id: bobs
    owner: bob
    access: [{user: alice, mode: read}]
)";

// The config sets no public_url, so paths here have no base path in front. The trailing slash is
// needed because tests append file names directly.
constexpr const char* kMain = "/alice/addressbooks/main/";
constexpr const char* kContact = "/alice/addressbooks/main/ann.vcf";

// TEL deliberately stands before FN, an order the stored form does not keep. Cards with different
// numbers give different text and so different tags. An empty version leaves the VERSION line out
// altogether.
ical::ComponentPtr Card(const std::string& tel, const std::string& version = "3.0") {
  std::string text = "BEGIN:VCARD\r\n";
  if (!version.empty()) text += "VERSION:" + version + "\r\n";
  text += "TEL:" + tel + "\r\nFN:Ann\r\nUID:ann\r\nEND:VCARD\r\n";
  auto card = ical::ParseVCard(text);
  EXPECT_TRUE(card) << card.error().text();
  // A failed parse is already recorded by the line above; returning null avoids dereferencing an
  // empty result.
  return card ? *card : nullptr;
}

class AddressBookTest : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before a backend is built.
    if (IsSkipped() || HasFatalFailure()) return;
    auto b = NewBackend(kConfig);
    // A fatal failure in SetUp keeps the test body from running, so tests can use b_ without
    // checking it for null.
    ASSERT_TRUE(b) << b.error().text();
    b_ = std::move(*b);
  }

  // This overload hides the base class's As, hence the qualified call.
  core::Context As(const std::string& user) const { return PgTest::As(*b_, user); }

  core::Result<dav::ContactResource> Put(const std::string& user, const std::string& path,
                                         const ical::ComponentPtr& card,
                                         dav::Preconditions pre = {}) {
    return b_->PutAddressObject(As(user), path, card, pre);
  }

  // data and etag of the stored contact at `path`, or {} when there is none.
  std::vector<std::string> Stored(const std::string& path) {
    // Reads the table directly rather than through the backend. Callers rely on the order: index 0
    // is the data, index 1 the tag.
    auto rows = Rows("SELECT data, etag FROM addressbook_objects WHERE path = $1", {path});
    if (rows.empty()) return {};
    return {rows[0].text(0), rows[0].text(1)};
  }

  std::unique_ptr<backend::DBBackend> b_;
};

// Ownership outweighs a read grant the owner holds on her own book. Only the exact spelling
// "read-write" allows writing: dave's "Read-Write" still lets him read. A missing book is reported
// before access is considered, so erin gets 404 there, not 403.
TEST_F(AddressBookTest, AccessDecisionTable) {
  struct Case {
    const char* name;
    const char* user;
    const char* book;
    bool write;
    int wantStatus;  // 0: allowed
    const char* wantMessage;
  };
  // Stored first so that the permitted reads find an object instead of failing with 404.
  ASSERT_TRUE(Put("alice", kContact, Card("1")));
  for (const Case& c : {
           Case{"OwnerReads", "alice", kMain, false, 0, ""},
           Case{"OwnerWritesDespiteOwnReadGrant", "alice", kMain, true, 0, ""},
           Case{"ReadGrantReads", "bob", kMain, false, 0, ""},
           Case{"ReadGrantCannotWrite", "bob", kMain, true, 403, "read-only access"},
           Case{"ReadWriteGrantWrites", "carol", kMain, true, 0, ""},
           Case{"ModeInOtherCaseReads", "dave", kMain, false, 0, ""},
           Case{"ModeInOtherCaseCannotWrite", "dave", kMain, true, 403, "read-only access"},
           Case{"NoGrantCannotRead", "erin", kMain, false, 403, "access denied"},
           Case{"NoGrantCannotWrite", "erin", kMain, true, 403, "access denied"},
           Case{"NoPrincipalCannotRead", "", kMain, false, 403, "access denied"},
           Case{"MissingBookForOwnerName", "alice", "/alice/addressbooks/nope/", false, 404,
                "address book not found"},
           Case{"MissingBookBeforeAccess", "erin", "/alice/addressbooks/nope/", true, 404,
                "address book not found"},
       }) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string(c.book) + "ann.vcf";
    // PUT and GET return different result types. Copying just the error into a Result<void> lets
    // one set of checks serve both.
    core::Result<void> r = core::ok();
    if (c.write) {
      auto put = Put(c.user, path, Card("2"));
      if (!put) r = core::fail(std::move(put).error());
    } else {
      auto get = b_->GetAddressObject(As(c.user), path, {});
      if (!get) r = core::fail(std::move(get).error());
    }
    if (c.wantStatus == 0) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      EXPECT_THAT(r, IsStatusError(c.wantStatus, c.wantMessage));
    }
  }
}

TEST_F(AddressBookTest, ListsOwnedAndGrantedBooksOnce) {
  // The config gives no descriptions, so this sets one book's and leaves the other NULL, which
  // must read back as an empty string.
  ASSERT_EQ(Exec("UPDATE addressbooks SET description = 'Bob''s people' WHERE name = 'bobs'"), 1);
  auto books = b_->ListAddressBooks(As("alice"));
  ASSERT_TRUE(books) << books.error().text();
  // Alice reaches main twice, as owner and through her own read grant. The matcher accepts exactly
  // two entries, so a duplicate would fail.
  EXPECT_THAT(*books, UnorderedElementsAre(
                          Field(&dav::AddressBookCollection::Path, "/alice/addressbooks/main/"),
                          Field(&dav::AddressBookCollection::Path, "/bob/addressbooks/bobs/")));
  for (const auto& book : *books) {
    SCOPED_TRACE(book.Path);
    EXPECT_EQ(book.MaxResourceSize, 1000000);
    ASSERT_EQ(book.SupportedAddressData.size(), 2u);
    EXPECT_EQ(book.SupportedAddressData[0].ContentType, "text/vcard");
    EXPECT_EQ(book.SupportedAddressData[0].Version, "3.0");
    EXPECT_EQ(book.SupportedAddressData[1].ContentType, "text/vcard");
    EXPECT_EQ(book.SupportedAddressData[1].Version, "4.0");
    if (book.Path == kMain) {
      EXPECT_EQ(book.Name, "main");
      EXPECT_EQ(book.Description, "") << "NULL description";
    } else {
      EXPECT_EQ(book.Description, "Bob's people");
    }
  }
  // Without a grant the list is empty and succeeds, whereas asking for a particular book is
  // refused with 403.
  auto none = b_->ListAddressBooks(As("erin"));
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());
}

TEST_F(AddressBookTest, GetAddressBook) {
  // The path is accepted without its final slash, and the answer carries the stored form with it.
  auto withoutSlash = b_->GetAddressBook(As("bob"), "/alice/addressbooks/main");
  ASSERT_TRUE(withoutSlash) << withoutSlash.error().text();
  EXPECT_EQ(withoutSlash->Path, kMain);
  EXPECT_EQ(withoutSlash->Name, "main");
  EXPECT_EQ(withoutSlash->MaxResourceSize, 1000000);
  EXPECT_THAT(b_->GetAddressBook(As("erin"), kMain), IsStatusError(403, "access denied"));
  EXPECT_THAT(b_->GetAddressBook(As("alice"), "/alice/addressbooks/x/"),
              IsStatusError(404, "address book not found"));
}

TEST_F(AddressBookTest, HomeSetCreationAndDeletion) {
  auto home = b_->AddressBookHomeSetPath(As("alice"));
  ASSERT_TRUE(home);
  EXPECT_EQ(*home, "/alice/addressbooks/");
  dav::AddressBookCollection c;
  c.Path = "/alice/addressbooks/new/";
  EXPECT_THAT(b_->CreateAddressBook(As("alice"), c),
              IsStatusError(403, "address book creation only via config"));
  EXPECT_THAT(b_->DeleteAddressBook(As("alice"), kMain),
              IsStatusError(403, "address book deletion only via config"));
  // Still the two configured books, so neither refused call changed the table.
  EXPECT_EQ(Rows("SELECT count(*) FROM addressbooks")[0].int64(0), 2);
}

TEST_F(AddressBookTest, PutReplaceFetchAndDelete) {
  auto put = Put("alice", kContact, Card("123"));
  ASSERT_TRUE(put) << put.error().text();
  const std::string text =
      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann\r\nTEL:123\r\nUID:ann\r\nEND:VCARD\r\n";
  EXPECT_EQ(put->Path, kContact);
  // The tag is computed from the text as stored, not from the card's original property order.
  EXPECT_EQ(put->ETag, store::EntityTag(text));
  EXPECT_THAT(Stored(kContact), ElementsAre(text, put->ETag)) << "VERSION first, then by name";

  auto got = b_->GetAddressObject(As("bob"), kContact, {});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Path, kContact);
  EXPECT_EQ(got->ETag, put->ETag);
  EXPECT_EQ(got->Card->value("TEL"), "123");

  // Same length, one digit changed: the tag still changes.
  auto replaced = Put("carol", kContact, Card("124"));
  ASSERT_TRUE(replaced) << replaced.error().text();
  EXPECT_NE(replaced->ETag, put->ETag);
  EXPECT_EQ(Stored(kContact).at(1), replaced->ETag);
  // The second PUT replaced the row at the same path instead of adding one.
  EXPECT_EQ(Rows("SELECT count(*) FROM addressbook_objects")[0].int64(0), 1);

  // Being refused must leave the contact in place; the owner's deletion that follows depends on
  // it.
  EXPECT_THAT(b_->DeleteAddressObject(As("bob"), kContact, {}),
              IsStatusError(403, "read-only access"));
  EXPECT_TRUE(b_->DeleteAddressObject(As("alice"), kContact, {}));
  EXPECT_TRUE(Stored(kContact).empty());
  EXPECT_THAT(b_->DeleteAddressObject(As("alice"), kContact, {}),
              IsStatusError(404, "address book object not found"));
  EXPECT_THAT(b_->GetAddressObject(As("alice"), kContact, {}),
              IsStatusError(404, "address book object not found"));
}

TEST_F(AddressBookTest, CardWithoutVersionIsRefusedAsInvalidData) {
  // The parser accepts a card without VERSION, as the check inside Card shows, so the refusal
  // comes from the PUT itself.
  EXPECT_THAT(Put("alice", kContact, Card("1", "")),
              IsStatusError(403, "vcard: VERSION field missing"));
  EXPECT_TRUE(Stored(kContact).empty());
}

// RFC 9110 13.1.1, 13.1.2: a failed precondition answers 412 and changes nothing.
TEST_F(AddressBookTest, ConditionalPut) {
  struct Case {
    const char* name;
    bool exists;
    const char* ifMatch;  // "CURRENT" stands for the stored tag
    const char* ifNoneMatch;
    bool wantStored;
  };
  // If-Match compares strongly and If-None-Match weakly. With a stored tag "abc", W/CURRENT
  // becomes W/"abc": it fails If-Match, yet counts as a match for If-None-Match, so both cases end
  // in 412. When both headers are given, both must hold.
  for (const Case& c : {
           Case{"NoneMatchStarCreates", false, "", "*", true},
           Case{"NoneMatchStarOnExisting", true, "", "*", false},
           Case{"MatchCurrentReplaces", true, "CURRENT", "", true},
           Case{"MatchInListReplaces", true, "\"other\", CURRENT", "", true},
           Case{"MatchStale", true, "\"stale\"", "", false},
           Case{"MatchWeakNeverMatches", true, "W/CURRENT", "", false},
           Case{"MatchOnMissing", false, "\"stale\"", "", false},
           Case{"MatchStarOnMissing", false, "*", "", false},
           Case{"MatchStarOnExisting", true, "*", "", true},
           Case{"NoneMatchCurrent", true, "", "CURRENT", false},
           Case{"NoneMatchWeakCurrent", true, "", "W/CURRENT", false},
           Case{"NoneMatchOther", true, "", "\"other\"", true},
           Case{"NoneMatchTagOnMissingCreates", false, "", "\"other\"", true},
           Case{"MatchAndNoneMatchStar", true, "CURRENT", "*", false},
       }) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty table whatever the one before it left. Zero deleted rows is
    // fine, as on the first pass.
    ASSERT_GE(Exec("DELETE FROM addressbook_objects"), 0);
    std::vector<std::string> before;
    if (c.exists) {
      ASSERT_TRUE(Put("alice", kContact, Card("1")));
      before = Stored(kContact);
    }
    auto resolve = [&](std::string v) {
      auto at = v.find("CURRENT");
      // 7 is the length of "CURRENT". The stored tag brings its own quotes, so the list case
      // becomes "other", "abc". The fallback keeps the index off an empty vector when nothing was
      // stored.
      if (at != std::string::npos) v.replace(at, 7, before.empty() ? "\"x\"" : before[1]);
      return v;
    };
    auto put = Put("alice", kContact, Card("2"), {resolve(c.ifMatch), resolve(c.ifNoneMatch)});
    if (c.wantStored) {
      ASSERT_TRUE(put) << put.error().text();
      EXPECT_EQ(Stored(kContact).at(1), put->ETag);
    } else {
      EXPECT_THAT(put, IsStatusError(412, "precondition failed"));
      // For the cases without a contact, before is empty, so this also proves that a refused PUT
      // created nothing.
      EXPECT_EQ(Stored(kContact), before);
    }
  }
}

TEST_F(AddressBookTest, ConditionalDelete) {
  struct Case {
    const char* name;
    bool exists;
    const char* ifMatch;
    const char* ifNoneMatch;
    int wantStatus;  // 0: deleted
  };
  // Conditions are decided before existence. With no contact, If-Match fails and gives 412, while
  // If-None-Match: * holds, so the deletion goes on and finds nothing: 404.
  for (const Case& c : {
           Case{"MatchCurrentDeletes", true, "CURRENT", "", 0},
           Case{"MatchStarDeletes", true, "*", "", 0},
           Case{"MatchStale", true, "\"stale\"", "", 412},
           Case{"MatchOnMissing", false, "\"stale\"", "", 412},
           Case{"NoneMatchStarOnExisting", true, "", "*", 412},
           Case{"NoneMatchCurrent", true, "", "CURRENT", 412},
           Case{"NoneMatchOtherDeletes", true, "", "\"other\"", 0},
           Case{"NoneMatchStarOnMissing", false, "", "*", 404},
       }) {
    SCOPED_TRACE(c.name);
    ASSERT_GE(Exec("DELETE FROM addressbook_objects"), 0);
    std::vector<std::string> before;
    if (c.exists) {
      ASSERT_TRUE(Put("alice", kContact, Card("1")));
      before = Stored(kContact);
    }
    auto resolve = [&](std::string v) {
      auto at = v.find("CURRENT");
      // There is no fallback here, so a case that uses CURRENT must also set exists, or this would
      // index an empty vector.
      if (at != std::string::npos) v.replace(at, 7, before[1]);
      return v;
    };
    auto r = b_->DeleteAddressObject(As("alice"), kContact,
                                     {resolve(c.ifMatch), resolve(c.ifNoneMatch)});
    if (c.wantStatus == 0) {
      EXPECT_TRUE(r) << r.error().text();
      EXPECT_TRUE(Stored(kContact).empty());
    } else if (c.wantStatus == 412) {
      EXPECT_THAT(r, IsStatusError(412, "precondition failed"));
      EXPECT_EQ(Stored(kContact), before);
    } else {
      EXPECT_THAT(r, IsStatusError(404, "address book object not found"));
    }
  }
}

TEST_F(AddressBookTest, UnparsableStoredContact) {
  ASSERT_TRUE(Put("alice", kContact, Card("1")));
  // Inserted with SQL because a PUT takes an already parsed card and could not store such text.
  // The path becomes /alice/addressbooks/main/broken.vcf.
  ASSERT_EQ(Exec("INSERT INTO addressbook_objects (addressbook_id, path, data, etag) "
                 "SELECT id, path || 'broken.vcf', 'not a vcard', '\"b\"' FROM addressbooks "
                 "WHERE path = $1",
                 {kMain}),
            1);
  // Listing and querying skip the broken row and still return the good contact, so one bad row
  // does not make the whole book unreadable.
  auto list = b_->ListAddressObjects(As("bob"), kMain, {});
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_THAT(*list, ElementsAre(Field(&dav::ContactResource::Path, kContact)));
  auto query = b_->QueryAddressObjects(As("bob"), "/alice/addressbooks/main", {}, {});
  ASSERT_TRUE(query) << query.error().text();
  EXPECT_THAT(*query, ElementsAre(Field(&dav::ContactResource::Path, kContact)));

  auto broken = b_->GetAddressObject(As("bob"), std::string(kMain) + "broken.vcf", {});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().status(), nullptr) << "answered 500";
  // Fetched by its own path, the broken contact is reported with the parser's own message.
  EXPECT_EQ(broken.error().text(), ical::ParseVCard("not a vcard").error().text());
}

TEST_F(AddressBookTest, ListingNeedsReadAccess) {
  EXPECT_THAT(b_->ListAddressObjects(As("erin"), kMain, {}), IsStatusError(403, "access denied"));
  EXPECT_THAT(b_->ListAddressObjects(As("alice"), "/alice/addressbooks/x/", {}),
              IsStatusError(404, "address book not found"));
  // An existing book with no contacts gives an empty list, unlike the missing book above, which
  // gives 404.
  auto empty = b_->ListAddressObjects(As("alice"), kMain, {});
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->empty());
}

}  // namespace
