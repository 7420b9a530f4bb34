// Runs the built program in a scratch directory and collects what it left: exit status, standard
// output, standard error and the files of the directory.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velnorak::testing {

struct RunResult {
  int exit_status = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

struct RunOptions {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // added to a minimal environment (PATH, no TERM)
  std::optional<long> file_size_limit;     // bytes, RLIMIT_FSIZE
  std::optional<long> open_files_limit;    // RLIMIT_NOFILE
  bool as_nobody = false;                  // drop to an unprivileged user before exec
  std::string stdout_path;                 // a file for standard output instead of a pipe
  std::function<void()> in_child;          // runs in the child before exec
};

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& bytes) const;
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;
  // The names of the entries, sorted.
  std::vector<std::string> entries() const;
  // Copies every regular file of `dir` in.
  void copy_from(const std::string& dir) const;

  RunResult run(const RunOptions& options = {}) const;

 private:
  std::string path_;
};

std::string program_path();
std::string read_file(const std::string& path);

}  // namespace velnorak::testing
