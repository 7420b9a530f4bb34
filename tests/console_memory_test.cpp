// The console and its views ask the host for no memory once they are made: the untrapped-error
// report, the key prompt and the terminal's give-back come when memory may have run out, and the
// status display's passes come millions of times. Every allocation made by this program's own
// thread is counted while a test looks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "console_views.h"
#include "platform/block.h"
#include "runtime/console.h"
#include "runtime/screen.h"
#include "runtime/transcript.h"

namespace {

std::atomic<long> g_allocations{0};
thread_local bool g_counting = false;

void* allocate(std::size_t size, std::size_t alignment) {
  if (g_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (size == 0) size = 1;
  void* p = alignment <= alignof(std::max_align_t)
                ? std::malloc(size)
                : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace velnorak {
namespace {

using Route = Console::Route;
using testing::Capture;
using testing::kLabel;

// Counts the allocations of this thread while it lives.
class AllocationCount {
 public:
  AllocationCount() {
    g_allocations.store(0);
    g_counting = true;
  }
  ~AllocationCount() { g_counting = false; }
  long stop() {
    g_counting = false;
    return g_allocations.load();
  }
};

std::uint64_t g_fake_now = 0;
std::uint64_t fake_clock() { return g_fake_now; }

const std::string kReport = "\r\nDisk full in line 0 of module VELNORAK at address 1A7C:00F3\r\n";
const std::string kPrompt = "Hit any key to return to system";

// The passes of a listing, the report, the prompt and the end, on a console already in use.
void run_to_the_end(Console& con, int passes) {
  for (int pass = 1; pass <= passes; ++pass) {
    g_fake_now += Screen::kFrameInterval / 3;  // a picture every third pass on the display
    con.move_cursor(4, 1);
    con.print_text(kLabel, Separator::next_zone);
    con.print_number(static_cast<float>(pass), Separator::end_of_line);
    con.move_cursor(6, 1);
  }
  con.move_cursor(10, std::nullopt);
  con.print_text("", Separator::end_of_line);
  con.teletype(kReport);
  con.teletype("\r\n");
  con.teletype(kPrompt);
  con.present();
  con.teletype("\r\n");
  con.give_back();
}

TEST(ConsoleMemory, TheDisplayRouteAsksForNone) {
  for (const bool ticker : {false, true}) {
    Capture out;
    Screen view = ticker ? Screen(out.fd(), 80, 25) : Screen(out.fd(), 80, 25, fake_clock);
    Console con(Route::display, 80, 25, view);
    con.clear_screen();  // the first picture, which also starts the ticker
    con.print_text("Processing: DIR1.", Separator::end_of_line);
    AllocationCount count;
    run_to_the_end(con, 3000);
    EXPECT_EQ(count.stop(), 0) << (ticker ? "paced by the ticker" : "paced by the clock");
    EXPECT_NE(out.take().find(kPrompt), std::string::npos);
  }
}

TEST(ConsoleMemory, TheStandardOutputRouteAsksForNone) {
  for (const bool refused : {false, true}) {
    Capture out;
    Transcript sink = refused ? Transcript(out.fd(), Transcript::kBlock, platform::Block())
                              : Transcript(out.fd());
    Console con(Route::standard_output, 80, 25, sink);
    con.print_text("Processing: DIR1.", Separator::end_of_line);
    AllocationCount count;
    run_to_the_end(con, 3000);  // some 100 KB: the block is written out on the way
    EXPECT_EQ(count.stop(), 0) << (refused ? "in the transcript's own block" : "in the host's");
    EXPECT_TRUE(out.take().ends_with(kPrompt + "\r\n"));
  }
}

}  // namespace
}  // namespace velnorak
