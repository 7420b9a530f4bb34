// End to end: the status display on a real terminal (the program run inside a detached tmux
// session of a chosen size), and the transcript on redirected standard output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "listings.h"
#include "program_fixture.h"

namespace velnorak::testing {
namespace {

using namespace std::chrono_literals;

const std::string kPrompt = "Hit any key to return to system";
const std::regex kDiskFullReport(
    "Disk full in line 0 of module VELNORAK at address [0-9A-F]{4}:[0-9A-F]{4}");

// Polls until `ok` holds or the time is up.
template <class Predicate>
bool eventually(Predicate ok, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ok()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// Runs a command with standard input and error on /dev/null; returns its exit status and, when
// asked, its standard output.
int run_command(const std::vector<std::string>& args, std::string* out = nullptr) {
  int fds[2] = {-1, -1};
  if (out != nullptr && ::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(out != nullptr ? fds[1] : devnull, 1);
    ::dup2(devnull, 2);
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    ::unsetenv("TMUX");
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  if (out != nullptr) {
    ::close(fds[1]);
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      out->append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool have_tmux() { return run_command({"tmux", "-V"}) == 0; }

struct Cursor {
  int row = 0;  // from 1
  int column = 0;
  bool visible = false;
  friend bool operator==(const Cursor&, const Cursor&) = default;
};

std::ostream& operator<<(std::ostream& os, const Cursor& c) {
  return os << "row " << c.row << ", column " << c.column << (c.visible ? ", visible" : ", hidden");
}

// How the program is started in the terminal.
struct Start {
  std::string term = "screen";  // the TERM it gets; empty for none
  std::string redirect;         // such as "> out.txt" or "< /dev/null"
  bool old_content = true;      // fill the terminal with text first, which the display must clear
  // Started as a job of a shell with job control, as from a terminal: a stop (148) is waited
  // out until go_on(), and the shell then brings the job to the foreground again (fg).
  bool job_control = false;
};

// A detached tmux session on a private socket, running the program once in the scratch
// directory through a small script that notes the terminal's settings before and after, the
// program's process id and its exit status, and then keeps the pane open to be looked at.
class TerminalRun {
 public:
  // `arguments` are the program's, as shell words; `program` another build of it (empty: the one
  // under test).
  TerminalRun(const ScratchDir& dir, int columns, int rows, const Start& start = {},
              const std::string& arguments = "", const std::string& program = "")
      : dir_(dir), socket_(dir.file("tmux.sock")) {
    dir.write("tmux.conf",
              "set -g status off\n"
              "set -g default-shell /bin/sh\n"
              "set -g default-terminal screen\n");
    std::string script = "stty -g > before.stty\nulimit -c 0\n";
    if (start.old_content) {
      script += "i=0; while [ $i -lt 60 ]; do echo '" + std::string(99, '#') +
                "'; i=$((i+1)); done\n";
    }
    std::string env = "env -i PATH=/usr/bin:/bin";
    if (!start.term.empty()) env += " TERM=" + start.term;
    if (start.job_control) script += "set -m\n";
    script += "sh -c 'echo $$ > pid.txt; exec \"$@\"' sh " + env + " '" +
              (program.empty() ? program_path() : program) + "' " +
              arguments + " 2> err.txt " + start.redirect + "\n";
    script += "rc=$?\n";
    if (start.job_control) {
      script +=
          "while [ $rc -eq 148 ]; do\n"
          "  echo > stopped.txt\n"
          "  until [ -e go-on.txt ]; do sleep 0.05; done\n"
          "  rm -f go-on.txt stopped.txt\n"
          "  fg > /dev/null\n"
          "  rc=$?\n"
          "done\n";
    }
    script +=
        "echo $rc > rc.txt\n"
        "stty -g > after.stty\n"
        "echo > done.txt\n"
        "exec sleep 600\n";
    dir.write("run.sh", script);
    started_ = tmux({"-f", dir.file("tmux.conf"), "new-session", "-d", "-s", "t", "-x",
                     std::to_string(columns), "-y", std::to_string(rows), "-c", dir.path(),
                     "sh ./run.sh"}) == 0;
  }
  ~TerminalRun() { tmux({"kill-server"}); }
  TerminalRun(const TerminalRun&) = delete;
  TerminalRun& operator=(const TerminalRun&) = delete;

  bool started() const { return started_; }

  // The rows of the pane, trailing blanks removed.
  std::vector<std::string> screen() const {
    std::string out;
    tmux({"capture-pane", "-p", "-t", "t"}, &out);
    std::vector<std::string> rows;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      line.erase(line.find_last_not_of(' ') + 1);
      rows.push_back(line);
    }
    return rows;
  }

  Cursor cursor() const {
    std::string out;
    tmux({"display-message", "-p", "-t", "t", "#{cursor_x} #{cursor_y} #{cursor_flag}"}, &out);
    Cursor c;
    std::istringstream in(out);
    int visible = 0;
    in >> c.column >> c.row >> visible;
    ++c.column;
    ++c.row;
    c.visible = visible == 1;
    return c;
  }

  void send_keys(const std::string& keys) const { tmux({"send-keys", "-t", "t", keys}); }

  // The pane's terminal device, its settings now (as stty -g gives them), and bytes written to
  // it as another program of the terminal (the shell) would write them.
  std::string tty() const {
    std::string out;
    tmux({"display-message", "-p", "-t", "t", "#{pane_tty}"}, &out);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string tty_settings() const {
    std::string out;
    run_command({"sh", "-c", "stty -g < \"$1\"", "sh", tty()}, &out);
    return out;
  }
  bool write_to_tty(std::string_view bytes) const {
    const int fd = ::open(tty().c_str(), O_WRONLY | O_NOCTTY);
    if (fd < 0) return false;
    const bool all = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    return all;
  }

  // With job control: the shell has seen the job stop; and the job brought back.
  bool stopped() const { return dir_.exists("stopped.txt"); }
  void go_on() const { dir_.write("go-on.txt", ""); }

  bool finished() const { return dir_.exists("done.txt"); }
  bool wait_until_finished() const { return eventually([this] { return finished(); }); }
  int exit_status() const { return std::stoi(dir_.read("rc.txt")); }
  bool settings_restored() const { return dir_.read("before.stty") == dir_.read("after.stty"); }
  pid_t program_pid() const {
    std::string text;
    if (!eventually([&] { return dir_.exists("pid.txt") && !(text = dir_.read("pid.txt")).empty(); })) {
      return -1;
    }
    return static_cast<pid_t>(std::stol(text));
  }

  // Answers the key prompt; a key that arrives before the type-ahead is discarded is sent again.
  bool answer_prompt() const {
    for (int attempt = 0; attempt < 20; ++attempt) {
      send_keys("x");
      if (eventually([this] { return finished(); }, 1s)) return true;
    }
    return false;
  }

 private:
  int tmux(std::vector<std::string> args, std::string* out = nullptr) const {
    args.insert(args.begin(), {"tmux", "-S", socket_});
    return run_command(args, out);
  }

  const ScratchDir& dir_;
  std::string socket_;
  bool started_ = false;
};

std::vector<std::string> screen_of(int rows, const std::map<int, std::string>& content) {
  std::vector<std::string> s(static_cast<std::size_t>(rows));
  for (const auto& [row, text] : content) s[static_cast<std::size_t>(row - 1)] = text;
  return s;
}

std::string show(const std::vector<std::string>& screen) {
  std::string out;
  for (std::size_t i = 0; i < screen.size(); ++i) {
    out += std::to_string(i + 1) + "|" + screen[i] + "\n";
  }
  return out;
}

#define REQUIRE_TMUX() \
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed"

// A listing that ends the run in an untrapped "Disk full": its fifth line is too long for the
// string space (the trap), and the output is a full device, which the end's close then fails on.
void write_disk_full_case(const ScratchDir& dir) {
  dir.write("DIR1", crlf_lines({"a", "b", "c", "d", std::string(32767, 'x')}));
  ASSERT_EQ(::symlink("/dev/full", dir.file("DIR1.TXT").c_str()), 0);
}

std::string screen_text_from(const std::vector<std::string>& screen, int first_row, int rows) {
  std::string text;
  for (int r = first_row; r < first_row + rows; ++r) text += screen[static_cast<std::size_t>(r - 1)];
  return text;
}

// --- On a terminal ------------------------------------------------------------------------------

// What a run on an 80x25 terminal leaves: the screen and cursor, its status, standard error and
// the converted file.
struct Shown {
  int status = -1;
  std::vector<std::string> screen;
  Cursor cursor;
  std::string err;
  std::string converted;
};

Shown run_shown(const std::string& listing, const std::string& program) {
  ScratchDir dir;
  dir.write("DIR1", listing);
  TerminalRun run(dir, 80, 25, {}, "", program);
  Shown s;
  if (!run.started()) return s;
  auto prompted = [&] {
    for (const std::string& row : run.screen()) {
      if (row.find(kPrompt) != std::string::npos) return true;
    }
    return false;
  };
  if (!eventually([&] { return run.finished() || prompted(); })) return s;
  if (!run.finished() && !run.answer_prompt()) return s;
  s.status = run.exit_status();
  // The terminal may still be taking in the last bytes the run wrote: the screen once it holds.
  s.screen = run.screen();
  for (int look = 0; look < 20; ++look) {
    std::this_thread::sleep_for(50ms);
    std::vector<std::string> again = run.screen();
    if (again == s.screen) break;
    s.screen = std::move(again);
  }
  s.cursor = run.cursor();
  s.err = dir.read("err.txt");
  if (dir.exists("DIR1.TXT")) s.converted = dir.read("DIR1.TXT");
  return s;
}

TEST(OnTerminal, FastBranchesShowAndConvertAsThePlainOnesDo) {
  REQUIRE_TMUX();
  // A record too long for the string space, long record-start lines before short ones, and many
  // records across input blocks with and without Unix line ends.
  std::string out_of_space = "LISTING\r\nSHELF A\r\nCODE\r\nR" + std::string(59, 'Q') + "\r\n";
  for (int k = 0; k < 400; ++k) out_of_space += " NOTE" + blanks(27) + std::string(200, 'T') + "\r\n";
  std::string long_starts = "H1\r\nH2\r\nH3\r\nR\r\n";
  for (const std::size_t n : {std::size_t{19000}, std::size_t{20043}, std::size_t{29809}}) {
    long_starts += std::string(n, 'W') + "\r\nE\r\n";
  }
  const std::string many = generated_listing(700 * 1024, 11);
  const std::pair<const char*, std::string> listings[] = {
      {"a record out of string space", out_of_space},
      {"long record-start lines", long_starts},
      {"long record-start lines, Unix line ends", without_crs(long_starts)},
      {"records across input blocks", many},
      {"records across input blocks, Unix line ends", without_crs(many)},
  };
  // `b`, shown by the way named `how`, as `a` was.
  auto expect_same = [](const char* what, const Shown& a, const Shown& b, const char* how) {
    EXPECT_EQ(a.status, b.status) << what << ", " << how;
    EXPECT_EQ(a.screen, b.screen) << what << "\n" << show(a.screen) << how << ":\n" << show(b.screen);
    EXPECT_EQ(a.cursor, b.cursor) << what << ", " << how;
    EXPECT_EQ(a.err, b.err) << what << ", " << how;
    EXPECT_TRUE(a.converted == b.converted) << what << ", " << how << ": converted file differs";
  };
  for (const auto& [what, listing] : listings) {
    const Shown fast = run_shown(listing, "");
    ASSERT_NE(fast.status, -1) << what << ": the run did not end";
    // The fast branches against the plain ones, on the display route too.
    const Shown plain = run_shown(listing, VELNORAK_PLAIN_BRANCHES);
    ASSERT_NE(plain.status, -1) << what << ": the plain branches' run did not end";
    expect_same(what, fast, plain, "plain branches");
  }
}

TEST(OnTerminal, WorkedExampleEndsWithTheMissingFileAndTheCursorAtRow11) {
  REQUIRE_TMUX();
  struct Size {
    int columns;
    int rows;
  };
  for (const Size& size : {Size{80, 25}, Size{40, 25}, Size{100, 30}, Size{79, 24}, Size{80, 50}}) {
    const std::string label = std::to_string(size.columns) + "x" + std::to_string(size.rows);
    ScratchDir dir;
    dir.write("DIR1", crlf_lines(kWorkedExample));
    TerminalRun run(dir, size.columns, size.rows);
    ASSERT_TRUE(run.started()) << label;
    ASSERT_TRUE(run.wait_until_finished()) << label << "\n" << show(run.screen());
    EXPECT_EQ(run.exit_status(), 0) << label;
    EXPECT_EQ(run.screen(), screen_of(size.rows, {{1, "Processing: DIR2."},
                                                  {2, "Into NewFile: DIR2.TXT"}}))
        << label << "\n" << show(run.screen());
    EXPECT_EQ(run.cursor(), (Cursor{11, 1, true})) << label;
    EXPECT_TRUE(run.settings_restored()) << label;
    EXPECT_EQ(dir.read("err.txt"), "") << label;
    EXPECT_EQ(dir.read("DIR1.TXT"), crlf_lines(kWorkedResult)) << label;
  }
}

TEST(OnTerminal, UntrappedReportThenThePromptWaitsForOneKey) {
  REQUIRE_TMUX();
  struct Case {
    int columns;
    std::map<int, std::string> progress;  // on 40 columns the counter goes to the next row
    int report_rows;                      // and the report of 59 characters wraps
    int prompt_row;
  };
  const Case cases[] = {
      {80, {{4, "Processing Record Number     1"}}, 1, 14},
      {40, {{4, "Processing Record Number"}, {5, " 1"}}, 2, 15},
  };
  for (const Case& k : cases) {
    const std::string label = std::to_string(k.columns) + " columns";
    ScratchDir dir;
    write_disk_full_case(dir);
    TerminalRun run(dir, k.columns, 25);
    ASSERT_TRUE(run.started());
    const auto prompt_shown = [&] {
      return run.screen().size() == 25 && run.screen()[static_cast<std::size_t>(k.prompt_row - 1)] == kPrompt;
    };
    ASSERT_TRUE(eventually(prompt_shown)) << label << "\n" << show(run.screen());
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(run.finished()) << label << ": the program must wait for a key";
    EXPECT_FALSE(run.cursor().visible) << label << ": the cursor comes back at the end";

    const std::vector<std::string> before_key = run.screen();
    std::map<int, std::string> expected = k.progress;
    expected[1] = "Processing: DIR1.";
    expected[2] = "Into NewFile: DIR1.TXT";
    expected[k.prompt_row] = kPrompt;
    for (int r = 12; r < 12 + k.report_rows; ++r) expected[r] = before_key[static_cast<std::size_t>(r - 1)];
    EXPECT_EQ(before_key, screen_of(25, expected)) << label << "\n" << show(before_key);
    EXPECT_TRUE(std::regex_match(screen_text_from(before_key, 12, k.report_rows), kDiskFullReport))
        << label << "\n" << show(before_key);

    ASSERT_TRUE(run.answer_prompt()) << label;
    EXPECT_EQ(run.exit_status(), 1) << label;
    EXPECT_EQ(run.screen(), before_key) << label << ": the key is not echoed";
    EXPECT_EQ(run.cursor(), (Cursor{k.prompt_row + 1, 1, true})) << label;
    EXPECT_TRUE(run.settings_restored()) << label;
    EXPECT_EQ(dir.read("err.txt"), failure_line(1, "Out of string space", 14)) << label;
  }
}

TEST(OnTerminal, NoPromptUnlessStandardInputAndOutputAreBothTerminals) {
  REQUIRE_TMUX();
  {
    // Standard output to a file: the report goes there, with no prompt, and no key is awaited.
    ScratchDir dir;
    write_disk_full_case(dir);
    TerminalRun run(dir, 80, 25, Start{.term = "screen", .redirect = "> out.txt", .old_content = true});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.wait_until_finished()) << show(run.screen());
    EXPECT_EQ(run.exit_status(), 1);
    const std::string out = dir.read("out.txt");
    const std::string before = status_lines(1) + progress_line(1) + "\r\n" + "\r\n";
    ASSERT_EQ(out.substr(0, before.size()), before) << out;
    EXPECT_TRUE(std::regex_match(out.substr(before.size()),
                                 std::regex("Disk full in line 0 of module VELNORAK at address "
                                            "[0-9A-F]{4}:[0-9A-F]{4}\r\n")))
        << out;
  }
  {
    // Standard input not a terminal: the display shows the report, and no prompt follows.
    ScratchDir dir;
    write_disk_full_case(dir);
    TerminalRun run(dir, 80, 25, Start{.term = "screen", .redirect = "< /dev/null", .old_content = true});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.wait_until_finished()) << show(run.screen());
    EXPECT_EQ(run.exit_status(), 1);
    const std::vector<std::string> screen = run.screen();
    ASSERT_EQ(screen.size(), 25u);
    EXPECT_TRUE(std::regex_match(screen[11], kDiskFullReport)) << show(screen);
    EXPECT_EQ(screen, screen_of(25, {{1, "Processing: DIR1."},
                                     {2, "Into NewFile: DIR1.TXT"},
                                     {4, "Processing Record Number     1"},
                                     {12, screen[11]}}))
        << show(screen);
    EXPECT_EQ(run.cursor(), (Cursor{13, 1, true}));
  }
}

TEST(OnTerminal, WithoutACapableTerminalTheTextGoesToStandardOutputAndThePromptStays) {
  REQUIRE_TMUX();
  for (const std::string term : {"dumb", ""}) {
    const std::string label = term.empty() ? "no TERM" : "TERM=" + term;
    ScratchDir dir;
    write_disk_full_case(dir);
    TerminalRun run(dir, 80, 25, Start{.term = term, .redirect = "", .old_content = false});
    ASSERT_TRUE(run.started());
    // The transcript's line ends: the status lines, the progress line, the trap's empty line,
    // then the report between line ends, and the prompt after one more.
    const auto prompt_shown = [&] {
      const auto s = run.screen();
      return s.size() == 25 && s[7] == kPrompt;
    };
    ASSERT_TRUE(eventually(prompt_shown)) << label << "\n" << show(run.screen());
    const std::vector<std::string> screen = run.screen();
    EXPECT_TRUE(std::regex_match(screen[5], kDiskFullReport)) << label << "\n" << show(screen);
    EXPECT_EQ(screen, screen_of(25, {{1, "Processing: DIR1."},
                                     {2, "Into NewFile: DIR1.TXT"},
                                     {3, "Processing Record Number     1"},
                                     {6, screen[5]},
                                     {8, kPrompt}}))
        << label << "\n" << show(screen);
    ASSERT_TRUE(run.answer_prompt()) << label;
    EXPECT_EQ(run.exit_status(), 1) << label;
    EXPECT_EQ(run.cursor(), (Cursor{9, 1, true})) << label;
    EXPECT_TRUE(run.settings_restored()) << label;
  }
}

TEST(OnTerminal, EndingSignalsGiveTheTerminalBack) {
  REQUIRE_TMUX();
  enum class Moment { mid_run, at_prompt };
  for (const Moment moment : {Moment::mid_run, Moment::at_prompt}) {
    for (const int sig : {SIGTERM, SIGHUP, SIGQUIT}) {
      const std::string label = std::string(moment == Moment::mid_run ? "mid-run" : "at the prompt") +
                                ", signal " + std::to_string(sig);
      ScratchDir dir;
      Cursor expected_cursor;
      std::function<bool()> ready;
      std::unique_ptr<TerminalRun> run;
      if (moment == Moment::mid_run) {
        // The listing is a pipe that nobody writes: the run stays in the open of DIR1.
        ASSERT_EQ(::mkfifo(dir.file("DIR1").c_str(), 0666), 0);
        run = std::make_unique<TerminalRun>(dir, 80, 25);
        ready = [&] {
          const auto s = run->screen();
          return !s.empty() && s[0] == "Processing: DIR1." && !run->cursor().visible;
        };
        expected_cursor = {3, 1, true};
      } else {
        write_disk_full_case(dir);
        run = std::make_unique<TerminalRun>(dir, 80, 25);
        ready = [&] {
          const auto s = run->screen();
          return s.size() == 25 && s[13] == kPrompt;
        };
        expected_cursor = {14, static_cast<int>(kPrompt.size()) + 1, true};
      }
      ASSERT_TRUE(run->started()) << label;
      ASSERT_TRUE(eventually(ready)) << label << "\n" << show(run->screen());
      const pid_t pid = run->program_pid();
      ASSERT_GT(pid, 0) << label;
      ASSERT_EQ(::kill(pid, sig), 0) << label;
      ASSERT_TRUE(run->wait_until_finished()) << label << "\n" << show(run->screen());
      EXPECT_EQ(run->exit_status(), 128 + sig) << label << ": ended by the signal";
      EXPECT_EQ(run->cursor(), expected_cursor) << label;
      EXPECT_TRUE(run->settings_restored()) << label;
    }
  }
}

// The writing end of a listing that is a named pipe, opened once the program has opened the
// reading end, and closed at the latest when the test ends, so that the program reads the end.
class PipeWriter {
 public:
  explicit PipeWriter(const std::string& path) {
    // Without a reader, a non-blocking open fails: polled, so that a program that never opens
    // the pipe fails the test instead of hanging it.
    eventually([&] { return (fd_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; });
    if (fd_ >= 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  }
  ~PipeWriter() { close(); }
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;

  bool opened() const { return fd_ >= 0; }
  bool write(const std::string& bytes) const {
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

TEST(OnTerminal, WhileTheListingPausesTheScreenShowsTheGridAsItStands) {
  REQUIRE_TMUX();
  ::signal(SIGPIPE, SIG_IGN);  // should the program die, writing the pipe must not end the test
  ScratchDir dir;
  ASSERT_EQ(::mkfifo(dir.file("DIR1").c_str(), 0666), 0);
  TerminalRun run(dir, 80, 25);
  ASSERT_TRUE(run.started());
  PipeWriter listing(dir.file("DIR1"));
  ASSERT_TRUE(listing.opened()) << show(run.screen());
  // The listing comes in pieces, with a pause after each that lasts until the screen has been
  // looked at. Every pause begins just after a burst of changes, the last of which comes within
  // a frame of the picture drawn at the burst's first change: only a picture drawn during the
  // pause shows it.
  struct Piece {
    int records;       // one-line records, numbered on from the piece before
    int last_counter;  // the record counter shown once the piece has been read
  };
  std::string all;  // the listing so far, which is also its conversion
  int records = 0;
  for (const Piece& piece : {Piece{3, 2}, Piece{9, 11}, Piece{1, 12}}) {
    std::vector<std::string> more;
    if (records == 0) more = {"h1", "h2", "h3"};
    for (int i = 0; i < piece.records; ++i) more.push_back("RECORD " + std::to_string(++records));
    all += crlf_lines(more);
    ASSERT_TRUE(listing.write(crlf_lines(more)));
    const std::vector<std::string> expected =
        screen_of(25, {{1, "Processing: DIR1."},
                       {2, "Into NewFile: DIR1.TXT"},
                       {4, "Processing Record Number     " + std::to_string(piece.last_counter)}});
    EXPECT_TRUE(eventually([&] { return run.screen() == expected; }))
        << "record " << records << ": the screen during the pause\n" << show(run.screen());
    EXPECT_FALSE(run.finished());
  }
  listing.close();
  ASSERT_TRUE(run.wait_until_finished()) << show(run.screen());
  EXPECT_EQ(run.exit_status(), 0);
  EXPECT_EQ(run.screen(), screen_of(25, {{1, "Processing: DIR2."}, {2, "Into NewFile: DIR2.TXT"}}))
      << show(run.screen());
  EXPECT_EQ(dir.read("DIR1.TXT"), all);
}

// The state of a process as the host shows it (T when stopped), or 0 when it is gone.
char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const std::size_t name_end = stat.rfind(')');
  return name_end == std::string::npos || name_end + 2 >= stat.size() ? '\0' : stat[name_end + 2];
}

TEST(OnTerminal, StoppedTheTerminalIsGivenBackAndGoneOnTheWholeGridIsDrawnAgain) {
  // Ctrl-Z and fg, as from a shell with job control: while stopped, the cursor is shown and the
  // terminal's settings are the shell's; once brought back, the cursor is hidden again, the key
  // read's settings are back in force, and the whole grid is drawn over what the shell wrote.
  REQUIRE_TMUX();
  if (kProgramThreadSanitized) {
    GTEST_SKIP() << "ThreadSanitizer runs signal handlers only between the calls it watches, "
                    "so a stop made inside the handler and the going on after it come late";
  }
  ::signal(SIGPIPE, SIG_IGN);  // should the program die, writing the pipe must not end the test
  enum class Moment { mid_run, at_prompt };
  for (const Moment moment : {Moment::mid_run, Moment::at_prompt}) {
    const std::string label = moment == Moment::mid_run ? "mid-run" : "at the prompt";
    ScratchDir dir;
    const std::vector<std::string> first = {"h1", "h2", "h3", "RECORD 1", "RECORD 2", "RECORD 3"};
    std::vector<std::string> expected;
    if (moment == Moment::mid_run) {
      // The run waits in the middle of a listing that comes through a pipe.
      ASSERT_EQ(::mkfifo(dir.file("DIR1").c_str(), 0666), 0);
      expected = screen_of(25, {{1, "Processing: DIR1."},
                                {2, "Into NewFile: DIR1.TXT"},
                                {4, "Processing Record Number     2"}});
    } else {
      write_disk_full_case(dir);
    }
    Start start;
    start.job_control = true;
    TerminalRun run(dir, 80, 25, start);
    ASSERT_TRUE(run.started()) << label;
    std::unique_ptr<PipeWriter> listing;
    if (moment == Moment::mid_run) {
      listing = std::make_unique<PipeWriter>(dir.file("DIR1"));
      ASSERT_TRUE(listing->opened()) << show(run.screen());
      ASSERT_TRUE(listing->write(crlf_lines(first)));
      ASSERT_TRUE(eventually([&] { return run.screen() == expected && !run.cursor().visible; }))
          << label << "\n" << show(run.screen());
    } else {
      ASSERT_TRUE(eventually([&] {
        const auto s = run.screen();
        return s.size() == 25 && s[13] == kPrompt;
      })) << label << "\n" << show(run.screen());
      // The key read's settings in force.
      ASSERT_TRUE(eventually([&] { return run.tty_settings() != dir.read("before.stty"); }))
          << label;
      expected = run.screen();
    }
    const std::string before = dir.read("before.stty");
    const std::string while_running = run.tty_settings();
    EXPECT_EQ(while_running == before, moment == Moment::mid_run) << label;

    const pid_t pid = run.program_pid();
    ASSERT_GT(pid, 0) << label;
    ASSERT_EQ(::kill(pid, SIGTSTP), 0) << label;
    ASSERT_TRUE(eventually([&] { return run.stopped() && process_state(pid) == 'T'; }))
        << label << ": not stopped\n" << show(run.screen());
    EXPECT_TRUE(run.cursor().visible) << label << ": the cursor is given back while stopped";
    EXPECT_EQ(run.tty_settings(), before) << label << ": the settings are given back while stopped";
    // The shell's lines, over the grid's rows 5 to 8 and with everything below them erased.
    ASSERT_TRUE(run.write_to_tty("\x1b[5;1H\x1b[J$ jobs\r\n[1] + Stopped\r\n$ fg\r\nvelnorak"));
    ASSERT_TRUE(eventually([&] { return run.screen()[4] == "$ jobs"; })) << show(run.screen());

    run.go_on();
    EXPECT_TRUE(eventually([&] { return run.screen() == expected && !run.cursor().visible; }))
        << label << ": the whole grid again, the cursor hidden\n" << show(run.screen())
        << run.cursor();
    EXPECT_NE(process_state(pid), 'T') << label;
    EXPECT_EQ(run.tty_settings(), while_running) << label << ": the settings taken again";

    if (moment == Moment::mid_run) {
      const std::vector<std::string> rest = {"RECORD 4", "RECORD 5"};
      ASSERT_TRUE(listing->write(crlf_lines(rest)));
      listing->close();
      ASSERT_TRUE(run.wait_until_finished()) << label << "\n" << show(run.screen());
      EXPECT_EQ(run.exit_status(), 0) << label;
      EXPECT_EQ(run.screen(),
                screen_of(25, {{1, "Processing: DIR2."}, {2, "Into NewFile: DIR2.TXT"}}))
          << label << "\n" << show(run.screen());
      std::vector<std::string> all = first;
      all.insert(all.end(), rest.begin(), rest.end());
      EXPECT_EQ(dir.read("DIR1.TXT"), crlf_lines(all)) << label;
    } else {
      ASSERT_TRUE(run.answer_prompt()) << label;
      EXPECT_EQ(run.exit_status(), 1) << label;
      EXPECT_EQ(run.screen(), expected) << label << "\n" << show(run.screen());
      EXPECT_EQ(run.cursor(), (Cursor{15, 1, true})) << label;
    }
    EXPECT_TRUE(run.settings_restored()) << label;
  }
}

TEST(OnTerminal, LinesOfSeveralDirectoriesComeBelowTheLastRunsScreen) {
  // Written as they came, A's and B's lines would be cleared by the next run's screen.
  REQUIRE_TMUX();
  ScratchDir dir;
  for (const char* name : {"A", "B", "C"}) std::filesystem::create_directory(dir.file(name));
  dir.write("A/DIR1", crlf_lines({"h1", "h2", "h3"}));
  dir.write("C/DIR1", crlf_lines(kWorkedExample));
  const auto row = [](std::string line) {
    line.pop_back();  // its LF
    return line;
  };
  Start start;
  start.redirect = "2>&1";  // standard error on the terminal too
  TerminalRun run(dir, 100, 30, start, "A B C");
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.wait_until_finished()) << show(run.screen());
  EXPECT_EQ(run.exit_status(), 1);
  EXPECT_EQ(run.screen(),
            screen_of(30, {{1, "Processing: DIR2."},
                           {2, "Into NewFile: DIR2.TXT"},
                           {11, row(in_directory("A", failure_line(1, "Input past end of file", 62)))},
                           {12, row(in_directory("B", kNothingToConvert))}}))
      << show(run.screen());
  EXPECT_EQ(dir.read("C/DIR1.TXT"), crlf_lines(kWorkedResult));
}

// --- Standard output redirected -----------------------------------------------------------------

std::vector<std::string> one_line_records(int count) {
  std::vector<std::string> in = {"h1", "h2", "h3"};
  for (int i = 0; i < count; ++i) in.push_back("RECORD " + std::to_string(i));
  return in;
}

void write_pid(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  char digits[16];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, ::getpid());
  [[maybe_unused]] ssize_t n = ::write(fd, digits, static_cast<std::size_t>(end - digits));
  ::close(fd);
}

TEST(RedirectedOutput, LongTranscriptIsExactAcrossTheWriteBlocks) {
  // Some 170 KB of transcript: several of the blocks in which standard output is written.
  ScratchDir dir;
  const std::vector<std::string> in = one_line_records(5000);
  dir.write("DIR1", crlf_lines(in));
  const RunResult r = dir.run();
  EXPECT_EQ(r.exit_status, 0);
  std::string expected = status_lines(1);
  for (int pass = 1; pass < 5000; ++pass) expected += progress_line(pass);
  expected += status_lines(2) + "\r\n";
  ASSERT_EQ(r.out.size(), expected.size());
  EXPECT_TRUE(r.out == expected);
  EXPECT_EQ(dir.read("DIR1.TXT"), crlf_lines(in));
}

TEST(RedirectedOutput, BreakSignalIsNotActedOn) {
  ScratchDir dir;
  ASSERT_EQ(::mkfifo(dir.file("DIR1").c_str(), 0666), 0);
  const std::vector<std::string> in = one_line_records(20);
  ::signal(SIGPIPE, SIG_IGN);  // should the program die, writing the pipe must not end the test
  std::thread feeder([&] {
    // Opening the pipe waits for the program to open its end; then it gets the break signal
    // before it has read a byte.
    const int fd = ::open(dir.file("DIR1").c_str(), O_WRONLY);
    if (fd < 0) return;
    const std::string pid = dir.read("pid.txt");
    ::kill(static_cast<pid_t>(std::stol(pid)), SIGINT);
    const std::string bytes = crlf_lines(in);
    [[maybe_unused]] ssize_t n = ::write(fd, bytes.data(), bytes.size());
    ::close(fd);
  });
  RunOptions o;
  const std::string pid_path = dir.file("pid.txt");
  o.in_child = [&pid_path] {
    ::signal(SIGINT, SIG_DFL);
    write_pid(pid_path);
  };
  const RunResult r = dir.run(o);
  feeder.join();
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(dir.read("DIR1.TXT"), crlf_lines(in));
}

// Bytes waiting in the pipe whose end is `fd`.
int bytes_in_pipe(int fd) {
  int n = -1;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

TEST(RedirectedOutput, EndingSignalStillWritesOutTheCollectedText) {
  // The listing comes through a pipe that then stays open without more: the run has printed the
  // progress of every record it could join, and waits. That text is still in the collecting
  // block when the signal comes.
  constexpr int kRecords = 200;
  for (const int sig : {SIGTERM, SIGHUP, SIGQUIT}) {
    ScratchDir dir;
    ASSERT_EQ(::mkfifo(dir.file("DIR1").c_str(), 0666), 0);
    const std::string pid_path = dir.file("pid.txt");
    std::thread feeder([&] {
      const int fd = ::open(dir.file("DIR1").c_str(), O_WRONLY);
      if (fd < 0) return;
      const std::string bytes = crlf_lines(one_line_records(kRecords));
      [[maybe_unused]] ssize_t n = ::write(fd, bytes.data(), bytes.size());
      eventually([&] { return bytes_in_pipe(fd) == 0; });
      std::this_thread::sleep_for(300ms);  // the run joins what it has read
      ::kill(static_cast<pid_t>(std::stol(dir.read("pid.txt"))), sig);
      ::close(fd);
    });
    RunOptions o;
    o.in_child = [&pid_path] {
      const rlimit no_core{0, 0};  // SIGQUIT would leave one
      ::setrlimit(RLIMIT_CORE, &no_core);
      write_pid(pid_path);
    };
    const RunResult r = dir.run(o);
    feeder.join();
    EXPECT_EQ(r.signal, sig);
    // Every pass but the one whose end of file is still to come.
    std::string expected = status_lines(1);
    for (int pass = 1; pass < kRecords; ++pass) expected += progress_line(pass);
    EXPECT_EQ(r.out, expected) << "signal " << sig;
  }
}

TEST(RedirectedOutput, EndingSignalWhileStandardOutputIsFullStillEnds) {
  // Standard output is a pipe that is never read: the run waits in writing its text, and the
  // signal ends it all the same, what could not be written given up.
  ScratchDir dir;
  dir.write("DIR1", crlf_lines(one_line_records(5000)));
  ASSERT_EQ(::mkfifo(dir.file("out").c_str(), 0666), 0);
  const int reader = ::open(dir.file("out").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const std::string pid_path = dir.file("pid.txt");
  int held_at_signal = -1;
  std::thread killer([&] {
    // Full: the bytes in the pipe no longer grow.
    int before = -1;
    eventually([&] {
      const int now = bytes_in_pipe(reader);
      const bool full = now > 32768 && now == before && dir.exists("pid.txt");
      before = now;
      if (!full) std::this_thread::sleep_for(200ms);
      return full;
    });
    held_at_signal = bytes_in_pipe(reader);
    ::kill(static_cast<pid_t>(std::stol(dir.read("pid.txt"))), SIGTERM);
  });
  RunOptions o;
  const std::string out_path = dir.file("out");
  o.in_child = [&pid_path, &out_path] {
    const int fd = ::open(out_path.c_str(), O_WRONLY);
    ::dup2(fd, STDOUT_FILENO);
    write_pid(pid_path);
  };
  const RunResult r = dir.run(o);
  killer.join();
  std::string out(1 << 20, '\0');
  const ssize_t n = ::read(reader, out.data(), out.size());
  ::close(reader);
  EXPECT_EQ(r.signal, SIGTERM);
  ASSERT_GT(held_at_signal, 0);
  ASSERT_EQ(n, held_at_signal) << "the pipe's bytes, then nothing";
  EXPECT_EQ(out.substr(0, status_lines(1).size()), status_lines(1));
}

}  // namespace
}  // namespace velnorak::testing
