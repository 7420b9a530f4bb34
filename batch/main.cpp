// velnorak: converts the listings DIR1, DIR2, ... of the current directory into DIR1.TXT, ...
#include <unistd.h>

#include <string_view>

#include "batch/batch.h"
#include "platform/terminal.h"

namespace {

constexpr std::string_view kUsage = "usage: velnorak [--help | --version]\n";

constexpr std::string_view kHelp =
    "usage: velnorak [--help | --version]\n"
    "\n"
    "Run in a directory that holds the listings DIR1, DIR2, ... (no extension), velnorak\n"
    "converts each into DIR1.TXT, DIR2.TXT, ...: the three header lines are copied, and\n"
    "every record (a line that does not begin with a blank, with the continuation lines\n"
    "after it that do) becomes one line, the text from column 33 of each continuation\n"
    "line appended to the record's first line. It stops at the first missing listing.\n"
    "\n"
    "Exit status: 0 when every listing up to the first missing one was converted,\n"
    "1 when a conversion failed (a line on standard error says which and why),\n"
    "2 for a usage error.\n"
    "\n"
    "See velnorak(1) for the details.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    const std::string_view arg = argv[1];
    if (argc == 2 && arg == "--help") {
      return velnorak::platform::write_all(STDOUT_FILENO, kHelp) ? 0 : 1;
    }
    if (argc == 2 && arg == "--version") {
      return velnorak::platform::write_all(STDOUT_FILENO, "velnorak " VELNORAK_VERSION "\n") ? 0 : 1;
    }
    velnorak::platform::write_all(STDERR_FILENO, kUsage);
    return 2;
  }
  return velnorak::batch::run();
}
