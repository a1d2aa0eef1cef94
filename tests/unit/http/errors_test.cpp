/*
 * Checks how errors become HTTP answers, and the HTML escaping beside them. A table pairs each
 * error with the form to answer in and the expected status, headers and body. The loop lets the
 * plain or the DAV writer fill a buffered response, then reads back what it holds, so no socket or
 * server is needed. Adding a case means adding a row.
 */
#include "http/errors.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/result.hpp"
#include "http/html.hpp"

namespace {

using ::testing::HasSubstr;

TEST(HtmlEscape, EscapesMarkupAndQuotes) {
  // Each source character is escaped once: the & in "Tom & Jerry" becomes &amp;, while the
  // ampersands of the produced &lt; and &#34; are not escaped again. Both kinds of quote turn into
  // numeric references.
  EXPECT_EQ(http::HtmlEscape("<a href=\"x\">Tom & Jerry's</a>"),
            "&lt;a href=&#34;x&#34;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;");
}

struct AnswerCase {
  const char* name;
  core::Error err;
  bool dav;
  int status;
  const char* contentType;
  const char* body;  // exact body, or a part of it for DAV:error bodies
  // Headers::get gives "" for an absent field, so this default makes a row expect no Retry-After.
  const char* retryAfter = "";
};

// One translation for every handler: statuses with their text, conditions as DAV:error bodies
// in the DAV form only, and never the text of another error (it may be a database message); a
// passing outage tells the client when to come back, in either form.
TEST(WriteErrorAnswer, AnswersEachKindOfError) {
  // The space in the path is deliberate: the DAV body must carry it percent-encoded, as a%20b.ics.
  const core::Condition uid{"urn:ietf:params:xml:ns:caldav", "no-uid-conflict",
                            "/alice/calendars/work/a b.ics"};
  const AnswerCase cases[] = {
      {"Status", core::Error(core::StatusError{404, "calendar not found"}), false, 404,
       "text/plain; charset=utf-8", "404 Not Found: calendar not found\n"},
      {"Plain", core::Error::Database("relation \"users\" does not exist", "42P01"), false, 500,
       "text/plain; charset=utf-8", "Internal Server Error\n"},
      {"PlainInDavForm", core::Error::Plain("connection refused"), true, 500,
       "text/plain; charset=utf-8", "Internal Server Error\n"},
      {"ConditionInPlainForm", core::Error(core::StatusError{403, "taken", uid}), false, 403,
       "text/plain; charset=utf-8", "403 Forbidden: taken\n"},
      {"Condition", core::Error(core::StatusError{403, "taken <here>", uid}), true, 403,
       "application/xml; charset=utf-8",
       "<cal:no-uid-conflict><D:href>/alice/calendars/work/a%20b.ics</D:href>"
       "</cal:no-uid-conflict><D:responsedescription>taken &lt;here&gt;"
       "</D:responsedescription></D:error>\n"},
      {"OtherNamespace", core::Error(core::StatusError{403, "", {"urn:example", "rule", ""}}), true,
       403, "application/xml; charset=utf-8", "<x:rule xmlns:x=\"urn:example\"/></D:error>\n"},
      {"Unavailable", core::Error(core::StatusError{503, "database unavailable: refused"}), false,
       503, "text/plain; charset=utf-8", "503 Service Unavailable: database unavailable: refused\n",
       "2"},
      {"UnavailableInDavForm", core::Error(core::StatusError{503, "database busy"}), true, 503,
       "text/plain; charset=utf-8", "503 Service Unavailable: database busy\n", "2"},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    http::BufferedResponse w;
    if (c.dav) {
      http::WriteDavErrorAnswer(w, c.err);
    } else {
      http::WriteErrorAnswer(w, c.err);
    }
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.headers().get("Content-Type"), c.contentType);
    EXPECT_EQ(w.headers().get("Retry-After"), c.retryAfter);
    // The branch follows the expected type, not c.dav, because the DAV form also answers in plain
    // text when the error has no condition, as in PlainInDavForm and UnavailableInDavForm.
    if (std::string_view(c.contentType).starts_with("text/plain")) {
      EXPECT_EQ(w.body(), c.body);
    } else {
      // The expected start stops before the closing bracket of D:error, which leaves room for
      // further attributes on the root.
      EXPECT_THAT(w.body(), ::testing::StartsWith("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                                                  "<D:error xmlns:D=\"DAV:\""));
      EXPECT_THAT(w.body(), HasSubstr(c.body));
    }
  }
}

}  // namespace
