/*
 * Runs one child process per directory, strictly in turn, and folds their ends into one exit
 * status or one signal. The child alone enters the directory, so the parent's relative names keep
 * their meaning from one run to the next. An ErrorLines object shared by the loop and the runs
 * decides whether a run's error output goes through a pipe and is kept until the end. Held lines
 * are written before the command ends itself by a signal, as they would otherwise be lost.
 */
#include "batch/directories.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "batch/batch.h"
#include "platform/directories.h"
#include "platform/processes.h"
#include "platform/terminal.h"
#include "runtime/program_console.h"

namespace velnorak::batch {
namespace {

// The lines for standard error, written at once or held until write_out().
class ErrorLines {
 public:
  explicit ErrorLines(bool hold) : hold_(hold) {}

  bool holding() const { return hold_; }

  void add(std::string_view bytes) {
    if (hold_) {
      try {
        // A failed append leaves held_ as it was, so the earlier lines can still go out ahead of
        // these bytes.
        held_.append(bytes);
        return;
      } catch (const std::bad_alloc&) {
        // No room to hold them: written now, in their order all the same.
        write_out();
        // From here on holding() is false, and later runs are started without a pipe.
        hold_ = false;
      }
    }
    platform::write_all(STDERR_FILENO, bytes);
  }

  // Static, with the object passed as a void pointer, so that it can serve as read_to_end's plain
  // callback.
  static void add_to(void* lines, std::string_view bytes) {
    static_cast<ErrorLines*>(lines)->add(bytes);
  }

  void write_out() {
    platform::write_all(STDERR_FILENO, held_);
    // Cleared so that the final write_out() does not repeat these lines.
    held_.clear();
  }

 private:
  bool hold_;
  std::string held_;
};

std::string directory_line(std::string_view directory, std::string_view what) {
  std::string line = "velnorak: ";
  line.append(directory).append(": ").append(what).append("\n");
  return line;
}

std::string cannot_start(std::string_view directory, int error) {
  return directory_line(directory, std::string("cannot start a run here: ") + std::strerror(error));
}

// The run's own process: the directory entered, then the run as one started there.
[[noreturn]] void run_here(const char* directory) {
  if (const int error = platform::enter_directory(directory); error != 0) {
    platform::write_all(STDERR_FILENO, cannot_start(directory, error));
    std::exit(kRunFailed);
  }
  // Exiting here keeps the child from returning into the parent's loop and starting the remaining
  // directories itself.
  std::exit(run(platform::host_file_system(), directory));
}

// SIGINT is left out: run_in_directories asks break_received() for it.
bool ends_the_command(int sig) {
  return sig == SIGTERM || sig == SIGHUP || sig == SIGQUIT || sig == SIGKILL;
}

struct RunEnd {
  int status = 0;
  int ending_signal = 0;  // the signal that ends the command after this run; 0 for none
};

RunEnd run_one(const char* directory, ErrorLines& lines) {
  // Held lines come through a pipe, read until the run has closed its end.
  int ends[2] = {-1, -1};
  const bool piped = lines.holding() && platform::make_pipe(ends);
  const pid_t pid = platform::start_child(piped ? ends[1] : -1, piped ? ends[0] : -1);
  if (pid == 0) run_here(directory);
  // Saved at once, since closing the descriptors may change errno.
  const int start_error = errno;
  // While the parent held this write end open, the read below would not reach its end.
  platform::close_descriptor(ends[1]);
  if (pid < 0) {
    platform::close_descriptor(ends[0]);
    lines.add(cannot_start(directory, start_error));
    return {kRunFailed, 0};
  }
  if (piped) {
    // Read before waiting: a child that filled the pipe would block on its write while the parent
    // waited for it to exit.
    platform::read_to_end(ends[0], ErrorLines::add_to, &lines);
    platform::close_descriptor(ends[0]);
  }
  const platform::ChildEnd end = platform::wait_child(pid);
  if (end.signal == 0) {
    // A status other than 0, 1 or 3 counts as a failure, so 127 becomes 1.
    const bool known = end.exit_status == 0 || end.exit_status == kRunFailed ||
                       end.exit_status == kNothingConverted;
    return {known ? end.exit_status : kRunFailed, 0};
  }
  if (ends_the_command(end.signal)) return {kRunFailed, end.signal};
  // Another signal, such as SIGSEGV, fails this run alone, and the loop goes on to the next
  // directory.
  lines.add(directory_line(directory, "the run was ended by " + platform::signal_name(end.signal)));
  return {kRunFailed, 0};
}

}  // namespace

int run_in_directories(std::span<const char* const> directories) {
  ErrorLines lines(directories.size() > 1 &&
                   host_console_setup().route == Console::Route::display);
  platform::catch_command_signals();
  bool any_failed = false;
  bool any_empty = false;
  int ending_signal = 0;
  for (const char* directory : directories) {
    // Asked before each start, so a signal that arrives between two runs also stops the batch.
    if (platform::ending_signal_received() != 0 || platform::break_received()) break;
    const RunEnd end = run_one(directory, lines);
    any_failed = any_failed || end.status == kRunFailed;
    any_empty = any_empty || end.status == kNothingConverted;
    if (end.ending_signal != 0) {
      ending_signal = end.ending_signal;
      break;
    }
  }
  lines.write_out();
  // The signal that ended a run comes first, then one received here, then the break.
  if (ending_signal == 0) ending_signal = platform::ending_signal_received();
  if (ending_signal == 0 && platform::break_received()) ending_signal = SIGINT;
  if (ending_signal != 0) platform::end_by_signal(ending_signal);
  // Failure outranks an empty directory: runs ending 3, 1, 0 give 1, while 3, 0 give 3.
  if (any_failed) return kRunFailed;
  return any_empty ? kNothingConverted : 0;
}

}  // namespace velnorak::batch
