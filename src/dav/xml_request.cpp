/*
 * Turns the XML bodies of PROPFIND, REPORT, MKCOL and PROPPATCH requests into plain request
 * structures. ParseXml counts the markup, lets libxml2 read the body and copies the result into an
 * XmlElement tree; the other Parse functions deal with an empty body first, check the root's name
 * and hand its children to the read helpers. A helper reports trouble through core::Result, and
 * its error is passed up unchanged, so the first failure becomes the outcome and a half-filled
 * structure is not returned. Readers shared between contexts take a refuse function or a
 * FilterDialect, which decides whether malformed input gives 400 or 403.
 */
#include "dav/xml_request.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "dav/limits.hpp"
#include "ical/ical.hpp"
#include "ical/names.hpp"
#include "ical/time.hpp"

namespace dav {

namespace {

// Bytes of a libxml2 message that may go into the 400 text; such messages can quote names from the
// body, so their length depends on the client.
constexpr std::size_t kMaxReasonLength = 160;

// Strips the four XML white space characters without regard to locale. The result points into the
// argument, so the string behind it must outlive the view; a blank string gives an empty view.
std::string_view trim(std::string_view s) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Null stands for a missing value in libxml2 and becomes "" here, since building a std::string
// from a null pointer is undefined. The bytes are copied, so the source may be freed afterwards.
std::string fromXml(const xmlChar* s) {
  return s ? std::string(reinterpret_cast<const char*>(s)) : "";
}

// What the parser callbacks tell ParseXml. It lives on ParseXml's stack and is reached through the
// context's _private pointer, so it has to be in place before the read begins. An empty reason
// means that no error has been recorded yet.
struct ParseState {
  bool sawDtd = false;
  std::string reason;
  int line = 0;
};

// A DOCTYPE is refused before its internal subset is read, so no entity declaration is ever
// parsed (no expansion attacks, no external subset).
void stopAtDoctype(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  // The callback's user data is the parser context itself, which is what libxml2 passes when no
  // other user data has been set.
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  static_cast<ParseState*>(ctxt->_private)->sawDtd = true;
  xmlStopParser(ctxt);
}

// Keeps the first message of error level or above and ignores warnings. Later errors are often
// consequences of the first, so overwriting it would point the client at the wrong line. The
// message is trimmed because libxml2 ends its messages with a newline.
void recordError(void* ctx, xmlErrorPtr err) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  if (ctxt == nullptr || ctxt->_private == nullptr || err == nullptr) return;
  auto* state = static_cast<ParseState*>(ctxt->_private);
  if (!state->reason.empty() || err->level < XML_ERR_ERROR || err->message == nullptr) return;
  std::string_view msg = trim(err->message);
  state->reason = std::string(msg.substr(0, kMaxReasonLength));
  state->line = err->line;
}

// Empty functions are installed rather than null pointers, because a null generic handler makes
// libxml2 go back to its default one, which prints to stderr.
void dropStructured(void*, xmlErrorPtr) {}
void dropGeneric(void*, const char*, ...) {}

// libxml2 keeps its error handlers per thread; they are replaced for the duration of one parse
// and put back afterwards, so nothing reaches stderr and other users of the library keep theirs.
class ErrorHandlerScope {
 public:
  // The initialisers save the current handlers before the body replaces them; saving later would
  // record the empty handlers and lose the caller's. The object must be destroyed on the thread
  // that created it, as the saved values belong to that thread.
  ErrorHandlerScope()
      : structured_(xmlStructuredError),
        structuredCtx_(xmlStructuredErrorContext),
        generic_(xmlGenericError),
        genericCtx_(xmlGenericErrorContext) {
    xmlSetStructuredErrorFunc(nullptr, dropStructured);
    xmlSetGenericErrorFunc(nullptr, dropGeneric);
  }
  ~ErrorHandlerScope() {
    // Both setters take the context first and the function second, the reverse of the order in
    // which the members are declared.
    xmlSetStructuredErrorFunc(structuredCtx_, structured_);
    xmlSetGenericErrorFunc(genericCtx_, generic_);
  }
  // A copy would restore the saved handlers a second time, possibly over ones that were installed
  // in between.
  ErrorHandlerScope(const ErrorHandlerScope&) = delete;
  ErrorHandlerScope& operator=(const ErrorHandlerScope&) = delete;

 private:
  xmlStructuredErrorFunc structured_;
  void* structuredCtx_;
  xmlGenericErrorFunc generic_;
  void* genericCtx_;
};

// xmlFreeParserCtxt does not free a document that the context has built, so the document has its
// own deleter and its own unique_ptr in ParseXml.
struct CtxtFree {
  void operator()(xmlParserCtxtPtr c) const { xmlFreeParserCtxt(c); }
};
struct DocFree {
  void operator()(xmlDocPtr d) const { xmlFreeDoc(d); }
};

// Copies a node and everything below it into strings and vectors of its own, so the result stays
// valid after the libxml2 document is freed. It recurses once per nesting level; the depth is
// bounded by libxml2's own nesting limit, which ParseXml leaves on by not asking for
// XML_PARSE_HUGE.
XmlElement convert(const xmlNode* node) {
  XmlElement e;
  e.qname.ns = node->ns ? fromXml(node->ns->href) : "";
  e.qname.name = fromXml(node->name);
  for (const xmlAttr* a = node->properties; a; a = a->next) {
    // Attributes with a namespace prefix are left out. Lookups go by local name alone, and without
    // this an x:name could be taken for the plain name attribute.
    if (a->ns != nullptr) continue;
    // The returned string is allocated for the caller and must be released with xmlFree. It can be
    // null, which fromXml turns into "".
    xmlChar* v = xmlNodeListGetString(node->doc, a->children, 1);
    e.attrs.emplace_back(fromXml(a->name), fromXml(v));
    xmlFree(v);
  }
  for (const xmlNode* c = node->children; c; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) {
      e.children.push_back(convert(c));
    } else if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
      // Only the element's own text is gathered, in pieces: <a>x<b>y</b>z</a> gives a the text
      // "xz" and b the text "y". Comments and processing instructions match neither branch and
      // vanish.
      e.text += fromXml(c->content);
    }
  }
  return e;
}

// Looks at direct children only and returns the first match in document order. The pointer leads
// into `e` and is good only as long as `e` and its child list stay unchanged.
const XmlElement* findChild(const XmlElement& e, std::string_view ns, std::string_view name) {
  for (const auto& c : e.children)
    if (c.is(ns, name)) return &c;
  return nullptr;
}

// These two properties carry content of their own that shapes the returned data, so readSelection
// reads inside them, whereas for other properties it keeps just the name.
bool isDataProp(const QName& q) {
  return q.is(kNsCalDav, "calendar-data") || q.is(kNsCardDav, "address-data");
}

using Refusal = tl::unexpected<core::Error>;

// Also passed as the `refuse` argument of nameOf, yesNo and readTimeRange where they read
// something other than a filter, so that the same mistake gives 400 there and 403 valid-filter
// inside a filter.
Refusal badRequest(std::string message) { return core::statusError(400, std::move(message)); }

Refusal tooManyProperties(std::string_view where) {
  return badRequest("more than " + std::to_string(kMaxRequestProperties) + " properties in " +
                    std::string(where));
}

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Counts the markup of a body before libxml2 reads it (whose checks for duplicate attributes
// and namespace declarations take time quadratic in their number). The counts are upper bounds
// whatever the body holds, well-formed or not, since no start tag spans a "<": every "<" that
// does not begin an end tag, comment, declaration or processing instruction counts as an
// element, and every "=" followed by a quote counts as an attribute of the element begun by the
// last "<" before it. Text that happens to look like that only counts high.
core::Result<void> checkMarkupCounts(std::string_view body) {
  std::size_t elements = 0;
  std::size_t attributes = 0;
  // Restarts at every "<", while the other two counters run over the whole body. For <a x="1"
  // y='2'><b z="3"/></a> the totals are 2 elements and 3 attributes, and this one reaches 2 in a
  // and 1 in b.
  std::size_t inElement = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '<') {
      inElement = 0;
      // A "<" as the last byte has no successor; the "/" put in its place makes it count as no
      // element and keeps the read inside the body.
      const char next = i + 1 < body.size() ? body[i + 1] : '/';
      // The counter is raised before it is compared, so exactly kMaxRequestElements elements pass
      // and the next one is refused. The two attribute limits work the same way.
      if (next != '/' && next != '!' && next != '?' && ++elements > kMaxRequestElements)
        return badRequest("request body has more than " + std::to_string(kMaxRequestElements) +
                          " elements");
      continue;
    }
    if (c != '=') continue;
    // XML allows white space between "=" and the quote, so a = "1" has to count as well. `i` is
    // not moved forward: the skipped bytes are neither "<" nor "=", so the outer loop passes over
    // them once more without effect.
    std::size_t j = i + 1;
    while (j < body.size() && isXmlSpace(body[j])) ++j;
    if (j == body.size() || (body[j] != '"' && body[j] != '\'')) continue;
    if (++inElement > kMaxElementAttributes)
      return badRequest("an element of the request body has more than " +
                        std::to_string(kMaxElementAttributes) + " attributes");
    if (++attributes > kMaxRequestAttributes)
      return badRequest("request body has more than " + std::to_string(kMaxRequestAttributes) +
                        " attributes");
  }
  return core::ok();
}

// Keeps the first of each name, in order.
void dedupe(std::vector<QName>& names) {
  // The set holds copies of the names, so it does not matter that erase_if moves elements about in
  // the vector. For example getetag, displayname, getetag becomes getetag, displayname.
  std::unordered_set<QName, QNameHash> seen;
  seen.reserve(names.size());
  std::erase_if(names, [&](const QName& q) { return !seen.insert(q).second; });
}

// The value of an unqualified attribute, nullptr when it is absent.
const std::string* findAttr(const XmlElement& e, std::string_view name) {
  for (const auto& [k, v] : e.attrs)
    if (k == name) return &v;
  return nullptr;
}

// A required name attribute (of a comp, prop, comp-filter, ...).
core::Result<std::string> nameOf(const XmlElement& e,
                                 const std::function<Refusal(std::string)>& refuse) {
  // A blank name counts as a missing one. The name comes back trimmed but in the client's
  // spelling; callers that compare it or store it in upper case apply UpperName themselves.
  const std::string* attr = findAttr(e, "name");
  const std::string_view name = attr ? trim(*attr) : std::string_view();
  if (name.empty()) return refuse(e.qname.name + " needs a name");
  return std::string(name);
}

// A yes/no attribute (negate-condition, novalue); absent is no.
core::Result<bool> yesNo(const XmlElement& e, std::string_view name,
                         const std::function<Refusal(std::string)>& refuse) {
  const std::string* v = findAttr(e, name);
  // The value is compared exactly, without trimming or folding case, so "Yes" or " no" is refused.
  if (!v || *v == "no") return false;
  if (*v == "yes") return true;
  return refuse(std::string(name) + " must be yes or no");
}

// RFC 4791 9.9: a UTC DATE-TIME, yyyymmddThhmmssZ.
std::optional<ical::Instant> readUtc(std::string_view text) {
  // Checks only the length and the final Z: 8 digits of date, T, 6 digits of time and Z make 16,
  // as in 20240101T000000Z. Whether the rest is a real date-time is left to PropertyTime, which
  // gets the text wrapped in a temporary DTSTART so that the iCalendar code does the parsing.
  if (text.size() != 16 || text.back() != 'Z') return std::nullopt;
  return ical::PropertyTime(ical::Property{"DTSTART", {}, std::string(text)});
}

// RFC 4791 9.9 time-range, and the start and end of expand, limit-recurrence-set and
// limit-freebusy-set (9.6.5-9.6.7), which need both.
core::Result<ical::TimeRange> readTimeRange(const XmlElement& e, bool needsBoth,
                                            const std::function<Refusal(std::string)>& refuse) {
  // Both bounds start out unset. When needsBoth is false an absent attribute leaves its bound
  // unset, which makes the range open on that side.
  ical::TimeRange range;
  for (std::string_view which : {"start", "end"}) {
    const std::string* text = findAttr(e, which);
    if (!text) {
      if (needsBoth) return refuse(e.qname.name + " needs a start and an end");
      continue;
    }
    auto at = readUtc(trim(*text));
    if (!at)
      return refuse(e.qname.name + " " + std::string(which) +
                    " is not a UTC date-time (yyyymmddThhmmssZ)");
    (which == "start" ? range.start : range.end) = *at;
  }
  if (!range.start && !range.end) return refuse(e.qname.name + " needs a start or an end");
  // Equal bounds are refused too, so a range with both ends set has a positive length.
  if (range.start && range.end && *range.start >= *range.end)
    return refuse(e.qname.name + " start is not before its end");
  // Parsed on first use and kept; initialisation of local statics is thread-safe. They are
  // dereferenced without a check, so kMinDateTime and kMaxDateTime must stay in the form that
  // readUtc accepts.
  static const ical::Instant earliest = *readUtc(kMinDateTime);
  static const ical::Instant latest = *readUtc(kMaxDateTime);
  // The two limit errors bypass `refuse`: a range outside the server's limits gives 403 with its
  // own condition even where a malformed range would give 400.
  if (range.start && *range.start < earliest) {
    return core::conditionError(403, {std::string(kNsCalDav), "min-date-time", ""},
                                e.qname.name + " start is before " + std::string(kMinDateTime) +
                                    ", the earliest date-time this server takes");
  }
  if (range.end && *range.end > latest) {
    return core::conditionError(403, {std::string(kNsCalDav), "max-date-time", ""},
                                e.qname.name + " end is after " + std::string(kMaxDateTime) +
                                    ", the latest date-time this server takes");
  }
  return range;
}

// How the filters of the two query reports differ.
struct FilterDialect {
  std::string_view ns;         // of the filter elements and of supported-collation
  std::string_view collation;  // the collation of a text-match that names none
  bool matchTypes;             // text-match takes match-type (RFC 6352 10.5.4)
  std::function<Refusal(std::string)> refuse;
};

// RFC 4791 7.8, RFC 6352 8.6: a filter that is malformed or names what cannot be filtered is
// refused with 403 and the valid-filter condition of its namespace.
std::function<Refusal(std::string)> invalidFilter(std::string_view ns) {
  // The lambda captures the view and not a copy of the text, so `ns` must refer to something that
  // outlives the function object, as the namespace constants passed below do.
  return [ns](std::string message) {
    return core::conditionError(403, {std::string(ns), "valid-filter", ""}, std::move(message));
  };
}

const FilterDialect& calDavFilter() {
  static const FilterDialect d{kNsCalDav, ical::kAsciiCasemap, false, invalidFilter(kNsCalDav)};
  return d;
}

// RFC 6352 10.5.4: the default collation of CardDAV is i;unicode-casemap.
const FilterDialect& cardDavFilter() {
  static const FilterDialect d{kNsCardDav, ical::kUnicodeCasemap, true, invalidFilter(kNsCardDav)};
  return d;
}

// An element of the filter's namespace that has no place where it stands; elements of other
// namespaces are ignored (RFC 4918 17).
Refusal misplaced(const FilterDialect& d, const XmlElement& child, const XmlElement& parent) {
  // Repeated elements end up here as well. The readers' branches test what has been read so far,
  // so a second text-match in a param-filter fits no branch and is reported as not allowed.
  return d.refuse(child.qname.name + " is not allowed in " + parent.qname.name);
}

// RFC 4791 9.7.5, RFC 6352 10.5.4.
core::Result<ical::TextMatch> readTextMatch(const XmlElement& e, const FilterDialect& d) {
  ical::TextMatch m;
  // Not trimmed, unlike names and collations: leading and trailing spaces are part of the text to
  // search for.
  m.text = e.text;
  if (const std::string* collation = findAttr(e, "collation")) {
    m.collation = std::string(trim(*collation));
  } else {
    m.collation = std::string(d.collation);
  }
  // RFC 4791 7.5.1, RFC 6352 8.3.
  if (!ical::IsSupportedCollation(m.collation))
    return core::conditionError(403, {std::string(d.ns), "supported-collation", ""},
                                "unsupported collation: " + m.collation);
  auto negate = yesNo(e, "negate-condition", d.refuse);
  // A Result of one type cannot be returned as a Result of another, so the error is moved out and
  // wrapped again. The same step follows most calls between the readers here.
  if (!negate) return core::fail(std::move(negate).error());
  m.negate = *negate;
  // In the CalDAV dialect a match-type attribute is ignored rather than refused. Where it is taken
  // but absent, m.matchType keeps the default of TextMatch.
  if (const std::string* type = findAttr(e, "match-type"); type && d.matchTypes) {
    static const std::pair<std::string_view, ical::MatchType> kTypes[] = {
        {"equals", ical::MatchType::Equals},
        {"contains", ical::MatchType::Contains},
        {"starts-with", ical::MatchType::StartsWith},
        {"ends-with", ical::MatchType::EndsWith}};
    const auto* found = std::find_if(std::begin(kTypes), std::end(kTypes),
                                     [&](const auto& t) { return t.first == *type; });
    if (found == std::end(kTypes)) return d.refuse("invalid match-type: " + *type);
    m.matchType = found->second;
  }
  return m;
}

// RFC 4791 9.7.3, RFC 6352 10.5.2: is-not-defined or at most one text-match.
core::Result<ical::ParamFilter> readParamFilter(const XmlElement& e, const FilterDialect& d) {
  auto name = nameOf(e, d.refuse);
  if (!name) return core::fail(std::move(name).error());
  ical::ParamFilter f;
  f.name = std::move(*name);
  for (const XmlElement& c : e.children) {
    if (c.qname.ns != d.ns) continue;
    // Both branches require that neither kind has been read, which makes the two exclude each
    // other in either order. A param-filter without children is accepted and carries just its
    // name.
    if (c.qname.name == "is-not-defined" && !f.isNotDefined && !f.textMatch) {
      f.isNotDefined = true;
    } else if (c.qname.name == "text-match" && !f.isNotDefined && !f.textMatch) {
      auto m = readTextMatch(c, d);
      if (!m) return core::fail(std::move(m).error());
      f.textMatch = std::move(*m);
    } else {
      return misplaced(d, c, e);
    }
  }
  return f;
}

// RFC 4791 9.7.2: is-not-defined, or at most one time-range or text-match and param-filters.
core::Result<ical::PropFilter> readPropFilter(const XmlElement& e) {
  const FilterDialect& d = calDavFilter();
  auto name = nameOf(e, d.refuse);
  if (!name) return core::fail(std::move(name).error());
  ical::PropFilter f;
  f.name = std::move(*name);
  for (const XmlElement& c : e.children) {
    if (c.qname.ns != d.ns) continue;
    // Covers time-range and text-match, of which one may appear. Param-filters are tested
    // separately because they may stand beside either of the two, before or after it;
    // is-not-defined has to be alone, so its branch checks all three.
    const bool tested = f.timeRange || f.textMatch;
    if (c.qname.name == "is-not-defined" && !f.isNotDefined && !tested && f.params.empty()) {
      f.isNotDefined = true;
    } else if (c.qname.name == "time-range" && !f.isNotDefined && !tested) {
      auto range = readTimeRange(c, false, d.refuse);
      if (!range) return core::fail(std::move(range).error());
      f.timeRange = *range;
    } else if (c.qname.name == "text-match" && !f.isNotDefined && !tested) {
      auto m = readTextMatch(c, d);
      if (!m) return core::fail(std::move(m).error());
      f.textMatch = std::move(*m);
    } else if (c.qname.name == "param-filter" && !f.isNotDefined) {
      auto p = readParamFilter(c, d);
      if (!p) return core::fail(std::move(p).error());
      f.params.push_back(std::move(*p));
    } else {
      return misplaced(d, c, e);
    }
  }
  return f;
}

// RFC 4791 9.9: the components a time-range may test.
bool takesTimeRange(std::string_view component) {
  for (std::string_view c : {"VEVENT", "VTODO", "VJOURNAL", "VFREEBUSY", "VALARM"})
    if (ical::EqualsIgnoreCase(c, component)) return true;
  return false;
}

// RFC 5545 3.6: the components that may stand inside one named `parent` ("" for the top, which
// is VCALENDAR); extension components (X-) anywhere but at the top.
bool nests(std::string_view parent, std::string_view child) {
  static const std::pair<std::string_view, std::vector<std::string_view>> kInside[] = {
      {"", {"VCALENDAR"}},
      {"VCALENDAR", {"VEVENT", "VTODO", "VJOURNAL", "VFREEBUSY", "VTIMEZONE"}},
      {"VEVENT", {"VALARM"}},
      {"VTODO", {"VALARM"}},
      {"VTIMEZONE", {"STANDARD", "DAYLIGHT"}}};
  // Only the child's name is folded to upper case. `parent` is compared with the table as it is,
  // so callers must pass it in upper case already.
  const std::string upper = ical::UpperName(child);
  if (!parent.empty() && upper.starts_with("X-")) return true;
  for (const auto& [outer, inner] : kInside) {
    if (outer != parent) continue;
    return std::find(inner.begin(), inner.end(), upper) != inner.end();
  }
  // Reached for a parent that has no row, such as VALARM or VJOURNAL: there only X- components are
  // accepted, by the test above. So "valarm" nests in VEVENT, but nothing standard nests in
  // VALARM.
  return false;
}

// RFC 4791 9.7.1: is-not-defined, or at most one time-range, prop-filters and comp-filters.
// The time-range may follow the others: some clients write it last. A time-range directly in
// the VCALENDAR comp-filter (as some clients send a plain search) tests every component of the
// object.
core::Result<ical::CompFilter> readCompFilter(const XmlElement& e, std::string_view parent) {
  const FilterDialect& d = calDavFilter();
  auto name = nameOf(e, d.refuse);
  if (!name) return core::fail(std::move(name).error());
  if (!nests(parent, *name)) {
    return d.refuse(parent.empty() ? "the filter's comp-filter must name VCALENDAR, not " + *name
                                   : *name + " is no component of " + std::string(parent));
  }
  ical::CompFilter f;
  f.name = ical::UpperName(*name);
  for (const XmlElement& c : e.children) {
    if (c.qname.ns != d.ns) continue;
    // Used for is-not-defined alone. The time-range branch checks just for an earlier time-range,
    // which is what lets it come after prop-filters and comp-filters.
    const bool tested = f.timeRange || !f.props.empty() || !f.comps.empty();
    if (c.qname.name == "is-not-defined" && !f.isNotDefined && !tested) {
      f.isNotDefined = true;
    } else if (c.qname.name == "time-range" && !f.isNotDefined && !f.timeRange) {
      if (!takesTimeRange(f.name) && f.name != "VCALENDAR")
        return d.refuse("time-range is not allowed in a comp-filter of " + f.name);
      auto range = readTimeRange(c, false, d.refuse);
      if (!range) return core::fail(std::move(range).error());
      f.timeRange = *range;
    } else if (c.qname.name == "prop-filter" && !f.isNotDefined) {
      auto p = readPropFilter(c);
      if (!p) return core::fail(std::move(p).error());
      f.props.push_back(std::move(*p));
    } else if (c.qname.name == "comp-filter" && !f.isNotDefined) {
      // Passes f.name and not the client's spelling, because nests needs the parent in upper case.
      // The recursion goes no deeper than the element tree that ParseXml returned.
      auto sub = readCompFilter(c, f.name);
      if (!sub) return core::fail(std::move(sub).error());
      f.comps.push_back(std::move(*sub));
    } else {
      return misplaced(d, c, e);
    }
  }
  return f;
}

// RFC 4791 9.7: one comp-filter naming VCALENDAR; none keeps the default, which matches every
// object.
core::Result<void> readCalendarFilter(const XmlElement& filter, CalendarQuery& q) {
  const FilterDialect& d = calDavFilter();
  bool seen = false;
  for (const XmlElement& c : filter.children) {
    if (c.qname.ns != d.ns) continue;
    if (c.qname.name != "comp-filter" || seen) return misplaced(d, c, filter);
    seen = true;
    // The empty parent selects the row of the top level in nests, so a filter that starts with
    // VEVENT is refused before its children are read.
    auto top = readCompFilter(c, "");
    if (!top) return core::fail(std::move(top).error());
    q.filter = std::move(*top);
  }
  return core::ok();
}

// RFC 6352 10.5 test attribute: anyof (the default) or allof.
core::Result<ical::FilterTest> readTest(const XmlElement& e) {
  const std::string* test = findAttr(e, "test");
  // An absent attribute means anyof, but an empty one does not: test="" goes on to the refusal, as
  // does any spelling in another case.
  if (!test || *test == "anyof") return ical::FilterTest::AnyOf;
  if (*test == "allof") return ical::FilterTest::AllOf;
  return cardDavFilter().refuse("invalid filter test: " + *test);
}

// RFC 6352 10.5.1: is-not-defined, or text-matches and param-filters.
core::Result<ical::CardPropFilter> readCardPropFilter(const XmlElement& e) {
  const FilterDialect& d = cardDavFilter();
  auto name = nameOf(e, d.refuse);
  if (!name) return core::fail(std::move(name).error());
  auto test = readTest(e);
  if (!test) return core::fail(std::move(test).error());
  ical::CardPropFilter f;
  f.name = std::move(*name);
  f.test = *test;
  for (const XmlElement& c : e.children) {
    if (c.qname.ns != d.ns) continue;
    // Serves is-not-defined only. Unlike a CalDAV prop-filter, this one may hold several
    // text-matches and param-filters; they are collected in order, and f.test records whether any
    // or all are meant to match.
    const bool tested = !f.textMatches.empty() || !f.params.empty();
    if (c.qname.name == "is-not-defined" && !f.isNotDefined && !tested) {
      f.isNotDefined = true;
    } else if (c.qname.name == "text-match" && !f.isNotDefined) {
      auto m = readTextMatch(c, d);
      if (!m) return core::fail(std::move(m).error());
      f.textMatches.push_back(std::move(*m));
    } else if (c.qname.name == "param-filter" && !f.isNotDefined) {
      auto p = readParamFilter(c, d);
      if (!p) return core::fail(std::move(p).error());
      f.params.push_back(std::move(*p));
    } else {
      return misplaced(d, c, e);
    }
  }
  return f;
}

// RFC 4791 9.6.1 CALDAV:comp: (allprop | prop*), (allcomp | comp*). `selected` counts the prop
// elements of the whole calendar-data.
core::Result<ComponentSelection> readComp(const XmlElement& e, std::size_t& selected) {
  // Recurses for nested comp elements and passes `selected` along by reference, so the limit
  // applies to the whole tree. If VCALENDAR names 2 properties and a VEVENT inside it names 3, the
  // count ends at 5; a counter per comp would let each level use the full allowance.
  auto name = nameOf(e, badRequest);
  if (!name) return core::fail(std::move(name).error());
  ComponentSelection sel;
  sel.name = ical::UpperName(*name);
  bool allProp = false;
  bool allComp = false;
  for (const XmlElement& c : e.children) {
    if (c.qname.ns != kNsCalDav) continue;
    if (c.qname.name == "allprop") {
      allProp = true;
    } else if (c.qname.name == "prop") {
      if (++selected > kMaxRequestProperties) return tooManyProperties("calendar-data");
      auto prop = nameOf(c, badRequest);
      if (!prop) return core::fail(std::move(prop).error());
      auto noValue = yesNo(c, "novalue", badRequest);
      if (!noValue) return core::fail(std::move(noValue).error());
      sel.props.push_back({ical::UpperName(*prop), *noValue});
    } else if (c.qname.name == "allcomp") {
      allComp = true;
    } else if (c.qname.name == "comp") {
      auto sub = readComp(c, selected);
      if (!sub) return core::fail(std::move(sub).error());
      sel.comps.push_back(std::move(*sub));
    } else {
      return badRequest(c.qname.name + " is not allowed in comp");
    }
  }
  // Tested after the loop, so the order of the children does not matter. Repeating allprop or
  // allcomp is harmless, as each only sets a flag.
  if (allProp && !sel.props.empty()) return badRequest("comp holds allprop or prop, not both");
  if (allComp && !sel.comps.empty()) return badRequest("comp holds allcomp or comp, not both");
  // An empty comp keeps the whole component (RFC 4791 7.8.1 asks for VTIMEZONE so); one that
  // names anything keeps what it names: no properties without prop or allprop, no children
  // without comp or allcomp.
  const bool named = allProp || allComp || !sel.props.empty() || !sel.comps.empty();
  // Take a VCALENDAR comp that holds only an empty VEVENT comp. The outer one names something, so
  // both its flags become false and it keeps just the VEVENT; the inner one names nothing, so both
  // its flags become true and it is kept whole.
  sel.allProps = !named || allProp;
  sel.allComps = !named || allComp;
  return sel;
}

// RFC 4791 9.6, RFC 6352 10.4: the content-type and version a calendar-data or address-data
// asks for must be one the server writes (`types`: pairs of media type and version); refused
// with 403 and the supported-calendar-data / supported-address-data condition.
core::Result<void> checkDataType(
    const XmlElement& e, std::string_view condition,
    std::initializer_list<std::pair<std::string_view, std::string_view>> types) {
  const std::string* type = findAttr(e, "content-type");
  const std::string* version = findAttr(e, "version");
  // Type and version must fit the same pair, and an absent attribute fits any. For address-data,
  // version 4.0 without a content-type passes on the second pair, while text/vcard with version
  // 2.1 fits neither.
  for (const auto& [t, v] : types) {
    if ((!type || ical::EqualsIgnoreCase(trim(*type), t)) && (!version || trim(*version) == v))
      return core::ok();
  }
  // The message fills an absent attribute from the first pair, so `types` must not be empty. The
  // condition takes its namespace from the element, which lets one function serve both protocols.
  return core::conditionError(403, {std::string(e.qname.ns), std::string(condition), ""},
                              "cannot produce " +
                                  (type ? *type : std::string(types.begin()->first)) + " version " +
                                  (version ? *version : std::string(types.begin()->second)));
}

// RFC 4791 9.6: comp (naming VCALENDAR), expand or limit-recurrence-set, limit-freebusy-set.
// Calendars hold no VFREEBUSY components, so limit-freebusy-set is checked but limits nothing.
core::Result<void> readCalendarData(const XmlElement& e, DataRequest& out) {
  if (auto type = checkDataType(e, "supported-calendar-data", {{"text/calendar", "2.0"}}); !type)
    return type;
  for (const XmlElement& c : e.children) {
    if (c.qname.ns != kNsCalDav) continue;
    // `out` is shared by the data elements of one DAV:prop, so this test also refuses a comp in a
    // second calendar-data, not just a second comp in the same one.
    if (c.qname.name == "comp" && !out.select) {
      std::size_t selected = 0;
      auto sel = readComp(c, selected);
      if (!sel) return core::fail(std::move(sel).error());
      // Compared after readComp has folded the name to upper case, so "vcalendar" is accepted.
      if (sel->name != "VCALENDAR")
        return badRequest("the comp of calendar-data must name VCALENDAR, not " + sel->name);
      out.select = std::move(*sel);
    } else if ((c.qname.name == "expand" || c.qname.name == "limit-recurrence-set") &&
               !out.expand && !out.limitRecurrenceSet) {
      // The condition above allows one of the two elements, once: a second range of either kind
      // falls through to the refusal at the end of the chain.
      auto range = readTimeRange(c, true, badRequest);
      if (!range) return core::fail(std::move(range).error());
      (c.qname.name == "expand" ? out.expand : out.limitRecurrenceSet) = *range;
    } else if (c.qname.name == "limit-freebusy-set") {
      auto range = readTimeRange(c, true, badRequest);
      if (!range) return core::fail(std::move(range).error());
    } else {
      return badRequest(c.qname.name + " is not allowed in calendar-data");
    }
  }
  return core::ok();
}

// RFC 6352 10.4: allprop or prop elements, a selection of the card's properties. Cards are
// returned in the version they were stored in.
core::Result<void> readAddressData(const XmlElement& e, DataRequest& out) {
  if (auto type = checkDataType(e, "supported-address-data",
                                {{"text/vcard", "3.0"}, {"text/vcard", "4.0"}});
      !type)
    return type;
  ComponentSelection sel;
  sel.name = "VCARD";
  bool allProp = false;
  for (const XmlElement& c : e.children) {
    if (c.qname.ns != kNsCardDav) continue;
    if (c.qname.name == "allprop") {
      allProp = true;
    } else if (c.qname.name == "prop") {
      // Compared before the element is added, so exactly kMaxRequestProperties are accepted.
      if (sel.props.size() == kMaxRequestProperties) return tooManyProperties("address-data");
      auto prop = nameOf(c, badRequest);
      if (!prop) return core::fail(std::move(prop).error());
      auto noValue = yesNo(c, "novalue", badRequest);
      if (!noValue) return core::fail(std::move(noValue).error());
      sel.props.push_back({ical::UpperName(*prop), *noValue});
    } else {
      return badRequest(c.qname.name + " is not allowed in address-data");
    }
  }
  if (allProp && !sel.props.empty())
    return badRequest("address-data holds allprop or prop, not both");
  // An address-data with neither allprop nor prop asks for the whole card, just as one with
  // allprop does; the check above has ruled out both together.
  sel.allProps = sel.props.empty();
  // Set even when the element is empty, whereas readCalendarData leaves `select` unset unless
  // there is a comp.
  out.select = std::move(sel);
  return core::ok();
}

// Reads the DAV:prop / DAV:allprop / DAV:propname child of a PROPFIND or REPORT; `fallback`
// is the kind when none is present.
core::Result<PropSelection> readSelection(const XmlElement& root, PropSelection::Kind fallback) {
  PropSelection sel;
  sel.kind = fallback;
  // RFC 4918 14.20: one of them.
  if (std::count_if(root.children.begin(), root.children.end(), [](const XmlElement& c) {
        // Repeats count like mixtures: two DAV:prop elements are refused as much as a prop beside
        // an allprop. That leaves at most one match for the branches below, so their order has no
        // influence on the outcome.
        return c.is(kNsDav, "prop") || c.is(kNsDav, "propname") || c.is(kNsDav, "allprop");
      }) > 1)
    return badRequest("a request holds one of DAV:prop, DAV:propname and DAV:allprop");
  if (const XmlElement* prop = findChild(root, kNsDav, "prop")) {
    sel.kind = PropSelection::Kind::Prop;
    // Checked on the raw number of children before any name is copied, so duplicates count towards
    // the limit although dedupe removes them later.
    if (prop->children.size() > kMaxRequestProperties) return tooManyProperties("DAV:prop");
    for (const auto& c : prop->children) {
      sel.props.push_back(c.qname);
      // The name of a data property stays in sel.props so that it is answered in its place; what
      // it asks for goes into sel.data.
      if (!isDataProp(c.qname)) continue;
      auto read = c.is(kNsCalDav, "calendar-data") ? readCalendarData(c, sel.data)
                                                   : readAddressData(c, sel.data);
      if (!read) return core::fail(std::move(read).error());
    }
  } else if (findChild(root, kNsDav, "propname")) {
    sel.kind = PropSelection::Kind::PropName;
  } else if (findChild(root, kNsDav, "allprop")) {
    sel.kind = PropSelection::Kind::AllProp;
    // DAV:include is looked for only beside allprop; with prop or propname it is ignored. Its
    // names share sel.props, and `kind` tells whether they are the whole request or an addition.
    if (const XmlElement* include = findChild(root, kNsDav, "include")) {
      if (include->children.size() > kMaxRequestProperties) return tooManyProperties("DAV:include");
      for (const auto& c : include->children) sel.props.push_back(c.qname);
    }
  }
  dedupe(sel.props);
  return sel;
}

// The nresults integer of a limit element (RFC 6352 10.6, RFC 6578 6.3) in namespace `ns`;
// nullopt when it is missing or not an integer.
std::optional<std::int64_t> readNResults(const XmlElement& limit, std::string_view ns) {
  const XmlElement* n = findChild(limit, ns, "nresults");
  if (!n) return std::nullopt;
  std::string_view text = trim(n->text);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole trimmed text: "10x", "+5", an empty text and a value beyond 64
  // bits all give nullopt. "-3" does read as a number, so a caller that needs a positive value has
  // to check for that.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// RFC 6578 6.1, 6.3, 6.4: sync-level 1 or infinite, which are the same here: no collection
// holds another.
core::Result<void> readSyncCollection(const XmlElement& root, ReportRequest& r) {
  const XmlElement* token = findChild(root, kNsDav, "sync-token");
  if (!token) return core::statusError(400, "sync-collection needs a DAV:sync-token");
  // The element is required but may be empty: an empty token is how a client asks for its first
  // synchronisation, so "" is stored and not refused.
  r.syncToken = std::string(trim(token->text));
  // An absent sync-level is accepted; only a level that is present with another value is refused.
  if (const XmlElement* level = findChild(root, kNsDav, "sync-level");
      level && trim(level->text) != "1" && trim(level->text) != "infinite") {
    return core::statusError(400, "sync-level must be 1 or infinite");
  }
  if (const XmlElement* limit = findChild(root, kNsDav, "limit")) {
    auto value = readNResults(*limit, kNsDav);
    // Zero and negative numbers are refused here, so r.syncLimit is either unset or at least 1.
    if (!value || *value < 1) return core::statusError(400, "invalid nresults");
    r.syncLimit = value;
  }
  return core::ok();
}

// Filter and limit are both optional, and without them `q` keeps its defaults. Inside the filter,
// a CardDAV element other than prop-filter is refused with 403, while elements of other namespaces
// are passed over.
core::Result<void> readAddressBookQuery(const XmlElement& root, AddressBookQuery& q) {
  if (const XmlElement* filter = findChild(root, kNsCardDav, "filter")) {
    auto test = readTest(*filter);
    if (!test) return core::fail(std::move(test).error());
    q.filter.test = *test;
    for (const auto& c : filter->children) {
      if (c.qname.ns != kNsCardDav) continue;
      if (c.qname.name != "prop-filter") return misplaced(cardDavFilter(), c, *filter);
      auto f = readCardPropFilter(c);
      if (!f) return core::fail(std::move(f).error());
      q.filter.props.push_back(std::move(*f));
    }
  }
  if (const XmlElement* limit = findChild(root, kNsCardDav, "limit")) {
    auto value = readNResults(*limit, kNsCardDav);
    if (!value) return core::statusError(400, "invalid nresults");
    q.limit = value;
  }
  return core::ok();
}

}  // namespace

const XmlElement* XmlElement::child(std::string_view ns, std::string_view name) const {
  return findChild(*this, ns, name);
}

// An absent attribute and an empty one both give "". Code that must tell them apart uses findAttr,
// which returns nullptr for an absent one.
std::string XmlElement::attr(std::string_view name) const {
  for (const auto& [k, v] : attrs)
    if (k == name) return v;
  return "";
}

core::Result<XmlElement> ParseXml(std::string_view body) {
  // libxml2 takes the length as an int, so this has to come before the cast further down, which
  // would otherwise turn a larger size into a wrong or negative length.
  if (body.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return core::statusError(413, "request body too large");
  if (auto counted = checkMarkupCounts(body); !counted)
    return core::fail(std::move(counted).error());
  // libxml2's global setup must be finished before several threads parse; call_once makes
  // concurrent first requests wait for it.
  static std::once_flag init;
  std::call_once(init, [] { xmlInitParser(); });

  // Declared before the context and the document, so it is destroyed after them and the replaced
  // handlers stay in force while libxml2 frees its objects.
  ErrorHandlerScope scope;
  std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(xmlNewParserCtxt());
  // A plain error without an HTTP status, since running out of parser resources is no fault of the
  // request.
  if (!ctxt || !ctxt->sax) return core::plainError("cannot create XML parser");
  ParseState state;
  // Must be set before the read, because both callbacks installed below find the ParseState
  // through it.
  ctxt->_private = &state;
  ctxt->sax->internalSubset = stopAtDoctype;
  ctxt->sax->serror = recordError;

  // The encoding is fixed, so that what libxml2 reads is the text that was counted above.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
                      XML_PARSE_NOCDATA | XML_PARSE_IGNORE_ENC;
  // "UTF-8" and XML_PARSE_IGNORE_ENC work together: a body that declares another encoding, say
  // UTF-16, is still read as UTF-8. checkMarkupCounts looked for single-byte "<" and "="
  // characters, and its limits would mean nothing if the parser decoded the bytes differently.
  std::unique_ptr<xmlDoc, DocFree> doc(xmlCtxtReadMemory(
      ctxt.get(), body.data(), static_cast<int>(body.size()), nullptr, "UTF-8", options));
  // Tested before well-formedness: stopping at the DOCTYPE also makes the parse fail, and the
  // client would otherwise be told only that its XML is malformed.
  if (state.sawDtd || (doc && (doc->intSubset || doc->extSubset)))
    return core::statusError(400, "request body has a DTD");
  if (!doc || !ctxt->wellFormed) {
    std::string text = "malformed XML request body";
    if (!state.reason.empty())
      text += ": " + state.reason + " (line " + std::to_string(state.line) + ")";
    return core::statusError(400, std::move(text));
  }
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root) return core::statusError(400, "malformed XML request body");
  // The copy is finished before the document and the context are freed on return, so the result
  // holds no libxml2 pointers.
  return convert(root);
}

core::Result<PropSelection> ParsePropfind(std::string_view body) {
  // A PROPFIND without a body is valid and gets a default PropSelection, whereas an empty REPORT
  // or PROPPATCH body is refused with 400.
  if (trim(body).empty()) return PropSelection{};
  auto root = ParseXml(body);
  if (!root) return core::fail(std::move(root).error());
  if (!root->is(kNsDav, "propfind")) return core::statusError(400, "expected a DAV:propfind body");
  // A propfind element that holds none of the three known children is treated as allprop.
  return readSelection(*root, PropSelection::Kind::AllProp);
}

namespace {

// RFC 7809 5.2 CALDAV:timezone-id names a zone, which must be known (403 valid-timezone);
// RFC 4791 9.8 CALDAV:timezone holds a VCALENDAR with the VTIMEZONE, whose TZID is used when the
// time zone database knows it (a definition of its own is not read: UTC then, as without one).
core::Result<std::string> readQueryZone(const XmlElement& root) {
  // timezone-id takes precedence: when it is present, a CALDAV:timezone beside it is not even
  // parsed.
  if (const XmlElement* id = root.child(kNsCalDav, "timezone-id")) {
    const std::string name(trim(id->text));
    if (!ical::ZoneNamed(name)) {
      return core::conditionError(403, {std::string(kNsCalDav), "valid-timezone", ""},
                                  "unknown time zone: " + name);
    }
    return name;
  }
  const XmlElement* tz = root.child(kNsCalDav, "timezone");
  if (!tz) return std::string();
  auto cal = ical::ParseCalendar(tz->text);
  if (!cal || !*cal) {
    return core::conditionError(400, {std::string(kNsCalDav), "valid-calendar-data", ""},
                                "CALDAV:timezone holds no iCalendar object");
  }
  for (const ical::ComponentPtr& c : (*cal)->children) {
    if (!c || c->name != "VTIMEZONE") continue;
    const std::string name = c->value("TZID");
    // Returns at the first VTIMEZONE, so later ones are not looked at. An unknown TZID gives ""
    // and no error here, unlike an unknown timezone-id, which is refused above.
    return ical::ZoneNamed(name) ? name : std::string();
  }
  return std::string();
}

}  // namespace

core::Result<ReportRequest> ParseReport(std::string_view body) {
  if (trim(body).empty()) return core::statusError(400, "missing REPORT body");
  auto root = ParseXml(body);
  if (!root) return core::fail(std::move(root).error());
  ReportRequest r;
  // Recorded before the kind is worked out, so the caller knows the name of a report even when it
  // matches no branch below.
  r.root = root->qname;
  if (root->is(kNsCalDav, "calendar-multiget")) {
    r.kind = ReportRequest::Kind::CalendarMultiget;
  } else if (root->is(kNsCalDav, "calendar-query")) {
    r.kind = ReportRequest::Kind::CalendarQuery;
  } else if (root->is(kNsCardDav, "addressbook-multiget")) {
    r.kind = ReportRequest::Kind::AddressBookMultiget;
  } else if (root->is(kNsCardDav, "addressbook-query")) {
    r.kind = ReportRequest::Kind::AddressBookQuery;
  } else if (root->is(kNsCalDav, "free-busy-query")) {
    r.kind = ReportRequest::Kind::FreeBusyQuery;
    const XmlElement* range = root->child(kNsCalDav, "time-range");
    if (!range) return core::statusError(400, "free-busy-query needs a CALDAV:time-range");
    auto read = readTimeRange(*range, false, badRequest);
    if (!read) return core::fail(std::move(read).error());
    r.freeBusyRange = *read;
    // This kind returns early because the report has no property selection and no hrefs to read;
    // principal-search-property-set does the same.
    return r;
  } else if (root->is(kNsDav, "sync-collection")) {
    r.kind = ReportRequest::Kind::SyncCollection;
    auto read = readSyncCollection(*root, r);
    if (!read) return core::fail(std::move(read).error());
  } else if (root->is(kNsDav, "principal-search-property-set")) {
    r.kind = ReportRequest::Kind::PrincipalSearchPropertySet;
    return r;
  } else if (root->is(kNsDav, "principal-property-search")) {
    r.kind = ReportRequest::Kind::PrincipalPropertySearch;
    auto read = ReadPrincipalSearch(*root);
    if (!read) return core::fail(std::move(read).error());
    r.principalSearch = std::move(*read);
  } else {
    // An unknown report is not an error here: the request goes back with its default kind and only
    // the root name filled in, and the caller decides on the answer.
    return r;
  }
  // RFC 3744 9.4: without a prop, a search answers the principals' hrefs alone.
  const bool search = r.kind == ReportRequest::Kind::PrincipalPropertySearch;
  auto sel =
      readSelection(*root, search ? PropSelection::Kind::Prop : PropSelection::Kind::AllProp);
  if (!sel) return core::fail(std::move(sel).error());
  // Replaces r.props as a whole, including its `data`, so the time zone of a calendar-query can be
  // stored there only after this line.
  r.props = std::move(*sel);
  // Collected for every kind that gets this far, in document order and with duplicates kept. Only
  // direct children of the root count, and the text is trimmed but not decoded.
  for (const auto& c : root->children)
    if (c.is(kNsDav, "href")) r.hrefs.emplace_back(trim(c.text));
  if (r.kind == ReportRequest::Kind::CalendarQuery) {
    if (const XmlElement* filter = root->child(kNsCalDav, "filter")) {
      auto read = readCalendarFilter(*filter, r.calendarQuery);
      if (!read) return core::fail(std::move(read).error());
    }
    auto zone = readQueryZone(*root);
    if (!zone) return core::fail(std::move(zone).error());
    // The zone is needed in two places, the query and the data request. This line copies it and
    // the next one moves it, so their order must stay.
    r.calendarQuery.timeZone = *zone;
    r.props.data.timeZone = std::move(*zone);
  } else if (r.kind == ReportRequest::Kind::AddressBookQuery) {
    auto read = readAddressBookQuery(*root, r.addressBookQuery);
    if (!read) return core::fail(std::move(read).error());
  }
  return r;
}

core::Result<MkcolRequest> ParseMkcol(std::string_view body) {
  MkcolRequest m;
  // An empty body is a valid request to create a collection; the default fields then mean that the
  // client gave no name or description.
  if (trim(body).empty()) return m;
  auto root = ParseXml(body);
  if (!root) return core::fail(std::move(root).error());
  if (!root->is(kNsDav, "mkcol") && !root->is(kNsCalDav, "mkcalendar"))
    return core::statusError(400, "expected a DAV:mkcol or CALDAV:mkcalendar body");
  for (const auto& set : root->children) {
    if (!set.is(kNsDav, "set")) continue;
    const XmlElement* prop = set.child(kNsDav, "prop");
    // A set without a prop is skipped, where ParseProppatch refuses one. Properties other than
    // those below are ignored without an error too.
    if (!prop) continue;
    for (const auto& p : prop->children) {
      if (p.is(kNsDav, "displayname")) {
        // Every DAV:set is visited, so a later value replaces an earlier one: display names "A"
        // and then "B" leave "B". The text is kept untrimmed.
        m.displayName = p.text;
      } else if (p.is(kNsCalDav, "calendar-description") ||
                 p.is(kNsCardDav, "addressbook-description")) {
        m.description = p.text;
      }
    }
  }
  return m;
}

// Returns only the names that the request touches. Values are dropped, and a property to set is
// not told apart from one to remove.
core::Result<std::vector<QName>> ParseProppatch(std::string_view body) {
  if (trim(body).empty()) return core::statusError(400, "missing PROPPATCH body");
  auto root = ParseXml(body);
  if (!root) return core::fail(std::move(root).error());
  if (!root->is(kNsDav, "propertyupdate"))
    return core::statusError(400, "expected a DAV:propertyupdate body");
  std::vector<QName> names;
  for (const auto& update : root->children) {
    if (!update.is(kNsDav, "set") && !update.is(kNsDav, "remove")) continue;
    const XmlElement* prop = update.child(kNsDav, "prop");
    if (!prop) return core::statusError(400, "DAV:set and DAV:remove need a DAV:prop");
    // Written as a subtraction from the limit, which cannot wrap because this same check keeps
    // names.size() from exceeding it. With a limit of 100 and 30 names already held, the next prop
    // may bring up to 70.
    if (prop->children.size() > kMaxRequestProperties - names.size())
      return tooManyProperties("DAV:propertyupdate");
    for (const auto& p : prop->children) names.push_back(p.qname);
  }
  // A property that is both set and removed is listed once, at its first position.
  dedupe(names);
  return names;
}

}  // namespace dav
