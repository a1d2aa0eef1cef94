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

void checkResponse(const http::BufferedResponse& w, const std::string& input) {
  check(w.status() == 207);
  check(w.headers().values("Content-Length").size() == 1);
  check(w.headers().get("Content-Length") == std::to_string(w.body().size()));
  // Without a tag nothing can match, so the bytes go out unchanged.
  if (input.find('<') == std::string::npos) check(w.body() == input);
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

  {
    http::Request r;
    http::BufferedResponse w;
    rewrite::InjectColor(r, ctx, handler, w, be);
    checkResponse(w, input);
  }
  {
    http::Request r;
    http::BufferedResponse w;
    rewrite::HandleDiscoveryPropfind(r, ctx, handler, w, be);
    checkResponse(w, input);
  }
  return 0;
}
