// The fast paths of the hot path against the plain rules they stand for: the common line of the
// line reader, the line that fits in the channel buffer, the continuation test that makes no
// substring, and the next block read in the background. Each must give the same bytes, the same
// errors at the same places and the same string-space charges as the general way.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "listings.h"
#include "memory_file_system.h"
#include "raises.h"
#include "runtime/channels.h"
#include "runtime/errors.h"
#include "runtime/strings.h"

namespace velnorak {
namespace {

using testing::error_of;

// One input file, IN, served from memory `piece` bytes at a time; the output files are kept.
std::unique_ptr<testing::MemoryFileSystem> memory_files(std::string input, std::size_t piece,
                                                        bool any_thread = false) {
  auto fs = std::make_unique<testing::MemoryFileSystem>();
  fs->add("IN", std::move(input));
  fs->cut_reads(piece);
  fs->allow_reads_from_any_thread(any_thread);
  return fs;
}

using testing::model_lines;

// Lines of every length up to 300 that the fast path may take or leave (about 64, 128 and 255
// above all), ended by CR LF or a lone CR, now and then holding a tab, 00h, LF or a lone CR.
// With Unix line ends: ended by LF alone, and no CR among the first 70,000 bytes (past them
// lines end in LF, CR LF or a lone CR, and may hold a lone CR).
std::string mixed_listing(std::size_t lines, unsigned seed, bool unix_ends = false) {
  std::uint64_t state = seed;
  auto next = [&](std::uint32_t n) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>((state >> 33) % n);
  };
  static constexpr std::size_t kLengths[] = {0,   1,   31,  32,  33,  60,  63,  64,  65,  126,
                                             127, 128, 129, 130, 200, 253, 254, 255, 256, 257,
                                             300};
  std::string out;
  for (std::size_t k = 0; k < lines; ++k) {
    const std::size_t length =
        next(3) == 0 ? kLengths[next(std::size(kLengths))] : 20 + next(80);
    for (std::size_t i = 0; i < length; ++i) out += static_cast<char>('A' + next(26));
    switch (next(40)) {
      case 0: out[out.size() - length / 2 - 1] = '\t'; break;
      case 1: out[out.size() - length / 3 - 1] = '\0'; break;
      case 2: out[out.size() - length / 2 - 1] = '\n'; break;
      case 3:
        if (!unix_ends || out.size() > 70000) out[out.size() - length / 2 - 1] = '\r';
        break;
      default: break;
    }
    if (unix_ends && out.size() <= 70000) {
      out += "\n";
    } else {
      const std::uint32_t end = next(10);
      out += end == 0 ? "\r" : end == 1 && unix_ends ? "\r\n" : unix_ends ? "\n" : "\r\n";
    }
  }
  return out;
}

class HotPathTest : public ::testing::Test {
 protected:
  void SetUp() override { before_ = string_space().used(); }
  void TearDown() override { EXPECT_EQ(string_space().used(), before_) << "string space given back"; }
  std::size_t before_ = 0;
};

// Takes all but `left` bytes of the string space for as long as it lives.
class FreeOnly {
 public:
  explicit FreeOnly(std::size_t left) : taken_(string_space().free() - left) {
    string_space().take_block(taken_);
  }
  ~FreeOnly() { string_space().give_back_block(taken_); }
  FreeOnly(const FreeOnly&) = delete;
  FreeOnly& operator=(const FreeOnly&) = delete;

 private:
  std::size_t taken_;
};

// Reads every line and checks each against the reference, and the charge after each read.
void expect_lines(Channels& ch, const std::vector<std::string>& expected) {
  StringValue line;
  const std::size_t base = string_space().used();
  for (std::size_t k = 0; k < expected.size(); ++k) {
    ASSERT_EQ(ch.end_of_file(1), 0) << "line " << k;
    ch.read_line(1, line);
    ASSERT_EQ(line.view(), expected[k]) << "line " << k;
    ASSERT_EQ(string_space().used(), base + StringSpace::cost(expected[k].size())) << "line " << k;
  }
  EXPECT_EQ(ch.end_of_file(1), -1);
  EXPECT_EQ(error_of([&] { ch.read_line(1, line); }), err::kInputPastEndOfFile);
}

TEST_F(HotPathTest, EveryReadSizeGivesTheLinesOfTheRules) {
  for (const bool unix_ends : {false, true}) {
    const std::string listing = mixed_listing(3000, 7, unix_ends);
    ASSERT_EQ(testing::model_unix_line_ends(listing), unix_ends);
    const std::vector<std::string> expected = model_lines(listing);
    // Small reads put line ends at every place of a window; the whole file in one read leaves
    // nearly every line to the fast path.
    for (std::size_t chunk : {1u, 129u, 131u, 256u, 1000u, 1u << 20}) {
      SCOPED_TRACE(::testing::Message()
                   << "reads of " << chunk << ", Unix line ends " << unix_ends);
      const auto fs = memory_files(listing, chunk);
      Channels ch(*fs);
      ch.open("IN", 1, kDefaultRecordLength, kModeInput);
      expect_lines(ch, expected);
      ch.close(1);
    }
  }
}

TEST_F(HotPathTest, TheEndOfDataByteAfterACarriageReturnEndsTheData) {
  std::string listing = mixed_listing(40, 3);
  listing += std::string(150, 'z') + "\r\x1A" + std::string(200, 'y') + "\r\n";
  for (std::size_t chunk : {7u, 1u << 20}) {
    const auto fs = memory_files(listing, chunk);
    Channels ch(*fs);
    ch.open("IN", 1, kDefaultRecordLength, kModeInput);
    expect_lines(ch, model_lines(listing));
    ch.close(1);
  }
}

TEST_F(HotPathTest, LineNeedsRoomForItsTerminatingZero) {
  // A line is joined with a terminating zero before the zero is cut off: a line of an even
  // length n needs the cost of n + 1, which is two bytes more than its own.
  struct Case {
    std::size_t length;
    std::size_t free;
    bool fits;
  };
  const Case cases[] = {{100, StringSpace::cost(100), false}, {100, StringSpace::cost(101), true},
                        {101, StringSpace::cost(101), true},  {0, 0, false},
                        {0, StringSpace::cost(1), true}};
  for (const Case& c : cases) {
    for (std::size_t chunk : {1u, 1u << 20}) {
      SCOPED_TRACE(::testing::Message() << c.length << " " << c.free << " " << chunk);
      const std::string listing = std::string(c.length, 'q') + "\r\nNEXT\r\n";
      const auto fs = memory_files(listing, chunk);
      Channels ch(*fs);
      ch.open("IN", 1, kDefaultRecordLength, kModeInput);
      StringValue line;
      {
        FreeOnly only(c.free);
        const std::size_t used = string_space().used();
        EXPECT_EQ(error_of([&] { ch.read_line(1, line); }),
                  c.fits ? err::kNone : err::kOutOfStringSpace);
        EXPECT_EQ(line.size(), c.fits ? c.length : 0u);
        EXPECT_EQ(string_space().used(), used + (c.fits ? StringSpace::cost(c.length) : 0));
        assign(line, "");
      }
      // A failed read has taken its line all the same.
      ch.read_line(1, line);
      EXPECT_EQ(line.view(), "NEXT");
      assign(line, "");
      ch.close(1);
    }
  }
}

TEST_F(HotPathTest, WrittenLinesReachTheFileInWholeBuffers) {
  std::vector<std::string> lines;
  std::string expected;
  for (std::size_t k = 0; k < 4000; ++k) {
    const std::size_t length = (k * 7919) % 1500;  // 0 to 1499, in no order
    lines.emplace_back(length, static_cast<char>('a' + k % 26));
    expected += lines.back() + "\r\n";
  }
  const auto fs = memory_files("", 1);
  Channels ch(*fs);
  ch.open("OUT", 2, kDefaultRecordLength, kModeOutput);
  for (const std::string& l : lines) ch.write_line(2, l);
  ch.close(2);
  EXPECT_TRUE(fs->contents("OUT") == expected);
  const std::vector<std::size_t> sizes = fs->write_sizes();
  for (std::size_t i = 0; i + 1 < sizes.size(); ++i) {
    EXPECT_EQ(sizes[i] % kChannelBufferSize, 0u) << "write " << i;
  }
}

TEST_F(HotPathTest, ContinuationTestWithoutTheSubstring) {
  struct Case {
    std::string s;
    int start, length;
    std::string other;
  };
  const Case cases[] = {
      {" x", 1, 1, " "},  {"x ", 1, 1, " "},     {"", 1, 1, " "},      {"", 1, 1, ""},
      {"\t", 1, 1, " "},  {"abc", 2, 1, "b"},    {"abc", 2, 5, "bc"},  {"abc", 4, 1, ""},
      {"abc", 1, 0, ""},  {"abc", 1, 2, "abc"},  {"abc", 3, 32767, "c"},
  };
  for (const Case& c : cases) {
    const bool expected = substring(c.s, c.start, c.length).view() == c.other;
    EXPECT_EQ(substring_equals(c.s, c.start, c.length, c.other), expected)
        << '"' << c.s << "\" " << c.start << " " << c.length;
  }
  EXPECT_EQ(error_of([] { substring_equals("a", 0, 1, " "); }), err::kIllegalFunctionCall);
  EXPECT_EQ(error_of([] { substring_equals("a", 1, -1, " "); }), err::kIllegalFunctionCall);
  // The substring's storage: a one-byte result needs four bytes; an empty one none.
  for (std::size_t free : {0u, 3u, 4u}) {
    FreeOnly only(free);
    const ErrorCode made = error_of([] { (void)substring(" x", 1, 1); });
    EXPECT_EQ(error_of([] { (void)substring_equals(" x", 1, 1, " "); }), made) << free;
    EXPECT_EQ(made, free < 4 ? err::kOutOfStringSpace : err::kNone);
    EXPECT_EQ(error_of([] { (void)substring_equals("", 1, 1, " "); }), err::kNone);
  }
}

TEST_F(HotPathTest, BackgroundReadsGiveWhatReadingInTurnGives) {
  // Three and a half blocks of the disk layer, so that blocks are read ahead.
  const std::string listing = mixed_listing(7000, 11);
  ASSERT_GT(listing.size(), 3 * platform::DiskFile::kReadAhead);
  const std::vector<std::string> expected = model_lines(listing);
  // With Unix line ends too, and with reads that come short, so that the first block is read on
  // until its rules are told.
  const std::string unix_listing = mixed_listing(7000, 11, true);
  for (bool any_thread : {false, true}) {
    for (const std::size_t piece : {std::size_t{1} << 20, std::size_t{5000}}) {
      for (const std::string* l : {&listing, &unix_listing}) {
        const auto fs = memory_files(*l, piece, any_thread);
        Channels ch(*fs);
        ch.open("IN", 1, kDefaultRecordLength, kModeInput);
        expect_lines(ch, l == &listing ? expected : model_lines(unix_listing));
        ch.close(1);
      }
    }
  }
  // A failing read: the same lines before it, the same error at the same line, the same reads.
  struct Outcome {
    std::size_t lines = 0;
    ErrorCode error = err::kNone;
    int reads = 0;
  };
  for (int failing : {2, 3, 4}) {
    Outcome outcomes[2];
    for (bool any_thread : {false, true}) {
      const auto fs = memory_files(listing, 1u << 20, any_thread);
      fs->fail_read(failing, EIO);
      Channels ch(*fs);
      ch.open("IN", 1, kDefaultRecordLength, kModeInput);
      StringValue line;
      Outcome& o = outcomes[any_thread];
      bool at_end = false;
      for (;;) {
        o.error = error_of([&] {
          if (ch.end_of_file(1) != 0) {
            at_end = true;
            return;
          }
          ch.read_line(1, line);
        });
        if (o.error != err::kNone || at_end) break;
        ASSERT_EQ(line.view(), expected[o.lines++]);
      }
      ch.close(1);
      o.reads = fs->reads();
    }
    EXPECT_EQ(outcomes[0].error, err::kDeviceIoError) << failing;
    EXPECT_EQ(outcomes[1].error, outcomes[0].error) << failing;
    EXPECT_EQ(outcomes[1].lines, outcomes[0].lines) << failing;
    EXPECT_EQ(outcomes[1].reads, outcomes[0].reads) << failing;
  }
}

// A line read is lent from the block in hand, not copied: every value that was given a line
// must still hold it after the block is refilled, after another value is given the next line,
// after it is moved, and after the channel is closed; a value that ends while it borrows leaves
// the channel nothing to call back.
TEST_F(HotPathTest, LinesReadStayWhenTheirBlockGoes) {
  const std::string listing = mixed_listing(7000, 13);
  const std::vector<std::string> expected = model_lines(listing);
  ASSERT_GT(listing.size(), 3 * platform::DiskFile::kReadAhead);
  for (const bool any_thread : {false, true}) {
    for (const std::size_t chunk : {std::size_t{700}, std::size_t{1} << 20}) {
      SCOPED_TRACE(::testing::Message() << "chunk " << chunk << ", helper " << any_thread);
      const auto fs = memory_files(listing, chunk, any_thread);
      auto ch = std::make_unique<Channels>(*fs);
      ch->open("IN", 1, kDefaultRecordLength, kModeInput);
      StringValue first;
      StringValue second;
      ch->read_line(1, first);
      ch->read_line(1, second);
      StringValue moved = std::move(second);
      {
        StringValue gone;
        ch->read_line(1, gone);
        ASSERT_EQ(gone.view(), expected[2]);
      }
      StringValue line;
      StringValue kept;  // every 97th line, given over by a move, as a result is
      std::size_t kept_index = 0;
      for (std::size_t k = 3; k < expected.size(); ++k) {
        ch->read_line(1, line);
        ASSERT_EQ(line.view(), expected[k]) << "line " << k;
        if (k % 97 == 0) {
          StringValue taken;
          ch->read_line(1, taken);
          ++k;
          ASSERT_EQ(taken.view(), expected[k]) << "line " << k;
          assign(kept, std::move(taken));
          kept_index = k;
        }
        if (k % 89 == 0 && kept_index != 0) {
          ASSERT_EQ(kept.view(), expected[kept_index]) << "line " << k;
        }
      }
      EXPECT_EQ(first.view(), expected[0]);
      EXPECT_EQ(moved.view(), expected[1]);
      EXPECT_TRUE(second.empty());  // NOLINT: a moved-from value is empty
      ch->close(1);  // the block goes
      ch.reset();
      EXPECT_EQ(line.view(), expected.back());
      EXPECT_EQ(kept.view(), expected[kept_index]);
    }
  }
}

TEST_F(HotPathTest, HostFileReadAheadGivesTheLinesAndClosesWhileAReadIsOut) {
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("velnorak-hot-" + std::to_string(::getpid())))
          .string();
  std::filesystem::create_directories(dir);
  const std::filesystem::path old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  const std::string listing = mixed_listing(9000, 5);
  std::ofstream(dir + "/IN", std::ios::binary) << listing;
  {
    Channels ch(platform::host_file_system());
    ch.open("IN", 1, kDefaultRecordLength, kModeInput);
    expect_lines(ch, model_lines(listing));
    ch.close(1);
    // Closed after its first block, with the next one being read.
    ch.open("IN", 1, kDefaultRecordLength, kModeInput);
    StringValue line;
    ch.read_line(1, line);
    EXPECT_EQ(line.view(), model_lines(listing)[0]);
    ch.close(1);
    EXPECT_FALSE(ch.is_open(1));
  }
  std::filesystem::current_path(old_cwd);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velnorak
