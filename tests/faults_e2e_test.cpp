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
#include <string>
#include <vector>

#include "program_fixture.h"

namespace velnorak::testing {
namespace {

std::string crlf_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

std::string failure_line(int n, const std::string& text, int code) {
  const std::string d = std::to_string(n);
  return "velnorak: converting DIR" + d + ". into DIR" + d + ".TXT: " + text + " (error " +
         std::to_string(code) + ")\n";
}

const std::string kListing = crlf_lines({"h1", "h2", "h3", "R1", "R2"});

// A listing with enough passes that the status display's output on standard output passes its
// 64 KiB block several times during the conversion.
std::string long_listing(std::vector<std::string>* out_lines = nullptr) {
  std::vector<std::string> lines = {"h1", "h2", "h3"};
  for (int i = 0; i < 6000; ++i) lines.push_back("RECORD " + std::to_string(i));
  if (out_lines != nullptr) *out_lines = lines;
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

TEST(RealFaults, RefusedOpensRaiseTheirErrors) {
  struct Case {
    const char* what;
    std::function<void(const ScratchDir&)> set_up;
    bool as_nobody;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {"the listing is a socket",
       [](const ScratchDir& d) { make_socket(d.file("DIR1")); }, false, 68, "Device unavailable"},
      {"the listing is a symbolic link to itself",
       [](const ScratchDir& d) { ASSERT_EQ(::symlink("DIR1", d.file("DIR1").c_str()), 0); },
       false, 64, "Bad file name"},
      {"the output is a directory",
       [](const ScratchDir& d) {
         d.write("DIR1", kListing);
         std::filesystem::create_directory(d.file("DIR1.TXT"));
       },
       false, 75, "Path/File access error"},
      {"the output is a read-only file",
       [](const ScratchDir& d) {
         d.write("DIR1", kListing);
         d.write("DIR1.TXT", "earlier");
         ::chmod(d.file("DIR1.TXT").c_str(), 0444);
       },
       true, 75, "Path/File access error"},
      {"the output is a symbolic link to itself",
       [](const ScratchDir& d) {
         d.write("DIR1", kListing);
         ASSERT_EQ(::symlink("DIR1.TXT", d.file("DIR1.TXT").c_str()), 0);
       },
       false, 64, "Bad file name"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    c.set_up(dir);
    const std::vector<std::string> before = dir.entries();
    std::string earlier;
    std::error_code ec;
    if (std::filesystem::is_regular_file(dir.file("DIR1.TXT"), ec)) {
      earlier = dir.read("DIR1.TXT");
    }
    RunOptions o;
    o.as_nobody = c.as_nobody;
    const RunResult r = dir.run(o);
    EXPECT_EQ(r.exit_status, 1) << c.what;
    EXPECT_EQ(r.err, failure_line(1, c.text, c.code)) << c.what;
    EXPECT_EQ(dir.entries(), before) << c.what << ": nothing created";
    if (!earlier.empty()) {
      EXPECT_EQ(dir.read("DIR1.TXT"), earlier) << c.what;
    }
  }
}

TEST(RealFaults, CurrentDirectoryRemovedUnderTheProgram) {
  ScratchDir dir;
  std::filesystem::create_directory(dir.file("gone"));
  RunOptions o;
  const std::string gone = dir.file("gone");
  o.in_child = [gone] {
    if (::chdir(gone.c_str()) != 0 || ::rmdir(gone.c_str()) != 0) ::_exit(125);
  };
  const RunResult r = dir.run(o);
  // Not "File not found": without a directory the batch has not come to its end.
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, failure_line(1, "Device unavailable", 68));
  EXPECT_TRUE(dir.entries().empty());
}

TEST(RealFaults, NoFreeHandleForTheOutputIsTooManyFiles) {
  // Four descriptors: the standard three and the listing's. (With three, the program could not
  // even be loaded; the listing's own refusal is among the injected faults of the sweep.)
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' checks need a descriptor of their own";
#endif
  ScratchDir dir;
  dir.write("DIR1", kListing);
  RunOptions o;
  o.open_files_limit = 4;
  const RunResult r = dir.run(o);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, failure_line(1, "Too many files", 67));
  EXPECT_FALSE(dir.exists("DIR1.TXT"));
}

TEST(RealFaults, StandardOutputThatTakesNothingDoesNotStopTheConversion) {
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

TEST(RealFaults, ClosedStandardDescriptorsNeverBecomeAFile) {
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

TEST(RealFaults, DeviceAsOutputIsWrittenNeverCut) {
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
