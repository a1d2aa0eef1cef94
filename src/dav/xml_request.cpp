#include "dav/xml_request.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <charconv>
#include <limits>
#include <memory>
#include <mutex>
#include <set>

namespace dav {

namespace {

constexpr std::size_t kMaxReasonLength = 160;

std::string_view trim(std::string_view s) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string fromXml(const xmlChar* s) {
  return s ? std::string(reinterpret_cast<const char*>(s)) : "";
}

struct ParseState {
  bool sawDtd = false;
  std::string reason;
  int line = 0;
};

// A DOCTYPE is refused before its internal subset is read, so no entity declaration is ever
// parsed (no expansion attacks, no external subset).
void stopAtDoctype(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  static_cast<ParseState*>(ctxt->_private)->sawDtd = true;
  xmlStopParser(ctxt);
}

void recordError(void* ctx, xmlErrorPtr err) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  if (ctxt == nullptr || ctxt->_private == nullptr || err == nullptr) return;
  auto* state = static_cast<ParseState*>(ctxt->_private);
  if (!state->reason.empty() || err->level < XML_ERR_ERROR || err->message == nullptr) return;
  std::string_view msg = trim(err->message);
  state->reason = std::string(msg.substr(0, kMaxReasonLength));
  state->line = err->line;
}

void dropStructured(void*, xmlErrorPtr) {}
void dropGeneric(void*, const char*, ...) {}

// libxml2 keeps its error handlers per thread; they are replaced for the duration of one parse
// and put back afterwards, so nothing reaches stderr and other users of the library keep theirs.
class ErrorHandlerScope {
 public:
  ErrorHandlerScope()
      : structured_(xmlStructuredError),
        structuredCtx_(xmlStructuredErrorContext),
        generic_(xmlGenericError),
        genericCtx_(xmlGenericErrorContext) {
    xmlSetStructuredErrorFunc(nullptr, dropStructured);
    xmlSetGenericErrorFunc(nullptr, dropGeneric);
  }
  ~ErrorHandlerScope() {
    xmlSetStructuredErrorFunc(structuredCtx_, structured_);
    xmlSetGenericErrorFunc(genericCtx_, generic_);
  }
  ErrorHandlerScope(const ErrorHandlerScope&) = delete;
  ErrorHandlerScope& operator=(const ErrorHandlerScope&) = delete;

 private:
  xmlStructuredErrorFunc structured_;
  void* structuredCtx_;
  xmlGenericErrorFunc generic_;
  void* genericCtx_;
};

struct CtxtFree {
  void operator()(xmlParserCtxtPtr c) const { xmlFreeParserCtxt(c); }
};
struct DocFree {
  void operator()(xmlDocPtr d) const { xmlFreeDoc(d); }
};

XmlElement convert(const xmlNode* node) {
  XmlElement e;
  e.qname.ns = node->ns ? fromXml(node->ns->href) : "";
  e.qname.name = fromXml(node->name);
  for (const xmlAttr* a = node->properties; a; a = a->next) {
    if (a->ns != nullptr) continue;
    xmlChar* v = xmlNodeListGetString(node->doc, a->children, 1);
    e.attrs.emplace_back(fromXml(a->name), fromXml(v));
    xmlFree(v);
  }
  for (const xmlNode* c = node->children; c; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) {
      e.children.push_back(convert(c));
    } else if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
      e.text += fromXml(c->content);
    }
  }
  return e;
}

const XmlElement* findChild(const XmlElement& e, std::string_view ns, std::string_view name) {
  for (const auto& c : e.children)
    if (c.is(ns, name)) return &c;
  return nullptr;
}

bool isDataProp(const QName& q) {
  return q.is(kNsCalDav, "calendar-data") || q.is(kNsCardDav, "address-data");
}

// RFC 4791 9.6 comp/prop and RFC 6352 10.4 prop children. Naming a single property means the
// client wants a subset.
void collectDataRequest(const XmlElement& e, DataRequest& out) {
  for (const auto& c : e.children) {
    if (c.qname.name == "comp") {
      out.names.push_back(c.attr("name"));
      collectDataRequest(c, out);
    } else if (c.qname.name == "prop") {
      out.names.push_back(c.attr("name"));
      out.allProps = false;
    }
  }
}

// Reads the DAV:prop / DAV:allprop / DAV:propname child of a PROPFIND or REPORT; `fallback`
// is the kind when none is present.
PropSelection readSelection(const XmlElement& root, PropSelection::Kind fallback) {
  PropSelection sel;
  sel.kind = fallback;
  if (const XmlElement* prop = findChild(root, kNsDav, "prop")) {
    sel.kind = PropSelection::Kind::Prop;
    for (const auto& c : prop->children) {
      sel.props.push_back(c.qname);
      if (isDataProp(c.qname)) collectDataRequest(c, sel.data);
    }
  } else if (findChild(root, kNsDav, "propname")) {
    sel.kind = PropSelection::Kind::PropName;
  } else if (findChild(root, kNsDav, "allprop")) {
    sel.kind = PropSelection::Kind::AllProp;
    if (const XmlElement* include = findChild(root, kNsDav, "include"))
      for (const auto& c : include->children) sel.props.push_back(c.qname);
  }
  return sel;
}

std::optional<std::string> optionalAttr(const XmlElement& e, std::string_view name) {
  std::string v = e.attr(name);
  if (v.empty()) return std::nullopt;
  return v;
}

// RFC 4791 9.7: the VCALENDAR comp-filter holds the component filter; its time-range, if any,
// sits inside that.
void readCalendarFilter(const XmlElement& filter, CalendarQuery& q) {
  const XmlElement* top = findChild(filter, kNsCalDav, "comp-filter");
  if (!top) return;
  const XmlElement* comp = findChild(*top, kNsCalDav, "comp-filter");
  if (!comp) return;
  q.componentFilter = comp->attr("name");
  if (const XmlElement* range = findChild(*comp, kNsCalDav, "time-range")) {
    q.timeRangeStart = optionalAttr(*range, "start");
    q.timeRangeEnd = optionalAttr(*range, "end");
  }
}

core::Result<void> readAddressBookQuery(const XmlElement& root, AddressBookQuery& q) {
  if (const XmlElement* filter = findChild(root, kNsCardDav, "filter")) {
    std::string test = filter->attr("test");
    if (!test.empty()) {
      if (test != "anyof" && test != "allof") return core::statusError(400, "invalid filter test");
      q.test = test;
    }
    for (const auto& c : filter->children)
      if (c.is(kNsCardDav, "prop-filter")) q.propFilters.push_back(c.attr("name"));
  }
  if (const XmlElement* limit = findChild(root, kNsCardDav, "limit")) {
    const XmlElement* n = findChild(*limit, kNsCardDav, "nresults");
    if (!n) return core::statusError(400, "invalid nresults");
    std::string_view text = trim(n->text);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
      return core::statusError(400, "invalid nresults");
    q.limit = value;
  }
  return core::ok();
}

}  // namespace

const XmlElement* XmlElement::child(std::string_view ns, std::string_view name) const {
  return findChild(*this, ns, name);
}

std::string XmlElement::attr(std::string_view name) const {
  for (const auto& [k, v] : attrs)
    if (k == name) return v;
  return "";
}

core::Result<XmlElement> ParseXml(std::string_view body) {
  if (body.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return core::statusError(413, "request body too large");
  static std::once_flag init;
  std::call_once(init, [] { xmlInitParser(); });

  ErrorHandlerScope scope;
  std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(xmlNewParserCtxt());
  if (!ctxt || !ctxt->sax) return core::plainError("cannot create XML parser");
  ParseState state;
  ctxt->_private = &state;
  ctxt->sax->internalSubset = stopAtDoctype;
  ctxt->sax->serror = recordError;

  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
  std::unique_ptr<xmlDoc, DocFree> doc(xmlCtxtReadMemory(
      ctxt.get(), body.data(), static_cast<int>(body.size()), nullptr, nullptr, options));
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
  return convert(root);
}

core::Result<PropSelection> ParsePropfind(std::string_view body) {
  if (trim(body).empty()) return PropSelection{};
  auto root = ParseXml(body);
  if (!root) return core::fail(std::move(root).error());
  if (!root->is(kNsDav, "propfind")) return core::statusError(400, "expected a DAV:propfind body");
  return readSelection(*root, PropSelection::Kind::AllProp);
}

core::Result<ReportRequest> ParseReport(std::string_view body) {
  if (trim(body).empty()) return core::statusError(400, "missing REPORT body");
  auto root = ParseXml(body);
  if (!root) return core::fail(std::move(root).error());
  ReportRequest r;
  r.root = root->qname;
  if (root->is(kNsCalDav, "calendar-multiget")) {
    r.kind = ReportRequest::Kind::CalendarMultiget;
  } else if (root->is(kNsCalDav, "calendar-query")) {
    r.kind = ReportRequest::Kind::CalendarQuery;
  } else if (root->is(kNsCardDav, "addressbook-multiget")) {
    r.kind = ReportRequest::Kind::AddressBookMultiget;
  } else if (root->is(kNsCardDav, "addressbook-query")) {
    r.kind = ReportRequest::Kind::AddressBookQuery;
  } else {
    return r;
  }
  r.props = readSelection(*root, PropSelection::Kind::AllProp);
  for (const auto& c : root->children)
    if (c.is(kNsDav, "href")) r.hrefs.emplace_back(trim(c.text));
  if (r.kind == ReportRequest::Kind::CalendarQuery) {
    r.calendarQuery.data = r.props.data;
    if (const XmlElement* filter = root->child(kNsCalDav, "filter"))
      readCalendarFilter(*filter, r.calendarQuery);
  } else if (r.kind == ReportRequest::Kind::AddressBookQuery) {
    r.addressBookQuery.data = r.props.data;
    auto read = readAddressBookQuery(*root, r.addressBookQuery);
    if (!read) return core::fail(std::move(read).error());
  }
  return r;
}

core::Result<MkcolRequest> ParseMkcol(std::string_view body) {
  MkcolRequest m;
  if (trim(body).empty()) return m;
  auto root = ParseXml(body);
  if (!root) return core::fail(std::move(root).error());
  if (!root->is(kNsDav, "mkcol") && !root->is(kNsCalDav, "mkcalendar"))
    return core::statusError(400, "expected a DAV:mkcol or CALDAV:mkcalendar body");
  for (const auto& set : root->children) {
    if (!set.is(kNsDav, "set")) continue;
    const XmlElement* prop = set.child(kNsDav, "prop");
    if (!prop) continue;
    for (const auto& p : prop->children) {
      if (p.is(kNsDav, "displayname")) {
        m.displayName = p.text;
      } else if (p.is(kNsCalDav, "calendar-description") ||
                 p.is(kNsCardDav, "addressbook-description")) {
        m.description = p.text;
      }
    }
  }
  return m;
}

core::Result<std::vector<QName>> ParseProppatch(std::string_view body) {
  if (trim(body).empty()) return core::statusError(400, "missing PROPPATCH body");
  auto root = ParseXml(body);
  if (!root) return core::fail(std::move(root).error());
  if (!root->is(kNsDav, "propertyupdate"))
    return core::statusError(400, "expected a DAV:propertyupdate body");
  std::vector<QName> names;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& update : root->children) {
    if (!update.is(kNsDav, "set") && !update.is(kNsDav, "remove")) continue;
    const XmlElement* prop = update.child(kNsDav, "prop");
    if (!prop) return core::statusError(400, "DAV:set and DAV:remove need a DAV:prop");
    for (const auto& p : prop->children)
      if (seen.emplace(p.qname.ns, p.qname.name).second) names.push_back(p.qname);
  }
  return names;
}

}  // namespace dav
