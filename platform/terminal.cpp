#include "platform/terminal.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <vector>

namespace velnorak::platform {
namespace {

// What the terminal must be given back, reachable from a signal handler.
volatile sig_atomic_t g_cursor_hidden = 0;

void append_number(std::string& out, int value) {
  char digits[12];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

void move_to(std::string& out, int row, int column) {
  out += "\x1b[";
  append_number(out, row);
  out += ';';
  append_number(out, column);
  out += 'H';
}

std::uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// Shows the console's grid on the terminal that is standard output: the rows that fit, in place,
// no alternate screen, so that the last picture stays after the end.
class TerminalSink final : public ConsoleSink {
 public:
  TerminalSink(int rows) : terminal_rows_(rows) {}

  void write(std::string_view bytes) override { write_all(STDOUT_FILENO, bytes); }

  void changed(const Console& con) override {
    // At most thirty pictures a second: a million records must not mean a million redraws.
    const std::uint64_t t = now_ns();
    if (drawn_once_ && t - last_draw_ns_ < kRedrawInterval) return;
    draw(con);
    last_draw_ns_ = t;
  }

  void present(const Console& con) override { draw(con); }

  void give_back(const Console& con) override {
    draw(con);
    std::string out;
    move_to(out, std::min(con.row(), terminal_rows_), std::min(con.column(), con.width()));
    out += "\x1b[?25h";
    write_all(STDOUT_FILENO, out);
    g_cursor_hidden = 0;
  }

 private:
  static constexpr std::uint64_t kRedrawInterval = 1000000000u / 30;

  void draw(const Console& con) {
    std::string& out = frame_;
    out.clear();
    if (!drawn_once_) {
      out += "\x1b[?25l\x1b[0m";
      g_cursor_hidden = 1;
    }
    const int rows = std::min(con.height(), terminal_rows_);
    for (int r = 1; r <= rows; ++r) {
      std::string_view text = con.row_text(r);
      if (drawn_once_ && shown_.size() == static_cast<std::size_t>(rows) && shown_[r - 1] == text) {
        continue;
      }
      move_to(out, r, 1);
      out += text;
      if (shown_.size() != static_cast<std::size_t>(rows)) shown_.resize(static_cast<std::size_t>(rows));
      shown_[r - 1].assign(text);
    }
    drawn_once_ = true;
    if (!out.empty()) write_all(STDOUT_FILENO, out);
  }

  int terminal_rows_;
  bool drawn_once_ = false;
  std::uint64_t last_draw_ns_ = 0;
  std::string frame_;
  std::vector<std::string> shown_;
};

void on_ending_signal(int sig) {
  if (g_cursor_hidden) {
    static constexpr char kShow[] = "\x1b[?25h";
    [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, kShow, sizeof kShow - 1);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

int grid_width(int terminal_columns) { return terminal_columns < 80 ? 40 : 80; }

int grid_height(int terminal_rows) {
  if (terminal_rows >= 50) return 50;
  if (terminal_rows >= 43) return 43;
  return 25;
}

ConsoleSetup set_up_console() {
  ConsoleSetup setup;
  const char* term = std::getenv("TERM");
  const bool smart = term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
  winsize ws{};
  if (smart && is_terminal(STDOUT_FILENO) && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0) {
    const int columns = ws.ws_col > 0 ? ws.ws_col : 80;
    const int rows = ws.ws_row > 0 ? ws.ws_row : 25;
    setup.display = true;
    setup.width = grid_width(columns);
    setup.height = grid_height(rows);
    static TerminalSink sink(rows);
    setup.sink = &sink;
    return setup;
  }
  static StdoutSink sink;
  setup.sink = &sink;
  return setup;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void StdoutSink::write(std::string_view bytes) {
  if (pending_.size() + bytes.size() > kBlock) flush();
  if (bytes.size() >= kBlock) {
    write_all(fd_, bytes);
    return;
  }
  pending_.append(bytes);
}

void StdoutSink::flush() {
  if (!pending_.empty()) write_all(fd_, pending_);
  pending_.clear();
}

void wait_for_key() {
  termios saved;
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) return;
  termios raw = saved;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  ::tcflush(STDIN_FILENO, TCIFLUSH);
  ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  char key;
  while (::read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {
  }
  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}

void start_host_services() {
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int sig : {SIGINT, SIGPIPE, SIGXFSZ}) ::sigaction(sig, &ignore, nullptr);
  struct sigaction ending{};
  ending.sa_handler = on_ending_signal;
  sigemptyset(&ending.sa_mask);
  for (int sig : {SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(sig, &ending, nullptr);
}

}  // namespace velnorak::platform
