// The batches of several directories, one after another: each converted by a run of its own, as
// a run started there without arguments would, in a process of its own.
#pragma once

#include <span>

namespace velnorak::batch {

// Runs the batch of each directory in turn and returns the command's exit status: 1 when any
// run ended with 1, else 3 when any ended with 3, else 0. A run's lines on standard error name
// its directory first; on the display route with more than one directory they are held until
// the last run has ended, so that the next run's screen does not draw over them. SIGTERM,
// SIGHUP and SIGQUIT are passed on to the run under way and, as a run's end by them or by
// SIGKILL does, end the command by that signal once the run has ended; a SIGINT during a run
// ends the command by SIGINT after it. Either way no further directory is begun.
int run_in_directories(std::span<const char* const> directories);

}  // namespace velnorak::batch
