#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "pg/pg.hpp"
#include "store/outbox.hpp"

// How much mail one user can make the server send: a store that would mail more than the user's
// allowance still succeeds, and the mails beyond it are dropped before they reach the outbox.
namespace sched {

// Keeps of `jobs` every job but the mails beyond what `sender` may still queue (at most
// `perHour` per clock hour, and at most `perHour` of theirs waiting in the outbox); each mail
// left out is logged as a WARNING and counted (DroppedMails).
core::Result<std::vector<store::OutboxJob>> LimitMail(pg::Pool& pool, const std::string& sender,
                                                      std::vector<store::OutboxJob> jobs,
                                                      std::int64_t perHour);

// The mails LimitMail left out in this process.
std::uint64_t DroppedMails();

}  // namespace sched
