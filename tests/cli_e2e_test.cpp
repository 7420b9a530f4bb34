// The command line and the user's documentation: --help and --version, the installed layout, and
// the manual page agreeing with what the program really does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "batch/arguments.h"
#include "listings.h"
#include "program_fixture.h"
#include "runtime/errors.h"

namespace velnorak::testing {
namespace {

using batch::CommandLine;
using batch::read_command_line;

const std::string kUsageLine = "usage: velnorak [--help | --version]";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct Command {
  int status = -1;
  std::string output;  // standard output and standard error together
};

// Runs a shell command line and collects what it wrote.
Command run_command(const std::string& command_line) {
  Command c;
  FILE* p = ::popen((command_line + " 2>&1").c_str(), "r");
  if (p == nullptr) return c;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) c.output.append(buf, n);
  const int w = ::pclose(p);
  c.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
  return c;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

const std::vector<std::string>& manual_lines() {
  static const std::vector<std::string> lines = lines_of(read_file(VELNORAK_MANUAL));
  return lines;
}

// The source lines of the section that begins with `.SH heading`, up to the next one.
std::vector<std::string> manual_section(const std::string& heading) {
  std::vector<std::string> section;
  bool in = false;
  for (const std::string& line : manual_lines()) {
    if (line.rfind(".SH ", 0) == 0) {
      in = line == ".SH " + heading;
    } else if (in) {
      section.push_back(line);
    }
  }
  return section;
}

// The bodies of the .EX ... .EE blocks of a section, in order.
std::vector<std::vector<std::string>> examples_in(const std::vector<std::string>& section) {
  std::vector<std::vector<std::string>> blocks;
  bool in = false;
  for (const std::string& line : section) {
    if (line == ".EX") {
      blocks.emplace_back();
      in = true;
    } else if (line == ".EE") {
      in = false;
    } else if (in) {
      blocks.back().push_back(line);
    }
  }
  return blocks;
}

// A line of the page as it reads: the escapes for a minus, a quote and no hyphenation undone.
std::string as_read(std::string line) {
  const std::pair<std::string_view, std::string_view> escapes[] = {
      {"\\-", "-"}, {"\\(aq", "'"}, {"\\%", ""}, {"\\e", "\\"}};
  for (const auto& [escape, text] : escapes) {
    for (std::size_t at; (at = line.find(escape)) != std::string::npos;) {
      line.replace(at, escape.size(), text);
    }
  }
  return line;
}

std::string joined(const std::vector<std::string>& lines, std::size_t from = 0) {
  std::string text;
  for (std::size_t i = from; i < lines.size(); ++i) text += as_read(lines[i]) + "\n";
  return text;
}

TEST(CommandLine, VersionIsTheProjectVersion) {
  ScratchDir dir;
  const RunResult r = dir.run(with_args({"--version"}));
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "velnorak " VELNORAK_VERSION "\n");
  EXPECT_EQ(r.err, "");
}

TEST(CommandLine, HelpStartsWithTheUsageFitsATerminalAndPointsToTheManual) {
  ScratchDir dir;
  const RunResult help = dir.run(with_args({"--help"}));
  ASSERT_EQ(help.exit_status, 0);
  EXPECT_EQ(help.err, "");
  const std::vector<std::string> lines = lines_of(help.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), kUsageLine + " [--] [DIRECTORY...]");
  for (const std::string& line : lines) EXPECT_LE(line.size(), 79u) << line;
  EXPECT_NE(help.out.find("velnorak(1)"), std::string::npos);
}

TEST(CommandLine, HelpSaysWhereItWorksWhatAListingIsAndEveryExitStatus) {
  ScratchDir dir;
  RunOptions o;
  o.args = {"--help"};
  const std::string help = dir.run(o).out;
  // A user's first questions, each in words a user would look for.
  for (const char* said : {"current directory", "DIRECTORY", "DIR1", "DIR80", "DIR1.TXT",
                           "header lines", "column 33", "CR LF", "LF alone"}) {
    EXPECT_NE(help.find(said), std::string::npos) << said;
  }
  // One line for each exit status, in order, under its heading.
  const std::vector<std::string> lines = lines_of(help);
  const auto heading = std::find(lines.begin(), lines.end(), "Exit status:");
  ASSERT_NE(heading, lines.end());
  ASSERT_GE(lines.end() - heading, 5);
  for (int status = 0; status <= 3; ++status) {
    EXPECT_EQ(heading[status + 1].rfind("  " + std::to_string(status) + "  ", 0), 0u)
        << heading[status + 1];
  }
}

TEST(CommandLine, HelpOrVersionWinsBeforeAnyOtherArgumentIsLookedAt) {
  struct Case {
    std::vector<std::string> args;
    bool help;
  };
  const Case cases[] = {
      {{"--help"}, true},
      {{"--version"}, false},
      {{"--help", "--version"}, true},
      {{"--version", "--help"}, false},
      {{"-x", "MISSING", "--help"}, true},  // refusable arguments are not looked at
      {{"DIR1", "--version", "-x"}, false},
      {{"-h"}, true},
      {{"-V"}, false},
      {{"-h", "--version"}, true},
      {{"-V", "--help"}, false},
      {{"--join", "--help"}, true},  // over --join too, wherever it stands
      {{"--join", "DIR1", "-V"}, false},
      {{"-h", "--join", "-x", "MISSING"}, true},
  };
  ScratchDir dir;
  RunOptions o;
  o.args = {"--help"};
  const std::string help = dir.run(o).out;
  o.args = {"--version"};
  const std::string version = dir.run(o).out;
  ASSERT_NE(help, version);
  for (const Case& c : cases) {
    ScratchDir listings;
    listings.write("DIR1", "h1\r\nh2\r\nh3\r\nR\r\n");
    o.args = c.args;
    const RunResult r = listings.run(o);
    const std::string args = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.exit_status, 0) << args;
    EXPECT_EQ(r.out, c.help ? help : version) << args;
    EXPECT_EQ(r.err, "") << args;
    EXPECT_EQ(listings.entries(), std::vector<std::string>{"DIR1"}) << args;
  }
}

TEST(CommandLine, HelpNamesTheShortOptionsJoinAndWhatBecomesOfEachKindOfLineEnd) {
  ScratchDir dir;
  const RunResult help = dir.run(with_args({"-h"}));
  ASSERT_EQ(help.exit_status, 0);
  const std::vector<std::string> lines = lines_of(help.out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "       velnorak --join [--] [FILE...]");
  for (const char* said : {"  -h, --help ", "  -V, --version ", "  --join ", "- for standard input",
                           "CR alone", "LF alone", "first 64 KiB",
                           "mixes CR LF and LF line ends has its LF-only lines run together",
                           "With --join: 1 when any FILE failed, else 0."}) {
    EXPECT_NE(help.out.find(said), std::string::npos) << said;
  }
}

// The lines that refuse arguments, as the program writes them.
std::string unknown_option(const std::string& option) {
  return "velnorak: unknown option '" + option +
         "' (the options are --help or -h, --version or -V, and --join)\n";
}
std::string no_such_directory(const std::string& name) {
  return "velnorak: '" + name +
         "': no such directory (give the directories that hold the listings)\n";
}

TEST(CommandLine, UnknownOptionsAreRefusedWithJoinTooButItsFilesAreNotLookedAt) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--join", "-x"}, unknown_option("-x")},
      {{"-x", "--join"}, unknown_option("-x")},  // --join is an option wherever it stands
      {{"--join", "-x", "MISSING", "DIR1", "--y"}, unknown_option("-x") + unknown_option("--y")},
      {{"--join=FILE"}, unknown_option("--join=FILE")},
      {{"-hV"}, unknown_option("-hV")},  // options are not run together
      {{"--", "--join"}, no_such_directory("--join")},  // after --, a name
      {{"--", "-h"}, no_such_directory("-h")},
      {{"MISSING", "--", "--join"}, no_such_directory("MISSING") + no_such_directory("--join")},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    dir.write("DIR1", "h1\r\nh2\r\nh3\r\nR\r\n");
    RunOptions o;
    o.args = c.args;
    const RunResult r = dir.run(o);
    const std::string args = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.exit_status, 2) << args;
    EXPECT_EQ(r.err, c.err) << args;
    EXPECT_EQ(r.out, "") << args;
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"DIR1"}) << args;
  }
}

TEST(CommandLine, JoinTakesEveryOtherArgumentAsAFileAndNoneAsADirectory) {
  // What the join converter then makes of them is its own affair: here, that none is refused as
  // the command line's, that no batch is run and that no file is written.
  const std::vector<std::vector<std::string>> cases = {
      {"--join"},
      {"--join", "-"},
      {"--join", "DIR1"},
      {"DIR1", "--join"},
      {"--join", "MISSING", "SUB"},  // neither a listing nor one: no directory check
      {"--join", "--", "-x"},         // after --, a FILE, whatever it begins with
      {"--join", "--", "--help"},
  };
  for (const std::vector<std::string>& args : cases) {
    ScratchDir dir;
    dir.write("DIR1", "h1\r\nh2\r\nh3\r\nR\r\n");
    std::filesystem::create_directory(dir.file("SUB"));
    RunOptions o;
    o.args = args;
    const RunResult r = dir.run(o);
    const std::string shown = ::testing::PrintToString(args);
    EXPECT_NE(r.exit_status, 2) << shown << ": " << r.err;
    EXPECT_EQ(r.signal, 0) << shown;
    for (const char* refusal : {"unknown option", "no such directory", "is not a directory"}) {
      EXPECT_EQ(r.err.find(refusal), std::string::npos) << shown << ": " << r.err;
    }
    EXPECT_EQ(r.out.find("Processing"), std::string::npos) << shown << ": no batch is run";
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"DIR1", "SUB"})) << shown;
  }
}

// Runs read_command_line() on `args` (after the program's name) with standard error caught.
struct ReadLine {
  CommandLine line;
  std::vector<char*> argv;
  std::string err;
};
ReadLine read_line(std::vector<std::string>& args) {
  ReadLine read;
  static char name[] = "velnorak";
  read.argv.push_back(name);
  for (std::string& a : args) read.argv.push_back(a.data());
  read.argv.push_back(nullptr);
  std::FILE* caught = std::tmpfile();
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(::fileno(caught), STDERR_FILENO);
  read.line = read_command_line(static_cast<int>(read.argv.size() - 1), read.argv.data());
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::rewind(caught);
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, caught)) > 0;) read.err.append(buf, n);
  std::fclose(caught);
  return read;
}

TEST(CommandLine, FilesAndDirectoriesAreTheArgumentsThemselvesInTheOrderGiven) {
  using Ask = CommandLine::Ask;
  struct Case {
    std::vector<std::string> args;
    Ask ask;
    std::vector<std::string> names;  // the files or directories, in order
  };
  const Case cases[] = {
      {{}, Ask::convert, {}},
      {{"--"}, Ask::convert, {}},
      {{"/", "."}, Ask::convert, {"/", "."}},
      {{"--", "."}, Ask::convert, {"."}},
      {{"--join"}, Ask::join, {}},
      {{"--join", "-"}, Ask::join, {"-"}},
      {{"A", "--join", "-", "B"}, Ask::join, {"A", "-", "B"}},
      {{"--join", "A", "--", "-x", "--join", "-"}, Ask::join, {"A", "-x", "--join", "-"}},
      {{"--join", "--join", "A"}, Ask::join, {"A"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    std::vector<const char*> given;  // the strings of argv, before it is read
    for (std::string& a : args) given.push_back(a.data());
    const ReadLine read = read_line(args);
    const std::string shown = ::testing::PrintToString(c.args);
    EXPECT_EQ(read.line.ask, c.ask) << shown;
    EXPECT_EQ(read.err, "") << shown;
    const auto names = c.ask == Ask::join ? read.line.files : read.line.directories;
    EXPECT_TRUE((c.ask == Ask::join ? read.line.directories : read.line.files).empty()) << shown;
    ASSERT_EQ(names.size(), c.names.size()) << shown;
    for (std::size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(std::string(names[i]), c.names[i]) << shown;
      // Not a copy: the very string of argv.
      EXPECT_NE(std::find(given.begin(), given.end(), names[i]), given.end()) << shown;
    }
  }
}

TEST(CommandLine, OutputThatCannotBeWrittenIsReportedAndFails) {
  struct Case {
    const char* name;
    void (*prepare)();
  };
  const Case cases[] = {
      {"a full device", [] {
         const int fd = ::open("/dev/full", O_WRONLY);
         ::dup2(fd, STDOUT_FILENO);
         ::close(fd);
       }},
      {"a closed descriptor", [] { ::close(STDOUT_FILENO); }},
  };
  for (const Case& c : cases) {
    for (const char* arg : {"--help", "--version"}) {
      ScratchDir dir;
      RunOptions o;
      o.args = {arg};
      o.in_child = c.prepare;
      const RunResult r = dir.run(o);
      EXPECT_EQ(r.exit_status, 1) << arg << " to " << c.name;
      EXPECT_EQ(r.err.rfind("velnorak: cannot write to standard output: ", 0), 0u) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
  }
}

TEST(Install, PutsTheProgramAndItsCompressedManualPageUnderThePrefix) {
  ScratchDir prefix;
  const Command install = run_command(quoted(VELNORAK_CMAKE) + " --install " +
                                      quoted(VELNORAK_BUILD_DIR) + " --prefix " +
                                      quoted(prefix.path()));
  ASSERT_EQ(install.status, 0) << install.output;
  // Only these: the Debian package's own files go into the package alone.
  std::set<std::string> installed;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(prefix.path())) {
    if (!entry.is_directory()) installed.insert(entry.path().lexically_relative(prefix.path()));
  }
  EXPECT_EQ(installed, (std::set<std::string>{"bin/velnorak", "share/man/man1/velnorak.1.gz"}));

  const Command version = run_command(quoted(prefix.file("bin/velnorak")) + " --version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.output, "velnorak " VELNORAK_VERSION "\n");

  // As gzip -9n makes it: deflate, no file name or other header field, no time, and the flag of
  // the highest level, so that the same page always gives the same bytes.
  const std::string page = prefix.file("share/man/man1/velnorak.1.gz");
  const std::string packed = read_file(page);
  ASSERT_GE(packed.size(), 18u);
  EXPECT_EQ(packed.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03", 10));
  const Command unpacked = run_command("gzip -dc " + quoted(page));
  EXPECT_EQ(unpacked.status, 0);
  EXPECT_EQ(unpacked.output, read_file(VELNORAK_MANUAL));
}

TEST(Configure, GoogleTestIsNeededOnlyWhenTheTestsAreAskedFor) {
  // A machine without GoogleTest, as CMake sees it when told not to look for the package.
  struct Case {
    const char* tests;  // the value of VELNORAK_TESTS given, or none
    int status;
    const char* said;  // in the configure output
  };
  const Case cases[] = {
      {nullptr, 0, "GoogleTest not found: the tests are not built (the program is)"},
      {"AUTO", 0, "GoogleTest not found: the tests are not built (the program is)"},
      {"ON", 1, "VELNORAK_TESTS is ON, but GoogleTest was not found"},
  };
  for (const Case& c : cases) {
    const std::string label = c.tests ? c.tests : "not given";
    ScratchDir build;
    std::string line = quoted(VELNORAK_CMAKE) + " -S " + quoted(VELNORAK_SOURCE_DIR) + " -B " +
                       quoted(build.path()) + " -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON";
    if (c.tests) line += std::string(" -DVELNORAK_TESTS=") + c.tests;
    const Command configure = run_command(line);
    EXPECT_EQ(configure.status, c.status) << label << "\n" << configure.output;
    // CMake wraps the lines of an error; the message is compared with its blanks run together.
    const std::string output = std::regex_replace(configure.output, std::regex(R"(\s+)"), " ");
    EXPECT_NE(output.find(c.said), std::string::npos) << label << "\n" << configure.output;
    // No test is made: the tests' folder is not configured.
    EXPECT_FALSE(build.exists("tests")) << label;
    if (c.status == 0) {
      EXPECT_TRUE(build.exists("Makefile") || build.exists("build.ninja")) << label;
    }
  }
}

TEST(ManualPage, TitleAndOptionsCarryTheProjectVersionAndADate) {
  ASSERT_FALSE(manual_lines().empty());
  const std::string& title = manual_lines().front();
  EXPECT_TRUE(std::regex_match(title, std::regex(R"(\.TH VELNORAK 1 \d{4}-\d{2}-\d{2} "velnorak )"
                                                 VELNORAK_VERSION R"(" "User Commands")")))
      << title;
  // What --version prints, as the page quotes it.
  const std::vector<std::string> options = manual_section("OPTIONS");
  EXPECT_NE(std::find(options.begin(), options.end(),
                      ".RB \\(lq \"velnorak " VELNORAK_VERSION "\" \\(rq"),
            options.end());
  // Nothing of the template is left unfilled.
  for (const std::string& line : manual_lines()) {
    EXPECT_FALSE(std::regex_search(line, std::regex("@[A-Za-z_]+@"))) << line;
  }
}

TEST(ManualPage, FormatsWithoutWarnings) {
  if (run_command("command -v groff").status != 0) {
    GTEST_SKIP() << "groff is not installed (Debian: groff-base)";
  }
  const Command c = run_command("groff -man -ww -z " + quoted(VELNORAK_MANUAL));
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(c.output, "");
}

TEST(ManualPage, DiagnosticsGiveTheProgramsOwnTextsAndNumbers) {
  // Each entry is ".TP", ".B <text>", then a line that begins "(<number>) ".
  const std::vector<std::string> section = manual_section("DIAGNOSTICS");
  std::map<int, std::string> documented;
  for (std::size_t i = 0; i + 2 < section.size(); ++i) {
    if (section[i] != ".TP" || section[i + 1].rfind(".B ", 0) != 0) continue;
    const std::string& first = section[i + 2];
    const std::size_t close = first.find(") ");
    ASSERT_TRUE(first.rfind("(", 0) == 0 && close != std::string::npos) << first;
    const int number = std::stoi(first.substr(1, close - 1));
    documented[number] = section[i + 1].substr(3);
  }
  for (const auto& [number, text] : documented) {
    EXPECT_EQ(text, error_text(static_cast<ErrorCode>(number))) << "error " << number;
  }
  // Every error that a run of the batch can end with is explained.
  const std::set<int> reachable = {5, 14, 53, 55, 57, 61, 62, 64, 67, 68, 70, 75, 76};
  for (int number : reachable) EXPECT_TRUE(documented.count(number)) << "error " << number;
}

TEST(ManualPage, ExamplesShowWhatTheProgramDoes) {
  // The before/after example is examples/DIR3 and its conversion; the failure line is the one a
  // listing of three lines gives.
  const auto blocks = examples_in(manual_section("DESCRIPTION"));
  ASSERT_EQ(blocks.size(), 2u);
  ScratchDir dir;
  dir.copy_from(VELNORAK_EXAMPLES);
  ASSERT_EQ(dir.run().exit_status, 0);
  std::vector<std::string> listing = lines_of(dir.read("DIR3"));
  std::vector<std::string> converted = lines_of(dir.read("DIR3.TXT"));
  for (auto* file : {&listing, &converted}) {
    for (std::string& line : *file) {
      ASSERT_FALSE(line.empty() || line.back() != '\r') << "not a CR LF line: " << line;
      line.pop_back();
    }
  }
  EXPECT_EQ(blocks[0], listing);
  EXPECT_EQ(blocks[1], converted);
  // The text before the converted file counts its lines.
  const std::vector<std::string> description = manual_section("DESCRIPTION");
  const std::vector<std::string> counts = {"no", "one", "two", "three", "four", "five",
                                           "six", "seven", "eight", "nine", "ten"};
  std::smatch said;
  const auto sentence = std::find_if(description.begin(), description.end(), [&](const auto& l) {
    return std::regex_search(l, said, std::regex(R"(^then holds (\w+) lines)"));
  });
  ASSERT_NE(sentence, description.end());
  ASSERT_LT(converted.size(), counts.size());
  EXPECT_EQ(said[1].str(), counts[converted.size()]);

  const auto failure = examples_in(manual_section("DIAGNOSTICS"));
  ASSERT_FALSE(failure.empty());
  ScratchDir short_one;
  short_one.copy_from(VELNORAK_EXAMPLES);
  short_one.write("DIR3", "one\r\ntwo\r\nthree\r\n");
  const RunResult r = short_one.run();
  EXPECT_EQ(r.exit_status, 1);
  ASSERT_EQ(failure[0].size(), 1u);
  EXPECT_EQ(r.err, failure[0][0] + "\n");
}

TEST(ManualPage, FinishingFailureReportIsTheOneThisVersionPrints) {
  // The page's example of the report: "Disk full" at the last write of the output file, which a
  // line too long for the string space makes the end do, with a byte left under the size limit
  // (a short write; none at all would also cut short a sanitizer's own start-up write).
  const auto blocks = examples_in(manual_section("DIAGNOSTICS"));
  ASSERT_GE(blocks.size(), 2u);
  ASSERT_EQ(blocks[1].size(), 1u);
  ScratchDir dir;
  dir.write("DIR1", "h1\r\nh2\r\nh3\r\nR\r\n" + std::string(32767, 'x') + "\r\n");
  RunOptions o;
  o.file_size_limit = 1;
  const RunResult r = dir.run(o);
  EXPECT_EQ(r.exit_status, 1);
  const std::string report = "\r\n" + blocks[1][0] + "\r\n";
  ASSERT_GE(r.out.size(), report.size());
  EXPECT_EQ(r.out.substr(r.out.size() - report.size()), report)
      << "the report in DIAGNOSTICS (doc/velnorak.1.in) should be the program's last line: "
      << [&] {
           const std::size_t from = r.out.rfind('\n', r.out.size() - 3) + 1;
           return r.out.substr(from, r.out.size() - 2 - from);
         }();
}

TEST(ManualPage, LineLengthLimitsAreWhereTheProgramFails) {
  // The page names the shortest line that runs out of string space; the line one byte shorter
  // converts, and so does nothing up to the length limit on a line: that fails the same way.
  std::string limits;
  for (const std::string& line : manual_section("LIMITS")) limits += line + "\n";
  std::smatch said;
  ASSERT_TRUE(std::regex_search(limits, said,
                                std::regex(R"(a line of (\d+),(\d{3}) bytes or more\s+fails with)")))
      << limits;
  const std::size_t shortest = std::stoul(said[1].str() + said[2].str());
  EXPECT_NE(limits.find("So a line of 32,767 bytes, too, fails with"), std::string::npos) << limits;

  struct Case {
    std::size_t length;
    int status;
    std::string err;
  };
  const std::string no_room = "velnorak: converting DIR1. into DIR1.TXT: Out of string space (error 14)\n";
  const Case cases[] = {{shortest - 1, 0, ""}, {shortest, 1, no_room}, {32767, 1, no_room}};
  for (const Case& c : cases) {
    ScratchDir dir;
    dir.write("DIR1", "h1\r\nh2\r\nh3\r\n" + std::string(c.length, 'x') + "\r\nR\r\n");
    const RunResult r = dir.run();
    EXPECT_EQ(r.exit_status, c.status) << c.length;
    EXPECT_EQ(r.err, c.err) << c.length;
  }
}

TEST(ManualPage, RefusedArgumentsExampleIsWhatTheProgramSays) {
  // "$ velnorak ARGS", then its lines on standard error, in a directory that holds DIR1.
  const auto blocks = examples_in(manual_section("ARGUMENTS"));
  ASSERT_FALSE(blocks.empty());
  const std::vector<std::string>& session = blocks[0];
  ASSERT_GE(session.size(), 2u);
  const std::string command = as_read(session[0]);
  ASSERT_EQ(command.rfind("$ velnorak ", 0), 0u) << command;
  RunOptions o;
  std::istringstream words(command.substr(std::string("$ velnorak ").size()));
  for (std::string word; words >> word;) o.args.push_back(word);
  ScratchDir dir;
  dir.write("DIR1", "h1\r\nh2\r\nh3\r\nR\r\n");
  std::filesystem::create_directory(dir.file("areas"));
  const RunResult r = dir.run(o);
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err, joined(session, 1));
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"DIR1", "areas"}));
}

TEST(ManualPage, DirectoryLinesAreTheOnesTheRunsWrite) {
  // areas/A3 fails at its third listing; areas/A4 has no DIR1.
  const auto blocks = examples_in(manual_section("DIRECTORIES"));
  ASSERT_FALSE(blocks.empty());
  ScratchDir dir;
  std::filesystem::create_directories(dir.file("areas/A3"));
  std::filesystem::create_directories(dir.file("areas/A4"));
  dir.write("areas/A3/DIR1", "h1\r\nh2\r\nh3\r\nR\r\n");
  dir.write("areas/A3/DIR2", "h1\r\nh2\r\nh3\r\nR\r\n");
  dir.write("areas/A3/DIR3", "h1\r\nh2\r\nh3\r\n");
  const RunResult r = dir.run(with_args({"areas/A3", "areas/A4"}));
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, joined(blocks[0]));
}

TEST(ManualPage, ParallelRecipeConvertsEachDirectoryWithItsOwnStatusLog) {
  // The recipe is the second example of DIRECTORIES, run as the page shows it, with velnorak
  // found on the PATH.
  const auto blocks = examples_in(manual_section("DIRECTORIES"));
  ASSERT_GE(blocks.size(), 2u);
  const std::string recipe = joined(blocks[1]);
  ASSERT_NE(recipe.find("xargs -0 -r -P"), std::string::npos) << recipe;
  const std::string bin = std::filesystem::path(program_path()).parent_path();
  struct Case {
    std::vector<std::string> good;
    std::vector<std::string> empty;
    int status;
  };
  const Case cases[] = {
      {{"A1", "A 2", "A3", "A4", "A5"}, {}, 0},  // a blank in a name keeps it in one piece
      {{"A1", "A2"}, {"A3"}, 123},              // xargs's status for any from 1 to 125
      {{}, {}, 0},                              // no directory: nothing started
  };
  for (const Case& c : cases) {
    ScratchDir top;
    std::filesystem::create_directory(top.file("areas"));
    for (const std::string& name : c.good) {
      std::filesystem::create_directory(top.file("areas/" + name));
      top.write("areas/" + name + "/DIR1", crlf_lines(kWorkedExample));
    }
    for (const std::string& name : c.empty) std::filesystem::create_directory(top.file("areas/" + name));
    top.write("recipe.sh", recipe);
    const Command run = run_command("cd " + quoted(top.path()) + " && PATH=" + quoted(bin) +
                                    ":\"$PATH\" sh recipe.sh");
    EXPECT_EQ(run.status, c.status) << run.output;
    std::string lines;
    for (const std::string& name : c.empty) {
      lines += in_directory("areas/" + name, kNothingToConvert);
      EXPECT_EQ(top.read("areas/" + name + "/status.log"), status_lines(1) + "\r\n");
    }
    EXPECT_EQ(run.output, lines);
    ScratchDir alone;
    alone.write("DIR1", crlf_lines(kWorkedExample));
    const std::string shown = alone.run().out;
    for (const std::string& name : c.good) {
      EXPECT_EQ(top.read("areas/" + name + "/DIR1.TXT"), crlf_lines(kWorkedResult)) << name;
      EXPECT_EQ(top.read("areas/" + name + "/status.log"), shown) << name;
    }
  }
}

TEST(ManualPage, NotesOfAnEndWithoutErrorAreTheLinesTheProgramWrites) {
  const auto blocks = examples_in(manual_section("DIAGNOSTICS"));
  struct Case {
    const char* starts;  // the manual's example line
    int exit_status;
    std::function<void(ScratchDir&)> fill;
  };
  const Case cases[] = {
      {"velnorak: no ", 3, [](ScratchDir&) {}},
      {"velnorak: DIR81 ", 0,
       [](ScratchDir& dir) {
         for (int n = 1; n <= 81; ++n) dir.write("DIR" + std::to_string(n), "h1\r\nh2\r\nh3\r\nR\r\n");
       }},
  };
  for (const Case& c : cases) {
    const auto note = std::find_if(blocks.begin(), blocks.end(), [&](const auto& block) {
      return block.size() == 1 && block[0].starts_with(c.starts);
    });
    ASSERT_NE(note, blocks.end()) << c.starts;
    ScratchDir dir;
    c.fill(dir);
    const RunResult r = dir.run();
    EXPECT_EQ(r.exit_status, c.exit_status) << c.starts;
    EXPECT_EQ(r.err, joined(*note)) << c.starts;
  }
}

}  // namespace
}  // namespace velnorak::testing
