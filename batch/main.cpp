// velnorak: converts the listings DIR1, DIR2, ... of the current directory into DIR1.TXT, ...
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "batch/batch.h"
#include "platform/terminal.h"

namespace {

constexpr std::string_view kUsage = "usage: velnorak [--help | --version]\n";

constexpr std::string_view kHelp =
    "usage: velnorak [--help | --version]\n"
    "\n"
    "Run with no arguments in a directory that holds the listings DIR1, DIR2, ...\n"
    "(files without an extension), velnorak converts each into DIR1.TXT,\n"
    "DIR2.TXT, ...: the three header lines are copied, and every record (a line\n"
    "that does not begin with a blank, with the continuation lines after it that\n"
    "do) becomes one line, the text from column 33 of each continuation line\n"
    "appended to the record's first line. It stops at the first missing listing.\n"
    "\n"
    "Exit status: 0 when every listing up to the first missing one was converted,\n"
    "1 when a conversion failed (a line on standard error says which and why),\n"
    "2 for a usage error.\n"
    "\n"
    "See velnorak(1) (man velnorak) for the details.\n";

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
  if (argc > 1) {
    const std::string_view arg = argv[1];
    if (argc == 2 && arg == "--help") {
      return print(kHelp);
    }
    if (argc == 2 && arg == "--version") {
      return print("velnorak " VELNORAK_VERSION "\n");
    }
    velnorak::platform::write_all(STDERR_FILENO, kUsage);
    return 2;
  }
  try {
    return velnorak::batch::run(velnorak::platform::host_file_system());
  } catch (const std::bad_alloc&) {
    // The run turns every refusal into its error; this is the last guard that the process
    // never ends by an exception that nothing caught.
    velnorak::platform::write_all(STDERR_FILENO, "velnorak: Out of memory (error 7)\n");
    return 1;
  }
}
