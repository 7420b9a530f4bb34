// The display route's view: the grid drawn on a terminal, in place, only the rows that differ
// from what was drawn, at a frame rate, on a ticker or, when no ticker can be had, on the clock.
#include "runtime/screen.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "console_views.h"
#include "platform/host_wait.h"
#include "platform/ticker.h"

namespace velnorak {
namespace {

using Route = Console::Route;
using testing::Capture;
using testing::kLabel;

std::uint64_t g_fake_now = 0;
std::uint64_t fake_clock() { return g_fake_now; }

constexpr std::uint64_t kFrame = Screen::kFrameInterval;

std::string at(int row) { return "\x1b[" + std::to_string(row) + ";1H"; }
const std::string kErase = "\x1b[K";

// The status display's passes from..to, as the batch makes them, the clock moved on by `step`
// before each.
void record_passes(Console& con, int from, int to, std::uint64_t step) {
  for (int pass = from; pass <= to; ++pass) {
    g_fake_now += step;
    con.move_cursor(4, 1);
    con.print_text(kLabel, Separator::next_zone);
    con.print_number(static_cast<float>(pass), Separator::end_of_line);
    con.move_cursor(6, 1);
  }
}

TEST(Screen, FirstPictureTakesTheScreenThenOnlyChangedRowsAtAFrameRate) {
  Capture out;
  g_fake_now = 1'000'000'000;
  Screen view(out.fd(), 80, 25, fake_clock);
  Console con(Route::display, 80, 25, view);
  con.clear_screen();
  const std::string first = out.take();
  EXPECT_EQ(first.rfind("\x1b[?25l", 0), 0u) << "the terminal's cursor is hidden first";
  EXPECT_NE(first.find("\x1b[2J"), std::string::npos) << "drawn on a blank screen";
  for (int r = 1; r <= 25; ++r) {
    EXPECT_NE(first.find(at(r) + kErase), std::string::npos) << "row " << r;
  }
  EXPECT_EQ(first.find("\x1b[?1049h"), std::string::npos) << "no alternate screen";

  // Within one frame interval, a thousand passes draw nothing...
  record_passes(con, 1, 1000, kFrame / 2000);
  EXPECT_EQ(out.take(), "");
  // ...and the first change after it draws the one row that changed, as it stands now.
  g_fake_now += kFrame;
  con.move_cursor(4, 1);
  EXPECT_EQ(out.take(), at(4) + kLabel + "  " + " 1000" + kErase);

  // Present does not wait for the interval.
  con.move_cursor(1, 1);
  con.print_text("Processing: DIR2.", Separator::end_of_line);
  EXPECT_EQ(out.take(), "");
  con.present();
  EXPECT_EQ(out.take(), at(1) + "Processing: DIR2." + kErase);
  con.present();
  EXPECT_EQ(out.take(), "") << "nothing changed since";

  // A cursor move alone draws nothing, however late.
  g_fake_now += 10 * kFrame;
  con.move_cursor(6, 1);
  EXPECT_EQ(out.take(), "");
}

TEST(Screen, GiveBackShowsTheCursorAtTheConsoleCursor) {
  struct Case {
    int row;
    int column;
    std::string shown_at;
  };
  for (const Case& k : {Case{11, 1, "\x1b[11;1H"}, Case{3, 81, "\x1b[3;80H"},
                        Case{25, 40, "\x1b[25;40H"}}) {
    Capture out;
    Screen view(out.fd(), 80, 25, fake_clock);
    Console con(Route::display, 80, 25, view);
    con.clear_screen();
    con.move_cursor(k.row, std::min(k.column, 80));
    if (k.column == 81) con.print_text("x", Separator::none);  // to the past-the-end column
    out.take();
    con.give_back();  // also draws what the frame interval held back
    const std::string bytes = out.take();
    const std::string tail = k.shown_at + "\x1b[?25h";
    ASSERT_GE(bytes.size(), tail.size());
    EXPECT_EQ(bytes.substr(bytes.size() - tail.size()), tail) << k.row << "," << k.column;
    if (k.column == 81) {
      EXPECT_NE(bytes.find(at(3) + std::string(79, ' ') + "x"), std::string::npos);
    }
  }
}

TEST(Screen, RowsAndColumnsBeyondTheTerminalAreNotDrawn) {
  // A grid of 40 x 25 on a terminal of 30 columns and 20 rows.
  Capture out;
  Screen view(out.fd(), 30, 20, fake_clock);
  Console con(Route::display, 40, 25, view);
  con.clear_screen();
  con.move_cursor(3, 1);
  con.print_text(std::string(35, 'c'), Separator::none);
  con.move_cursor(5, 1);
  con.print_text("short", Separator::none);
  con.move_cursor(21, 1);
  con.print_text("below the terminal", Separator::none);
  out.take();
  con.present();
  const std::string frame = out.take();
  // Clipped to 30 columns, and no erase after a row that reaches the terminal's last column (row 4
  // is as it was drawn, so row 5 comes next).
  EXPECT_NE(frame.find(at(3) + std::string(30, 'c') + at(5)), std::string::npos) << frame;
  EXPECT_NE(frame.find(at(5) + "short" + kErase), std::string::npos) << frame;
  EXPECT_EQ(frame.find("\x1b[21;"), std::string::npos) << frame;
  EXPECT_EQ(frame.find("below"), std::string::npos) << frame;
  con.give_back();
  EXPECT_NE(out.take().find("\x1b[20;19H\x1b[?25h"), std::string::npos)
      << "the cursor of a row below the terminal is shown on its last row";
}

TEST(Screen, ControlAndEightBitBytesAreNotSentAsThemselves) {
  Capture out;
  Screen view(out.fd(), 80, 25, fake_clock);
  Console con(Route::display, 80, 25, view);
  con.clear_screen();
  out.take();
  con.print_text("a\x1b[2Jb\x07\xe9\x7f", Separator::none);
  con.present();
  EXPECT_EQ(out.take(), at(1) + "a?[2Jb???" + kErase);
}

// The rows that a view's bytes move to (ESC [ row ; 1 H), in order.
std::vector<int> rows_drawn(const std::string& bytes) {
  std::vector<int> rows;
  for (std::size_t i = bytes.find("\x1b["); i != std::string::npos;
       i = bytes.find("\x1b[", i + 1)) {
    std::size_t j = i + 2;
    int row = 0;
    while (j < bytes.size() && bytes[j] >= '0' && bytes[j] <= '9') row = row * 10 + (bytes[j++] - '0');
    if (j > i + 2 && bytes.compare(j, 3, ";1H") == 0) rows.push_back(row);
  }
  return rows;
}

std::vector<int> rows_from(int first, int last, std::vector<int> more = {}) {
  std::vector<int> rows;
  for (int r = first; r <= last; ++r) rows.push_back(r);
  rows.insert(rows.end(), more.begin(), more.end());
  return rows;
}

// Fills every row with its own text: "row 1" to "row 25".
void fill_rows(Console& con) {
  for (int r = 1; r <= con.height(); ++r) {
    con.move_cursor(r, 1);
    con.print_text("row " + std::to_string(r), Separator::none);
  }
}

// Each step, then a picture: the rows drawn are those whose cells differ from the last picture.
TEST(Screen, RedrawsOnlyTheRowsThatDifferFromWhatItDrew) {
  struct Step {
    const char* name;
    std::function<void(Console&)> act;
    std::vector<int> rows;
  };
  const Step steps[] = {
      {"a new view draws every row", [](Console& c) { c.clear_screen(); }, rows_from(1, 25)},
      {"nothing changed", [](Console&) {}, {}},
      {"a cursor move changes no cell", [](Console& c) { c.move_cursor(4, 1); }, {}},
      {"the progress line",
       [](Console& c) {
         c.print_text(kLabel, Separator::next_zone);
         c.print_number(1.0f, Separator::end_of_line);
         c.move_cursor(6, 1);
       },
       {4}},
      {"an item that goes to the next row whole",
       [](Console& c) {
         c.move_cursor(3, 70);
         c.print_text(std::string(20, 'w'), Separator::none);
       },
       {4}},
      {"a run over two rows",
       [](Console& c) {
         c.move_cursor(3, 1);
         c.print_text(std::string(90, 'v'), Separator::none);
       },
       {3, 4}},
      {"a row written again with what it holds",
       [](Console& c) {
         c.move_cursor(3, 1);
         c.print_text(std::string(80, 'v'), Separator::none);
       },
       {}},
      {"a change undone before the picture",
       [](Console& c) {
         c.move_cursor(4, 1);
         c.print_text("x", Separator::none);
         c.move_cursor(4, 1);
         c.print_text("v", Separator::none);
       },
       {}},
      {"every row given its own text", fill_rows, rows_from(1, 25)},
      {"a scroll moves the text area; the last row stays",
       [](Console& c) {
         c.move_cursor(24, 1);
         c.print_text("", Separator::end_of_line);
       },
       rows_from(1, 24)},
      // Rows 1 to 23 hold rows 2 to 24 now, row 24 is blank.
      {"clearing draws the rows that held something", [](Console& c) { c.clear_screen(); },
       rows_from(1, 23, {25})},
  };
  Capture out;
  g_fake_now = 1'000'000'000;
  Screen view(out.fd(), 80, 25, fake_clock);
  Console con(Route::display, 80, 25, view);
  for (const Step& k : steps) {
    k.act(con);
    con.present();
    EXPECT_EQ(rows_drawn(out.take()), k.rows) << k.name;
  }
}

TEST(Screen, ChangesBeyondTheTerminalDrawNothing) {
  // A grid of 40 x 25 on a terminal of 30 columns and 20 rows.
  Capture out;
  Screen view(out.fd(), 30, 20, fake_clock);
  Console con(Route::display, 40, 25, view);
  con.clear_screen();
  out.take();
  con.move_cursor(3, 31);
  con.print_text("beyond", Separator::none);  // columns 31 to 36
  con.move_cursor(22, 1);
  con.print_text("below the terminal", Separator::none);
  con.present();
  EXPECT_EQ(out.take(), "");
  con.move_cursor(3, 1);
  con.print_text("x", Separator::none);
  con.present();
  EXPECT_EQ(out.take(), at(3) + "x" + kErase);
}

// Counts the pictures in what a view wrote: each one that shows the progress row moves to it.
int pictures_of_row(const std::string& bytes, int row) {
  int n = 0;
  const std::string move = at(row);
  for (std::size_t i = bytes.find(move); i != std::string::npos; i = bytes.find(move, i + 1)) ++n;
  return n;
}

TEST(Screen, WithTheRealClockATickerPacesThePictures) {
  using namespace std::chrono_literals;
  Capture out;
  Screen view(out.fd(), 80, 25);  // no clock given: the real one
  Console con(Route::display, 80, 25, view);
  const auto start = std::chrono::steady_clock::now();
  con.clear_screen();
  EXPECT_NE(out.take().find("\x1b[2J"), std::string::npos) << "the first picture comes at once";
  EXPECT_TRUE(view.ticking()) << "paced by the ticker";
  // Passes as the status display makes them, a little apart, until three pictures have come.
  int pictures = 0;
  float counter = 1.0f;
  std::string last;
  while (pictures < 3 && std::chrono::steady_clock::now() - start < 20s) {
    con.move_cursor(4, 1);
    con.print_text(kLabel, Separator::next_zone);
    con.print_number(counter, Separator::end_of_line);
    con.move_cursor(6, 1);
    counter += 1.0f;
    std::this_thread::sleep_for(200us);
    const std::string got = out.take();
    pictures += pictures_of_row(got, 4);
    if (!got.empty()) last = got;
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_GE(pictures, 3) << "pictures come while the passes go on";
  const auto intervals = elapsed / std::chrono::nanoseconds(Screen::kFrameInterval);
  EXPECT_LE(pictures, intervals + 1) << "at most one picture a frame interval";
  // A picture shows the row as it stood when it was drawn: the label and a counter.
  EXPECT_EQ(last.rfind(at(4) + kLabel + "   ", 0), 0u) << last;
  // The end draws what the last interval held back, and stops the ticker: the last picture of
  // the row is the last pass's.
  con.give_back();
  const std::string end = last + out.take();
  const std::string final_row = at(4) + kLabel + "   " +
                                std::to_string(static_cast<int>(counter) - 1) + kErase;
  EXPECT_EQ(end.substr(end.rfind(at(4)), final_row.size()), final_row) << end;
  EXPECT_TRUE(end.ends_with("\x1b[6;1H\x1b[?25h")) << end;
}

// A change made just after a picture, and then none for a long time, while the program's thread
// waits on the host (a slow pipe, a network file system): the ticker draws it at its next tick,
// though only while the thread waits; while it works, the ticker leaves the grid alone.
TEST(Screen, WhileTheProgramWaitsTheTickerDrawsWhatChangedAfterThePicture) {
  using namespace std::chrono_literals;
  Capture out;
  Screen view(out.fd(), 80, 25);  // the real clock, and a ticker
  Console con(Route::display, 80, 25, view);
  con.clear_screen();
  ASSERT_TRUE(view.ticking());
  out.take();
  // A change the view is not told of: the first that comes before the next tick (on a slow
  // machine a tick may come in between, and that change is drawn at once).
  std::string text;
  for (int attempt = 1; attempt <= 100 && text.empty(); ++attempt) {
    con.move_cursor(4, 1);
    con.print_text(kLabel, Separator::next_zone);
    con.print_number(static_cast<float>(attempt), Separator::end_of_line);
    if (out.take().empty()) text = kLabel + "   " + std::to_string(attempt);
  }
  ASSERT_FALSE(text.empty()) << "every change was drawn at once";
  const auto limit = std::chrono::steady_clock::now() + 20s;
  // A tick while the thread works: it draws nothing.
  while (!view.wants_changes() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(view.wants_changes()) << "the ticker ticks";
  EXPECT_EQ(out.take(), "") << "drawn while the program's thread was at work";
  // The thread waits: the next tick draws the change.
  const std::string expected = at(4) + text + kErase;
  std::string drawn;
  {
    platform::HostWait wait;
    while (drawn.size() < expected.size() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(1ms);
      drawn += out.take();
    }
  }
  EXPECT_EQ(drawn, expected);
  con.give_back();
  EXPECT_TRUE(out.take().ends_with("\x1b[5;1H\x1b[?25h")) << "the end as ever";
}

// A host that refuses the ticker's thread, as a system without threads to spare or without the
// memory for one does.
int g_launches = 0;
void refuse_thread(platform::Ticker&) {
  ++g_launches;
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}
void refuse_memory(platform::Ticker&) {
  ++g_launches;
  throw std::bad_alloc();
}

TEST(Screen, WithoutATickerTheClockPacesThePictures) {
  struct Case {
    const char* name;
    platform::Ticker::Launch launch;
  };
  for (const Case& k : {Case{"no thread", refuse_thread}, Case{"no memory", refuse_memory}}) {
    Capture out;
    g_fake_now = 1'000'000'000;
    g_launches = 0;
    Screen view(out.fd(), 80, 25, fake_clock, k.launch);
    Console con(Route::display, 80, 25, view);
    con.clear_screen();
    EXPECT_NE(out.take().find("\x1b[2J"), std::string::npos) << k.name << ": the first picture";
    EXPECT_FALSE(view.ticking()) << k.name;
    record_passes(con, 1, 100, kFrame / 200);
    EXPECT_EQ(out.take(), "") << k.name << ": within a frame interval";
    g_fake_now += kFrame;
    con.move_cursor(4, 1);
    EXPECT_EQ(out.take(), at(4) + kLabel + "  " + " 100" + kErase) << k.name;
    EXPECT_EQ(g_launches, 1) << k.name << ": a refused thread is not asked for at every change";
    // Before the report and the prompt, the screen is brought up to date at once.
    con.move_cursor(1, 1);
    con.print_text("Processing: DIR2.", Separator::end_of_line);
    EXPECT_EQ(out.take(), "") << k.name << ": within a frame interval";
    con.present();
    EXPECT_EQ(out.take(), at(1) + "Processing: DIR2." + kErase) << k.name;
    con.give_back();
    EXPECT_TRUE(out.take().ends_with("\x1b[2;1H\x1b[?25h")) << k.name;
  }
}

}  // namespace
}  // namespace velnorak
