// The host's console: what standard output is, a buffered writer for it, the terminal view of the
// console's grid, the key read of the end prompt, and the signals the program acts on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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
// write. A failed write loses its bytes quietly.
class StdoutSink final : public ConsoleSink {
 public:
  explicit StdoutSink(int fd = 1) : fd_(fd) {}
  ~StdoutSink() override { flush(); }
  StdoutSink(const StdoutSink&) = delete;
  StdoutSink& operator=(const StdoutSink&) = delete;

  void write(std::string_view bytes) override;
  void present(const Console&) override { flush(); }
  void give_back(const Console&) override { flush(); }
  void flush();

  static constexpr std::size_t kBlock = 64 * 1024;

 private:
  int fd_;
  std::string pending_;
};

// Shows the console's grid on a terminal with standard escape sequences: in place (no alternate
// screen, so the last picture stays after the end), the terminal's cursor hidden until the end,
// only the rows that changed, and at most about thirty pictures a second, except when asked to
// present. Rows and columns beyond the terminal's size are kept in the grid but not drawn.
class TerminalSink final : public ConsoleSink {
 public:
  using Clock = std::uint64_t (*)();  // nanoseconds, monotonic
  static constexpr std::uint64_t kFrameInterval = 1'000'000'000 / 30;

  TerminalSink(int fd, int terminal_columns, int terminal_rows, Clock clock = nullptr);
  TerminalSink(const TerminalSink&) = delete;
  TerminalSink& operator=(const TerminalSink&) = delete;

  void write(std::string_view bytes) override;
  void changed(const Console& con) override;
  void present(const Console& con) override { draw(con); }
  void give_back(const Console& con) override;

 private:
  void draw(const Console& con);

  int fd_;
  int columns_;
  int rows_;
  Clock clock_;
  bool drawn_once_ = false;
  std::uint64_t last_draw_ = 0;
  std::string frame_;
};

// Discards type-ahead, reads one key with echo and line mode off, restores the terminal.
void wait_for_key();

// Signals: breaks are not acted on, a closed pipe or a file-size limit shows as a failed write,
// and SIGTERM, SIGHUP and SIGQUIT give the terminal back before the process ends by them.
void start_host_services();

// Writes all of `bytes` to `fd`, retrying after interruptions; false when the system refused.
bool write_all(int fd, std::string_view bytes);

}  // namespace velnorak::platform
