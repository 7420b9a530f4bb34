// The console model (grid, cursor, print rules, the two routes) and its two views: the buffered
// standard output and the terminal picture.
#include "runtime/console.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/terminal.h"
#include "runtime/errors.h"
#include "runtime/numtext.h"

namespace velnorak {
namespace {

using Route = Console::Route;

class RecordingSink final : public ConsoleSink {
 public:
  void write(std::string_view b) override { bytes += b; }
  void changed(const Console&) override { ++changes; }
  void present(const Console&) override { ++presents; }
  std::string bytes;
  int changes = 0;
  int presents = 0;
};

std::string trimmed_row(const Console& con, int row) {
  std::string text(con.row_text(row));
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

// Every row as the expectation says, right-trimmed; rows not named are blank; every cell has
// attribute 7.
void expect_screen(const Console& con, const std::map<int, std::string>& rows,
                   const std::string& label) {
  for (int r = 1; r <= con.height(); ++r) {
    const auto it = rows.find(r);
    EXPECT_EQ(trimmed_row(con, r), it == rows.end() ? "" : it->second) << label << ", row " << r;
    for (int c = 1; c <= con.width(); ++c) {
      ASSERT_EQ(con.cell(r, c).attribute, kTextAttribute) << label << " at " << r << "," << c;
    }
  }
}

const std::string kLabel = "Processing Record Number  ";

std::string blanks_then(std::size_t n, const std::string& text) { return std::string(n, ' ') + text; }

struct DisplayCase {
  const char* name;
  int width;
  std::function<void(Console&)> act;  // on a screen just cleared, cursor at row 1, column 1
  int row;                             // the cursor afterwards
  int column;
  std::map<int, std::string> rows;
};

TEST(Console, DisplayRoutePrintRules) {
  const std::string eighty(80, 'e');
  const DisplayCase cases[] = {
      {"label and name, then end of line", 80,
       [](Console& c) {
         c.print_text("Processing: ", Separator::none);
         c.print_text("DIR1.", Separator::end_of_line);
       },
       2, 1, {{1, "Processing: DIR1."}}},
      {"progress line at row 4", 80,
       [](Console& c) {
         c.move_cursor(4, 1);
         c.print_text(kLabel, Separator::next_zone);
         c.print_number(1.0f, Separator::end_of_line);
       },
       5, 1, {{4, kLabel + "  " + " 1"}}},
      {"progress line on 40 columns: next zone advances the line", 40,
       [](Console& c) {
         c.move_cursor(4, 1);
         c.print_text(kLabel, Separator::next_zone);
         c.print_number(1.0f, Separator::end_of_line);
       },
       6, 1, {{4, "Processing Record Number"}, {5, " 1"}}},
      {"counter 10 over 9", 80,
       [](Console& c) {
         c.move_cursor(4, 29);
         c.print_number(9.0f, Separator::end_of_line);
         c.move_cursor(4, 29);
         c.print_number(10.0f, Separator::end_of_line);
       },
       5, 1, {{4, blanks_then(28, " 10")}}},
      {"exponent form is shorter and leaves what was there", 80,
       [](Console& c) {
         c.move_cursor(4, 29);
         c.print_number(9999999.0f, Separator::end_of_line);
         c.move_cursor(4, 29);
         c.print_number(10000000.0f, Separator::end_of_line);
       },
       5, 1, {{4, blanks_then(28, " 1E+07 9")}}},
      {"number item of 7 characters at column 75 goes to the next row", 80,
       [](Console& c) {
         c.move_cursor(3, 75);
         c.print_number(12345.0f, Separator::none);
       },
       4, 8, {{4, " 12345"}}},
      {"number item of 7 characters at column 74 fills the row", 80,
       [](Console& c) {
         c.move_cursor(3, 74);
         c.print_number(12345.0f, Separator::none);
       },
       3, 81, {{3, blanks_then(73, " 12345")}}},
      {"a full row then end of line makes one line advance", 80,
       [](Console& c) {
         c.move_cursor(3, 74);
         c.print_number(12345.0f, Separator::end_of_line);
       },
       4, 1, {{3, blanks_then(73, " 12345")}}},
      {"80 characters with end of line", 80,
       [&](Console& c) { c.print_text(eighty, Separator::end_of_line); }, 2, 1, {{1, eighty}}},
      {"81 characters go on in column 1 of the next row", 80,
       [&](Console& c) { c.print_text(eighty + "f", Separator::none); }, 2, 2,
       {{1, eighty}, {2, "f"}}},
      {"an item longer than the rest of the row starts a new row", 80,
       [&](Console& c) {
         c.print_text("abc", Separator::none);
         c.print_text(eighty, Separator::none);
       },
       2, 81, {{1, "abc"}, {2, eighty}}},
      {"empty string at row 10 leaves the row as it was", 80,
       [](Console& c) {
         c.move_cursor(10, 1);
         c.print_text("kept", Separator::none);
         c.move_cursor(10, std::nullopt);
         c.move_cursor(std::nullopt, 1);
         c.print_text("", Separator::end_of_line);
       },
       11, 1, {{10, "kept"}}},
      {"empty string in the past-the-end column is no line advance", 80,
       [&](Console& c) {
         c.print_text(eighty, Separator::none);
         c.print_text("", Separator::none);
       },
       1, 81, {{1, eighty}}},
  };
  for (const DisplayCase& k : cases) {
    RecordingSink sink;
    Console con(Route::display, k.width, 25, sink);
    con.clear_screen();
    k.act(con);
    EXPECT_EQ(con.row(), k.row) << k.name;
    EXPECT_EQ(con.column(), k.column) << k.name;
    expect_screen(con, k.rows, k.name);
    EXPECT_EQ(sink.bytes, "") << k.name << ": the display route writes nothing to standard output";
  }
}

TEST(Console, NextZone) {
  struct Case {
    int width;
    int start;         // cursor column before the separator
    int blanks;        // blanks written over the row's 'x'
    int column;        // the cursor afterwards
    bool next_row;     // a line advance instead
  };
  const Case cases[] = {
      {80, 1, 14, 15, false},  {80, 15, 14, 29, false}, {80, 27, 2, 29, false},
      {80, 43, 14, 57, false}, {80, 44, 13, 57, false}, {80, 56, 1, 57, false},
      {80, 57, 0, 1, true},    {80, 71, 0, 1, true},    {80, 80, 0, 1, true},
      {80, 81, 0, 1, true},    {40, 1, 14, 15, false},  {40, 15, 0, 1, true},
      {40, 27, 0, 1, true},    {40, 41, 0, 1, true},
  };
  for (const Case& k : cases) {
    RecordingSink sink;
    Console con(Route::display, k.width, 25, sink);
    con.clear_screen();
    con.move_cursor(5, 1);
    con.print_text(std::string(static_cast<std::size_t>(k.width), 'x'), Separator::none);
    if (k.start <= k.width) con.move_cursor(5, k.start);
    con.print_text("", Separator::next_zone);
    const std::string label = std::to_string(k.width) + " columns, from column " +
                              std::to_string(k.start);
    EXPECT_EQ(con.row(), k.next_row ? 6 : 5) << label;
    EXPECT_EQ(con.column(), k.column) << label;
    std::string row(static_cast<std::size_t>(k.width), 'x');
    if (k.blanks > 0) row.replace(static_cast<std::size_t>(k.start - 1), k.blanks, k.blanks, ' ');
    EXPECT_EQ(std::string(con.row_text(5)), row) << label;
  }
}

// Fills every row with its own text: "row 1" to "row 25".
void fill_rows(Console& con) {
  for (int r = 1; r <= con.height(); ++r) {
    con.move_cursor(r, 1);
    con.print_text("row " + std::to_string(r), Separator::none);
  }
}

TEST(Console, LineAdvanceScrollsTheTextAreaOnly) {
  for (int from_row : {24, 25}) {
    RecordingSink sink;
    Console con(Route::display, 80, 25, sink);
    fill_rows(con);
    con.move_cursor(from_row, 7);
    con.print_text("", Separator::end_of_line);
    std::map<int, std::string> rows;
    for (int r = 1; r <= 23; ++r) rows[r] = "row " + std::to_string(r + 1);
    rows[25] = "row 25";
    expect_screen(con, rows, "advance from row " + std::to_string(from_row));
    EXPECT_EQ(con.row(), 24);
    EXPECT_EQ(con.column(), 1);
  }
}

TEST(Console, ClearScreenBlanksEveryRowAndHomesTheCursor) {
  RecordingSink sink;
  Console con(Route::display, 80, 25, sink);
  fill_rows(con);
  con.print_text(std::string(200, 'z'), Separator::none);
  con.clear_screen();
  expect_screen(con, {}, "cleared");
  EXPECT_EQ(con.row(), 1);
  EXPECT_EQ(con.column(), 1);
}

TEST(Console, MoveCursorLimits) {
  struct Case {
    int width;
    int height;
    std::optional<int> row;
    std::optional<int> column;
    bool accepted;
    int to_row;
    int to_column;
  };
  const Case cases[] = {
      {80, 25, 10, std::nullopt, true, 10, 1}, {80, 25, 25, 1, true, 25, 1},
      {80, 25, std::nullopt, 80, true, 3, 80}, {80, 25, 0, 1, false, 3, 1},
      {80, 25, 26, 1, false, 3, 1},            {80, 25, 4, 0, false, 3, 1},
      {80, 25, 4, 81, false, 3, 1},            {80, 25, -1, std::nullopt, false, 3, 1},
      {80, 25, 26, 81, false, 3, 1},           {40, 25, 4, 40, true, 4, 40},
      {40, 25, 4, 41, false, 3, 1},            {80, 50, 50, 1, true, 50, 1},
      {80, 50, 51, 1, false, 3, 1},            {80, 43, 44, 1, false, 3, 1},
  };
  for (const Route route : {Route::display, Route::standard_output}) {
    for (const Case& k : cases) {
      RecordingSink sink;
      Console con(route, k.width, k.height, sink);
      con.move_cursor(3, 1);
      const std::string label = std::to_string(k.width) + "x" + std::to_string(k.height) + " to " +
                                (k.row ? std::to_string(*k.row) : "-") + "," +
                                (k.column ? std::to_string(*k.column) : "-");
      if (k.accepted) {
        con.move_cursor(k.row, k.column);
      } else {
        try {
          con.move_cursor(k.row, k.column);
          ADD_FAILURE() << label << " was accepted";
        } catch (const RuntimeError& e) {
          EXPECT_EQ(e.code, err::kIllegalFunctionCall) << label;
        }
      }
      EXPECT_EQ(con.row(), k.to_row) << label;
      EXPECT_EQ(con.column(), k.to_column) << label;
      EXPECT_EQ(sink.bytes, "") << label;
    }
  }
}

struct StdoutCase {
  const char* name;
  std::function<void(Console&)> act;
  std::string bytes;
  int counter;
};

TEST(Console, StandardOutputRoute) {
  const std::string seventy(70, 'a');
  const StdoutCase cases[] = {
      {"progress line: 33 bytes",
       [](Console& c) {
         c.move_cursor(4, 1);
         c.print_text(kLabel, Separator::next_zone);
         c.print_number(1.0f, Separator::end_of_line);
       },
       kLabel + "  " + " 1 " + "\r\n", 1},
      {"clearing and cursor moves write nothing and keep the column counter",
       [](Console& c) {
         c.print_text("abc", Separator::none);
         c.clear_screen();
         c.move_cursor(10, 40);
       },
       "abc", 4},
      {"next zone from column 1 and column 27",
       [](Console& c) {
         c.print_text("", Separator::next_zone);
         c.print_text("z", Separator::end_of_line);
         c.print_text(std::string(26, 'y'), Separator::next_zone);
       },
       std::string(14, ' ') + "z\r\n" + std::string(26, 'y') + "  ", 29},
      {"the fit rule counts the bytes on the line",
       [&](Console& c) {
         c.print_text(seventy, Separator::none);
         c.print_text("0123456789", Separator::none);
         c.print_text("x", Separator::none);
       },
       seventy + "0123456789\r\nx", 2},
      {"an item too long for the rest of the line begins a new one",
       [&](Console& c) {
         c.print_text(seventy, Separator::none);
         c.print_text("01234567890", Separator::none);
       },
       seventy + "\r\n01234567890", 12},
      {"a long item is written whole; next zone after it ends the line",
       [](Console& c) {
         c.print_text(std::string(100, 'l'), Separator::next_zone);
         c.print_number(-2.0f, Separator::none);
       },
       std::string(100, 'l') + "\r\n-2 ", 4},
      {"an empty item with end of line is a line end alone",
       [](Console& c) { c.print_text("", Separator::end_of_line); }, "\r\n", 1},
  };
  for (const StdoutCase& k : cases) {
    RecordingSink sink;
    Console con(Route::standard_output, 80, 25, sink);
    k.act(con);
    EXPECT_EQ(sink.bytes, k.bytes) << k.name;
    EXPECT_EQ(con.column_counter(), k.counter) << k.name;
    expect_screen(con, {}, k.name);  // printed text never reaches the grid on this route
  }
}

TEST(Console, TeletypeOnTheDisplayEndsAsThePromptCaseSays) {
  const std::string report = "Disk full in line 0 of module VELNORAK at address 1A7C:00F3";
  struct Case {
    int width;
    std::map<int, std::string> rows;
    int final_row;
  };
  // The report of 59 characters wraps on 40 columns.
  const Case cases[] = {
      {80, {{12, report}, {14, "Hit any key to return to system"}}, 15},
      {40, {{12, report.substr(0, 40)}, {13, report.substr(40)},
            {15, "Hit any key to return to system"}}, 16},
  };
  for (const Case& k : cases) {
    RecordingSink sink;
    Console con(Route::display, k.width, 25, sink);
    con.clear_screen();
    con.move_cursor(10, std::nullopt);
    con.print_text("", Separator::end_of_line);
    const int presents = sink.presents;
    con.teletype("\r\n" + report + "\r\n");
    con.teletype("\r\n");
    con.teletype("Hit any key to return to system");
    EXPECT_GT(sink.presents, presents) << "teletype output is shown at once";
    con.teletype("\r\n");
    expect_screen(con, k.rows, std::to_string(k.width) + " columns");
    EXPECT_EQ(con.row(), k.final_row);
    EXPECT_EQ(con.column(), 1);
    EXPECT_EQ(sink.bytes, "");
  }
}

TEST(Console, TeletypeLineFeedKeepsTheColumnAndScrolls) {
  RecordingSink sink;
  Console con(Route::display, 80, 25, sink);
  fill_rows(con);
  con.move_cursor(23, 1);
  con.teletype("ab\ncd\n\re");
  std::map<int, std::string> rows;
  for (int r = 1; r <= 22; ++r) rows[r] = "row " + std::to_string(r + 1);
  rows[22] = "abw 23";  // "ab" over "row 23", moved up by the scroll
  rows[23] = "rocd24";  // the line feed kept column 3
  rows[24] = "e";
  rows[25] = "row 25";
  expect_screen(con, rows, "teletype");
  EXPECT_EQ(con.row(), 24);
  EXPECT_EQ(con.column(), 2);
}

TEST(Console, TeletypeOnStandardOutputIsVerbatimAndOutsideTheColumnCount) {
  RecordingSink sink;
  Console con(Route::standard_output, 80, 25, sink);
  con.print_text("abc", Separator::none);
  con.teletype("\r\nDisk full\r\n");
  EXPECT_EQ(sink.bytes, "abc\r\nDisk full\r\n");
  EXPECT_EQ(con.column_counter(), 4);
  EXPECT_GE(sink.presents, 1) << "the report is not left in a buffer";
}

TEST(Console, ChangedRowsForTheView) {
  RecordingSink sink;
  Console con(Route::display, 80, 25, sink);
  auto take = [&con] {
    const Console::RowRange r = con.take_changed_rows();
    return r.empty() ? std::string("none") : std::to_string(r.first) + "-" + std::to_string(r.last);
  };
  EXPECT_EQ(take(), "1-25") << "a new view has everything to draw";
  EXPECT_EQ(take(), "none");
  con.move_cursor(4, 1);
  EXPECT_FALSE(con.has_changed_rows()) << "a cursor move changes no cell";
  con.print_text(kLabel, Separator::next_zone);
  con.print_number(1.0f, Separator::end_of_line);
  con.move_cursor(6, 1);
  EXPECT_EQ(take(), "4-4");
  con.move_cursor(3, 70);
  con.print_text(std::string(20, 'w'), Separator::none);
  EXPECT_EQ(take(), "4-4") << "the item went to the next row whole";
  con.move_cursor(3, 1);
  con.print_text(std::string(90, 'w'), Separator::none);
  EXPECT_EQ(take(), "3-4");
  con.move_cursor(24, 1);
  con.print_text("", Separator::end_of_line);
  EXPECT_EQ(take(), "1-24") << "scrolling moves the text area";
  con.clear_screen();
  EXPECT_EQ(take(), "1-25");
}

// --- The views ----------------------------------------------------------------------------------

// A scratch file that gives back what a view wrote since the last look; a file, not a pipe, so
// that a view writing far too much fails the test instead of blocking it.
class Capture {
 public:
  Capture() : file_(std::tmpfile()) {
    if (file_ == nullptr) throw std::runtime_error("tmpfile");
  }
  ~Capture() { std::fclose(file_); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  int fd() const { return ::fileno(file_); }
  std::string take() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::pread(fd(), buf, sizeof buf, seen_)) > 0; seen_ += n) {
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  std::FILE* file_;
  off_t seen_ = 0;
};

std::uint64_t g_fake_now = 0;
std::uint64_t fake_clock() { return g_fake_now; }

constexpr std::uint64_t kFrame = platform::TerminalSink::kFrameInterval;

std::string at(int row) { return "\x1b[" + std::to_string(row) + ";1H"; }
const std::string kErase = "\x1b[K";

TEST(TerminalView, FirstPictureTakesTheScreenThenOnlyChangedRowsAtAFrameRate) {
  Capture out;
  g_fake_now = 1'000'000'000;
  platform::TerminalSink view(out.fd(), 80, 25, fake_clock);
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
  for (int pass = 1; pass <= 1000; ++pass) {
    g_fake_now += kFrame / 2000;
    con.move_cursor(4, 1);
    con.print_text(kLabel, Separator::next_zone);
    con.print_number(static_cast<float>(pass), Separator::end_of_line);
    con.move_cursor(6, 1);
  }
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

TEST(TerminalView, GiveBackShowsTheCursorAtTheConsoleCursor) {
  struct Case {
    int row;
    int column;
    std::string shown_at;
  };
  for (const Case& k : {Case{11, 1, "\x1b[11;1H"}, Case{3, 81, "\x1b[3;80H"},
                        Case{25, 40, "\x1b[25;40H"}}) {
    Capture out;
    platform::TerminalSink view(out.fd(), 80, 25, fake_clock);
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

TEST(TerminalView, RowsAndColumnsBeyondTheTerminalAreNotDrawn) {
  // A grid of 40 x 25 on a terminal of 30 columns and 20 rows.
  Capture out;
  platform::TerminalSink view(out.fd(), 30, 20, fake_clock);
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
  // Clipped to 30 columns, and no erase after a row that reaches the terminal's last column.
  EXPECT_NE(frame.find(at(3) + std::string(30, 'c') + at(4)), std::string::npos) << frame;
  EXPECT_NE(frame.find(at(5) + "short" + kErase), std::string::npos) << frame;
  EXPECT_EQ(frame.find("\x1b[21;"), std::string::npos) << frame;
  EXPECT_EQ(frame.find("below"), std::string::npos) << frame;
  con.give_back();
  EXPECT_NE(out.take().find("\x1b[20;19H\x1b[?25h"), std::string::npos)
      << "the cursor of a row below the terminal is shown on its last row";
}

TEST(TerminalView, ControlAndEightBitBytesAreNotSentAsThemselves) {
  Capture out;
  platform::TerminalSink view(out.fd(), 80, 25, fake_clock);
  Console con(Route::display, 80, 25, view);
  con.clear_screen();
  out.take();
  con.print_text("a\x1b[2Jb\x07\xe9\x7f", Separator::none);
  con.present();
  EXPECT_EQ(out.take(), at(1) + "a?[2Jb???" + kErase);
}

TEST(StdoutView, BytesAreExactlyThoseWrittenAcrossBlocks) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  std::string expected;
  {
    platform::StdoutSink sink(::fileno(file));
    constexpr std::size_t kBlock = platform::StdoutSink::kBlock;
    char fill = 'A';
    for (std::size_t size : {std::size_t{1}, std::size_t{33}, kBlock - 34, std::size_t{1},
                             kBlock, kBlock + 7, std::size_t{2}, kBlock - 1, 3 * kBlock}) {
      const std::string piece(size, fill);
      fill = fill == 'Z' ? 'A' : static_cast<char>(fill + 1);
      sink.write(piece);
      expected += piece;
    }
    sink.write("\r\n");
    expected += "\r\n";
  }  // the sink's end writes what it holds
  std::rewind(file);
  std::string got;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) got.append(buf, n);
  std::fclose(file);
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

// --- Fast paths against the plain rules ---------------------------------------------------------

// Counts the pictures in what a view wrote: each one that shows the progress row moves to it.
int pictures_of_row(const std::string& bytes, int row) {
  int n = 0;
  const std::string move = at(row);
  for (std::size_t i = bytes.find(move); i != std::string::npos; i = bytes.find(move, i + 1)) ++n;
  return n;
}

TEST(TerminalView, WithTheRealClockATickerPacesThePictures) {
  using namespace std::chrono_literals;
  Capture out;
  platform::TerminalSink view(out.fd(), 80, 25);  // no clock given: the real one
  Console con(Route::display, 80, 25, view);
  const auto start = std::chrono::steady_clock::now();
  con.clear_screen();
  EXPECT_NE(out.take().find("\x1b[2J"), std::string::npos) << "the first picture comes at once";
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
  const auto intervals = elapsed / std::chrono::nanoseconds(platform::TerminalSink::kFrameInterval);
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

// print_number on standard output writes its item and the line end in one piece; what it writes
// must be what the plain rules make of the number text and a blank printed as a string.
TEST(Console, StandardOutputNumberItemIsItsTextAndABlank) {
  const float values[] = {1.0f,        9.0f,       10.0f,       80.0f,         99999.0f,
                          1000000.0f,  9999999.0f, 10000000.0f, 16777216.0f,   0.0f,
                          -2.0f,       0.5f,       -0.5f,       1.0f / 3,      0.00000015f,
                          3.4e38f,     -1.234567e-38f};
  const int columns[] = {1, 2, 27, 29, 32, 33, 34, 40, 41, 42, 66, 67, 68,
                         72, 73, 74, 75, 79, 80, 81, 82, 101};
  for (const int width : {80, 40}) {
    for (const Separator separator :
         {Separator::end_of_line, Separator::next_zone, Separator::none}) {
      for (const float value : values) {
        for (const int column : columns) {
          Capture out;
          std::string expected;
          int expected_counter = 0;
          {
            platform::StdoutSink sink(out.fd());
            Console con(Route::standard_output, width, 25, sink);
            RecordingSink plain_sink;
            Console plain(Route::standard_output, width, 25, plain_sink);
            const std::string lead(static_cast<std::size_t>(column - 1), '.');
            for (Console* c : {&con, &plain}) c->print_text(lead, Separator::none);
            con.print_number(value, separator);
            plain.print_text(number_text(value) + " ", separator);
            for (Console* c : {&con, &plain}) c->print_text("|", Separator::none);
            EXPECT_EQ(con.column_counter(), plain.column_counter());
            expected = plain_sink.bytes;
            expected_counter = plain.column_counter();
          }  // the sink's end writes what it holds
          EXPECT_EQ(out.take(), expected)
              << "width " << width << ", value " << value << ", column " << column
              << ", separator " << static_cast<int>(separator) << ", counter " << expected_counter;
        }
      }
    }
  }
}

// The same operations give the same bytes whether the console copies them into the sink's block
// or hands them to write(), wherever the ends of the blocks fall.
TEST(StdoutView, ConsoleBytesAreTheSameWhereverTheBlocksEnd) {
  const auto script = [](Console& c) {
    c.print_text("Processing: ", Separator::none);
    c.print_text("DIR1.", Separator::end_of_line);
    for (int pass = 1; pass <= 120; ++pass) {
      c.move_cursor(4, 1);
      c.print_text(kLabel, Separator::next_zone);
      c.print_number(static_cast<float>(pass * 7919 % 10007), Separator::end_of_line);
      if (pass % 17 == 0) c.print_text(std::string(static_cast<std::size_t>(pass), 'L'),
                                       Separator::next_zone);
      if (pass % 23 == 0) c.print_number(0.5f, Separator::next_zone);
      if (pass % 31 == 0) c.teletype("\r\nreport\r\n");
    }
    c.print_text("", Separator::end_of_line);
  };
  RecordingSink plain_sink;
  Console plain(Route::standard_output, 80, 25, plain_sink);
  script(plain);
  std::vector<std::size_t> blocks;
  for (std::size_t b = 1; b <= 72; ++b) blocks.push_back(b);
  for (std::size_t b : {127, 128, 1000, 4096}) blocks.push_back(b);
  for (const std::size_t block : blocks) {
    Capture out;
    {
      platform::StdoutSink sink(out.fd(), block);
      Console con(Route::standard_output, 80, 25, sink);
      script(con);
      EXPECT_EQ(con.column_counter(), plain.column_counter()) << "block " << block;
    }
    const std::string got = out.take();
    ASSERT_EQ(got.size(), plain_sink.bytes.size()) << "block " << block;
    EXPECT_TRUE(got == plain_sink.bytes) << "block " << block;
  }
}

// A run that fits in the rest of its row is copied in one go; the cells and the cursor must be
// those of the plain rule, one character at a time with a line advance at the past-the-end column.
TEST(Console, DisplayRunsLandAsOneCharacterAtATime) {
  for (const int width : {80, 40}) {
    std::vector<int> lengths = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 26, 31, 32, 33};
    for (int n : {width - 1, width, width + 1, 2 * width + 3}) lengths.push_back(n);
    for (int start = 1; start <= width + 1; ++start) {
      for (const int length : lengths) {
        RecordingSink sink;
        Console con(Route::display, width, 25, sink);
        con.clear_screen();
        for (int r = 3; r <= 6; ++r) {  // rows with something in them to overwrite
          con.move_cursor(r, 1);
          con.print_text(std::string(static_cast<std::size_t>(width), r == 3 ? '.' : '-'),
                         Separator::none);
        }
        // Column W + 1 is where the row of dots left the cursor.
        con.move_cursor(3, std::nullopt);
        if (start <= width) con.move_cursor(std::nullopt, start);
        std::string text;
        for (int i = 0; i < length; ++i) text += static_cast<char>('a' + i % 26);

        std::vector<std::string> rows(26);
        for (int r = 1; r <= 25; ++r) rows[r] = std::string(con.row_text(r));
        int row = 3;
        int column = start;
        const auto advance = [&] {
          column = 1;
          ++row;  // never near the bottom here
        };
        if (length > 0 && length > width - (column - 1) && column != 1) advance();
        for (char ch : text) {
          if (column == width + 1) advance();
          rows[row][column - 1] = ch;
          ++column;
        }

        con.print_text(text, Separator::none);
        const std::string label = std::to_string(width) + " columns, " + std::to_string(length) +
                                  " characters from column " + std::to_string(start);
        EXPECT_EQ(con.row(), row) << label;
        EXPECT_EQ(con.column(), column) << label;
        for (int r = 1; r <= 25; ++r) {
          EXPECT_EQ(std::string(con.row_text(r)), rows[r]) << label << ", row " << r;
          for (int c = 1; c <= width; ++c) {
            ASSERT_EQ(con.cell(r, c).attribute, kTextAttribute) << label << " at " << r << "," << c;
          }
        }
      }
    }
  }
}

TEST(ConsoleSetup, GridSizeFromTheTerminalSize) {
  for (const auto& [columns, width] : {std::pair{1, 40}, {39, 40}, {40, 40}, {79, 40}, {80, 80},
                                       {132, 80}, {500, 80}}) {
    EXPECT_EQ(platform::grid_width(columns), width) << columns;
  }
  for (const auto& [rows, height] : {std::pair{1, 25}, {24, 25}, {25, 25}, {42, 25}, {43, 43},
                                     {49, 43}, {50, 50}, {200, 50}}) {
    EXPECT_EQ(platform::grid_height(rows), height) << rows;
  }
}

}  // namespace
}  // namespace velnorak
