// The pacing thread: it calls back once an interval while it runs, and a thread the host refuses
// is no failure, only a ticker that did not start.
#include "platform/ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <system_error>
#include <thread>

namespace velnorak::platform {
namespace {

using namespace std::chrono_literals;

void count_tick(void* context) { static_cast<std::atomic<int>*>(context)->fetch_add(1); }

TEST(Ticker, CallsBackWhileItRunsAndNotAfterItStops) {
  std::atomic<int> ticks{0};
  Ticker ticker;
  ASSERT_TRUE(ticker.start(1'000'000, count_tick, &ticks));
  EXPECT_TRUE(ticker.running());
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (ticks.load() < 3 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GE(ticks.load(), 3);
  ticker.stop();
  EXPECT_FALSE(ticker.running());
  const int at_stop = ticks.load();
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ticks.load(), at_stop) << "the thread has ended";
  // It can be started again.
  EXPECT_TRUE(ticker.start(1'000'000, count_tick, &ticks));
}

void refuse_thread(Ticker&) {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}
void refuse_memory(Ticker&) { throw std::bad_alloc(); }
void start_nothing(Ticker&) {}

TEST(Ticker, ARefusedThreadIsAStartThatDidNotHappen) {
  struct Case {
    const char* name;
    Ticker::Launch launch;
  };
  for (const Case& k : {Case{"no thread", refuse_thread}, Case{"no memory", refuse_memory},
                        Case{"nothing started", start_nothing}}) {
    std::atomic<int> ticks{0};
    Ticker ticker(k.launch);
    EXPECT_FALSE(ticker.start(1'000'000, count_tick, &ticks)) << k.name;
    EXPECT_FALSE(ticker.running()) << k.name;
    ticker.stop();  // stopping one that never ran is nothing
    EXPECT_EQ(ticks.load(), 0) << k.name;
  }
}

}  // namespace
}  // namespace velnorak::platform
