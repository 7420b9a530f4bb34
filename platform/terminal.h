// The host's console: what standard output is, a buffered writer for it, the terminal view of the
// console's grid, the key read of the end prompt, and the signals the program acts on.
#pragma once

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

// Standard output collected and written in large blocks. A failed write loses its bytes quietly.
class StdoutSink final : public ConsoleSink {
 public:
  explicit StdoutSink(int fd = 1) : fd_(fd) {}
  ~StdoutSink() override { flush(); }
  void write(std::string_view bytes) override;
  void present(const Console&) override { flush(); }
  void give_back(const Console&) override { flush(); }
  void flush();

 private:
  static constexpr std::size_t kBlock = 64 * 1024;
  int fd_;
  std::string pending_;
};

// Discards type-ahead, reads one key with echo and line mode off, restores the terminal.
void wait_for_key();

// Signals: breaks are not acted on, a closed pipe or a file-size limit shows as a failed write,
// and SIGTERM, SIGHUP and SIGQUIT give the terminal back before the process ends by them.
void start_host_services();

// Writes all of `bytes` to `fd`, retrying after interruptions; false when the system refused.
bool write_all(int fd, std::string_view bytes);

}  // namespace velnorak::platform
