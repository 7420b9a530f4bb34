// The counter's line against the three steps it stands for: the same bytes on standard output,
// the same grid and cursor on the display, the same error, through series of values that count,
// skip, grow a digit or leave the plain form, and labels that change or are too long to keep.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "console_views.h"
#include "raises.h"
#include "runtime/console.h"
#include "runtime/transcript.h"

namespace velnorak {
namespace {

using Route = Console::Route;
using testing::Capture;
using testing::error_of;

constexpr std::string_view kShort = "Processing Record Number  ";
constexpr std::string_view kOther = "Lines ";
constexpr std::string_view kLong = "A label long enough that its line is too long to be kept as it is ";
constexpr std::string_view kFull =
    "A label that leaves too little of its row for the zone after it, so a new line.";

struct Step {
  int row;
  std::string_view label;
  float value;
  bool text_before = false;  // something printed first, so the line does not start a line
};

std::vector<Step> counting(std::string_view label, float from, float to, int row = 4) {
  std::vector<Step> steps;
  for (float v = from; v <= to; v += 1.0f) steps.push_back({row, label, v});
  return steps;
}

// `n` steps from `from` on, counted as the program counts: one more each time, in single
// precision (which stops growing at 2^24).
std::vector<Step> counted_times(std::string_view label, float from, int n) {
  std::vector<Step> steps;
  float v = from;
  for (int i = 0; i < n; ++i, v += 1.0f) steps.push_back({4, label, v});
  return steps;
}

struct SeriesCase {
  const char* name;
  std::vector<Step> steps;
};

std::vector<SeriesCase> series() {
  std::vector<SeriesCase> cases = {
      {"counting from 1", counting(kShort, 1, 40)},
      {"a digit more at 10, 100, 1000", counting(kShort, 7, 1'003)},
      {"carries through several digits", counting(kShort, 29'990, 30'110)},
      {"to where one more is the same float", counted_times(kShort, 16'777'200, 30)},
      {"the last plain whole numbers and the exponent form after them",
       counting(kShort, 9'999'990, 10'000'004)},
      {"from 0, and from below 0 through 0", counting(kShort, -12, 3)},
      {"values that do not count up",
       {{4, kShort, 5}, {4, kShort, 7}, {4, kShort, 7}, {4, kShort, 6}, {4, kShort, 8},
        {4, kShort, 1.5f}, {4, kShort, 2.5f}, {4, kShort, 3.5f}, {4, kShort, 4}, {4, kShort, 5}}},
      {"the label changes", {{4, kShort, 1}, {4, kShort, 2}, {4, kOther, 3}, {4, kOther, 4},
                             {4, kShort, 5}, {4, kShort, 6}}},
      {"labels whose lines are too long to keep, or run into a new line",
       {{4, kLong, 1}, {4, kLong, 2}, {4, kFull, 3}, {4, kFull, 4}, {4, kShort, 5}}},
      {"text before the line on the same line",
       {{4, kShort, 1}, {4, kShort, 2, true}, {4, kShort, 3}, {4, kShort, 4, true}}},
      {"other rows, and rows off the screen",
       {{1, kShort, 1}, {25, kShort, 2}, {26, kShort, 3}, {0, kShort, 4}, {7, kShort, 5},
        {7, kShort, 6}}},
  };
  return cases;
}

// What a series leaves: the errors raised on the way, and the console.
std::vector<ErrorCode> run(Console& con, const std::vector<Step>& steps, bool counted) {
  std::vector<ErrorCode> errors;
  for (const Step& s : steps) {
    if (s.text_before) con.print_text("ab", Separator::none);
    errors.push_back(error_of([&] {
      if (counted) {
        con.print_counted_line(s.row, s.label, s.value);
      } else {
        con.move_cursor(s.row, 1);
        con.print_text(s.label, Separator::next_zone);
        con.print_number(s.value, Separator::end_of_line);
      }
    }));
  }
  return errors;
}

TEST(CountedLine, StandardOutputBytesAreThoseOfTheThreeSteps) {
  // Transcript blocks from one that holds no line to one that holds many, so that the line
  // meets the end of the block at every offset.
  for (const std::size_t block : {std::size_t{16}, std::size_t{37}, std::size_t{64},
                                  std::size_t{100}, std::size_t{512}, Transcript::kBlock}) {
    for (const int width : {80, 40}) {
      for (const SeriesCase& k : series()) {
        const std::string what = std::string(k.name) + ", block " + std::to_string(block) +
                                 ", width " + std::to_string(width);
        Capture plain_out;
        Capture counted_out;
        Transcript plain_sink(plain_out.fd(), block);
        Transcript counted_sink(counted_out.fd(), block);
        Console plain(Route::standard_output, width, 25, plain_sink);
        Console counted(Route::standard_output, width, 25, counted_sink);
        EXPECT_EQ(run(counted, k.steps, true), run(plain, k.steps, false)) << what;
        counted.settle();  // the lines owed go to the sink
        plain_sink.flush();
        counted_sink.flush();
        EXPECT_EQ(counted_out.take(), plain_out.take()) << what;
        EXPECT_EQ(counted.column_counter(), plain.column_counter()) << what;
        EXPECT_EQ(counted.row(), plain.row()) << what;
        EXPECT_EQ(counted.column(), plain.column()) << what;
      }
    }
  }
}

TEST(CountedLine, DisplayGridIsThatOfTheThreeSteps) {
  for (const SeriesCase& k : series()) {
    testing::RecordingSink plain_sink;
    testing::RecordingSink counted_sink;
    Console plain(Route::display, 80, 25, plain_sink);
    Console counted(Route::display, 80, 25, counted_sink);
    EXPECT_EQ(run(counted, k.steps, true), run(plain, k.steps, false)) << k.name;
    for (int r = 1; r <= 25; ++r) EXPECT_EQ(counted.row_text(r), plain.row_text(r)) << k.name;
    EXPECT_EQ(counted.row(), plain.row()) << k.name;
    EXPECT_EQ(counted.column(), plain.column()) << k.name;
    EXPECT_EQ(counted_sink.changes, plain_sink.changes) << k.name;
  }
}

// Lines that a console owes go out before whatever it does next that shows anything or may be
// shown: the bytes are always those of the three steps, in their order.
TEST(CountedLine, OwedLinesGoOutBeforeAnythingElse) {
  struct Then {
    const char* name;
    void (*act)(Console&);
  };
  const Then thens[] = {
      {"text", [](Console& c) { c.print_text("x", Separator::end_of_line); }},
      {"a number", [](Console& c) { c.print_number(5, Separator::none); }},
      {"a teletype's bytes", [](Console& c) { c.teletype("report\r\n"); }},
      {"the screen cleared, then text", [](Console& c) {
         c.clear_screen();
         c.print_text("y", Separator::none);
       }},
      {"a counter's line with another label", [](Console& c) { c.print_counted_line(4, kOther, 4); }},
      {"a counter's line that does not count up", [](Console& c) { c.print_counted_line(4, kShort, 9); }},
      {"a counter's line off the screen", [](Console& c) { c.print_counted_line(26, kShort, 4); }},
      {"presented", [](Console& c) { c.present(); }},
      {"given back", [](Console& c) { c.give_back(); }},
      {"settled", [](Console& c) { c.settle(); }},
  };
  for (const Then& then : thens) {
    testing::RecordingSink counted_sink;  // no window: every byte put is written at once
    testing::RecordingSink plain_sink;
    std::vector<ErrorCode> errors[2];
    {
      Console counted(Route::standard_output, 80, 25, counted_sink);
      Console plain(Route::standard_output, 80, 25, plain_sink);
      const std::vector<Step> steps = counting(kShort, 1, 3);
      EXPECT_EQ(run(counted, steps, true), run(plain, steps, false)) << then.name;
      errors[0].push_back(error_of([&] { then.act(counted); }));
      errors[1].push_back(error_of([&] { then.act(plain); }));
      EXPECT_EQ(counted_sink.bytes, plain_sink.bytes) << then.name;
    }
    EXPECT_EQ(errors[0], errors[1]) << then.name;
  }
  // A console that goes puts out what it owes.
  testing::RecordingSink sink;
  {
    Console con(Route::standard_output, 80, 25, sink);
    for (float v = 1; v <= 3; v += 1.0f) con.print_counted_line(4, kShort, v);
  }
  EXPECT_EQ(sink.bytes, std::string(kShort) + "   1 \r\n" + std::string(kShort) + "   2 \r\n" +
                            std::string(kShort) + "   3 \r\n");
}

// A view that paces its pictures: it wants to hear of a change only when the test says so (as a
// timer's tick would), and then takes a picture of the grid and the cursor and waits again.
class PacedView final : public ConsoleSink {
 public:
  void write(std::string_view) override {}
  void changed(const Console& con) override {
    picture = take(con);
    ++pictures;
    wants_changes_.store(false, std::memory_order_relaxed);
  }
  void tick() { wants_changes_.store(true, std::memory_order_relaxed); }
  static std::string take(const Console& con) {
    std::string p;
    for (int r = 1; r <= con.height(); ++r) p += std::string(con.row_text(r)) + "|";
    return p + std::to_string(con.row()) + "," + std::to_string(con.column());
  }
  std::string picture;
  int pictures = 0;
};

// On the display, while the view waits for its next tick, a counter's line may be owed: the
// picture the view takes at the next change after a tick, and the grid once the console
// settles, are those of the three steps all the same. Passes as the program makes them, a
// record's cursor move after each, with ticks before the line, before the move, or not at all.
TEST(CountedLine, DisplayPicturesAreThoseOfTheThreeSteps) {
  struct DisplayCase {
    const char* name;
    std::vector<Step> steps;
    int width = 80;
  };
  const DisplayCase cases[] = {
      {"counting from 1", counting(kShort, 1, 130)},
      {"a digit more at 10, 100, 1000", counting(kShort, 7, 1'003)},
      {"the last plain whole numbers and the exponent form after them",
       counting(kShort, 9'999'990, 10'000'004)},
      {"from below 0 through 0, the number getting shorter", counting(kShort, -105, 3)},
      {"a narrow grid", counting(kShort, 1, 130), 40},
      {"rows whose line scrolls the grid", counting(kShort, 1, 30, 24)},
      {"rows whose line scrolls the narrow grid", counting(kShort, 1, 30, 23), 40},
      {"values that do not count up, other labels, rows off the screen",
       {{4, kShort, 5}, {4, kShort, 6}, {4, kShort, 7}, {4, kShort, 6}, {4, kOther, 7},
        {4, kOther, 8}, {4, kShort, 9}, {7, kShort, 10}, {7, kShort, 11}, {26, kShort, 12},
        {7, kShort, 13}, {7, kShort, 14}, {4, kShort, 15, true}, {4, kShort, 16}}},
  };
  for (const DisplayCase& k : cases) {
    for (const int every : {1, 3, 7, 1000}) {
      const std::string what = std::string(k.name) + ", a tick every " + std::to_string(every);
      PacedView view;
      testing::RecordingSink plain_sink;
      Console counted(Route::display, k.width, 25, view);
      Console plain(Route::display, k.width, 25, plain_sink);
      int step = 0;
      for (const Step& s : k.steps) {
        const bool before_line = ++step % every == 0;
        const bool before_move = step % every == every / 2;
        if (before_line) view.tick();
        const std::vector<Step> one = {s};
        EXPECT_EQ(run(counted, one, true), run(plain, one, false)) << what;
        if (before_move) view.tick();
        const int pictures = view.pictures;
        counted.move_cursor(6, 1);
        plain.move_cursor(6, 1);
        if (view.pictures != pictures) {
          EXPECT_EQ(view.picture, PacedView::take(plain)) << what << ", step " << step;
        }
      }
      counted.settle();
      EXPECT_EQ(PacedView::take(counted), PacedView::take(plain)) << what;
    }
  }
}

TEST(CountedLine, CountsUpTheKeptLineAndForgetsOnALongerNumber) {
  CountedLine line;
  const std::string_view kept = "Lines  41 \r\n";
  EXPECT_FALSE(line.count_up(kOther, 42.0f));  // nothing kept yet
  line.keep(kOther, 41.0f, kept, 3);
  ASSERT_TRUE(line.count_up(kOther, 42.0f));
  EXPECT_EQ(std::string_view(line.bytes(), line.size()), "Lines  42 \r\n");
  EXPECT_FALSE(line.count_up(kOther, 44.0f));  // not the next value: kept as it was
  EXPECT_FALSE(line.count_up(kShort, 43.0f));  // another label
  for (float v = 43.0f; v <= 99.0f; v += 1.0f) ASSERT_TRUE(line.count_up(kOther, v));
  EXPECT_EQ(std::string_view(line.bytes(), line.size()), "Lines  99 \r\n");
  EXPECT_FALSE(line.count_up(kOther, 100.0f));  // three digits: made anew
  EXPECT_FALSE(line.count_up(kOther, 101.0f));  // and nothing kept meanwhile
  line.keep(kOther, 2.5f, "Lines  2.5 \r\n", 4);  // not a whole number: not kept
  EXPECT_FALSE(line.count_up(kOther, 3.5f));
}

}  // namespace
}  // namespace velnorak
