/*
 * Checks the text of access log lines by formatting hand-made answers with AccessLine and
 * comparing each whole line.
 */
#include "app/access_log.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Sets route and bytesIn to fixed values, which appear in none of the expected lines.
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
  // Times are printed in milliseconds with one decimal, so 12430us gives 12.4ms and 80us rounds up
  // to 0.1ms. Empty fields are printed as a dash; a user really named "-" is therefore written
  // %2D, or the line would read as one without a user. Bytes outside ASCII are escaped one by one,
  // so a two-byte é becomes %C3%A9.
  const Case cases[] = {
      {"Handled", answered("PROPFIND", "/alice/calendars/work/", "alice", 207, 5123, 12'430us),
       "access: PROPFIND /alice/calendars/work/ 207 5123 12.4ms alice"},
      {"NoUser", answered("GET", "/healthz", "", 200, 3, 80us),
       "access: GET /healthz 200 3 0.1ms -"},
      // The server's own answer to a request whose head it could not read.
      {"NoHead", answered("", "", "", 400, 12, 2s), "access: - - 400 12 2000.0ms -"},
      // What the client chose cannot split a line or forge a field.
      {"ControlCharacters", answered("GET", "/a\nb\\c", "x\r", 404, 0, 1ms),
       "access: GET /a%0Ab%5Cc 404 0 1.0ms x%0D"},
      {"DecodedSpaces", answered("GET", "/a 200 9 1.0ms bob", "", 404, 0, 1ms),
       "access: GET /a%20200%209%201.0ms%20bob 404 0 1.0ms -"},
      {"LineSeparator", answered("GET", "/a\u2028b", "\u00e9ve", 404, 0, 1ms),
       "access: GET /a%E2%80%A8b 404 0 1.0ms %C3%A9ve"},
      {"UserNamedLikeNone", answered("GET", "/", "-", 200, 0, 1ms),
       "access: GET / 200 0 1.0ms %2D"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app::AccessLine(c.answered), c.line);
  }
}

}  // namespace
