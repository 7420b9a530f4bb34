// velnorak: converts the listings DIR1, DIR2, ... of the current directory, or of each directory
// given, into DIR1.TXT, ...
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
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
  std::string message = "velnorak: cannot write to standard output: ";
  message += std::strerror(errno);
  message += '\n';
  velnorak::platform::write_all(STDERR_FILENO, message);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using velnorak::batch::CommandLine;
  try {
    // replaced by the option reading
    if (argc >= 2 && std::string_view(argv[1]) == "--join") {
      return velnorak::batch::join_listings({argv + 2, argv + argc});
    }
    const CommandLine line = velnorak::batch::read_command_line(argc, argv);
    switch (line.ask) {
      case CommandLine::Ask::help:
        return print(velnorak::batch::kHelpText);
      case CommandLine::Ask::version:
        return print(velnorak::batch::kVersionText);
      case CommandLine::Ask::usage_error:
        for (const std::string& refusal : line.refusals) {
          velnorak::platform::write_all(STDERR_FILENO, refusal);
        }
        return kUsageError;
      case CommandLine::Ask::convert:
        break;
    }
    if (line.directories.empty()) return velnorak::batch::run(velnorak::platform::host_file_system());
    return velnorak::batch::run_in_directories(line.directories);
  } catch (const std::bad_alloc&) {
    // The run turns every refusal into its error; this is the last guard that the process
    // never ends by an exception that nothing caught.
    velnorak::platform::write_all(STDERR_FILENO, "velnorak: Out of memory (error 7)\n");
    return 1;
  }
}
