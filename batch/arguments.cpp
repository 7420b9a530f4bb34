#include "batch/arguments.h"

#include <cerrno>
#include <cstring>

#include "platform/directories.h"

namespace velnorak::batch {

const std::string_view kHelpText =
    "usage: velnorak [--help | --version] [--] [DIRECTORY...]\n"
    "\n"
    "velnorak works in the current directory, or in each DIRECTORY given in turn.\n"
    "It converts the listings DIR1, DIR2, ... up to DIR80 found there (files\n"
    "without an extension) into DIR1.TXT, DIR2.TXT, ... and stops at the first\n"
    "missing one.\n"
    "\n"
    "A listing has three header lines, then records: a line that does not begin\n"
    "with a blank, followed by the continuation lines after it, which do. The\n"
    "header lines are copied; each record becomes one line, its first line with\n"
    "the text from column 33 of each continuation line appended. A listing's lines\n"
    "end in CR LF, or all in LF alone; every line written ends in CR LF.\n"
    "\n"
    "An argument before -- that begins with - is an option; -- ends the options.\n"
    "\n"
    "Exit status:\n"
    "  0  every listing up to the first missing one was converted\n"
    "  1  a conversion failed (a line on standard error says which and why)\n"
    "  2  usage error: an unknown option, or an argument that is not a directory\n"
    "  3  no DIR1 at all: nothing to convert\n"
    "With several directories: 1 when any run failed, else 3 when any had no\n"
    "DIR1, else 0.\n"
    "\n"
    "See velnorak(1) (man velnorak) for the details.\n";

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
    default:
      line.append(": cannot enter this directory: ").append(std::strerror(error));
      line += " (give directories that velnorak can enter)";
      break;
  }
  return line + "\n";
}

bool is_option(std::string_view argument) { return argument.size() > 1 && argument[0] == '-'; }

}  // namespace

CommandLine read_command_line(int argc, const char* const* argv) {
  CommandLine line;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--") break;
    if (argument == "--help" || argument == "--version") {
      line.ask = argument == "--help" ? CommandLine::Ask::help : CommandLine::Ask::version;
      return line;
    }
  }
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (!options_ended && argument == "--") {
      options_ended = true;
    } else if (!options_ended && is_option(argument)) {
      line.refusals.push_back("velnorak: unknown option " + quoted(argument) +
                              " (the options are --help and --version)\n");
    } else if (const int error = platform::check_directory(argv[i]); error != 0) {
      line.refusals.push_back(directory_refusal(argument, error));
    } else {
      line.directories.push_back(argv[i]);
    }
  }
  if (!line.refusals.empty()) line.ask = CommandLine::Ask::usage_error;
  return line;
}

}  // namespace velnorak::batch
