#pragma once

#include <functional>

#include "app/signal_thread.hpp"

namespace app {

// Takes SIGHUP from construction on, on a thread of its own, and runs `reload` there for each,
// one after the other (signals that come during a reload are not lost: one more reload follows).
// The destructor waits for a reload under way.
class ReloadSignal {
 public:
  explicit ReloadSignal(std::function<void()> reload);

 private:
  SignalThread thread_;
};

}  // namespace app
