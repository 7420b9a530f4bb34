#include "runtime/screen.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/signals.h"
#include "platform/terminal.h"

namespace velnorak {
namespace {

// A cell's character as the terminal is to show it: control bytes and bytes above 126 would be
// taken as commands or as parts of multi-byte characters, so they show as '?'.
char shown(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 32 && u < 127 ? c : '?';
}

// Formats ESC [ row ; column H into out and returns its end.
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

}  // namespace

Screen::Screen(int fd, int terminal_columns, int terminal_rows)
    : Screen(fd, terminal_columns, terminal_rows, platform::monotonic_ns, true,
             platform::Ticker::launch_thread) {}

Screen::Screen(int fd, int terminal_columns, int terminal_rows, Clock clock)
    : Screen(fd, terminal_columns, terminal_rows, clock, false, platform::Ticker::launch_thread) {}

Screen::Screen(int fd, int terminal_columns, int terminal_rows, Clock clock,
               platform::Ticker::Launch launch)
    : Screen(fd, terminal_columns, terminal_rows, clock, true, launch) {}

Screen::Screen(int fd, int terminal_columns, int terminal_rows, Clock clock, bool by_ticker,
               platform::Ticker::Launch launch)
    : fd_(fd),
      columns_(std::max(terminal_columns, 1)),
      rows_(std::max(terminal_rows, 1)),
      clock_(clock != nullptr ? clock : platform::monotonic_ns),
      by_ticker_(by_ticker),
      ticker_(launch) {
  platform::set_cursor_hiding(kHideCursor);
}

Screen::~Screen() {
  stop_ticker();
  if (!cursor_hidden_) return;
  frame_size_ = 0;
  add_cursor_shown();
  send_frame();
}

void Screen::write(std::string_view bytes) { platform::write_all(fd_, bytes); }

void Screen::changed(const Console& con) {
  console_ = &con;
  // At most thirty pictures a second: a million records must not mean a million redraws. While
  // the ticker runs, being called at all means that a frame interval has passed.
  const bool by_ticker = by_ticker_ && (ticker_.running() || start_ticker());
  if (!by_ticker && drawn_once_ && clock_() - last_draw_ < kFrameInterval) return;
  draw(con);
}

void Screen::draw(const Console& con) {
  // From here on the changes wait for the ticker's next call; one it makes while this picture is
  // composed only brings the next picture forward.
  if (ticker_.running()) wants_changes_.store(false, std::memory_order_relaxed);
  compose(con);
  send_frame();
}

void Screen::catch_up() {
  if (console_ == nullptr) return;
  compose(*console_);
  // A picture drawn: the next change waits for the next tick, as after any picture. None drawn
  // (the program waits on, with nothing new): changes are told at once, as the tick asked.
  if (frame_size_ > 0) wants_changes_.store(false, std::memory_order_relaxed);
  send_frame();
}

void Screen::give_back(const Console& con) {
  stop_ticker();
  console_ = &con;
  compose(con);
  add_cursor_shown();
  send_frame();
}

void Screen::compose(const Console& con) {
  frame_size_ = 0;
  if (platform::take_continued()) drawn_once_ = false;
  const bool whole = !drawn_once_;
  if (whole) {
    add(kTakeScreen);
    drawn_once_ = true;
    cursor_hidden_ = true;
  }
  const auto width = static_cast<std::size_t>(std::min(con.width(), columns_));
  const int last = std::min(con.height(), rows_);
  for (int r = 1; r <= last; ++r) {
    const std::string_view text = con.row_text(r).substr(0, width);
    char* const seen = drawn_.data() + static_cast<std::size_t>(r - 1) * kMaxGridWidth;
    if (!whole && std::memcmp(seen, text.data(), width) == 0) continue;
    std::memcpy(seen, text.data(), width);
    // Trailing blanks are erased rather than written.
    const std::size_t end = text.find_last_not_of(' ');
    const std::size_t n = end == std::string_view::npos ? 0 : end + 1;
    add_move(r, 1);
    char* const out = frame_.data() + frame_size_;
    for (std::size_t i = 0; i < n; ++i) out[i] = shown(text[i]);
    frame_size_ += n;
    // Never at the terminal's last column, where erasing would take the character just written.
    if (n < static_cast<std::size_t>(columns_)) add(kEraseRestOfLine);
  }
  const int row = std::min(con.row(), rows_);
  const int column = std::min({con.column(), con.width(), columns_});
  if (cursor_hidden_ && (whole || row != cursor_row_ || column != cursor_column_)) {
    // An ending signal shows the cursor where this picture leaves it.
    char give_back[kMaxMove + kShowCursor.size()];
    char* end = put_move(give_back, row, column);
    std::memcpy(end, kShowCursor.data(), kShowCursor.size());
    end += kShowCursor.size();
    platform::set_cursor_give_back(fd_, {give_back, static_cast<std::size_t>(end - give_back)});
  }
  cursor_row_ = row;
  cursor_column_ = column;
  last_draw_ = clock_();
}

void Screen::add(std::string_view bytes) {
  std::memcpy(frame_.data() + frame_size_, bytes.data(), bytes.size());
  frame_size_ += bytes.size();
}

void Screen::add_move(int row, int column) {
  frame_size_ = static_cast<std::size_t>(put_move(frame_.data() + frame_size_, row, column) -
                                         frame_.data());
}

void Screen::send_frame() {
  if (frame_size_ > 0) platform::write_all(fd_, {frame_.data(), frame_size_});
  frame_size_ = 0;
}

void Screen::add_cursor_shown() {
  add_move(cursor_row_, cursor_column_);
  add(kShowCursor);
  cursor_hidden_ = false;
  platform::clear_cursor_give_back();
}

bool Screen::start_ticker() {
  // Lent from before the ticker's first tick; a thread that lends something else already (a
  // second view) lends nothing more, and its changes wait for the next change after a tick.
  const bool lent = loan_.open();
  if (ticker_.start(kFrameInterval, on_tick, this)) return true;
  if (lent) loan_.close();
  by_ticker_ = false;  // no thread to be had: the clock paces the pictures
  return false;
}

void Screen::stop_ticker() {
  if (!ticker_.running()) return;
  ticker_.stop();
  loan_.close();  // after the ticker's end: nothing borrows it any more
  // Every change is told again, until a ticker runs once more.
  wants_changes_.store(true, std::memory_order_relaxed);
}

void Screen::on_tick(void* self) {
  auto& screen = *static_cast<Screen*>(self);
  screen.wants_changes_.store(true, std::memory_order_relaxed);
  // The program's thread waits on the host: what it changed before is drawn now, not at its next
  // change, which may be long in coming.
  if (screen.loan_.borrow()) {
    screen.catch_up();
    screen.loan_.give_back();
  }
}

}  // namespace velnorak
