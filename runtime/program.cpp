#include "runtime/program.h"

#include <unistd.h>

#include <cstdlib>
#include <new>

#include "platform/memory.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "runtime/channels.h"
#include "runtime/console.h"
#include "runtime/program_console.h"
#include "runtime/string_store.h"

namespace velnorak {
namespace {

// Thrown by end_program() to leave every routine under way; caught only by run_program().
struct ProgramExit {
  int status;
};

// An error that may end the run, with what its line on standard error says besides its number:
// the file whose host call raised it, and whether the listing in hand mixed its line ends.
struct EndingError {
  ErrorCode code = err::kNone;
  FileFailure file;
  bool mixed_line_ends = false;
};

// The longest directory a run can be started in, its control bytes each written as four.
inline constexpr std::size_t kMaxShownPlace = 4 * 4096;

struct ErrorState {
  ErrorCode current = err::kNone;
  Place location;
  std::uint16_t line = 0;  // statements carry no line numbers
  Routine trap = nullptr;
  bool in_trap = false;
  EndingError trapped;          // what the trap routine was entered for
  EndingError first_untrapped;  // the first error reported as untrapped
  FixedText<200> work_in_hand;  // its names escaped
  bool console_input = false;   // standard input and output were the console at start-up
  RunConsole console = RunConsole::host;
  // The directory a run among several names first in its line, escaped.
  FixedText<kMaxShownPlace> place;
};

ErrorState g_state;

// The error just raised as its line tells it. Listings read by the old rules that hold LF line
// ends run their lines together, which ends in "Input past end of file" or "Out of string
// space": the line says so.
EndingError ending_error(ErrorCode code) {
  EndingError e{code, raised_file_failure(), false};
  if (code == err::kInputPastEndOfFile || code == err::kOutOfStringSpace) {
    e.mixed_line_ends = channels().input_mixes_line_ends();
  }
  return e;
}

// Every line on standard error begins with the program's name and the run's place, if any.
std::string_view place_separator() { return g_state.place.empty() ? "" : ": "; }

void write_failure_line(std::string_view work, const EndingError& e) {
  FixedText<10> number;
  number.append_number(e.code);
  // ": DIR1.TXT: Permission denied", or the file alone when the host gave no reason.
  FixedText<4 * kMaxFailingName + 160> file;
  if (!e.file.empty()) {
    FixedText<4 * kMaxFailingName> name;
    name.append_escaped(e.file.name.view());
    // A run with no work in hand converts the listing its place names: a failing call on that
    // file adds its reason alone.
    if (!work.empty() || name.view() != g_state.place.view()) file.append(": ").append(name.view());
    if (e.file.error != 0) file.append(": ").append_escaped(platform::host_reason(e.file.error));
  }
  platform::write_pieces(
      STDERR_FILENO,
      {"velnorak: ", g_state.place.view(), place_separator(), work, work.empty() ? "" : ": ",
       error_text(e.code), " (error ", number.view(), ")", file.view(),
       e.mixed_line_ends ? "; the listing mixes CR LF and LF line ends" : "", "\n"});
}

void write_note_line(std::string_view note) {
  platform::write_pieces(STDERR_FILENO,
                         {"velnorak: ", g_state.place.view(), place_separator(), note, "\n"});
}

void report_untrapped(const RuntimeError& e, const EndingError& ending) {
  g_state.current = e.code;
  if (g_state.first_untrapped.code == err::kNone) g_state.first_untrapped = ending;
  console().teletype(untrapped_report(e.code, e.place, g_state.line).view());
}

void report_untrapped(const RuntimeError& e) { report_untrapped(e, ending_error(e.code)); }

// Runs `work`, with memory that the host refused anywhere in it raised as "Out of memory" at the
// statement under way, as every refusal that an operation meets is.
template <typename Work>
void with_memory_errors(Work work) {
  try {
    work();
  } catch (const std::bad_alloc&) {
    raise_error(err::kOutOfMemory);
  }
}

// Steps 5 and 6 of the end: the key prompt after an error on the console, the terminal given
// back, the line on standard error. Asks nothing of the host's memory; gives the exit status.
// `note`, when given, is the line of an end that reported no error on the way.
int last_steps(int exit_status, std::string_view note = {}) {
  if (g_state.current != err::kNone && g_state.console_input) {
    Console& con = console();
    con.teletype("\r\n");
    con.teletype(message_text(msg::kHitAnyKey));
    con.present();
    platform::wait_for_key();
    con.teletype("\r\n");
  }
  console().give_back();
  int status = exit_status;
  const bool untrapped = g_state.first_untrapped.code != err::kNone;
  if (untrapped) status = 1;
  if (!note.empty() && !untrapped) {
    write_note_line(note);
  } else if (status != 0) {
    const bool trap_failed = exit_status != 0 && note.empty() && g_state.trapped.code != err::kNone;
    write_failure_line(g_state.work_in_hand.view(),
                       trap_failed ? g_state.trapped : g_state.first_untrapped);
  }
  g_state.current = err::kNone;
  return status;
}

// The error that stands for `e`: a failure of the writes under way behind the program, which came
// before it, or else `e` itself.
RuntimeError first_of(const RuntimeError& e) {
  try {
    channels().settle_writes();
  } catch (const RuntimeError& earlier) {
    return earlier;
  }
  return e;
}

// Steps 2 to 6 of the end, with the current error number as it stands.
[[noreturn]] void finish(int exit_status, std::string_view note = {}) {
  for (;;) {
    g_state.in_trap = true;
    try {
      with_memory_errors([] { channels().close_all(); });
      break;
    } catch (const RuntimeError& e) {
      report_untrapped(first_of(e));  // then the channels still open are closed
    }
  }
  throw ProgramExit{last_steps(exit_status, note)};
}

[[noreturn]] void end_untrapped(const RuntimeError& e) {
  report_untrapped(e);
  finish(1);
}

void take_error(const RuntimeError& raised) {
  const RuntimeError e = first_of(raised);
  g_state.current = e.code;
  if (is_trappable(e.code) && g_state.trap != nullptr && !g_state.in_trap) {
    g_state.location = e.place;
    g_state.in_trap = true;
    g_state.trapped = ending_error(e.code);
    try {
      with_memory_errors(g_state.trap);
    } catch (const RuntimeError& again) {
      end_untrapped(first_of(again));
    }
    end_program(0);  // a trap routine that returns still ends the program
  }
  end_untrapped(e);
}

void start_up() {
  // NO87 selects software arithmetic; its value, if it says something, is shown.
  if (const char* no87 = std::getenv("NO87")) {
    std::string_view value = no87;
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (!value.empty()) {
      console().teletype(no87);
      console().teletype("\r\n");
    }
  }
  g_state.console_input = g_state.console == RunConsole::host &&
                          platform::is_terminal(STDIN_FILENO) && platform::is_terminal(STDOUT_FILENO);
}

}  // namespace

void arm_trap(Routine trap_routine) {
  if (trap_routine == nullptr && g_state.in_trap) {
    // The error in hand, raised again: as it was taken.
    report_untrapped(RuntimeError{g_state.current, g_state.location}, g_state.trapped);
    finish(1);
  }
  g_state.trap = trap_routine;
}

ErrorCode error_number() { return g_state.current; }

const FileFailure& failing_file() { return g_state.trapped.file; }

void set_work_in_hand(std::initializer_list<std::string_view> pieces) {
  g_state.work_in_hand = {};
  for (std::string_view piece : pieces) g_state.work_in_hand.append_escaped(piece);
}

void end_program(int exit_status, std::source_location where) {
  enter_operation(where);
  g_state.current = err::kNone;
  finish(exit_status);
}

void end_program_noting(int exit_status, std::string_view note, std::source_location where) {
  enter_operation(where);
  g_state.current = err::kNone;
  finish(exit_status, note);
}

int run_program(Routine entry, platform::FileSystem& fs, std::string_view place,
                RunConsole console) {
  g_state = ErrorState{};
  g_state.place.append_escaped(place);
  g_state.console = console;
  platform::start_host_services();
  // Errors are raised as exceptions, which a host this short of memory may not let be thrown,
  // and string operations take their storage from the store alone: without either, the run ends
  // before its first statement, with "Out of memory" as an untrapped error.
  const bool memory_for_errors = platform::host_can_spare(platform::kErrorHandlingMemory);
  const bool memory_for_strings = StringStore::reserve();
  // A fresh grid for every run, its route decided now.
  ProgramConsole program_console(console == RunConsole::host ? host_console_setup()
                                                             : ConsoleSetup::nowhere());
  if (!memory_for_errors || !memory_for_strings) {
    start_up();
    report_untrapped(RuntimeError{err::kOutOfMemory, current_operation_place()},
                     EndingError{err::kOutOfMemory, {}, false});
    return last_steps(1);
  }
  ProgramChannels program_channels(fs);
  try {
    start_up();
    try {
      with_memory_errors(entry);
    } catch (const RuntimeError& e) {
      take_error(e);
    }
    end_program(0);
  } catch (const ProgramExit& x) {
    return x.status;
  }
}

}  // namespace velnorak
