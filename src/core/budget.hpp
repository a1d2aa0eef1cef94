#pragma once

#include <atomic>
#include <cstdint>

namespace core {

// Bytes that many holders take at once out of one cap: request bodies buffered, stored text
// being parsed. Thread-safe.
class SharedBudget {
 public:
  explicit SharedBudget(std::int64_t cap) : cap_(cap) {}
  SharedBudget(const SharedBudget&) = delete;
  SharedBudget& operator=(const SharedBudget&) = delete;

  std::int64_t used() const { return used_.load(); }

 private:
  friend class BudgetHold;
  std::atomic<std::int64_t> used_{0};
  const std::int64_t cap_;
};

// What one holder (a request) holds of a SharedBudget; given back when it goes.
class BudgetHold {
 public:
  explicit BudgetHold(SharedBudget& budget) : budget_(budget) {}
  ~BudgetHold() { release(); }
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;

  // Holds at least `bytes` in all; false, holding what it held, when the cap does not allow it.
  bool hold(std::uint64_t bytes);
  // Gives back what it holds.
  void release();

 private:
  SharedBudget& budget_;
  std::int64_t held_ = 0;
};

}  // namespace core
