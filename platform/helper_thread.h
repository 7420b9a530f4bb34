// Helper threads: starting one, naming it, and the caller's wait for one. Signals are for the
// program's own thread, so a helper takes none, and a host that gives no thread is no failure,
// only a reason to do the work in the caller's thread.
#pragma once

#include <signal.h>

#include <thread>

#include "platform/handover.h"
#include "platform/host_wait.h"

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

// The helpers there are. Each is named for the host (velnorak-read, velnorak-write,
// velnorak-tick), so that a list of the process's threads and a debugger tell them apart.
enum class Helper { read, write, tick };
const char* helper_name(Helper helper) noexcept;
// Gives the calling thread its helper's name; a host that refuses it leaves the thread unnamed.
void name_this_thread(Helper helper) noexcept;

// A new thread that takes its helper's name, then runs `body`; throws as std::thread does when
// the host has no thread to give. Start it within start_helper().
template <typename Body>
std::thread helper_thread(Helper helper, Body body) {
  return std::thread([helper, body] {
    name_this_thread(helper);
    body();
  });
}

// Calls `start`, which starts a helper thread, with every signal blocked; false when it throws
// (the host has no thread to give, or no memory for one).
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

// The caller's wait for a helper: a spin, then a sleep as a host wait (the caller's loan is lent
// meanwhile, as in any wait on the host).
template <typename Ready>
void wait_for_helper(Doorbell& bell, Ready ready) {
  if (Doorbell::spin_until(ready)) return;
  HostWait wait;
  bell.sleep_until(ready);
}

}  // namespace velnorak::platform
