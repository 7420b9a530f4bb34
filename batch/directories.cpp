#include "batch/directories.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "batch/batch.h"
#include "batch/error_line.h"
#include "platform/directories.h"
#include "platform/processes.h"
#include "platform/terminal.h"
#include "runtime/fixed_text.h"
#include "runtime/program_console.h"

namespace velnorak::batch {
namespace {

// The lines for standard error, written at once or held until write_out(). Held in the C heap,
// whose refusal is a null pointer rather than an exception that would itself need memory.
class ErrorLines {
 public:
  explicit ErrorLines(bool hold) : hold_(hold) {}
  ~ErrorLines() { std::free(held_); }
  ErrorLines(const ErrorLines&) = delete;
  ErrorLines& operator=(const ErrorLines&) = delete;

  bool holding() const { return hold_; }

  void add(std::string_view bytes) {
    if (hold_ && !hold(bytes)) {
      // No room to hold them: written now, in their order all the same.
      write_out();
      hold_ = false;
    }
    if (!hold_) platform::write_all(STDERR_FILENO, bytes);
  }

  // Static, with the object passed as a void pointer, so that it can serve as read_to_end's plain
  // callback.
  static void add_to(void* lines, std::string_view bytes) {
    static_cast<ErrorLines*>(lines)->add(bytes);
  }

  void write_out() {
    platform::write_all(STDERR_FILENO, {held_, size_});
    size_ = 0;
  }

 private:
  bool hold(std::string_view bytes) {
    if (bytes.empty()) return true;
    if (bytes.size() > capacity_ - size_) {
      const std::size_t capacity = std::max({2 * capacity_, size_ + bytes.size(), kFirstRoom});
      void* grown = std::realloc(held_, capacity);
      if (grown == nullptr) return false;
      held_ = static_cast<char*>(grown);
      capacity_ = capacity;
    }
    std::memcpy(held_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
    return true;
  }

  static constexpr std::size_t kFirstRoom = 4096;
  bool hold_;
  char* held_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// A line about the run of `directory`, which it names first.
ErrorLine& about(ErrorLine& line, std::string_view directory) {
  return line.name(directory).text(": ");
}

void cannot_start(ErrorLine&& line, std::string_view directory, int error) {
  about(line, directory).text("cannot start a run here: ").text(std::strerror(error)).end();
}

// The run's own process: the directory entered, then the run as one started there.
[[noreturn]] void run_here(const char* directory) {
  if (const int error = platform::enter_directory(directory); error != 0) {
    cannot_start(ErrorLine(), directory, error);
    std::exit(kRunFailed);
  }
  // The run's lines name the directory first, escaped as every name in them is. A directory that
  // could be entered has a name shorter than the host's longest path.
  FixedText<4 * PATH_MAX> place;
  place.append_escaped(directory);
  std::exit(run(platform::host_file_system(), place.view()));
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
  const int start_error = errno;
  platform::close_descriptor(ends[1]);
  if (pid < 0) {
    platform::close_descriptor(ends[0]);
    cannot_start(ErrorLine(ErrorLines::add_to, &lines), directory, start_error);
    return {kRunFailed, 0};
  }
  if (piped) {
    platform::read_to_end(ends[0], ErrorLines::add_to, &lines);
    platform::close_descriptor(ends[0]);
  }
  const platform::ChildEnd end = platform::wait_child(pid);
  if (end.signal == 0) {
    const bool known = end.exit_status == 0 || end.exit_status == kRunFailed ||
                       end.exit_status == kNothingConverted;
    return {known ? end.exit_status : kRunFailed, 0};
  }
  if (ends_the_command(end.signal)) return {kRunFailed, end.signal};
  ErrorLine line(ErrorLines::add_to, &lines);
  about(line, directory).text("the run was ended by ");
  if (const platform::SignalName name = platform::signal_name(end.signal);
      !name.abbreviation.empty()) {
    line.text("SIG").text(name.abbreviation);
    if (!name.description.empty()) line.text(" (").text(name.description).text(")");
  } else {
    FixedText<12> number;
    number.append_number(static_cast<std::uint32_t>(end.signal));
    line.text(number.view());
  }
  line.end();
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
