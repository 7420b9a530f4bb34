/*
 * Starts a program in a child process inside a private temporary directory and hands back what it
 * wrote and how it ended. A test puts its input files in the directory, calls run and then looks
 * at the files left there; the destructor removes the whole tree. In run, the child arranges
 * descriptors, limits and user before execve, while the parent drains the pipes to their end and
 * only then waits. A checked setup step that fails in the child ends it with a status from 120 to
 * 124, and a failed execve with 127.
 */
#include "program_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velnorak::testing {

std::string program_path() { return VELNORAK_BINARY; }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

ScratchDir::ScratchDir() {
  // mkdtemp replaces the six X in place, so it needs a writable buffer, and tmpl holds the real
  // name afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "velnorak-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  // Open to every user, so that a run as an unprivileged user can work in it.
  ::chmod(path_.c_str(), 0777);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // Give back any permissions a test took away, so that everything can be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The mode changes before increment descends into the directory, so one that a test had locked
    // can still be entered.
    if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0777);
  }
  std::filesystem::remove_all(path_, ec);
}

void ScratchDir::write(const std::string& name, const std::string& bytes) const {
  std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open leaves the stream failed too, so it is caught here although nothing tests for it
  // earlier.
  if (!out) throw std::runtime_error("cannot write " + file(name));
}

std::string ScratchDir::read(const std::string& name) const { return read_file(file(name)); }

bool ScratchDir::exists(const std::string& name) const {
  struct stat st;
  // lstat looks at the entry itself, so a symbolic link whose target is gone still counts as
  // existing.
  return ::lstat(file(name).c_str(), &st) == 0;
}

std::vector<std::string> ScratchDir::entries() const {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(path_)) {
    names.push_back(e.path().filename().string());
  }
  // Directory iteration has no specified order; sorting lets a test compare against a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

void ScratchDir::copy_from(const std::string& dir) const {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.is_regular_file()) {
      std::filesystem::copy_file(e.path(), std::filesystem::path(path_) / e.path().filename(),
                                 std::filesystem::copy_options::overwrite_existing);
    }
  }
}

namespace {

// Reads both pipes side by side until each reaches its end, then closes them. Reading one to the
// end first could hang: the program might block on the other, full pipe. An out_fd of -1 means
// there is no output pipe; poll skips negative descriptors, which is also how a finished pipe
// drops out.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_count = (out_fd >= 0) + (err_fd >= 0);
  if (out_fd < 0) fds[0].fd = -1;
  char buf[65536];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Every event leads to a read, not just POLLIN: a hangup can come alone, and the read that
      // then returns 0 marks the end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? out : err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

}  // namespace

RunResult ScratchDir::run(const RunOptions& options) const {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2];
  if (options.stdout_path.empty() && ::pipe(out_pipe) != 0) throw std::runtime_error("pipe");
  if (::pipe(err_pipe) != 0) throw std::runtime_error("pipe");

  std::vector<std::string> env_strings = {"PATH=/usr/bin:/bin"};
  for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers go into the strings' own buffers, so the list must be complete first: a later
  // push_back could move them.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string binary = options.program.empty() ? program_path() : options.program;
  std::vector<std::string> arg_strings = {binary};
  arg_strings.insert(arg_strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  const passwd* nobody = options.as_nobody ? ::getpwnam("nobody") : nullptr;
  if (options.as_nobody && nobody == nullptr) throw std::runtime_error("no user nobody");
  if (options.process_limit && !options.as_nobody) {
    throw std::invalid_argument("a process limit holds only for an unprivileged user");
  }

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // _exit skips the exit handlers and stream buffers copied from the parent, which would
    // otherwise run or be flushed twice.
    if (::chdir(path_.c_str()) != 0) ::_exit(120);
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    if (options.stdout_path.empty()) {
      ::dup2(out_pipe[1], 1);
    } else {
      // Opened after the chdir, while the parent later reads the same string from its own
      // directory, so the path has to be absolute.
      const int fd = ::open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (fd < 0) ::_exit(121);
      ::dup2(fd, 1);
    }
    ::dup2(err_pipe[1], 2);
    if (options.file_size_limit) {
      rlimit rl{static_cast<rlim_t>(*options.file_size_limit),
                static_cast<rlim_t>(*options.file_size_limit)};
      ::setrlimit(RLIMIT_FSIZE, &rl);
    }
    if (options.open_files_limit) {
      rlimit rl{static_cast<rlim_t>(*options.open_files_limit),
                static_cast<rlim_t>(*options.open_files_limit)};
      ::setrlimit(RLIMIT_NOFILE, &rl);
    }
    // Runs with the parent's user still in force, after the redirections and the first two limits.
    if (options.in_child) options.in_child();
    if (nobody != nullptr) {
      // The user changes last, because dropping the groups needs the privilege that setuid gives
      // up.
      if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
          ::setuid(nobody->pw_uid) != 0) {
        ::_exit(122);
      }
    }
    // The process limit is set once the user is nobody: set before, it would make the change of
    // user mark the process as over the limit whenever nobody runs anything else, and the exec
    // would then be refused.
    if (options.process_limit) {
      rlimit rl{static_cast<rlim_t>(*options.process_limit),
                static_cast<rlim_t>(*options.process_limit)};
      if (::setrlimit(RLIMIT_NPROC, &rl) != 0) ::_exit(123);
    }
    // Nothing but the standard descriptors crosses into the program.
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    // Last, so that nothing of this process's own needs the room it leaves.
    if (options.address_space_limit) {
      rlimit rl{static_cast<rlim_t>(*options.address_space_limit),
                static_cast<rlim_t>(*options.address_space_limit)};
      if (::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(124);
    }
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  // While the parent held a write end, drain would never see the end of that pipe.
  if (out_pipe[1] >= 0) ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  RunResult result;
  drain(out_pipe[0], err_pipe[0], result.out, result.err);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    // Only one field is set: a program killed by signal 9 gives signal 9 and leaves exit_status at
    // -1.
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  if (!options.stdout_path.empty()) result.out = read_file(options.stdout_path);
  return result;
}

}  // namespace velnorak::testing
