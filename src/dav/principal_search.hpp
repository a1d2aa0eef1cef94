#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "dav/backend.hpp"
#include "dav/names.hpp"

// Finding principals (RFC 3744 9.4, 9.5): the search a principal-property-search REPORT asks
// for, how a principal of the directory is matched against it, and what the directory answers
// about a principal.
namespace dav {

struct XmlElement;

// How a DAV:match compares, without regard to case: a substring by default (RFC 3744 9.4), or
// as the match-type attribute that address completion sends says, "starts-with" or "equals".
enum class MatchType { Contains, StartsWith, Equals };

// One DAV:property-search: every property it names must match.
struct PropertySearch {
  std::vector<QName> props;
  std::string match;
  MatchType type = MatchType::Contains;
};

struct PrincipalSearch {
  std::vector<PropertySearch> searches;
  bool anyOf = false;  // test="anyof": one property-search is enough; by default all must match
  bool applyToPrincipalCollectionSet = false;
  // A type="..." attribute naming the calendar user type sought ("" for any); every principal
  // here is an INDIVIDUAL.
  std::string userType;
};

// The DAV:principal-property-search element `root`. Status errors 400: no property-search, a
// property-search without a prop naming a property or without a match, a test other than
// anyof or allof, more than kMaxRequestProperties properties searched.
core::Result<PrincipalSearch> ReadPrincipalSearch(const XmlElement& root);

// The values a principal is searched by, per property: its display name and its calendar
// user addresses (RFC 6638 2.4.1), each address also without its "mailto:".
using SearchValues = std::vector<std::pair<QName, std::vector<std::string>>>;
SearchValues SearchValuesOf(const PrincipalEntry& entry);

// Whether values match the search. A property without values is not searchable and matches
// nothing.
bool MatchesSearch(const PrincipalSearch& search, const SearchValues& values);

// What the directory answers about a principal, as (name, XML content) pairs in the prefixes of
// a multistatus: resourcetype, displayname, principal-URL, calendar-user-address-set and
// calendar-user-type.
std::vector<std::pair<QName, std::string>> DirectoryProperties(const PrincipalEntry& entry);

// The DAV:principal-search-property-set document (RFC 3744 9.5) naming what can be searched.
std::string SearchPropertySetXml();

}  // namespace dav
