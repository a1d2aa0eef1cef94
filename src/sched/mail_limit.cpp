/*
 * Trims one sender's batch of outbox jobs to the mail allowance. LimitMail counts the mail jobs,
 * reserves that number from the store in a single call, and then removes the mails beyond what was
 * granted, while jobs of other lanes pass through. The drop counter is shared by the whole
 * process, and DroppedMails reads it.
 */
#include "sched/mail_limit.hpp"

#include <algorithm>
#include <atomic>
#include <string_view>

#include "core/logger.hpp"
#include "sched/jobs.hpp"

namespace sched {

namespace {

constexpr std::string_view kMailDropped =
    "WARNING: [scheduling] Mail limit of %d per hour reached for user %s; not mailing %s";

// Relaxed ordering is enough, since the number is a plain tally and no other data is published
// through it.
std::atomic<std::uint64_t> droppedCount{0};

bool isMail(const store::OutboxJob& job) { return job.lane == store::OutboxLane::Mail; }

// Whom a mail job writes to.
std::string recipientOf(const store::OutboxJob& job) {
  const std::optional<OutboxWork> work = FromRow(job);
  if (const auto* invitation = work ? std::get_if<InvitationJob>(&*work) : nullptr)
    return invitation->recipient;
  if (const auto* mail = work ? std::get_if<SchedulingMailJob>(&*work) : nullptr)
    return mail->recipient;
  return {};
}

}  // namespace

core::Result<std::vector<store::OutboxJob>> LimitMail(pg::Pool& pool, const std::string& sender,
                                                      std::vector<store::OutboxJob> jobs,
                                                      std::int64_t perHour) {
  const auto wanted = static_cast<std::int64_t>(std::count_if(jobs.begin(), jobs.end(), isMail));
  if (wanted == 0) return jobs;
  auto granted = store::ReserveMail(pool, sender, wanted, perHour);
  // A failed reservation fails the whole batch, so the caller gets no jobs back, not even the
  // deliveries.
  if (!granted) return core::fail(std::move(granted).error());
  std::int64_t kept = 0;
  std::erase_if(jobs, [&](const store::OutboxJob& job) {
    // The order of the tests matters: kept advances only for mails. With mail, delivery, mail,
    // mail and 2 granted, the first two mails see 0 and 1 and stay, the last sees 2 and goes, and
    // the delivery uses up nothing.
    if (!isMail(job) || kept++ < *granted) return false;
    core::Logf(kMailDropped, perHour, core::EscapeForLog(sender),
               core::EscapeForLog(recipientOf(job)));
    droppedCount.fetch_add(1, std::memory_order_relaxed);
    return true;
  });
  return jobs;
}

std::uint64_t DroppedMails() { return droppedCount.load(std::memory_order_relaxed); }

}  // namespace sched
