#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "pg/pg.hpp"

// What the account page reads: the collections a user holds, and the stored events that may
// invite them.
namespace store {

// A calendar or address book a user owns or holds a grant on.
struct Membership {
  std::string path;
  std::string name;                      // "" when it has none
  std::string color;                     // calendars only; "" when it has none
  std::string ownerName;                 // users.name of its owner
  std::optional<std::string> grantMode;  // the user's grant; nullopt without one
};

// The calendars `userName` owns or holds a grant on, each once: the own ones first, then by path.
core::Result<std::vector<Membership>> CalendarMemberships(pg::Pool& pool,
                                                          const std::string& userName);
// The same for address books.
core::Result<std::vector<Membership>> AddressBookMemberships(pg::Pool& pool,
                                                             const std::string& userName);

// A stored calendar object in another user's calendar.
struct InvitationCandidate {
  std::string path;
  std::string ownerName;  // users.name of its calendar's owner
  std::string data;       // as stored
};

// At most `limit` objects in calendars that `userName` does not own whose indexed attendees (see
// ObjectIndex) hold `address` (lower case, without "mailto:"): a pre-selection that the caller
// confirms by reading the objects. Events that have not ended come first, then by start and
// path. Objects written behind the server's back are found once indexed, at the next start.
core::Result<std::vector<InvitationCandidate>> InvitationCandidates(pg::Pool& pool,
                                                                    const std::string& userName,
                                                                    const std::string& address,
                                                                    std::int64_t limit);

}  // namespace store
