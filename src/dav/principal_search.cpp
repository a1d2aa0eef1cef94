/*
 * Turns a principal-property-search REPORT into a PrincipalSearch, tests directory principals
 * against it, and builds the XML that answers about them. A caller parses the request once with
 * ReadPrincipalSearch, then for each principal takes SearchValuesOf, may append values of its own,
 * and passes the list to MatchesSearch. A principal that matches is described by
 * DirectoryProperties. Nothing is kept between calls except two constant property names.
 */
#include "dav/principal_search.hpp"

#include <algorithm>

#include "core/ascii.hpp"
#include "core/url.hpp"
#include "dav/xml_request.hpp"
#include "dav/xml_writer.hpp"

namespace dav {

namespace {

constexpr std::string_view kMailto = "mailto:";

const QName& displayName() {
  static const QName q{std::string(kNsDav), "displayname"};
  return q;
}

const QName& addressSet() {
  static const QName q{std::string(kNsCalDav), "calendar-user-address-set"};
  return q;
}

// Any other match-type compares as a substring, which finds what it would find and more.
MatchType matchTypeOf(const XmlElement& match) {
  const std::string type = core::LowerAscii(match.attr("match-type"));
  if (type == "starts-with") return MatchType::StartsWith;
  if (type == "equals") return MatchType::Equals;
  return MatchType::Contains;
}

// Both sides are lower-cased first. An empty match text is found in any value by Contains and
// StartsWith, while Equals then accepts only an empty value.
bool matches(const PropertySearch& s, const std::string& value) {
  const std::string folded = core::LowerAscii(value);
  const std::string wanted = core::LowerAscii(s.match);
  switch (s.type) {
    case MatchType::StartsWith:
      return folded.starts_with(wanted);
    case MatchType::Equals:
      return folded == wanted;
    case MatchType::Contains:
      break;
  }
  return folded.find(wanted) != std::string::npos;
}

// Each named property needs an entry with at least one matching value. Only the first entry of a
// name is looked at, so values appended under a name already in the list are not seen.
bool matchesOne(const PropertySearch& s, const SearchValues& values) {
  return std::all_of(s.props.begin(), s.props.end(), [&](const QName& q) {
    const auto it = std::find_if(values.begin(), values.end(),
                                 [&](const auto& entry) { return entry.first == q; });
    return it != values.end() && std::any_of(it->second.begin(), it->second.end(),
                                             [&](const std::string& v) { return matches(s, v); });
  });
}

}  // namespace

core::Result<PrincipalSearch> ReadPrincipalSearch(const XmlElement& root) {
  PrincipalSearch out;
  const std::string test = root.attr("test");
  if (test == "anyof") {
    out.anyOf = true;
  } else if (!test.empty() && test != "allof") {
    return core::statusError(400, "test must be anyof or allof");
  }
  out.userType = root.attr("type");
  // Counts over all property-search elements together, so splitting the names among many of them
  // does not get round the limit. It is checked before the names are copied.
  std::size_t named = 0;
  for (const XmlElement& c : root.children) {
    if (c.is(kNsDav, "apply-to-principal-collection-set")) out.applyToPrincipalCollectionSet = true;
    if (!c.is(kNsDav, "property-search")) continue;
    const XmlElement* prop = c.child(kNsDav, "prop");
    const XmlElement* match = c.child(kNsDav, "match");
    // An empty prop must be refused here: matchesOne uses all_of, which is true for an empty list,
    // so it would match every principal.
    if (!prop || prop->children.empty() || !match)
      return core::statusError(400, "a property-search needs a prop and a match");
    named += prop->children.size();
    if (named > kMaxRequestProperties)
      return core::statusError(400, "more than " + std::to_string(kMaxRequestProperties) +
                                        " properties in DAV:property-search");
    PropertySearch s{{}, match->text, matchTypeOf(*match)};
    for (const XmlElement& p : prop->children) s.props.push_back(p.qname);
    out.searches.push_back(std::move(s));
  }
  // With no searches, all_of in MatchesSearch would accept every principal.
  if (out.searches.empty())
    return core::statusError(400, "principal-property-search needs a property-search");
  return out;
}

SearchValues SearchValuesOf(const PrincipalEntry& entry) {
  std::vector<std::string> addresses;
  for (const std::string& a : entry.Addresses) {
    addresses.push_back(a);
    // The prefix is tested on a lower-cased copy but cut from the original, so "MAILTO:Ann" also
    // yields "Ann" with its case kept. A starts-with search for "ann" then finds it.
    if (core::LowerAscii(a).starts_with(kMailto)) addresses.push_back(a.substr(kMailto.size()));
  }
  return {{displayName(), {entry.DisplayName}}, {addressSet(), std::move(addresses)}};
}

bool MatchesSearch(const PrincipalSearch& search, const SearchValues& values) {
  if (!search.userType.empty() && core::LowerAscii(search.userType) != "individual") return false;
  const auto one = [&](const PropertySearch& s) { return matchesOne(s, values); };
  return search.anyOf ? std::any_of(search.searches.begin(), search.searches.end(), one)
                      : std::all_of(search.searches.begin(), search.searches.end(), one);
}

// The second of each pair is finished XML that the caller writes unescaped, so the display name is
// escaped here.
std::vector<std::pair<QName, std::string>> DirectoryProperties(const PrincipalEntry& entry) {
  XmlWriter href;
  href.leaf("D:href", core::EscapePath(entry.Path));
  XmlWriter addresses;
  // An address beginning with "/" is a path and gets percent-encoded; others, such as mailto:
  // URIs, are passed as they are.
  for (const std::string& a : entry.Addresses)
    addresses.leaf("D:href", a.starts_with('/') ? core::EscapePath(a) : a);
  return {{{std::string(kNsDav), "resourcetype"}, "<D:collection/><D:principal/>"},
          {displayName(), EscapeXml(entry.DisplayName)},
          {{std::string(kNsDav), "principal-URL"}, href.finish()},
          {addressSet(), addresses.finish()},
          {{std::string(kNsCalDav), "calendar-user-type"}, "INDIVIDUAL"}};
}

std::string SearchPropertySetXml() {
  XmlWriter x;
  x.declaration();
  x.open("D:principal-search-property-set",
         {{"xmlns:D", std::string(kNsDav)}, {"xmlns:cal", std::string(kNsCalDav)}});
  const auto property = [&](std::string_view name, std::string_view description) {
    x.open("D:principal-search-property");
    x.open("D:prop");
    x.empty(name);
    x.close();
    x.open("D:description", {{"xml:lang", "en"}});
    x.text(description);
    x.close();
    x.close();
  };
  // These two names mirror the entries SearchValuesOf makes; a property made searchable there
  // needs a line here to be announced.
  property("D:displayname", "Name");
  property("cal:calendar-user-address-set", "Calendar user address");
  return x.finish();
}

}  // namespace dav
