/*
 * Sorts the program's arguments into one request: help, version, a conversion in directories, a
 * join of files, or a usage error. The arguments are read twice: the first pass looks for help,
 * version and --join, the second refuses bad arguments and gathers the names. The second pass
 * depends on the first, because whether a name is checked as a directory turns on --join, which
 * may come after it. The names stay in argv's own array, so the result is valid only as long as
 * that array is.
 */
#include "batch/arguments.h"

#include <cerrno>
#include <cstring>

#include "batch/error_line.h"
#include "platform/directories.h"

namespace velnorak::batch {

// The header's extern declaration gives this const external linkage, so the include must stay. The
// numbers are typed by hand: statuses 1 and 3 are kRunFailed and kNothingConverted, and DIR80 is
// kLastFileNumber, so they change together.
const std::string_view kHelpText =
    "usage: velnorak [--help | --version] [--] [DIRECTORY...]\n"
    "       velnorak --join [--] [FILE...]\n"
    "\n"
    "Joins the wrapped records of numbered text listings into one line each.\n"
    "\n"
    "velnorak works in the current directory, or in each DIRECTORY given, one\n"
    "after another. There it converts the listings DIR1, DIR2, ... up to DIR80\n"
    "(files without an extension) into DIR1.TXT, DIR2.TXT, ... and stops at the\n"
    "first number that has no listing.\n"
    "\n"
    "With --join it converts each FILE given instead, a listing of any name in\n"
    "any directory (- for standard input), or standard input when no FILE is\n"
    "given, and writes them to standard output one after another. It writes no\n"
    "file, so a listing on a read-only disc or from a pipe will do.\n"
    "\n"
    "A listing is a text file whose lines end in CR LF, or in a CR alone. One\n"
    "with an LF and no CR in its first 64 KiB has Unix line ends: its lines end\n"
    "in LF alone. In any other listing an LF is part of the line, so a listing\n"
    "that mixes CR LF and LF line ends has its LF-only lines run together, and\n"
    "it most often fails.\n"
    "\n"
    "Its first three lines are header lines, copied as they are. Then come\n"
    "records: a line that does not begin with a blank, followed by its\n"
    "continuation lines, which do. Each record becomes one line: its first line\n"
    "with the text from column 33 of each continuation line appended (columns\n"
    "and lengths count bytes). Every line written ends in CR LF; with --join,\n"
    "as the listing's own lines end.\n"
    "\n"
    "Options:\n"
    "  -h, --help     print this text\n"
    "  -V, --version  print the program's name and version\n"
    "  --join         convert each FILE to standard output, as said above\n"
    "  --             end the options: every argument after it names a\n"
    "                 directory, or with --join a FILE\n"
    "Any other argument before -- that begins with - (but - alone) is refused.\n"
    "\n"
    "Exit status:\n"
    "  0  converted: the batch ended at the first missing listing, or after DIR80\n"
    "  1  a conversion failed: a line on standard error says where and why\n"
    "  2  usage error: an unknown option, or an argument that is not a directory\n"
    "  3  no DIR1 at all: nothing to convert (the wrong directory?)\n"
    "With several directories: 1 when any failed, else 3 when any had no DIR1,\n"
    "else 0. Their lines on standard error begin with the directory's name.\n"
    "With --join: 1 when any FILE failed, else 0.\n"
    "\n"
    "See velnorak(1) (man velnorak) for the details.\n";

// VELNORAK_VERSION has to be a string literal, since it is joined to its neighbours at compile
// time.
const std::string_view kVersionText = "velnorak " VELNORAK_VERSION "\n";

namespace {

// The size test comes first so that an empty argument is not indexed; it also lets "-" through as
// a name.
bool is_option(std::string_view argument) { return argument.size() > 1 && argument[0] == '-'; }
bool asks_help(std::string_view argument) { return argument == "--help" || argument == "-h"; }
bool asks_version(std::string_view argument) { return argument == "--version" || argument == "-V"; }

void refuse_option(std::string_view argument) {
  ErrorLine()
      .text("unknown option '")
      .name(argument)
      .text("' (the options are --help or -h, --version or -V, and --join)")
      .end();
}

// The line that refuses a directory argument, after the check's errno.
void refuse_directory(std::string_view argument, int error) {
  ErrorLine line;
  line.text("'").name(argument);
  switch (error) {
    case ENOENT:
      line.text("': no such directory (give the directories that hold the listings)");
      break;
    case ENOTDIR:
      line.text("' is not a directory (run velnorak in the directory that holds the listings, "
                "give that directory, or give the file with --join)");
      break;
    default:
      line.text("': cannot enter this directory: ")
          .text(std::strerror(error))
          .text(" (give directories that velnorak can enter)");
      break;
  }
  line.end();
}

}  // namespace

CommandLine read_command_line(int argc, char** argv) {
  CommandLine line;
  // With argc 0 the count below would be -1, a huge size once cast. The default request is
  // returned instead.
  if (argc < 1) return line;
  const std::span<char*> arguments(argv + 1, static_cast<std::size_t>(argc - 1));
  bool join = false;
  for (const std::string_view argument : arguments) {
    // What follows "--" is a name, so "-- --help" asks for no help.
    if (argument == "--") break;
    if (asks_help(argument) || asks_version(argument)) {
      line.ask = asks_help(argument) ? CommandLine::Ask::help : CommandLine::Ask::version;
      return line;
    }
    join = join || argument == "--join";
  }
  // The names taken are moved up in argv, in order, over the options already read.
  std::size_t taken = 0;
  bool refused = false;
  bool options_ended = false;
  for (char* const argument : arguments) {
    const std::string_view text = argument;
    // Only the first "--" is dropped; a second one is taken as a name.
    if (!options_ended && text == "--") {
      options_ended = true;
      continue;
    }
    if (!options_ended && is_option(text)) {
      if (text != "--join") {
        refuse_option(text);
        // The loop goes on after a refusal, so one run reports every bad argument.
        refused = true;
      }
      continue;
    }
    if (!join) {
      if (const int error = platform::check_directory(argument); error != 0) {
        refuse_directory(text, error);
        refused = true;
        continue;
      }
    }
    // taken never passes the slot being read, so no unread argument is overwritten. For "--join a
    // -- b", a goes to slot 0 and b to slot 1, and taken ends at 2.
    arguments[taken++] = argument;
  }
  const std::span<const char* const> names(arguments.data(), taken);
  // A refusal outranks --join and leaves both spans empty, even when some names were good.
  if (refused) {
    line.ask = CommandLine::Ask::usage_error;
  } else if (join) {
    line.ask = CommandLine::Ask::join;
    line.files = names;
  } else {
    // ask keeps its default, convert; with no names the span is empty.
    line.directories = names;
  }
  return line;
}

}  // namespace velnorak::batch
