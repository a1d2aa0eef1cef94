// Multiget REPORTs (RFC 4791 7.9, RFC 6352 8.7) hand all their hrefs to the backend in one batch
// call and answer each href in request order with what the batch gave for it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dav/caldav.hpp"
#include "dav/carddav.hpp"
#include "unit/dav/dav_test_util.hpp"
#include "unit/dav/fake_backend.hpp"

namespace dav::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char k404[] = "HTTP/1.1 404 Not Found";

struct Protocol {
  const char* name;
  // Compared for equality with recorded calls, so the fake must record it without a path;
  // singleCall is recorded with a space and the path after it.
  const char* batchCall;   // the batch operation
  const char* singleCall;  // the single fetch its default implementation loops over
  const char* report;      // the multiget element, prefix bound to the protocol's namespace
  const char* ns;
  const char* missingMessage;
};

class MultigetTest : public ::testing::TestWithParam<Protocol> {
 protected:
  void SetUp() override {
    if (isCalDav()) {
      ext = ".ics";
      collection = be.addCalendar("alice", "work", "Work");
      first = be.addEvent(collection, "a.ics", "\"5\"");
      // The space makes the stored path differ from its href form, b%20c, so decoding on the way
      // in and encoding on the way out both show.
      second = be.addEvent(collection, "b c.ics", "\"6\"");
      other = be.addCalendar("alice", "home", "Home");
    } else {
      ext = ".vcf";
      collection = be.addBook("alice", "main", "Main");
      first = be.addContact(collection, "a.vcf", "\"5\"");
      second = be.addContact(collection, "b c.vcf", "\"6\"");
      other = be.addBook("alice", "other", "Other");
    }
    // Failures are keyed by path. No object is stored at this one, and it lies in a different
    // collection from the one the request addresses.
    be.failures.emplace(other + "down", core::Error::Plain("database down"));
  }

  // The conversion to std::string matters: comparing the two char pointers would compare
  // addresses.
  bool isCalDav() const { return std::string(GetParam().name) == "CalDav"; }

  // Hrefs go into the XML as they are, so callers must pass them percent-encoded where needed and
  // free of markup characters.
  Answer multiget(const std::vector<std::string>& hrefs) {
    std::string body = std::string("<X:") + GetParam().report + " xmlns:D=\"DAV:\" xmlns:X=\"" +
                       GetParam().ns + "\"><D:prop><D:getetag/></D:prop>";
    for (const auto& h : hrefs) body += "<D:href>" + h + "</D:href>";
    body += std::string("</X:") + GetParam().report + ">";
    const Call call{"REPORT", collection, body};
    return isCalDav() ? Serve(calHandler, call) : Serve(cardHandler, call);
  }

  // Single fetches carry a path after the name and so fail the equality test; what is left counts
  // the batches.
  std::vector<std::string> batchCalls() const {
    std::vector<std::string> out;
    for (const auto& c : be.calls)
      if (c == GetParam().batchCall) out.push_back(c);
    return out;
  }

  // Must stay declared before the handlers, which are constructed from it in member order.
  FakeBackend be;
  CalDAVHandler calHandler{be, ""};
  CardDAVHandler cardHandler{be, ""};
  std::string ext, collection, first, second, other;
};

TEST_P(MultigetTest, OneBatchCallAnswersEveryHrefInRequestOrder) {
  const std::string missing = collection + "missing";
  // In order: a plain path, an unknown object, a broken escape, a relative href, a failing path,
  // an absolute URL and a repeat of the first.
  auto a = multiget(
      {first, missing, "%zz", "b%20c" + ext, other + "down", "http://example.com" + first, first});
  ASSERT_EQ(a.status, 207) << a.body;

  EXPECT_THAT(batchCalls(), ElementsAre(GetParam().batchCall));
  // Relative and absolute hrefs arrive decoded and resolved; the invalid one never reaches the
  // backend, duplicates do.
  EXPECT_THAT(be.batches,
              ElementsAre(ElementsAre(first, missing, second, other + "down", first, first)));
  // The fake's batch runs through the single fetch, which sees the decoded path with its space.
  EXPECT_TRUE(be.called(std::string(GetParam().singleCall) + " " + second));

  auto rs = Responses(a.body);
  // Seven answers come from six batch results. The invalid href at index 2 takes a slot without
  // using up a result, so batch result 2 answers rs[3]; an index shared between the two lists
  // would shift all later answers.
  ASSERT_EQ(rs.size(), 7u) << a.body;
  EXPECT_EQ(rs[0].href, first);
  EXPECT_EQ(rs[0].prop(kNsDav, "getetag")->text, "\"5\"");
  EXPECT_EQ(rs[1].href, missing);
  EXPECT_EQ(rs[1].status, k404);
  EXPECT_EQ(rs[1].description, GetParam().missingMessage);
  // An href that cannot be decoded is echoed as it was sent.
  EXPECT_EQ(rs[2].href, "%zz");
  EXPECT_EQ(rs[2].status, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(rs[2].description, "invalid href");
  // The relative href comes back as a full path, encoded again.
  EXPECT_EQ(rs[3].href, collection + "b%20c" + ext);
  EXPECT_EQ(rs[3].prop(kNsDav, "getetag")->text, "\"6\"");
  // The backend's own text, "database down", stays out of the answer, and the failure is confined
  // to this href.
  EXPECT_EQ(rs[4].status, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(rs[4].description, "Internal Server Error");
  for (std::size_t i : {5u, 6u}) {
    EXPECT_EQ(rs[i].href, first);
    EXPECT_EQ(rs[i].prop(kNsDav, "getetag")->text, "\"5\"");
  }
}

TEST_P(MultigetTest, HrefsThatAreAllInvalidStillMakeOneEmptyBatch) {
  auto a = multiget({"%zz"});
  ASSERT_EQ(a.status, 207) << a.body;
  EXPECT_THAT(batchCalls(), ElementsAre(GetParam().batchCall));
  // One batch holding no hrefs, which is different from no batch at all.
  EXPECT_THAT(be.batches, ElementsAre(IsEmpty()));
  auto rs = Responses(a.body);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].description, "invalid href");
}

// Results belong to hrefs by position, so a short list cannot be matched up and the whole request
// fails instead of one response.
TEST_P(MultigetTest, ABackendAnsweringTooFewResultsIs500) {
  be.shortBatch = true;
  auto a = multiget({first, second});
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "Internal Server Error\n");
}

// The names end up in the test names, so they must be alphanumeric, and isCalDav() depends on the
// spelling "CalDav".
INSTANTIATE_TEST_SUITE_P(
    Protocols, MultigetTest,
    ::testing::Values(Protocol{"CalDav", "GetCalendarObjects", "GetCalendarObject",
                               "calendar-multiget", "urn:ietf:params:xml:ns:caldav",
                               "calendar object not found"},
                      Protocol{"CardDav", "GetAddressObjects", "GetAddressObject",
                               "addressbook-multiget", "urn:ietf:params:xml:ns:carddav",
                               "address book object not found"}),
    [](const auto& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace dav::testing
