// The program frame: start-up, the error trap, and the end of the program with its end steps.
//
// run_program() lays out the run-time services, runs the program's entry routine and is the one
// place where raised errors are taken: by the armed trap routine, or, when no trap can take them, by
// the untrapped-error report. Either way the program leaves through end_program().
#pragma once

#include <initializer_list>
#include <source_location>
#include <string_view>

#include "platform/files.h"
#include "runtime/errors.h"

namespace velnorak {

using Routine = void (*)();

// From now on every trappable error enters `trap_routine`; nullptr disarms.
void arm_trap(Routine trap_routine);

// The current error number: the error that the trap routine is handling, 0 when none.
ErrorCode error_number();

// The host call on a file that raised the error the trap routine was entered for: that file's
// name as the host knows it and the host's errno (empty when the error came from elsewhere). For
// a trap routine that tells the failure in its own words.
const FileFailure& failing_file();

// What a failure report on standard error names as the work in hand, such as
// "converting DIR3. into DIR3.TXT", given in pieces; kept without asking the host for memory,
// the control bytes of its names escaped.
void set_work_in_hand(std::initializer_list<std::string_view> pieces);

// Ends the program: closes every channel, gives the console back and leaves run_program() with
// `exit_status`, or with 1 when an error no trap could take was reported on the way. An end with
// any other status than 0 writes the failure line on standard error last.
[[noreturn]] void end_program(int exit_status = 0,
                              std::source_location where = std::source_location::current());

// Ends the program as end_program() does, with `note` (such as "no listing DIR1 here") as the
// line on standard error in place of the failure line, whatever the status, 0 too; when an error
// no trap could take was reported on the way, the end is that failure's after all (status 1 and
// its line).
[[noreturn]] void end_program_noting(int exit_status, std::string_view note,
                                     std::source_location where = std::source_location::current());

// Where a run's console is: the host's (the terminal, or standard output), or nowhere, for a run
// whose standard output carries what it converts: nothing it shows goes anywhere then, and no
// key is asked for.
enum class RunConsole { host, none };

// Start-up, then `entry` under the error model, with its files on `fs`; returns the process's
// exit status. A run among several names its place (a directory) in `place`, which then begins
// its line on standard error; it must live as long as the run.
int run_program(Routine entry, platform::FileSystem& fs, std::string_view place = {},
                RunConsole console = RunConsole::host);

}  // namespace velnorak
