#pragma once

#include <functional>
#include <memory>
#include <string>

namespace app {

// Takes SIGTERM and SIGINT from construction on, on a thread of its own: the first one is
// waited for with wait(), every later one calls `again` (on that thread) with its name.
class StopSignals {
 public:
  explicit StopSignals(std::function<void(const std::string& name)> again);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Blocks until the first of the signals has arrived; its name ("SIGTERM" or "SIGINT").
  std::string wait();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace app
