#include "rewrite/rewrite.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "rewrite/capture.hpp"

namespace rewrite {

namespace {

constexpr std::string_view kDiscoveryNamespaces =
    "xmlns:C=\"urn:ietf:params:xml:ns:caldav\" xmlns:card=\"urn:ietf:params:xml:ns:carddav\"";

// Home sets the handler reported as missing. Unlike the other patterns the prefix is any run of
// letters, digits and colons; the empty-element form comes first so that it never reaches
// through to a later end tag.
const RE2& reHomeSetStrip() {
  static const RE2 re(
      "(?s)<[a-zA-Z0-9:]*(?:calendar-home-set|addressbook-home-set)[^>]*/>"
      "|<[a-zA-Z0-9:]*(calendar-home-set|addressbook-home-set).*?>.*?"
      "</[a-zA-Z0-9:]*(calendar-home-set|addressbook-home-set)>",
      patternOptions());
  return re;
}

std::string homeSetOrEmpty(core::Result<std::string> path) {
  return path ? std::move(*path) : std::string();
}

}  // namespace

void HandleDiscoveryPropfind(http::Request& r, const core::Context& ctx,
                             const http::Handler& handler, http::ResponseWriter& w,
                             const Lookup& homes) {
  runFrame(r, ctx, handler, w, kDiscoveryNamespaces, [&](std::string& out, std::string_view block) {
    std::string_view href;
    if (!firstHref(block, href)) {
      out.append(block);
      return;
    }
    std::string calHome = homeSetOrEmpty(homes.CalendarHomeSetPath(ctx));
    std::string cardHome = homeSetOrEmpty(homes.AddressBookHomeSetPath(ctx));

    std::string cleaned;
    cleaned.reserve(block.size());
    replaceAll(rePropstat(), block, cleaned, [](std::string& o, std::string_view ps) {
      if (contains(reStatusOk(), ps)) {
        o.append(ps);
      } else {
        removeAll(reHomeSetStrip(), ps, o);
      }
    });

    // A plain substring test: any mention, even inside another property's value, counts.
    std::string props;
    if (!calHome.empty() && cleaned.find("calendar-home-set") == std::string::npos) {
      props.append("<C:calendar-home-set><href xmlns=\"DAV:\">")
          .append(calHome)
          .append("</href></C:calendar-home-set>");
    }
    if (!cardHome.empty() && cleaned.find("addressbook-home-set") == std::string::npos) {
      props.append("<card:addressbook-home-set><href xmlns=\"DAV:\">")
          .append(cardHome)
          .append("</href></card:addressbook-home-set>");
    }
    if (props.empty()) {
      out.append(cleaned);
      return;
    }
    insertProps(cleaned, props, out);
  });
}

}  // namespace rewrite
