// A run whose console is nowhere (RunConsole::none), as a run whose standard output carries what
// it converts has it: on a terminal, where a run with the host's console shows its report and
// asks for a key after an error that no trap took, it shows nothing and asks for nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "platform/files.h"
#include "runtime/errors.h"
#include "runtime/program.h"

namespace velnorak {
namespace {

struct TerminalRun {
  int status = -1;
  std::string shown;  // what the terminal received
  std::string err;
  bool key_typed = false;  // the run waited for a key, and got one
};

// Runs, in a child whose standard input and output are one raw terminal, a program that fails at
// once with no trap armed. A key is typed once the prompt shows, or when the run has not ended
// after a while, and again every tenth of a second until the run ends: the key read discards
// what was typed before it began, and the prompt shows just before it. A run still there after
// a minute is killed (status -1).
TerminalRun run_on_a_terminal(RunConsole console) {
  TerminalRun run;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return run;
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  termios raw;
  ::tcgetattr(terminal, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(terminal, TCSANOW, &raw);
  int err_pipe[2];
  if (::pipe(err_pipe) != 0) return run;
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(terminal, 0);
    ::dup2(terminal, 1);
    ::dup2(err_pipe[1], 2);
    ::close(master);
    ::setenv("TERM", "xterm", 1);
    ::setenv("NO87", "shown at the start", 1);
    ::_exit(run_program([] { raise_error(err::kDiskFull); }, platform::host_file_system(),
                        "place", console));
  }
  ::close(terminal);
  ::close(err_pipe[1]);
  using Clock = std::chrono::steady_clock;
  const auto give_up = Clock::now() + std::chrono::seconds(10);
  const auto kill_it = Clock::now() + std::chrono::seconds(60);
  auto typed_at = Clock::time_point();
  int wait_status = 0;
  for (;;) {
    if (::waitpid(child, &wait_status, WNOHANG) == child) break;
    if (Clock::now() > kill_it) ::kill(child, SIGKILL);
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 50) == 1 && (p.revents & POLLIN) != 0) {
      char buf[512];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) run.shown.append(buf, static_cast<std::size_t>(n));
    }
    const bool prompted = run.shown.find("Hit any key") != std::string::npos;
    const bool again = run.key_typed && Clock::now() - typed_at > std::chrono::milliseconds(100);
    if (again || (!run.key_typed && (prompted || Clock::now() > give_up))) {
      [[maybe_unused]] const ssize_t n = ::write(master, "k", 1);
      run.key_typed = true;
      typed_at = Clock::now();
    }
  }
  char buf[512];
  for (ssize_t n; (n = ::read(err_pipe[0], buf, sizeof buf)) > 0;) {
    run.err.append(buf, static_cast<std::size_t>(n));
  }
  ::close(err_pipe[0]);
  ::close(master);
  run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  return run;
}

TEST(RunConsole, NowhereShowsNothingAndAsksForNoKeyOnATerminal) {
  const TerminalRun quiet = run_on_a_terminal(RunConsole::none);
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(quiet.shown, "");
  EXPECT_FALSE(quiet.key_typed) << "the run waited for a key";
  EXPECT_EQ(quiet.err, "velnorak: place: Disk full (error 61)\n");

  // The same run with the host's console: the terminal shows the start, the report and the
  // prompt, and the run waits for its key. What the quiet one did not do, this one does.
  const TerminalRun shown = run_on_a_terminal(RunConsole::host);
  EXPECT_EQ(shown.status, 1);
  EXPECT_NE(shown.shown.find("shown at the start"), std::string::npos) << shown.shown;
  EXPECT_NE(shown.shown.find("Disk full in line 0"), std::string::npos) << shown.shown;
  EXPECT_TRUE(shown.key_typed);
  EXPECT_EQ(shown.err, quiet.err);
}

}  // namespace
}  // namespace velnorak
