#include "runtime/console.h"

#include <algorithm>
#include <cstring>

#include "platform/terminal.h"
#include "runtime/errors.h"
#include "runtime/numtext.h"

namespace velnorak {

Console::Console(Route route, int width, int height, ConsoleSink& sink)
    : route_(route),
      width_(width),
      height_(height),
      sink_(sink),
      cells_(static_cast<std::size_t>(width * height)),
      changed_first_(1),
      changed_last_(height) {}

Console::RowRange Console::take_changed_rows() const {
  const RowRange rows{changed_first_, changed_last_};
  changed_first_ = height_ + 1;
  changed_last_ = 0;
  return rows;
}

std::string_view Console::row_text(int row) const {
  row_buffer_.resize(static_cast<std::size_t>(width_));
  for (int c = 1; c <= width_; ++c) row_buffer_[c - 1] = static_cast<char>(cell(row, c).character);
  return {row_buffer_.data(), row_buffer_.size()};
}

void Console::clear_screen() {
  std::fill(cells_.begin(), cells_.end(), Cell{});
  row_ = 1;
  column_ = 1;
  mark_rows(1, height_);
  notify();
}

void Console::move_cursor(std::optional<int> row, std::optional<int> column,
                          std::source_location where) {
  enter_operation(where);
  if (row && (*row < 1 || *row > height_)) raise_error(err::kIllegalFunctionCall);
  if (column && (*column < 1 || *column > width_)) raise_error(err::kIllegalFunctionCall);
  if (row) row_ = *row;
  if (column) column_ = *column;
  notify();
}

void Console::print_text(std::string_view text, Separator separator, std::source_location where) {
  enter_operation(where);
  print_item(text, separator);
}

void Console::print_number(float value, Separator separator, std::source_location where) {
  enter_operation(where);
  char item[kMaxNumberText + 1];
  const std::size_t n = number_text(value, std::span<char, kMaxNumberText>(item, kMaxNumberText));
  item[n] = ' ';
  print_item({item, n + 1}, separator);
}

void Console::print_item(std::string_view item, Separator separator) {
  int c = current_column() - 1;
  if (!item.empty() && static_cast<int>(item.size()) > width_ - c && c != 0) line_advance();
  if (route_ == Route::display) {
    put_run(item);
  } else {
    sink_.write(item);
    counter_ += static_cast<int>(item.size());
  }
  switch (separator) {
    case Separator::none:
      break;
    case Separator::next_zone: {
      c = current_column() - 1;
      const int n = kZoneWidth - c % kZoneWidth;
      if (width_ - c >= n + kZoneWidth) {
        static constexpr char kBlanks[kZoneWidth + 1] = "              ";
        if (route_ == Route::display) {
          put_run({kBlanks, static_cast<std::size_t>(n)});
        } else {
          sink_.write({kBlanks, static_cast<std::size_t>(n)});
          counter_ += n;
        }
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

void Console::line_advance() {
  if (route_ == Route::standard_output) {
    sink_.write("\r\n");
    counter_ = 1;
    return;
  }
  column_ = 1;
  if (row_ < height_ - 1) {
    ++row_;
  } else {
    row_ = height_ - 1;
    scroll_text_area();
  }
}

void Console::scroll_text_area() {
  // Rows 2 to H - 1 move up; the last row is outside the text area and stays.
  const auto w = static_cast<std::size_t>(width_);
  std::copy(cells_.begin() + static_cast<std::ptrdiff_t>(w),
            cells_.begin() + static_cast<std::ptrdiff_t>(w * (height_ - 1)), cells_.begin());
  std::fill_n(cells_.begin() + static_cast<std::ptrdiff_t>(w * (height_ - 2)), w, Cell{});
  mark_rows(1, height_ - 1);
}

void Console::put_character(unsigned char c) {
  if (column_ == width_ + 1) line_advance();
  cells_[index(row_, column_)] = Cell{c, kTextAttribute};
  mark_rows(row_, row_);
  ++column_;
}

void Console::put_run(std::string_view run) {
  while (!run.empty()) {
    if (column_ == width_ + 1) line_advance();
    // As much as fits in the rest of the row, in one go.
    const std::size_t n = std::min(run.size(), static_cast<std::size_t>(width_ + 1 - column_));
    Cell* cell = &cells_[index(row_, column_)];
    for (std::size_t i = 0; i < n; ++i) cell[i] = Cell{static_cast<unsigned char>(run[i]), kTextAttribute};
    mark_rows(row_, row_);
    column_ += static_cast<int>(n);
    run.remove_prefix(n);
  }
}

void Console::teletype(std::string_view bytes) {
  if (route_ == Route::standard_output) {
    sink_.write(bytes);
    sink_.present(*this);
    return;
  }
  for (char b : bytes) {
    if (b == '\r') {
      column_ = 1;
    } else if (b == '\n') {
      const int column = column_;
      line_advance();
      column_ = column;  // a line feed keeps the column
    } else {
      put_character(static_cast<unsigned char>(b));
    }
  }
  sink_.present(*this);
}

Console& console() {
  static platform::ConsoleSetup setup = platform::set_up_console();
  static Console program_console(setup.display ? Console::Route::display
                                               : Console::Route::standard_output,
                                 setup.width, setup.height, *setup.sink);
  return program_console;
}

}  // namespace velnorak
