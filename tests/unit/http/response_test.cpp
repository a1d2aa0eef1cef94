/*
 * Covers the in-memory response and the helpers that fill it: the plain text error form, the
 * default status, the reason phrases and the redirect page.
 */
#include "http/response.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace http {
namespace {

TEST(WriteError, UsesThePlainTextForm) {
  BufferedResponse w;
  // A content type left by earlier handler code must be replaced, not joined by a second one, so
  // the test looks at all values of the field.
  w.header().set("Content-Type", "text/html");
  WriteError(w, 404, "404 page not found");
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "404 page not found\n");
  EXPECT_THAT(w.headers().values("Content-Type"),
              ::testing::ElementsAre("text/plain; charset=utf-8"));
  EXPECT_EQ(w.headers().get("X-Content-Type-Options"), "nosniff");
}

TEST(BufferedResponse, DefaultsTo200AndKeepsTheLastStatus) {
  BufferedResponse w;
  EXPECT_EQ(w.status(), 200);
  w.writeHeader(201);
  w.writeHeader(207);
  w.write("a");
  w.write("b");
  EXPECT_EQ(w.status(), 207);
  EXPECT_EQ(w.body(), "ab");
}

TEST(ReasonPhrase, KnowsTheStatusesTheServerSends) {
  struct Case {
    int status;
    const char* reason;
  };
  // Statuses without a known phrase, such as 299 and 0, give an empty string.
  for (const auto& tc :
       {Case{200, "OK"}, Case{207, "Multi-Status"}, Case{301, "Moved Permanently"},
        Case{400, "Bad Request"}, Case{412, "Precondition Failed"},
        Case{413, "Request Entity Too Large"}, Case{431, "Request Header Fields Too Large"},
        Case{505, "HTTP Version Not Supported"}, Case{299, ""}, Case{0, ""}}) {
    SCOPED_TRACE(tc.status);
    EXPECT_EQ(ReasonPhrase(tc.status), tc.reason);
  }
}

TEST(Redirect, SetsLocationAndEscapesTheLink) {
  BufferedResponse w;
  Redirect(w, "https://h/a?x=1&y=\"<", 301);
  EXPECT_EQ(w.status(), 301);
  // The header keeps the URL as given, while the link in the body has its ampersand, quote and
  // angle bracket escaped.
  EXPECT_EQ(w.headers().get("Location"), "https://h/a?x=1&y=\"<");
  EXPECT_EQ(w.body(), "<a href=\"https://h/a?x=1&amp;y=&#34;&lt;\">Moved Permanently</a>.\n\n");
}

}  // namespace
}  // namespace http
