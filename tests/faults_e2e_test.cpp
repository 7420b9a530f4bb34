// End to end: the built program meeting real faults of the host, each raised as its error, with
// the right exit status and failure line, and nothing written that does not belong.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "listings.h"
#include "program_fixture.h"

namespace velnorak::testing {
namespace {

const std::string kListing = crlf_lines({"h1", "h2", "h3", "R1", "R2"});

// A listing with enough passes that the status display's output on standard output passes its
// 64 KiB block several times during the conversion.
std::string long_listing() {
  std::vector<std::string> lines = {"h1", "h2", "h3"};
  for (int i = 0; i < 6000; ++i) lines.push_back("RECORD " + std::to_string(i));
  return crlf_lines(lines);
}

void make_socket(const std::string& path) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);  // the socket's entry stays in the directory
}

// Every entry of the directory and what it is: a file's bytes, a link's target, or its kind.
std::map<std::string, std::string> snapshot(const ScratchDir& dir) {
  std::map<std::string, std::string> entries;
  for (const std::string& name : dir.entries()) {
    struct stat st;
    if (::lstat(dir.file(name).c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      entries[name] = "file: " + dir.read(name);
    } else if (S_ISLNK(st.st_mode)) {
      entries[name] = "link to " + std::filesystem::read_symlink(dir.file(name)).string();
    } else {
      entries[name] = S_ISDIR(st.st_mode) ? "directory" : "special file";
    }
  }
  return entries;
}

// One fault that ends the run, of the host or of a listing: how it is brought about, the file number in hand, the
// error it raises, what its failure line says after the error (the host's file and reason), and
// the files the run writes. Every other entry of the directory must be left as it was, and
// nothing else created.
struct RunFault {
  const char* name;
  std::function<void(const ScratchDir&, RunOptions&)> set_up;
  int file;
  int code;
  const char* text;
  const char* tail;
  std::map<std::string, std::string> written;
  const char* sanitizers_prevent = nullptr;  // why the case cannot run under the sanitizers
};

void PrintTo(const RunFault& f, std::ostream* os) { *os << f.name; }

const std::string kLongListing = [] {
  std::vector<std::string> in = {"h1", "h2", "h3"};
  for (int i = 0; i < 400; ++i) in.push_back("RECORD" + std::to_string(i));
  return crlf_lines(in);
}();

const RunFault kHostFaults[] = {
    {"ListingIsASocket",
     [](const ScratchDir& d, RunOptions&) { make_socket(d.file("DIR1")); },
     1, 68, "Device unavailable", ": DIR1: No such device or address", {}},
    {"ListingIsASymbolicLinkToItself",
     [](const ScratchDir& d, RunOptions&) {
       ASSERT_EQ(::symlink("DIR1", d.file("DIR1").c_str()), 0);
     },
     1, 64, "Bad file name", ": DIR1: Too many levels of symbolic links", {}},
    {"ListingIsADirectory",
     [](const ScratchDir& d, RunOptions&) {
       d.write("DIR1", kListing);
       std::filesystem::create_directory(d.file("DIR2"));
     },
     2, 75, "Path/File access error", ": DIR2: Is a directory",
     {{"DIR1.TXT", model_conversion(kListing)}}},
    {"ListingCannotBeRead",
     [](const ScratchDir& d, RunOptions& o) {
       d.write("DIR1", kListing);
       ::chmod(d.file("DIR1").c_str(), 0200);
       o.as_nobody = true;
     },
     1, 75, "Path/File access error", ": DIR1: Permission denied", {}},
    {"OutputIsADirectory",
     [](const ScratchDir& d, RunOptions&) {
       d.write("DIR1", kListing);
       std::filesystem::create_directory(d.file("DIR1.TXT"));
     },
     1, 75, "Path/File access error", ": DIR1.TXT: Is a directory", {}},
    {"OutputIsAReadOnlyFile",
     [](const ScratchDir& d, RunOptions& o) {
       d.write("DIR1", kListing);
       d.write("DIR1.TXT", "earlier");
       ::chmod(d.file("DIR1.TXT").c_str(), 0444);
       o.as_nobody = true;
     },
     1, 75, "Path/File access error", ": DIR1.TXT: Permission denied", {}},
    {"OutputIsASymbolicLinkToItself",
     [](const ScratchDir& d, RunOptions&) {
       d.write("DIR1", kListing);
       ASSERT_EQ(::symlink("DIR1.TXT", d.file("DIR1.TXT").c_str()), 0);
     },
     1, 64, "Bad file name", ": DIR1.TXT: Too many levels of symbolic links", {}},
    {"DirectoryIsReadOnly",
     [](const ScratchDir& d, RunOptions& o) {
       d.write("DIR1", kListing);
       ::chmod(d.path().c_str(), 0555);
       o.as_nobody = true;
     },
     1, 75, "Path/File access error", ": DIR1.TXT: Permission denied", {}},
    {"CurrentDirectoryRemovedUnderTheProgram",
     [](const ScratchDir& d, RunOptions& o) {
       // Not "File not found": without a directory the batch has not come to its end.
       const std::string gone = d.file("gone");
       o.in_child = [gone] {
         if (::mkdir(gone.c_str(), 0777) != 0 || ::chdir(gone.c_str()) != 0 ||
             ::rmdir(gone.c_str()) != 0) {
           ::_exit(125);
         }
       };
     },
     1, 68, "Device unavailable", "", {}},
    {"NoFreeHandleForTheOutput",
     [](const ScratchDir& d, RunOptions& o) {
       // Four descriptors: the standard three and the listing's. (With three, the program could
       // not even be loaded; the listing's own refusal is among the injected faults of the sweep.)
       d.write("DIR1", kListing);
       o.open_files_limit = 4;
     },
     1, 67, "Too many files", ": DIR1.TXT: Too many open files", {},
     "the sanitizers' checks need a descriptor of their own"},
    {"OutputIsAFullDevice",
     [](const ScratchDir& d, RunOptions&) {
       d.write("DIR1", kListing);
       ASSERT_EQ(::symlink("/dev/full", d.file("DIR1.TXT").c_str()), 0);
     },
     1, 61, "Disk full", ": DIR1.TXT: No space left on device", {}},
    {"FileSizeLimitKeepsWhatFitted",
     [](const ScratchDir& d, RunOptions& o) {
       d.write("DIR1", kLongListing);
       o.file_size_limit = 1000;
     },
     1, 61, "Disk full", ": DIR1.TXT: File too large",
     {{"DIR1.TXT", model_conversion(kLongListing).substr(0, 1000)}}},
};

class FaultEndingTheRun : public ::testing::TestWithParam<RunFault> {};

TEST_P(FaultEndingTheRun, EndsTheRunWithItsErrorAndLeavesOnlyWhatWasWritten) {
  const RunFault& f = GetParam();
  if (kProgramSanitized && f.sanitizers_prevent != nullptr) GTEST_SKIP() << f.sanitizers_prevent;
  ScratchDir dir;
  RunOptions o;
  f.set_up(dir, o);
  std::map<std::string, std::string> expected = snapshot(dir);
  for (const auto& [name, bytes] : f.written) expected[name] = "file: " + bytes;
  const RunResult r = dir.run(o);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, failure_line(f.file, f.text, f.code, f.tail));
  EXPECT_EQ(snapshot(dir), expected);
}

// A listing's own faults: too short for its header and first record, or lines and records
// longer than the string space and the length limit let be joined.
std::string listing_with_long_line(std::size_t position) {
  std::vector<std::string> in = {"h1", "h2", "h3", "R1", "R2", "R3"};
  in[position - 1] = std::string(32767, 'x');
  return crlf_lines(in);
}

std::string record_of_tails(int small_tails, std::size_t last_tail) {
  std::vector<std::string> in = {"h", "h", "h", "R0", "R"};
  for (int i = 0; i < small_tails; ++i) in.push_back(blanks(32) + std::string(100, 'a'));
  in.push_back(blanks(32) + std::string(last_tail, 'b'));
  in.push_back("NEXT");
  return crlf_lines(in);
}

// Writes DIR1 with `listing` and a good DIR2, which the batch never reaches.
std::function<void(const ScratchDir&, RunOptions&)> listing(std::string bytes) {
  return [bytes](const ScratchDir& d, RunOptions&) {
    d.write("DIR1", bytes);
    d.write("DIR2", crlf_lines({"a", "b", "c", "d"}));
  };
}

const RunFault kListingFaults[] = {
    {"EmptyListing", listing(""), 1, 62, "Input past end of file", "", {{"DIR1.TXT", ""}}},
    {"HeaderOnly", listing("h1\r\nh2\r\nh3\r\n"), 1, 62, "Input past end of file", "",
     {{"DIR1.TXT", ""}}},
    {"OneLineWithoutLineEnd", listing("only one line"), 1, 62, "Input past end of file", "",
     {{"DIR1.TXT", ""}}},
    // Joining a line a work area at a time needs about twice its length of string space, which
    // runs out before the length limit is reached; only what was written before stays.
    {"LongFirstHeaderLine", listing(listing_with_long_line(1)), 1, 14, "Out of string space", "",
     {{"DIR1.TXT", ""}}},
    {"LongFirstRecord", listing(listing_with_long_line(4)), 1, 14, "Out of string space", "",
     {{"DIR1.TXT", ""}}},
    {"LongLastRecord", listing(listing_with_long_line(6)), 1, 14, "Out of string space", "",
     {{"DIR1.TXT", crlf_lines({"h1", "h2", "h3", "R1"})}}},
    // A record is copied at every join, so joins of small tails run out of string space near
    // 30,000 bytes; a large tail on a record just short of that passes the 32,767-byte limit.
    {"LargeTailPastTheLengthLimit", listing(record_of_tails(290, 3800)), 1, 5,
     "Illegal function call", "", {{"DIR1.TXT", crlf_lines({"h", "h", "h", "R0"})}}},
    {"ManySmallTailsPastTheStringSpace", listing(record_of_tails(400, 100)), 1, 14,
     "Out of string space", "", {{"DIR1.TXT", crlf_lines({"h", "h", "h", "R0"})}}},
};

std::string fault_name(const ::testing::TestParamInfo<RunFault>& param_info) {
  return param_info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Host, FaultEndingTheRun, ::testing::ValuesIn(kHostFaults), fault_name);
INSTANTIATE_TEST_SUITE_P(Listing, FaultEndingTheRun, ::testing::ValuesIn(kListingFaults),
                         fault_name);

TEST(HostFaults, DiskFullAtTheEndIsReportedAsUntrapped) {
  // The trap takes the first failure; closing the output at the end then fails as well.
  ScratchDir dir;
  dir.write("DIR1", crlf_lines({"a", "b", "c", "d", std::string(32767, 'x')}));
  ASSERT_EQ(::symlink("/dev/full", dir.file("DIR1.TXT").c_str()), 0);
  const RunResult r = dir.run();
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, failure_line(1, "Out of string space", 14));
  // The transcript up to the trap's empty line, then the report and nothing more.
  const std::string before = status_lines(1) + progress_line(1) + "\r\n";
  ASSERT_TRUE(r.out.starts_with(before)) << r.out;
  const std::string report = r.out.substr(before.size());
  EXPECT_TRUE(ends_with_report(report, "Disk full")) << report;
  EXPECT_EQ(report.size(), 2 + std::string("Disk full").size() + kReportMiddle.size() + 9 + 2)
      << report;
}

TEST(HostFaults, StandardOutputThatTakesNothingDoesNotStopTheConversion) {
  struct Case {
    const char* what;
    std::function<void()> in_child;
  };
  const Case cases[] = {
      {"a pipe with no reader",
       [] {
         int p[2];
         if (::pipe(p) != 0) ::_exit(125);
         ::close(p[0]);
         ::dup2(p[1], 1);
         ::close(p[1]);
       }},
      {"a full device",
       [] {
         const int fd = ::open("/dev/full", O_WRONLY);
         if (fd < 0) ::_exit(125);
         ::dup2(fd, 1);
         ::close(fd);
       }},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    dir.write("DIR1", long_listing());
    dir.write("DIR2", kListing);
    RunOptions o;
    o.in_child = [&c] {
      ::signal(SIGPIPE, SIG_DFL);  // whatever the test runner had, only the program's own choice counts
      c.in_child();
    };
    const RunResult r = dir.run(o);
    EXPECT_EQ(r.exit_status, 0) << c.what;
    EXPECT_EQ(r.signal, 0) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_EQ(dir.read("DIR1.TXT"), long_listing()) << c.what;
    EXPECT_EQ(dir.read("DIR2.TXT"), kListing) << c.what;
  }
}

TEST(HostFaults, ClosedStandardDescriptorsNeverBecomeAFile) {
  // Started with standard input and output closed, the listing and its output would get
  // descriptors 0 and 1, and the status display's text would land in the output.
  for (const std::vector<int>& closed : {std::vector<int>{1}, std::vector<int>{0, 1},
                                         std::vector<int>{0, 1, 2}}) {
    ScratchDir dir;
    dir.write("DIR1", long_listing());
    dir.write("DIR2", crlf_lines({"a", "b", "c", "d"}));
    RunOptions o;
    o.in_child = [closed] {
      for (int fd : closed) ::close(fd);
    };
    const RunResult r = dir.run(o);
    const std::string which = ::testing::PrintToString(closed);
    EXPECT_EQ(r.exit_status, 0) << which;
    EXPECT_TRUE(dir.read("DIR1.TXT") == long_listing()) << which;
    EXPECT_EQ(dir.read("DIR2.TXT"), crlf_lines({"a", "b", "c", "d"})) << which;
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"DIR1", "DIR1.TXT", "DIR2", "DIR2.TXT"}))
        << which;
  }
}

// What is at `path` in the directory: a file's bytes, a link's target, a directory, or nothing.
std::string what_is(const ScratchDir& dir, const std::string& path) {
  struct stat st;
  if (::lstat(dir.file(path).c_str(), &st) != 0) return "nothing";
  if (S_ISLNK(st.st_mode)) return "link to " + std::filesystem::read_symlink(dir.file(path)).string();
  if (S_ISREG(st.st_mode)) return "file: " + dir.read(path);
  return S_ISDIR(st.st_mode) ? "directory" : "special file";
}

// An output name that leads to a file the run must not write: the listing itself, under any name
// or link, or a place where a link to no file points. Refused before anything is cut, written or
// made. A link to another file that exists is followed, and that file replaced in place.
TEST(HostFaults, AnOutputThatIsTheListingOrALinkToNoFileIsRefused) {
  struct Case {
    const char* what;
    std::function<void(const ScratchDir&)> set_up;
    int status;
    std::string err;
    std::map<std::string, std::string> after;  // path: what is there after the run
  };
  // Records with continuation lines, so that its conversion differs from it.
  const std::string listing = generated_listing(300'000, 29);
  ASSERT_NE(model_conversion(listing), listing);
  const std::string file_is_listing = "file: " + listing;
  const Case cases[] = {
      {"a link to the listing",
       [](const ScratchDir& d) { ASSERT_EQ(::symlink("DIR1", d.file("DIR1.TXT").c_str()), 0); },
       1, failure_line(1, "File already open", 55),
       {{"DIR1", file_is_listing}, {"DIR1.TXT", "link to DIR1"}}},
      {"a link to the listing by its whole path",
       [](const ScratchDir& d) {
         ASSERT_EQ(::symlink(d.file("DIR1").c_str(), d.file("DIR1.TXT").c_str()), 0);
       },
       1, failure_line(1, "File already open", 55), {{"DIR1", file_is_listing}}},
      {"another name of the listing",
       [](const ScratchDir& d) { ASSERT_EQ(::link(d.file("DIR1").c_str(), d.file("DIR1.TXT").c_str()), 0); },
       1, failure_line(1, "File already open", 55),
       {{"DIR1", file_is_listing}, {"DIR1.TXT", file_is_listing}}},
      {"a link to the listing, found without regard to case",
       [](const ScratchDir& d) { ASSERT_EQ(::symlink("DIR1", d.file("dir1.txt").c_str()), 0); },
       1, failure_line(1, "File already open", 55),
       {{"DIR1", file_is_listing}, {"dir1.txt", "link to DIR1"}, {"DIR1.TXT", "nothing"}}},
      {"a link to no file",
       [](const ScratchDir& d) {
         std::filesystem::create_directory(d.file("elsewhere"));
         ASSERT_EQ(::symlink("elsewhere/victim", d.file("DIR1.TXT").c_str()), 0);
       },
       1, failure_line(1, "Path/File access error", 75, ": DIR1.TXT: File exists"),
       {{"DIR1", file_is_listing},
        {"DIR1.TXT", "link to elsewhere/victim"},
        {"elsewhere/victim", "nothing"}}},
      {"a link to a file elsewhere",
       [](const ScratchDir& d) {
         std::filesystem::create_directory(d.file("elsewhere"));
         d.write("elsewhere/target", std::string(100000, 'o'));
         ASSERT_EQ(::symlink("elsewhere/target", d.file("DIR1.TXT").c_str()), 0);
       },
       0, "",
       {{"DIR1", file_is_listing},
        {"DIR1.TXT", "link to elsewhere/target"},
        {"elsewhere/target", "file: " + model_conversion(listing)}}},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    dir.write("DIR1", listing);
    c.set_up(dir);
    const RunResult r = dir.run();
    EXPECT_EQ(r.signal, 0) << c.what;
    EXPECT_EQ(r.exit_status, c.status) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    for (const auto& [path, what] : c.after) {
      EXPECT_TRUE(what_is(dir, path) == what) << c.what << ": " << path << " is "
                                              << what_is(dir, path).substr(0, 40);
    }
  }
}

TEST(HostFaults, DeviceAsOutputIsWrittenNeverCut) {
  ScratchDir dir;
  dir.write("DIR1", kListing);
  ASSERT_EQ(::symlink("/dev/null", dir.file("DIR1.TXT").c_str()), 0);
  const RunResult r = dir.run();
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("DIR1.TXT")));
}

}  // namespace
}  // namespace velnorak::testing
