// End to end: listings joined to standard output with --join, each converted by the same file
// converter as a directory's run, with the lines on standard error, the exit status and the ends
// that a filter has (a closed pipe, a full disk).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <poll.h>
#include <string>
#include <string_view>
#include <vector>

#include "listings.h"
#include "program_fixture.h"

namespace velnorak::testing {
namespace {

// What --join writes for a listing: the model's conversion, each line ended as the listing's
// lines are read (LF alone for one read with Unix line ends, else CR LF).
std::string joined(std::string_view listing) {
  const std::vector<std::string> lines = model_join(model_lines(listing));
  return model_unix_line_ends(listing) ? lf_lines(lines) : crlf_lines(lines);
}

// The start of the standard-error line of a listing that failed: its name, the error's text and
// number. What may follow (the failing file and the host's reason) is not this test's business.
std::string failure_start(const std::string& name, const std::string& text, int code) {
  return "velnorak: " + name + ": " + text + " (error " + std::to_string(code) + ")";
}

// Standard error holds exactly one line, the failure line that begins with `start`.
::testing::AssertionResult one_failure_line(const std::string& err, const std::string& start) {
  const bool one_line = !err.empty() && err.find('\n') == err.size() - 1;
  const bool begins = err.starts_with(start) &&
                      (err.size() == start.size() + 1 || err[start.size()] == ':' ||
                       err[start.size()] == ';');
  if (one_line && begins) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "standard error is \"" << err
                                       << "\", not one line beginning \"" << start << "\"";
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// For RunOptions::in_child. Standard input from a pipe that a process of its own fills with
// `bytes` and then closes, as `cat FILE | velnorak --join` gives it.
std::function<void()> input_from_pipe(std::string bytes) {
  return [bytes] {
    int ends[2];
    if (::pipe(ends) != 0) ::_exit(125);
    const pid_t writer = ::fork();
    if (writer < 0) ::_exit(125);
    if (writer == 0) {
      ::close(ends[0]);
      ::close(1);
      ::close(2);
      write_all(ends[1], bytes);
      ::_exit(0);
    }
    ::dup2(ends[0], 0);
    ::close(ends[0]);
    ::close(ends[1]);
  };
}

std::function<void()> input_from_file(std::string path) {
  return [path] {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) ::_exit(125);
    ::dup2(fd, 0);
  };
}

// Standard output a pipe whose reader takes `take` bytes, hands them on to the test's standard
// output and goes away, as `velnorak --join FILE | head -c 10` does.
std::function<void()> output_to_a_reader_taking(std::size_t take) {
  return [take] {
    int ends[2];
    if (::pipe(ends) != 0) ::_exit(125);
    const pid_t reader = ::fork();
    if (reader < 0) ::_exit(125);
    if (reader == 0) {
      ::close(ends[1]);
      ::close(2);
      std::string got;
      char buf[64];
      while (got.size() < take) {
        const ssize_t n = ::read(ends[0], buf, std::min(sizeof buf, take - got.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      ::close(ends[0]);
      write_all(1, got);
      ::_exit(0);
    }
    ::dup2(ends[1], 1);
    ::close(ends[0]);
    ::close(ends[1]);
  };
}

// Standard output opened on `path` by the child, with these flags (no O_TRUNC: what the file
// holds stays, as `>>` or `1<>` leave it).
std::function<void()> output_to_file(std::string path, int flags) {
  return [path, flags] {
    const int fd = ::open(path.c_str(), O_WRONLY | flags);
    if (fd < 0) ::_exit(125);
    ::dup2(fd, 1);
  };
}

RunOptions join_options(std::vector<std::string> files) {
  RunOptions o;
  o.args = {"--join"};
  o.args.insert(o.args.end(), files.begin(), files.end());
  return o;
}

// A listing large enough that its output goes out in many write-outs and the disk layer's
// blocks, and that it fills any pipe.
std::string large_listing() { return generated_listing(3 * 1024 * 1024, 7); }

TEST(Join, EveryKindOfLineEndIsJoinedWithTheListingsOwn) {
  // CR alone and CR LF are the old rules' line ends, written CR LF; LF alone with no CR is a
  // listing with Unix line ends, written LF alone (also past the first 65,536 bytes, which the
  // choice is made from, and through the clean passes' records that fill the channel's buffer);
  // a listing that mixes CR LF and LF reads as the old rules read it, its LFs inside the lines:
  // here the header lines run to the end of the data.
  std::string cr_alone;
  for (const std::string& line : kWorkedExample) cr_alone += line + "\r";
  const std::string large = large_listing();
  struct Case {
    const char* name;
    std::string listing;
    int status;
    std::string err_start;  // empty: none
  };
  const Case cases[] = {
      {"CR LF", crlf_lines(kWorkedExample), 0, ""},
      {"LF alone", lf_lines(kWorkedExample), 0, ""},
      {"CR alone", cr_alone, 0, ""},
      {"large CR LF", large, 0, ""},
      {"large LF alone", without_crs(large), 0, ""},
      {"LF alone, 1Ah and more after it", lf_lines(kWorkedExample) + "\x1Atrailing\r\n", 0, ""},
      {"mixed", "h1\r\n" + lf_lines({"h2", "h3", "R1", "R2"}), 1,
       failure_start("FILES.BBS", "Input past end of file", 62)},
      {"empty", "", 1, failure_start("FILES.BBS", "Input past end of file", 62)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    dir.write("FILES.BBS", c.listing);
    const RunResult r = dir.run(join_options({"FILES.BBS"}));
    EXPECT_EQ(r.exit_status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(r.out, joined(c.listing));
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(one_failure_line(r.err, c.err_start));
    }
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"FILES.BBS"}) << "the listing is only read";
  }
  // The model agrees that the Unix listing is written with LF alone, the others with CR LF.
  EXPECT_EQ(joined(lf_lines(kWorkedExample)), lf_lines(kWorkedResult));
  EXPECT_EQ(joined(cr_alone), crlf_lines(kWorkedResult));
}

TEST(Join, AFailingListingInTheMiddleKeepsWhatItWroteAndTheOthersAreConverted) {
  // The middle one runs out of string space on its first record's second line, after its header
  // lines were written: they stay, its line goes to standard error, and the third is converted
  // from a clean start.
  ScratchDir dir;
  const std::string first = crlf_lines(kWorkedExample);
  const std::string third = lf_lines({"h1", "h2", "h3", "R1", blanks(32) + "+1", "R2"});
  dir.write("first", first);
  dir.write("too long", crlf_lines({"h1", "h2", "h3", "R1", std::string(40000, 'x'), "R2"}));
  dir.write("third", third);
  const RunResult r = dir.run(join_options({"first", "too long", "third"}));
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, joined(first) + crlf_lines({"h1", "h2", "h3"}) + joined(third));
  EXPECT_TRUE(one_failure_line(r.err, failure_start("too long", "Out of string space", 14)));
}

TEST(Join, AListingThatCannotBeOpenedGetsTheErrorItsOpenRaises) {
  struct Case {
    const char* name;
    std::string file;
    std::function<void(const ScratchDir&)> make;
    bool as_nobody;
    std::string err_start;
  };
  const std::string listing = crlf_lines(kWorkedExample);
  const Case cases[] = {
      {"missing", "FILES.BBS", [](const ScratchDir&) {}, false,
       failure_start("FILES.BBS", "File not found", 53)},
      {"a directory", "area", [](const ScratchDir& d) { std::filesystem::create_directory(d.file("area")); },
       false, failure_start("area", "Path/File access error", 75)},
      {"its directory missing", "gone/FILES.BBS", [](const ScratchDir&) {}, false,
       failure_start("gone/FILES.BBS", "Path not found", 76)},
      {"not readable", "FILES.BBS",
       [&](const ScratchDir& d) {
         d.write("FILES.BBS", listing);
         ::chmod(d.file("FILES.BBS").c_str(), 0200);
       },
       true, failure_start("FILES.BBS", "Path/File access error", 75)},
      // Found as given, not without regard to case as a batch's listings are.
      {"in another case", "files.bbs", [&](const ScratchDir& d) { d.write("FILES.BBS", listing); },
       false, failure_start("files.bbs", "File not found", 53)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    c.make(dir);
    dir.write("next", listing);
    RunOptions o = join_options({c.file, "next"});
    o.as_nobody = c.as_nobody;
    const RunResult r = dir.run(o);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, joined(listing)) << "the next listing is converted";
    EXPECT_TRUE(one_failure_line(r.err, c.err_start));
  }
}

TEST(Join, AFailingCallOnTheListingAddsItsReasonOneOnStandardOutputNamesIt) {
  // The line names its listing already: a failing call on that listing adds the host's reason
  // alone; one on standard output names standard output before the reason.
  struct Case {
    const char* name;
    std::string file;
    std::string out_path;  // standard output's file, empty for the fixture's own
    std::string err;
  };
  const Case cases[] = {
      {"missing", "FILES.BBS", "",
       "velnorak: FILES.BBS: File not found (error 53): No such file or directory\n"},
      {"a directory", ".", "", "velnorak: .: Path/File access error (error 75): Is a directory\n"},
      {"full disk", "FILES.BBS", "/dev/full",
       "velnorak: FILES.BBS: Disk full (error 61): standard output: No space left on device\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    if (c.name != std::string("missing")) dir.write("FILES.BBS", crlf_lines(kWorkedExample));
    RunOptions o = join_options({c.file});
    if (!c.out_path.empty()) o.in_child = output_to_file(c.out_path, 0);
    const RunResult r = dir.run(o);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Join, StandardOutputThatIsTheListingIsRefusedAndTheListingStaysWhole) {
  // `velnorak --join out >> out` would read its own output back for ever: standard output is the
  // file of the listing's channel, which is "File already open", and nothing is written to it.
  ScratchDir dir;
  const std::string listing = crlf_lines(kWorkedExample);
  dir.write("next", listing);
  for (const int flags : {0, O_APPEND}) {
    SCOPED_TRACE(flags);
    dir.write("out", listing);
    RunOptions o = join_options({"out", "next"});
    o.in_child = output_to_file(dir.file("out"), flags);
    const RunResult r = dir.run(o);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "velnorak: out: File already open (error 55)\n");
    // The next listing is joined onto the end of it (as `>>` puts it) or over its start.
    EXPECT_EQ(dir.read("out"), flags == O_APPEND ? listing + joined(listing) : joined(listing) +
                                                       listing.substr(joined(listing).size()));
  }
}

TEST(Join, NoDescriptorLeftForAChannelIsTooManyFiles) {
  // Room for one descriptor past the standard three: the listing's (or standard input's own)
  // takes it, and standard output's own cannot be had. That is "Too many files", never "File not
  // found".
  if (kProgramSanitized) GTEST_SKIP() << "the sanitizers' run-time takes descriptors of its own";
  ScratchDir dir;
  const std::string listing = crlf_lines(kWorkedExample);
  dir.write("FILES.BBS", listing);
  for (const std::string name : {"FILES.BBS", "-"}) {
    SCOPED_TRACE(name);
    RunOptions o = join_options({name});
    o.open_files_limit = 4;
    const RunResult r = dir.run(o);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(one_failure_line(
        r.err, failure_start(name == "-" ? "standard input" : name, "Too many files", 67)));
  }
}

TEST(Join, AReadOnlyDirectoryAndListingAreOnlyRead) {
  // An archive on a read-only medium, as an unprivileged user sees it: the directory and the
  // listing may not be written, and nothing is asked of them but reading. Named from inside the
  // directory and from outside it.
  ScratchDir dir;
  const std::string listing = generated_listing(200 * 1024, 3);
  std::filesystem::create_directory(dir.file("cd"));
  std::filesystem::create_directory(dir.file("cd/AREA1"));
  dir.write("cd/AREA1/FILES.BBS", listing);
  ::chmod(dir.file("cd/AREA1/FILES.BBS").c_str(), 0444);
  ::chmod(dir.file("cd/AREA1").c_str(), 0555);
  ::chmod(dir.file("cd").c_str(), 0555);
  for (const std::string& name : {dir.file("cd/AREA1/FILES.BBS"), std::string("FILES.BBS")}) {
    SCOPED_TRACE(name);
    RunOptions o = join_options({name});
    o.as_nobody = true;
    const std::string inside = dir.file("cd/AREA1");
    if (name == "FILES.BBS") {
      o.in_child = [inside] {
        if (::chdir(inside.c_str()) != 0) ::_exit(125);
      };
    }
    const RunResult r = dir.run(o);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, joined(listing));
  }
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.file("cd/AREA1"))) {
    left.push_back(e.path().filename());
  }
  EXPECT_EQ(left, std::vector<std::string>{"FILES.BBS"});
}

TEST(Join, StandardInputFromAPipeOrAFile) {
  // No FILE, or "-" among them, reads standard input; its line names it "standard input".
  ScratchDir dir;
  const std::string large = large_listing();
  const std::string small = lf_lines(kWorkedExample);
  dir.write("large", large);
  dir.write("small", small);
  struct Case {
    const char* name;
    std::vector<std::string> files;
    bool from_pipe;
    std::string expected;
  };
  const Case cases[] = {
      {"no FILE, a pipe", {}, true, joined(large)},
      {"no FILE, a file", {}, false, joined(large)},
      {"-, a pipe", {"-"}, true, joined(large)},
      {"- among others, a file", {"small", "-", "small"}, false, joined(small) + joined(large) + joined(small)},
      {"- among others, a pipe", {"small", "-", "small"}, true, joined(small) + joined(large) + joined(small)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o = join_options(c.files);
    o.in_child = c.from_pipe ? input_from_pipe(large) : input_from_file(dir.file("large"));
    const RunResult r = dir.run(o);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.expected);
  }
  // Standard input that holds no listing (the fixture gives /dev/null).
  const RunResult r = dir.run(join_options({"small", "-"}));
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, joined(small));
  EXPECT_TRUE(one_failure_line(r.err, failure_start("standard input", "Input past end of file", 62)));
}

TEST(Join, AClosedPipeEndsTheCommandQuietlyBySigpipe) {
  // As `velnorak --join big | head -c 10`: the reader's ten bytes are the listing's first, and
  // the command ends by SIGPIPE with nothing on standard error, whatever was to come after (a
  // listing that could not be opened would have its line). Also a pipe closed before the start.
  ScratchDir dir;
  const std::string large = large_listing();
  dir.write("big", large);
  for (const std::size_t take : {std::size_t{10}, std::size_t{0}}) {
    SCOPED_TRACE(take);
    RunOptions o = join_options({"big", "missing", "big"});
    o.in_child = output_to_a_reader_taking(take);
    const RunResult r = dir.run(o);
    EXPECT_EQ(r.signal, SIGPIPE);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, joined(large).substr(0, take));
  }
}

TEST(Join, AFullDiskAsStandardOutputEndsTheCommandAfterItsLine) {
  // A listing small enough to be written by its close, and one written in many write-outs: the
  // first listing's line says the disk is full, and no later listing is begun.
  ScratchDir dir;
  dir.write("small", crlf_lines(kWorkedExample));
  dir.write("large", large_listing());
  for (const std::string first : {"small", "large"}) {
    SCOPED_TRACE(first);
    RunOptions o = join_options({first, "small", "missing"});
    o.in_child = output_to_file("/dev/full", 0);
    const RunResult r = dir.run(o);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_TRUE(one_failure_line(r.err, failure_start(first, "Disk full", 61)));
  }
}

TEST(Join, AFileSizeLimitOnStandardOutputLeavesWhatFitsOfTheJoin) {
  // Standard output a file that may not grow past the limit, which falls inside a record of the
  // first listing or of the second: the file holds the joined bytes up to the limit, written in
  // CR LF or LF alone as the listing's lines end, and the line of the listing that met the limit
  // says the disk is full. No listing is begun after it.
  const std::string large = large_listing();
  for (const std::string& listing : {large, without_crs(large)}) {
    ScratchDir dir;
    dir.write("FILES.BBS", listing);
    const std::string twice = joined(listing) + joined(listing);
    ASSERT_GT(joined(listing).size(), 1000003u);
    ASSERT_LT(joined(listing).size(), 3000017u);
    for (const long limit : {1000003L, 3000017L}) {
      SCOPED_TRACE(limit);
      RunOptions o = join_options({"FILES.BBS", "FILES.BBS", "FILES.BBS"});
      o.stdout_path = dir.file("out");
      o.file_size_limit = limit;
      const RunResult r = dir.run(o);
      EXPECT_EQ(r.exit_status, 1);
      EXPECT_TRUE(one_failure_line(r.err, failure_start("FILES.BBS", "Disk full", 61)));
      EXPECT_EQ(r.out, twice.substr(0, static_cast<std::size_t>(limit)));
    }
  }
}

TEST(Join, StandardOutputIsWrittenOnAndNeverCut) {
  // A file given as standard output keeps what it held beyond the bytes written over it (opened
  // without being truncated, as `1<>` opens it), or has them appended (`>>`): one listing after
  // another, never cut, never moved to the file's end in between.
  ScratchDir dir;
  const std::string a = crlf_lines(kWorkedExample);
  const std::string b = lf_lines({"h1", "h2", "h3", "R1"});
  dir.write("a", a);
  dir.write("b", b);
  const std::string old(4096, '#');
  const std::string written = joined(a) + joined(b);
  for (const int flags : {0, O_APPEND}) {
    SCOPED_TRACE(flags);
    dir.write("out", old);
    RunOptions o = join_options({"a", "b"});
    o.in_child = output_to_file(dir.file("out"), flags);
    const RunResult r = dir.run(o);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(dir.read("out"), flags == O_APPEND ? old + written : written + old.substr(written.size()));
  }
}

TEST(Join, BytesAreThoseADirectorysRunWrites) {
  // The eighty real listings, converted by a run in their directory and joined: the same bytes,
  // one listing after another.
  VELNORAK_REAL_LISTINGS_OR_SKIP(listings);
  ScratchDir dir;
  dir.copy_from(listings);
  const RunResult batch = dir.run();
  ASSERT_EQ(batch.exit_status, 0) << batch.err;
  std::vector<std::string> files;
  std::string expected;
  for (int n = 1; n <= 80; ++n) {
    files.push_back("DIR" + std::to_string(n));
    expected += dir.read(files.back() + ".TXT");
  }
  const RunResult r = dir.run(join_options(files));
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, expected);
}

// A listing whose one record is `length` bytes long, joined from continuation lines of the
// common kind, and a short record after it.
std::string one_long_record(std::size_t length) {
  std::vector<std::string> lines = {"h1", "h2", "h3", "R"};
  std::size_t have = 1;
  while (have < length) {
    const std::size_t tail = std::min<std::size_t>(length - have, 222);
    lines.push_back(blanks(32) + std::string(tail, 'x'));
    have += tail;
  }
  lines.push_back("END");
  return crlf_lines(lines);
}

TEST(Join, AListingMeetsTheStringSpaceOfADirectorysRun) {
  // The shortest record that runs out of string space in a directory's run, found there; one
  // byte shorter converts. --join must fail and succeed at the same lengths, with the same bytes
  // written, and a listing after a failing one must meet the whole string space again.
  ScratchDir dir;
  const auto directory_run = [&](std::size_t length) {
    dir.write("DIR1", one_long_record(length));
    if (dir.exists("DIR1.TXT")) std::filesystem::remove(dir.file("DIR1.TXT"));
    const RunResult r = dir.run();
    return std::pair{r.exit_status, dir.read("DIR1.TXT")};
  };
  std::size_t fits = 1000;
  std::size_t fails = 32000;
  ASSERT_EQ(directory_run(fits).first, 0);
  ASSERT_EQ(directory_run(fails).first, 1);
  while (fails - fits > 1) {
    const std::size_t mid = (fits + fails) / 2;
    (directory_run(mid).first == 0 ? fits : fails) = mid;
  }
  const std::string fitting_txt = directory_run(fits).second;
  const std::string failing_txt = directory_run(fails).second;
  dir.write("fits", one_long_record(fits));
  dir.write("fails", one_long_record(fails));

  const RunResult ok = dir.run(join_options({"fits"}));
  EXPECT_EQ(ok.exit_status, 0) << fits;
  EXPECT_EQ(ok.out, fitting_txt);
  const RunResult failed = dir.run(join_options({"fails", "fits"}));
  EXPECT_EQ(failed.exit_status, 1) << fails;
  EXPECT_EQ(failed.out, failing_txt + fitting_txt);
  EXPECT_TRUE(one_failure_line(failed.err, failure_start("fails", "Out of string space", 14)));
}

TEST(Join, ANamesControlBytesAreEscapedInItsLine) {
  ScratchDir dir;
  const RunResult r = dir.run(join_options({"new\nline\033[2J\177"}));
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(one_failure_line(r.err, failure_start("new\\nline\\033[2J\\177", "File not found", 53)));
}

TEST(Join, NothingButTheListingGoesToStandardOutput) {
  // Whatever a run would show on its console goes nowhere: NO87's value, which a run prints at
  // its start.
  ScratchDir dir;
  const std::string listing = crlf_lines(kWorkedExample);
  dir.write("FILES.BBS", listing);
  RunOptions o = join_options({"FILES.BBS"});
  o.env["NO87"] = "software arithmetic";
  const RunResult r = dir.run(o);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, joined(listing));
}

TEST(Join, OnATerminalNothingIsShownAndNoKeyIsAskedFor) {
  // Standard input and output a terminal, TERM set: a run would draw its status display there
  // and, after a failure, ask for a key. A join writes the listing's bytes alone, and after a
  // failure ends at once. The terminal is raw, so that its bytes are the program's; should the
  // program wait for a key, one is typed after a while, and its prompt shows.
  ScratchDir dir;
  const std::string listing = crlf_lines(kWorkedExample);
  dir.write("FILES.BBS", listing);
  RunOptions o = join_options({"FILES.BBS", "missing"});
  o.env["TERM"] = "xterm";
  o.in_child = [] {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) ::_exit(125);
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    if (terminal < 0) ::_exit(125);
    termios raw;
    ::tcgetattr(terminal, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(terminal, TCSANOW, &raw);
    const pid_t copier = ::fork();
    if (copier < 0) ::_exit(125);
    if (copier == 0) {
      // What the terminal shows, to the test's standard output, until the program has gone.
      ::close(terminal);
      ::close(2);
      bool typed = false;
      for (;;) {
        pollfd p{master, POLLIN, 0};
        const int ready = ::poll(&p, 1, 5000);
        if (ready == 0 && !typed) {
          write_all(master, "k");
          typed = true;
          continue;
        }
        char buf[4096];
        const ssize_t n = ready > 0 ? ::read(master, buf, sizeof buf) : -1;
        if (n <= 0) ::_exit(0);
        write_all(1, {buf, static_cast<std::size_t>(n)});
      }
    }
    ::dup2(terminal, 0);
    ::dup2(terminal, 1);
    ::close(terminal);
    ::close(master);
  };
  const RunResult r = dir.run(o);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, joined(listing));
  EXPECT_TRUE(one_failure_line(r.err, failure_start("missing", "File not found", 53)));
}

}  // namespace
}  // namespace velnorak::testing
