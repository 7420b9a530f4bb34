// End to end: the line a failing run ends with on standard error says which file failed and why
// (the file as the host knows it, the host's reason), and says so when a listing read by the old
// line rules mixes CR LF and LF line ends; the names on it never break it or drive the terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "listings.h"
#include "program_fixture.h"

namespace velnorak::testing {
namespace {

const std::string kListing = crlf_lines({"h1", "h2", "h3", "R1", blanks(32) + "tail", "R2"});

// A CR LF listing with one line that lost its CR: that line and the next run together, so the
// listing has too few lines for its header and first record.
const std::string kLostOneCr = "h1\r\nh2\nh3\r\nR1\r\n";

// A listing of LF line ends with one CR LF among its first bytes: read by the old rules, its
// LFs end no line, and the first line after the CR runs past the string space.
const std::string kOneCrAmongLfs = [] {
  std::vector<std::string> lines = {"h1", "h2", "h3"};
  for (int i = 0; i < 4000; ++i) lines.push_back("RECORD " + std::to_string(i));
  return "TITLE\r\n" + lf_lines(lines);
}();

// First bytes all CR LF, the first LF without a CR past the first 64 KiB, and a line too long for
// the string space after it: the failure is no matter of mixed line ends.
const std::string kLfPastTheFirstBytes = [] {
  std::string listing = crlf_lines({"h1", "h2", "h3"});
  while (listing.size() < 65536) listing += "RECORD\r\n";
  return listing + "LATE\n" + std::string(40000, 'x') + "\r\n";
}();

struct Case {
  const char* name;
  std::function<void(const ScratchDir&, RunOptions&)> set_up;
  int status;
  std::string err;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::function<void(const ScratchDir&, RunOptions&)> listing(std::string bytes) {
  return [bytes](const ScratchDir& d, RunOptions&) { d.write("DIR1", bytes); };
}

const Case kCases[] = {
    {"UnwritableOutput",
     [](const ScratchDir& d, RunOptions& o) {
       d.write("DIR1", kListing);
       d.write("DIR1.TXT", "earlier");
       ::chmod(d.file("DIR1.TXT").c_str(), 0444);
       o.as_nobody = true;
     },
     1, failure_line(1, "Path/File access error", 75, ": DIR1.TXT: Permission denied")},
    // The file named is the entry found, in the case it has.
    {"UnwritableOutputFoundInLowerCase",
     [](const ScratchDir& d, RunOptions& o) {
       d.write("DIR1", kListing);
       d.write("dir1.txt", "earlier");
       ::chmod(d.file("dir1.txt").c_str(), 0444);
       o.as_nobody = true;
     },
     1, failure_line(1, "Path/File access error", 75, ": dir1.txt: Permission denied")},
    {"UnreadableListingFoundInLowerCase",
     [](const ScratchDir& d, RunOptions& o) {
       d.write("dir1", kListing);
       ::chmod(d.file("dir1").c_str(), 0200);
       o.as_nobody = true;
     },
     1, failure_line(1, "Path/File access error", 75, ": dir1: Permission denied")},
    {"ListingIsADirectory",
     [](const ScratchDir& d, RunOptions&) { std::filesystem::create_directory(d.file("DIR1")); },
     1, failure_line(1, "Path/File access error", 75, ": DIR1: Is a directory")},
    {"OutputOnAFullDisk",
     [](const ScratchDir& d, RunOptions&) {
       d.write("DIR1", kListing);
       ASSERT_EQ(::symlink("/dev/full", d.file("DIR1.TXT").c_str()), 0);
     },
     1, failure_line(1, "Disk full", 61, ": DIR1.TXT: No space left on device")},
    {"OutputPastTheFileSizeLimit",
     [](const ScratchDir& d, RunOptions& o) {
       d.write("DIR1", generated_listing(20000, 3));
       o.file_size_limit = 5000;
     },
     1, failure_line(1, "Disk full", 61, ": DIR1.TXT: File too large")},
    // Mixed line ends: the line says what the user cannot see in a listing that fails.
    {"MixedLineEndsEndingPastTheEnd", listing(kLostOneCr), 1,
     failure_line(1, "Input past end of file", 62, kMixedLineEnds)},
    {"MixedLineEndsEndingOutOfStringSpace", listing(kOneCrAmongLfs), 1,
     failure_line(1, "Out of string space", 14, kMixedLineEnds)},
    // Not mixed: each kind of line end alone, or a LF past the first bytes.
    {"CrLfListingEndingPastTheEnd", listing(crlf_lines({"h1", "h2", "h3"})), 1,
     failure_line(1, "Input past end of file", 62)},
    {"CrOnlyListingEndingPastTheEnd", listing("h1\rh2\rh3\r"), 1,
     failure_line(1, "Input past end of file", 62)},
    {"LfPastTheFirstBytesEndingOutOfStringSpace", listing(kLfPastTheFirstBytes), 1,
     failure_line(1, "Out of string space", 14)},
    {"UnixListingConverts", listing(without_crs(kListing)), 0, ""},
    // A run among several names its directory first, and the file within it.
    {"InADirectoryGiven",
     [](const ScratchDir& d, RunOptions& o) {
       std::filesystem::create_directories(d.file("AREA/DIR1"));
       o.args = {"AREA"};
     },
     1, in_directory("AREA", failure_line(1, "Path/File access error", 75, ": DIR1: Is a directory"))},
    // A directory's name with control bytes: escaped, so that the line stays one line and the
    // terminal is not driven by it.
    {"InADirectoryWithALineFeedInItsName",
     [](const ScratchDir& d, RunOptions& o) {
       std::filesystem::create_directories(d.file("A\nB/DIR1"));
       o.args = {"A\nB"};
     },
     1, in_directory("A\\nB", failure_line(1, "Path/File access error", 75, ": DIR1: Is a directory"))},
    {"NothingToConvertInADirectoryWithAnEscapeInItsName",
     [](const ScratchDir& d, RunOptions& o) {
       std::filesystem::create_directory(d.file("A\x1B[31mB\x7F"));
       o.args = {"A\x1B[31mB\x7F"};
     },
     3, in_directory("A\\033[31mB\\177", kNothingToConvert)},
};

class FailureLine : public ::testing::TestWithParam<Case> {};

TEST_P(FailureLine, SaysWhichFileFailedAndWhy) {
  const Case& c = GetParam();
  ScratchDir dir;
  RunOptions o;
  c.set_up(dir, o);
  const RunResult r = dir.run(o);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_status, c.status);
  EXPECT_EQ(r.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(Runs, FailureLine, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param_info) {
                           return std::string(param_info.param.name);
                         });

}  // namespace
}  // namespace velnorak::testing
