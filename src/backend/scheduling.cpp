#include "backend/db.hpp"
#include "sched/replies.hpp"

namespace backend {

void DBBackend::startScheduling(const config::Config& cfg) {
  scheduling_ = std::make_unique<sched::Service>(
      pool, [this] { return directory(); },
      sched::Service::Settings{prefix, cfg.Server.EmailDomain, cfg.Server.PublicURL, cfg.SMTP});
}

bool DBBackend::writeBack(const store::OutboxJob& job) const {
  if (job.kind == sched::kDeliverJob) return deliver(job);
  const std::vector<std::string>& a = job.args;
  return sched::PropagateStatusToOrganizer(*pool, a.at(0), a.at(1), a.at(2), a.at(3));
}

}  // namespace backend
