#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "pg/pg.hpp"

// What the account page reads besides the collections a user holds: the stored events that may
// invite them.
namespace store {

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
