// The console: a grid of W x H character cells with a cursor, and the print rules (print zones,
// the fit rule, the three separators) by which text reaches it.
//
// Printed text takes one of two routes, chosen once at start-up: into the grid (the display route,
// which a terminal shows), or as bytes on standard output (the standard-output route), where only
// clearing and cursor moves still act on the grid.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <source_location>
#include <string_view>

#include "runtime/counted_line.h"
#include "runtime/errors.h"
#include "runtime/numtext.h"

namespace velnorak {

enum class Separator { none, next_zone, end_of_line };

inline constexpr int kZoneWidth = 14;
// The largest grid: 80 columns, 50 rows.
inline constexpr int kMaxGridWidth = 80;
inline constexpr int kMaxGridHeight = 50;
inline constexpr std::uint8_t kTextAttribute = 7;  // light grey on black, for every cell

struct Cell {
  unsigned char character = ' ';
  std::uint8_t attribute = kTextAttribute;
  friend bool operator==(const Cell&, const Cell&) = default;
};

class Console;

// The fit rule: an item longer than the rest of its row or line (`used` of `width` columns taken)
// begins on a new one, unless the row is still empty; an empty item never moves.
constexpr bool begins_new_line(int length, int used, int width) {
  return length != 0 && length > width - used && used != 0;
}

// Where a console's output goes: bytes on standard output, or a view of the grid.
class ConsoleSink {
 public:
  ConsoleSink() = default;
  ConsoleSink(const ConsoleSink&) = delete;
  ConsoleSink& operator=(const ConsoleSink&) = delete;
  virtual ~ConsoleSink() = default;
  // Standard-output route: printed bytes, and the untrapped-error report and prompt.
  virtual void write(std::string_view bytes) = 0;
  // Display route: the grid or the cursor may have changed; the view may catch up at its own
  // pace. Called only while wants_changes() holds.
  virtual void changed(const Console&) {}
  // Brings what is shown fully up to date (before a report, the key prompt and at the end).
  virtual void present(const Console&) {}
  // The end of the program: the screen's content stays, its own cursor is shown again.
  virtual void give_back(const Console&) {}

  // Standard-output route: the bytes go straight into the free part of the sink's buffer when
  // they fit there, and to write() otherwise; the sink receives the same bytes either way.
  void put(std::string_view bytes) {
    if (bytes.size() <= room()) {
      if (!bytes.empty()) std::memcpy(window_, bytes.data(), bytes.size());
      window_ += bytes.size();
    } else {
      write(bytes);
    }
  }
  // The same for the first n bytes of a small piece, copied whole (one fixed-size copy is
  // cheaper than one of n bytes); what lies beyond n is overwritten by the next bytes.
  template <std::size_t N>
  void put_first(const char (&piece)[N], std::size_t n) {
    if (N <= room()) {
      std::memcpy(window_, piece, N);
      window_ += n;
    } else {
      write({piece, n});
    }
  }

  // The free part of the buffer when it has room for `n` bytes, else null; advance() then
  // counts the bytes put there.
  char* room_for(std::size_t n) { return n <= room() ? window_ : nullptr; }
  std::size_t room_left() const { return room(); }
  // The free part's start: bytes put there while room_left() has room for them.
  char* window() const { return window_; }
  void advance(std::size_t n) { window_ += n; }

  // Display route: whether the view is to hear of changes now. A view that paces its pictures
  // by a timer of its own clears this between pictures, so that a change costs nothing more.
  bool wants_changes() const { return wants_changes_.load(std::memory_order_relaxed); }

 protected:
  std::size_t room() const { return static_cast<std::size_t>(window_end_ - window_); }

  // The free part of a buffering sink's buffer; empty for a sink that has none.
  char* window_ = nullptr;
  char* window_end_ = nullptr;
  std::atomic<bool> wants_changes_{true};
};

class Console {
 public:
  enum class Route { display, standard_output };

  // The sink is not owned and must outlive the console. The grid is at most
  // kMaxGridWidth x kMaxGridHeight; it is held in the console itself, so that no print asks the
  // host for memory.
  Console(Route route, int width, int height, ConsoleSink& sink);
  // The lines still owed go to the sink, which must outlive the console.
  ~Console() { settle(); }
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  void clear_screen();
  // An omitted row or column stays; a given one outside the screen raises "Illegal function call"
  // and the cursor stays where it was.
  void move_cursor(std::optional<int> row, std::optional<int> column,
                   std::source_location where = std::source_location::current());
  void print_text(std::string_view text, Separator separator,
                  std::source_location where = std::source_location::current());
  void print_number(float value, Separator separator,
                    std::source_location where = std::source_location::current());
  // A counter's line: the cursor to (row, 1), then `label` to the next zone and `value` to the
  // end of the line, the bytes and the console left as those three steps leave them. `label`
  // must be a constant. On standard output, where the cursor moves show nothing, the line of the
  // value after the one before is owed: the kept line (CountedLine) is counted up through the
  // owed lines and they go out in a run when the console settles, before any other output of
  // the console and before the program waits on the host (settle_program_console). On the
  // display only the latest line is owed, while the view waits for its tick. Under the plain
  // branches nothing is owed: every line takes the three steps.
  void print_counted_line(int row, std::string_view label, float value,
                          std::source_location where = std::source_location::current());
  // Puts out the counter's lines owed, so that the bytes given to the sink are all there are,
  // and the grid is what the statements made it. Raises nothing and marks no statement.
  void settle() {
    if (counted_line_.owed() != 0 || shown_.owed) [[unlikely]] put_owed();
  }

  // Text that takes no part in the print rules (the untrapped-error report, the key prompt): on
  // standard output as it stands, on the display as a teletype would write it (CR to column 1,
  // LF to the next row, other bytes at the cursor). Written once, so it is shown at once.
  void teletype(std::string_view bytes);

  void present() {
    settle();
    sink_->present(*this);
  }
  void give_back() {
    settle();
    sink_->give_back(*this);
  }

  Route route() const { return route_; }
  // At least 1 each (the grid is made so and never resized), as the compiler is told: a move to
  // row or column 1 then tests nothing.
  int width() const {
    if (width_ < 1) __builtin_unreachable();
    return width_;
  }
  int height() const {
    if (height_ < 1) __builtin_unreachable();
    return height_;
  }
  int row() const { return row_; }
  // 1 to W + 1; W + 1 means the row is full.
  int column() const { return column_; }
  // Standard-output route: the column at which the next byte on standard output stands.
  int column_counter() const { return counter_; }
  Cell cell(int row, int column) const {
    const std::size_t i = index(row, column);
    return Cell{static_cast<unsigned char>(characters_[i]), attributes_[i]};
  }
  // The characters of one row, for tests and views.
  std::string_view row_text(int row) const {
    return {characters_.data() + index(row, 1), static_cast<std::size_t>(width_)};
  }

 private:
  static constexpr std::size_t kMaxCells = std::size_t{kMaxGridWidth} * kMaxGridHeight;

  std::size_t index(int row, int column) const {
    return static_cast<std::size_t>((row - 1) * width_ + (column - 1));
  }
  std::size_t cells() const { return static_cast<std::size_t>(width_ * height_); }
  void notify() {
    if (route_ == Route::display && sink_->wants_changes()) {
      settle();
      sink_->changed(*this);
    }
  }
  void print_item(std::string_view item, Separator separator);
  void print_counted_line_in_full(int row, std::string_view label, float value,
                                  std::source_location where);
  // print_counted_line past its owing branch: out of the caller's way.
  [[gnu::cold]] void print_counted_line_otherwise(int row, std::string_view label, float value,
                                                  std::source_location where);
  void put_owed();
  void show_owed();
  void begin_shown_counting(int row, std::string_view label, float value);
  void put_counted_lines(std::string_view label, float first, std::size_t count,
                         std::source_location where);
  void display_item(std::string_view item, Separator separator);
  void display_item_from(int row, int column, std::string_view item, Separator separator);
  void output_item(std::string_view item, Separator separator);
  void output_item_at(int c, std::string_view item, Separator separator);
  void put_line_end() { sink_->put_first(kLineEnd, 2); }
  void line_advance();
  void scroll_text_area();
  void put_character(unsigned char c);
  void put_in_row(int row, int column, const char* text, std::size_t n);
  void put_wrapped(std::string_view run);

  static constexpr char kZoneBlanks[kZoneWidth + 1] = "              ";
  // Whole numbers from 0 up to this have texts that only get longer as they count up.
  static constexpr float kLastShownInPlace = 9'999'999.0f;
  static constexpr char kLineEnd[2] = {'\r', '\n'};

  Route route_;
  int width_;
  int height_;
  // The rows a cursor move goes to with nothing else to do: all of them on standard output,
  // where the move is not shown; none on the display route, whose view hears of it.
  int quiet_rows_ = route_ == Route::standard_output ? height_ : 0;
  ConsoleSink* sink_;
  int row_ = 1;
  int column_ = 1;
  int counter_ = 1;
  CountedLine counted_line_;
  // The display route's counter's line while the view does not want to hear of changes (it
  // paces its pictures by a timer): each pass's line is written over the one before on the same
  // cells and more (its number counts up from 0 and never gets shorter), so the grid after the
  // latest line alone is the grid after all of them, and only the latest is owed. It is written
  // before the view hears of a change, before the program waits on the host (when the view may
  // draw the grid meanwhile), and before any other print.
  struct ShownLine {
    const char* label = nullptr;
    std::size_t label_size = 0;
    int row = 0;
    int row_after = 0;  // the cursor as the line leaves it
    int column_after = 0;
    float next = std::numeric_limits<float>::quiet_NaN();  // the value whose line may be owed
    float latest = 0.0f;  // the line owed, while owed
    bool owed = false;
  } shown_;
  // The grid as two planes, rows of W cells one after the other from the start: a row's
  // characters are then a run of bytes that printed text is copied into and a view reads out as
  // it stands.
  std::array<char, kMaxCells> characters_;
  // Every cell holds kTextAttribute: nothing prints in another, so only filling the plane (when
  // the console is made, cleared or scrolled) writes it.
  std::array<std::uint8_t, kMaxCells> attributes_;
};

// The cursor moves and the print rules of the standard-output route are inline: the status
// display runs them for every record, and with the row, column, separator and label known where
// it calls them, little of the rules is left to do. The display route's printing is out of line.

// The statement is marked where the move fails, and only there: a view that hears of it
// raises nothing.
inline void Console::move_cursor(std::optional<int> row, std::optional<int> column,
                                 std::source_location where) {
  // A move on standard output to a place on the grid, as after every record: the place is
  // stored. The same rule as below, less a view to tell.
  if (row && column && *row >= 1 && *row <= quiet_rows_ && *column >= 1 && *column <= width()) {
    row_ = *row;
    column_ = *column;
    return;
  }
  if ((row && (*row < 1 || *row > height())) || (column && (*column < 1 || *column > width()))) {
    enter_operation(where);
    raise_error(err::kIllegalFunctionCall);
  }
  if (row) row_ = *row;
  if (column) column_ = *column;
  notify();
}

// A print may leave standard output's line not at its start: the kept counter's line is let go
// (a counter's line made by the three steps keeps it again).
inline void Console::print_text(std::string_view text, Separator separator,
                                std::source_location where) {
  settle();
  counted_line_.forget();
  enter_operation(where);
  print_item(text, separator);
}

inline void Console::print_counted_line(int row, std::string_view label, float value,
                                       std::source_location where) {
  // The row is on the screen and a line is kept, so this one starts a line on standard output
  // (a line is kept there only, and let go by any other print): the kept line counted up is
  // exactly what the print rules would make, and the cursor move cannot fail.
  if (row >= 1 && row <= height_ && counted_line_.owe(label, value)) [[likely]] {
    row_ = row;
    column_ = 1;
    return;  // nothing here fails: the statement unmarked
  }
  print_counted_line_otherwise(row, label, value, where);
}

inline void Console::print_counted_line_otherwise(int row, std::string_view label, float value,
                                                  std::source_location where) {
  if (route_ == Route::display && value == shown_.next && value < kLastShownInPlace &&
      row == shown_.row &&
      label.data() == shown_.label && label.size() == shown_.label_size &&
      !sink_->wants_changes()) {
    shown_.latest = value;
    shown_.next = value + 1.0f;
    shown_.owed = true;
    row_ = shown_.row_after;
    column_ = shown_.column_after;
    return;
  }
  settle();
  enter_operation(where);
  print_counted_line_in_full(row, label, value, where);
  if (route_ == Route::display) begin_shown_counting(row, label, value);
}

inline void Console::print_item(std::string_view item, Separator separator) {
  if (route_ == Route::display) {
    display_item(item, separator);
  } else {
    output_item(item, separator);
  }
}

// The display route's print rules are inline too: for the progress line's label at the start of
// its row, the zone and the line end fold to constants, and its copies to a few moves.

// The part of a run that fits in the rest of row `row` from column `column`; n is at least 1.
// The caller keeps the cursor in hand and moves it: kept in the console's members, it would be
// read again after every copy into the cells.
inline void Console::put_in_row(int row, int column, const char* text, std::size_t n) {
  const std::size_t i = index(row, column);
  std::memcpy(characters_.data() + i, text, n);
  // The cells' attribute is the text's already (see attributes_).
}

inline void Console::display_item(std::string_view item, Separator separator) {
  // At the start of a row (the progress line's label always is) the rules fold to constants for
  // an item whose length is known where it is printed.
  if (column_ == 1) {
    display_item_from(row_, 1, item, separator);
  } else {
    display_item_from(row_, column_, item, separator);
  }
}

// The print rules from the cursor at (row, column), kept in hand.
inline void Console::display_item_from(int row, int column, std::string_view item,
                                       Separator separator) {
  const auto length = static_cast<int>(item.size());
  if (begins_new_line(length, column - 1, width_)) {
    line_advance();
    row = row_;
    column = column_;
  }
  // Most items fit in the rest of the row: one copy, no line advance.
  if (length != 0 && length <= width_ + 1 - column) {
    put_in_row(row, column, item.data(), item.size());
    column += length;
    column_ = column;
  } else {
    put_wrapped(item);
    row = row_;
    column = column_;
  }
  switch (separator) {
    case Separator::none:
      break;
    case Separator::next_zone: {
      const int c = column - 1;
      const int n = kZoneWidth - c % kZoneWidth;
      if (width_ - c >= n + kZoneWidth) {
        put_in_row(row, column, kZoneBlanks, static_cast<std::size_t>(n));
        column_ = column + n;
      } else if (c != 0) {
        line_advance();
      }
      break;
    }
    case Separator::end_of_line:
      line_advance();
      break;
  }
  notify();
}

inline void Console::output_item(std::string_view item, Separator separator) {
  // At the start of a line (the progress line's label always is) the rules fold to constants
  // for an item whose length is known where it is printed.
  if (counter_ == 1) {
    output_item_at(0, item, separator);
  } else {
    output_item_at(counter_ - 1, item, separator);
  }
}

// The print rules on standard output, with c = the column counter less 1 kept in hand.
inline void Console::output_item_at(int c, std::string_view item, Separator separator) {
  const int length = static_cast<int>(item.size());
  if (begins_new_line(length, c, width_)) {
    put_line_end();
    c = 0;
  }
  sink_->put(item);
  c += length;
  switch (separator) {
    case Separator::none:
      break;
    case Separator::next_zone: {
      const int n = kZoneWidth - c % kZoneWidth;
      if (width_ - c >= n + kZoneWidth) {
        sink_->put_first(kZoneBlanks, static_cast<std::size_t>(n));
        c += n;
      } else if (c != 0) {
        put_line_end();
        c = 0;
      }
      break;
    }
    case Separator::end_of_line:
      put_line_end();
      c = 0;
      break;
  }
  counter_ = c + 1;
}

namespace detail {
inline Console* g_program_console = nullptr;
}  // namespace detail

// The program's console: that of the ProgramConsole in force (runtime/program_console.h). Called
// a few times for every record, so it is one read of a pointer.
inline Console& console() { return *detail::g_program_console; }

// Before the program waits on the host, and before an error is raised: the lines the program's
// console owes go to its view, so that what the run has shown is all there (an ending signal
// during the wait writes out what was collected). Nothing when no console is in force.
inline void settle_program_console() {
  if (Console* const con = detail::g_program_console) con->settle();
}

}  // namespace velnorak
