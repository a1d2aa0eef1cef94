#include "store/startup_lock.hpp"

#include <chrono>
#include <string_view>
#include <thread>

namespace store {

namespace {

// "velmorin" in ASCII: the advisory lock key that only start-ups take.
constexpr std::string_view kTryLock = "SELECT pg_try_advisory_xact_lock(8531344286400276846)";
constexpr std::chrono::milliseconds kRetry{100};

}  // namespace

core::Result<pg::Transaction> LockStartup(pg::Pool& pool) {
  auto tx = pool.begin();
  if (!tx) return core::fail(std::move(tx).error());
  for (;;) {
    auto row = tx->queryRow(kTryLock);
    if (!row) return core::fail(std::move(row).error());
    if (row->text(0) == "t") return std::move(*tx);
    std::this_thread::sleep_for(kRetry);
  }
}

}  // namespace store
