#pragma once

// The account page: what a user who opens the server root or their principal in a browser sees
// (their calendars, aggregates and address books with the URLs to give a client, and the
// invitations waiting for their answer).

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "ical/component.hpp"

namespace web {

// One calendar, aggregate or address book as the page lists it.
struct AccountCollection {
  std::string path;   // collection path, base path included, ends in "/"
  std::string name;   // display name; "" shows the last segment of the path
  std::string color;  // as configured; shown only when IsHexColor
  std::string ownerName;
  bool owned = false;      // the user owns it
  bool writable = false;   // the user may store objects in it
  bool aggregate = false;  // an aggregate of other calendars
  std::string feedPath;    // where it is published ("" when it is not)
};

// A stored object in another user's calendar that may invite the user: pre-selected by its text,
// not yet read.
struct InvitationCandidate {
  std::string path;
  std::string ownerName;  // the owner of its calendar
  std::string text;       // as stored
};

// What the page reads (the backend).
class AccountSource {
 public:
  virtual ~AccountSource() = default;
  // The calendars `userName` owns or holds a grant on, then the aggregates they see.
  virtual core::Result<std::vector<AccountCollection>> AccountCalendars(
      const std::string& userName) const = 0;
  // The address books `userName` owns or holds a grant on.
  virtual core::Result<std::vector<AccountCollection>> AccountAddressBooks(
      const std::string& userName) const = 0;
  // At most `limit` stored objects in calendars `userName` does not own whose text may list
  // `address` as an attendee.
  virtual core::Result<std::vector<InvitationCandidate>> InvitationCandidates(
      const std::string& userName, const std::string& address, std::int64_t limit) const = 0;
};

// Stored objects the page reads for invitations, at most.
inline constexpr std::int64_t kMaxInvitations = 100;

// Pages of one user prepared at once, at most; a further load answers 503 with Retry-After.
inline constexpr int kMaxRendersPerUser = 2;

// Whether `value` is "#" followed by 3, 6 or 8 hexadecimal digits (#RGB, #RRGGBB, #RRGGBBAA).
bool IsHexColor(std::string_view value);

// A DTSTART as people read it: "2030-01-15" (a date), "2030-01-15 09:30 UTC",
// "2030-01-15 09:30 (Europe/Berlin)" (with TZID), "2030-01-15 09:30" (floating); seconds only
// when they are not zero. A value of any other form is returned as it stands.
std::string StartText(const ical::Property& start);

// An event waiting for the user's answer.
struct PendingInvitation {
  std::string path;       // of the stored object, which the answer links name
  std::string organizer;  // the user name of its calendar's owner
  std::string summary;    // raw SUMMARY value
  ical::Property start;   // DTSTART (no name without one)
};

// The event of a candidate (read into `cal`) that waits for the answer of `userAddress`: the
// first VEVENT directly inside it that the calendar owner's address (at `emailDomain`)
// organizes, that is not cancelled, and that lists `userAddress` as ATTENDEE with PARTSTAT
// NEEDS-ACTION or none (letter case ignored); nullopt when there is none.
std::optional<PendingInvitation> WaitingInvitation(const ical::Component& cal,
                                                   const InvitationCandidate& candidate,
                                                   const std::string& userAddress,
                                                   std::string_view emailDomain);

// Everything the page shows.
struct AccountView {
  std::string userName;
  std::string address;   // the user's address, as the answer links name the attendee
  std::string siteURL;   // "scheme://host" every URL starts with
  std::string basePath;  // of public_url
  std::vector<AccountCollection> calendars;
  std::vector<AccountCollection> addressBooks;
  std::vector<PendingInvitation> invitations;
  bool moreInvitations = false;  // the search stopped at kMaxInvitations objects
};

// The page, every text escaped, no script. Elements tests and users find: the ids account-url,
// user-name, well-known-caldav, well-known-carddav; list items of the classes calendar,
// address-book and invitation; inside them the classes name, access, caldav-url, feed-url,
// carddav-url, summary, start, organizer, accept and decline.
std::string AccountPage(const AccountView& view);

struct AccountSettings {
  std::string basePath;     // of public_url
  std::string emailDomain;  // users' addresses are <name>@<emailDomain>
};

// The account page of the authenticated user, for GET and HEAD (the router sends browsers
// here); 500 when the database cannot be read, 503 while kMaxRendersPerUser pages of the user
// are being prepared.
class AccountHandler {
 public:
  AccountHandler(const AccountSource& source, AccountSettings settings);
  void serve(http::ResponseWriter& w, http::Request& r) const;

 private:
  void render(http::ResponseWriter& w, http::Request& r, const std::string& user) const;

  const AccountSource& source_;
  AccountSettings settings_;
  std::string contentSecurityPolicy_;
  mutable std::mutex mu_;
  mutable std::map<std::string, int> rendering_;  // pages being prepared, by user
};

}  // namespace web
