// The command line: --help and --version, the directories to convert in, and the arguments it
// refuses. Every argument before "--" that begins with '-' (but "-" alone) is an option; every
// other names a directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velnorak::batch {

struct CommandLine {
  enum class Ask { convert, help, version, usage_error };
  Ask ask = Ask::convert;
  // In the order given; none for the current directory.
  std::vector<const char*> directories;
  // A usage error's lines for standard error, one for each argument refused, in order.
  std::vector<std::string> refusals;
};

// --help or --version, the first of them, wins before any other argument is looked at; else
// each unknown option and each argument that is not a directory that can be entered is refused.
CommandLine read_command_line(int argc, const char* const* argv);

extern const std::string_view kHelpText;
extern const std::string_view kVersionText;

}  // namespace velnorak::batch
