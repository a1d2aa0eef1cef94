// Feeds arbitrary bytes, as the CalDAV handler's answer, through both PROPFIND rewriters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "../unit/rewrite/fake_backend.hpp"
#include "http/response.hpp"
#include "rewrite/rewrite.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The server frames the edited body, so the rewriters leave no length of their own.
void checkResponse(const http::BufferedResponse& w, const std::string& input) {
  check(w.status() == 207);
  check(!w.headers().has("Content-Length"));
  // Without a tag nothing can match, so the bytes go out unchanged.
  if (input.find('<') == std::string::npos) check(w.body() == input);
}

// The same answer written in pieces of `piece` bytes.
http::Handler inPieces(const std::string& input, std::size_t piece) {
  return [&input, piece](http::ResponseWriter& w, http::Request&) {
    w.writeHeader(207);
    for (std::size_t i = 0; i < input.size(); i += piece) w.write(input.substr(i, piece));
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  rewrite::testing::FakeBackend be;
  // Colour some hrefs and not others so that both paths of the colour rewriter run.
  be.color = [](const core::Context&, const std::string& href) {
    return href.size() % 2 == 0 ? std::string("#A0B0C0") : std::string();
  };
  be.calendarHome = [](const core::Context&) -> core::Result<std::string> {
    return "/alice/calendars/";
  };
  be.addressBookHome = [](const core::Context&) -> core::Result<std::string> {
    return "/alice/addressbooks/";
  };
  const http::Handler handler = rewrite::testing::fixedHandler(207, input);
  const core::Context ctx = core::Context{}.withPrincipal("/alice/");

  // Whatever pieces the answer comes in, the edited answer is that of the whole.
  const http::Handler pieces = inPieces(input, size == 0 ? 1 : 1 + data[0] % 61);
  {
    http::Request r;
    http::BufferedResponse w;
    rewrite::InjectColor(r, ctx, handler, w, be);
    checkResponse(w, input);
    http::BufferedResponse split;
    rewrite::InjectColor(r, ctx, pieces, split, be);
    check(split.body() == w.body());
  }
  {
    http::Request r;
    http::BufferedResponse w;
    rewrite::HandleDiscoveryPropfind(r, ctx, handler, w, be);
    checkResponse(w, input);
    http::BufferedResponse split;
    rewrite::HandleDiscoveryPropfind(r, ctx, pieces, split, be);
    check(split.body() == w.body());
  }
  return 0;
}
