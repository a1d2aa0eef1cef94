#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "auth/verification_stats.hpp"
#include "core/result.hpp"
#include "mail/email.hpp"
#include "pg/pg.hpp"
#include "sched/scheduler.hpp"
#include "store/outbox.hpp"

namespace metrics {

// What the backend and the layers under it have counted, read for each scrape.
struct Stats {
  pg::PoolStats requestPool;     // the connections of request work
  pg::PoolStats backgroundPool;  // the background workers' own
  auth::VerificationStats verification;
  sched::JobStats jobs;
  mail::DeliveryStats mail;
  std::uint64_t droppedMails = 0;
  // Reloads of the configuration that swapped it in, and those that failed.
  std::uint64_t reloaded = 0;
  std::uint64_t reloadFailed = 0;  // invitations left out past smtp.max_mails_per_hour
  // With database.read_url: requests whose reads the standby served, and those it did not.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> standbyReads;
  // The jobs due by lane, counted at the time; an error when the outbox did not answer soon.
  core::Result<store::DueJobs> due = store::DueJobs{};
};

}  // namespace metrics
