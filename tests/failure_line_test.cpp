// The line a failing run ends with on standard error, made by the program frame: the error, the
// file whose host call raised it and the host's reason, the names in it escaped; and what a trap
// routine learns of that file through failing_file().
//
// Each run is a program of its own (the frame's state is process-wide), made in a forked child
// whose standard output and error go to files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "memory_file_system.h"
#include "runtime/channels.h"
#include "runtime/program.h"
#include "runtime/strings.h"

namespace velnorak {
namespace {

// What the program of a case does, read by its entry routine in the child.
struct Program {
  const char* work;       // the work in hand, as a piece of its own
  const char* name;       // the file opened
  std::uint16_t mode;     // for input or for output
  bool trap;              // a trap routine that tells what failing_file() gives, then ends
  void (*set_up)(testing::MemoryFileSystem&);
};
const Program* g_program = nullptr;

void entry_statements() {
  set_work_in_hand({g_program->work, g_program->name});
  Channels& ch = channels();
  ch.open(g_program->name, 1, kDefaultRecordLength, g_program->mode);
  StringValue line;
  if (g_program->mode == kModeInput) {
    for (;;) ch.read_line(1, line);
  }
  for (int i = 0; i < 100; ++i) ch.write_line(1, std::string(100, 'x'));
  ch.close(1);
}

// Writes "<name>|<errno>" to standard output, where a test reads it after the transcript.
void tell_failing_file() {
  const FileFailure& f = failing_file();
  std::string told = "\nfailing file: " + std::string(f.name.view()) + "|" +
                     std::to_string(f.error) + "\n";
  [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, told.data(), told.size());
  end_program(1);
}

void entry() {
  if (g_program->trap) arm_trap(tell_failing_file);
  entry_statements();
}

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Ran run_isolated(const Program& program) {
  const std::string base = std::filesystem::temp_directory_path() / "velnorak-line-XXXXXX";
  std::string dir = base;
  if (::mkdtemp(dir.data()) == nullptr) return {};
  g_program = &program;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const int err = ::open((dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0) ::_exit(120);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    testing::MemoryFileSystem fs;
    program.set_up(fs);
    ::_exit(run_program(entry, fs));
  }
  Ran ran;
  int status = 0;
  while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ran.out = slurp(dir + "/out");
  ran.err = slurp(dir + "/err");
  std::filesystem::remove_all(dir);
  return ran;
}

struct Case {
  const char* what;
  Program program;
  std::string err;          // the line on standard error
  std::string failing_file; // what the trap routine was told; empty without a trap
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class FailureLine : public ::testing::TestWithParam<Case> {};

TEST_P(FailureLine, NamesTheFileAndTheReasonOfTheHostCallThatFailed) {
  const Case& c = GetParam();
  const Ran ran = run_isolated(c.program);
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, c.err);
  if (!c.failing_file.empty()) {
    EXPECT_TRUE(ran.out.ends_with("\nfailing file: " + c.failing_file + "\n")) << ran.out;
  }
}

const Case kCases[] = {
    // The entry found without regard to case is the file the host knows, and the one named.
    {"ReadRefusedOnTheEntryFound",
     {"reading ", "DATA", kModeInput, true,
      [](testing::MemoryFileSystem& fs) {
        fs.add("data", "x\r\n");
        fs.fail_read(1, EIO);
      }},
     "velnorak: reading DATA: Device I/O error (error 57): data: Input/output error\n",
     "data|" + std::to_string(EIO)},
    // A write that stores nothing and gives no errno: the file alone.
    {"ShortWriteWithoutAReason",
     {"writing ", "OUT", kModeOutput, true,
      [](testing::MemoryFileSystem& fs) { fs.take_at_most(1000); }},
     "velnorak: writing OUT: Disk full (error 61): OUT\n", "OUT|0"},
    // An error of the statements, not of the host: nothing more on the line, nothing to tell.
    {"PastTheEndIsNoHostFailure",
     {"reading ", "DATA", kModeInput, true,
      [](testing::MemoryFileSystem& fs) { fs.add("DATA", "one line\r\n"); }},
     "velnorak: reading DATA: Input past end of file (error 62)\n", "|0"},
    // Without a trap the error is reported as untrapped, and the line is the same. The names'
    // control bytes are written escaped: the work in hand's and the file's.
    {"UntrappedWithAControlByteInTheName",
     {"reading ", "X\x7F", kModeInput, false, [](testing::MemoryFileSystem&) {}},
     "velnorak: reading X\\177: File not found (error 53): X\\177: No such file or directory\n",
     ""},
};

INSTANTIATE_TEST_SUITE_P(Runs, FailureLine, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param_info) {
                           return std::string(param_info.param.what);
                         });

}  // namespace
}  // namespace velnorak
