#include "dav/caldav.hpp"

#include "dav/webdav.hpp"
#include "dav/xml_writer.hpp"
#include "ical/ical.hpp"

namespace dav {

namespace {

const DavTraits& calDavTraits() {
  static const DavTraits traits{
      .davHeader = "1, 3, calendar-access",
      .allow = "OPTIONS, GET, HEAD, PUT, DELETE, PROPFIND, REPORT, MKCOL, MKCALENDAR",
      .objectContentType = "text/calendar; charset=utf-8",
      .putMediaTypes = {"text/calendar"},
      .mediaTypeError = "content type must be text/calendar",
      .createMethods = {"MKCOL", "MKCALENDAR"},
      .homeSet = {std::string(kNsCalDav), "calendar-home-set"},
      .dataProperty = {std::string(kNsCalDav), "calendar-data"},
      .multiget = ReportRequest::Kind::CalendarMultiget,
      .query = ReportRequest::Kind::CalendarQuery,
      .reports = {{std::string(kNsCalDav), "calendar-multiget"},
                  {std::string(kNsCalDav), "calendar-query"}},
  };
  return traits;
}

ObjectRecord toRecord(CalendarResource r) {
  return ObjectRecord{std::move(r.Path), r.ModTime, r.ContentLength, std::move(r.ETag),
                      std::move(r.Data)};
}

Property calProp(std::string_view ns, std::string_view name, std::string xml) {
  return Property{QName{std::string(ns), std::string(name)}, std::move(xml), true};
}

// RFC 4791 5.2: the properties of a calendar collection.
CollectionRecord toCollection(const CalendarCollection& c) {
  CollectionRecord out;
  out.path = c.Path;
  out.props.push_back(calProp(kNsDav, "resourcetype", "<D:collection/><cal:calendar/>"));
  if (!c.Name.empty()) out.props.push_back(calProp(kNsDav, "displayname", EscapeXml(c.Name)));
  if (!c.Description.empty())
    out.props.push_back(calProp(kNsCalDav, "calendar-description", EscapeXml(c.Description)));
  if (!c.SupportedComponentSet.empty()) {
    XmlWriter x;
    for (const auto& comp : c.SupportedComponentSet) x.empty("cal:comp", {{"name", comp}});
    out.props.push_back(calProp(kNsCalDav, "supported-calendar-component-set", x.finish()));
  }
  out.props.push_back(
      calProp(kNsCalDav, "supported-calendar-data",
              "<cal:calendar-data content-type=\"text/calendar\" version=\"2.0\"/>"));
  if (c.MaxResourceSize > 0)
    out.props.push_back(calProp(kNsCalDav, "max-resource-size", std::to_string(c.MaxResourceSize)));
  return out;
}

class CalDavProtocol final : public DavProtocol {
 public:
  explicit CalDavProtocol(const CalendarBackend& be) : be_(be) {}

  const DavTraits& traits() const override { return calDavTraits(); }

  core::Result<ical::ComponentPtr> parseObject(std::string_view body) const override {
    auto cal = ical::ParseCalendar(body);
    if (!cal) return core::plainError("invalid iCalendar object: " + cal.error().text());
    if (!*cal || (*cal)->name != "VCALENDAR")
      return core::plainError("invalid iCalendar object: expected VCALENDAR");
    return cal;
  }

  core::Result<std::string> writeObject(const ical::Component& object) const override {
    return ical::WriteCalendar(object);
  }

  core::Result<std::string> principal(const core::Context& ctx) const override {
    return be_.CurrentUserPrincipal(ctx);
  }

  core::Result<std::string> homeSet(const core::Context& ctx) const override {
    return be_.CalendarHomeSetPath(ctx);
  }

  // RFC 6638 2.4.1: clients tell from this address whether they organize or attend an event.
  std::vector<Property> principalExtras(const core::Context& ctx) const override {
    auto address = be_.CalendarUserAddress(ctx);
    if (!address) return {};
    XmlWriter x;
    x.leaf("D:href", *address);
    return {calProp(kNsCalDav, "calendar-user-address-set", x.finish())};
  }

  core::Result<std::vector<CollectionRecord>> listCollections(
      const core::Context& ctx) const override {
    auto cals = be_.ListCalendars(ctx);
    if (!cals) return core::fail(std::move(cals).error());
    std::vector<CollectionRecord> out;
    for (const auto& c : *cals) out.push_back(toCollection(c));
    return out;
  }

  core::Result<CollectionRecord> getCollection(const core::Context& ctx,
                                               const std::string& path) const override {
    auto c = be_.GetCalendar(ctx, path);
    if (!c) return core::fail(std::move(c).error());
    return toCollection(*c);
  }

  core::Result<void> createCollection(const core::Context& ctx, const std::string& path,
                                      const MkcolRequest& req) const override {
    CalendarCollection c;
    c.Path = path;
    c.Name = req.displayName;
    c.Description = req.description;
    return be_.CreateCalendar(ctx, c);
  }

  core::Result<std::vector<ObjectRecord>> listObjects(const core::Context& ctx,
                                                      const std::string& path,
                                                      const DataRequest& req) const override {
    return convert(be_.ListCalendarObjects(ctx, path, req));
  }

  core::Result<ObjectRecord> getObject(const core::Context& ctx, const std::string& path,
                                       const DataRequest& req) const override {
    auto o = be_.GetCalendarObject(ctx, path, req);
    if (!o) return core::fail(std::move(o).error());
    return toRecord(std::move(*o));
  }

  std::vector<core::Result<ObjectRecord>> getObjects(const core::Context& ctx,
                                                     const std::vector<std::string>& paths,
                                                     const DataRequest& req) const override {
    std::vector<core::Result<ObjectRecord>> out;
    out.reserve(paths.size());
    for (auto& o : be_.GetCalendarObjects(ctx, paths, req)) {
      if (o) {
        out.push_back(toRecord(std::move(*o)));
      } else {
        out.push_back(core::fail(std::move(o).error()));
      }
    }
    return out;
  }

  core::Result<std::vector<ObjectRecord>> queryObjects(const core::Context& ctx,
                                                       const std::string& path,
                                                       const ReportRequest& report) const override {
    return convert(be_.QueryCalendarObjects(ctx, path, report.calendarQuery));
  }

  core::Result<ObjectRecord> putObject(const core::Context& ctx, const std::string& path,
                                       const ical::ComponentPtr& object,
                                       const Preconditions& pre) const override {
    auto o = be_.PutCalendarObject(ctx, path, object, pre);
    if (!o) return core::fail(std::move(o).error());
    return toRecord(std::move(*o));
  }

  core::Result<void> deleteResource(const core::Context& ctx, const std::string& path, int,
                                    const Preconditions& pre) const override {
    return be_.DeleteCalendarObject(ctx, path, pre);
  }

 private:
  static core::Result<std::vector<ObjectRecord>> convert(
      core::Result<std::vector<CalendarResource>> list) {
    if (!list) return core::fail(std::move(list).error());
    std::vector<ObjectRecord> out;
    out.reserve(list->size());
    for (auto& r : *list) out.push_back(toRecord(std::move(r)));
    return out;
  }

  const CalendarBackend& be_;
};

}  // namespace

CalDAVHandler::CalDAVHandler(const CalendarBackend& backend, std::string basePath)
    : be_(backend), basePath_(normaliseBasePath(std::move(basePath))) {}

void CalDAVHandler::serve(http::ResponseWriter& w, http::Request& r) const {
  const CalDavProtocol protocol(be_);
  serveDav(protocol, basePath_, w, r);
}

}  // namespace dav
