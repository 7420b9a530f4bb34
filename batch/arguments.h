// The command line: --help and --version, the directories to convert in or, with --join, the
// listings to convert to standard output, and the arguments it refuses. Every argument before
// "--" that begins with '-' (but "-" alone) is an option; every other names a directory, or with
// --join a listing (a FILE).
#pragma once

#include <span>
#include <string_view>

namespace velnorak::batch {

struct CommandLine {
  enum class Ask { convert, join, help, version, usage_error };
  Ask ask = Ask::convert;
  // convert: the directories in the order given, none for the current directory.
  std::span<const char* const> directories;
  // join: the FILE arguments in the order given ("-" for standard input), none for standard
  // input.
  std::span<const char* const> files;
};

// --help (-h) or --version (-V), the first of them, wins before any other argument is looked
// at; else each unknown option and, without --join, each argument that is not a directory that
// can be entered is refused with a line of its own on standard error, in order, and the ask is
// usage_error. Asks the host for no memory: the directories or files are gathered, in order, at
// the front of argv's arguments, which the spans then show.
CommandLine read_command_line(int argc, char** argv);

extern const std::string_view kHelpText;
extern const std::string_view kVersionText;

}  // namespace velnorak::batch
