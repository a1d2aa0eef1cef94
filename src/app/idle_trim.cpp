/*
 * A helper thread wakes every quiet_, compares the answer count with its last look and runs trim_
 * once it stands still.
 */
#include "app/idle_trim.hpp"

#include <malloc.h>

#include <utility>

namespace app {

namespace {

void trimAllocator() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace

// thread_ is declared last, so run() starts with the other members built.
IdleTrim::IdleTrim(std::chrono::milliseconds quiet, std::function<void()> trim)
    : quiet_(quiet), trim_(std::move(trim)), thread_([this] { run(); }) {}

IdleTrim::IdleTrim(std::chrono::milliseconds quiet) : IdleTrim(quiet, trimAllocator) {}

IdleTrim::~IdleTrim() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void IdleTrim::run() {
  QuietSpells spells;
  std::unique_lock<std::mutex> lock(mu_);
  while (!wake_.wait_for(lock, quiet_, [this] { return stopping_; })) {
    if (!spells.look(answers_.load(std::memory_order_relaxed))) continue;
    // Unlocked so that answers to stopping_ need not wait for trim_.
    lock.unlock();
    trim_();
    lock.lock();
  }
}

}  // namespace app
