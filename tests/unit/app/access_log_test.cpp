/*
 * Checks the text of one access log line, built by app::AccessLine from an http::Answered that the
 * helper fills in.
 */
#include "app/access_log.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

http::Answered answered(std::string_view method, std::string_view path, std::string_view user,
                        int status, std::uint64_t bytesOut,
                        std::chrono::steady_clock::duration elapsed) {
  http::Answered a;
  a.method = method;
  a.path = path;
  a.route = "caldav";
  a.user = user;
  a.status = status;
  a.bytesIn = 120;
  a.bytesOut = bytesOut;
  a.elapsed = elapsed;
  return a;
}

TEST(AccessLog, OneLineWithEveryField) {
  struct Case {
    const char* name;
    http::Answered answered;
    const char* line;
  };
  // Times come out in milliseconds with one decimal: 12'430us gives 12.4ms, 80us gives 0.1ms and
  // 2s gives 2000.0ms. Empty text fields become "-", so the number of columns stays the same. The
  // helper's route and bytesIn are set but do not show up in the expected lines.
  const Case cases[] = {
      {"Handled", answered("PROPFIND", "/alice/calendars/work/", "alice", 207, 5123, 12'430us),
       "access: PROPFIND /alice/calendars/work/ 207 5123 12.4ms alice"},
      {"NoUser", answered("GET", "/healthz", "", 200, 3, 80us),
       "access: GET /healthz 200 3 0.1ms -"},
      // The server's own answer to a request whose head it could not read.
      {"NoHead", answered("", "", "", 400, 12, 2s), "access: - - 400 12 2000.0ms -"},
      // What the client chose cannot split or forge a line.
      {"Escaped", answered("GET", "/a\nb\\c", "x\r", 404, 0, 1ms),
       "access: GET /a\\x0ab\\\\c 404 0 1.0ms x\\x0d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app::AccessLine(c.answered), c.line);
  }
}

}  // namespace
