/*
 * Checks the liveness and readiness answers against a fake database ping. Each request goes
 * through a helper that returns the buffered response, so a test can compare status, body and
 * headers and then look at the ping count. The last test keeps one handler over several requests,
 * because the handler remembers the previous readiness.
 */
#include "web/health.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using ::testing::HasSubstr;

// Answers what the test set and counts the pings.
class FakePing final : public web::DatabasePing {
 public:
  core::Result<void> Ping() const override {
    ++pings;
    return answer;
  }
  core::Result<void> answer = core::ok();
  mutable int pings = 0;
};

http::BufferedResponse serve(const web::HealthHandler& h, const std::string& method,
                             const std::string& path) {
  http::Request r;
  r.method = method;
  r.path = path;
  http::BufferedResponse w;
  h.serve(w, r);
  return w;
}

TEST(Health, AnswersOneLineForGetAndHead) {
  struct Case {
    const char* method;
    const char* path;
    core::Result<void> ping;
    int status;
    const char* body;
  };
  // The text of a status error reaches the client, while a plain error is replaced by "database
  // unavailable", so server and user names stay out of the body.
  const Case cases[] = {
      {"GET", "/healthz", core::ok(), 200, "ok\n"},
      {"HEAD", "/dav/healthz", core::ok(), 200, "ok\n"},
      // Liveness does not ask the database.
      {"GET", "/healthz", core::plainError("connection refused"), 200, "ok\n"},
      {"GET", "/readyz", core::ok(), 200, "ready\n"},
      {"HEAD", "/dav/readyz", core::ok(), 200, "ready\n"},
      {"GET", "/readyz", core::statusError(503, "database did not answer within 2 s"), 503,
       "not ready: database did not answer within 2 s\n"},
      {"GET", "/readyz",
       core::plainError("connection to server at \"db.internal\" failed: password authentication "
                        "failed for user \"velmorin\""),
       503, "not ready: database unavailable\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    FakePing ping;
    ping.answer = c.ping;
    const web::HealthHandler h(ping);
    const auto w = serve(h, c.method, c.path);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_EQ(w.headers().get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.headers().get("Cache-Control"), "no-store");
    // Readiness asks the database exactly once per request, also behind the /dav prefix.
    EXPECT_EQ(ping.pings, std::string(c.path).ends_with("/readyz") ? 1 : 0);
  }
}

TEST(Health, OtherMethodsAre405WithAllow) {
  FakePing ping;
  const web::HealthHandler h(ping);
  // Method names are case-sensitive, so "get" is refused like the others.
  for (const char* method : {"POST", "PUT", "OPTIONS", "PROPFIND", "get"}) {
    SCOPED_TRACE(method);
    const auto w = serve(h, method, "/readyz");
    EXPECT_EQ(w.status(), 405);
    EXPECT_EQ(w.headers().get("Allow"), "GET, HEAD");
  }
  // The method is checked before the database is asked.
  EXPECT_EQ(ping.pings, 0);
}

// A database that stays down is told of in the log once, and its recovery once.
TEST(Health, LogsOnlyChangesOfReadiness) {
  FakePing ping;
  const web::HealthHandler h(ping);
  // Sets the next ping answer, sends one readiness request and returns what was logged during it.
  const auto probe = [&](core::Result<void> answer) {
    ping.answer = std::move(answer);
    ::testing::internal::CaptureStderr();
    serve(h, "GET", "/readyz");
    return ::testing::internal::GetCapturedStderr();
  };
  // A first success is no change and logs nothing. After that only the steps from up to down and
  // from down to up write a line; the error's detail is allowed there.
  EXPECT_EQ(probe(core::ok()), "");
  const std::string lost = probe(core::plainError("secret detail"));
  EXPECT_THAT(lost, HasSubstr("readiness: the database does not answer: secret detail\n"));
  EXPECT_EQ(probe(core::plainError("secret detail")), "");
  EXPECT_THAT(probe(core::ok()), HasSubstr("readiness: the database answers again\n"));
  EXPECT_EQ(probe(core::ok()), "");
}

}  // namespace
