/*
 * Gathers the counters of several layers into one value; they are read one after another, so they
 * need not show the same instant.
 */
#include "backend/db.hpp"
#include "sched/mail_limit.hpp"

namespace backend {

metrics::Stats DBBackend::ReadStats() const {
  metrics::Stats s;
  s.requestPool = pool->stats();
  s.backgroundPool = claims->stats();
  s.verification = authenticator->stats();
  s.jobs = background_->stats();
  s.mail = mail::Deliveries();
  s.droppedMails = sched::DroppedMails();
  s.reloaded = reloaded_.load(std::memory_order_relaxed);
  s.reloadFailed = reloadFailed_.load(std::memory_order_relaxed);
  // Without a standby this stays empty, which differs from two zeros.
  if (reads) s.standbyReads = std::pair{reads->servedReads(), reads->declinedReads()};
  s.due = store::CountDue(*statsPool);
  return s;
}

}  // namespace backend
