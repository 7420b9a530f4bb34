// The host's console: what standard output is, a buffered writer for it, the terminal view of the
// console's grid, the key read of the end prompt, and the signals the program acts on.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/block.h"
#include "runtime/console.h"

namespace velnorak::platform {

bool is_terminal(int fd);

// The route and the grid's size, decided once: the display route when standard output is a
// terminal and TERM is set and not "dumb".
struct ConsoleSetup {
  bool display = false;
  int width = 80;
  int height = 25;
  ConsoleSink* sink = nullptr;
};
ConsoleSetup set_up_console();

// The grid's width and height for a terminal of this many columns and rows.
int grid_width(int terminal_columns);
int grid_height(int terminal_rows);

// Standard output collected and written in large blocks: the bytes are those of a byte-at-a-time
// write. A failed write loses its bytes quietly. The free part of the block is lent to the
// console (ConsoleSink::put), which copies printed text into it directly.
class StdoutSink final : public ConsoleSink {
 public:
  static constexpr std::size_t kBlock = 64 * 1024;

  // A smaller block is for tests, which move the block ends through the printed text.
  explicit StdoutSink(int fd = 1, std::size_t block = kBlock);
  ~StdoutSink() override { flush(); }

  void write(std::string_view bytes) override;
  void present(const Console&) override { flush(); }
  void give_back(const Console&) override { flush(); }
  void flush();

 private:
  int fd_;
  std::size_t block_size_;
  Block block_;
};

// Shows the console's grid on a terminal with standard escape sequences: in place (no alternate
// screen, so the last picture stays after the end), the terminal's cursor hidden until the end,
// only the rows that changed, and at most about thirty pictures a second, except when asked to
// present. Rows and columns beyond the terminal's size are kept in the grid but not drawn.
//
// With the real clock the pictures are paced by a ticker thread that, once a frame interval,
// asks to hear of changes again (ConsoleSink::wants_changes); between pictures a change costs
// the console no call and no clock reading. The ticker touches nothing but that flag. With a
// clock given (as tests do), every change is told and the clock paces the pictures instead.
class TerminalSink final : public ConsoleSink {
 public:
  using Clock = std::uint64_t (*)();  // nanoseconds, monotonic
  static constexpr std::uint64_t kFrameInterval = 1'000'000'000 / 30;

  TerminalSink(int fd, int terminal_columns, int terminal_rows, Clock clock = nullptr);
  ~TerminalSink() override { stop_ticker(); }

  void write(std::string_view bytes) override;
  void changed(const Console& con) override;
  void present(const Console& con) override { draw(con); }
  void give_back(const Console& con) override;

 private:
  void draw(const Console& con);
  // False when no thread could be started: the clock paces the pictures then.
  bool start_ticker();
  void stop_ticker();

  int fd_;
  int columns_;
  int rows_;
  Clock clock_;
  bool by_ticker_;  // the real clock: paced by the ticker while it runs
  bool drawn_once_ = false;
  std::uint64_t last_draw_ = 0;
  std::string frame_;
  std::mutex ticker_mutex_;
  std::condition_variable_any ticker_wake_;
  std::jthread ticker_;  // last, so that it ends before what it uses
};

// Discards type-ahead, reads one key with echo and line mode off, restores the terminal.
void wait_for_key();

// Signals: breaks are not acted on, a closed pipe or a file-size limit shows as a failed write,
// and SIGTERM, SIGHUP and SIGQUIT give the terminal back before the process ends by them.
void start_host_services();

// Writes all of `bytes` to `fd`, retrying after interruptions; false when the system refused.
bool write_all(int fd, std::string_view bytes);

}  // namespace velnorak::platform
