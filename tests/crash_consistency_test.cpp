// End to end: an output replaced by a run that is killed at any moment. Whether the process is
// killed outright (SIGKILL) or ended by SIGTERM, SIGHUP or SIGQUIT, and whatever the earlier
// output was (longer than one of the disk layer's blocks, shorter, empty), the output is then the
// earlier file whole or a prefix of the new one: never the earlier file cut short, nor new bytes
// followed by old ones, but for one state that a kill outright may find, the instant between
// the first page written over the earlier file and the cut that follows it (ending signals wait
// for the cut; SIGKILL cannot be made to wait).
//
// The kill moments are drawn with a fixed seed, most of them in the first milliseconds of a run,
// where the earlier file is replaced, the rest anywhere up to its end. The property is checked
// after every kill; how long anything takes is not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/files.h"
#include "program_fixture.h"

namespace velnorak::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kBlock = platform::DiskFile::kWriteGather;

// Appends `n` in decimal, nine digits wide.
void append_number(std::string& out, unsigned n) {
  char digits[16];
  const auto r = std::to_chars(digits, digits + sizeof digits, n);
  const auto size = static_cast<std::size_t>(r.ptr - digits);
  out.append(9 - std::min<std::size_t>(size, 9), '0');
  out.append(digits, size);
}

// A listing of `records` records of two lines (the second a continuation line with a tail), with
// `title` in the header and in every record.
std::string make_listing(const std::string& title, unsigned records) {
  std::string out;
  out.reserve(records * 70u);
  out += "H1 ";
  out += title;
  out += "\r\nH2\r\nH3\r\n";
  for (unsigned i = 0; i < records; ++i) {
    out += 'R';
    append_number(out, i);
    out += ' ';
    out += title;
    out += " text\r\n";
    out.append(32, ' ');
    out += "| tail ";
    append_number(out, i);
    out += "\r\n";
  }
  return out;
}

// The new listing of `records` records, made once.
const std::string& new_listing(unsigned records) {
  static std::map<unsigned, std::string> made;
  auto it = made.find(records);
  if (it == made.end()) it = made.emplace(records, make_listing("NEW", records)).first;
  return it->second;
}

// An earlier output of `size` bytes: lines of another listing's conversion, none of them a line
// of the new one.
std::string earlier_output(std::size_t size) {
  std::string out = "H1 OLD\r\nH2\r\nH3\r\n";
  for (unsigned i = 0; out.size() < size; ++i) {
    out += 'R';
    append_number(out, i);
    out += " OLD text| tail ";
    append_number(out, i);
    out += "\r\n";
  }
  out.resize(size);
  return out;
}

bool read_whole(const std::string& path, std::string& into) {
  into.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1 << 16];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) into.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return n == 0;
}

// How a run ended.
struct Ended {
  int exit_status = -1;  // -1 when ended by a signal
  int signal = 0;
  Clock::duration took{};
};

// Runs the program in `dir` with every standard descriptor on /dev/null, and sends it `sig` (if
// not 0) `after` it was started.
Ended run_program(const std::string& dir, int sig, Clock::duration after) {
  const std::string binary = program_path();
  const Clock::time_point start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(120);
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    ::close_range(3, ~0u, 0);
    const rlimit no_core{0, 0};  // SIGQUIT would leave one
    ::setrlimit(RLIMIT_CORE, &no_core);
    char path_env[] = "PATH=/usr/bin:/bin";
    char* const envp[] = {path_env, nullptr};
    char* const argv[] = {const_cast<char*>(binary.c_str()), nullptr};
    ::execve(binary.c_str(), argv, envp);
    ::_exit(127);
  }
  if (sig != 0) {
    std::this_thread::sleep_until(start + after);
    ::kill(pid, sig);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  Ended e;
  e.took = Clock::now() - start;
  if (WIFEXITED(status)) e.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
  return e;
}

// The complete conversion of the new listing of `records` records, from a run that replaced
// nothing and was not killed.
std::string converted(unsigned records) {
  ScratchDir dir;
  dir.write("DIR1", new_listing(records));
  const Ended e = run_program(dir.path(), 0, {});
  if (e.exit_status != 0) throw std::runtime_error("the unkilled run failed");
  std::string out;
  if (!read_whole(dir.file("DIR1.TXT"), out)) throw std::runtime_error("no DIR1.TXT");
  return out;
}

// What a killed run left in place of the earlier output, when that breaks the property.
std::string what_is_wrong(const std::string& got, const std::string& earlier,
                          const std::string& complete) {
  std::size_t same = 0;
  const std::size_t n = std::min(got.size(), complete.size());
  while (same < n && got[same] == complete[same]) ++same;
  std::ostringstream s;
  s << got.size() << " bytes, the first " << same << " of them the new output's";
  if (got.size() <= earlier.size() && earlier.compare(0, got.size(), got) == 0) {
    s << " (the earlier file cut short)";
  } else if (same < got.size() && earlier.size() > same &&
             got.compare(same, std::string::npos, earlier, same, got.size() - same) == 0) {
    s << ", then the earlier file's bytes";
  }
  return s.str();
}

// Whether `got` is the earlier file with only the new output's first write over its start: the
// state between that write and the cut after it. Over a file longer than a page the first write
// is one page; over a shorter one, the first block.
bool between_first_write_and_cut(const std::string& got, const std::string& earlier,
                                 const std::string& complete) {
  const std::size_t first_block = std::min(complete.size(), kBlock);
  const std::size_t over = earlier.size() > platform::DiskFile::kFirstOverOld
                               ? std::min(first_block, platform::DiskFile::kFirstOverOld)
                               : first_block;
  return over < earlier.size() && got.size() == earlier.size() &&
         got.compare(0, over, complete, 0, over) == 0 &&
         got.compare(over, std::string::npos, earlier, over, std::string::npos) == 0;
}

struct KillCase {
  const char* name;
  unsigned records;          // of the new listing
  std::size_t earlier_size;  // the output left by an earlier run
  bool outright;             // SIGKILL; else SIGTERM, SIGHUP and SIGQUIT in turn
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

constexpr int kKills = 40;
// About 40 MB of listing, converted to about 20 MB: tens of the disk layer's blocks.
constexpr unsigned kLong = 600'000;
// Converted to less than one block, so that the only system write is the close's.
constexpr unsigned kShort = 10'000;

class KilledWhileReplacing : public ::testing::TestWithParam<KillCase> {};

TEST_P(KilledWhileReplacing, LeavesTheEarlierOutputWholeOrAPrefixOfTheNewOne) {
  const KillCase& c = GetParam();
  const std::string complete = converted(c.records);
  if (c.records == kShort) {
    ASSERT_LT(complete.size(), kBlock);
  } else {
    ASSERT_GT(complete.size(), 8 * kBlock);
  }
  const std::string earlier = earlier_output(c.earlier_size);
  ScratchDir dir;
  dir.write("DIR1", new_listing(c.records));
  const std::string output = dir.file("DIR1.TXT");

  // Unkilled, the run replaces the earlier output with exactly the new one; its length spreads
  // the kill moments.
  dir.write("DIR1.TXT", earlier);
  const Ended whole = run_program(dir.path(), 0, {});
  ASSERT_EQ(whole.exit_status, 0);
  std::string got;
  ASSERT_TRUE(read_whole(output, got));
  ASSERT_TRUE(got == complete) << what_is_wrong(got, earlier, complete);

  std::mt19937 random(20261222u + c.records + static_cast<unsigned>(c.earlier_size) + c.outright);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double run_length = std::chrono::duration<double>(whole.took).count();
  const double early = std::min(0.030, run_length);
  const int ending_signals[] = {SIGTERM, SIGHUP, SIGQUIT};
  int broken = 0;
  int in_between = 0;
  int ended_under_way = 0;
  for (int k = 0; k < kKills; ++k) {
    // Three kills in four in the first 30 ms, the rest anywhere up to the run's end.
    const double seconds = unit(random) < 0.75 ? unit(random) * early : unit(random) * run_length;
    const auto after = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(seconds));
    const int sig = c.outright ? SIGKILL : ending_signals[k % 3];
    dir.write("DIR1.TXT", earlier);
    const Ended e = run_program(dir.path(), sig, after);
    const std::string label =
        "signal " + std::to_string(sig) + " after " +
        std::to_string(std::chrono::duration<double, std::milli>(after).count()) + " ms";
    // Ended by the signal, or over before it came.
    EXPECT_TRUE(e.signal == sig || e.exit_status == 0)
        << label << ": status " << e.exit_status << ", signal " << e.signal;
    ended_under_way += e.signal == sig;
    ASSERT_TRUE(read_whole(output, got)) << label;
    const bool as_it_was = got == earlier;
    const bool prefix =
        got.size() <= complete.size() && std::memcmp(got.data(), complete.data(), got.size()) == 0;
    if (!as_it_was && !prefix && c.outright && between_first_write_and_cut(got, earlier, complete)) {
      ++in_between;
      continue;
    }
    if (!as_it_was && !prefix && ++broken <= 5) {
      ADD_FAILURE() << label << ": DIR1.TXT holds " << what_is_wrong(got, earlier, complete);
    }
  }
  EXPECT_EQ(broken, 0) << "of " << kKills << " kills";
  // Kills that all came after the end would have shown nothing.
  EXPECT_GT(ended_under_way, 0);
  std::cout << "[ kills    ] " << c.name << ": " << ended_under_way << " of " << kKills
            << " ended a run under way, " << in_between
            << " found it between the first page and the cut, " << broken
            << " left DIR1.TXT broken\n";
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, KilledWhileReplacing,
    ::testing::Values(KillCase{"LongerThanABlock_Killed", kLong, 20 * kBlock, true},
                      KillCase{"LongerThanABlock_Ended", kLong, 20 * kBlock, false},
                      KillCase{"ShorterThanABlock_Killed", kLong, kBlock / 3, true},
                      KillCase{"ShorterThanABlock_Ended", kLong, kBlock / 3, false},
                      KillCase{"Empty_Killed", kLong, 0, true},
                      KillCase{"Empty_Ended", kLong, 0, false},
                      // The cut with the close's write: the new output is all in one block.
                      KillCase{"LongerThanANewOutputOfLessThanABlock_Killed", kShort, 5 * kBlock,
                               true},
                      KillCase{"LongerThanANewOutputOfLessThanABlock_Ended", kShort, 5 * kBlock,
                               false}),
    [](const ::testing::TestParamInfo<KillCase>& param_info) {
      return std::string(param_info.param.name);
    });

}  // namespace
}  // namespace velnorak::testing
