// The standard-output route's view: the console's bytes collected in blocks and written out
// exactly as a byte-at-a-time write would leave them.
#include "runtime/transcript.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "console_views.h"
#include "platform/block.h"
#include "runtime/numtext.h"
#include "number_text_string.h"

namespace velnorak {
namespace {

using Route = Console::Route;
using testing::Capture;
using testing::kLabel;
using testing::RecordingSink;

TEST(Transcript, BytesAreExactlyThoseWrittenAcrossBlocks) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  std::string expected;
  {
    Transcript sink(::fileno(file));
    constexpr std::size_t kBlock = Transcript::kBlock;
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

// print_number on standard output writes its item and the line end in one piece; what it writes
// must be what the plain rules make of the number text and a blank printed as a string.
TEST(Transcript, NumberItemIsItsTextAndABlank) {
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
            Transcript sink(out.fd());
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
TEST(Transcript, ConsoleBytesAreTheSameWhereverTheBlocksEnd) {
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
  for (std::size_t b : std::initializer_list<std::size_t>{127, 128, 511, 512, 513, 1000, 4096}) blocks.push_back(b);
  for (const std::size_t block : blocks) {
    // A block larger than the transcript's own is asked of the host; refused, the transcript
    // works in its own all the same.
    for (const bool refused : {false, true}) {
      if (refused && block <= Transcript::kOwnBlock) continue;
      const std::string label = "block " + std::to_string(block) + (refused ? ", refused" : "");
      Capture out;
      {
        Transcript sink = refused ? Transcript(out.fd(), block, platform::Block())
                                  : Transcript(out.fd(), block);
        EXPECT_EQ(sink.block_size(), refused ? Transcript::kOwnBlock : block) << label;
        Console con(Route::standard_output, 80, 25, sink);
        script(con);
        EXPECT_EQ(con.column_counter(), plain.column_counter()) << label;
      }
      const std::string got = out.take();
      ASSERT_EQ(got.size(), plain_sink.bytes.size()) << label;
      EXPECT_TRUE(got == plain_sink.bytes) << label;
    }
  }
}

}  // namespace
}  // namespace velnorak
