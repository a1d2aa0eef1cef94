#include "rewrite/rewrite.hpp"

#include <string>
#include <string_view>

#include "rewrite/capture.hpp"

namespace rewrite {

namespace {

constexpr std::string_view kColorNamespaces =
    "xmlns:ICAL=\"http://apple.com/ns/ical/\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\" "
    "xmlns:CS=\"http://calendarserver.org/ns/\"";

// Whatever the handler said about these properties is dropped before the injected ones go in.
// The empty-element form comes first so that "<x:calendar-order/>" never reaches through to a
// later end tag. The change tag is the handler's own (derived from the stored changes).
const RE2& reStrip() {
  static const RE2 re(
      "(?s)<[a-zA-Z0-9]*:?(?:calendar-color|calendar-order)[^>]*/>"
      "|<[a-zA-Z0-9]*:?(calendar-color|calendar-order).*?>.*?"
      "</[a-zA-Z0-9]*:?(calendar-color|calendar-order)>",
      patternOptions());
  return re;
}

// Clients expect #RRGGBBAA; a plain #RRGGBB is made opaque, other forms pass lower-cased.
std::string fullColorOf(std::string_view color) {
  std::string full(color);
  for (char& c : full) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (full.size() == 7 && full[0] == '#') full += "ff";
  return full;
}

std::string colorProps(std::string_view fullColor) {
  std::string props;
  props.append("<ICAL:calendar-color>").append(fullColor).append("</ICAL:calendar-color>");
  props.append("<C:calendar-color>").append(fullColor).append("</C:calendar-color>");
  props.append("<ICAL:calendar-order>0</ICAL:calendar-order>");
  return props;
}

}  // namespace

void InjectColor(http::Request& r, const core::Context& ctx, const http::Handler& handler,
                 http::ResponseWriter& w, const Lookup& be) {
  // Blocks are edited while the handler runs under `ctx`; the lookups keep the request's own.
  const core::Context own = r.ctx;
  // The lookup takes the href as a string; one buffer serves every block of the answer.
  std::string hrefText;
  // The colour lookup needs no principal: it uses the request's own context.
  const Lookup::Colors colorOf = be.AnswerColors(own);
  runFrame(r, ctx, handler, w, kColorNamespaces, [&](std::string& out, std::string_view block) {
    std::string_view href;
    if (!firstHref(block, href)) {
      out.append(block);
      return;
    }
    hrefText.assign(href);
    std::string color = colorOf(hrefText);
    if (color.empty()) {
      out.append(block);
      return;
    }
    std::string stripped;
    stripped.reserve(block.size());
    removeAll(reStrip(), block, stripped);
    insertProps(stripped, colorProps(fullColorOf(color)), out);
  });
}

}  // namespace rewrite
