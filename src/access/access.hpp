#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "core/result.hpp"

// Who may do what (namespace acl, access control): pure decisions over a collection's owner and a
// user's grant, and the directory of what the configuration derives (aggregates, who sees them,
// public feeds, who may log in). Nothing here reads the database.
namespace acl {

inline constexpr std::string_view kModeOwner = "owner";
inline constexpr std::string_view kModeReadWrite = "read-write";
// The mode of anybody reading without a grant of their own: strangers of a public feed, and
// viewers of an aggregate's sources.
inline constexpr std::string_view kModeRead = "read";

enum class Need { Read, Write };

// What a user may do with a collection owned by `ownerName`, holding `grantMode` (nullopt: no
// grant). Ownership is decided by name alone (an owner's own grant is never consulted) and an
// empty name owns nothing. The mode that applies ("owner" or the grant's mode), or the status
// errors 403 "access denied" (no grant) and 403 "read-only access" (`Need::Write` without a
// "read-write" grant; modes are compared exactly).
core::Result<std::string> Decide(std::string_view userName, std::string_view ownerName,
                                 const std::optional<std::string>& grantMode, Need need);

// Whether a mode lets its holder store and delete objects.
bool MayWrite(std::string_view mode);

// The mode an aggregate's viewer reads one of its source calendars with: their own standing
// with that calendar ("owner", or their grant's mode), and "read" for everybody else.
std::string SourceMode(std::string_view userName, std::string_view ownerName,
                       const std::optional<std::string>& grantMode);

// The record of one public feed.
struct Feed {
  std::string InternalPath;  // path of the published calendar or aggregate
  std::string Mode;          // the access entry's ics value; "future-only" limits the feed
};

// A configured user as scheduling knows them.
struct Attendee {
  std::string name;
  std::string address;          // config::UserEmail: lower case, without mailto:
  std::string defaultCalendar;  // path of the calendar deliveries go into; "" when none
};

// The configuration-derived state, built once at start and only read afterwards.
class Directory {
 public:
  // Fails with "aggregate <path> collides with real calendar path" when an aggregate has the
  // path of a configured calendar.
  static core::Result<Directory> Build(const config::Config& cfg);

  // The collection paths of the configuration and the home sets, base path included.
  static std::string CalendarPath(std::string_view base, std::string_view owner,
                                  std::string_view id);
  static std::string AddressBookPath(std::string_view base, std::string_view owner,
                                     std::string_view id);
  static std::string CalendarHome(std::string_view base, std::string_view user);
  static std::string AddressBookHome(std::string_view base, std::string_view user);
  // Where the calendar or aggregate `id` of `owner` is published when its access publishes it.
  static std::string FeedPath(std::string_view base, std::string_view owner, std::string_view id);

  // The aggregate at exactly `path`, or nullptr.
  const config::Aggregate* aggregate(const std::string& path) const;
  // Whether `userName` is the owner of the aggregate at `path` or reached by its access.
  bool canViewAggregate(const std::string& userName, const std::string& path) const;
  // The aggregate paths `userName` sees, in configuration order.
  const std::vector<std::string>& aggregatesOf(const std::string& userName) const;
  // The feed published at `path` ("<base>/public/<owner>/<id>.ics"), or nullptr.
  const Feed* feed(const std::string& path) const;
  // Only users named in the configuration may log in; the rows of removed ones stay.
  bool isConfiguredUser(const std::string& name) const { return users_.contains(name); }
  const std::set<std::string>& configuredUsers() const { return users_; }
  const std::set<std::string>& calendarPaths() const { return calendarPaths_; }
  const std::set<std::string>& addressBookPaths() const { return addressBookPaths_; }

  // The configured user whose address is `address` (lower case, without mailto:; the first of
  // several), or nullptr.
  const Attendee* userByAddress(const std::string& address) const;
  // The configured user of that name, or nullptr.
  const Attendee* userNamed(const std::string& name) const;
  // Every configured user, in configuration order.
  const std::vector<Attendee>& attendees() const { return attendees_; }
  // Whether the calendar at `path` is configured transparent (its items are no busy time).
  bool isTransparent(const std::string& path) const { return transparent_.contains(path); }

 private:
  std::map<std::string, config::Aggregate> aggregates_;
  std::map<std::string, std::vector<std::string>> userAggs_;
  std::map<std::string, Feed> feeds_;
  std::set<std::string> users_;
  std::set<std::string> calendarPaths_;
  std::set<std::string> addressBookPaths_;
  std::vector<Attendee> attendees_;
  std::map<std::string, std::size_t> byAddress_, byName_;  // into attendees_
  std::set<std::string> transparent_;
};

}  // namespace acl
