/*
 * Runs metrics::ServeMetrics in memory against a table of method and path pairs. One exporter over
 * default-built stats serves the whole table, while request and response are made anew for each
 * row, so no status, header or body carries over. Rows differ in method or path, and the last
 * checks depend on the status wanted.
 */
#include "metrics/handler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::HasSubstr;

struct HandlerCase {
  const char* name;
  const char* method;
  const char* path;
  int status;
  const char* allow;  // "" when none
  const char* body;   // a substring
};

TEST(ServeMetrics, AnswersOnlyGetAndHeadOfMetrics) {
  const metrics::Exporter exporter([] { return metrics::Stats{}; });
  for (const HandlerCase& c : {
           HandlerCase{"Get", "GET", "/metrics", 200, "", "velmorin_mail_sent_total 0"},
           HandlerCase{"Head", "HEAD", "/metrics", 200, "", ""},
           HandlerCase{"Post", "POST", "/metrics", 405, "GET, HEAD",
                       "405 Method Not Allowed: use GET or HEAD"},
           HandlerCase{"Propfind", "PROPFIND", "/metrics", 405, "GET, HEAD", "405"},
           HandlerCase{"Root", "GET", "/", 404, "", "404 Not Found: only /metrics is served here"},
           HandlerCase{"TrailingSlash", "GET", "/metrics/", 404, "", "404"},
           HandlerCase{"DavPath", "GET", "/alice/calendars/", 404, "", "404"},
       }) {
    SCOPED_TRACE(c.name);
    http::Request r;
    r.method = c.method;
    r.path = c.path;
    http::BufferedResponse w;
    metrics::ServeMetrics(w, r, exporter);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.headers().get("Allow"), c.allow);
    // An empty want is found in whatever the body holds, so the Head row pins status and headers
    // only.
    EXPECT_THAT(w.body(), HasSubstr(c.body));
    if (c.status == 200) {
      EXPECT_EQ(w.headers().get("Content-Type"), metrics::kContentType);
    }
  }
}

}  // namespace
