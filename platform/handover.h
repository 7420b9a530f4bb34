// Handing blocks between two threads without a system call per block.
//
// One side changes a count (blocks filled, blocks written) with an atomic store; the other waits
// for the count it needs. The waiting side spins a little first, since the other side is most
// often just about to deliver, and only then goes to sleep; the side that delivers makes a
// system call to wake it only when it does sleep.
#pragma once

#include <atomic>
#include <cstdint>

namespace velnorak::platform {

// How long a waiting side spins before it sleeps.
inline constexpr std::uint64_t kSpinNs = 30'000;

// A moment's pause in a spin, which lets the processor's other work go on.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Nanoseconds of a monotonic clock, read cheaply and finely enough to time a spin.
std::uint64_t spin_clock_ns();

// For one sleeper at a time. The waiting side calls spin_until() and then, if that timed out,
// sleep_until(); the other side makes its change with a sequentially consistent store (or
// read-modify-write) and then calls ring(). Either the sleeper sees the change before it sleeps
// or the ringer sees the sleeper and wakes it: the two seq_cst steps on each side see to that.
class Doorbell {
 public:
  // True once `ready()` holds; false when it did not within `spin_ns`.
  template <typename Ready>
  static bool spin_until(Ready ready, std::uint64_t spin_ns = kSpinNs) {
    if (ready()) return true;
    const std::uint64_t until = spin_clock_ns() + spin_ns;
    for (;;) {
      for (int i = 0; i < 32; ++i) {
        spin_pause();
        if (ready()) return true;
      }
      if (spin_clock_ns() >= until) return false;
    }
  }

  // Sleeps until `ready()` holds, without a spin: for a side that has nothing better to do and
  // is not in a hurry (a helper waiting for room or for work).
  template <typename Ready>
  void sleep_until(Ready ready) {
    for (;;) {
      const std::uint32_t seen = rings_.load(std::memory_order_seq_cst);
      sleeping_.store(true, std::memory_order_seq_cst);
      if (ready()) break;
      sleep_while(seen);
      sleeping_.store(false, std::memory_order_relaxed);
      if (ready()) return;
    }
    sleeping_.store(false, std::memory_order_relaxed);
  }

  // Wakes the sleeper, if there is one: after the change it waits for has been made.
  void ring() {
    if (!sleeping_.load(std::memory_order_seq_cst)) return;
    rings_.fetch_add(1, std::memory_order_seq_cst);
    wake();
  }

 private:
  // The host's wait on rings_ while it holds `seen`, and the wake of that wait: straight to the
  // kernel, with none of the spinning and yielding a library's atomic wait may do first.
  void sleep_while(std::uint32_t seen);
  void wake();

  std::atomic<std::uint32_t> rings_{0};
  std::atomic<bool> sleeping_{false};
};

}  // namespace velnorak::platform
