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

namespace velnorak {
namespace {

// Thrown by end_program() to leave every routine under way; caught only by run_program().
struct ProgramExit {
  int status;
};

struct ErrorState {
  ErrorCode current = err::kNone;
  Place location;
  std::uint16_t line = 0;  // statements carry no line numbers
  Routine trap = nullptr;
  bool in_trap = false;
  ErrorCode trapped = err::kNone;          // what the trap routine was entered for
  ErrorCode first_untrapped = err::kNone;  // the first error reported as untrapped
  FixedText<200> work_in_hand;
  bool console_input = false;  // standard input and output were the console at start-up
  RunConsole console = RunConsole::host;
  std::string_view place;      // the directory a run among several names first in its line
};

ErrorState g_state;

// Every line on standard error begins with the program's name and the run's place, if any.
std::string_view place_separator() { return g_state.place.empty() ? "" : ": "; }

void write_failure_line(std::string_view work, ErrorCode code) {
  FixedText<10> number;
  number.append_number(code);
  platform::write_pieces(STDERR_FILENO,
                         {"velnorak: ", g_state.place, place_separator(), work,
                          work.empty() ? "" : ": ", error_text(code), " (error ", number.view(), ")\n"});
}

void write_note_line(std::string_view note) {
  platform::write_pieces(STDERR_FILENO, {"velnorak: ", g_state.place, place_separator(), note, "\n"});
}

void report_untrapped(const RuntimeError& e) {
  g_state.current = e.code;
  if (g_state.first_untrapped == err::kNone) g_state.first_untrapped = e.code;
  console().teletype(untrapped_report(e.code, e.place, g_state.line).view());
}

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
// `note`, when given, is the line of an end with another status than 0 that reported no error
// on the way.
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
  if (g_state.first_untrapped != err::kNone) status = 1;
  if (status != 0 && !note.empty() && g_state.first_untrapped == err::kNone) {
    write_note_line(note);
  } else if (status != 0) {
    const bool trap_failed = exit_status != 0 && note.empty() && g_state.trapped != err::kNone;
    write_failure_line(g_state.work_in_hand.view(),
                       trap_failed ? g_state.trapped : g_state.first_untrapped);
  }
  g_state.current = err::kNone;
  return status;
}

// Steps 2 to 6 of the end, with the current error number as it stands.
[[noreturn]] void finish(int exit_status, std::string_view note = {}) {
  for (;;) {
    g_state.in_trap = true;
    try {
      with_memory_errors([] { channels().close_all(); });
      break;
    } catch (const RuntimeError& e) {
      report_untrapped(e);  // then the channels still open are closed
    }
  }
  throw ProgramExit{last_steps(exit_status, note)};
}

[[noreturn]] void end_untrapped(const RuntimeError& e) {
  report_untrapped(e);
  finish(1);
}

void take_error(const RuntimeError& e) {
  g_state.current = e.code;
  if (is_trappable(e.code) && g_state.trap != nullptr && !g_state.in_trap) {
    g_state.location = e.place;
    g_state.in_trap = true;
    g_state.trapped = e.code;
    try {
      with_memory_errors(g_state.trap);
    } catch (const RuntimeError& again) {
      end_untrapped(again);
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
    end_untrapped(RuntimeError{g_state.current, g_state.location});
  }
  g_state.trap = trap_routine;
}

ErrorCode error_number() { return g_state.current; }

void set_work_in_hand(std::initializer_list<std::string_view> pieces) {
  g_state.work_in_hand = {};
  for (std::string_view piece : pieces) g_state.work_in_hand.append(piece);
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
  g_state.place = place;
  g_state.console = console;
  platform::start_host_services();
  const bool memory_for_errors = platform::host_can_spare(platform::kErrorHandlingMemory);
  // A fresh grid for every run, its route decided now.
  ProgramConsole program_console(console == RunConsole::host ? host_console_setup()
                                                             : ConsoleSetup::nowhere());
  if (!memory_for_errors) {
    // Errors are raised as exceptions, which a host this short of memory may not let be thrown:
    // the run ends before its first statement, with "Out of memory" as an untrapped error.
    start_up();
    report_untrapped(RuntimeError{err::kOutOfMemory, current_operation_place()});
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
