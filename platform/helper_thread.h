// Helper threads: starting one, naming it, and the caller's wait for one. Signals are for the
// program's own thread, so a helper takes none, and a host that gives no thread is no failure,
// only a reason to do the work in the caller's thread.
#pragma once

#include <signal.h>

#include <atomic>
#include <thread>
#include <utility>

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

// A helper's thread, owned by what it helps: started with every signal blocked, and stopped and
// joined when its owner goes. The helper sleeps on a doorbell of its owner's and looks at
// stopping() when woken.
class HelperThread {
 public:
  HelperThread() = default;
  HelperThread(const HelperThread&) = delete;
  HelperThread& operator=(const HelperThread&) = delete;
  ~HelperThread() { stop(nullptr); }

  // Runs `body` on a new thread named for `helper`; false when the host gives no thread.
  template <typename Body>
  bool start(Helper helper, Body body) noexcept {
    return start_helper([&] { thread_ = helper_thread(helper, std::move(body)); });
  }
  bool stopping() const { return stop_.load(std::memory_order_seq_cst); }
  // Tells the helper to stop, rings `bell` (if any) so that a sleeping helper sees it, and waits
  // for the thread to end. Nothing when none was started.
  void stop(Doorbell* bell) {
    if (!thread_.joinable()) return;
    stop_.store(true, std::memory_order_seq_cst);
    if (bell != nullptr) bell->ring();
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The caller's wait for a helper: a spin, then a sleep as a host wait (the caller's loan is lent
// meanwhile, as in any wait on the host).
template <typename Ready>
void wait_for_helper(Doorbell& bell, Ready ready) {
  if (Doorbell::spin_until(ready)) return;
  HostWait wait;
  bell.sleep_until(ready);
}

}  // namespace velnorak::platform
