// An ending signal held while a step that must not be parted is under way, on the program's
// thread or a helper's: the process lives on through the step and ends by the signal after it.
#include "platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
           sigset_t all;
           sigfillset(&all);
           pthread_sigmask(SIG_SETMASK, &all, nullptr);
           EndingSignalsHeld held;
           ::kill(::getpid(), SIGHUP);  // taken by the program's thread, and held
           std::this_thread::sleep_for(std::chrono::milliseconds(50));
           say(out, "step done;");
         });
         helper.join();  // the process ends as the helper's step ends
         say(out, "lived on");
       },
       "step done;", SIGHUP},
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

}  // namespace
}  // namespace velnorak::platform
