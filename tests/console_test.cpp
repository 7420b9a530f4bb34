// The console model: the grid, the cursor, the print rules and the two routes, and the program's
// console that is made for every run.
#include "runtime/console.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "console_views.h"
#include "runtime/errors.h"
#include "runtime/numtext.h"
#include "runtime/program_console.h"

namespace velnorak {
namespace {

using Route = Console::Route;
using testing::Capture;
using testing::kLabel;
using testing::RecordingSink;

// For a blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the erase empties the
// string and the row compares equal to "".
std::string trimmed_row(const Console& con, int row) {
  std::string text(con.row_text(row));
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

// Every row as the expectation says, right-trimmed; rows not named are blank; every cell has
// attribute 7.
void expect_screen(const Console& con, const std::map<int, std::string>& rows,
                   const std::string& label) {
  // The walk goes over the grid's rows, not the map's entries, so text that lands on a row the
  // caller did not name fails the test too.
  for (int r = 1; r <= con.height(); ++r) {
    const auto it = rows.find(r);
    EXPECT_EQ(trimmed_row(con, r), it == rows.end() ? "" : it->second) << label << ", row " << r;
    for (int c = 1; c <= con.width(); ++c) {
      // ASSERT_EQ returns from this helper alone: the first wrong attribute ends the check of this
      // screen instead of reporting up to 2000 cells, and the calling test goes on.
      ASSERT_EQ(con.cell(r, c).attribute, kTextAttribute) << label << " at " << r << "," << c;
    }
  }
}

// With n blanks the text starts in column n + 1: blanks_then(28, " 10") is a row whose number item
// begins in column 29, its sign blank included.
std::string blanks_then(std::size_t n, const std::string& text) { return std::string(n, ' ') + text; }

struct DisplayCase {
  const char* name;
  int width;
  std::function<void(Console&)> act;  // on a screen just cleared, cursor at row 1, column 1
  int row;                             // the cursor afterwards
  // May be width + 1, the past-the-end column: a row filled to its last cell leaves the cursor
  // there, and the line advance waits for the next character.
  int column;
  std::map<int, std::string> rows;
};

// The cases rest on a few rules. An item longer than the rest of the row starts a new row unless
// the cursor is already in column 1, where it is split across rows instead. A number prints with a
// sign position before it and a blank after it, so 12345 takes 7 cells.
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
         // The label's 26 characters leave the cursor in column 27, the separator writes two
         // blanks up to column 29, and " 1 " follows there. That is why the expected row has the
         // label, two more blanks and then the number's own sign blank.
         c.move_cursor(4, 1);
         c.print_text(kLabel, Separator::next_zone);
         c.print_number(1.0f, Separator::end_of_line);
       },
       5, 1, {{4, kLabel + "  " + " 1"}}},
      {"progress line on 40 columns: next zone advances the line", 40,
       [](Console& c) {
         // From column 27 a 40-column row has no further zone, so the separator itself advances to
         // row 5. The number is printed there, and its end of line moves on to row 6.
         c.move_cursor(4, 1);
         c.print_text(kLabel, Separator::next_zone);
         c.print_number(1.0f, Separator::end_of_line);
       },
       6, 1, {{4, "Processing Record Number"}, {5, " 1"}}},
      {"counter 10 over 9", 80,
       [](Console& c) {
         // " 9 " covers columns 29 to 31 and " 10 " covers 29 to 32, so the longer item overwrites
         // the shorter one completely.
         c.move_cursor(4, 29);
         c.print_number(9.0f, Separator::end_of_line);
         c.move_cursor(4, 29);
         c.print_number(10.0f, Separator::end_of_line);
       },
       5, 1, {{4, blanks_then(28, " 10")}}},
      {"exponent form is shorter and leaves what was there", 80,
       [](Console& c) {
         // " 9999999 " fills columns 29 to 37. " 1E+07 " then covers 29 to 35, its trailing blank
         // in 35, so the last 9 in column 36 stays visible. Printing over a number erases no more
         // than the new item's own length.
         c.move_cursor(4, 29);
         c.print_number(9999999.0f, Separator::end_of_line);
         c.move_cursor(4, 29);
         c.print_number(10000000.0f, Separator::end_of_line);
       },
       5, 1, {{4, blanks_then(28, " 1E+07 9")}}},
      {"number item of 7 characters at column 75 goes to the next row", 80,
       [](Console& c) {
         // From column 75 there are 80 - 74 = 6 cells left, one too few for the 7 of " 12345 ", so
         // the whole item moves to row 4 and ends with the cursor in column 8.
         c.move_cursor(3, 75);
         c.print_number(12345.0f, Separator::none);
       },
       4, 8, {{4, " 12345"}}},
      {"number item of 7 characters at column 74 fills the row", 80,
       [](Console& c) {
         // One column further left leaves exactly 7 cells: the item fits, its trailing blank lands
         // in column 80, and the cursor rests in column 81.
         c.move_cursor(3, 74);
         c.print_number(12345.0f, Separator::none);
       },
       3, 81, {{3, blanks_then(73, " 12345")}}},
      {"a full row then end of line makes one line advance", 80,
       [](Console& c) {
         // The cursor waits in column 81 when the end of line comes, which makes a single advance
         // to row 4. An advance at the moment the row filled would leave an empty row here.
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
         // After "abc" 77 cells are left, so the 80 characters start on row 2 rather than being
         // split, and fill it up to column 81.
         c.print_text("abc", Separator::none);
         c.print_text(eighty, Separator::none);
       },
       2, 81, {{1, "abc"}, {2, eighty}}},
      {"empty string at row 10 leaves the row as it was", 80,
       [](Console& c) {
         // Leaving out the row or the column keeps that coordinate, so the two moves after "kept"
         // bring the cursor back to row 10, column 1. The empty item writes no cell, and its end
         // of line moves on to row 11.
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
    // A new console and sink for each case, so no case depends on the cursor or text left by the
    // one before.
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
  // On these grids a zone is 14 columns wide and has to fit whole: 80 columns hold zones at 1, 15,
  // 29, 43 and 57, and 40 columns hold those at 1 and 15. A zone at 71 would have just 10 columns,
  // so from column 57 onward the separator advances the line.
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
    // The row of 'x' makes the separator's blanks visible, which on a cleared row could not be
    // told from untouched cells.
    con.print_text(std::string(static_cast<std::size_t>(k.width), 'x'), Separator::none);
    // move_cursor refuses a column beyond the width, so the cases that start at width + 1 use the
    // position where filling the row left the cursor.
    if (k.start <= k.width) con.move_cursor(5, k.start);
    con.print_text("", Separator::next_zone);
    const std::string label = std::to_string(k.width) + " columns, from column " +
                              std::to_string(k.start);
    EXPECT_EQ(con.row(), k.next_row ? 6 : 5) << label;
    EXPECT_EQ(con.column(), k.column) << label;
    std::string row(static_cast<std::size_t>(k.width), 'x');
    if (k.blanks > 0) {
      const auto blanks = static_cast<std::size_t>(k.blanks);
      // Columns count from 1 and string positions from 0: two blanks from column 27 replace
      // positions 26 and 27, that is columns 27 and 28.
      row.replace(static_cast<std::size_t>(k.start - 1), blanks, blanks, ' ');
    }
    EXPECT_EQ(std::string(con.row_text(5)), row) << label;
  }
}

// Fills every row with its own text: "row 1" to "row 25".
void fill_rows(Console& con) {
  for (int r = 1; r <= con.height(); ++r) {
    con.move_cursor(r, 1);
    // Separator::none keeps the cursor on the row just written. An end of line after rows 24 and
    // 25 would scroll the rows already filled. On 25 rows the cursor ends at row 25, column 7.
    con.print_text("row " + std::to_string(r), Separator::none);
  }
}

TEST(Console, LineAdvanceScrollsTheTextAreaOnly) {
  // An advance from row 24 and one from row 25 must end alike: rows 1 to 24 scroll up by one and
  // the cursor goes to row 24.
  for (int from_row : {24, 25}) {
    RecordingSink sink;
    Console con(Route::display, 80, 25, sink);
    fill_rows(con);
    con.move_cursor(from_row, 7);
    con.print_text("", Separator::end_of_line);
    std::map<int, std::string> rows;
    // Rows 1 to 23 now show "row 2" to "row 24". Row 24 is left out of the map and so must be
    // blank, while row 25 lies outside the scrolled area and keeps its text.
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
  // The long text wraps and scrolls, so the cursor is away from home before the clear. Row 25
  // still holds the text from fill_rows, since line advances do not touch it, and the clear has to
  // blank that row as well.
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
  // Each case starts from row 3, column 1. A move is taken whole or not at all: row 4 with column
  // 81 leaves the row at 3 although 4 alone would be valid. The limits are those of the grid in
  // the case, so row 50 is accepted on 50 rows and row 44 refused on 43.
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
        // ADD_FAILURE records the failure without leaving the loop, so the cursor checks below
        // still run for this case. An exception of another type is not caught here and fails the
        // test.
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
  // The column counter after the act, counted from 1: it is 1 at the start of a line and 4 after
  // three characters.
  int counter;
};

TEST(Console, StandardOutputRoute) {
  const std::string seventy(70, 'a');
  const StdoutCase cases[] = {
      {"progress line: 33 bytes",
       [](Console& c) {
         // The bytes are 26 for the label, 2 blanks to the zone at column 29, 3 for " 1 " and 2
         // for the line end.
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
         // From column 1 the separator writes 14 blanks to reach column 15. After the line end the
         // 26 characters bring the counter to 27, and two blanks take it to 29.
         c.print_text("", Separator::next_zone);
         c.print_text("z", Separator::end_of_line);
         c.print_text(std::string(26, 'y'), Separator::next_zone);
       },
       std::string(14, ' ') + "z\r\n" + std::string(26, 'y') + "  ", 29},
      {"the fit rule counts the bytes on the line",
       [&](Console& c) {
         // After 70 bytes 10 are left, so ten digits just fit and the counter reaches 81. The line
         // end is not written until "x" needs room, after which the counter is 2.
         c.print_text(seventy, Separator::none);
         c.print_text("0123456789", Separator::none);
         c.print_text("x", Separator::none);
       },
       seventy + "0123456789\r\nx", 2},
      {"an item too long for the rest of the line begins a new one",
       [&](Console& c) {
         // Eleven characters are one more than the 10 left, so the line end comes before the item
         // and the counter ends at 11 + 1 = 12.
         c.print_text(seventy, Separator::none);
         c.print_text("01234567890", Separator::none);
       },
       seventy + "\r\n01234567890", 12},
      {"a long item is written whole; next zone after it ends the line",
       [](Console& c) {
         // On the grid 100 characters would wrap after 80; here no line end is put inside an item.
         // The counter is then beyond the last zone, so the separator ends the line. A negative
         // number has its minus in the sign position, so "-2 " is three bytes and the counter is
         // 4.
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

// On 80 columns the end of line leads from row 10 to 11, the report's leading line end to 12,
// where the report stands, and the next two to 13 and 14 for the prompt. The last one leaves row
// 15. On 40 columns the report takes rows 12 and 13, so what follows is one row lower.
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
    // Taken after the printed line, so the comparison below counts the presents that the teletype
    // calls cause.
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
  // The first line feed goes from row 23 to 24 in column 3, so "cd" lands in columns 3 and 4. The
  // second comes on row 24 and scrolls. The carriage return then brings the cursor to column 1 for
  // the "e".
  con.teletype("ab\ncd\n\re");
  std::map<int, std::string> rows;
  // The scroll moves old rows 2 to 23 up to rows 1 to 22. Rows 22 and 23 are then set to the two
  // rows the teletype text had changed before they moved.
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
  // "abc" brought the counter to 4, and the teletype text leaves it there although its bytes end a
  // line.
  EXPECT_EQ(con.column_counter(), 4);
  EXPECT_GE(sink.presents, 1) << "the report is not left in a buffer";
}

// A run that fits in the rest of its row is copied in one go; the cells and the cursor must be
// those of the plain rule, one character at a time with a line advance at the past-the-end column.
TEST(Console, DisplayRunsLandAsOneCharacterAtATime) {
  for (const int width : {80, 40}) {
    std::vector<int> lengths = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 26, 31, 32, 33};
    // These lengths end a run just before, at and just after the end of a row, and 2 * width + 3
    // spreads one over three rows.
    for (int n : {width - 1, width, width + 1, 2 * width + 3}) lengths.push_back(n);
    for (int start = 1; start <= width + 1; ++start) {
      for (const int length : lengths) {
        RecordingSink sink;
        Console con(Route::display, width, 25, sink);
        con.clear_screen();
        // The longest run started past column 1 moves to row 4 and ends in row 6, so rows 3 to 6
        // are all that a run can reach.
        for (int r = 3; r <= 6; ++r) {  // rows with something in them to overwrite
          con.move_cursor(r, 1);
          con.print_text(std::string(static_cast<std::size_t>(width), r == 3 ? '.' : '-'),
                         Separator::none);
        }
        // Column W + 1 is where the row of dots left the cursor.
        con.move_cursor(3, std::nullopt);
        if (start <= width) con.move_cursor(std::nullopt, start);
        std::string text;
        // Neither width is a multiple of 26, so the letters at the row breaks differ: on 80
        // columns the second row of a long run starts with 'c', since 80 % 26 is 2. A run copied
        // from the wrong offset therefore shows.
        for (int i = 0; i < length; ++i) text += static_cast<char>('a' + i % 26);

        std::map<int, std::string> rows;
        // The model starts from the full, untrimmed rows as they are before the print, so that
        // cells can be set by position and cells outside the run are checked for being left alone.
        for (int r = 1; r <= 25; ++r) rows[r] = std::string(con.row_text(r));
        int row = 3;
        int column = start;
        const auto advance = [&] {
          column = 1;
          ++row;  // never near the bottom here
        };
        // The model's fit rule: at column 75 of 80 a run of 7 exceeds the 6 cells left and starts
        // a new row. At width + 1 nothing is left, so any nonempty run does. Column 1 is exempt,
        // as a new row would give no more room, and an empty run never moves the cursor.
        if (length > 0 && length > width - (column - 1) && column != 1) advance();
        for (char ch : text) {
          // The advance comes before the character that needs it, not after the one that filled
          // the row, so a run ending in the last column leaves the cursor at width + 1.
          if (column == width + 1) advance();
          rows[row][static_cast<std::size_t>(column - 1)] = ch;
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

// --- The program's console ----------------------------------------------------------------------

TEST(ProgramConsole, GridSizeFromTheTerminalSize) {
  // The width is 80 from 80 columns up and 40 below that, even on a terminal narrower than 40. The
  // first pair names its type so that the list's element type can be deduced; the braces after it
  // could not supply it.
  for (const auto& [columns, width] : {std::pair{1, 40}, {39, 40}, {40, 40}, {79, 40}, {80, 80},
                                       {132, 80}, {500, 80}}) {
    EXPECT_EQ(grid_width(columns), width) << columns;
  }
  // The height is the largest of 25, 43 and 50 that the terminal has room for, and 25 when it has
  // fewer rows: 42 gives 25 and 49 gives 43.
  for (const auto& [rows, height] : {std::pair{1, 25}, {24, 25}, {25, 25}, {42, 25}, {43, 43},
                                     {49, 43}, {50, 50}, {200, 50}}) {
    EXPECT_EQ(grid_height(rows), height) << rows;
  }
}

TEST(ProgramConsole, RouteAndGridAsSetUp) {
  struct Case {
    Route route;
    int columns;  // the terminal's
    int rows;
    int width;  // the grid's
    int height;
  };
  // Width and height are chosen separately on the display: 132 by 43 gives 80 by 43. On standard
  // output the grid is 80 by 25 whatever terminal size is passed in, as 40 by 50 shows.
  const Case cases[] = {
      {Route::display, 80, 25, 80, 25},          {Route::display, 100, 30, 80, 25},
      {Route::display, 79, 24, 40, 25},          {Route::display, 80, 50, 80, 50},
      {Route::display, 132, 43, 80, 43},         {Route::standard_output, 80, 25, 80, 25},
      {Route::standard_output, 40, 50, 80, 25},
  };
  for (const Case& k : cases) {
    const std::string label = std::string(k.route == Route::display ? "display" : "standard output") +
                              " on " + std::to_string(k.columns) + "x" + std::to_string(k.rows);
    // Declared before the console so that it is destroyed after it: the descriptor is still open
    // when the console goes.
    Capture out;
    ProgramConsole program_console(ConsoleSetup{k.route, out.fd(), k.columns, k.rows});
    Console& con = console();
    EXPECT_EQ(&con, &program_console.console()) << label << ": the console in force";
    EXPECT_EQ(con.route(), k.route) << label;
    EXPECT_EQ(con.width(), k.width) << label;
    EXPECT_EQ(con.height(), k.height) << label;
  }
}

// A second run in one process starts as the first did: a blank grid, the cursor at home, the
// column counter at the start of a line; what the first printed is written out when it goes.
TEST(ProgramConsole, EveryRunStartsWithABlankGrid) {
  for (const Route route : {Route::display, Route::standard_output}) {
    const std::string label = route == Route::display ? "display" : "standard output";
    Capture out;
    const ConsoleSetup setup{route, out.fd(), 80, 25};
    {
      ProgramConsole first(setup);
      Console& con = console();
      con.move_cursor(7, 1);
      con.print_text("left by the first run", Separator::none);
      con.teletype("\r\nreport");
      con.move_cursor(20, 33);
      // The counter stands at 22 from the 21 characters of the first text, as neither the teletype
      // text nor the cursor move changes it. The three characters fit, so "abc" follows "report"
      // with no line end between them.
      con.print_text("abc", Separator::none);
      ASSERT_EQ(con.row(), 20) << label;
    }
    if (route == Route::standard_output) {
      // Read after the inner block has closed, because the first console's remaining bytes reach
      // the file when it is destroyed.
      EXPECT_EQ(out.take(), "left by the first run\r\nreportabc") << label;
    }
    ProgramConsole second(setup);
    Console& con = console();
    EXPECT_EQ(&con, &second.console()) << label;
    expect_screen(con, {}, label + ", second run");
    EXPECT_EQ(con.row(), 1) << label;
    EXPECT_EQ(con.column(), 1) << label;
    EXPECT_EQ(con.column_counter(), 1) << label;
  }
}

TEST(ProgramConsole, PutsTheOneBeforeItBackWhenItGoes) {
  Capture out;
  ProgramConsole outer(ConsoleSetup{Route::standard_output, out.fd(), 80, 25});
  // A position other than home, so that the checks at the end can tell the outer console from a
  // newly made one.
  console().move_cursor(5, 9);
  {
    // Its 50 rows and its cursor at row 1 set it apart from the outer console, which has 25 rows
    // and its cursor at row 5.
    ProgramConsole inner(ConsoleSetup{Route::display, out.fd(), 80, 50});
    EXPECT_EQ(&console(), &inner.console());
    EXPECT_EQ(console().height(), 50);
    EXPECT_EQ(console().row(), 1);
  }
  // The inner console's end must bring back the same object with its state as it was, not an equal
  // one made anew: both the address and the cursor at row 5, column 9 are checked.
  EXPECT_EQ(&console(), &outer.console());
  EXPECT_EQ(console().row(), 5);
  EXPECT_EQ(console().column(), 9);
}

}  // namespace
}  // namespace velnorak
