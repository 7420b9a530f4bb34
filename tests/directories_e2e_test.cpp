// End to end: the built program given directories, each converted by a run of its own as a run
// started there would be, with the command's exit status, its lines and its signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "listings.h"
#include "program_fixture.h"

namespace velnorak::testing {
namespace {

using namespace std::chrono_literals;

// What a directory holds, and what a run there ends with.
enum class Kind { good, failing, empty };

const std::string kSecondListing = crlf_lines({"h1", "h2", "h3", "R1", blanks(32) + "+1", "R2"});

// A directory of this kind at `path`, open to every user.
void fill(const std::string& path, Kind kind) {
  std::filesystem::create_directories(path);
  ::chmod(path.c_str(), 0777);
  const auto write = [&path](const std::string& name, const std::string& bytes) {
    std::ofstream(path + "/" + name, std::ios::binary) << bytes;
  };
  switch (kind) {
    case Kind::good:
      write("DIR1", crlf_lines(kWorkedExample));
      write("DIR2", kSecondListing);
      break;
    case Kind::failing:  // too short: three header lines and no record
      write("DIR1", crlf_lines({"h1", "h2", "h3"}));
      write("DIR2", crlf_lines({"h1", "h2", "h3", "R1"}));
      break;
    case Kind::empty:
      break;
  }
}

void fill(const ScratchDir& top, const std::string& name, Kind kind) { fill(top.file(name), kind); }

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

int status_of(Kind kind) { return kind == Kind::good ? 0 : kind == Kind::failing ? 1 : 3; }

// The standard-error line of a run started in such a directory without arguments.
std::string line_of(Kind kind) {
  switch (kind) {
    case Kind::good: return "";
    case Kind::failing: return failure_line(1, "Input past end of file", 62);
    case Kind::empty: return kNothingToConvert;
  }
  return "";
}

// A run started without arguments in a directory of this kind.
RunResult alone(Kind kind) {
  ScratchDir dir;
  fill(dir.path(), kind);
  return dir.run();
}

TEST(DirectoryArguments, EachIsConvertedAsARunStartedThereWouldBeInTheOrderGiven) {
  // Given out of the order of their names, with a failing and an empty one among good ones.
  const std::vector<std::pair<std::string, Kind>> given = {
      {"D4", Kind::good}, {"D2", Kind::failing}, {"D3", Kind::empty}, {"D1", Kind::good}};
  ScratchDir top;
  RunOptions o;
  for (const auto& [name, kind] : given) {
    fill(top, name, kind);
    o.args.push_back(name);
  }
  const RunResult r = top.run(o);
  EXPECT_EQ(r.exit_status, 1);
  std::string out;
  std::string err;
  for (const auto& [name, kind] : given) {
    const RunResult single = alone(kind);
    ASSERT_EQ(single.exit_status, status_of(kind));
    ASSERT_EQ(single.err, line_of(kind));
    out += single.out;
    if (!single.err.empty()) err += in_directory(name, single.err);
  }
  EXPECT_EQ(r.out, out) << "each run's status text, whole and in turn";
  EXPECT_EQ(r.err, err);
  EXPECT_EQ(err, "velnorak: D2: converting DIR1. into DIR1.TXT: Input past end of file (error 62)\n"
                 "velnorak: D3: no listing DIR1 here: nothing to convert\n");
  for (const std::string name : {"D1", "D4"}) {
    EXPECT_EQ(top.read(name + "/DIR1.TXT"), crlf_lines(kWorkedResult)) << name;
    EXPECT_EQ(top.read(name + "/DIR2.TXT"), model_conversion(kSecondListing)) << name;
  }
  EXPECT_EQ(top.read("D2/DIR1.TXT"), "");
  EXPECT_FALSE(top.exists("D2/DIR2.TXT")) << "a failure ends that directory's batch";
  EXPECT_TRUE(names_in(top.file("D3")).empty());
}

TEST(DirectoryArguments, ExitStatusIsTheWorstOfTheRuns) {
  struct Case {
    std::vector<Kind> kinds;
    int status;
  };
  const Case cases[] = {
      {{Kind::good}, 0},
      {{Kind::empty}, 3},
      {{Kind::failing}, 1},
      {{Kind::good, Kind::good}, 0},
      {{Kind::good, Kind::empty}, 3},
      {{Kind::empty, Kind::good}, 3},
      {{Kind::empty, Kind::failing}, 1},
      {{Kind::failing, Kind::empty, Kind::good}, 1},
  };
  for (const Case& c : cases) {
    ScratchDir top;
    RunOptions o;
    std::string err;
    for (std::size_t i = 0; i < c.kinds.size(); ++i) {
      const std::string name = "AREA" + std::to_string(i + 1);
      fill(top, name, c.kinds[i]);
      o.args.push_back(name);
      if (c.kinds[i] != Kind::good) err += in_directory(name, line_of(c.kinds[i]));
    }
    const RunResult r = top.run(o);
    EXPECT_EQ(r.exit_status, c.status) << ::testing::PrintToString(o.args);
    EXPECT_EQ(r.err, err) << ::testing::PrintToString(o.args);
  }
}

TEST(DirectoryArguments, StatusThreeAndItsLineWithAndWithoutArguments) {
  ScratchDir top;
  fill(top, "AREA", Kind::empty);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{}, kNothingToConvert},
      {{"--"}, kNothingToConvert},  // the current directory too, without a prefix
      {{"."}, "velnorak: .: no listing DIR1 here: nothing to convert\n"},
      {{"AREA"}, "velnorak: AREA: no listing DIR1 here: nothing to convert\n"},
      {{"--", "AREA/"}, "velnorak: AREA/: no listing DIR1 here: nothing to convert\n"},
  };
  for (const Case& c : cases) {
    RunOptions o;
    o.args = c.args;
    const RunResult r = top.run(o);
    EXPECT_EQ(r.exit_status, 3) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, status_lines(1) + "\r\n");
  }
}

// ---- Arguments refused ---------------------------------------------------------------------------

// Every entry under `top` with its bytes (a directory as "/"), to show that nothing was touched.
std::map<std::string, std::string> tree_of(const ScratchDir& top) {
  std::map<std::string, std::string> tree;
  for (const auto& e : std::filesystem::recursive_directory_iterator(top.path())) {
    const std::string name = e.path().lexically_relative(top.path());
    tree[name] = e.is_directory() ? "/" : read_file(e.path());
  }
  return tree;
}

TEST(DirectoryArguments, RefusedArgumentsGetALineEachExitTwoAndTouchNothing) {
  const std::string not_a_directory =
      "' is not a directory (run velnorak in the directory that holds the listings, "
      "give that directory, or give the file with --join)\n";
  const auto file = [&](const std::string& name) { return "velnorak: '" + name + not_a_directory; };
  const auto missing = [](const std::string& name) {
    return "velnorak: '" + name + "': no such directory (give the directories that hold the listings)\n";
  };
  const auto unknown = [](const std::string& option) {
    return "velnorak: unknown option '" + option +
           "' (the options are --help or -h, --version or -V, and --join)\n";
  };
  struct Case {
    std::vector<std::string> args;
    std::string err;
    bool as_nobody = false;
  };
  const Case cases[] = {
      {{"DIR1"}, file("DIR1")},  // the listing itself, given by a user in its directory
      {{"GOOD/DIR1"}, file("GOOD/DIR1")},
      {{"MISSING"}, missing("MISSING")},
      {{"GOOD/DIR1/x"}, file("GOOD/DIR1/x")},
      {{""}, missing("")},
      {{"-x"}, unknown("-x")},
      {{"--verbose"}, unknown("--verbose")},
      {{"GOOD", "-x"}, unknown("-x")},  // an option wherever it stands before --
      {{"-x", "GOOD", "DIR1", "MISSING", "--y"},
       unknown("-x") + file("DIR1") + missing("MISSING") + unknown("--y")},
      {{"--", "-x", "--help"}, missing("-x") + missing("--help")},  // names after --
      {{"-"}, missing("-")},                                       // a name, not an option
      {{"GOOD", "LOCKED"},
       "velnorak: 'LOCKED': cannot enter this directory: Permission denied (give directories "
       "that velnorak can enter)\n",
       true},
  };
  for (const Case& c : cases) {
    ScratchDir top;
    fill(top, "GOOD", Kind::good);
    top.write("DIR1", crlf_lines(kWorkedExample));
    std::filesystem::create_directory(top.file("LOCKED"));
    ::chmod(top.file("LOCKED").c_str(), 0700);
    const auto before = tree_of(top);
    RunOptions o;
    o.args = c.args;
    o.as_nobody = c.as_nobody;
    const RunResult r = top.run(o);
    const std::string args = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.exit_status, 2) << args;
    EXPECT_EQ(r.err, c.err) << args;
    EXPECT_EQ(r.out, "") << args;
    EXPECT_EQ(tree_of(top), before) << args;
  }
}

TEST(DirectoryArguments, NamesInTheLinesShowTheirControlBytesEscaped) {
  // Each line stays one line, and no byte of a name reaches the terminal as a control.
  struct Case {
    std::string name;           // the argument
    std::optional<Kind> there;  // the directory it names, if any
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"new\nline", std::nullopt, 2,
       "velnorak: 'new\\nline': no such directory (give the directories that hold the listings)\n"},
      {"\033[31mred", std::nullopt, 2,
       "velnorak: '\\033[31mred': no such directory (give the directories that hold the "
       "listings)\n"},
      {"-\tx", std::nullopt, 2,
       "velnorak: unknown option '-\\tx' (the options are --help or -h, --version or -V, and "
       "--join)\n"},
      {"A\nB", Kind::empty, 3, "velnorak: A\\nB: no listing DIR1 here: nothing to convert\n"},
      {"A\177\r", Kind::failing, 1,
       "velnorak: A\\177\\r: converting DIR1. into DIR1.TXT: Input past end of file (error 62)\n"},
  };
  for (const Case& c : cases) {
    ScratchDir top;
    if (c.there) fill(top, c.name, *c.there);
    const RunResult r = top.run(with_args({c.name}));
    const std::string shown = ::testing::PrintToString(c.name);
    EXPECT_EQ(r.exit_status, c.status) << shown;
    EXPECT_EQ(r.err, c.err) << shown;
  }
  // A file given with a newline in its name, beside the batch it does not belong to.
  ScratchDir top;
  top.write("DIR1\n", crlf_lines(kWorkedExample));
  const RunResult r = top.run(with_args({"DIR1\n", "MISSING"}));
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err,
            "velnorak: 'DIR1\\n' is not a directory (run velnorak in the directory that holds the "
            "listings, give that directory, or give the file with --join)\n"
            "velnorak: 'MISSING': no such directory (give the directories that hold the "
            "listings)\n");
}

// ---- Runs that cannot be started ----------------------------------------------------------------

TEST(DirectoryArguments, ARunTheHostRefusesIsAFailureOfItsDirectoryAndTheOthersGoOn) {
  ScratchDir top;
  fill(top, "A", Kind::good);
  fill(top, "B", Kind::good);
  RunOptions o;
  o.args = {"A", "B"};
  o.as_nobody = true;
  o.process_limit = 0;  // no process more for the user
  // The leak check at the end starts a thread of its own, which the limit refuses too.
  if (kProgramSanitized) o.env["ASAN_OPTIONS"] = "detect_leaks=0";
  const RunResult r = top.run(o);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "velnorak: A: cannot start a run here: Resource temporarily unavailable\n"
                   "velnorak: B: cannot start a run here: Resource temporarily unavailable\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(top.exists("A/DIR1.TXT"));
}

// ---- Signals ------------------------------------------------------------------------------------

// The program's and its runs' ids, and a listing in a pipe that holds a run until it is fed.
class SlowRun {
 public:
  explicit SlowRun(const ScratchDir& top, const std::string& listing)
      : top_(top), listing_(top.file(listing)), pid_path_(top.file("pid.txt")) {
    EXPECT_EQ(::mkfifo(listing_.c_str(), 0666), 0);
  }

  // For RunOptions::in_child: notes the program's id, and leaves no core file behind.
  std::function<void()> note_pid() const {
    return [path = pid_path_] {
      const rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      std::ofstream(path) << ::getpid();
    };
  }

  // Waits until the run has opened the listing; the writing end is then held open.
  bool wait_for_the_run() {
    const auto end = std::chrono::steady_clock::now() + 20s;
    // Without a reader, a non-blocking open for writing is refused.
    while ((writer_ = ::open(listing_.c_str(), O_WRONLY | O_NONBLOCK)) < 0) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    ::fcntl(writer_, F_SETFL, 0);
    return true;
  }
  void feed(const std::string& bytes) {
    feed_more(bytes);
    ::close(writer_);
    writer_ = -1;
  }
  // Feeds the run without letting it go: false once the run has stopped reading.
  bool feed_more(const std::string& bytes) {
    ::signal(SIGPIPE, SIG_IGN);  // should the run be gone, writing the pipe must not end the test
    return ::write(writer_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }

  pid_t program() const { return static_cast<pid_t>(std::stol(top_.read("pid.txt"))); }

  // The one child of the program: the run under way.
  pid_t run() const {
    const std::string parent = std::to_string(program());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream status(entry.path() / "status");
      for (std::string line; std::getline(status, line);) {
        if (line == "PPid:\t" + parent) return static_cast<pid_t>(std::stol(name));
      }
    }
    return -1;
  }

  ~SlowRun() {
    if (writer_ >= 0) ::close(writer_);
  }

 private:
  const ScratchDir& top_;
  std::string listing_;
  std::string pid_path_;
  int writer_ = -1;
};

TEST(DirectoryArguments, EndingSignalToTheCommandEndsItAfterTheRunAndNoFurtherDirectoryIsBegun) {
  for (const int sig : {SIGTERM, SIGHUP, SIGQUIT}) {
    ScratchDir top;
    fill(top, "A", Kind::good);
    fill(top, "B", Kind::empty);
    fill(top, "C", Kind::good);
    SlowRun slow(top, "B/DIR1");
    std::atomic<bool> ended = false;
    std::thread signaller([&] {
      if (!slow.wait_for_the_run()) return;
      std::this_thread::sleep_for(100ms);
      ::kill(slow.program(), sig);
      // A signal not passed on would leave the run waiting for ever: it is let go on instead.
      for (int i = 0; i < 300 && !ended; ++i) std::this_thread::sleep_for(10ms);
      if (!ended) slow.feed(crlf_lines(kWorkedExample));
    });
    RunOptions o;
    o.args = {"A", "B", "C"};
    o.in_child = slow.note_pid();
    const RunResult r = top.run(o);
    ended = true;
    signaller.join();
    EXPECT_EQ(r.signal, sig) << "the command ends by the signal";
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(top.read("A/DIR1.TXT"), crlf_lines(kWorkedResult));
    EXPECT_EQ(top.read("B/DIR1.TXT"), "") << "made, then nothing written for lack of input";
    EXPECT_FALSE(top.exists("C/DIR1.TXT")) << "C is not begun";
    // A's text whole, then B's names, which its run had shown when the signal ended it.
    EXPECT_EQ(r.out, alone(Kind::good).out + status_lines(1)) << sig;
  }
}

TEST(DirectoryArguments, SignalsToTheRunUnderWay) {
  struct Case {
    int sig;
    int command_signal;  // 0: the command goes on and ends with `status`
    int status;
    std::string err;
  };
  const Case cases[] = {
      {SIGTERM, SIGTERM, -1, ""},
      {SIGKILL, SIGKILL, -1, ""},
      {SIGUSR1, 0, 1, "velnorak: B: the run was ended by SIGUSR1 (User defined signal 1)\n"},
      {SIGALRM, 0, 1, "velnorak: B: the run was ended by SIGALRM (Alarm clock)\n"},
  };
  for (const Case& c : cases) {
    ScratchDir top;
    fill(top, "A", Kind::good);
    fill(top, "B", Kind::empty);
    fill(top, "C", Kind::good);
    SlowRun slow(top, "B/DIR1");
    std::thread signaller([&] {
      if (!slow.wait_for_the_run()) return;
      ::kill(slow.run(), c.sig);
    });
    RunOptions o;
    o.args = {"A", "B", "C"};
    o.in_child = slow.note_pid();
    const RunResult r = top.run(o);
    signaller.join();
    EXPECT_EQ(r.signal, c.command_signal) << c.sig;
    EXPECT_EQ(r.exit_status, c.status) << c.sig;
    EXPECT_EQ(r.err, c.err) << c.sig;
    EXPECT_EQ(top.exists("C/DIR1.TXT"), c.command_signal == 0) << c.sig;
  }
}

TEST(DirectoryArguments, BreakDuringARunEndsTheCommandAfterThatRun) {
  ScratchDir top;
  fill(top, "A", Kind::good);
  fill(top, "B", Kind::empty);
  fill(top, "C", Kind::good);
  SlowRun slow(top, "B/DIR1");
  std::thread signaller([&] {
    if (!slow.wait_for_the_run()) return;
    // To the command and to the run, as a terminal's Ctrl-C reaches both.
    ::kill(slow.run(), SIGINT);
    ::kill(slow.program(), SIGINT);
    std::this_thread::sleep_for(100ms);
    slow.feed(crlf_lines(kWorkedExample));
  });
  RunOptions o;
  o.args = {"A", "B", "C"};
  const auto note_pid = slow.note_pid();
  o.in_child = [&note_pid] {
    ::signal(SIGINT, SIG_DFL);
    note_pid();
  };
  const RunResult r = top.run(o);
  signaller.join();
  EXPECT_EQ(r.signal, SIGINT);
  EXPECT_EQ(top.read("B/DIR1.TXT"), crlf_lines(kWorkedResult)) << "the run goes on to its end";
  EXPECT_FALSE(top.exists("C/DIR1.TXT")) << "C is not begun";
  EXPECT_EQ(r.err, "");
}

TEST(DirectoryArguments, ADirectoryThatCannotBeEnteredAtItsTurnIsAFailureAndTheOthersGoOn) {
  ScratchDir top;
  fill(top, "A", Kind::empty);
  fill(top, "B", Kind::good);
  fill(top, "C", Kind::good);
  SlowRun slow(top, "A/DIR1");
  std::thread remover([&] {
    if (!slow.wait_for_the_run()) return;
    std::filesystem::remove_all(top.file("B"));
    slow.feed(crlf_lines(kWorkedExample));
  });
  RunOptions o;
  o.args = {"A", "B", "C"};
  o.in_child = slow.note_pid();
  const RunResult r = top.run(o);
  remover.join();
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "velnorak: B: cannot start a run here: No such file or directory\n");
  EXPECT_EQ(top.read("A/DIR1.TXT"), crlf_lines(kWorkedResult));
  EXPECT_EQ(top.read("C/DIR1.TXT"), crlf_lines(kWorkedResult));
}

// ---- A command that is killed -------------------------------------------------------------------

// This process as the one the orphans of its descendants are given to, while it lives, so that
// a test can see how a run that outlived its command ended.
class OrphansComeHere {
 public:
  OrphansComeHere() { taken_ = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }
  ~OrphansComeHere() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  OrphansComeHere(const OrphansComeHere&) = delete;
  OrphansComeHere& operator=(const OrphansComeHere&) = delete;
  bool taken() const { return taken_; }

 private:
  bool taken_ = false;
};

TEST(DirectoryArguments, ARunEndsWithTheCommandWhenTheCommandIsKilled) {
  // A's listing comes through a pipe and never ends while the run reads it: a run that outlived
  // the command would go on converting it, as it would a listing of many gigabytes.
  const OrphansComeHere orphans;
  ASSERT_TRUE(orphans.taken());
  ScratchDir top;
  fill(top, "A", Kind::empty);
  fill(top, "B", Kind::good);
  fill(top, "C", Kind::good);
  SlowRun slow(top, "A/DIR1");
  std::string records;
  for (int i = 0; records.size() < 16 * 1024; ++i) {
    records += "R" + std::to_string(i) + " a record\r\n" + blanks(32) + "| its tail\r\n";
  }
  pid_t run = -1;
  std::thread feeder([&] {
    if (!slow.wait_for_the_run()) return;
    run = slow.run();
    if (!slow.feed_more("h1\r\nh2\r\nh3\r\n")) return;
    // Fed a while before the command is killed, so that the run is well under way; then until
    // the run stops reading, or for long enough that a run which goes on is seen to.
    const auto start = std::chrono::steady_clock::now();
    bool killed = false;
    while (std::chrono::steady_clock::now() - start < 10s) {
      if (!slow.feed_more(records)) return;
      if (!killed && std::chrono::steady_clock::now() - start > 200ms) {
        ::kill(slow.program(), SIGKILL);
        killed = true;
      }
      std::this_thread::sleep_for(1ms);
    }
    slow.feed("");  // the listing ends: a run still reading ends too
  });
  RunOptions o;
  o.args = {"A", "B", "C"};
  o.in_child = slow.note_pid();
  // Ends when the command has ended and the run too, which holds its standard output.
  const RunResult r = top.run(o);
  feeder.join();
  EXPECT_EQ(r.signal, SIGKILL);
  ASSERT_GT(run, 0) << "the run was not seen";
  int status = 0;
  ASSERT_EQ(::waitpid(run, &status, 0), run);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM)
      << "the run outlived the command, and ended " << (WIFEXITED(status) ? "with " : "by signal ")
      << (WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
  EXPECT_TRUE(top.exists("A/DIR1.TXT"));
  EXPECT_FALSE(top.exists("B/DIR1.TXT")) << "no further directory is begun";
  EXPECT_FALSE(top.exists("C/DIR1.TXT"));
}

}  // namespace
}  // namespace velnorak::testing
