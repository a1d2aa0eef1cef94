/*
 * Lets the generic WebDAV code serve calendars: a protocol object translates between its
 * collection and object records and the types of a CalendarBackend. For a request, serve builds
 * that object and hands it to serveDav, which calls back through the DavProtocol interface. Bodies
 * become component trees in parseObject, prepareObject checks and completes a tree, and the
 * backend reads and stores it. On the way out, trees are expanded, reduced and written as
 * iCalendar text, and collections become ready-made XML properties. The protocol object keeps no
 * state of its own beyond references to the backends and limits.
 */
#include "dav/caldav.hpp"

#include <cctz/time_zone.h>

#include <algorithm>
#include <ctime>
#include <iterator>

#include "core/path.hpp"
#include "core/url.hpp"
#include "dav/adapter.hpp"
#include "dav/webdav.hpp"
#include "dav/xml_writer.hpp"
#include "ical/budget.hpp"
#include "ical/expand.hpp"
#include "ical/ical.hpp"

namespace dav {

namespace {

// Goes into the head that collectionDocument builds; iCalendar requires a PRODID in a VCALENDAR.
constexpr std::string_view kExportProdId = "-//velmorin//Export//EN";

// The table is a function-local static: it is built on the first call, with initialisation guarded
// by the language against concurrent callers, and the returned reference stays valid while
// requests are served.
const DavTraits& calDavTraits() {
  static const DavTraits traits{
      .davHeader = "1, 3, calendar-access, calendar-auto-schedule",
      .objectContentType = "text/calendar; charset=utf-8",
      .exportExtension = ".ics",
      .putMediaTypes = {"text/calendar"},
      .bodyStart = "BEGIN:VCALENDAR",
      .mediaTypeError = "content type must be text/calendar",
      .supportedData = {std::string(kNsCalDav), "supported-calendar-data"},
      .validData = {std::string(kNsCalDav), "valid-calendar-data"},
      .maxResourceSize = {std::string(kNsCalDav), "max-resource-size"},
      .createMethods = {"MKCOL", "MKCALENDAR"},
      .homeSet = {std::string(kNsCalDav), "calendar-home-set"},
      .dataProperty = {std::string(kNsCalDav), "calendar-data"},
      .multiget = ReportRequest::Kind::CalendarMultiget,
      .query = ReportRequest::Kind::CalendarQuery,
      .reports = {{std::string(kNsCalDav), "calendar-multiget"},
                  {std::string(kNsCalDav), "calendar-query"},
                  {std::string(kNsCalDav), "free-busy-query"},
                  {std::string(kNsDav), "sync-collection"}},
  };
  return traits;
}

// The component types a calendar collection holds (supported-calendar-component-set).
constexpr std::string_view kStorableComponents[] = {"VEVENT", "VTODO", "VJOURNAL"};

// Wraps a CalDAV precondition name in a 403 answer, so a client can tell from the element which
// rule its object broke. The message is the text for people.
auto refuseObject(std::string_view condition, std::string message) {
  return core::conditionError(403, {std::string(kNsCalDav), std::string(condition), ""},
                              std::move(message));
}

// RFC 4791 4.1 and 5.3.2.1: one calendar object resource holds the components of one type that
// the collection supports, all with one UID (a master and its overrides).
core::Result<void> checkCalendarObject(const ical::Component& cal) {
  // Both start empty and are fixed by the first component that supplies them; later components are
  // compared with them. A VEVENT with UID a and an override with UID a pass, while a further
  // VEVENT with UID b is refused.
  std::string type;
  std::string uid;
  int masters = 0;
  for (const ical::ComponentPtr& child : cal.children) {
    // Time zones are supporting data and do not count as content, so a calendar holding just a
    // VTIMEZONE leaves type empty and is refused after the loop. The null test has to come first
    // because the name is read through the pointer.
    if (!child || child->name == "VTIMEZONE") continue;
    if (std::find(std::begin(kStorableComponents), std::end(kStorableComponents), child->name) ==
        std::end(kStorableComponents))
      return refuseObject(
          "supported-calendar-component",
          child->name + " components are not supported; use VEVENT, VTODO or VJOURNAL");
    // The first storable component sets the type, so the comparison below can fail from the second
    // one on: VEVENT followed by VTODO is refused.
    if (type.empty()) type = child->name;
    if (child->name != type)
      return refuseObject("valid-calendar-object-resource",
                          "a calendar object holds components of one type only");
    // A missing UID is the writer's refusal (valid-calendar-data).
    if (const ical::Property* id = child->prop("UID")) {
      // The first UID found need not be on the first component; whichever component brings it, the
      // ones after it are held to it.
      if (uid.empty()) uid = id->value;
      if (id->value != uid)
        return refuseObject("valid-calendar-object-resource",
                            "all components of a calendar object share one UID");
    }
    // The counter rises only for components without RECURRENCE-ID, since && skips the increment
    // otherwise. A master with two overrides counts 1 and passes; a second master makes it 2 and
    // is refused. Overrides without a master count 0 and pass, as when someone is invited to
    // single instances of a series.
    if (!child->prop("RECURRENCE-ID") && ++masters > 1)
      return refuseObject("valid-calendar-object-resource",
                          "a calendar object holds one component without RECURRENCE-ID");
  }
  // Still empty means that the loop met no storable component: the calendar had no children, or
  // nothing but time zones.
  if (type.empty())
    return refuseObject("supported-calendar-component",
                        "the calendar holds no VEVENT, VTODO or VJOURNAL component");
  return core::ok();
}

// RFC 5545 3.8.7.2: DTSTAMP is required; clients that leave it out get the time of the store,
// as the UTC date-time form demands.
void fillMissingStamps(ical::Component& cal) {
  for (const ical::ComponentPtr& child : cal.children) {
    // A DTSTAMP the client sent is kept. The const covers the pointer and not the component, so
    // set below changes the caller's tree in place.
    if (!child || child->name == "VTIMEZONE" || child->prop("DTSTAMP")) continue;
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    // gmtime_r fills the local tm, whereas gmtime would share one static buffer between threads.
    // UTC is needed because the format below ends in Z.
    gmtime_r(&now, &tm);
    char stamp[32];
    // 5 March 2024, 14:07:09 UTC becomes 20240305T140709Z: 16 characters and the terminator, well
    // within the 32 bytes.
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    child->set("DTSTAMP", stamp);
  }
}

// The xml argument is taken as finished markup. Callers must escape free text with EscapeXml or
// build the value with XmlWriter before passing it.
Property calProp(std::string_view ns, std::string_view name, std::string xml) {
  return Property{QName{std::string(ns), std::string(name)}, std::move(xml), true};
}

// RFC 4791 5.2: the properties of a calendar collection.
CollectionRecord toCollection(const CalendarCollection& c) {
  // Optional properties are left out when the backend gives no value, instead of being sent empty.
  // The fragments use the prefixes D and cal without declaring them, so the document they are
  // placed in must bind both.
  CollectionRecord out;
  out.path = c.Path;
  out.writable = c.Writable;
  out.syncToken = c.SyncToken;
  out.maxResourceSize = c.MaxResourceSize;
  using Kind = CalendarCollection::Kind;
  // The scheduling boxes are collections but not cal:calendar, which keeps clients from showing
  // them as ordinary calendars. A kind other than Inbox and Outbox is reported as a calendar.
  out.props.push_back(calProp(kNsDav, "resourcetype",
                              c.Box == Kind::Inbox    ? "<D:collection/><cal:schedule-inbox/>"
                              : c.Box == Kind::Outbox ? "<D:collection/><cal:schedule-outbox/>"
                                                      : "<D:collection/><cal:calendar/>"));
  // RFC 6638 2.3, 9.1: what the owner may do with a box beside reading it.
  if (c.Box != Kind::Calendar) {
    // Builds one D:privilege element for each name, the form WebDAV access control uses. The views
    // in the temporary vectors point at string literals, so they stay valid through the loop.
    XmlWriter x;
    for (std::string_view p :
         c.Box == Kind::Inbox
             ? std::vector<std::string_view>{"cal:schedule-deliver", "cal:schedule-deliver-invite",
                                             "cal:schedule-deliver-reply",
                                             "cal:schedule-query-freebusy"}
             : std::vector<std::string_view>{"cal:schedule-send", "cal:schedule-send-invite",
                                             "cal:schedule-send-reply",
                                             "cal:schedule-send-freebusy"}) {
      x.open("D:privilege");
      x.empty(p);
      x.close();
    }
    out.schedulePrivileges = x.finish();
  }
  // The path is percent-escaped because it becomes a URL inside D:href; a space in it would
  // otherwise make the link invalid.
  if (!c.DefaultCalendar.empty()) {
    XmlWriter x;
    x.leaf("D:href", core::EscapePath(c.DefaultCalendar));
    out.props.push_back(calProp(kNsCalDav, "schedule-default-calendar-URL", x.finish()));
  }
  // Transparency tells whether a calendar's events count as busy time: opaque ones do, transparent
  // ones do not. It has no meaning for the scheduling boxes, so they go without it.
  if (c.Box == Kind::Calendar) {
    out.props.push_back(calProp(kNsCalDav, "schedule-calendar-transp",
                                c.Transparent ? "<cal:transparent/>" : "<cal:opaque/>"));
  }
  // Name and description are free text and must be escaped before they enter the markup: R&D is
  // sent as R&amp;D.
  if (!c.Name.empty()) out.props.push_back(calProp(kNsDav, "displayname", EscapeXml(c.Name)));
  if (!c.Description.empty())
    out.props.push_back(calProp(kNsCalDav, "calendar-description", EscapeXml(c.Description)));
  // With an empty set the property is omitted, which RFC 4791 5.2.3 defines as accepting all
  // component types.
  if (!c.SupportedComponentSet.empty()) {
    XmlWriter x;
    for (const auto& comp : c.SupportedComponentSet) x.empty("cal:comp", {{"name", comp}});
    out.props.push_back(calProp(kNsCalDav, "supported-calendar-component-set", x.finish()));
  }
  out.props.push_back(
      calProp(kNsCalDav, "supported-calendar-data",
              "<cal:calendar-data content-type=\"text/calendar\" version=\"2.0\"/>"));
  // Zero or a negative number is not advertised as a limit, since a client would read 0 as a ban
  // on any object. The raw value is still in out.maxResourceSize.
  if (c.MaxResourceSize > 0)
    out.props.push_back(calProp(kNsCalDav, "max-resource-size", std::to_string(c.MaxResourceSize)));
  // RFC 4791 5.2.6-5.2.8: what a query may name and how far one item is expanded.
  out.props.push_back(calProp(kNsCalDav, "min-date-time", std::string(kMinDateTime)));
  out.props.push_back(calProp(kNsCalDav, "max-date-time", std::string(kMaxDateTime)));
  // Taken from the ical constant, not from a second literal, so a change of the constant shows up
  // in the property as well.
  out.props.push_back(calProp(kNsCalDav, "max-instances", std::to_string(ical::kMaxInstances)));
  return out;
}

// Connects DavProtocol to a CalendarBackend. It owns nothing: the backends and the limits must
// outlive it, which holds in serve, where it lives on the stack for one request. Most methods
// forward a call and convert the result through the adapter helpers; the calendar rules sit in
// prepareObject, writeData, takesRequests and schedule.
class CalDavProtocol final : public DavProtocol {
 public:
  CalDavProtocol(const CalendarBackend& be, const AddressBookBackend* books,
                 const ObjectLimits& limits)
      : be_(be), books_(books), limits_(limits) {}

  const DavTraits& traits() const override { return calDavTraits(); }

  // An object past the object limits breaks no rule of iCalendar but one of this server's
  // calendar collections, so it is refused with valid-calendar-object-resource.
  core::Result<ical::ComponentPtr> parseObject(std::string_view body) const override {
    // schedule parses its body here too, so the same object limits apply to a scheduling request
    // as to a stored object.
    return adapter::ReadObject(ical::ParseCalendarWithin(body, limits_.parseLimits()), "iCalendar",
                               "VCALENDAR",
                               {std::string(kNsCalDav), "valid-calendar-object-resource"});
  }

  core::Result<void> prepareObject(ical::Component& object) const override {
    // The check comes before the changes below, so a refused object is handed back as it was
    // parsed.
    if (auto checked = checkCalendarObject(object); !checked)
      return core::fail(std::move(checked).error());
    // RFC 4791 4.1: a calendar object resource carries no iTIP method.
    object.props.erase("METHOD");
    fillMissingStamps(object);
    return core::ok();
  }

  core::Result<std::string> writeObject(const ical::Component& object) const override {
    return ical::WriteCalendar(object);
  }

  // RFC 4791 9.6: expansion or the limited recurrence set first (floating times and DATEs in
  // the request's zone, else UTC: no calendar has a zone of its own), then the selection, which
  // keeps exactly what it names (RFC 4791 9.6.1: no DTSTAMP unless asked for). What is left may
  // hold no component at all (an expansion without instances in its range, a selection without
  // components); it is written as the calendar's head alone.
  core::Result<std::string> writeData(const ical::Component& object,
                                      const DataRequest& req) const override {
    // An unknown or missing zone name falls back to UTC. A floating 20240305T090000 then means
    // 09:00 UTC; with Europe/Berlin as the request's zone it means 08:00 UTC.
    const cctz::time_zone zone = ical::ZoneNamed(req.timeZone).value_or(cctz::utc_time_zone());
    // Owns the reduced calendar, if one is made. It is declared outside the branches because whole
    // refers into it until the text is written.
    ical::ComponentPtr instances;
    // Expansion takes precedence: if a request carries both settings, limitRecurrenceSet is not
    // looked at.
    if (req.expand) {
      auto expanded = ical::ExpandCalendar(object, *req.expand, zone);
      if (!expanded) return core::fail(std::move(expanded).error());
      instances = std::move(*expanded);
    } else if (req.limitRecurrenceSet) {
      instances = ical::LimitRecurrenceSet(object, *req.limitRecurrenceSet, zone);
    }
    // From here on the code need not know whether the recurrence was touched. Without expansion or
    // limiting this is the caller's object itself, not a copy.
    const ical::Component& whole = instances ? *instances : object;
    // The callback can keep properties the request did not name. Here it keeps none, unlike the
    // address book side, where VERSION stays. The selected tree is a temporary that lives until
    // WriteSelection has returned its text.
    if (req.select) {
      return ical::WriteSelection(*SelectData(
          whole, *req.select, [](std::string_view, std::string_view) { return false; }));
    }
    std::string out;
    if (auto written = ical::WriteFeedPartial(whole, out); !written)
      return core::fail(std::move(written).error());
    // Expansion can turn one stored event into many, such as a daily event over a year into 365 or
    // so, and the output grows with it. The size is known only after writing, so the bytes are
    // charged to the budget here.
    if (req.expand) ical::SpendExpandedBytes(static_cast<std::int64_t>(out.size()));
    return out;
  }

  // Supplies the head for an export that gathers many objects in one calendar. A VCALENDAR must
  // carry both PRODID and VERSION, so both are set before the head is moved into the document.
  std::unique_ptr<ical::Document> collectionDocument() const override {
    ical::Component head;
    head.name = "VCALENDAR";
    head.set("PRODID", std::string(kExportProdId));
    head.set("VERSION", "2.0");
    return std::make_unique<ical::CalendarDocument>(std::move(head));
  }

  core::Result<std::string> principal(const core::Context& ctx) const override {
    return be_.CurrentUserPrincipal(ctx);
  }

  core::Result<std::string> homeSet(const core::Context& ctx) const override {
    return be_.CalendarHomeSetPath(ctx);
  }

  // RFC 6638 2.4: clients tell from the addresses whether they organize or attend an event,
  // and find where scheduling messages arrive and go.
  std::vector<Property> principalExtras(const core::Context& ctx) const override {
    // Failed lookups shorten the list and do not fail the call. If the address is known but the
    // home set is not, the result still holds the address set and the user type, without the two
    // box URLs.
    std::vector<Property> out;
    auto address = be_.CalendarUserAddress(ctx);
    auto me = be_.CurrentUserPrincipal(ctx);
    if (address) {
      XmlWriter x;
      x.leaf("D:href", *address);
      // The principal's path counts as a second address of the user. It is a path and gets
      // escaped, while the address above goes in as the backend gives it.
      if (me) x.leaf("D:href", core::EscapePath(*me));
      out.push_back(calProp(kNsCalDav, "calendar-user-address-set", x.finish()));
    }
    out.push_back(calProp(kNsCalDav, "calendar-user-type", "INDIVIDUAL"));
    if (auto home = be_.CalendarHomeSetPath(ctx)) {
      // The box names are appended directly, so the home path must end in a slash: /u1/cal/ gives
      // /u1/cal/inbox/ and /u1/cal/outbox/. takesRequests compares against the same outbox form,
      // so the two must change together.
      for (const auto& [name, box] : {std::pair{"schedule-inbox-URL", "inbox/"},
                                      std::pair{"schedule-outbox-URL", "outbox/"}}) {
        XmlWriter x;
        x.leaf("D:href", core::EscapePath(*home + box));
        out.push_back(calProp(kNsCalDav, name, x.finish()));
      }
    }
    return out;
  }

  core::Result<std::vector<PrincipalEntry>> principals(const core::Context& ctx) const override {
    return be_.ListPrincipals(ctx);
  }

  std::vector<std::string> otherHomes(const core::Context& ctx) const override {
    // A null books pointer is a normal setup, as the handler's constructor defaults to it. That
    // case and a failed lookup both give an empty list, so the principal can still be listed.
    if (!books_) return {};
    auto home = books_->AddressBookHomeSetPath(ctx);
    if (!home) return {};
    return {std::move(*home)};
  }

  core::Result<std::vector<CollectionRecord>> listCollections(
      const core::Context& ctx) const override {
    return adapter::ToCollections(be_.ListCalendars(ctx), toCollection);
  }

  core::Result<CollectionRecord> getCollection(const core::Context& ctx,
                                               const std::string& path) const override {
    return adapter::ToCollection(be_.GetCalendar(ctx, path), toCollection);
  }

  std::int64_t sizeLimit(const core::Context& ctx, const std::string& path) const override {
    return be_.CalendarSizeLimit(ctx, path);
  }

  core::Result<void> createCollection(const core::Context& ctx, const std::string& path,
                                      const MkcolRequest& req) const override {
    // Only the path, name and description come from the request; the other fields keep the
    // defaults of CalendarCollection.
    CalendarCollection c;
    c.Path = path;
    c.Name = req.displayName;
    c.Description = req.description;
    return be_.CreateCalendar(ctx, c);
  }

  core::Result<std::vector<ObjectRecord>> listObjects(const core::Context& ctx,
                                                      const std::string& path,
                                                      const DataRequest& req) const override {
    // The member pointer tells the adapter which field of the resource holds the component tree;
    // address books pass &ContactResource::Card in its place.
    return adapter::ToRecords(be_.ListCalendarObjects(ctx, path, req), &CalendarResource::Data);
  }

  core::Result<void> eachObject(const core::Context& ctx, const std::string& path,
                                const DataRequest& req,
                                const std::function<void(ObjectRecord&&)>& each) const override {
    // Objects are handed on one at a time and moved, so a large collection need not be held in
    // memory as a list here. The lambda refers to the each parameter, so the backend must not call
    // it after this method has returned.
    return be_.EachCalendarObject(ctx, path, req, [&](CalendarResource&& r) {
      each(adapter::ToRecord(std::move(r), &CalendarResource::Data));
    });
  }

  core::Result<ObjectRecord> getObject(const core::Context& ctx, const std::string& path,
                                       const DataRequest& req) const override {
    return adapter::ToRecord(be_.GetCalendarObject(ctx, path, req), &CalendarResource::Data);
  }

  core::Result<void> eachObjectOf(
      const core::Context& ctx, const std::vector<std::string>& paths, const DataRequest& req,
      const std::function<void(core::Result<ObjectRecord>&&)>& each) const override {
    // The callback receives a Result for each object, so a path that cannot be read can be
    // reported beside those that can, as a multiget answer needs.
    return be_.EachCalendarObjectOf(ctx, paths, req, [&](core::Result<CalendarResource>&& r) {
      each(adapter::ToRecord(std::move(r), &CalendarResource::Data));
    });
  }

  core::Result<void> eachQueried(const core::Context& ctx, const std::string& path,
                                 const ReportRequest& report,
                                 const std::function<void(ObjectRecord&&)>& each) const override {
    // The filter and the wanted data travel separately: calendarQuery decides which objects match,
    // and report.props.data takes the place of the DataRequest in the other reads.
    return be_.EachQueriedCalendarObject(
        ctx, path, report.calendarQuery, report.props.data, [&](CalendarResource&& r) {
          each(adapter::ToRecord(std::move(r), &CalendarResource::Data));
        });
  }

  bool matchesQuery(const ical::Component& object, const ReportRequest& report) const override {
    const CalendarQuery& q = report.calendarQuery;
    // The query's own zone applies to the filter, with the same fallback to UTC as in writeData.
    return ical::MatchesCalendarFilter(object, q.filter,
                                       ical::ZoneNamed(q.timeZone).value_or(cctz::utc_time_zone()));
  }

  core::Result<ObjectRecord> putObject(const core::Context& ctx, const std::string& path,
                                       const ical::ComponentPtr& object,
                                       const Preconditions& pre) const override {
    // The preconditions go to the backend together with the object. Testing them here would leave
    // a gap in which another request could change the stored object before the write.
    return adapter::ToRecord(be_.PutCalendarObject(ctx, path, object, pre),
                             &CalendarResource::Data);
  }

  core::Result<ical::ComponentPtr> freeBusy(const core::Context& ctx, const std::string& path,
                                            const ical::TimeRange& range) const override {
    return be_.FreeBusy(ctx, path, range);
  }

  // Only a path ending in the reserved outbox id asks the backend for the requester's home.
  bool takesRequests(const core::Context& ctx, const std::string& path) const override {
    // Makes /u1/cal/outbox and /u1/cal/outbox/ compare alike.
    const std::string dir = core::WithTrailingSlash(path);
    if (!dir.ends_with("/outbox/")) return false;
    auto home = be_.CalendarHomeSetPath(ctx);
    // The whole path must match, not just its ending: for a requester whose home is /u1/cal/, the
    // path /u2/cal/outbox/ gives false. A failed home lookup also gives false.
    return home && *home + "outbox/" == dir;
  }

  // RFC 6638 5.2: one response per recipient, each with its status and busy time.
  core::Result<std::string> schedule(const core::Context& ctx, const std::string& path,
                                     std::string_view body) const override {
    auto request = parseObject(body);
    // An error that already has an HTTP status, such as a refused precondition, passes through
    // unchanged. One without a status is a plain parse failure, and the next line turns it into a
    // 400 with the parser's text.
    if (!request && request.error().status()) return core::fail(std::move(request).error());
    if (!request) return core::statusError(400, request.error().text());
    auto answers = be_.ScheduleRequest(ctx, path, **request);
    if (!answers) return core::fail(std::move(answers).error());
    XmlWriter x;
    // This is a complete document and not a property fragment, so the root must declare both
    // prefixes used below.
    x.open("cal:schedule-response", {{"xmlns:D", "DAV:"}, {"xmlns:cal", std::string(kNsCalDav)}});
    for (const CalendarBackend::ScheduleAnswer& a : *answers) {
      x.open("cal:response");
      x.open("cal:recipient");
      x.leaf("D:href", a.recipient);
      x.close();
      x.leaf("cal:request-status", a.requestStatus);
      // A recipient without a calendar gets just the request status, which carries the reason.
      if (a.calendar) {
        auto text = ical::WriteCalendar(*a.calendar);
        // One calendar that cannot be written fails the whole answer. No partial XML gets out,
        // because the text is returned only at the end.
        if (!text) return core::fail(std::move(text).error());
        x.leaf("cal:calendar-data", *text);
      }
      x.close();
    }
    x.close();
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n" + x.finish();
  }

  core::Result<SyncEnd> eachSyncChange(const core::Context& ctx, const std::string& path,
                                       const std::string& token, std::optional<std::int64_t> limit,
                                       const EachSyncChange& each) const override {
    return be_.EachCalendarChange(ctx, path, token, limit, each);
  }

  // The segment count is unused here and the path goes to DeleteCalendarObject at whatever depth
  // it has; CardDavProtocol branches on that count.
  core::Result<void> deleteResource(const core::Context& ctx, const std::string& path, int,
                                    const Preconditions& pre) const override {
    return be_.DeleteCalendarObject(ctx, path, pre);
  }

 private:
  // None of these is owned. books_ may be null and is tested before use; limits_ refers to the
  // handler's member, so the protocol must not outlive the handler.
  const CalendarBackend& be_;
  const AddressBookBackend* books_;
  const ObjectLimits& limits_;
};

}  // namespace

// Only a reference to the backend is kept, so it must outlive the handler, and so must books if
// given. The limits are copied. The base path is normalised once here, so serve can pass it on as
// it is.
CalDAVHandler::CalDAVHandler(const CalendarBackend& backend, std::string basePath,
                             const AddressBookBackend* books, ObjectLimits limits)
    : be_(backend),
      basePath_(normaliseBasePath(std::move(basePath))),
      books_(books),
      limits_(limits) {}

// The protocol object is made anew for each request and changes no member of the handler. It is
// gone when serve returns, so serveDav must not keep a reference to it.
void CalDAVHandler::serve(http::ResponseWriter& w, http::Request& r) const {
  const CalDavProtocol protocol(be_, books_, limits_);
  serveDav(protocol, basePath_, w, r);
}

}  // namespace dav
