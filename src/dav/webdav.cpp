#include "dav/webdav.hpp"

#include <algorithm>
#include <ctime>
#include <set>
#include <unordered_map>

#include "core/ascii.hpp"
#include "core/logger.hpp"
#include "core/path.hpp"
#include "core/url.hpp"
#include "dav/principal_search.hpp"
#include "dav/xml_writer.hpp"
#include "http/errors.hpp"
#include "http/headers.hpp"
#include "ical/budget.hpp"
#include "ical/names.hpp"
#include "ical/time.hpp"

namespace dav {

namespace {

constexpr std::string_view kXmlContentType = "application/xml; charset=utf-8";
constexpr std::int64_t kDepthInfinity = -1;
// How many members of a sync answer that must be read are read together.
constexpr std::size_t kSyncReadBatch = 1000;

struct Prefix {
  std::string_view ns;
  std::string_view prefix;
};
constexpr Prefix kPrefixes[] = {{kNsDav, "D"},
                                {kNsCalDav, "cal"},
                                {kNsCardDav, "crd"},
                                {kNsApple, "apl"},
                                {kNsCalendarServer, "cso"}};

std::string statusLine(int status) {
  return core::Sprintf("HTTP/1.1 %d %s", status, http::ReasonPhrase(status));
}

// The status element of one status. Every member of a listing carries one of 200 and 404, whose
// elements are written whole.
void writeStatus(XmlWriter& x, int status) {
  static const auto element = [](int s) {
    XmlWriter w;
    w.leaf("D:status", statusLine(s));
    return w.finish();
  };
  static const std::string kOk = element(200);
  static const std::string kNotFound = element(404);
  if (status == 200) {
    x.raw(kOk);
  } else if (status == 404) {
    x.raw(kNotFound);
  } else {
    x.leaf("D:status", statusLine(status));
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The name to write a property element with: a bound prefix when the namespace has one, else a
// declaration on the element itself.
XmlName elementName(const QName& q) {
  for (const auto& p : kPrefixes)
    if (p.ns == q.ns) return XmlName(std::string(p.prefix) + ":" + q.name);
  if (q.ns.empty()) return XmlName(q.name, {{"xmlns", ""}});
  return XmlName("x:" + q.name, {{"xmlns:x", q.ns}});
}

std::string hrefXml(std::string_view path) {
  XmlWriter x;
  x.leaf("D:href", core::EscapePath(path));
  return x.finish();
}

Property prop(std::string_view ns, std::string_view name, std::string xml, bool inAllprop = true) {
  return Property{QName{std::string(ns), std::string(name)}, std::move(xml), inAllprop};
}

std::string textXml(std::string_view text) { return EscapeXml(text); }

// RFC 3744 5.4: the aggregate write privilege and what it contains.
std::string privilegeSetXml(bool writable) {
  XmlWriter x;
  const std::string_view readOnly[] = {"D:read"};
  const std::string_view readWrite[] = {"D:read",          "D:write", "D:write-properties",
                                        "D:write-content", "D:bind",  "D:unbind"};
  auto emit = [&](auto& list) {
    for (std::string_view p : list) {
      x.open("D:privilege");
      x.empty(p);
      x.close();
    }
  };
  if (writable) {
    emit(readWrite);
  } else {
    emit(readOnly);
  }
  return x.finish();
}

std::string reportSetXml(const std::vector<QName>& reports) {
  XmlWriter x;
  for (const QName& q : reports) {
    x.open("D:supported-report");
    x.open("D:report");
    x.empty(elementName(q));
    x.close();
    x.close();
  }
  return x.finish();
}

struct PropOutcome {
  std::vector<QName> names;
  int status = 200;
  std::string_view errorXml;
  std::string_view description;
};

// The properties the server computes (RFC 4918 15, RFC 3744 5, RFC 4791 5.2, RFC 6352 6.2,
// RFC 6638 2.4, RFC 6578 4): a PROPPATCH of one of them names cannot-modify-protected-property.
bool isProtectedProperty(const QName& q) {
  static const std::set<std::pair<std::string_view, std::string_view>> kProtected = {
      {kNsDav, "resourcetype"},
      {kNsDav, "getetag"},
      {kNsDav, "getcontenttype"},
      {kNsDav, "getcontentlength"},
      {kNsDav, "getlastmodified"},
      {kNsDav, "creationdate"},
      {kNsDav, "lockdiscovery"},
      {kNsDav, "supportedlock"},
      {kNsDav, "current-user-principal"},
      {kNsDav, "current-user-privilege-set"},
      {kNsDav, "owner"},
      {kNsDav, "acl"},
      {kNsDav, "principal-URL"},
      {kNsDav, "principal-collection-set"},
      {kNsDav, "supported-report-set"},
      {kNsDav, "sync-token"},
      {kNsDav, "quota-used-bytes"},
      {kNsDav, "quota-available-bytes"},
      {kNsCalDav, "supported-calendar-component-set"},
      {kNsCalDav, "supported-calendar-data"},
      {kNsCalDav, "max-resource-size"},
      {kNsCalDav, "min-date-time"},
      {kNsCalDav, "max-date-time"},
      {kNsCalDav, "max-instances"},
      {kNsCalDav, "max-attendees-per-instance"},
      {kNsCalDav, "calendar-home-set"},
      {kNsCalDav, "calendar-user-address-set"},
      {kNsCalDav, "schedule-tag"},
      {kNsCardDav, "supported-address-data"},
      {kNsCardDav, "max-resource-size"},
      {kNsCardDav, "addressbook-home-set"},
      {kNsCalendarServer, "getctag"},
  };
  return kProtected.contains({q.ns, q.name});
}

// Collects the responses of one multistatus answer (RFC 4918 13) for a property selection.
class Multistatus {
 public:
  // What is written goes to `w` in pieces of about kPieceBytes once the answer is that long,
  // so that a long listing is never held whole; a shorter one is sent by send() alone.
  Multistatus(const PropSelection& sel, http::ResponseWriter& w) : sel_(sel), w_(w) {
    // Each requested name once, so that a response costs time linear in the request, and its
    // element name made once for the whole answer.
    names_.reserve(sel.props.size());
    for (const QName& q : sel.props) {
      auto [it, added] = names_.try_emplace(q, elementName(q));
      if (added) requested_.push_back({&it->first, &it->second});
    }
    x_.declaration();
    x_.raw("<D:multistatus ");
    x_.raw(kMultistatusNamespaces);
    x_.raw(">");
    x_.newline();
  }

  // A response with propstats for the resource at `href` (already percent-encoded).
  void addProps(std::string_view href, const std::vector<Property>& available) {
    found_.clear();
    missing_.clear();
    // The server's own list is short (a few dozen at most); the requested names are distinct.
    const auto lookup = [&](const QName& q) -> const Property* {
      for (const auto& p : available)
        if (p.name == q) return &p;
      return nullptr;
    };
    switch (sel_.kind) {
      case PropSelection::Kind::Prop:
      case PropSelection::Kind::AllProp: {
        const bool all = sel_.kind == PropSelection::Kind::AllProp;
        if (all)
          for (const auto& p : available)
            if (p.inAllprop) found_.push_back({&p, &nameOf(p.name)});
        for (const auto& [q, name] : requested_) {
          const Property* p = lookup(*q);
          if (!p) {
            missing_.push_back(name);
          } else if (!all || !p->inAllprop) {
            found_.push_back({p, name});
          }
        }
        break;
      }
      case PropSelection::Kind::PropName:
        break;
    }

    x_.open("D:response");
    x_.leaf("D:href", href);
    if (sel_.kind == PropSelection::Kind::PropName) {
      x_.open("D:propstat");
      x_.open("D:prop");
      for (const auto& p : available) x_.empty(nameOf(p.name));
      x_.close();
      writeStatus(x_, 200);
      x_.close();
    } else {
      // An empty prop request still gets its (empty) 200 propstat, so that every response
      // carries one.
      if (!found_.empty() || missing_.empty()) {
        x_.open("D:propstat");
        x_.open("D:prop");
        for (const auto& [p, name] : found_) {
          if (p->xml.empty()) {
            x_.empty(*name);
          } else {
            x_.open(*name);
            x_.raw(p->xml);
            x_.close();
          }
        }
        x_.close();
        writeStatus(x_, 200);
        x_.close();
      }
      if (!missing_.empty()) {
        x_.open("D:propstat");
        x_.open("D:prop");
        for (const XmlName* name : missing_) x_.empty(*name);
        x_.close();
        writeStatus(x_, 404);
        x_.close();
      }
    }
    x_.close();
    x_.newline();
    passOn();
  }

  // A response that carries only a status (RFC 4918 14.24), with an optional DAV:error body.
  void addStatus(std::string_view href, int status, std::string_view description,
                 std::string_view errorXml = {}) {
    x_.open("D:response");
    x_.leaf("D:href", href);
    writeStatus(x_, status);
    if (!errorXml.empty()) {
      x_.open("D:error");
      x_.raw(errorXml);
      x_.close();
    }
    if (!description.empty()) x_.leaf("D:responsedescription", description);
    x_.close();
    x_.newline();
    passOn();
  }

  // A PROPPATCH response (RFC 4918 9.2.1): one propstat for each group of properties with its
  // status and, when it names one, the condition as a DAV:error element.
  void addPropstat(std::string_view href, const std::vector<PropOutcome>& outcomes) {
    x_.open("D:response");
    x_.leaf("D:href", href);
    for (const PropOutcome& o : outcomes) {
      if (o.names.empty()) continue;
      x_.open("D:propstat");
      x_.open("D:prop");
      for (const QName& q : o.names) x_.empty(elementName(q));
      x_.close();
      writeStatus(x_, o.status);
      if (!o.errorXml.empty()) {
        x_.open("D:error");
        x_.raw(o.errorXml);
        x_.close();
      }
      if (!o.description.empty()) x_.leaf("D:responsedescription", o.description);
      x_.close();
    }
    x_.close();
    x_.newline();
  }

  // RFC 6578 6.2: the token that a sync-collection answer ends with.
  void addSyncToken(std::string_view token) {
    x_.leaf("D:sync-token", token);
    x_.newline();
  }

  void send() {
    x_.raw("</D:multistatus>");
    x_.newline();
    begin();
    w_.write(x_.finish());
  }

 private:
  static constexpr std::size_t kPieceBytes = 65536;

  void begin() {
    if (begun_) return;
    begun_ = true;
    w_.header().set("Content-Type", std::string(kXmlContentType));
    w_.writeHeader(207);
  }

  void passOn() {
    if (x_.size() < kPieceBytes) return;
    begin();
    w_.write(x_.written());
    x_.clear();
  }

  // The element name of a property, made on its first use in the answer.
  const XmlName& nameOf(const QName& q) {
    auto it = names_.find(q);
    if (it == names_.end()) it = names_.try_emplace(q, elementName(q)).first;
    return it->second;
  }

  const PropSelection& sel_;
  http::ResponseWriter& w_;
  bool begun_ = false;
  // The element names written so far, requested ones first; a node keeps its place.
  std::unordered_map<QName, XmlName, QNameHash> names_;
  std::vector<std::pair<const QName*, const XmlName*>> requested_;
  // What addProps answers for one resource, kept so that each response reuses the space.
  std::vector<std::pair<const Property*, const XmlName*>> found_;
  std::vector<const XmlName*> missing_;
  XmlWriter x_;
};

// One request being served.
class Exchange {
 public:
  Exchange(const DavProtocol& p, std::string_view base, http::ResponseWriter& w, http::Request& r)
      : p_(p), t_(p.traits()), base_(base), w_(w), r_(r) {}

  core::Result<void> serve() {
    auto rel = relativePath(r_.path);
    if (!rel) return core::statusError(404, "not found");
    // Paths are stored and compared as text; a decoded path that is no text names nothing.
    if (!IsUtf8Text(r_.path)) return core::statusError(400, "request path is not valid UTF-8");
    segments_ = core::SegmentCount(*rel);
    const std::string& m = r_.method;
    if (m == "OPTIONS") return options();
    if (m == "PROPFIND") return propfind();
    if (m == "REPORT") return report();
    if (m == "GET" || m == "HEAD") return get(m == "HEAD");
    if (m == "PUT") return put();
    if (m == "DELETE") return remove();
    if (std::find(t_.createMethods.begin(), t_.createMethods.end(), m) != t_.createMethods.end())
      return mkcol();
    if (m == "PROPPATCH") return proppatch();
    if (m == "POST") return post();
    if (m == "COPY" || m == "MOVE" || m == "LOCK" || m == "UNLOCK")
      return core::statusError(501, m + " is not supported");
    return core::statusError(501, "method not supported");
  }

 private:
  // The part of `path` after the base path ("" for the base path itself); nullopt when the
  // path lies outside it.
  std::optional<std::string_view> relativePath(std::string_view path) const {
    if (base_.empty()) return path;
    if (!path.starts_with(base_)) return std::nullopt;
    std::string_view rest = path.substr(base_.size());
    if (!rest.empty() && rest.front() != '/') return std::nullopt;
    return rest;
  }

  // The first segment after the base path, which names the owner.
  std::optional<std::string_view> ownerSegment(std::string_view path) const {
    auto rel = relativePath(path);
    if (!rel) return std::nullopt;
    std::string_view s = *rel;
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    s = s.substr(0, s.find('/'));
    if (s.empty()) return std::nullopt;
    return s;
  }

  // The owner's principal.
  std::optional<std::string> ownerOf(std::string_view path) const {
    auto s = ownerSegment(path);
    if (!s) return std::nullopt;
    return base_ + "/" + std::string(*s) + "/";
  }

  const core::Result<std::string>& principal() {
    if (!principal_) principal_ = p_.principal(r_.ctx);
    return *principal_;
  }

  const core::Result<std::string>& homeSet() {
    if (!homeSet_) homeSet_ = p_.homeSet(r_.ctx);
    return *homeSet_;
  }

  // RFC 5397 3: every resource reports who is asking. The values are the same for most
  // resources of an answer, so each is made once.
  void addCommon(std::vector<Property>& props, std::string_view path, bool writable) {
    if (!commonXml_) {
      const auto& me = principal();
      commonXml_.emplace(CommonXml{me ? hrefXml(*me) : std::string("<D:unauthenticated/>"),
                                   {privilegeSetXml(false), privilegeSetXml(true)}});
    }
    props.push_back(prop(kNsDav, "current-user-principal", commonXml_->principal));
    props.push_back(
        prop(kNsDav, "current-user-privilege-set", commonXml_->privileges[writable], false));
    if (auto owner = ownerOf(path)) {
      if (*owner != lastOwner_) {
        lastOwnerXml_ = hrefXml(*owner);
        lastOwner_ = std::move(*owner);
      }
      props.push_back(prop(kNsDav, "owner", lastOwnerXml_));
    }
  }

  // The root is the collection of the principals (RFC 3744 5.8), where they are searched.
  std::vector<Property> rootProps() {
    static const std::vector<QName> kReports = {
        {std::string(kNsDav), "principal-property-search"},
        {std::string(kNsDav), "principal-search-property-set"}};
    std::vector<Property> props;
    props.push_back(prop(kNsDav, "resourcetype", "<D:collection/>"));
    props.push_back(prop(kNsDav, "supported-report-set", reportSetXml(kReports), false));
    addCommon(props, r_.path, false);
    return props;
  }

  std::vector<Property> principalProps(const std::string& path) {
    std::vector<Property> props;
    props.push_back(prop(kNsDav, "resourcetype", "<D:collection/><D:principal/>"));
    props.push_back(prop(kNsDav, "displayname", textXml(core::LastSegment(path))));
    props.push_back(prop(kNsDav, "principal-URL", hrefXml(path)));
    props.push_back(prop(kNsDav, "principal-collection-set", hrefXml(base_ + "/"), false));
    if (const auto& home = homeSet())
      props.push_back(prop(t_.homeSet.ns, t_.homeSet.name, hrefXml(*home)));
    for (auto& extra : p_.principalExtras(r_.ctx)) props.push_back(std::move(extra));
    addCommon(props, path, false);
    return props;
  }

  // Collections are made only by the configuration, so a home set is read-only.
  std::vector<Property> homeProps(const std::string& path) {
    std::vector<Property> props;
    props.push_back(prop(kNsDav, "resourcetype", "<D:collection/>"));
    addCommon(props, path, false);
    return props;
  }

  std::vector<Property> collectionProps(const CollectionRecord& c) {
    std::vector<Property> props = c.props;
    // RFC 6578 4; the change tag that clients poll is the same value.
    if (!c.syncToken.empty()) {
      props.push_back(prop(kNsDav, "sync-token", textXml(c.syncToken), false));
      props.push_back(prop(kNsCalendarServer, "getctag", textXml(c.syncToken)));
    }
    props.push_back(prop(kNsDav, "supported-report-set", reportSetXml(t_.reports), false));
    addCommon(props, c.path, c.writable);
    if (!c.schedulePrivileges.empty()) {
      for (Property& p : props) {
        if (p.name.ns == kNsDav && p.name.name == "current-user-privilege-set")
          p.xml += c.schedulePrivileges;
      }
    }
    return props;
  }

  // The properties of an object; with `data` the calendar-data / address-data property is
  // added as `req` asks for it (REPORT only, RFC 4791 9.6). Fails when that cannot be written.
  // The objects of an answer differ mostly in their entity tag and data alone, so the list is
  // made again only when the owner, the privileges or which properties there are change, and
  // is valid until the next call.
  core::Result<const std::vector<Property>*> objectProps(const ObjectRecord& o, bool data,
                                                         const DataRequest& req = DataRequest{}) {
    if (data && !o.data) return core::plainError("object has no data");
    const auto owner = ownerSegment(o.path);
    ObjectProps& c = objectProps_;
    if (c.props.empty() || c.hasOwner != owner.has_value() || (owner && c.owner != *owner) ||
        c.writable != o.writable || c.etag.has_value() == o.etag.empty() ||
        c.scheduleTag.has_value() == o.scheduleTag.empty() || c.data.has_value() != data) {
      c.hasOwner = owner.has_value();
      c.owner = owner.value_or("");
      c.writable = o.writable;
      c.etag.reset();
      c.scheduleTag.reset();
      c.data.reset();
      std::vector<Property>& props = c.props;
      props.clear();
      props.push_back(prop(kNsDav, "resourcetype", ""));
      props.push_back(prop(kNsDav, "getcontenttype", textXml(t_.objectContentType)));
      if (!o.etag.empty()) {
        c.etag = props.size();
        props.push_back(prop(kNsDav, "getetag", ""));
      }
      // RFC 6638 3.2.10: asked for by name, not part of allprop.
      if (!o.scheduleTag.empty()) {
        c.scheduleTag = props.size();
        props.push_back(prop(kNsCalDav, "schedule-tag", "", false));
      }
      if (data) {
        c.data = props.size();
        props.push_back(prop(t_.dataProperty.ns, t_.dataProperty.name, "", false));
      }
      addCommon(props, o.path, o.writable);
    }
    if (c.etag) {
      std::string& xml = c.props[*c.etag].xml;
      xml.clear();
      EscapeXmlTo(xml, o.etag);
    }
    if (c.scheduleTag) {
      std::string& xml = c.props[*c.scheduleTag].xml;
      xml.clear();
      EscapeXmlTo(xml, o.scheduleTag);
    }
    if (data) {
      auto text = p_.writeData(*o.data, req);
      if (!text) return core::fail(std::move(text).error());
      std::string& xml = c.props[*c.data].xml;
      xml.clear();
      EscapeXmlTo(xml, *text);
    }
    return &c.props;
  }

  // The href of a member of an answer, percent-encoded into one string that every member reuses:
  // valid until the next call.
  const std::string& hrefOf(std::string_view path) {
    href_.clear();
    core::EscapePathTo(href_, path);
    return href_;
  }

  // RFC 4918 10.2. A PROPFIND with Depth infinity is refused (RFC 4918 9.1): a client asking
  // for that learns it must walk the tree itself. An absent Depth walks down to the
  // collections, as clients that leave the header out for discovery expect.
  core::Result<std::int64_t> depth() const {
    if (!r_.headers.has("Depth")) return kDepthInfinity;
    const std::string v = core::LowerAscii(trim(r_.headers.get("Depth")));
    if (v == "0") return 0;
    if (v == "1") return 1;
    if (v == "infinity") {
      return core::conditionError(403, {std::string(kNsDav), "propfind-finite-depth", ""},
                                  "PROPFIND with Depth infinity is not supported");
    }
    return core::statusError(400, "invalid Depth header");
  }

  core::Result<void> addCollections(Multistatus& ms) {
    auto cols = p_.listCollections(r_.ctx);
    if (!cols) return core::fail(std::move(cols).error());
    for (const auto& c : *cols) ms.addProps(core::EscapePath(c.path), collectionProps(c));
    return core::ok();
  }

  // Root, principal and home set list their members down to the collections; objects are
  // listed only for a PROPFIND on their collection.
  core::Result<void> propfind() {
    auto d = depth();
    if (!d) return core::fail(std::move(d).error());
    auto sel = ParsePropfind(r_.body);
    if (!sel) return core::fail(std::move(sel).error());
    Multistatus ms(*sel, w_);
    const bool deep = *d == kDepthInfinity;
    const std::string& path = r_.path;

    if (segments_ == 0) {
      ms.addProps(core::EscapePath(path), rootProps());
      const auto& me = principal();
      if (*d != 0 && me) {
        ms.addProps(core::EscapePath(*me), principalProps(*me));
        if (deep) {
          const auto& home = homeSet();
          if (!home) return core::fail(home.error());
          ms.addProps(core::EscapePath(*home), homeProps(*home));
          if (auto ok = addCollections(ms); !ok) return ok;
        }
      }
    } else if (segments_ == 1) {
      const auto& me = principal();
      if (!me) return core::fail(me.error());
      if (path == *me) {
        ms.addProps(core::EscapePath(path), principalProps(path));
        if (*d != 0) {
          const auto& home = homeSet();
          if (!home) return core::fail(home.error());
          ms.addProps(core::EscapePath(*home), homeProps(*home));
          for (const std::string& other : p_.otherHomes(r_.ctx))
            ms.addProps(core::EscapePath(other), homeProps(other));
          if (deep) {
            if (auto ok = addCollections(ms); !ok) return ok;
          }
        }
      }
    } else if (segments_ == 2) {
      const auto& home = homeSet();
      if (!home) return core::fail(home.error());
      if (path == *home) {
        ms.addProps(core::EscapePath(path), homeProps(path));
        if (*d != 0) {
          if (auto ok = addCollections(ms); !ok) return ok;
        }
      }
    } else if (segments_ == 3) {
      auto col = p_.getCollection(r_.ctx, path);
      if (!col) return core::fail(std::move(col).error());
      ms.addProps(core::EscapePath(col->path), collectionProps(*col));
      if (*d != 0) {
        // Each member is answered as it is read.
        std::optional<core::Error> failed;
        auto listed = p_.eachObject(r_.ctx, path, withoutData(), [&](ObjectRecord&& o) {
          if (failed) return;
          auto props = objectProps(o, false);
          if (!props) {
            failed = std::move(props).error();
            return;
          }
          ms.addProps(hrefOf(o.path), **props);
        });
        if (!listed) return core::fail(std::move(listed).error());
        if (failed) return core::fail(std::move(*failed));
      }
    } else {
      auto o = p_.getObject(r_.ctx, path, DataRequest{});
      if (!o) return core::fail(std::move(o).error());
      auto props = objectProps(*o, false);
      if (!props) return core::fail(std::move(props).error());
      ms.addProps(core::EscapePath(o->path), **props);
    }
    ms.send();
    return core::ok();
  }

  // The decoded path of a multiget href (RFC 4918 8.3: an absolute URL or a path, resolved
  // against the request path when relative).
  std::optional<std::string> hrefPath(std::string_view href) const {
    auto url = core::ParseUrl(href);
    if (!url) return std::nullopt;
    std::string path = url->path;
    if (path.empty() || !IsUtf8Text(path)) return std::nullopt;
    if (path.front() != '/') {
      const std::string& base = r_.path;
      path = base.substr(0, base.rfind('/') + 1) + path;
    }
    return path;
  }

  // A response for one href that failed: a status error with its message, anything else as 500
  // with the generic text (the detail, a database message say, goes to the log).
  void addFailure(Multistatus& ms, const std::string& href, const core::Error& err) {
    if (err.status()) {
      ms.addStatus(href, err.status()->status, err.text());
      return;
    }
    core::Logf("[dav] %s %s failed for %s: %v", core::EscapeForLog(r_.method),
               core::EscapeForLog(r_.path), core::EscapeForLog(href), err);
    ms.addStatus(href, 500, http::ReasonPhrase(500));
  }

  void addObject(Multistatus& ms, const ObjectRecord& o, bool withData, const std::string& href,
                 const DataRequest& req = DataRequest{}) {
    auto props = objectProps(o, withData, req);
    if (!props) {
      addFailure(ms, href, props.error());
      return;
    }
    ms.addProps(href, **props);
  }

  static DataRequest withoutData() {
    DataRequest req;
    req.wanted = false;
    return req;
  }

  // Whether the answer carries calendar-data or address-data.
  bool asksForData(const PropSelection& sel) const {
    return sel.kind == PropSelection::Kind::Prop &&
           std::find(sel.props.begin(), sel.props.end(), t_.dataProperty) != sel.props.end();
  }

  // Once the request's work budget is spent, the answer ends with what it has, and a 507
  // response for the request URI says that more may match (RFC 5323 2.4, as RFC 6352 8.6.1
  // answers a limit): true when the answer was sent so.
  bool stopShort(Multistatus& ms) {
    const std::string spent = ical::WorkSpent();
    if (spent.empty()) return false;
    ms.addStatus(core::EscapePath(r_.path), 507, "the answer stopped short: it needed " + spent,
                 "<D:number-of-matches-within-limits/>");
    ms.send();
    return true;
  }

  core::Result<void> report() {
    auto rep = ParseReport(r_.body);
    if (!rep) return core::fail(std::move(rep).error());
    if (rep->kind == ReportRequest::Kind::SyncCollection && segments_ == 3)
      return syncCollection(*rep);
    if (rep->kind == ReportRequest::Kind::FreeBusyQuery) return freeBusy(rep->freeBusyRange);
    if ((rep->kind == ReportRequest::Kind::PrincipalPropertySearch ||
         rep->kind == ReportRequest::Kind::PrincipalSearchPropertySet) &&
        segments_ <= 1)
      return principalReport(*rep);
    if (rep->kind != t_.multiget && rep->kind != t_.query) {
      // RFC 3253 3.6: DAV:supported-report precondition.
      return core::conditionError(403, {std::string(kNsDav), "supported-report", ""},
                                  "report not supported");
    }
    const bool withData = asksForData(rep->props);
    rep->props.data.wanted = withData;
    const PropSelection& sel = rep->props;
    Multistatus ms(sel, w_);

    if (rep->kind == t_.multiget) {
      // All hrefs go to the backend in one call, so that it can fetch them together.
      std::vector<std::optional<std::string>> hrefPaths;
      std::vector<std::string> paths;
      hrefPaths.reserve(rep->hrefs.size());
      for (const std::string& href : rep->hrefs) {
        hrefPaths.push_back(hrefPath(href));
        if (hrefPaths.back()) paths.push_back(*hrefPaths.back());
      }
      // Each answer is written as it is read; hrefs that are no paths keep their place.
      std::size_t next = 0, told = 0;
      const auto invalidBefore = [&] {
        for (; next < rep->hrefs.size() && !hrefPaths[next]; ++next)
          ms.addStatus(rep->hrefs[next], 400, "invalid href");
      };
      // Once writing an answer spends the request's work budget, nothing more is written.
      bool stopped = false;
      auto fetched = p_.eachObjectOf(r_.ctx, paths, sel.data, [&](core::Result<ObjectRecord>&& o) {
        if (++told > paths.size() || stopped) return;
        invalidBefore();
        const std::string& encoded = hrefOf(*hrefPaths[next++]);
        if (!o) {
          addFailure(ms, encoded, o.error());
          return;
        }
        addObject(ms, *o, withData, encoded, sel.data);
        stopped = !ical::WorkSpent().empty();
      });
      if (!fetched) return core::fail(std::move(fetched).error());
      if (stopShort(ms)) return core::ok();
      if (told != paths.size())
        return core::plainError("multiget: the backend answered a different number of objects");
      invalidBefore();
      ms.send();
      return core::ok();
    }

    const auto& limit = rep->addressBookQuery.limit;
    if (rep->kind == ReportRequest::Kind::AddressBookQuery && limit && *limit <= 0) {
      ms.send();
      return core::ok();
    }
    // RFC 4791 7.8, RFC 6352 8.6: a query sent to one object answers it when it matches.
    if (segments_ >= 4) {
      auto o = p_.getObject(r_.ctx, r_.path, DataRequest{});
      if (!o) return core::fail(std::move(o).error());
      if (o->data && p_.matchesQuery(*o->data, *rep))
        addObject(ms, *o, withData, hrefOf(o->path), sel.data);
      ms.send();
      return core::ok();
    }
    // Each match is written as it is read.
    std::uint64_t count = 0;
    bool truncated = false;
    // What matched before the budget ran out while matching is answered, as far as it can
    // still be written; once writing spends it, nothing more is written.
    bool stopped = false;
    auto queried = p_.eachQueried(r_.ctx, r_.path, *rep, [&](ObjectRecord&& o) {
      if (stopped) return;
      if (rep->kind == ReportRequest::Kind::AddressBookQuery && limit &&
          count >= static_cast<std::uint64_t>(*limit)) {
        truncated = true;
        return;
      }
      ++count;
      const bool spentMatching = !ical::WorkSpent().empty();
      addObject(ms, o, withData, hrefOf(o.path), sel.data);
      stopped = !spentMatching && !ical::WorkSpent().empty();
    });
    if (!queried) return core::fail(std::move(queried).error());
    if (stopShort(ms)) return core::ok();
    // RFC 6352 8.6.1: a truncated result says so for the request URI.
    if (truncated)
      ms.addStatus(core::EscapePath(r_.path), 507, "result truncated to the requested limit",
                   "<D:number-of-matches-within-limits/>");
    ms.send();
    return core::ok();
  }

  // RFC 3744 9.5: what can be searched. 9.4: the principals that match, on the root that holds
  // them or on the own principal
  // with apply-to-principal-collection-set (without it the principal has no principals below
  // it). Other users' principals answer what the directory holds; the user's own answers as
  // its PROPFIND does, and can also be found by its calendar home set.
  core::Result<void> principalReport(const ReportRequest& rep) {
    const auto& me = principal();
    if (!me) return core::fail(me.error());
    if (segments_ == 1 && r_.path != *me) return core::statusError(404, "not found");
    if (rep.kind == ReportRequest::Kind::PrincipalSearchPropertySet) {
      w_.header().set("Content-Type", std::string(kXmlContentType));
      w_.writeHeader(200);
      w_.write(SearchPropertySetXml());
      return core::ok();
    }
    Multistatus ms(rep.props, w_);
    if (segments_ == 0 || rep.principalSearch.applyToPrincipalCollectionSet) {
      auto entries = p_.principals(r_.ctx);
      if (!entries) return core::fail(std::move(entries).error());
      for (const PrincipalEntry& e : *entries) {
        const bool own = e.Path == *me;
        SearchValues values = SearchValuesOf(e);
        const auto& home = homeSet();
        if (own && home) values.push_back({t_.homeSet, {*home}});
        if (!MatchesSearch(rep.principalSearch, values)) continue;
        std::vector<Property> props = own ? principalProps(e.Path) : std::vector<Property>{};
        for (auto& [name, xml] : DirectoryProperties(e)) {
          const auto& wanted = name;
          const auto known = [&wanted](const Property& p) { return p.name == wanted; };
          if (std::none_of(props.begin(), props.end(), known))
            props.push_back(Property{std::move(name), std::move(xml), true});
        }
        ms.addProps(core::EscapePath(e.Path), props);
      }
    }
    ms.send();
    return core::ok();
  }

  // RFC 6578 3: the members changed since the token, each with the requested properties, the
  // removed ones as 404, then the token to ask with next; a limit that cut the answer short is
  // told by a 507 response for the collection (RFC 6578 3.6). Each member is written as the
  // backend tells it; those that must be read wait, with the known ones after them, until a
  // batch of them is read together.
  core::Result<void> syncCollection(const ReportRequest& rep) {
    const PropSelection& sel = rep.props;
    const bool withData = asksForData(sel);
    // Without data, a member whose tag the sync knows is answered from it; the others are read.
    const auto known = [&](const SyncChange& c) {
      return c.Removed || (!withData && !c.ETag.empty());
    };
    DataRequest req = sel.data;
    req.wanted = withData;
    Multistatus ms(sel, w_);
    const auto answerKnown = [&](const SyncChange& c) {
      if (c.Removed) {
        ms.addStatus(hrefOf(c.Path), 404, "");
        return;
      }
      ObjectRecord o{c.Path, c.ETag, nullptr};
      o.writable = c.Writable;
      addObject(ms, o, false, hrefOf(c.Path));
    };
    std::vector<SyncChange> waiting;
    std::vector<std::string> paths;  // of the waiting members that must be read
    const auto answerWaiting = [&]() -> core::Result<void> {
      if (waiting.empty()) return core::ok();
      std::size_t next = 0, told = 0;
      const auto knownBefore = [&] {
        for (; next < waiting.size() && known(waiting[next]); ++next) answerKnown(waiting[next]);
      };
      auto fetched = p_.eachObjectOf(r_.ctx, paths, req, [&](core::Result<ObjectRecord>&& o) {
        if (++told > paths.size()) return;
        knownBefore();
        const std::string& href = hrefOf(waiting[next++].Path);
        // Gone or hidden since the change was recorded: removed as far as this user knows.
        if (!o && core::IsNotFound(o.error())) {
          ms.addStatus(href, 404, "");
        } else if (!o) {
          addFailure(ms, href, o.error());
        } else {
          addObject(ms, *o, withData, href, sel.data);
        }
      });
      if (!fetched) return fetched;
      if (told != paths.size())
        return core::plainError("sync: the backend answered a different number of objects");
      knownBefore();
      waiting.clear();
      paths.clear();
      return core::ok();
    };
    std::optional<core::Error> failed;
    auto synced =
        p_.eachSyncChange(r_.ctx, r_.path, rep.syncToken, rep.syncLimit, [&](SyncChange&& c) {
          if (failed) return;
          if (known(c) && waiting.empty()) {
            answerKnown(c);
            return;
          }
          if (!known(c)) paths.push_back(c.Path);
          waiting.push_back(std::move(c));
          if (paths.size() < kSyncReadBatch) return;
          if (auto read = answerWaiting(); !read) failed = std::move(read).error();
        });
    if (!synced) return core::fail(std::move(synced).error());
    if (failed) return core::fail(std::move(*failed));
    if (auto read = answerWaiting(); !read) return read;
    if (synced->Truncated)
      ms.addStatus(core::EscapePath(r_.path), 507, "result truncated to the requested limit",
                   "<D:number-of-matches-within-limits/>");
    ms.addSyncToken(synced->Token);
    ms.send();
    return core::ok();
  }

  // RFC 4791 7.10: the busy time as a text/calendar body.
  core::Result<void> freeBusy(const ical::TimeRange& range) {
    auto cal = p_.freeBusy(r_.ctx, r_.path, range);
    if (!cal) return core::fail(std::move(cal).error());
    if (!*cal) return core::plainError("free-busy answer has no data");
    auto text = p_.writeObject(**cal);
    if (!text) return core::fail(std::move(text).error());
    w_.header().set("Content-Type", std::string(t_.objectContentType));
    w_.writeHeader(200);
    w_.write(*text);
    return core::ok();
  }

  core::Result<void> get(bool head) {
    if (segments_ == 3) return getCollection(head);
    DataRequest req;
    req.storedText = true;
    auto o = p_.getObject(r_.ctx, r_.path, req);
    if (!o) return core::fail(std::move(o).error());
    if (o->text.empty()) {
      if (!o->data) return core::plainError("object has no data");
      auto written = p_.writeObject(*o->data);
      if (!written) return core::fail(std::move(written).error());
      o->text = std::move(*written);
    }
    w_.header().set("Content-Type", std::string(t_.objectContentType));
    if (!o->etag.empty()) w_.header().set("ETag", o->etag);
    if (!o->scheduleTag.empty()) w_.header().set("Schedule-Tag", o->scheduleTag);
    if (head) w_.header().set("Content-Length", std::to_string(o->text.size()));
    w_.writeHeader(200);
    if (!head) w_.write(o->text);
    return core::ok();
  }

  // The whole collection as the user may see it, one document of the objects' type. It is
  // written whole before any of it goes out, so that a failure is still answered as one.
  core::Result<void> getCollection(bool head) {
    const std::unique_ptr<ical::Document> doc = p_.collectionDocument();
    auto listed = p_.eachObject(r_.ctx, r_.path, DataRequest{}, [&](ObjectRecord&& o) {
      if (o.data) doc->addObject(*o.data);
    });
    if (!listed) return listed;
    if (auto closed = doc->close(); !closed) return closed;
    w_.header().set("Content-Type", std::string(t_.objectContentType));
    w_.header().set("Content-Disposition",
                    http::AttachmentDisposition(std::string(core::LastSegment(r_.path)) +
                                                std::string(t_.exportExtension)));
    if (head) {
      std::size_t length = 0;
      doc->passOn([&](std::string_view text) { length += text.size(); });
      w_.header().set("Content-Length", std::to_string(length));
      w_.writeHeader(200);
      return core::ok();
    }
    w_.writeHeader(200);
    doc->passOn([&](std::string_view text) { w_.write(text); });
    return core::ok();
  }

  Preconditions preconditions() const {
    const auto joined = [&](std::string_view name) {
      std::string out;
      for (const auto& v : r_.headers.values(name)) {
        if (!out.empty()) out += ", ";
        out += v;
      }
      return out;
    };
    return Preconditions{joined("If-Match"), joined("If-None-Match"),
                         joined("If-Schedule-Tag-Match")};
  }

  core::Result<void> put() {
    // A path ending in "/" names a collection; storing an object there would make the
    // collection list itself as its own member.
    if (r_.path.ends_with('/'))
      return core::statusError(405, "cannot store an object at a collection path");
    // RFC 4791 5.3.2.1, RFC 6352 6.3.2.1: refusals name the precondition that failed.
    const auto refuse = [](const QName& condition, std::string message) {
      return core::conditionError(403, {condition.ns, condition.name, ""}, std::move(message));
    };
    const std::string type = r_.headers.get("Content-Type");
    const std::string mediaType =
        core::LowerAscii(trim(std::string_view(type).substr(0, type.find(';'))));
    // Some clients send no Content-Type at all; their body tells what it is. A type that is
    // given must be one of ours.
    const bool typeFromBody = !r_.headers.has("Content-Type") && bodyBeginsAsOurs();
    if (!typeFromBody && std::find(t_.putMediaTypes.begin(), t_.putMediaTypes.end(), mediaType) ==
                             t_.putMediaTypes.end())
      return refuse(t_.supportedData, std::string(t_.mediaTypeError));
    // RFC 5545 3.1.4 and RFC 6350 3.1: the text is UTF-8; anything else cannot be stored.
    if (!IsUtf8Text(r_.body)) return core::statusError(400, "object is not valid UTF-8 text");
    if (auto limit = maxResourceSize(); limit > 0 && r_.body.size() > limit)
      return refuse(t_.maxResourceSize, "the object is larger than the " + std::to_string(limit) +
                                            " bytes its collection allows");
    auto object = p_.parseObject(r_.body);
    if (!object && object.error().status()) return core::fail(std::move(object).error());
    if (!object) return refuse(t_.validData, object.error().text());
    if (auto prepared = p_.prepareObject(**object); !prepared)
      return core::fail(std::move(prepared).error());
    // The store writes the object once and answers a refusal of the writer with the validData
    // condition (the client's fault).
    auto stored = p_.putObject(r_.ctx, r_.path, *object, preconditions());
    if (!stored) return core::fail(std::move(stored).error());
    // RFC 4791 5.3.4, RFC 6352 6.3.2.3: a strong tag only for the very bytes the client sent.
    // The store writes its own serialisation (property order, letter case, repairs), and a
    // client that gets no tag fetches what was stored.
    if (!stored->etag.empty() && storedAsSent(*stored)) w_.header().set("ETag", stored->etag);
    // RFC 6638 3.2.10: the tag of the copy as stored, which an attendee's own store keeps.
    if (!stored->scheduleTag.empty()) w_.header().set("Schedule-Tag", stored->scheduleTag);
    // RFC 9110 9.3.4: 201 for a new resource, 204 for a replaced one.
    if (stored->created && !stored->path.empty())
      w_.header().set("Location", core::EscapePath(stored->path));
    w_.writeHeader(stored->created ? 201 : 204);
    return core::ok();
  }

  // Whether the body begins as the objects of this protocol do (a byte order mark and blank
  // lines before it, and the letter case, aside).
  bool bodyBeginsAsOurs() const {
    std::string_view body = r_.body;
    if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    while (!body.empty() && (body.front() == '\r' || body.front() == '\n' || body.front() == ' ' ||
                             body.front() == '\t'))
      body.remove_prefix(1);
    return body.size() >= t_.bodyStart.size() &&
           core::LowerAscii(body.substr(0, t_.bodyStart.size())) == core::LowerAscii(t_.bodyStart);
  }

  // Whether the text the store wrote for `stored` is byte for byte the body of the request.
  bool storedAsSent(const ObjectRecord& stored) const {
    if (!stored.data) return false;
    auto text = p_.writeObject(*stored.data);
    return text && *text == r_.body;
  }

  // The max-resource-size of the collection a PUT stores into (RFC 4791 5.3.2.1, RFC 6352
  // 6.3.2.1), 0 for none: when the collection cannot be read, the store's answer to the PUT says
  // why.
  std::uint64_t maxResourceSize() const {
    const std::string parent = r_.path.substr(0, r_.path.rfind('/') + 1);
    const std::int64_t limit = p_.sizeLimit(r_.ctx, parent);
    return limit > 0 ? static_cast<std::uint64_t>(limit) : 0;
  }

  core::Result<void> remove() {
    auto done = p_.deleteResource(r_.ctx, r_.path, segments_, preconditions());
    if (!done) return done;
    w_.writeHeader(204);
    return core::ok();
  }

  // Names, descriptions and colours come from the configuration, so no property can be set;
  // the answer says so per property instead of failing the whole request (RFC 4918 9.2).
  core::Result<void> proppatch() {
    auto names = ParseProppatch(r_.body);
    if (!names) return core::fail(std::move(names).error());
    const std::string& path = r_.path;
    if (segments_ == 1) {
      const auto& me = principal();
      if (!me) return core::fail(me.error());
      if (path != *me) return core::statusError(404, "not found");
    } else if (segments_ == 2) {
      const auto& home = homeSet();
      if (!home) return core::fail(home.error());
      if (path != *home) return core::statusError(404, "not found");
    } else if (segments_ == 3) {
      if (auto col = p_.getCollection(r_.ctx, path); !col)
        return core::fail(std::move(col).error());
    } else if (segments_ >= 4) {
      if (auto o = p_.getObject(r_.ctx, path, DataRequest{}); !o)
        return core::fail(std::move(o).error());
    }
    PropOutcome live{{}, 403, "<D:cannot-modify-protected-property/>", ""};
    PropOutcome configured{{}, 403, "", "properties are set in the server configuration"};
    for (QName& q : *names) (isProtectedProperty(q) ? live : configured).names.push_back(q);
    static const PropSelection kNoSelection;
    Multistatus ms(kNoSelection, w_);
    const std::string href = core::EscapePath(path);
    if (names->empty()) {
      ms.addStatus(href, 200, "");
    } else {
      ms.addPropstat(href, {live, configured});
    }
    ms.send();
    return core::ok();
  }

  core::Result<void> mkcol() {
    if (segments_ != 3)
      return core::statusError(403, "collections can only be created in a home set");
    auto req = ParseMkcol(r_.body);
    if (!req) return core::fail(std::move(req).error());
    auto created = p_.createCollection(r_.ctx, r_.path, *req);
    if (!created) return created;
    w_.writeHeader(201);
    return core::ok();
  }

  core::Result<void> post() {
    auto answer = p_.schedule(r_.ctx, r_.path, r_.body);
    if (!answer) return core::fail(std::move(answer).error());
    w_.header().set("Content-Type", std::string(kXmlContentType));
    w_.writeHeader(200);
    w_.write(*answer);
    return core::ok();
  }

  // RFC 9110 10.2.1: what can succeed on this resource for this user. Collections are made and
  // removed only by the configuration and their properties set there, so MKCOL, MKCALENDAR,
  // PROPPATCH and DELETE of a collection never succeed; objects are written by those who may
  // write the collection.
  core::Result<std::string> allowed() {
    if (segments_ <= 2) return std::string("OPTIONS, PROPFIND");
    if (segments_ == 3) {
      std::string allow = "OPTIONS, GET, HEAD, PROPFIND, REPORT";
      if (p_.takesRequests(r_.ctx, r_.path)) allow += ", POST";
      return allow;
    }
    auto o = p_.getObject(r_.ctx, r_.path, DataRequest{});
    if (o) {
      std::string allow = "OPTIONS, GET, HEAD, PROPFIND, REPORT";
      if (o->writable) allow += ", PUT, DELETE";
      return allow;
    }
    if (!core::IsNotFound(o.error())) return core::fail(std::move(o).error());
    // Nothing here yet: a writer may store an object.
    auto col = p_.getCollection(r_.ctx, r_.path.substr(0, r_.path.rfind('/') + 1));
    return std::string(col && col->writable ? "OPTIONS, PUT" : "OPTIONS");
  }

  core::Result<void> options() {
    auto allow = allowed();
    if (!allow) return core::fail(std::move(allow).error());
    w_.header().set("Allow", *allow);
    // Added, not set: the router may already have put a DAV value of its own here.
    w_.header().add("DAV", std::string(t_.davHeader));
    w_.writeHeader(200);
    return core::ok();
  }

  const DavProtocol& p_;
  const DavTraits& t_;
  std::string base_;
  http::ResponseWriter& w_;
  http::Request& r_;
  int segments_ = 0;
  std::optional<core::Result<std::string>> principal_;
  std::optional<core::Result<std::string>> homeSet_;
  struct CommonXml {
    std::string principal;
    std::string privileges[2];  // read-only, writable
  };
  std::optional<CommonXml> commonXml_;
  std::string lastOwner_;
  std::string lastOwnerXml_;
  // The property list objectProps reuses and what it was made for.
  struct ObjectProps {
    bool hasOwner = false;
    std::string owner;  // the segment that names the owner
    bool writable = false;
    std::optional<std::size_t> etag;  // where getetag, schedule-tag and the data property are
    std::optional<std::size_t> scheduleTag;
    std::optional<std::size_t> data;
    std::vector<Property> props;
  };
  ObjectProps objectProps_;
  std::string href_;
};

// A selection's names looked up by hash: the first property and the first component of each
// upper-case name, by their position in the selection. Made once for each selection of a request
// and object, so that a selection costs time linear in its size and the object's.
class SelectionIndex {
 public:
  // The selected property that names the key of a property list (upper case): the same name,
  // or that name after a vCard group ("ITEM1.EMAIL" for "EMAIL"); the first in the selection
  // when both are there. nullptr when none does.
  const DataProperty* property(const ComponentSelection& sel, const std::string& key) {
    const Names& n = names(sel);
    std::size_t best = sel.props.size();
    if (auto it = n.props.find(key); it != n.props.end()) best = it->second;
    if (const std::size_t dot = key.rfind('.'); dot != std::string::npos && dot + 1 < key.size())
      if (auto it = n.props.find(key.substr(dot + 1)); it != n.props.end())
        best = std::min(best, it->second);
    return best < sel.props.size() ? &sel.props[best] : nullptr;
  }

  // The first child selection of that component name (upper case), or nullptr.
  const ComponentSelection* component(const ComponentSelection& sel, const std::string& name) {
    const Names& n = names(sel);
    auto it = n.comps.find(name);
    return it == n.comps.end() ? nullptr : &sel.comps[it->second];
  }

 private:
  struct Names {
    std::unordered_map<std::string, std::size_t> props;
    std::unordered_map<std::string, std::size_t> comps;
  };

  const Names& names(const ComponentSelection& sel) {
    auto [it, added] = index_.try_emplace(&sel);
    if (added) {
      for (std::size_t i = 0; i < sel.props.size(); ++i)
        it->second.props.try_emplace(ical::UpperName(sel.props[i].name), i);
      for (std::size_t i = 0; i < sel.comps.size(); ++i)
        it->second.comps.try_emplace(ical::UpperName(sel.comps[i].name), i);
    }
    return it->second;
  }

  std::unordered_map<const ComponentSelection*, Names> index_;
};

ical::ComponentPtr selectData(
    const ical::Component& object, const ComponentSelection& sel,
    const std::function<bool(std::string_view component, std::string_view property)>& required,
    SelectionIndex& index) {
  auto out = std::make_shared<ical::Component>();
  out->name = object.name;
  for (const auto& entry : object.props) {
    const std::string& key = entry.first;
    const ical::PropertyList& list = entry.second;
    if (sel.allProps || required(object.name, key)) {
      out->props.emplace(key, list);
      continue;
    }
    const DataProperty* named = index.property(sel, key);
    if (!named) continue;
    ical::PropertyList kept = list;
    if (named->noValue)
      for (ical::Property& p : kept) p.value.clear();
    out->props.emplace(key, std::move(kept));
  }
  for (const ical::ComponentPtr& child : object.children) {
    if (!child) continue;
    if (sel.allComps) {
      out->children.push_back(child);
      continue;
    }
    if (const ComponentSelection* c = index.component(sel, ical::UpperName(child->name)))
      out->children.push_back(selectData(*child, *c, required, index));
  }
  return out;
}

}  // namespace

core::Result<std::string> DavProtocol::schedule(const core::Context&, const std::string&,
                                                std::string_view) const {
  return core::statusError(501, "method not supported");
}

core::Result<ical::ComponentPtr> DavProtocol::freeBusy(const core::Context&, const std::string&,
                                                       const ical::TimeRange&) const {
  return core::conditionError(403, {std::string(kNsDav), "supported-report", ""},
                              "report not supported");
}

ical::ComponentPtr SelectData(
    const ical::Component& object, const ComponentSelection& sel,
    const std::function<bool(std::string_view component, std::string_view property)>& required) {
  SelectionIndex index;
  return selectData(object, sel, required, index);
}

std::string normaliseBasePath(std::string basePath) {
  while (!basePath.empty() && basePath.back() == '/') basePath.pop_back();
  return basePath;
}

void serveDav(const DavProtocol& protocol, std::string_view basePath, http::ResponseWriter& w,
              http::Request& r) {
  // However many objects a request reads, their recurrences, expansions and text comparisons
  // cost it a bounded amount of work.
  const ical::WorkBudget budget;
  Exchange ex(protocol, basePath, w, r);
  auto done = ex.serve();
  if (done) return;
  if (!done.error().status()) {
    core::Logf("[dav] %s %s failed: %v", core::EscapeForLog(r.method), core::EscapeForLog(r.path),
               done.error());
  }
  http::WriteDavErrorAnswer(w, done.error());
}

}  // namespace dav
