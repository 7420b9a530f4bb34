#include "runtime/channels.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "listings.h"
#include "memory_file_system.h"
#include "raises.h"
#include "console_views.h"
#include "runtime/console.h"
#include "runtime/errors.h"
#include "runtime/plain_branches.h"

namespace velnorak {
namespace {

using namespace std::string_literals;

using testing::error_of;

// A file that cannot be opened gives "", the same as an empty one, so a test that must tell them
// apart also asks exists().
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test works in a scratch directory of its own, as the current directory.
class ChannelsTest : public ::testing::Test {
 protected:
  // mkdtemp writes the name it made over the X's in tmpl, so dir_ is taken only after the call.
  // The space count is read last, before the test body has opened a channel or made a string.
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velnorak-ch-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    space_before_ = string_space().used();
  }
  // Runs after the test body's locals are gone, so channels and strings declared there have
  // already given back their space. The working directory is moved back first, so that the process
  // is not left standing in a directory that has been removed.
  void TearDown() override {
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
    EXPECT_EQ(string_space().used(), space_before_) << "string space given back";
  }
  // Binary, so that CR, LF, 00h and 1Ah reach the disk unchanged. The unnamed stream closes at the
  // end of the statement, so the bytes are in the file when put() returns.
  void put(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
  }
  std::string get(const std::string& name) { return slurp(dir_ + "/" + name); }
  bool exists(const std::string& name) { return std::filesystem::exists(dir_ + "/" + name); }

  std::string dir_;
  std::filesystem::path old_cwd_;
  std::size_t space_before_ = 0;
};

// An input and the lines it must give, in order. No lines at all means that the end of the file is
// told before the first read.
struct LineCase {
  std::string name;
  std::string bytes;
  std::vector<std::string> lines;
};

// The first 65,536 bytes of a listing tell its rules. This window of short lines ended by LF
// alone tells the Unix rules whatever follows it; its lines come first.
const std::string& lf_window() {
  // Built once. A line is 8 bytes with its LF, so 8,192 of them make exactly 65,536 bytes: the
  // window ends on a line end, and text added after it starts a new line just outside.
  static const std::string window = [] {
    std::string w;
    while (w.size() < 65536) w += "ABCDEFG\n";
    return w;
  }();
  return window;
}
std::vector<std::string> after_lf_window(const std::vector<std::string>& lines) {
  // Must stay in step with lf_window(): 65,536 / 8 = 8,192 lines of seven letters, then the lines
  // the case itself adds.
  std::vector<std::string> all(65536 / 8, "ABCDEFG");
  all.insert(all.end(), lines.begin(), lines.end());
  return all;
}
// 00h bytes are dropped, and no line end is among them.
std::string nuls(std::size_t n) { return std::string(n, '\0'); }

const std::vector<LineCase>& line_cases() {
  static const std::vector<LineCase> cases = {
      // A listing with a CR among its first bytes: a LF ends no line.
      {"crlf", "X\r\nY\r\n", {"X", "Y"}},
      {"last_line_unended", "X\r\nY", {"X", "Y"}},
      {"empty_line", "X\r\n\r\n", {"X", ""}},
      {"lone_cr_ends_line", "X\rY\r\n", {"X", "Y"}},
      {"cr_at_very_end", "X\r", {"X"}},
      {"lf_is_part_of_line", "X\nY\r\n", {"X\nY"}},
      {"cr_after_lf_is_part_of_line", "X\n\rY\r\n", {"X\n\rY"}},
      {"lf_run_then_cr", "X\n\n\rY\r\n", {"X\n\n\rY"}},
      {"lf_after_crlf_starts_next_line", "X\r\n\nY\r\n", {"X", "\nY"}},
      {"lf_alone", "\r\n\n", {"", "\n"}},
      {"end_of_data_byte", "X\x1AY\r\n", {"X"}},
      {"end_of_data_after_cr", "X\r\x1A\r\nY", {"X"}},
      {"end_of_data_after_lf", "\r\nX\n\x1AY", {"", "X\n"}},
      {"end_of_data_first", "\x1AX\r\n", {}},
      // Lines the walk takes, then one it leaves (a tab on it) that the data ends after.
      {"end_of_data_after_walked_lines", "A\r\nB\r\nC\tD\r\x1A" "E\r\nF\r\n", {"A", "B", "C\tD"}},
      {"empty_file", "", {}},
      {"nul_dropped", "X\0Y\r\n"s, {"XY"}},
      {"nul_after_lf_dropped", "X\n\0Y\r\n"s, {"X\nY"}},
      {"nul_only_line", "\0\r\nZ"s, {"", "Z"}},
      {"nul_only_at_end", "\0"s, {""}},
      {"nul_parts_cr_from_lf", "X\r\0\nY\r\n"s, {"X", "\nY"}},
      {"lf_then_crlf_runs_on", "A\r\n\n\r\nB", {"A", "\n\r\nB"}},
      {"high_bytes_kept", "\xff\x80\t\x1b\r\n", {"\xff\x80\t\x1b"}},
      {"line_of_300", std::string(300, 'a') + "\r\n", {std::string(300, 'a')}},
      {"line_of_5000", std::string(5000, 'b') + "\r\nc", {std::string(5000, 'b'), "c"}},
      {"end_of_data_before_any_line_end", "X\x1A\nY\n", {"X"}},
      // The window: a LF past it tells nothing, a CR as its last byte does.
      {"lf_only_past_the_window", nuls(65536) + "X\nY\r\n", {"X\nY"}},
      {"cr_last_in_the_window", "\n" + nuls(65534) + "\rX\nY", {"\n", "X\nY"}},

      // Unix line ends: a LF and no CR among the first bytes, so a LF alone ends a line too.
      {"unix_lf_alone", "\n", {""}},
      {"unix_lf_ends_line", "X\nY\n", {"X", "Y"}},
      {"unix_last_line_unended", "X\nY", {"X", "Y"}},
      {"unix_lf_lf_is_an_empty_line", "X\n\nY\n", {"X", "", "Y"}},
      {"unix_nul_dropped", "X\0Y\n\0\n"s, {"XY", ""}},
      {"unix_end_of_data_byte", "X\nY\x1AZ\r\n", {"X", "Y"}},  // the CR is never read
      {"unix_end_of_data_after_lf", "X\n\x1AY\r\n", {"X"}},
      {"unix_high_bytes_kept", "\xff\x80\t\x1b\n", {"\xff\x80\t\x1b"}},
      {"unix_line_of_5000", std::string(5000, 'b') + "\nc", {std::string(5000, 'b'), "c"}},
      {"unix_lf_last_in_the_window", nuls(65535) + "\nX\nY", {"", "X", "Y"}},
      {"unix_cr_just_past_the_window", "\n" + nuls(65535) + "\rX\nY", {"", "", "X", "Y"}},
      // Past the window CR, CR LF and LF each end one line; 00h parts a CR from a LF.
      {"unix_crlf_cr_lf_past_the_window", lf_window() + "X\r\nY\rZ\n\nW",
       after_lf_window({"X", "Y", "Z", "", "W"})},
      {"unix_lf_cr_past_the_window", lf_window() + "X\n\rY\r\n", after_lf_window({"X", "", "Y"})},
      {"unix_nul_parts_cr_from_lf", lf_window() + "X\r\0\nY"s, after_lf_window({"X", "", "Y"})},
      {"unix_end_of_data_past_the_window", lf_window() + "\x1AY\n", after_lf_window({})},
  };
  return cases;
}

// The hand-written lines are the model's too, so that the model the other tests trust is itself
// checked against both kinds of line ends.
TEST(LineModel, GivesTheLinesOfEveryCase) {
  for (const LineCase& c : line_cases()) {
    // Compared inside EXPECT_TRUE, so a failure prints the case's name and not the thousands of
    // lines of a window case.
    EXPECT_TRUE(testing::model_lines(c.bytes) == c.lines) << c.name;
  }
}

// Reads of every size from one byte up, so that every byte sequence is also seen split across
// refills.
class LineReader : public ChannelsTest, public ::testing::WithParamInterface<std::size_t> {};

// For one case, the end must be denied before a line is read and told after the last one, so both
// a line too many and a line too few are caught.
TEST_P(LineReader, ByteSequencesGiveTheirLines) {
  for (const LineCase& c : line_cases()) {
    SCOPED_TRACE(c.name);
    testing::MemoryFileSystem fs;
    fs.cut_reads(GetParam());
    fs.add("IN", c.bytes);
    Channels ch(fs);
    ch.open("IN", 1, kDefaultRecordLength, kModeInput);
    StringValue line;
    for (const std::string& expected : c.lines) {
      EXPECT_EQ(ch.end_of_file(1), 0);
      ch.read_line(1, line);
      EXPECT_EQ(line.view(), expected);
    }
    EXPECT_EQ(ch.end_of_file(1), -1);
    // Gives the destination a known value, so that the failed read below can be seen not to have
    // cleared or partly filled it.
    assign(line, "kept");
    EXPECT_EQ(error_of([&] { ch.read_line(1, line); }), err::kInputPastEndOfFile);
    EXPECT_EQ(line.view(), "kept") << "a failed read leaves the destination as it was";
    // Reading past the end is an error of that statement alone: the channel stays open and goes on
    // telling the end until it is closed.
    EXPECT_TRUE(ch.is_open(1));
    EXPECT_EQ(ch.end_of_file(1), -1);
    ch.close(1);
  }
}

// With reads of 1 byte a CR and its LF never arrive together; 2, 3 and 7 shift where pairs are
// split; 1 << 20 is larger than any case, so a whole file fits in one read.
INSTANTIATE_TEST_SUITE_P(ReadSizes, LineReader, ::testing::Values(1, 2, 3, 7, 512, 1 << 20),
                         [](const ::testing::TestParamInfo<std::size_t>& param_info) {
                           const std::size_t n = param_info.param;
                           // Test names may hold only letters, digits and underscores and must
                           // differ: 512 gives ReadsOf512Bytes, and 1 << 20 shifted right by 20
                           // gives ReadsOf1MiB.
                           return n >= (1 << 20) ? "ReadsOf" + std::to_string(n >> 20) + "MiB"
                                  : n == 1       ? std::string("ReadsOf1Byte")
                                                 : "ReadsOf" + std::to_string(n) + "Bytes";
                         });

TEST_F(ChannelsTest, LongLinesRunOutOfStringSpaceWhereTheJoinsSay) {
  struct Case {
    std::size_t length;
    ErrorCode error;
  };
  // Two channels' blocks leave 60,170 bytes. A line is joined 255 bytes at a time, the new string
  // beside the old: up to 29,835 bytes joined, the rest and its terminating zero still fit beside
  // them (a line of 30,089 bytes); the join to 30,090 bytes beside 29,835 does too, but then no
  // rest fits beside those 30,090. So the 32,767-byte limit is never reached by a line.
  const Case cases[] = {{20000, err::kNone},
                        {30089, err::kNone},
                        {30090, err::kOutOfStringSpace},
                        {32767, err::kOutOfStringSpace},
                        {100000, err::kOutOfStringSpace}};
  // In pieces of 255, 30,089 bytes are 117 pieces (29,835) and a rest of 254, which passes. 30,090
  // are 118 whole pieces, and a second string of that length beside the first would need 60,180
  // bytes, more than the 60,170 that are free.
  for (const Case& c : cases) {
    put("IN", std::string(c.length, 'x') + "\r\nnext\r\n");
    Channels ch(platform::host_file_system());
    ch.open("IN", 1, kDefaultRecordLength, kModeInput);
    // Nothing is written here. The channel is open for the charge of its block: without it more
    // space would be free and the lengths in the table would no longer mark the limit.
    ch.open("OUT", 2, kDefaultRecordLength, kModeOutput);
    StringValue line;
    EXPECT_EQ(error_of([&] { ch.read_line(1, line); }), c.error) << c.length;
    EXPECT_EQ(line.size(), c.error == err::kNone ? c.length : 0u);
    ch.close_all();
  }
}

// A line read into the variable that read the one before is charged as the way by bytes
// charges it, to the byte, on the fast branches as on the plain ones: the line and its
// terminating zero beside the old value. With the headroom exactly that it is read, 2 bytes
// short it fails and the variable keeps the line before. Lengths odd and even, up to the
// longest read without joins (254 bytes), whose room is what the fast branch checks for.
TEST_F(ChannelsTest, TheNextLineChargedToTheByteAtTheSpacesEdge) {
  const std::string before(200, 'a');  // in a block of 256 bytes, kept for all these lengths
  for (const std::size_t length : {199, 200, 201, 253, 254}) {
    const std::string next(length, 'b');
    put("IN", "H\r\n" + before + "\r\n" + next + "\r\nend\r\n");
    for (const bool plain : {false, true}) {
      for (const std::size_t short_by : {std::size_t{2}, std::size_t{0}}) {
        g_plain_branches_only = plain;
        const auto what = [&] {
          return std::to_string(length) + " bytes, " + std::to_string(short_by) + " short" +
                 (plain ? ", plain branches" : "");
        };
        Channels ch(platform::host_file_system());
        ch.open("IN", 1, kDefaultRecordLength, kModeInput);
        StringValue line;
        ch.read_line(1, line);
        ch.read_line(1, line);
        ASSERT_EQ(line.view(), before);
        const std::size_t leave = StringSpace::cost(length + 1) - short_by;
        const std::size_t taken = string_space().free() - leave;
        string_space().take_block(taken);
        EXPECT_EQ(error_of([&] { ch.read_line(1, line); }),
                  short_by != 0 ? err::kOutOfStringSpace : err::kNone)
            << what();
        EXPECT_EQ(line.view(), short_by != 0 ? before : next) << what();
        const std::size_t after =
            leave + StringSpace::cost(before.size()) - StringSpace::cost(length);
        EXPECT_EQ(string_space().free(), short_by != 0 ? leave : after) << what();
        string_space().give_back_block(taken);
        if (short_by == 0) {
          ch.read_line(1, line);
          EXPECT_EQ(line.view(), "end") << what();
        }
        ch.close_all();
        g_plain_branches_only = false;
      }
    }
  }
}

TEST_F(ChannelsTest, TheBytesHeldToTellTheRulesAreNotChargedToTheStringSpace) {
  // More than the whole string space of short lines is read in before the first is delivered:
  // with room for just two of those lines, every one is read all the same.
  const std::string listing = lf_window() + "LAST\n";
  for (const std::size_t piece : {std::size_t{1}, std::size_t{1000}, std::size_t{0}}) {
    SCOPED_TRACE(piece);
    testing::MemoryFileSystem fs;
    fs.cut_reads(piece);
    fs.add("IN", listing);
    Channels ch(fs);
    ch.open("IN", 1, kDefaultRecordLength, kModeInput);
    ch.open("OUT", 2, kDefaultRecordLength, kModeOutput);
    // Worked out after both opens, because their blocks are charged to the same space and free()
    // must already count them. What stays free is the cost of two strings of 8 bytes, one byte
    // more than the seven letters of a line.
    const std::size_t taken = string_space().free() - 2 * StringSpace::cost(8);
    string_space().take_block(taken);
    StringValue line;
    std::size_t lines = 0;
    // A raised error comes back as a code, so the block taken above is given back even when a read
    // fails; otherwise the space would stay charged for the tests that follow.
    const ErrorCode code = error_of([&] {
      while (ch.end_of_file(1) == 0) {
        ch.read_line(1, line);
        ++lines;
        // A wrong line stops the loop early, and the count below then falls short of 8,192 + 1 =
        // 8,193.
        if (line.view() != "ABCDEFG" && line.view() != "LAST") break;
      }
    });
    assign(line, "");
    string_space().give_back_block(taken);
    EXPECT_EQ(code, err::kNone);
    EXPECT_EQ(lines, 65536u / 8 + 1);
    EXPECT_EQ(line.view(), "");
    ch.close_all();
  }
}

TEST_F(ChannelsTest, SlowInputIsWaitedForBeforeTheRulesAreTold) {
  struct Case {
    std::string first;  // written, then after a pause the rest, then the end
    std::string rest;
    std::vector<std::string> lines;
  };
  // In the first case the opening bytes alone hold a LF and no CR and would pass for Unix line
  // ends; only the late CR shows otherwise. In the third the CR stands behind the 1Ah that ends
  // the data, so it does not count and LF still ends lines.
  const Case cases[] = {
      {"X\nY", "\r\nZ\n", {"X\nY", "Z\n"}},  // the CR comes late: a LF ends no line
      {"X\nY\n", "Z\n", {"X", "Y", "Z"}},
      {"X\nY\n", "\x1A\r\n", {"X", "Y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    ASSERT_EQ(::mkfifo((dir_ + "/IN").c_str(), 0600), 0);
    // Opening a FIFO for writing blocks until a reader opens it, so the writer needs a thread of
    // its own; on the test's thread it would wait for good before ch.open is reached.
    std::thread writer([&] {
      const int fd = ::open((dir_ + "/IN").c_str(), O_WRONLY);
      if (fd < 0) return;
      [[maybe_unused]] ssize_t w = ::write(fd, c.first.data(), c.first.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      w = ::write(fd, c.rest.data(), c.rest.size());
      ::close(fd);
    });
    Channels ch(platform::host_file_system());
    ch.open("IN", 1, kDefaultRecordLength, kModeInput);
    StringValue line;
    std::vector<std::string> lines;
    // Errors are caught here so that the join below is still reached: destroying a thread that has
    // not been joined ends the whole program.
    const ErrorCode code = error_of([&] {
      while (ch.end_of_file(1) == 0) {
        ch.read_line(1, line);
        lines.emplace_back(line.view());
      }
    });
    writer.join();
    EXPECT_EQ(code, err::kNone);
    EXPECT_EQ(lines, c.lines);
    ch.close(1);
    // The next case makes its FIFO under the same name, and mkfifo fails on a name that exists.
    std::filesystem::remove(dir_ + "/IN");
  }
}

// A file system that looks, at every read and write it is asked for (where the program may wait
// on the host), at how many counter's lines the program's console has put out.
class WatchedFileSystem final : public platform::FileSystem {
 public:
  WatchedFileSystem(platform::FileSystem& fs, std::function<void()> look)
      : fs_(fs), look_(std::move(look)) {}
  platform::SysResult current_directory(std::string& p) override { return fs_.current_directory(p); }
  platform::SysResult open(const std::string& p, bool w) override { return fs_.open(p, w); }
  platform::SysResult create(const std::string& p) override { return fs_.create(p); }
  platform::SysResult find_ignoring_case(const std::string& d, const std::string& n,
                                         std::string& f) override {
    return fs_.find_ignoring_case(d, n, f);
  }
  platform::SysResult look_up(const std::string& p) override { return fs_.look_up(p); }
  platform::SysResult kind(int fd, platform::FileKind& k) override { return fs_.kind(fd, k); }
  platform::SysResult identity(int fd, platform::FileIdentity& i) override {
    return fs_.identity(fd, i);
  }
  platform::SysResult read(int fd, std::span<char> into) override {
    look_();
    return fs_.read(fd, into);
  }
  platform::SysResult write(int fd, std::span<const char> from) override {
    look_();
    return fs_.write(fd, from);
  }
  platform::SysResult seek_to_end(int fd) override { return fs_.seek_to_end(fd); }
  platform::SysResult truncate(int fd, std::uint64_t n) override { return fs_.truncate(fd, n); }
  platform::SysResult close(int fd) override { return fs_.close(fd); }

 private:
  platform::FileSystem& fs_;
  std::function<void()> look_;
};

// On standard output the counter's lines of the passes may be owed and put out later in a run,
// but never later than the next time the program may wait on the host: a read of the input's
// next block, a write of the gathered output, the close. By then every pass made is shown.
TEST_F(ChannelsTest, EveryPassIsShownBeforeTheChannelsWaitOnTheHost) {
  for (const std::size_t piece : {std::size_t{0}, std::size_t{4096}}) {
    SCOPED_TRACE(piece);
    testing::RecordingSink sink;  // no window: every byte put is written at once
    Console con(Console::Route::standard_output, 80, 25, sink);
    Console* const was = std::exchange(detail::g_program_console, &con);
    int passes = 0;
    int looks = 0;
    const auto shown = [&] {
      return static_cast<int>(std::count(sink.bytes.begin(), sink.bytes.end(), '\n'));
    };
    testing::MemoryFileSystem memory;
    WatchedFileSystem fs(memory, [&] {
      ++looks;
      EXPECT_EQ(shown(), passes) << "at look " << looks;
    });
    // Long enough for many reads and more than one gathered block written.
    constexpr int kLines = 2500;
    std::string listing;
    std::string converted;
    for (int i = 0; i < kLines; ++i) {
      const std::string line(900, static_cast<char>('a' + i % 26));
      listing += line + "\r\n";
      converted += line + "\r\n--\r\n";
    }
    memory.add("IN", listing);
    memory.cut_reads(piece);
    {
      Channels ch(fs);
      ch.open("IN", 1, kDefaultRecordLength, kModeInput);
      ch.open("OUT", 2, kDefaultRecordLength, kModeOutput);
      StringValue line;
      while (ch.end_of_file(1) == 0) {
        con.print_counted_line(4, testing::kLabel, static_cast<float>(++passes));
        ch.read_line(1, line);
        ch.write_line(2, line);
        ch.write_line(2, "--");  // the output's blocks fill out of step with the input's
        con.move_cursor(6, 1);
      }
      ch.close(1);
      ch.close(2);
    }
    EXPECT_EQ(passes, kLines);
    EXPECT_GT(looks, 3);
    EXPECT_TRUE(memory.contents("OUT") == converted);
    detail::g_program_console = was;
  }
}

TEST_F(ChannelsTest, WrittenLinesAndTheCutOfAnExistingFile) {
  put("OLD.TXT", "old contents that are longer than what is written");
  Channels ch(platform::host_file_system());
  // Opening an existing file for output does not cut it. The old contents stay until the first
  // write-out or the close, which the three parts of this test look at in turn.
  ch.open("OLD.TXT", 2, kDefaultRecordLength, kModeOutput);
  ch.write_line(2, "X");
  ch.write_line(2, "Y");
  ch.write_line(2, "Z");
  EXPECT_EQ(get("OLD.TXT"), "old contents that are longer than what is written")
      << "nothing reaches the disk before the first buffer write-out";
  ch.close(2);
  EXPECT_EQ(get("OLD.TXT"), "X\r\nY\r\nZ\r\n");

  ch.open("EMPTY.TXT", 2, kDefaultRecordLength, kModeOutput);
  ch.write_line(2, "");
  ch.write_line(2, "\r\n\0\x1A"s);
  ch.close(2);
  EXPECT_EQ(get("EMPTY.TXT"), "\r\n\r\n\0\x1A\r\n"s) << "bytes are written as they are";

  put("KEPT.TXT", "old");
  ch.open("KEPT.TXT", 3, kDefaultRecordLength, kModeOutput);
  EXPECT_EQ(get("KEPT.TXT"), "old");
  ch.close(3);
  EXPECT_EQ(get("KEPT.TXT"), "") << "closed without a write: empty";
}

TEST_F(ChannelsTest, LongOutputCrossesManyBuffers) {
  Channels ch(platform::host_file_system());
  ch.open("BIG.TXT", 2, kDefaultRecordLength, kModeOutput);
  std::string expected;
  // Lengths run from 0 to 699 and start over, so line ends fall at changing places in the buffer
  // and empty lines are among them. In all 6,970,000 bytes are written, CR LF included.
  for (int i = 0; i < 20000; ++i) {
    const std::string line(static_cast<std::size_t>(i % 700), static_cast<char>('a' + i % 26));
    ch.write_line(2, line);
    expected += line + "\r\n";
  }
  ch.close(2);
  EXPECT_TRUE(get("BIG.TXT") == expected);
}

// Variables written to a channel build their next bytes in its room (the last one written) or in
// their own storage (the others): copies, appends and writes in every order, lines of every
// length up to past the room and across write-outs, must write what they hold and hold what they
// were given, whichever way their bytes lie, also where the write-outs use up the disk layer's
// gather space and hand it over. With two channels, a value may be written to one while its
// bytes still lie in the room of the other, where it built them before.
TEST_F(ChannelsTest, VariablesBuiltInTheRoomWriteAndHoldTheirBytes) {
  for (const int outputs : {1, 2}) {
    for (const bool plain : {false, true}) {
      g_plain_branches_only = plain;
      std::string expected[2];
      const char* const names[2] = {"ROOM.TXT", "ROOM2.TXT"};
      {
        Channels ch(platform::host_file_system());
        for (int c = 0; c < outputs; ++c) {
          ch.open(names[c], 2 + c, kDefaultRecordLength, kModeOutput);
        }
        StringValue values[2];
        std::string models[2];
        std::size_t builder = 2;  // the value written last, which builds in the room
        std::uint64_t state = 12345;
        auto next = [&](std::uint64_t n) {
          state = state * 6364136223846793005ull + 1442695040888963407ull;
          return (state >> 33) % n;
        };
        for (int step = 0; step < 16000; ++step) {
          const std::size_t v = next(2);
          const std::string text(next(5) == 0 ? next(1500) : next(90),
                                 static_cast<char>('a' + step % 26));
          const std::size_t c = outputs == 1 ? 0 : next(2);
          switch (next(5)) {
            case 0:
              assign(values[v], text);
              models[v] = text;
              // A short copy into the builder lies in the room, borrowed; never by the plain
              // rule.
              if (v == builder && text.size() < 400) {
                EXPECT_EQ(values[v].borrowing(), !plain) << "step " << step;
              }
              break;
            case 1:
            case 2:
              if (models[v].size() + text.size() > 20000) break;
              values[v].append_substring(text, 1, static_cast<int>(text.size()));
              models[v] += text;
              break;
            case 3:
              ch.write_line(static_cast<int>(2 + c), values[v]);
              expected[c] += models[v] + "\r\n";
              builder = v;
              break;
            default:
              ch.write_line(static_cast<int>(2 + c), std::string_view(text));
              expected[c] += text + "\r\n";
              break;
          }
          ASSERT_TRUE(values[0].view() == models[0] && values[1].view() == models[1])
              << "step " << step << (plain ? ", plain branches" : "") << ", " << outputs
              << " output(s)";
        }
        ch.close(0);
        EXPECT_TRUE(values[0].view() == models[0] && values[1].view() == models[1])
            << "held after the close";
      }
      g_plain_branches_only = false;
      EXPECT_GT(expected[0].size(), platform::DiskFile::kWriteGather) << "the gather space used up";
      for (int c = 0; c < outputs; ++c) {
        EXPECT_TRUE(get(names[c]) == expected[c])
            << names[c] << ", " << (plain ? "plain branches" : "fast branches");
      }
    }
  }
}

// A tail appended to a value built in the room is charged as the joined statement is, to the
// byte, on the fast branches as on the plain ones: with the headroom exactly the tail's and the
// joined value's costs it joins, 2 bytes short it fails and leaves the value as it was. Lengths
// both even (each costs its length and 2, the least) and both odd (and 3).
TEST_F(ChannelsTest, AppendInTheRoomChargedToTheByteAtTheSpacesEdge) {
  struct Case {
    std::size_t old_size, tail;
  };
  // (The joined value within the block that the old one's copy took, 128 bytes: nothing stops
  // the fast branch.)
  for (const Case c : {Case{100, 20}, Case{100, 21}, Case{101, 20}, Case{101, 21}}) {
    for (const bool plain : {false, true}) {
      g_plain_branches_only = plain;
      std::string expected;
      {
        Channels ch(platform::host_file_system());
        ch.open("EDGE.TXT", 2, kDefaultRecordLength, kModeOutput);
        StringValue record = StringValue::copy_of("first");
        ch.write_line(2, record);  // from now on it builds in the room
        expected += "first\r\n";
        const std::string old(c.old_size, 'r');
        assign(record, old);
        const std::string line = std::string(32, ' ') + std::string(c.tail, 't');
        const std::size_t joined = c.old_size + c.tail;
        for (const std::size_t short_by : {std::size_t{2}, std::size_t{0}}) {
          const std::size_t leave =
              StringSpace::cost(c.tail) + StringSpace::cost(joined) - short_by;
          const StringValue fill =
              StringValue::copy_of(std::string(string_space().free() - leave - 2, 'f'));
          ASSERT_EQ(string_space().free(), leave);
          const auto what = [&] {
            return std::to_string(c.old_size) + " + " + std::to_string(c.tail) + ", " +
                   std::to_string(short_by) + " short" + (plain ? ", plain branches" : "");
          };
          EXPECT_EQ(error_of([&] { record.append_substring(line, 33, 32767); }),
                    short_by != 0 ? err::kOutOfStringSpace : err::kNone)
              << what();
          EXPECT_EQ(record.view(), short_by != 0 ? old : old + std::string(c.tail, 't')) << what();
          EXPECT_EQ(string_space().free(), short_by != 0 ? leave
                                                         : leave + StringSpace::cost(c.old_size) -
                                                               StringSpace::cost(joined))
              << what();
        }
        ch.write_line(2, record);
        expected += old + std::string(c.tail, 't') + "\r\n";
        ch.close(2);
      }
      g_plain_branches_only = false;
      EXPECT_EQ(get("EDGE.TXT"), expected);
    }
  }
}

TEST_F(ChannelsTest, WrongChannelOrModeRaisesItsError) {
  put("IN", "a\r\n");
  Channels ch(platform::host_file_system());
  ch.open("IN", 1, kDefaultRecordLength, kModeInput);
  ch.open("OUT", 2, kDefaultRecordLength, kModeOutput);
  StringValue s;
  struct Case {
    const char* what;
    std::function<void()> statement;
    ErrorCode error;
  };
  const Case cases[] = {
      {"read output", [&] { ch.read_line(2, s); }, err::kInputPastEndOfFile},
      {"read closed", [&] { ch.read_line(3, s); }, err::kBadFileNameOrNumber},
      {"read 0", [&] { ch.read_line(0, s); }, err::kBadFileNameOrNumber},
      {"read 256", [&] { ch.read_line(256, s); }, err::kBadFileNameOrNumber},
      {"eof output", [&] { ch.end_of_file(2); }, err::kBadFileMode},
      {"eof closed", [&] { ch.end_of_file(9); }, err::kBadFileNameOrNumber},
      {"write input", [&] { ch.write_line(1, "x"); }, err::kBadFileMode},
      {"write closed", [&] { ch.write_line(7, "x"); }, err::kBadFileNameOrNumber},
      {"write -1", [&] { ch.write_line(-1, "x"); }, err::kBadFileNameOrNumber},
      {"close closed", [&] { ch.close(5); }, err::kNone},
      {"close 300", [&] { ch.close(300); }, err::kNone},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.statement), c.error) << c.what;
  ch.close(0);
  EXPECT_FALSE(ch.is_open(1));
  EXPECT_FALSE(ch.is_open(2));
  // Once closed, a number is not open to the fast branches either: its channel is gone.
  EXPECT_EQ(error_of([&] { ch.read_line(1, s); }), err::kBadFileNameOrNumber);
  EXPECT_EQ(error_of([&] { ch.end_of_file(1); }), err::kBadFileNameOrNumber);
  EXPECT_EQ(error_of([&] { ch.write_line(2, s); }), err::kBadFileNameOrNumber);
}

TEST_F(ChannelsTest, OpenChecksInTheirOrder) {
  put("IN", "a\r\n");
  Channels ch(platform::host_file_system());
  ch.open("IN", 1, kDefaultRecordLength, kModeInput);
  struct Case {
    std::string name;
    int number;
    int record_length;
    std::uint16_t mode;
    ErrorCode error;
  };
  // Rows with two faults show which check comes first: "A+B" on channel 0 is refused for its name,
  // "IN" on channel 0 for its number. The rows depend on channel 1 holding IN for input, and the
  // row that succeeds leaves channel 3 open, so later rows use channel 4.
  const Case cases[] = {
      {"", 2, -1, kModeInput, err::kBadFileNameOrNumber},
      {"A+B", 2, -1, kModeInput, err::kBadFileName},          // name before number
      {"A+B", 0, -1, kModeInput, err::kBadFileName},
      {"IN", 0, -1, kModeInput, err::kBadFileNameOrNumber},
      {"IN", 256, -1, kModeInput, err::kBadFileNameOrNumber},
      {"IN", 1, -1, kModeInput, err::kFileAlreadyOpen},
      {"IN", 2, 0, kModeInput, err::kIllegalFunctionCall},
      {"IN", 2, -2, kModeInput, err::kIllegalFunctionCall},
      {"IN", 2, -1, kModeOutput, err::kFileAlreadyOpen},      // same file, open for input
      {"in", 2, -1, kModeOutput, err::kFileAlreadyOpen},      // names are upper-cased
      {"IN", 3, -1, kModeInput, err::kNone},                  // input twice is allowed
      {"MISSING", 4, -1, kModeInput, err::kFileNotFound},
      {"NODIR/IN", 4, -1, kModeInput, err::kPathNotFound},
      {"NODIR/OUT", 4, -1, kModeOutput, err::kPathNotFound},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { ch.open(c.name, c.number, c.record_length, c.mode); }), c.error)
        << c.name << " #" << c.number;
  }
  EXPECT_TRUE(ch.is_open(3));
  EXPECT_FALSE(ch.is_open(4));
  // A failed open for input must not create the file it looked for.
  EXPECT_FALSE(exists("MISSING"));
  ch.close_all();
}

TEST_F(ChannelsTest, NamesAreUpperCasedShapedAndCheckedIntoTheFullName) {
  Channels ch(platform::host_file_system());
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string name;
    std::string full;  // empty: "Bad file name"
  };
  // Nothing is created for these names, so resolving does not need the file or its directories to
  // exist. A part keeps eight characters before the dot and three after it; without a dot, what
  // follows the eighth becomes the extension, so ABCDEFGHIJK gives ABCDEFGH.IJK.
  const Case cases[] = {
      {"DIR1.", cwd + "/DIR1"},
      {"dir1.txt", cwd + "/DIR1.TXT"},
      {"sub\\dir1.", cwd + "/SUB/DIR1"},
      {"./a/../DIR2.", cwd + "/DIR2"},
      {"LONGFILENAME.TEXT", cwd + "/LONGFILE.TEX"},
      {"ABCDEFGHIJK", cwd + "/ABCDEFGH.IJK"},
      {"/ROOTED", "/ROOTED"},
      {"C:DIR1.", cwd + "/DIR1"},
      {"A*", ""},
      {"X?.TXT", ""},
      {"A.B.C", ""},
      {".HIDDEN", ""},
      {"A;B", ""},
      {"A<B", ""},
      {"A|B", ""},
      {"A\tB", ""},
      {"/..", ""},
      {[] {
         std::string deep;
         // Fifteen parts of 9 characters and the X make 136 characters before the current
         // directory is added. The parts are well formed one by one, so it is the name as a whole
         // that is refused.
         for (int i = 0; i < 15; ++i) deep += "ABCDEFGH/";
         return deep + "X";
       }(),
       ""},
  };
  for (const Case& c : cases) {
    if (c.full.empty()) {
      EXPECT_EQ(error_of([&] { ch.resolve(c.name); }), err::kBadFileName) << c.name;
    } else {
      EXPECT_EQ(ch.resolve(c.name).full(), c.full) << c.name;
    }
  }
  // Wildcards are refused only in the last part.
  EXPECT_EQ(error_of([&] { ch.resolve("A*/B"); }), err::kNone);
}

TEST_F(ChannelsTest, TheHostIsAskedForNamesRelativeToTheCurrentDirectory) {
  Channels ch(platform::host_file_system());
  struct Case {
    std::string name;
    std::string host_path;
  };
  const Case cases[] = {
      {"DIR1.", "DIR1"},
      {"dir1.txt", "DIR1.TXT"},
      {"sub\\dir1.", "SUB/DIR1"},
      {"./a/../DIR2.", "DIR2"},
      {"../X", "../X"},
      {"..\\..\\A\\B", "../../A/B"},
      {"A/../../B/C", "../B/C"},
      {"/ROOTED", "/ROOTED"},
      {"\\SUB\\X", "/SUB/X"},
      {"C:DIR1.", "DIR1"},
  };
  for (const Case& c : cases) EXPECT_EQ(ch.resolve(c.name).host_path(), c.host_path) << c.name;
}

TEST_F(ChannelsTest, AnOutputThatIsAnOpenFileUnderAnotherNameIsAlreadyOpen) {
  const std::string listing = "kept whole\r\n";
  put("IN", listing);
  ASSERT_EQ(::link((dir_ + "/IN").c_str(), (dir_ + "/HARD").c_str()), 0);
  ASSERT_EQ(::symlink("IN", (dir_ + "/SOFT").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ + "/IN").c_str(), (dir_ + "/ABS").c_str()), 0);
  put("OTHER", "other");
  Channels ch(platform::host_file_system());
  ch.open("IN", 1, kDefaultRecordLength, kModeInput);
  const std::size_t used = string_space().used();
  for (const char* name : {"HARD", "SOFT", "ABS"}) {
    EXPECT_EQ(error_of([&] { ch.open(name, 2, kDefaultRecordLength, kModeOutput); }),
              err::kFileAlreadyOpen)
        << name;
    EXPECT_FALSE(ch.is_open(2)) << name;
    EXPECT_EQ(string_space().used(), used) << name << ": its block given back";
  }
  // Input channels may share a file; an output on another file is no concern of theirs.
  EXPECT_EQ(error_of([&] { ch.open("HARD", 3, kDefaultRecordLength, kModeInput); }), err::kNone);
  EXPECT_EQ(error_of([&] { ch.open("OTHER", 2, kDefaultRecordLength, kModeOutput); }), err::kNone);
  ch.close_all();
  EXPECT_EQ(get("IN"), listing) << "nothing cut or written";
  EXPECT_EQ(get("OTHER"), "");
}

TEST_F(ChannelsTest, ANewOutputIsNeverMadeWhereALinkToNoFilePoints) {
  std::filesystem::create_directory(dir_ + "/elsewhere");
  ASSERT_EQ(::symlink("elsewhere/victim", (dir_ + "/OUT.TXT").c_str()), 0);
  Channels ch(platform::host_file_system());
  EXPECT_EQ(error_of([&] { ch.open("OUT.TXT", 2, kDefaultRecordLength, kModeOutput); }),
            err::kPathFileAccessError);
  EXPECT_EQ(raised_file_failure().name, "OUT.TXT");
  EXPECT_EQ(raised_file_failure().error, EEXIST);
  EXPECT_FALSE(ch.is_open(2));
  EXPECT_FALSE(exists("elsewhere/victim"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ + "/OUT.TXT"));
}

// A directory deeper than the host's longest path, made and entered a part at a time: no call
// could take its path whole.
class DeepDirectory {
 public:
  explicit DeepDirectory(std::size_t levels) {
    for (std::size_t i = 0; i < levels; ++i) {
      if (::mkdir(kPart.c_str(), 0777) != 0 || ::chdir(kPart.c_str()) != 0) return;
      ++entered_;
    }
  }
  ~DeepDirectory() {
    for (; entered_ > 0; --entered_) {
      for (const auto& e : std::filesystem::directory_iterator(".")) {
        std::filesystem::remove(e.path().filename());
      }
      if (::chdir("..") != 0) return;
      ::rmdir(kPart.c_str());
    }
  }
  DeepDirectory(const DeepDirectory&) = delete;
  DeepDirectory& operator=(const DeepDirectory&) = delete;

  std::size_t entered() const { return entered_; }
  static inline const std::string kPart = std::string(200, 'd');

 private:
  std::size_t entered_ = 0;
};

TEST_F(ChannelsTest, ADirectoryDeeperThanTheLongestPathOpensAndTellsItsFilesApart) {
  const DeepDirectory deep(23);
  ASSERT_EQ(deep.entered(), 23u);
  std::ofstream("IN", std::ios::binary) << "a\r\nb\r\n";
  Channels ch(platform::host_file_system());
  ch.open("in", 1, kDefaultRecordLength, kModeInput);
  const std::string full = ch.full_name(1);
  EXPECT_GT(full.size(), std::size_t{PATH_MAX});
  EXPECT_TRUE(full.ends_with("/" + DeepDirectory::kPart + "/IN")) << full.substr(full.size() - 20);
  // The full names still tell an output that is an open file.
  EXPECT_EQ(error_of([&] { ch.open("IN", 2, kDefaultRecordLength, kModeOutput); }),
            err::kFileAlreadyOpen);
  ch.open("OUT.TXT", 2, kDefaultRecordLength, kModeOutput);
  StringValue line;
  ch.read_line(1, line);
  ch.write_line(2, line.view());
  ch.close_all();
  EXPECT_EQ(slurp("OUT.TXT"), "a\r\n");
}

TEST_F(ChannelsTest, HostNamesAreFoundWithoutRegardToCaseAndDirectoriesRefused) {
  put("dir1", "lower\r\n");
  Channels ch(platform::host_file_system());
  ch.open("DIR1.", 1, kDefaultRecordLength, kModeInput);  // found without regard to case
  StringValue line;
  ch.read_line(1, line);
  EXPECT_EQ(line.view(), "lower");
  ch.open("DIR1.TXT", 2, kDefaultRecordLength, kModeOutput);
  ch.close_all();
  EXPECT_TRUE(exists("DIR1.TXT")) << "a new output file gets the upper-case name";
  EXPECT_FALSE(exists("dir1.txt"));

  std::filesystem::create_directory(dir_ + "/DIR2");
  EXPECT_EQ(error_of([&] { ch.open("DIR2.", 1, kDefaultRecordLength, kModeInput); }),
            err::kPathFileAccessError);
  EXPECT_EQ(error_of([&] { ch.open("DIR2.", 2, kDefaultRecordLength, kModeOutput); }),
            err::kPathFileAccessError);
  EXPECT_FALSE(ch.is_open(1));
  EXPECT_FALSE(ch.is_open(2));
}

TEST_F(ChannelsTest, DiskFullReleasesTheChannel) {
  // On Linux, writes to /dev/full fail as on a full disk, and the link gives the device a name
  // that a channel can open.
  ASSERT_EQ(::symlink("/dev/full", (dir_ + "/FULL.TXT").c_str()), 0);
  Channels ch(platform::host_file_system());
  ch.open("FULL.TXT", 2, kDefaultRecordLength, kModeOutput);
  // Must not raise: the bytes wait in the buffer, and the device is first met when close() writes
  // them out.
  ch.write_line(2, std::string(2000, 'f'));
  EXPECT_EQ(error_of([&] { ch.close(2); }), err::kDiskFull);
  EXPECT_FALSE(ch.is_open(2));
  EXPECT_EQ(error_of([&] { ch.close_all(); }), err::kNone) << "not met a second time";
}

TEST_F(ChannelsTest, NoRoomForTheChannelBlockIsOutOfMemory) {
  put("IN", "a\r\n");
  std::vector<StringValue> fill;
  // Fills the space until less than one default channel block is left. The vector keeps the
  // strings alive, and with them their charge, until the test ends.
  while (string_space().free() >= kChannelBufferSize + kChannelRecordSize) {
    fill.push_back(StringValue::copy_of(std::string(200, 'f')));
  }
  Channels ch(platform::host_file_system());
  EXPECT_EQ(error_of([&] { ch.open("IN", 1, kDefaultRecordLength, kModeInput); }),
            err::kOutOfMemory);
  EXPECT_FALSE(ch.is_open(1));
  EXPECT_EQ(error_of([&] { ch.open("NEW.TXT", 2, kDefaultRecordLength, kModeOutput); }),
            err::kOutOfMemory);
  EXPECT_TRUE(exists("NEW.TXT")) << "created before the block was sought, and left empty";
  EXPECT_EQ(get("NEW.TXT"), "");
}

TEST_F(ChannelsTest, ChannelBlocksAreChargedToTheStringSpace) {
  const std::size_t before = string_space().used();
  Channels ch(platform::host_file_system());
  ch.open("A.TXT", 1, kDefaultRecordLength, kModeOutput);
  EXPECT_EQ(string_space().used(), before + kChannelBufferSize + kChannelRecordSize);
  ch.open("B.TXT", 2, 100, kModeOutput);
  // A record length of 100 takes the place of the default buffer in the charge, while the record
  // part is paid once per channel.
  EXPECT_EQ(string_space().used(), before + kChannelBufferSize + 100 + 2 * kChannelRecordSize);
  // 50 lines of 10 characters and CR LF make 600 bytes, six times the 100-byte buffer, so it is
  // written out on the way and not only at the close.
  for (int i = 0; i < 50; ++i) ch.write_line(2, "0123456789");
  ch.close_all();
  EXPECT_EQ(string_space().used(), before);
  EXPECT_EQ(get("B.TXT").size(), 50u * 12);
}

}  // namespace
}  // namespace velnorak
