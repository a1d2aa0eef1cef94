#pragma once

#include <atomic>

#include "core/result.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace web {

// What readiness asks (the backend): whether the database answers a trivial statement within
// a short deadline of its own.
class DatabasePing {
 public:
  virtual ~DatabasePing() = default;
  virtual core::Result<void> Ping() const = 0;
};

// "<base>/healthz" and "<base>/readyz", for load balancers and service managers, without
// authentication; the router sends it those two paths only. GET and HEAD answer one line of
// text/plain: liveness (healthz) is 200 "ok" whenever the process serves; readiness (readyz) is
// 200 "ready" when the database answers, else 503 "not ready: <reason>", where the reason is
// the pool's own text (a deadline, or "database unavailable: " and the outage, such as "too
// many connections"), or "database unavailable" for anything else (what the database said goes
// to the log, once each time readiness is lost). Other methods: 405 with Allow.
class HealthHandler {
 public:
  explicit HealthHandler(const DatabasePing& db);
  void serve(http::ResponseWriter& w, http::Request& r) const;

 private:
  const DatabasePing& db_;
  // Whether the last readiness answer was 200, so that a database that stays down is logged
  // once and not at every probe.
  mutable std::atomic<bool> ready_{true};
};

}  // namespace web
