// The display route's view of the console: its grid drawn on a terminal with standard escape
// sequences, in place (no alternate screen, so the last picture stays after the end), the
// terminal's cursor hidden until the end, only the rows that differ from what was drawn last, and
// at most about thirty pictures a second, except when asked to present. Rows and columns beyond
// the terminal's size are kept in the grid but not drawn; control bytes and bytes above 126 show
// as '?'.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/host_wait.h"
#include "platform/ticker.h"
#include "runtime/console.h"

namespace velnorak {

// With the host's clock the pictures are paced by a ticker thread that, once a frame interval,
// asks to hear of changes again (ConsoleSink::wants_changes); between pictures a change costs the
// console no call and no clock reading. A change made just after a picture is then drawn at the
// next change after a tick, or, when the program's thread waits on the host in between (for
// input, for the disk: a platform::HostWait), by the ticker itself at its next tick: while that
// thread waits, the grid and this view are lent to the ticker (a platform::Loan), and else the
// ticker touches nothing but the flag. So what the terminal shows is never more than a frame
// behind the grid while the program waits. Without a ticker (none asked for, or none to be had)
// every change is told, and the clock paces the pictures instead.
//
// The view keeps the grid as it last drew it, and its frame in a buffer of the largest frame's
// size: drawing never asks the host for memory. After a stop (Ctrl-Z) and the going on, the
// terminal may show anything: the next picture is the whole grid on a clean screen again.
class Screen final : public ConsoleSink {
 public:
  using Clock = std::uint64_t (*)();  // nanoseconds, monotonic
  static constexpr std::uint64_t kFrameInterval = 1'000'000'000 / 30;

  // On the host's clock, paced by a ticker while one can be had.
  Screen(int fd, int terminal_columns, int terminal_rows);
  // Paced by `clock` alone, as tests do.
  Screen(int fd, int terminal_columns, int terminal_rows, Clock clock);
  // Paced by a ticker that `launch` begins, or by `clock` when it cannot be begun.
  Screen(int fd, int terminal_columns, int terminal_rows, Clock clock,
         platform::Ticker::Launch launch);
  // A view ended without give_back() still shows the terminal's cursor again.
  ~Screen() override;

  void write(std::string_view bytes) override;
  void changed(const Console& con) override;
  void present(const Console& con) override { draw(con); }
  void give_back(const Console& con) override;

  // Whether a ticker paces the pictures now.
  bool ticking() const { return ticker_.running(); }

 private:
  // Cursor hidden, plain attributes, the whole terminal blank: the grid is drawn on a clean
  // screen.
  static constexpr std::string_view kHideCursor = "\x1b[?25l";
  static constexpr std::string_view kTakeScreen = "\x1b[?25l\x1b[0m\x1b[H\x1b[2J";
  static_assert(kTakeScreen.starts_with(kHideCursor));
  static constexpr std::string_view kShowCursor = "\x1b[?25h";
  static constexpr std::string_view kEraseRestOfLine = "\x1b[K";
  // ESC [ row ; column H, with a row and a column of at most two digits each.
  static constexpr std::size_t kMaxMove = 8;
  // The largest frame: the screen taken, every row moved to, written full and erased, and the
  // cursor shown.
  static constexpr std::size_t kMaxFrame =
      kTakeScreen.size() +
      std::size_t{kMaxGridHeight} * (kMaxMove + kMaxGridWidth + kEraseRestOfLine.size()) +
      kMaxMove + kShowCursor.size();

  Screen(int fd, int terminal_columns, int terminal_rows, Clock clock, bool by_ticker,
         platform::Ticker::Launch launch);
  void draw(const Console& con);
  // On the ticker's thread, with the grid and the view borrowed: what has changed since the last
  // picture.
  void catch_up();
  // The next picture into the frame: the rows that differ from what was drawn, all of them the
  // first time.
  void compose(const Console& con);
  void add(std::string_view bytes);
  void add_move(int row, int column);
  void send_frame();
  // The terminal's cursor shown where the console's cursor was last drawn.
  void add_cursor_shown();
  bool start_ticker();
  void stop_ticker();
  static void on_tick(void* self);

  int fd_;
  const Console* console_ = nullptr;  // the console shown, once it has told a change
  int columns_;
  int rows_;
  Clock clock_;
  bool by_ticker_;  // paced by the ticker while it runs
  bool drawn_once_ = false;
  bool cursor_hidden_ = false;
  int cursor_row_ = 1;  // where the terminal's cursor is to be shown
  int cursor_column_ = 1;
  std::uint64_t last_draw_ = 0;
  // The visible part of every row as last drawn, rows kMaxGridWidth apart.
  std::array<char, std::size_t{kMaxGridWidth} * kMaxGridHeight> drawn_{};
  std::array<char, kMaxFrame> frame_;
  std::size_t frame_size_ = 0;
  // What the ticker borrows while the program's thread waits: console_'s grid and this view.
  platform::Loan loan_;
  platform::Ticker ticker_;  // last, so that its thread ends before what it uses
};

}  // namespace velnorak
