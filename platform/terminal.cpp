#include "platform/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace velnorak::platform {
namespace {

// What a terminating signal must give back, kept where its handler can reach it.
volatile sig_atomic_t g_cursor_hidden = 0;
volatile sig_atomic_t g_view_fd = STDOUT_FILENO;
// Where the terminal's cursor is to be shown: the console cursor of the last picture drawn.
volatile sig_atomic_t g_cursor_row = 1;
volatile sig_atomic_t g_cursor_column = 1;
volatile sig_atomic_t g_termios_changed = 0;
termios g_saved_termios;

constexpr std::string_view kShowCursor = "\x1b[?25h";
// Cursor hidden, plain attributes, the whole terminal blank: the grid is drawn on a clean screen.
constexpr std::string_view kTakeScreen = "\x1b[?25l\x1b[0m\x1b[H\x1b[2J";
constexpr std::string_view kEraseRestOfLine = "\x1b[K";

// Formats the cursor move to row, column into out and returns its end; plain enough for a
// signal handler.
char* put_move(char* out, int row, int column) {
  auto put_number = [&out](int value) {
    char digits[12];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value > 0 && n < 12);
    while (n > 0) *out++ = digits[--n];
  };
  *out++ = '\x1b';
  *out++ = '[';
  put_number(row);
  *out++ = ';';
  put_number(column);
  *out++ = 'H';
  return out;
}

void append_move(std::string& out, int row, int column) {
  char buf[32];
  out.append(buf, put_move(buf, row, column));
}

std::uint64_t monotonic_ns() {
  timespec ts;
#ifdef CLOCK_MONOTONIC_COARSE
  // A few milliseconds of resolution are plenty for a thirtieth of a second, and cheaper to read.
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
#else
  clock_gettime(CLOCK_MONOTONIC, &ts);
#endif
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// A cell's character as the terminal is to show it: control bytes and bytes above 126 would be
// taken as commands or as parts of multi-byte characters, so they show as '?'.
char shown(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 32 && u < 127 ? c : '?';
}

void on_ending_signal(int sig) {
  if (g_termios_changed) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
  if (g_cursor_hidden) {
    // An escape sequence cut short by the signal is ended by the ESC that begins this one.
    char buf[48];
    char* end = put_move(buf, g_cursor_row, g_cursor_column);
    std::memcpy(end, kShowCursor.data(), kShowCursor.size());
    end += kShowCursor.size();
    [[maybe_unused]] ssize_t n = ::write(g_view_fd, buf, static_cast<std::size_t>(end - buf));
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
  if (smart && is_terminal(STDOUT_FILENO)) {
    // A terminal that does not tell its size is taken as the standard one.
    int columns = 80;
    int rows = 25;
    winsize ws{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0) {
      if (ws.ws_col > 0) columns = ws.ws_col;
      if (ws.ws_row > 0) rows = ws.ws_row;
    }
    setup.display = true;
    setup.width = grid_width(columns);
    setup.height = grid_height(rows);
    static TerminalSink sink(STDOUT_FILENO, columns, rows);
    setup.sink = &sink;
    return setup;
  }
  static StdoutSink sink(STDOUT_FILENO);
  setup.sink = &sink;
  return setup;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A descriptor left non-blocking by whoever started us: wait until it takes more.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
      return false;
    }
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

StdoutSink::StdoutSink(int fd, std::size_t block)
    : fd_(fd),
      block_size_(std::max<std::size_t>(block, 1)),
      block_(new_block(block_size_)) {
  window_ = block_.get();
  window_end_ = block_.get() + block_size_;
}

// The console's put() comes here when the bytes do not fit in what is left of the block.
void StdoutSink::write(std::string_view bytes) {
  if (bytes.size() > room()) flush();
  if (bytes.size() >= block_size_) {
    write_all(fd_, bytes);
    return;
  }
  if (!bytes.empty()) std::memcpy(window_, bytes.data(), bytes.size());
  window_ += bytes.size();
}

void StdoutSink::flush() {
  const auto held = static_cast<std::size_t>(window_ - block_.get());
  if (held > 0) write_all(fd_, {block_.get(), held});
  window_ = block_.get();
}

TerminalSink::TerminalSink(int fd, int terminal_columns, int terminal_rows, Clock clock)
    : fd_(fd),
      columns_(terminal_columns),
      rows_(terminal_rows),
      clock_(clock != nullptr ? clock : monotonic_ns),
      by_ticker_(clock == nullptr) {}

void TerminalSink::write(std::string_view bytes) { write_all(fd_, bytes); }

void TerminalSink::changed(const Console& con) {
  // The terminal's cursor is hidden while the program runs, so a cursor move alone shows nothing.
  if (drawn_once_ && !con.has_changed_rows()) return;
  // At most thirty pictures a second: a million records must not mean a million redraws. While
  // the ticker runs, being called at all means that a frame interval has passed.
  if (by_ticker_ && (ticker_.joinable() || start_ticker())) {
    draw(con);
    return;
  }
  if (drawn_once_ && clock_() - last_draw_ < kFrameInterval) return;
  draw(con);
}

bool TerminalSink::start_ticker() {
  // Signals are for the program's own thread: the ticker takes none.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    ticker_ = std::jthread([this](std::stop_token stop) {
      std::unique_lock lock(ticker_mutex_);
      while (!stop.stop_requested()) {
        // Returns early only when asked to stop.
        ticker_wake_.wait_for(lock, stop, std::chrono::nanoseconds(kFrameInterval),
                              [] { return false; });
        if (!stop.stop_requested()) wants_changes_.store(true, std::memory_order_relaxed);
      }
    });
  } catch (const std::system_error&) {
    by_ticker_ = false;  // no thread to be had: the clock paces the pictures
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return by_ticker_;
}

void TerminalSink::stop_ticker() {
  if (!ticker_.joinable()) return;
  ticker_.request_stop();
  ticker_.join();
  // Every change is told again, until a ticker runs once more.
  wants_changes_.store(true, std::memory_order_relaxed);
}

void TerminalSink::draw(const Console& con) {
  // From here on the changes wait for the ticker's next call; one it makes while this picture is
  // drawn only brings the next picture forward.
  if (ticker_.joinable()) wants_changes_.store(false, std::memory_order_relaxed);
  frame_.clear();
  Console::RowRange rows = con.take_changed_rows();
  if (!drawn_once_) {
    frame_ += kTakeScreen;
    rows = {1, con.height()};
    g_view_fd = fd_;
    g_cursor_hidden = 1;
    drawn_once_ = true;
  }
  const auto width = static_cast<std::size_t>(std::min(con.width(), columns_));
  const int last = std::min(rows.last, rows_);
  for (int r = rows.first; r <= last; ++r) {
    const std::string_view text = con.row_text(r).substr(0, width);
    // Trailing blanks are erased rather than written.
    const std::size_t end = text.find_last_not_of(' ');
    const std::size_t n = end == std::string_view::npos ? 0 : end + 1;
    append_move(frame_, r, 1);
    for (std::size_t i = 0; i < n; ++i) frame_ += shown(text[i]);
    // Never at the terminal's last column, where erasing would take the character just written.
    if (n < static_cast<std::size_t>(columns_)) frame_ += kEraseRestOfLine;
  }
  g_cursor_row = std::min(con.row(), rows_);
  g_cursor_column = std::min({con.column(), con.width(), columns_});
  last_draw_ = clock_();
  if (!frame_.empty()) write_all(fd_, frame_);
}

void TerminalSink::give_back(const Console& con) {
  stop_ticker();
  draw(con);
  std::string out;
  append_move(out, g_cursor_row, g_cursor_column);
  out += kShowCursor;
  write_all(fd_, out);
  g_cursor_hidden = 0;
}

void wait_for_key() {
  termios saved;
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) return;
  g_saved_termios = saved;
  std::atomic_signal_fence(std::memory_order_seq_cst);  // saved before the handler may look
  g_termios_changed = 1;
  termios raw = saved;
  // Without line mode, echo or signal keys: any key ends the wait, the break key included.
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw);  // the flush discards the type-ahead
  char key;
  while (::read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {
  }
  ::tcflush(STDIN_FILENO, TCIFLUSH);  // the rest of a key that sends several bytes
  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  g_termios_changed = 0;
}

void start_host_services() {
  // A standard descriptor closed at start would be the first file opened, and the display's
  // text or a report would be written into it: such a descriptor is held open on /dev/null.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int null = ::open("/dev/null", O_RDWR);  // the lowest free descriptor: this one
    if (null >= 0 && null != fd) ::close(null);
  }
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int sig : {SIGINT, SIGPIPE, SIGXFSZ}) ::sigaction(sig, &ignore, nullptr);
  struct sigaction ending{};
  ending.sa_handler = on_ending_signal;
  sigemptyset(&ending.sa_mask);
  for (int sig : {SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&ending.sa_mask, sig);
  for (int sig : {SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(sig, &ending, nullptr);
}

}  // namespace velnorak::platform
