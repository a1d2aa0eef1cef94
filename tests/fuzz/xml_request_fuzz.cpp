// Request bodies of PROPFIND, REPORT and MKCOL: the parsers either accept or refuse with a 400,
// and every multistatus the handlers write in answer is well-formed XML.
#include <cstddef>
#include <cstdint>
#include <string>

#include "../unit/dav/fake_backend.hpp"
#include "dav/caldav.hpp"
#include "dav/carddav.hpp"
#include "dav/xml_request.hpp"
#include "http/response.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// A refusal is a client error: 400, or 403 for what the request names but the server does not
// support (a collation, a sync level).
template <class T>
void checkRefusal(const core::Result<T>& r, bool mayBe403 = false) {
  if (r) return;
  const core::StatusError* s = r.error().status();
  check(s != nullptr && (s->status == 400 || (mayBe403 && s->status == 403)));
}

const dav::testing::FakeBackend& backend() {
  static const dav::testing::FakeBackend* be = [] {
    auto* b = new dav::testing::FakeBackend;
    b->addEvent(b->addCalendar("alice", "work", "Work & <Play>"), "a.ics", "\"5\"");
    b->addContact(b->addBook("alice", "main", "Main"), "ada.vcf", "\"6\"");
    return b;
  }();
  return *be;
}

template <class Handler>
void serve(const Handler& h, const char* method, const char* path, const std::string& body) {
  http::Request r;
  r.method = method;
  r.path = path;
  r.body = body;
  r.headers.set("Depth", "1");
  r.ctx = r.ctx.withPrincipal("/alice/");
  http::BufferedResponse w;
  h.serve(w, r);
  if (w.status() == 207) check(static_cast<bool>(dav::ParseXml(w.body())));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  checkRefusal(dav::ParsePropfind(body));
  checkRefusal(dav::ParseReport(body), true);
  checkRefusal(dav::ParseMkcol(body));

  static const dav::CalDAVHandler cal(backend(), "");
  static const dav::CardDAVHandler card(backend(), "");
  serve(cal, "PROPFIND", "/alice/calendars/", body);
  serve(cal, "REPORT", "/alice/calendars/work/", body);
  serve(card, "REPORT", "/alice/addressbooks/main/", body);
  return 0;
}
