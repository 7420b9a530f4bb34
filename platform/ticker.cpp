/*
 * Calls back from a thread that sleeps on a condition variable between calls. start() fills in the
 * plain fields before the thread exists, run() reads them there, and stop() wakes the sleep and
 * joins.
 */
#include "platform/ticker.h"

#include "platform/helper_thread.h"

#include <time.h>

#include <chrono>

namespace velnorak::platform {

std::uint64_t monotonic_ns() {
  timespec ts;
#ifdef CLOCK_MONOTONIC_COARSE
  // A few milliseconds of resolution are plenty for pacing, and cheaper to read.
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
#else
  clock_gettime(CLOCK_MONOTONIC, &ts);
#endif
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

void Ticker::launch_thread(Ticker& ticker) {
  ticker.thread_ = helper_thread(Helper::tick, [&ticker] { ticker.run(); });
}

bool Ticker::start(std::uint64_t interval_ns, Tick tick, void* context) {
  if (running()) return true;
  tick_ = tick;
  context_ = context;
  interval_ns_ = interval_ns;
  stopping_ = false;
  const bool started = start_helper([this] { launch_(*this); });
  return started && running();
}

void Ticker::stop() {
  if (!running()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Ticker::run() {
  std::unique_lock lock(mutex_);
  const auto interval = std::chrono::nanoseconds(interval_ns_);
  while (!stopping_) {
    // Returns early only when asked to stop.
    if (wake_.wait_for(lock, interval, [this] { return stopping_; })) break;
    // Runs with mutex_ held, so the callback must not call stop(). The next wait starts after it
    // returns: a 3 ms callback at a 10 ms interval comes about every 13 ms.
    tick_(context_);
  }
}

}  // namespace velnorak::platform
