/*
 * Sorts the arguments in two walks over argv. The first looks for --help or --version ahead of
 * "--" and returns as soon as it meets one; the second checks each argument and files it as a
 * directory or as a finished refusal line. Nothing is printed here, so the caller gets every
 * refusal at once, and a single refusal turns the whole request into a usage error.
 */
#include "batch/arguments.h"

#include <cerrno>
#include <cstring>

#include "platform/directories.h"

namespace velnorak::batch {

// The header's extern declaration gives this const external linkage. The limit of 80 and the exit
// statuses are written out by hand, so a change to kLastFileNumber or to the status constants has
// to be made here too.
const std::string_view kHelpText =
    "usage: velnorak [--help | --version] [--] [DIRECTORY...]\n"
    "\n"
    "Joins the wrapped records of numbered text listings into one line each.\n"
    "\n"
    "velnorak works in the current directory, or in each DIRECTORY given, one\n"
    "after another. There it converts the listings DIR1, DIR2, ... up to DIR80\n"
    "(files without an extension) into DIR1.TXT, DIR2.TXT, ... and stops at the\n"
    "first number that has no listing.\n"
    "\n"
    "A listing is a text file whose lines end in CR LF, or in LF alone (Unix\n"
    "line ends). Its first three lines are header lines, copied as they are.\n"
    "Then come records: a line that does not begin with a blank, followed by\n"
    "its continuation lines, which do. Each record becomes one line: its first\n"
    "line with the text from column 33 of each continuation line appended\n"
    "(columns and lengths count bytes). Every line written ends in CR LF.\n"
    "\n"
    "Options:\n"
    "  --help     print this text\n"
    "  --version  print the program's name and version\n"
    "  --         end the options: every argument after it names a directory\n"
    "Any other argument before -- that begins with - (but - alone) is refused.\n"
    "\n"
    "Exit status:\n"
    "  0  converted: the batch ended at the first missing listing, or after DIR80\n"
    "  1  a conversion failed: a line on standard error says where and why\n"
    "  2  usage error: an unknown option, or an argument that is not a directory\n"
    "  3  no DIR1 at all: nothing to convert (the wrong directory?)\n"
    "With several directories: 1 when any failed, else 3 when any had no DIR1,\n"
    "else 0. Their lines on standard error begin with the directory's name.\n"
    "\n"
    "See velnorak(1) (man velnorak) for the details.\n";

// VELNORAK_VERSION must expand to a string literal, since it is joined to its neighbours by
// literal concatenation.
const std::string_view kVersionText = "velnorak " VELNORAK_VERSION "\n";

namespace {

std::string quoted(std::string_view argument) {
  std::string text = "'";
  text.append(argument).append("'");
  return text;
}

// The line that refuses a directory argument, after the check's errno.
std::string directory_refusal(std::string_view argument, int error) {
  std::string line = "velnorak: " + quoted(argument);
  switch (error) {
    case ENOENT:
      line += ": no such directory (give the directories that hold the listings)";
      break;
    case ENOTDIR:
      line += " is not a directory (run velnorak in the directory that holds the listings, "
              "or give that directory)";
      break;
    // Other errors, EACCES for example, carry the system's own text.
    default:
      line.append(": cannot enter this directory: ").append(std::strerror(error));
      line += " (give directories that velnorak can enter)";
      break;
  }
  return line + "\n";
}

// The size test lets "-" and an empty argument through as directory names, and keeps argument[0]
// from being read when there is none. "--" passes as an option here, so callers must test for it
// first.
bool is_option(std::string_view argument) { return argument.size() > 1 && argument[0] == '-'; }

}  // namespace

CommandLine read_command_line(int argc, const char* const* argv) {
  CommandLine line;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    // After "--" even --help names a directory.
    if (argument == "--") break;
    if (argument == "--help" || argument == "--version") {
      line.ask = argument == "--help" ? CommandLine::Ask::help : CommandLine::Ask::version;
      // Refusals are still empty here: "-x --help" prints the help and does not complain about -x.
      return line;
    }
  }
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    // Just the first "--" ends the options; a second one is checked as a directory named "--".
    if (!options_ended && argument == "--") {
      options_ended = true;
    } else if (!options_ended && is_option(argument)) {
      line.refusals.push_back("velnorak: unknown option " + quoted(argument) +
                              " (the options are --help and --version)\n");
    } else if (const int error = platform::check_directory(argv[i]); error != 0) {
      line.refusals.push_back(directory_refusal(argument, error));
    } else {
      // The pointer from argv is kept, not a copy, so it is valid only as long as argv is.
      line.directories.push_back(argv[i]);
    }
  }
  // Good directories may be in the list as well, but with "good -x" the caller converts none of
  // them.
  if (!line.refusals.empty()) line.ask = CommandLine::Ask::usage_error;
  return line;
}

}  // namespace velnorak::batch
