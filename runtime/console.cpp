#include "runtime/console.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <utility>

#include "runtime/errors.h"
#include "runtime/numtext.h"
#include "runtime/plain_branches.h"

namespace velnorak {
namespace {

// Catches the bytes of one line on their way to standard output, so that the line can be kept.
// Bytes that do not fit go on at once, after those caught before them, and so does all that
// follows: such a line is not kept.
class LineCatcher final : public ConsoleSink {
 public:
  explicit LineCatcher(ConsoleSink& onward) : onward_(onward) {
    window_ = caught_;
    window_end_ = caught_ + sizeof caught_;
  }

  void write(std::string_view bytes) override {
    if (!spilled_) {
      onward_.put(caught());
      spilled_ = true;
      window_ = nullptr;
      window_end_ = nullptr;
    }
    onward_.put(bytes);
  }

  // The whole line, unless it went on already.
  std::optional<std::string_view> line() const {
    if (spilled_) return std::nullopt;
    return caught();
  }

 private:
  std::string_view caught() const {
    return {caught_, static_cast<std::size_t>(window_ - caught_)};
  }

  ConsoleSink& onward_;
  char caught_[CountedLine::kMaxBytes];
  bool spilled_ = false;
};

}  // namespace

Console::Console(Route route, int width, int height, ConsoleSink& sink)
    : route_(route),
      width_(std::clamp(width, 1, kMaxGridWidth)),
      height_(std::clamp(height, 1, kMaxGridHeight)),
      sink_(&sink) {
  characters_.fill(' ');
  attributes_.fill(kTextAttribute);
}

void Console::clear_screen() {
  settle();
  std::fill_n(characters_.begin(), cells(), ' ');
  std::fill_n(attributes_.begin(), cells(), kTextAttribute);
  row_ = 1;
  column_ = 1;
  notify();
}

// Text that reaches past the end of the row goes on in the next row, as much as fits each time.
void Console::put_wrapped(std::string_view run) {
  while (!run.empty()) {
    if (column_ == width_ + 1) line_advance();
    const std::size_t n = std::min(run.size(), static_cast<std::size_t>(width_ + 1 - column_));
    put_in_row(row_, column_, run.data(), n);
    column_ += static_cast<int>(n);
    run.remove_prefix(n);
  }
}

void Console::line_advance() {
  if (route_ == Route::standard_output) {
    put_line_end();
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
  const auto w = static_cast<std::ptrdiff_t>(width_);
  const auto scroll = [&](auto& plane, auto blank) {
    std::copy(plane.begin() + w, plane.begin() + w * (height_ - 1), plane.begin());
    std::fill_n(plane.begin() + w * (height_ - 2), w, blank);
  };
  scroll(characters_, ' ');
  scroll(attributes_, kTextAttribute);
}

void Console::put_character(unsigned char c) {
  if (column_ == width_ + 1) line_advance();
  characters_[index(row_, column_)] = static_cast<char>(c);  // its attribute is the text's already
  ++column_;
}

// The three steps of a counter's line, and on standard output the line kept for the next time.
void Console::print_counted_line_in_full(int row, std::string_view label, float value,
                                         std::source_location where) {
  move_cursor(row, 1, where);
  // Under the plain branches no line is kept, so every line is made by the three steps.
  if (route_ != Route::standard_output || counter_ != 1 || g_plain_branches_only) {
    print_text(label, Separator::next_zone, where);
    print_number(value, Separator::end_of_line, where);
    return;
  }
  LineCatcher catcher(*sink_);
  {
    // Nothing here raises an error (the cursor move was the step that could); the sink is put
    // back all the same.
    struct Restore {
      ConsoleSink*& sink;
      ConsoleSink* const was;
      ~Restore() { sink = was; }
    } restore{sink_, std::exchange(sink_, &catcher)};
    print_text(label, Separator::next_zone, where);
    print_number(value, Separator::end_of_line, where);
  }
  if (const std::optional<std::string_view> line = catcher.line()) {
    sink_->put(*line);
    char number[kMaxNumberText];
    counted_line_.keep(label, value, *line,
                       number_text(value, std::span<char, kMaxNumberText>(number)));
  }
}

namespace {

// A view that hears of no change: the grid is changed under it while the line owed is written.
class QuietView final : public ConsoleSink {
 public:
  QuietView() { wants_changes_.store(false, std::memory_order_relaxed); }
  void write(std::string_view) override {}
};

}  // namespace

// After the three steps of a counter's line on the display: the lines of the values after it
// may be owed, if they are written over it on the same cells and more and never scroll the grid.
void Console::begin_shown_counting(int row, std::string_view label, float value) {
  const bool counts = !g_plain_branches_only && value >= 0.0f && value <= kLastShownInPlace &&
                      value == static_cast<float>(static_cast<long>(value)) &&
                      row + 2 < height_ - 1;  // its two rows at most, and no scroll
  shown_.owed = false;
  shown_.next = counts ? value + 1.0f : std::numeric_limits<float>::quiet_NaN();
  shown_.label = label.data();
  shown_.label_size = label.size();
  shown_.row = row;
  shown_.row_after = row_;
  shown_.column_after = column_;
}

// The latest counter's line owed on the display, written by its three steps with the view told
// nothing; the cursor as the steps after it left it.
void Console::show_owed() {
  shown_.owed = false;
  const int row = row_;
  const int column = column_;
  QuietView quiet;
  ConsoleSink* const view = std::exchange(sink_, &quiet);
  print_counted_line_in_full(shown_.row, {shown_.label, shown_.label_size}, shown_.latest,
                             operation_where());
  sink_ = view;
  row_ = row;
  column_ = column;
}

// The counter's lines owed, put out as the lines one at a time put them; the cursor stays where
// the steps after them left it (on standard output it shows nothing), and so does the statement
// marked.
void Console::put_owed() {
  if (shown_.owed) {
    show_owed();
    return;
  }
  const std::size_t count = counted_line_.owed();
  const float first = counted_line_.owed_from();
  const std::string_view label = counted_line_.label();
  counted_line_.owed_put_out();
  const int row = row_;
  const int column = column_;
  put_counted_lines(label, first, count, operation_where());
  row_ = row;
  column_ = column;
}

// `count` lines from the one of `first` on, with a line starting a line and the label's line
// kept for the value one below `first` where it can be: the kept line counted up and put in runs,
// each as far as the sink's window or the digits allow, and a line made anew by the three steps
// where the number grows a digit.
void Console::put_counted_lines(std::string_view label, float first, std::size_t count,
                                std::source_location where) {
  while (count != 0) {
    if (!counted_line_.count_up(label, first)) {
      // Any row on the screen gives the same bytes; the line is kept again.
      print_counted_line_in_full(1, label, first, where);
      first += 1.0f;
      --count;
    } else if (char* const at = sink_->room_for(CountedLine::kMaxBytes)) {
      const CountedLine::Run run = counted_line_.put_run(at, sink_->room_left(), count);
      sink_->advance(run.bytes);
      count -= run.lines;
      first += static_cast<float>(run.lines);  // exact: kept lines count plain whole numbers
    } else {
      sink_->write({counted_line_.bytes(), counted_line_.size()});
      first += 1.0f;
      --count;
    }
  }
}

void Console::print_number(float value, Separator separator, std::source_location where) {
  settle();
  counted_line_.forget();
  enter_operation(where);
  // The item: the number's text and a blank; a CR LF after it, for an item that ends the line.
  char piece[kMaxNumberText + 3];
  const std::size_t n = number_text(value, std::span<char, kMaxNumberText>(piece, kMaxNumberText));
  std::memcpy(piece + n, " \r\n", 3);
  if (route_ == Route::standard_output && separator == Separator::end_of_line) {
    // The item and its line end go out as one piece.
    if (begins_new_line(static_cast<int>(n + 1), counter_ - 1, width_)) put_line_end();
    sink_->put({piece, n + 3});
    counter_ = 1;
    return;
  }
  print_item({piece, n + 1}, separator);
}

void Console::teletype(std::string_view bytes) {
  settle();
  if (route_ == Route::standard_output) {
    sink_->write(bytes);
    sink_->present(*this);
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
  sink_->present(*this);
}

}  // namespace velnorak
