/*
 * Decides whether a read may go to a standby or must stay on the primary. A background thread
 * polls the standby and stores what it saw under a mutex that also guards the per-writer marks.
 * Callers bracket each write with writing() and wrote(), and serves() weighs the writer's mark
 * against the last stored state. ReadScope asks once and keeps the answer in a thread-local
 * pointer for the code that sends reads.
 */
#include "pg/read_pool.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "core/logger.hpp"

namespace pg {

namespace {

// How often the checker asks the standby where it stands.
constexpr std::chrono::milliseconds kCheckInterval{100};
// What the checker asks: whether it is a standby, how far it has replayed, and how long ago the
// last transaction it replayed committed when it has received more than it replayed (0 when it
// is level with what it received: nothing waits to be replayed).
constexpr std::string_view kWhereItStands =
    "SELECT pg_is_in_recovery(), COALESCE(pg_last_wal_replay_lsn()::text, ''), "
    "CASE WHEN NOT pg_is_in_recovery() "
    "OR pg_last_wal_receive_lsn() IS NOT DISTINCT FROM pg_last_wal_replay_lsn() THEN 0 "
    "ELSE (extract(epoch FROM now() - pg_last_xact_replay_timestamp()) * 1000)::bigint END";

thread_local Pool* tlStandby = nullptr;

}  // namespace

std::optional<std::uint64_t> ParseLsn(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == text.size()) return {};
  std::uint64_t high = 0, low = 0;
  const auto part = [](std::string_view s, std::uint64_t& out) {
    // Nine digits would overflow 32 bits, and an oversized low half would spill into the high one.
    if (s.size() > 8) return false;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
    return ec == std::errc() && end == s.data() + s.size();
  };
  if (!part(text.substr(0, slash), high) || !part(text.substr(slash + 1), low)) return {};
  // "16/B374D848" gives 0x16B374D848, so plain integer comparison orders positions.
  return (high << 32) | low;
}

bool ServesReads(const StandbyState& state, std::uint64_t needed,
                 std::chrono::milliseconds maxLag) {
  if (!state.answers) return false;
  if (!state.recovering) return true;
  if (!state.lagMs || *state.lagMs > maxLag.count()) return false;
  return state.replayed >= needed;
}

core::Result<std::unique_ptr<ReadPool>> ReadPool::Create(const std::string& url, int maxConnections,
                                                         Deadlines deadlines,
                                                         std::chrono::milliseconds maxLag) {
  auto pool = Pool::Create(url, maxConnections, deadlines);
  if (!pool) return core::fail(std::move(pool).error());
  return std::unique_ptr<ReadPool>(new ReadPool(std::move(*pool), maxLag));
}

ReadPool::ReadPool(std::shared_ptr<Pool> pool, std::chrono::milliseconds maxLag)
    : pool_(std::move(pool)), maxLag_(maxLag) {
  // Started in the body, when the mutex, state and stop flag that run() uses are already
  // constructed.
  checker_ = std::thread([this] { run(); });
}

ReadPool::~ReadPool() {
  {
    // Setting the flag under the mutex keeps the checker from missing the wake-up between testing
    // it and going to sleep.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  stop_.notify_all();
  checker_.join();
}

void ReadPool::run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    // check() takes the same non-recursive mutex itself, and serves() must not wait for a query to
    // finish.
    lock.unlock();
    check();
    lock.lock();
    stop_.wait_for(lock, kCheckInterval, [this] { return stopping_; });
  }
}

void ReadPool::check() {
  StandbyState seen;
  auto row = pool_->queryRow(kWhereItStands);
  if (row) {
    seen.answers = true;
    seen.recovering = row->text(0) == "t";
    // An unreadable position counts as 0, which satisfies only readers who need no particular
    // commit.
    seen.replayed = ParseLsn(row->text(1)).value_or(0);
    if (!row->isNull(2)) seen.lagMs = row->int64(2);
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (state_.answers != seen.answers) {
    if (seen.answers) {
      core::Logf("read pool: the standby answers again");
    } else {
      core::Logf("read pool: the standby does not answer, reads go to the primary: %v",
                 row.error());
    }
  }
  state_ = seen;
}

void ReadPool::writing(const std::string& who) {
  std::lock_guard<std::mutex> lock(mu_);
  // A first write creates a mark without a position. Each call needs its wrote(), or the count
  // stays above zero and `who` is kept off a recovering standby.
  ++marks_[who].writing;
}

void ReadPool::wrote(const std::string& who, std::optional<std::uint64_t> position) {
  std::lock_guard<std::mutex> lock(mu_);
  Mark& m = marks_[who];
  --m.writing;
  // A position read after this write is past every write of `who` that ended before it.
  if (!position) {
    m.position.reset();
  } else {
    // Overlapping writes may report out of order: 500 followed by 480 must keep 500.
    m.position = std::max(m.position.value_or(0), *position);
  }
}

bool ReadPool::serves(const std::string& who) const {
  bool yes;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::uint64_t needed = 0;
    auto it = marks_.find(who);
    if (it != marks_.end()) {
      if (it->second.writing > 0 || !it->second.position) {
        // Stands for "no known position is enough": only a server that is not recovering qualifies
        // below.
        needed = UINT64_MAX;
      } else {
        needed = *it->second.position;
      }
    }
    yes = needed == UINT64_MAX ? state_.answers && !state_.recovering
                               : ServesReads(state_, needed, maxLag_);
  }
  ++(yes ? served_ : declined_);
  return yes;
}

ReadScope::ReadScope(ReadPool* reads, const std::string& who) : previous_(tlStandby) {
  // Decided once for the scope's whole life. A declined inner scope hides an outer one's standby
  // until its destructor restores it, so scopes must end in reverse order on their own thread.
  tlStandby = reads != nullptr && reads->serves(who) ? &reads->pool() : nullptr;
}

ReadScope::~ReadScope() { tlStandby = previous_; }

Pool* ReadScope::Standby() { return tlStandby; }

}  // namespace pg
