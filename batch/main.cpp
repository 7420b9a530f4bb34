// velnorak: converts the listings DIR1, DIR2, ... of the current directory, or of each directory
// given, into DIR1.TXT, ...; or, with --join, the listings given to standard output.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>

#include "batch/arguments.h"
#include "batch/batch.h"
#include "batch/directories.h"
#include "batch/join.h"
#include "platform/terminal.h"

namespace {

constexpr int kUsageError = 2;

// Writes `text` to standard output; a write that fails is reported and makes the exit status 1.
int print(std::string_view text) {
  if (velnorak::platform::write_all(STDOUT_FILENO, text)) return 0;
  velnorak::platform::write_pieces(
      STDERR_FILENO, {"velnorak: cannot write to standard output: ", std::strerror(errno), "\n"});
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using velnorak::batch::CommandLine;
  try {
    const CommandLine line = velnorak::batch::read_command_line(argc, argv);
    switch (line.ask) {
      case CommandLine::Ask::help:
        return print(velnorak::batch::kHelpText);
      case CommandLine::Ask::version:
        return print(velnorak::batch::kVersionText);
      case CommandLine::Ask::usage_error:
        return kUsageError;
      case CommandLine::Ask::join:
        return velnorak::batch::join_listings(line.files);
      case CommandLine::Ask::convert:
        break;
    }
    if (line.directories.empty()) return velnorak::batch::run(velnorak::platform::host_file_system());
    return velnorak::batch::run_in_directories(line.directories);
  } catch (const std::bad_alloc&) {
    // Nothing on the way here asks for memory that throws when refused; this is the last guard
    // that the process never ends by an exception that nothing caught.
    velnorak::platform::write_all(STDERR_FILENO, "velnorak: Out of memory (error 7)\n");
    return 1;
  }
}
