// Child processes started one after another, and the signals of the command that starts them:
// while a child runs, SIGTERM, SIGHUP and SIGQUIT are passed on to it and remembered, and SIGINT
// is remembered; what the command does about them once the child has ended is its own affair.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace velnorak::platform {

// From now on the signals above are caught (SIGINT only when the command was not started with
// it ignored, as a job in the background is), a closed pipe shows as a failed write, and ended
// children are waited for here (SIGCHLD at its default).
void catch_command_signals();

// The first of SIGTERM, SIGHUP and SIGQUIT received since, or 0.
int ending_signal_received();
// Whether SIGINT was received since.
bool break_received();

// Forks. The child (0 returned) starts with the signals as a new program has them (the ones
// above at their default, SIGINT ignored), with `error_to` as its standard error when that is
// not -1 and `close_in_child` closed; it is sent SIGTERM when the parent ends, by SIGKILL too,
// so that no run outlives the command that started it. The parent gets the child's id, from
// then on the one the signals are passed on to, or -1 with errno when the host refuses the
// process.
pid_t start_child(int error_to, int close_in_child);

struct ChildEnd {
  int exit_status = -1;  // -1 when ended by a signal
  int signal = 0;
};
// Waits until the child has ended; from then on no signal is passed on to it.
ChildEnd wait_child(pid_t pid);

// Ends the process by `sig` as though nothing caught it.
[[noreturn]] void end_by_signal(int sig);

// A pipe, read end first, both ends closed by an exec; false with errno when refused.
bool make_pipe(int (&ends)[2]);
void close_descriptor(int fd);

// Reads `fd` to its end, handing each piece read to `take`; retries after interruptions.
using TakeBytes = void (*)(void* context, std::string_view bytes);
void read_to_end(int fd, TakeBytes take, void* context);

// The signal's name without its "SIG" and what it stands for, such as "SEGV" and
// "Segmentation fault"; each empty when the host has none for it.
struct SignalName {
  std::string_view abbreviation;
  std::string_view description;
};
SignalName signal_name(int sig);

}  // namespace velnorak::platform
