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
};

ErrorState g_state;

void write_stderr_line(std::string_view work, ErrorCode code) {
  FixedText<256> line("velnorak: ");
  if (!work.empty()) line.append(work).append(": ");
  line.append(error_text(code)).append(" (error ").append_number(code).append(")\n");
  std::string_view rest = line.view();
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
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
int last_steps(int exit_status) {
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
  if (status != 0) {
    const bool trap_failed = exit_status != 0 && g_state.trapped != err::kNone;
    write_stderr_line(g_state.work_in_hand.view(), trap_failed ? g_state.trapped : g_state.first_untrapped);
  }
  g_state.current = err::kNone;
  return status;
}

// Steps 2 to 6 of the end, with the current error number as it stands.
[[noreturn]] void finish(int exit_status) {
  for (;;) {
    g_state.in_trap = true;
    try {
      with_memory_errors([] { channels().close_all(); });
      break;
    } catch (const RuntimeError& e) {
      report_untrapped(e);  // then the channels still open are closed
    }
  }
  throw ProgramExit{last_steps(exit_status)};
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
  g_state.console_input = platform::is_terminal(STDIN_FILENO) && platform::is_terminal(STDOUT_FILENO);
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

int run_program(Routine entry, platform::FileSystem& fs) {
  g_state = ErrorState{};
  platform::start_host_services();
  const bool memory_for_errors = platform::host_can_spare(platform::kErrorHandlingMemory);
  ProgramConsole program_console;  // a fresh grid for every run, its route decided now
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
