#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "core/histogram.hpp"
#include "core/result.hpp"
#include "mail/email.hpp"
#include "pg/pg.hpp"
#include "sched/scheduler.hpp"
#include "store/outbox.hpp"

namespace backend {

// The bcrypt comparisons of VerifyUser since the start.
struct VerificationStats {
  std::uint64_t matched = 0;
  std::uint64_t mismatched = 0;     // wrong passwords and unknown users alike
  std::uint64_t failed = 0;         // libxcrypt could not hash with the stored value
  core::HistogramSnapshot seconds;  // how long each comparison took
  bool memo = false;                // server.auth_cache_seconds is above 0
  std::uint64_t memoHits = 0;       // matches the memo answered without bcrypt
};

// What the backend and the layers under it have counted, read for the metrics.
struct Stats {
  pg::PoolStats requestPool;     // the connections of request work
  pg::PoolStats backgroundPool;  // the background workers' own
  VerificationStats verification;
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

}  // namespace backend
