#pragma once

#include <functional>
#include <initializer_list>
#include <memory>

namespace app {

// Takes the given signals from construction on, on a thread of its own, and calls `each` there
// with the number of every one that arrives, one after the other (a signal that arrives while
// `each` runs is kept for the next call). The destructor waits for a call under way.
class SignalThread {
 public:
  SignalThread(std::initializer_list<int> numbers, std::function<void(int number)> each);
  ~SignalThread();
  SignalThread(const SignalThread&) = delete;
  SignalThread& operator=(const SignalThread&) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace app
