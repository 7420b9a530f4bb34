#include "platform/processes.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace velnorak::platform {
namespace {

constexpr int kPassedOn[] = {SIGTERM, SIGHUP, SIGQUIT};

volatile sig_atomic_t g_child = 0;  // the child signals are passed on to; 0 for none
volatile sig_atomic_t g_ending = 0;
volatile sig_atomic_t g_break = 0;

void on_command_signal(int sig) {
  const int saved_errno = errno;
  if (sig == SIGINT) {
    g_break = 1;
  } else {
    if (g_ending == 0) g_ending = sig;
    const pid_t child = g_child;
    if (child > 0) ::kill(child, sig);
  }
  errno = saved_errno;
}

sigset_t command_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kPassedOn) sigaddset(&set, sig);
  sigaddset(&set, SIGINT);
  return set;
}

void set_disposition(int sig, void (*handler)(int)) {
  struct sigaction action{};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  ::sigaction(sig, &action, nullptr);
}

}  // namespace

void catch_command_signals() {
  struct sigaction action{};
  action.sa_handler = on_command_signal;
  action.sa_mask = command_signals();  // one handler at a time
  for (int sig : kPassedOn) ::sigaction(sig, &action, nullptr);
  struct sigaction was{};
  if (::sigaction(SIGINT, nullptr, &was) == 0 && was.sa_handler != SIG_IGN) {
    ::sigaction(SIGINT, &action, nullptr);
  }
  set_disposition(SIGPIPE, SIG_IGN);
  set_disposition(SIGCHLD, SIG_DFL);
  const sigset_t set = command_signals();
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

int ending_signal_received() { return g_ending; }
bool break_received() { return g_break != 0; }

pid_t start_child(int error_to, int close_in_child) {
  // Blocked until the child's id is known, so that none is lost for it or passed on to a
  // process that is not it; the child clears what it inherited before taking any.
  const sigset_t set = command_signals();
  sigset_t old;
  ::sigprocmask(SIG_BLOCK, &set, &old);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  const int fork_errno = errno;
  if (pid == 0) {
    g_child = 0;
    g_ending = 0;
    g_break = 0;
    for (int sig : kPassedOn) set_disposition(sig, SIG_DFL);
    set_disposition(SIGINT, SIG_IGN);
    // A command that ends, by SIGKILL too, ends its run as SIGTERM does. A parent that ended
    // before the request was made has left a process of another parent: it ends now, alike.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) end_by_signal(SIGTERM);
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    if (error_to >= 0) {
      ::dup2(error_to, STDERR_FILENO);
      ::close(error_to);
    }
    if (close_in_child >= 0) ::close(close_in_child);
    return 0;
  }
  if (pid > 0) g_child = pid;
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
  errno = fork_errno;
  return pid;
}

ChildEnd wait_child(pid_t pid) {
  // Waited for first without taking its status, so that its id cannot go to another process
  // while a signal may still be passed on to it.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  const sigset_t set = command_signals();
  sigset_t old;
  ::sigprocmask(SIG_BLOCK, &set, &old);
  g_child = 0;
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
  ChildEnd end;
  if (waited == pid && WIFEXITED(status)) {
    end.exit_status = WEXITSTATUS(status);
  } else if (waited == pid && WIFSIGNALED(status)) {
    end.signal = WTERMSIG(status);
  }
  return end;
}

void end_by_signal(int sig) {
  set_disposition(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // a signal whose default is not to end the process
}

bool make_pipe(int (&ends)[2]) { return ::pipe2(ends, O_CLOEXEC) == 0; }

void close_descriptor(int fd) {
  if (fd >= 0) ::close(fd);
}

void read_to_end(int fd, TakeBytes take, void* context) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    take(context, {buf, static_cast<std::size_t>(n)});
  }
}

SignalName signal_name(int sig) {
  const char* abbreviation = ::sigabbrev_np(sig);
  const char* description = ::sigdescr_np(sig);
  return {abbreviation != nullptr ? abbreviation : "", description != nullptr ? description : ""};
}

}  // namespace velnorak::platform
