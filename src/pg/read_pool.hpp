#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "core/result.hpp"
#include "pg/pg.hpp"

namespace pg {

// A WAL position ("16/B374D848") as a number; nullopt for anything else.
std::optional<std::uint64_t> ParseLsn(std::string_view text);

// Where a standby stands, as its checker last saw it.
struct StandbyState {
  bool answers = false;     // the last check was answered
  bool recovering = false;  // it is a standby (false: it was promoted, or is a primary)
  std::uint64_t replayed = 0;
  // How far its replay is behind what it received, in milliseconds; nullopt when unknown.
  std::optional<std::int64_t> lagMs;
};

// Whether reads that must see every commit up to `needed` (0: none in particular) may be served
// by a server in `state`: one that answers, and is no standby or one within `maxLag` that has
// replayed that far.
bool ServesReads(const StandbyState& state, std::uint64_t needed, std::chrono::milliseconds maxLag);

// The pool of database.read_url (standbys), and what decides which reads it serves. A checker
// thread asks the standby where it stands every `interval`; reads by somebody whose last write
// the standby has not replayed yet, or while one of their writes is under way, stay on the
// primary, so that everybody reads their own writes.
class ReadPool {
 public:
  static core::Result<std::unique_ptr<ReadPool>> Create(const std::string& url, int maxConnections,
                                                        Deadlines deadlines,
                                                        std::chrono::milliseconds maxLag);
  ~ReadPool();
  ReadPool(const ReadPool&) = delete;
  ReadPool& operator=(const ReadPool&) = delete;

  Pool& pool() { return *pool_; }

  // A write by `who` begins; wrote() ends it, with the primary's WAL position after it (nullopt
  // when it could not be read: then `who` reads from the primary until a later write tells).
  void writing(const std::string& who);
  void wrote(const std::string& who, std::optional<std::uint64_t> position);

  // Whether reads for `who` ("" for a stranger, who never writes) may go to the standby now.
  bool serves(const std::string& who) const;

  // What was decided so far, for the metrics.
  std::uint64_t servedReads() const { return served_.load(); }
  std::uint64_t declinedReads() const { return declined_.load(); }

 private:
  ReadPool(std::shared_ptr<Pool> pool, std::chrono::milliseconds maxLag);
  void check();
  void run();

  struct Mark {
    int writing = 0;
    std::optional<std::uint64_t> position;  // nullopt: unknown, read from the primary
  };

  std::shared_ptr<Pool> pool_;
  std::chrono::milliseconds maxLag_;
  mutable std::mutex mu_;
  StandbyState state_;
  std::unordered_map<std::string, Mark> marks_;
  mutable std::atomic<std::uint64_t> served_{0}, declined_{0};
  std::condition_variable stop_;
  bool stopping_ = false;
  std::thread checker_;
};

// While one lives on a thread, the reads the backend sends through ReadScope::Standby() go to
// the standby, when the read pool serves `who` at its making; otherwise, and on other threads,
// Standby() is nullptr and reads go to the primary.
class ReadScope {
 public:
  ReadScope(ReadPool* reads, const std::string& who);
  ~ReadScope();
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;
  static Pool* Standby();

 private:
  Pool* previous_;
};

}  // namespace pg
