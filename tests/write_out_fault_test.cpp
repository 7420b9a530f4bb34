// A write-out in the middle of the records, failing: the cut of an earlier output at the first
// system write. The run must end as the failing statement ends it: the progress lines of every pass up to the failing one on standard output, then the trap's
// line end, the failure on standard error, and an output holding the first bytes written over
// the start of the earlier one (the write goes before the cut) and the earlier one's after them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "batch/batch.h"
#include "fault_file_system.h"
#include "platform/files.h"
#include "listings.h"

namespace velnorak::testing {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

// The conversion in `dir` with `fault`, in a child process (the program's state is process-wide).
Result run_with(const std::string& dir, const Fault& fault) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open((dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const int err = ::open((dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out < 0 || err < 0 || ::chdir((dir + "/work").c_str()) != 0) ::_exit(120);
    ::dup2(out, 1);
    ::dup2(err, 2);
    FaultFileSystem fs;
    fs.inject(fault);
    ::_exit(batch::run(fs));
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  Result r;
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  r.out = slurp(dir + "/stdout");
  r.err = slurp(dir + "/stderr");
  return r;
}

TEST(WriteOutFaults, FailingCutAtTheFirstSystemWriteShowsThePassesUpToIt) {
  // Records of 40 to 130 bytes, some with a continuation line: pass k writes record k. Their
  // output is several of the disk layer's gathered blocks long, so that its first system write,
  // which the cut of the longer earlier output goes with, comes in the middle of the records.
  constexpr std::size_t kGather = platform::DiskFile::kWriteGather;
  std::string listing = "HEAD\r\nER\r\nS\r\n";
  for (int k = 0; listing.size() < 4 * kGather; ++k) {
    listing += "R" + std::to_string(k) + " " +
               std::string(static_cast<std::size_t>(37 + (k * 37) % 90), 'x') + "\r\n";
    if (k % 4 == 1) listing += " " + std::string(31, ' ') + "TAIL" + std::to_string(k) + "\r\n";
  }
  // The passes before the one whose record's write-out fills the first gathered block: the
  // failure cannot be raised before that one, and must be raised before the end of the records.
  const std::vector<std::string> out_lines = model_join(model_lines(listing));
  const int passes = static_cast<int>(out_lines.size()) - 3;
  std::size_t written = 0;
  int first_possible = 0;
  for (std::size_t i = 0; i < out_lines.size(); ++i) {
    written += out_lines[i].size() + 2;
    if (written >= kGather) {
      first_possible = static_cast<int>(i) - 2;  // the three header lines come first
      break;
    }
  }
  ASSERT_GT(first_possible, 3);

  const std::string dir = (std::filesystem::temp_directory_path() /
                           ("velnorak-write-out-fault-" + std::to_string(::getpid())))
                              .string();
  std::filesystem::create_directories(dir + "/work");
  const std::string earlier(listing.size() + kGather, 'O');
  std::ofstream(dir + "/work/DIR1", std::ios::binary) << listing;
  for (const int error : {EIO, EPERM}) {
    std::ofstream(dir + "/work/DIR1.TXT", std::ios::binary | std::ios::trunc) << earlier;
    const Result r = run_with(dir, Fault{Call::truncate, 1, error});
    EXPECT_EQ(r.status, 1) << error;
    EXPECT_TRUE(r.err.starts_with("velnorak: converting DIR1. into DIR1.TXT: ")) << r.err;
    // Every pass up to the failing one shown, in order, then the trap's line end.
    std::string expected = status_lines(1);
    int shown = 0;
    while (shown < passes && r.out.starts_with(expected + progress_line(shown + 1))) {
      expected += progress_line(++shown);
    }
    EXPECT_EQ(r.out, expected + "\r\n") << error;
    EXPECT_GE(shown, first_possible) << error;
    EXPECT_LT(shown, passes) << error << ": raised in the middle of the records";
    constexpr std::size_t kFirst = platform::DiskFile::kFirstOverOld;
    const std::string stored = slurp(dir + "/work/DIR1.TXT");
    EXPECT_TRUE(stored == crlf_lines(out_lines).substr(0, kFirst) + earlier.substr(kFirst))
        << error << ": " << stored.size() << " bytes, not the first page over the earlier output";
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velnorak::testing
