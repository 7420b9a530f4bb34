// Starting a helper thread: signals are for the program's own thread, so a helper takes none, and
// a host that gives no thread is no failure, only a reason to do the work in the caller's thread.
#pragma once

#include <signal.h>

namespace velnorak::platform {

// While it lives, the calling thread takes no signal; a thread started meanwhile keeps that mask.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() noexcept;
  ~AllSignalsBlocked();
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

// Calls `start`, which starts a thread, with every signal blocked; false when it throws (the host
// has no thread to give, or no memory for one).
template <typename Start>
bool start_helper(Start start) noexcept {
  const AllSignalsBlocked blocked;
  try {
    start();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace velnorak::platform
