#pragma once

#include <string>

#include "pg/pg.hpp"

namespace sched {

// Writes an attendee's answer into the organizer's stored copies (RFC 5546 REPLY, carried by a
// store of the attendee's copy): in every calendar of the user `orgEmail` names (by name or
// local part) whose objects hold the VEVENTs with `uid`, the ATTENDEE entries naming
// `attendeeEmail` get PARTSTAT `status`. Each copy is replaced by compare-and-swap on its entity
// tag, re-read and retried a bounded number of times, so no change stored meanwhile is lost.
// Logs what it does with the "[scheduling] ..." lines, failures included. Returns false when the
// database failed on the way (the answer is to be tried again: writing it twice does no harm).
bool PropagateStatusToOrganizer(pg::Pool& pool, const std::string& orgEmail,
                                const std::string& attendeeEmail, const std::string& uid,
                                const std::string& status);

}  // namespace sched
