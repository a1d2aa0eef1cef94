/*
 * Lets the generic WebDAV code serve address books, by translating between its records and the
 * types of an AddressBookBackend. For a request, serve builds a protocol object on the stack and
 * passes it to serveDav, which calls back through the DavProtocol interface. Card bodies are
 * parsed into component trees before the backend stores them, and trees are written back as vCard
 * text, whole or reduced to selected properties. Reads, queries and sync changes are forwarded to
 * the backend, with stored resources converted by the adapter helpers.
 */
#include "dav/carddav.hpp"

#include "dav/adapter.hpp"
#include "dav/webdav.hpp"
#include "dav/xml_writer.hpp"
#include "ical/ical.hpp"

namespace dav {

namespace {

// Built on the first call and shared from then on. Two media types are accepted for a PUT, as
// older clients send text/x-vcard. MKCOL is the sole creation method because CardDAV defines none
// of its own, unlike CalDAV with MKCALENDAR.
const DavTraits& cardDavTraits() {
  static const DavTraits traits{
      .davHeader = "1, 3, addressbook",
      .objectContentType = "text/vcard; charset=utf-8",
      .exportExtension = ".vcf",
      .putMediaTypes = {"text/vcard", "text/x-vcard"},
      .bodyStart = "BEGIN:VCARD",
      .mediaTypeError = "content type must be text/vcard",
      .supportedData = {std::string(kNsCardDav), "supported-address-data"},
      .validData = {std::string(kNsCardDav), "valid-address-data"},
      .maxResourceSize = {std::string(kNsCardDav), "max-resource-size"},
      .createMethods = {"MKCOL"},
      .homeSet = {std::string(kNsCardDav), "addressbook-home-set"},
      .dataProperty = {std::string(kNsCardDav), "address-data"},
      .multiget = ReportRequest::Kind::AddressBookMultiget,
      .query = ReportRequest::Kind::AddressBookQuery,
      .reports = {{std::string(kNsCardDav), "addressbook-multiget"},
                  {std::string(kNsCardDav), "addressbook-query"},
                  {std::string(kNsDav), "sync-collection"}},
  };
  return traits;
}

// The xml argument is inserted as markup, so callers must escape free text or build the value with
// XmlWriter first.
Property cardProp(std::string_view ns, std::string_view name, std::string xml) {
  return Property{QName{std::string(ns), std::string(name)}, std::move(xml), true};
}

// RFC 6352 6.2: the properties of an address book collection.
CollectionRecord toCollection(const AddressBookCollection& c) {
  // The path, the writable flag, the sync token and the size limit are copied as plain fields;
  // what clients read as properties is added to props below, leaving out values the backend does
  // not give.
  CollectionRecord out;
  out.path = c.Path;
  out.writable = c.Writable;
  out.syncToken = c.SyncToken;
  out.maxResourceSize = c.MaxResourceSize;
  // Both types are needed: D:collection makes it a WebDAV collection and crd:addressbook marks it
  // as an address book for clients. The prefixes are not declared here, so the enclosing document
  // must bind them.
  out.props.push_back(cardProp(kNsDav, "resourcetype", "<D:collection/><crd:addressbook/>"));
  // A name such as Friends & Family has to be sent as Friends &amp; Family, or the response would
  // not be well-formed XML.
  if (!c.Name.empty()) out.props.push_back(cardProp(kNsDav, "displayname", EscapeXml(c.Name)));
  if (!c.Description.empty())
    out.props.push_back(cardProp(kNsCardDav, "addressbook-description", EscapeXml(c.Description)));
  // One element for each pair of media type and version, such as text/vcard with 3.0. An empty
  // list omits the property, so that no empty list of formats is announced.
  if (!c.SupportedAddressData.empty()) {
    XmlWriter x;
    for (const auto& t : c.SupportedAddressData)
      x.empty("crd:address-data-type", {{"content-type", t.ContentType}, {"version", t.Version}});
    out.props.push_back(cardProp(kNsCardDav, "supported-address-data", x.finish()));
  }
  // Only a positive limit is announced; 0 would tell clients that no card fits.
  if (c.MaxResourceSize > 0)
    out.props.push_back(
        cardProp(kNsCardDav, "max-resource-size", std::to_string(c.MaxResourceSize)));
  return out;
}

// Connects DavProtocol to an AddressBookBackend, for one request at a time. It owns neither the
// backend nor the limits. prepareObject is not overridden, so cards get the base class's handling
// and none of the calendar checks.
class CardDavProtocol final : public DavProtocol {
 public:
  CardDavProtocol(const AddressBookBackend& be, const ObjectLimits& limits)
      : be_(be), limits_(limits) {}

  const DavTraits& traits() const override { return cardDavTraits(); }

  // CardDAV has no condition for what a collection takes beyond size and data format; a card
  // past the object limits is data this server does not take, so valid-address-data.
  core::Result<ical::ComponentPtr> parseObject(std::string_view body) const override {
    // The limits go into the parser with the body, and the adapter gets the condition to report
    // along with the parser's outcome.
    return adapter::ReadObject(ical::ParseVCardWithin(body, limits_.parseLimits()), "vCard",
                               "VCARD", {std::string(kNsCardDav), "valid-address-data"});
  }

  core::Result<std::string> writeObject(const ical::Component& object) const override {
    return ical::WriteVCard(object);
  }

  // RFC 6352 10.4: the selected properties; VERSION always, the writer refuses a card without.
  core::Result<std::string> writeData(const ical::Component& object,
                                      const DataRequest& req) const override {
    // Without a selection the card is written whole.
    if (!req.select) return ical::WriteVCard(object);
    // The callback is given a property name as its second argument and keeps VERSION even when it
    // was not asked for: a request for FN and EMAIL yields VERSION, FN and EMAIL. The comparison
    // is exact, so it relies on names in upper case.
    return ical::WriteVCard(*SelectData(
        object, *req.select, [](std::string_view, std::string_view p) { return p == "VERSION"; }));
  }

  std::unique_ptr<ical::Document> collectionDocument() const override {
    // vCards have no enclosing object, so an export needs no head, unlike the VCALENDAR that the
    // calendar side builds.
    return std::make_unique<ical::CardDocument>();
  }

  core::Result<std::string> principal(const core::Context& ctx) const override {
    return be_.CurrentUserPrincipal(ctx);
  }

  core::Result<std::string> homeSet(const core::Context& ctx) const override {
    return be_.AddressBookHomeSetPath(ctx);
  }

  core::Result<std::vector<CollectionRecord>> listCollections(
      const core::Context& ctx) const override {
    return adapter::ToCollections(be_.ListAddressBooks(ctx), toCollection);
  }

  core::Result<CollectionRecord> getCollection(const core::Context& ctx,
                                               const std::string& path) const override {
    return adapter::ToCollection(be_.GetAddressBook(ctx, path), toCollection);
  }

  std::int64_t sizeLimit(const core::Context& ctx, const std::string& path) const override {
    return be_.AddressBookSizeLimit(ctx, path);
  }

  core::Result<void> createCollection(const core::Context& ctx, const std::string& path,
                                      const MkcolRequest& req) const override {
    // Fields the request does not carry keep the defaults of AddressBookCollection.
    AddressBookCollection c;
    c.Path = path;
    c.Name = req.displayName;
    c.Description = req.description;
    return be_.CreateAddressBook(ctx, c);
  }

  core::Result<std::vector<ObjectRecord>> listObjects(const core::Context& ctx,
                                                      const std::string& path,
                                                      const DataRequest& req) const override {
    // The member pointer names the field that holds the parsed card, the counterpart of
    // CalendarResource::Data.
    return adapter::ToRecords(be_.ListAddressObjects(ctx, path, req), &ContactResource::Card);
  }

  core::Result<void> eachObject(const core::Context& ctx, const std::string& path,
                                const DataRequest& req,
                                const std::function<void(ObjectRecord&&)>& each) const override {
    // Cards are moved through one by one and not collected in a list here. The lambda refers to
    // each, so the backend may call it only until this method returns.
    return be_.EachAddressObject(ctx, path, req, [&](ContactResource&& r) {
      each(adapter::ToRecord(std::move(r), &ContactResource::Card));
    });
  }

  core::Result<ObjectRecord> getObject(const core::Context& ctx, const std::string& path,
                                       const DataRequest& req) const override {
    return adapter::ToRecord(be_.GetAddressObject(ctx, path, req), &ContactResource::Card);
  }

  core::Result<void> eachObjectOf(
      const core::Context& ctx, const std::vector<std::string>& paths, const DataRequest& req,
      const std::function<void(core::Result<ObjectRecord>&&)>& each) const override {
    // Failures arrive through the callback as well, so one unreadable card need not end a multiget
    // of many.
    return be_.EachAddressObjectOf(ctx, paths, req, [&](core::Result<ContactResource>&& r) {
      each(adapter::ToRecord(std::move(r), &ContactResource::Card));
    });
  }

  core::Result<void> eachQueried(const core::Context& ctx, const std::string& path,
                                 const ReportRequest& report,
                                 const std::function<void(ObjectRecord&&)>& each) const override {
    // The filter picks the cards, while report.props.data says what is wanted of them.
    return be_.EachQueriedAddressObject(
        ctx, path, report.addressBookQuery, report.props.data, [&](ContactResource&& r) {
          each(adapter::ToRecord(std::move(r), &ContactResource::Card));
        });
  }

  bool matchesQuery(const ical::Component& object, const ReportRequest& report) const override {
    // No time zone is involved, unlike in the calendar filter.
    return ical::MatchesCardFilter(object, report.addressBookQuery.filter);
  }

  core::Result<ObjectRecord> putObject(const core::Context& ctx, const std::string& path,
                                       const ical::ComponentPtr& object,
                                       const Preconditions& pre) const override {
    // The backend receives the preconditions with the card, so that the test and the store can be
    // one step.
    return adapter::ToRecord(be_.PutAddressObject(ctx, path, object, pre), &ContactResource::Card);
  }

  core::Result<SyncEnd> eachSyncChange(const core::Context& ctx, const std::string& path,
                                       const std::string& token, std::optional<std::int64_t> limit,
                                       const EachSyncChange& each) const override {
    return be_.EachAddressBookChange(ctx, path, token, limit, each);
  }

  // Only address books (three segments) and contacts (four) can be deleted.
  core::Result<void> deleteResource(const core::Context& ctx, const std::string& path, int segments,
                                    const Preconditions& pre) const override {
    // Segments are counted after the base path: /u1/books/work/ has three and is an address book,
    // /u1/books/work/a.vcf has four and is a contact. Other depths, such as the home set with two,
    // get the 403 below.
    if (segments == 3) return be_.DeleteAddressBook(ctx, path);
    if (segments == 4) return be_.DeleteAddressObject(ctx, path, pre);
    return core::statusError(403, "only address books and contacts can be deleted");
  }

 private:
  // References into the handler and to its backend; both must outlive this object.
  const AddressBookBackend& be_;
  const ObjectLimits& limits_;
};

}  // namespace

// Keeps a reference to the backend, which must outlive the handler, and a copy of the limits. The
// base path is normalised here once, before the first request.
CardDAVHandler::CardDAVHandler(const AddressBookBackend& backend, std::string basePath,
                               ObjectLimits limits)
    : be_(backend), basePath_(normaliseBasePath(std::move(basePath))), limits_(limits) {}

// The protocol object lasts for this call, so nothing in serveDav may hold on to it afterwards.
void CardDAVHandler::serve(http::ResponseWriter& w, http::Request& r) const {
  const CardDavProtocol protocol(be_, limits_);
  serveDav(protocol, basePath_, w, r);
}

}  // namespace dav
