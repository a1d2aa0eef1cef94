#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "access/access.hpp"
#include "config/config.hpp"
#include "core/error.hpp"
#include "core/result.hpp"
#include "store/collections.hpp"

// The one place a collection is opened for a request: who asks, for which collection and what
// they need decide which view they get, or the status the client is answered with. Everything
// that reads or writes a collection's members starts from a view and never decides access again.
namespace view {

// How a user holds a collection. Any grant other than read-write only reads.
enum class Mode { Owner, ReadWrite, Read };

// The mode of a stored grant ("owner", "read-write", anything else reads).
Mode ModeOf(std::string_view grantMode);
// "owner", "read-write" or "read".
std::string_view NameOf(Mode mode);
// Whether the holder may store and delete members.
inline bool MayWrite(Mode mode) { return mode != Mode::Read; }
// Whether the holder sees every object whole; a reader sees what the privacy filter leaves.
inline bool SeesWhole(Mode mode) { return mode != Mode::Read; }

// The mode `userName` holds a collection of `ownerName` with, holding `grantMode` (nullopt: no
// grant): "owner" by name alone (an empty name owns nothing), else the grant's, else reading as
// anybody does. The account page and an aggregate's sources are shown so.
Mode HeldMode(std::string_view userName, std::string_view ownerName,
              const std::optional<std::string>& grantMode);

enum class Kind { Calendar, AddressBook };

// What a request does with the collection.
enum class Need {
  Read,   // list, get, query, sync
  Write,  // store or delete members
  // Read one member as stored, for an invited attendee's answer: the answering page checks that
  // the user is listed in the event, so no grant is asked for and the view sees it whole.
  Answer,
  // Read as a stranger through a public feed: the configuration published the collection.
  Publish,
};

// A stored calendar as the requester holds it.
struct CalendarView {
  std::int64_t id = 0;  // calendars.id
  std::string path;     // with a trailing "/"
  std::string ownerName;
  Mode mode = Mode::Read;
  bool whole = false;  // the requester sees its objects whole
};

// One source calendar of an aggregate as the requester holds it.
struct AggregateSource {
  std::string sourceId;  // the configuration's id of the source
  // The source as a calendar; its id is 0 when it is not stored (or could not be looked up:
  // `failure`).
  CalendarView calendar;
  std::string hrefPrefix;              // what replaces the source's path before a file name
  std::optional<core::Error> failure;  // why the source could not be looked up
};

// An aggregate: read-only, its members those of its sources.
struct AggregateView {
  std::string path;
  // The directory's record; it keeps the directory it comes from, which a reload may replace
  // meanwhile.
  std::shared_ptr<const config::Aggregate> aggregate;
  std::vector<AggregateSource> sources;  // in configuration order
};

// A stored address book as the requester holds it. Contacts have no private parts: whoever may
// read the book sees them whole.
struct AddressBookView {
  std::int64_t id = 0;  // addressbooks.id
  std::string path;     // with a trailing "/"
  std::string ownerName;
  Mode mode = Mode::Read;
};

using View = std::variant<CalendarView, AggregateView, AddressBookView>;

// The separator of an aggregate member's name: "<source id>__<file name>".
inline constexpr std::string_view kItemSeparator = "__";

// What is stored of collections, as Open asks it.
class Facts {
 public:
  struct Collection {
    std::int64_t id = 0;
    std::string ownerName;
  };
  virtual ~Facts() = default;
  // The stored collection of that kind at exactly `path`.
  virtual core::Result<std::optional<Collection>> find(Kind kind,
                                                       const std::string& path) const = 0;
  // The mode of `userName`'s grant on the collection.
  virtual core::Result<std::optional<std::string>> grantMode(Kind kind, std::int64_t id,
                                                             const std::string& userName) const = 0;
  // The stored collections of that kind `userName` owns or holds a grant on, read at once, each
  // once: the own ones first, then by path.
  virtual core::Result<std::vector<store::Holding>> held(Kind kind,
                                                         const std::string& userName) const = 0;
};

// Who asks for what.
struct Request {
  std::string user;  // "" for nobody
  std::string path;  // the collection's path; a trailing "/" is added
  Kind kind = Kind::Calendar;
  Need need = Need::Read;
};

// Opens the collection at `request.path` for `request.user`. A calendar path the directory
// names as an aggregate opens the aggregate. The statuses:
//   calendars: 404 "calendar not found", 403 "access denied" (no grant), 403 "read-only access"
//   (Write without a read-write grant); a calendar published but not stored is a plain error;
//   aggregates: 403 "access denied to aggregate" (Read by a user it is not shown to),
//   403 "aggregates are read-only" (Write, whoever asks), 404 "calendar not found" (Answer);
//   address books: 404 "address book not found" and the calendars' 403s.
// A failed lookup is its error, except for an aggregate's sources (see AggregateSource::failure),
// whose grants are looked up as well as can be (a failed one reads).
core::Result<View> Open(const Facts& facts, const std::shared_ptr<const acl::Directory>& directory,
                        std::string_view basePath, Request request);

// One collection of OpenHeld: its view and what listings show of it.
struct HeldView {
  View view;  // a CalendarView or an AddressBookView
  std::string name;
  std::string description;
  std::string color;
};

// The stored collections of `kind` that `user` owns or holds a grant on (Facts::held, one look-up
// for all), each with the view that Open gives it for `need`; those Open refuses are left out.
// Aggregates are not among them.
core::Result<std::vector<HeldView>> OpenHeld(const Facts& facts, const std::string& user, Kind kind,
                                             Need need);

}  // namespace view
