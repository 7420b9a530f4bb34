// The host's clock, and a pacing thread: a small thread that calls back once an interval, so that
// the program's own thread need not read the clock to know that an interval has passed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace velnorak::platform {

// Nanoseconds, monotonic; a few milliseconds of resolution.
std::uint64_t monotonic_ns();

// Starting the thread may be refused by the host; that is no failure: start() says so and
// nothing runs. The callback runs on the ticker's thread and takes no signals there.
class Ticker {
 public:
  using Tick = void (*)(void* context);
  // Begins the ticker's thread; the host's way by default. Tests give one that throws as a
  // refusing host does (std::system_error, std::bad_alloc).
  using Launch = void (*)(Ticker& ticker);
  static void launch_thread(Ticker& ticker);

  explicit Ticker(Launch launch = launch_thread) : launch_(launch) {}
  ~Ticker() { stop(); }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Calls tick(context) once every interval_ns until stop(); false when no thread could be had.
  bool start(std::uint64_t interval_ns, Tick tick, void* context);
  void stop();
  bool running() const { return thread_.joinable(); }

 private:
  void run();

  Launch launch_;
  Tick tick_ = nullptr;
  void* context_ = nullptr;
  std::uint64_t interval_ns_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace velnorak::platform
