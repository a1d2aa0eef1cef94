/*
 * Provides an in-memory backend for calendars and address books, with sample objects to fill it. A
 * test seeds the public maps through the add helpers, lets a handler run a request, and then reads
 * what the operations recorded. Reads are answered from the maps; writes and deletions report an
 * outcome but leave the maps as they are, so a later read does not see them. The operations are
 * const, as they override const interface methods, which is why the recorded state is mutable.
 */
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/path.hpp"
#include "core/result.hpp"
#include "dav/backend.hpp"
#include "dav/names.hpp"
#include "ical/ical.hpp"

namespace dav::testing {

// The properties stand in a different order from the stored form below, so a test can tell a
// rewritten object from one kept byte for byte. The summary holds "&" and "<", which have to be
// escaped inside an XML answer.
inline constexpr char kEvent[] =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:a\r\n"
    "DTSTAMP:20240101T000000Z\r\nDTSTART:20240102T100000Z\r\nSUMMARY:Tea & <cake>\r\n"
    "END:VEVENT\r\nEND:VCALENDAR\r\n";

// kEvent as the store writes it: a PUT of exactly these bytes keeps them.
inline constexpr char kStoredEvent[] =
    "BEGIN:VCALENDAR\r\nPRODID:-//test//EN\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\n"
    "DTSTAMP:20240101T000000Z\r\nDTSTART:20240102T100000Z\r\nSUMMARY:Tea & <cake>\r\n"
    "UID:a\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

// Already in the order the writer uses, so the same text can serve as input and as expected
// output.
inline constexpr char kCard[] =
    "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ada Lovelace\r\nUID:ada\r\nEND:VCARD\r\n";

// Text that does not parse gives a null pointer and no test failure, so pass only text known to
// parse when the result is dereferenced.
inline ical::ComponentPtr MustParseCalendar(const char* text = kEvent) {
  auto c = ical::ParseCalendar(text);
  return c ? *c : nullptr;
}

inline ical::ComponentPtr MustParseCard(const char* text = kCard) {
  auto c = ical::ParseVCard(text);
  return c ? *c : nullptr;
}

// An in-memory store behind both backend interfaces, with the store's messages. Every call is
// recorded as "<Operation> <path>"; `failures` makes the operations on one path fail.
class FakeBackend final : public CalendarBackend, public AddressBookBackend {
 public:
  // Set it before seeding: the add helpers copy it into the paths they build, and later changes do
  // not move existing entries.
  std::string base;  // the base path, "" or e.g. "/dav"
  // Keyed by full path, which for collections ends in a slash and for objects does not. The map's
  // order makes listings come out sorted by path.
  std::map<std::string, CalendarCollection> calendars;
  std::map<std::string, CalendarResource> events;
  std::map<std::string, AddressBookCollection> books;
  std::map<std::string, ContactResource> contacts;
  // Looked up by the exact path, so a collection with and without its final slash are two keys.
  // Consulted by GetCalendar, ListCalendarObjects, the get, put and delete of one calendar object,
  // and GetAddressObject.
  std::map<std::string, core::Error> failures;  // path -> error of any operation on it
  bool shortBatch = false;                      // multigets answer one result too few
  std::vector<PrincipalEntry> principals;       // what ListPrincipals answers

  // The paths of every batch fetch, in call order; each is recorded in `calls` as well.
  mutable std::vector<std::vector<std::string>> batches;

  // Entries are added before an operation decides on its outcome, so failed calls are listed too.
  // Clearing this list between requests does not reset the last... fields.
  mutable std::vector<std::string> calls;
  // Shared by the put and delete operations of calendars and address books; the latest one
  // overwrites it.
  mutable std::optional<Preconditions> lastPre;
  mutable ical::ComponentPtr lastPut;
  mutable std::optional<CalendarQuery> lastCalendarQuery;
  mutable std::optional<AddressBookQuery> lastAddressBookQuery;
  // Whether the last listing, multiget or query wanted the objects' data.
  mutable std::optional<bool> lastWanted;
  // The only trace of a CreateCalendar, which refuses and adds nothing to `calendars`.
  mutable std::optional<CalendarCollection> lastCreatedCalendar;

  // Adds /<user>/calendars/<id>/ (under `base`) and returns its path.
  std::string addCalendar(const std::string& user, const std::string& id, const std::string& name) {
    CalendarCollection c;
    c.Path = base + "/" + user + "/calendars/" + id + "/";
    c.Name = name;
    c.SupportedComponentSet = {"VEVENT", "VTODO"};
    c.Writable = true;
    // With base "/dav", user "alice" and id "work" the key is "/dav/alice/calendars/work/". Adding
    // the same id again replaces the entry.
    calendars[c.Path] = c;
    return c.Path;
  }

  // `collection` has to end in a slash, as the path from addCalendar does, because the file name
  // is appended directly. `etag` includes its quotes, as in "\"5\"".
  std::string addEvent(const std::string& collection, const std::string& file,
                       const std::string& etag) {
    CalendarResource r;
    r.Path = collection + file;
    r.ETag = etag;
    // Each event is parsed from kEvent, so all seeded events share the UID "a" and differ only in
    // path and tag.
    r.Data = MustParseCalendar();
    r.Writable = true;
    events[r.Path] = r;
    return r.Path;
  }

  std::string addBook(const std::string& user, const std::string& id, const std::string& name) {
    AddressBookCollection b;
    b.Path = base + "/" + user + "/addressbooks/" + id + "/";
    b.Name = name;
    // Tests compare this number with the max-resource-size answered, and rely on it for the size
    // cap of PUT.
    b.MaxResourceSize = 1000000;
    // Two entries, in this order, become the two children of supported-address-data.
    b.SupportedAddressData = {{"text/vcard", "3.0"}, {"text/vcard", "4.0"}};
    b.Writable = true;
    books[b.Path] = b;
    return b.Path;
  }

  // Same rule for the slash as in addEvent; the seeded contacts all hold kCard and its UID "ada".
  std::string addContact(const std::string& book, const std::string& file,
                         const std::string& etag) {
    ContactResource r;
    r.Path = book + file;
    r.ETag = etag;
    r.Card = MustParseCard();
    contacts[r.Path] = r;
    return r.Path;
  }

  // --- shared
  core::Result<std::string> CurrentUserPrincipal(const Context& ctx) const override {
    calls.push_back("CurrentUserPrincipal");
    // A missing principal is an error here, whereas user() turns it into an empty name.
    if (!ctx.principal) return core::plainError("no principal in context");
    return *ctx.principal;
  }

  // --- calendars
  core::Result<std::string> CalendarHomeSetPath(const Context& ctx) const override {
    calls.push_back("CalendarHomeSetPath");
    // A principal "/dav/alice/" with base "/dav" gives the user "alice" and so
    // "/dav/alice/calendars/".
    return base + "/" + user(ctx) + "/calendars/";
  }
  core::Result<std::vector<PrincipalEntry>> ListPrincipals(const Context&) const override {
    calls.push_back("ListPrincipals");
    return principals;
  }
  // The context is not consulted: calendars seeded for other users are listed as well.
  core::Result<std::vector<CalendarCollection>> ListCalendars(const Context&) const override {
    calls.push_back("ListCalendars");
    std::vector<CalendarCollection> out;
    for (const auto& [p, c] : calendars) out.push_back(c);
    return out;
  }
  core::Result<CalendarCollection> GetCalendar(const Context&,
                                               const std::string& path) const override {
    calls.push_back("GetCalendar " + path);
    // Checked ahead of the lookup, so a test can make a calendar fail whether or not it exists.
    // The path is taken as given, before a slash is added.
    if (auto f = failure(path)) return core::fail(*f);
    // Accepts the path with or without its final slash, since the keys have one.
    auto it = calendars.find(core::WithTrailingSlash(path));
    if (it == calendars.end()) return core::statusError(404, "calendar not found");
    return it->second;
  }
  core::Result<void> CreateCalendar(const Context&, const CalendarCollection& c) const override {
    calls.push_back("CreateCalendar " + c.Path);
    lastCreatedCalendar = c;
    return core::statusError(403, "calendar creation only via config");
  }
  // An unknown collection gives an empty list and not a 404, as only the parents of the stored
  // objects are compared.
  core::Result<std::vector<CalendarResource>> ListCalendarObjects(
      const Context&, const std::string& path, const DataRequest& req) const override {
    lastWanted = req.wanted;
    calls.push_back("ListCalendarObjects " + path);
    if (auto f = failure(path)) return core::fail(*f);
    return members(events, path);
  }
  core::Result<CalendarResource> GetCalendarObject(const Context&, const std::string& path,
                                                   const DataRequest&) const override {
    calls.push_back("GetCalendarObject " + path);
    if (auto f = failure(path)) return core::fail(*f);
    // No slash is added here: objects are found by their exact path.
    auto it = events.find(path);
    if (it == events.end()) return core::statusError(404, "calendar object not found");
    return it->second;
  }
  // The results come from the interface's own batch method; this override records the request and
  // can drop the last result.
  std::vector<core::Result<CalendarResource>> GetCalendarObjects(
      const Context& ctx, const std::vector<std::string>& paths,
      const DataRequest& req) const override {
    lastWanted = req.wanted;
    calls.push_back("GetCalendarObjects");
    batches.push_back(paths);
    return shorten(CalendarBackend::GetCalendarObjects(ctx, paths, req));
  }
  core::Result<std::vector<CalendarResource>> QueryCalendarObjects(
      const Context&, const std::string& path, const CalendarQuery& q,
      const DataRequest& req) const override {
    lastWanted = req.wanted;
    calls.push_back("QueryCalendarObjects " + path);
    // The filter is recorded but not applied: the answer holds all direct members. A test of the
    // filter has to inspect this copy.
    lastCalendarQuery = q;
    return members(events, path);
  }
  // The answer of FreeBusy, and the range it was last asked for.
  core::Result<ical::ComponentPtr> freeBusy = ical::ComponentPtr{};
  mutable std::optional<ical::TimeRange> lastFreeBusy;
  // Until a test sets `freeBusy`, the answer is a success that holds a null component.
  core::Result<ical::ComponentPtr> FreeBusy(const Context&, const std::string& path,
                                            const ical::TimeRange& range) const override {
    calls.push_back("FreeBusy " + path);
    lastFreeBusy = range;
    return freeBusy;
  }
  core::Result<CalendarResource> PutCalendarObject(const Context&, const std::string& path,
                                                   const ical::ComponentPtr& cal,
                                                   const Preconditions& pre) const override {
    calls.push_back("PutCalendarObject " + path);
    // Recorded ahead of the failure check, so a test can inspect what arrived even when the put is
    // refused.
    lastPre = pre;
    lastPut = cal;
    if (auto f = failure(path)) return core::fail(*f);
    // As the store does: it writes the object and refuses what the writer refuses.
    if (auto text = ical::WriteCalendar(*cal); !text) {
      // The error names the precondition, which a handler can put into its DAV:error body, along
      // with the writer's own message.
      return core::conditionError(403, {std::string(kNsCalDav), "valid-calendar-data", ""},
                                  text.error().text());
    }
    CalendarResource r;
    r.Path = path;
    r.ETag = "\"7\"";
    r.Data = cal;
    // Decides between created and replaced from the seeded events alone. As the object is not
    // stored, a second put to the same new path reports Created again.
    r.Created = !events.contains(path);
    return r;
  }
  core::Result<void> DeleteCalendarObject(const Context&, const std::string& path,
                                          const Preconditions& pre) const override {
    calls.push_back("DeleteCalendarObject " + path);
    lastPre = pre;
    if (auto f = failure(path)) return core::fail(*f);
    // Unlike DeleteAddressObject, which succeeds for any path.
    if (!events.count(path)) return core::statusError(404, "calendar object not found");
    // The event stays in the map, so deleting it twice succeeds twice.
    return core::ok();
  }

  // --- address books
  core::Result<std::string> AddressBookHomeSetPath(const Context& ctx) const override {
    calls.push_back("AddressBookHomeSetPath");
    return base + "/" + user(ctx) + "/addressbooks/";
  }
  // Like ListCalendars, returns the books of all seeded users.
  core::Result<std::vector<AddressBookCollection>> ListAddressBooks(const Context&) const override {
    calls.push_back("ListAddressBooks");
    std::vector<AddressBookCollection> out;
    for (const auto& [p, b] : books) out.push_back(b);
    return out;
  }
  // `failures` has no effect here; leaving the book out of the map is the way to get an error.
  core::Result<AddressBookCollection> GetAddressBook(const Context&,
                                                     const std::string& path) const override {
    calls.push_back("GetAddressBook " + path);
    auto it = books.find(core::WithTrailingSlash(path));
    if (it == books.end()) return core::statusError(404, "address book not found");
    return it->second;
  }
  core::Result<void> CreateAddressBook(const Context&,
                                       const AddressBookCollection& c) const override {
    calls.push_back("CreateAddressBook " + c.Path);
    return core::statusError(403, "address book creation only via config");
  }
  // Refuses even a path that holds no book, so a test must look at `calls` to see that the request
  // got this far.
  core::Result<void> DeleteAddressBook(const Context&, const std::string& path) const override {
    calls.push_back("DeleteAddressBook " + path);
    return core::statusError(403, "address book deletion only via config");
  }
  core::Result<std::vector<ContactResource>> ListAddressObjects(const Context&,
                                                                const std::string& path,
                                                                const DataRequest&) const override {
    calls.push_back("ListAddressObjects " + path);
    return members(contacts, path);
  }
  core::Result<ContactResource> GetAddressObject(const Context&, const std::string& path,
                                                 const DataRequest&) const override {
    calls.push_back("GetAddressObject " + path);
    if (auto f = failure(path)) return core::fail(*f);
    auto it = contacts.find(path);
    if (it == contacts.end()) return core::statusError(404, "address book object not found");
    return it->second;
  }
  // Records the paths as one batch but leaves lastWanted alone.
  std::vector<core::Result<ContactResource>> GetAddressObjects(
      const Context& ctx, const std::vector<std::string>& paths,
      const DataRequest& req) const override {
    calls.push_back("GetAddressObjects");
    batches.push_back(paths);
    return shorten(AddressBookBackend::GetAddressObjects(ctx, paths, req));
  }
  core::Result<std::vector<ContactResource>> QueryAddressObjects(
      const Context&, const std::string& path, const AddressBookQuery& q,
      const DataRequest& req) const override {
    // Among the address book operations, only this one sets lastWanted.
    lastWanted = req.wanted;
    calls.push_back("QueryAddressObjects " + path);
    lastAddressBookQuery = q;
    return members(contacts, path);
  }
  core::Result<ContactResource> PutAddressObject(const Context&, const std::string& path,
                                                 const ical::ComponentPtr& card,
                                                 const Preconditions& pre) const override {
    calls.push_back("PutAddressObject " + path);
    lastPre = pre;
    lastPut = card;
    // Writing the card is the sole check made here: a card without VERSION is refused, and the
    // text itself is thrown away.
    if (auto text = ical::WriteVCard(*card); !text) {
      return core::conditionError(403, {std::string(kNsCardDav), "valid-address-data", ""},
                                  text.error().text());
    }
    ContactResource r;
    r.Path = path;
    // Fixed, and different from the "7" of calendar objects, so a test can tell which operation
    // its tag came from.
    r.ETag = "\"9\"";
    r.Card = card;
    r.Created = !contacts.contains(path);
    return r;
  }
  core::Result<void> DeleteAddressObject(const Context&, const std::string& path,
                                         const Preconditions& pre) const override {
    calls.push_back("DeleteAddressObject " + path);
    lastPre = pre;
    // Neither the path nor the preconditions are checked; a test reads lastPre to see what would
    // have been compared.
    return core::ok();
  }

  // --- sync: the answer `sync` gives, and the token and limit it was asked with
  core::Result<SyncResult> sync = SyncResult{};
  // Shared by both sync operations. An empty second value means that the request gave no limit.
  mutable std::optional<std::pair<std::string, std::optional<std::int64_t>>> lastSync;
  core::Result<SyncResult> SyncCalendar(const Context&, const std::string& path,
                                        const std::string& token,
                                        std::optional<std::int64_t> limit) const override {
    calls.push_back("SyncCalendar " + path);
    lastSync = {token, limit};
    return sync;
  }
  core::Result<SyncResult> SyncAddressBook(const Context&, const std::string& path,
                                           const std::string& token,
                                           std::optional<std::int64_t> limit) const override {
    calls.push_back("SyncAddressBook " + path);
    lastSync = {token, limit};
    return sync;
  }

  // True when some recorded call starts with `op`.
  bool called(const std::string& op) const {
    // A prefix match, so "GetCalendar" also finds "GetCalendarObject ...". Add a space and the
    // path to pin down one operation.
    for (const auto& c : calls)
      if (c.rfind(op, 0) == 0) return true;
    return false;
  }

 private:
  std::string user(const Context& ctx) const {
    std::string p = ctx.principal.value_or("");
    // An empty base matches at position 0 and removes nothing. With base "/dav", "/dav/alice/"
    // becomes "/alice/", and the loops then strip the slashes to leave "alice".
    if (p.rfind(base, 0) == 0) p = p.substr(base.size());
    while (!p.empty() && p.front() == '/') p.erase(0, 1);
    while (!p.empty() && p.back() == '/') p.pop_back();
    return p;
  }

  // Returns a copy, or nothing when the path is not set to fail; callers pass the error on as
  // their own result.
  std::optional<core::Error> failure(const std::string& path) const {
    auto it = failures.find(path);
    if (it == failures.end()) return std::nullopt;
    return it->second;
  }

  template <class R>
  std::vector<R> shorten(std::vector<R> results) const {
    // Three requested paths then give two results, which lets a test see how a handler copes with
    // a batch that does not match its request. An empty batch stays empty.
    if (shortBatch && !results.empty()) results.pop_back();
    return results;
  }

  template <class R>
  static std::vector<R> members(const std::map<std::string, R>& all, const std::string& path) {
    std::vector<R> out;
    // Makes "/alice/calendars/work" and "/alice/calendars/work/" select the same members.
    const std::string dir = core::WithTrailingSlash(path);
    for (const auto& [p, r] : all)
      if (core::ParentPath(p) == dir) out.push_back(r);
    return out;
  }
};

}  // namespace dav::testing
