// The console: a grid of W x H character cells with a cursor, and the print rules (print zones,
// the fit rule, the three separators) by which text reaches it.
//
// Printed text takes one of two routes, chosen once at start-up: into the grid (the display route,
// which a terminal shows), or as bytes on standard output (the standard-output route), where only
// clearing and cursor moves still act on the grid.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string_view>
#include <vector>

namespace velnorak {

enum class Separator { none, next_zone, end_of_line };

inline constexpr int kZoneWidth = 14;
inline constexpr std::uint8_t kTextAttribute = 7;  // light grey on black, for every cell

struct Cell {
  unsigned char character = ' ';
  std::uint8_t attribute = kTextAttribute;
  friend bool operator==(const Cell&, const Cell&) = default;
};

class Console;

// Where a console's output goes: bytes on standard output, or a view of the grid.
class ConsoleSink {
 public:
  virtual ~ConsoleSink() = default;
  // Standard-output route: printed bytes, and the untrapped-error report and prompt.
  virtual void write(std::string_view bytes) = 0;
  // Display route: the grid or the cursor has changed; the view may catch up at its own pace
  // (Console::take_changed_rows says which rows it has not seen yet).
  virtual void changed(const Console&) {}
  // Brings what is shown fully up to date (before a report, the key prompt and at the end).
  virtual void present(const Console&) {}
  // The end of the program: the screen's content stays, its own cursor is shown again.
  virtual void give_back(const Console&) {}
};

class Console {
 public:
  enum class Route { display, standard_output };

  // The sink is not owned and must outlive the console.
  Console(Route route, int width, int height, ConsoleSink& sink);

  void clear_screen();
  // An omitted row or column stays; a given one outside the screen raises "Illegal function call"
  // and the cursor stays where it was.
  void move_cursor(std::optional<int> row, std::optional<int> column,
                   std::source_location where = std::source_location::current());
  void print_text(std::string_view text, Separator separator,
                  std::source_location where = std::source_location::current());
  void print_number(float value, Separator separator,
                    std::source_location where = std::source_location::current());

  // Text that takes no part in the print rules (the untrapped-error report, the key prompt): on
  // standard output as it stands, on the display as a teletype would write it (CR to column 1,
  // LF to the next row, other bytes at the cursor). Written once, so it is shown at once.
  void teletype(std::string_view bytes);

  void present() { sink_.present(*this); }
  void give_back() { sink_.give_back(*this); }

  Route route() const { return route_; }
  int width() const { return width_; }
  int height() const { return height_; }
  int row() const { return row_; }
  // 1 to W + 1; W + 1 means the row is full.
  int column() const { return column_; }
  // Standard-output route: the column at which the next byte on standard output stands.
  int column_counter() const { return counter_; }
  const Cell& cell(int row, int column) const { return cells_[index(row, column)]; }
  // The characters of one row, for tests and views.
  std::string_view row_text(int row) const;

  // The rows whose cells changed since a view last took them (first > last when none), so that
  // a view redraws only those; taking them starts a new count.
  struct RowRange {
    int first;
    int last;
    bool empty() const { return first > last; }
  };
  bool has_changed_rows() const { return changed_first_ <= changed_last_; }
  RowRange take_changed_rows() const;

 private:
  std::size_t index(int row, int column) const {
    return static_cast<std::size_t>((row - 1) * width_ + (column - 1));
  }
  int current_column() const { return route_ == Route::display ? column_ : counter_; }
  void mark_rows(int first, int last) {
    changed_first_ = std::min(changed_first_, first);
    changed_last_ = std::max(changed_last_, last);
  }
  void notify() {
    if (route_ == Route::display) sink_.changed(*this);
  }
  void print_item(std::string_view item, Separator separator);
  void line_advance();
  void scroll_text_area();
  void put_character(unsigned char c);
  void put_run(std::string_view run);

  Route route_;
  int width_;
  int height_;
  ConsoleSink& sink_;
  std::vector<Cell> cells_;
  mutable std::vector<char> row_buffer_;
  int row_ = 1;
  int column_ = 1;
  int counter_ = 1;
  // Bookkeeping for the view, which takes the range through a const console.
  mutable int changed_first_;
  mutable int changed_last_;
};

// The program's console, set up at its first use from what standard output is.
Console& console();

}  // namespace velnorak
