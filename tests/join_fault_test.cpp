// Every system call of a join made to fail, one at a time, with errnos of every class.
//
// Two listings are joined once to learn their calls; then, for every call and every errno, the
// join runs again with that one call failing, in a forked child (the program's state is
// process-wide), its standard output a file. Each run must end with the error number that a
// literal table gives for that call and errno, on one standard-error line that names the listing
// in hand, or by SIGPIPE and quietly where standard output reports a closed pipe; the output must
// hold the listings before it whole, a prefix of the one that failed and, unless standard output
// failed, the listings after it whole; and no descriptor may be left open.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "batch/join.h"
#include "fault_file_system.h"
#include "listings.h"

namespace velnorak::testing {
namespace {

constexpr int kSigpipe = -1;  // in the table: the command ends by SIGPIPE, quietly

// What the failure of a call raises, written out from the host mapping rather than from the
// program: at the open of a listing only "file not found" is 53, no free handle 67, and any other
// class (access denied, a short write, none at all) 75; a kind, read, write or close raises 75
// but for the device's own failures (write-protected 70, an I/O error 57); a write or close of
// standard output that comes short is "Disk full" (61), and one that finds its pipe closed ends
// the command by SIGPIPE.
struct Row {
  int error;
  const char* name;
  int open;
  int transfer;  // kind, read, close of a listing; kind of standard output
  int output;    // write and close of standard output
};
const Row kRows[] = {
    {ENOENT, "ENOENT", 53, 75, 75},
    {EACCES, "EACCES", 75, 75, 75},
    {EROFS, "EROFS", 70, 70, 70},
    {EIO, "EIO", 57, 57, 57},
    {ENOSPC, "ENOSPC", 75, 75, 61},
    {EMFILE, "EMFILE", 67, 75, 75},
    {EBADF, "EBADF", 75, 75, 75},
    {EPIPE, "EPIPE", 75, 75, kSigpipe},
};

const std::string kStandardOutput = "standard output";

struct JoinRun {
  int exit_status = -1;
  int signal = 0;
  std::string out;
  std::string err;
  int fds_before = -1;
  int fds_after = -1;
  bool fault_hit = false;
  std::vector<TraceEntry> trace;
};

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Joins `files` in `dir` in a forked child, standard output and error into files beside them.
JoinRun join_in_child(const std::string& dir, const std::vector<std::string>& files,
                  std::optional<Fault> fault) {
  const std::string out = dir + "/out", err = dir + "/err", report = dir + "/report";
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const int i = ::open("/dev/null", O_RDONLY);
    if (o < 0 || e < 0 || i < 0 || ::chdir(dir.c_str()) != 0) ::_exit(120);
    ::dup2(i, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::close(i);
    ::close(o);
    ::close(e);
    FaultFileSystem fs;
    if (fault) fs.inject(*fault);
    std::vector<const char*> names;
    for (const std::string& f : files) names.push_back(f.c_str());
    const int before = open_descriptors();
    const int status = batch::join_listings(names, fs);
    const int after = open_descriptors();
    std::ofstream r(report);
    r << before << ' ' << after << ' ' << fs.fault_hit() << '\n';
    for (const TraceEntry& t : fs.trace()) {
      r << static_cast<int>(t.call) << ' ' << t.error << ' ' << t.name << '\n';
    }
    r.close();
    ::_exit(r ? status : 121);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  JoinRun run;
  if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  run.out = read_whole(out);
  run.err = read_whole(err);
  std::istringstream r(run.signal == 0 ? read_whole(report) : std::string());
  r >> run.fds_before >> run.fds_after >> run.fault_hit;
  int call = 0;
  int error = 0;
  std::string name;
  while (r >> call >> error >> std::ws && std::getline(r, name)) {
    run.trace.push_back({static_cast<Call>(call), name, error});
  }
  std::filesystem::remove(report);
  return run;
}

// A call of the undisturbed run: which of its kind it is, and the listing whose run made it.
struct CallAt {
  Call call;
  int nth;
  std::string name;
  std::size_t listing;
};

TEST(JoinFaults, EveryCallFailingEndsInOrder) {
  // A CR LF listing read in several blocks and a larger LF-only one whose output goes out in a
  // full write-out before its close's.
  const std::vector<std::string> files = {"first", "second"};
  const std::vector<std::string> listings = {generated_listing(300 * 1024, 5),
                                             without_crs(generated_listing(3 * 1024 * 1024, 6))};
  std::vector<std::string> joined;
  for (const std::string& l : listings) {
    const auto lines = model_join(model_lines(l));
    joined.push_back(model_unix_line_ends(l) ? lf_lines(lines) : crlf_lines(lines));
  }
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("velnorak-join-faults-" + std::to_string(::getpid())))
          .string();
  std::filesystem::create_directories(dir);
  for (std::size_t k = 0; k < files.size(); ++k) std::ofstream(dir + "/" + files[k]) << listings[k];

  const JoinRun clean = join_in_child(dir, files, std::nullopt);
  ASSERT_EQ(clean.exit_status, 0) << clean.err;
  ASSERT_EQ(clean.out, joined[0] + joined[1]);
  ASSERT_EQ(clean.fds_after, clean.fds_before);
  std::vector<CallAt> calls;
  std::vector<int> counts(kCallKinds, 0);
  std::size_t listing = 0;
  for (const TraceEntry& t : clean.trace) {
    if (t.call == Call::open) listing = t.name == files[1] ? 1 : 0;
    calls.push_back({t.call, ++counts[static_cast<std::size_t>(t.call)], t.name, listing});
  }
  // The second listing's output goes out in a full write-out before its close's.
  ASSERT_GE(counts[static_cast<std::size_t>(Call::write)], 3);

  for (const CallAt& c : calls) {
    for (const Row& row : kRows) {
      SCOPED_TRACE(std::string(call_name(c.call)) + " #" + std::to_string(c.nth) + " of " +
                   c.name + " failing with " + row.name);
      const bool on_output = c.name == kStandardOutput;
      const int expected = c.call == Call::open ? row.open
                           : on_output && (c.call == Call::write || c.call == Call::close)
                               ? row.output
                               : row.transfer;
      const JoinRun r = join_in_child(dir, files, Fault{c.call, c.nth, row.error, false});
      if (expected == kSigpipe) {
        EXPECT_EQ(r.signal, SIGPIPE);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(std::string(joined[0] + joined[1]).starts_with(r.out));
        continue;
      }
      ASSERT_EQ(r.signal, 0);
      EXPECT_TRUE(r.fault_hit);
      EXPECT_EQ(r.exit_status, 1);
      EXPECT_EQ(r.fds_after, r.fds_before);
      const std::string start = "velnorak: " + files[c.listing] + ": ";
      const std::string number = "(error " + std::to_string(expected) + ")";
      EXPECT_TRUE(r.err.starts_with(start) && r.err.find('\n') == r.err.size() - 1 &&
                  r.err.find(number) != std::string::npos)
          << r.err;
      // The listings before it whole, then a prefix of its own; those after it whole, unless a
      // write to standard output failed, which ends the command.
      // (The look at standard output's kind and identity is part of its open, not a write.)
      const bool output_failed = on_output && c.call != Call::kind && c.call != Call::identity;
      std::string before;
      for (std::size_t k = 0; k < c.listing; ++k) before += joined[k];
      std::string after;
      for (std::size_t k = c.listing + 1; k < files.size() && !output_failed; ++k) after += joined[k];
      ASSERT_TRUE(r.out.starts_with(before) && r.out.ends_with(after) &&
                  r.out.size() >= before.size() + after.size());
      const std::string own = r.out.substr(before.size(), r.out.size() - before.size() - after.size());
      EXPECT_TRUE(joined[c.listing].starts_with(own)) << own.size() << " bytes of its own";
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velnorak::testing
