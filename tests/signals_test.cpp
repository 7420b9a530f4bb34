// An ending signal held while a step that must not be parted is under way, on the program's
// thread or a helper's: the process lives on through the step and ends by the signal after it,
// and a step that would begin once the signal has come is not begun. A stop gives the cursor back
// and the going on hides it again.
#include "platform/signals.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace velnorak::platform {
namespace {

// Runs `body` in a child with the program's signal handling; what it wrote to `out` and how it
// ended.
struct Ended {
  std::string said;
  int signal = 0;
  int status = -1;
};

template <typename Body>
Ended in_child(Body body) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    start_host_services();
    body(p[1]);
    ::_exit(0);
  }
  ::close(p[1]);
  Ended e;
  char buf[64];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) e.said.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
  if (WIFEXITED(status)) e.status = WEXITSTATUS(status);
  return e;
}

void say(int fd, const char* what) { [[maybe_unused]] ssize_t n = ::write(fd, what, std::strlen(what)); }

// As on a helper thread, which takes no signals.
void block_all_signals() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, nullptr);
}

TEST(EndingSignals, WaitForAHeldStepAndThenEndTheProcess) {
  struct Case {
    const char* what;
    void (*body)(int out);
    const char* said;
    int ends_by;
  };
  const Case cases[] = {
      {"not held: the signal ends the process at once",
       [](int out) {
         ::kill(::getpid(), SIGTERM);
         say(out, "lived on");
       },
       "", SIGTERM},
      {"held on the program's thread",
       [](int out) {
         {
           EndingSignalsHeld held;
           ::kill(::getpid(), SIGTERM);
           say(out, "step done;");
         }
         say(out, "lived on");
       },
       "step done;", SIGTERM},
      {"held on a helper thread, which takes no signals",
       [](int out) {
         std::thread helper([out] {
           block_all_signals();
           EndingSignalsHeld held;
           ::kill(::getpid(), SIGHUP);  // taken by the program's thread, and held
           std::this_thread::sleep_for(std::chrono::milliseconds(50));
           say(out, "step done;");
         });
         helper.join();  // the process ends as the helper's step ends
         say(out, "lived on");
       },
       "step done;", SIGHUP},
      {"a step that would begin once the signal is held is not begun",
       [](int out) {
         std::atomic<bool> holding = false;
         std::atomic<bool> go_on = false;
         std::thread first([&, out] {
           block_all_signals();
           EndingSignalsHeld held;
           holding = true;
           while (!go_on) std::this_thread::yield();
           say(out, "first done;");
         });
         while (!holding) std::this_thread::yield();
         // Taken here, on this thread, before kill returns: held for the first step.
         ::kill(::getpid(), SIGTERM);
         std::thread second([out] {
           block_all_signals();
           EndingSignalsHeld late;
           say(out, "second step;");
         });
         second.detach();
         std::this_thread::sleep_for(std::chrono::milliseconds(50));
         go_on = true;
         first.join();  // the process ends as the first step ends
         say(out, "lived on");
       },
       "first done;", SIGTERM},
      {"two steps at once: the process ends after the last",
       [](int out) {
         auto outer = std::make_unique<EndingSignalsHeld>();
         {
           EndingSignalsHeld inner;
           ::kill(::getpid(), SIGTERM);
         }
         say(out, "one done;");
         outer.reset();
         say(out, "lived on");
       },
       "one done;", SIGTERM},
  };
  for (const Case& c : cases) {
    const Ended e = in_child(c.body);
    EXPECT_EQ(e.said, c.said) << c.what;
    EXPECT_EQ(e.signal, c.ends_by) << c.what << ": exit status " << e.status;
  }
}

// The cursor's give-back replaced over and over on a helper thread (as the pacing thread draws
// the screen) while an ending signal comes to the program's thread: what the signal writes is
// one piece whole, never parts of two, nor a piece with another one's length.
TEST(EndingSignals, GiveTheCursorBackAsOnePieceWhileAnotherThreadReplacesIt) {
  // Piece k: its own letter, as many times as its own length says, between < and >.
  auto piece = [](unsigned k) {
    const char letter = static_cast<char>('a' + k % 26);
    return "<" + std::string(4 + k % 26, letter) + ">";
  };
  auto is_a_piece = [&](const std::string& s) {
    return s.size() > 2 && s[1] >= 'a' && s[1] <= 'z' && s == piece(static_cast<unsigned>(s[1] - 'a'));
  };
  static_assert(4 + 25 + 2 <= kMaxCursorGiveBack);
  for (int trial = 0; trial < 100; ++trial) {
    const Ended e = in_child([&](int out) {
      std::atomic<unsigned> set{0};
      std::thread setter([&, out] {
        block_all_signals();
        for (unsigned k = 0;; ++k) {
          const std::string p = piece(k);
          set_cursor_give_back(out, p);
          set.store(k + 1);
        }
      });
      setter.detach();
      while (set.load() < 1000) std::this_thread::yield();
      ::kill(::getpid(), SIGTERM);
      say(out, "lived on");
    });
    ASSERT_EQ(e.signal, SIGTERM) << "trial " << trial << ": exit status " << e.status;
    ASSERT_TRUE(is_a_piece(e.said)) << "trial " << trial << ": \"" << e.said << "\"";
  }
}

// Reads what is in the pipe now, without waiting for more.
std::string read_now(int fd) {
  std::string got;
  char buf[256];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 100) == 1 && (p.revents & POLLIN) != 0) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

TEST(StopSignal, GivesTheCursorBackStopsAndHidesItAgainWhenGoneOn) {
  struct Case {
    const char* what;
    bool hidden;                // a view keeps the cursor hidden
    const char* while_stopped;  // what the stop wrote
    const char* gone_on;        // what the going on and the process wrote after it
  };
  const Case cases[] = {
      {"the cursor hidden", true, "<show at 3;1>", "<hide>gone on;told once;"},
      {"the cursor shown", false, "", "gone on;told once;"},
  };
  for (const Case& c : cases) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // A group of its own, which the test's process is outside of: the host stops it (a group
      // that no process outside it in the session looks after would not be stopped).
      ::setpgid(0, 0);
      ::close(p[0]);
      start_host_services();
      set_cursor_hiding("<hide>");
      if (c.hidden) set_cursor_give_back(p[1], "<show at 3;1>");
      say(p[1], take_continued() ? "told before;" : "");
      ::raise(SIGTSTP);  // stopped in its handler, until the going on
      say(p[1], take_continued() ? "gone on;" : "not told;");
      say(p[1], take_continued() ? "told twice;" : "told once;");
      ::_exit(0);
    }
    ::close(p[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid) << c.what;
    ASSERT_TRUE(WIFSTOPPED(status)) << c.what;
    EXPECT_EQ(WSTOPSIG(status), SIGTSTP) << c.what;
    EXPECT_EQ(read_now(p[0]), c.while_stopped) << c.what;
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid) << c.what;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what;
    EXPECT_EQ(read_now(p[0]), c.gone_on) << c.what;
    ::close(p[0]);
  }
}

TEST(EndingSignals, NeverPartAStepThatBeginsAsTheSignalComes) {
  // A helper takes one step after another, each "a" then "b" while held, with a moment between
  // them; the signal comes at any moment. Whenever the process ends, no step is left half done.
  constexpr int kRuns = 100;
  int parted = 0;
  int ended_by_it = 0;
  for (int run = 0; run < kRuns; ++run) {
    const Ended e = in_child([run](int out) {
      std::thread helper([out] {
        block_all_signals();
        for (;;) {
          {
            EndingSignalsHeld held;
            say(out, "a");
            say(out, "b");
          }
          for (int spin = 0; spin < 200; ++spin) {
            std::atomic_signal_fence(std::memory_order_seq_cst);
          }
        }
      });
      std::this_thread::sleep_for(std::chrono::microseconds(100 + 37 * run));
      ::kill(::getpid(), SIGTERM);
      helper.join();  // never: the process ends first
    });
    parted += e.said.ends_with("a");
    ended_by_it += e.signal == SIGTERM;
  }
  EXPECT_EQ(parted, 0) << "of " << kRuns << " runs";
  EXPECT_EQ(ended_by_it, kRuns);
}

}  // namespace
}  // namespace velnorak::platform
