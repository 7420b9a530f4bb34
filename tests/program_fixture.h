// Runs the built program in a scratch directory and collects what it left: exit status, standard
// output, standard error and the files of the directory.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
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
  std::optional<long> process_limit;       // RLIMIT_NPROC; root is not held to it: needs as_nobody
  std::optional<long> address_space_limit; // bytes, RLIMIT_AS
  bool as_nobody = false;                  // drop to an unprivileged user before exec
  std::string stdout_path;                 // a file for standard output instead of a pipe
  std::function<void()> in_child;          // runs in the child before exec
  std::string program;                     // another build of the program (empty: the one under test)
};

// The options of a run that differs from the plain one only by its arguments.
inline RunOptions with_args(std::vector<std::string> args) {
  RunOptions options;
  options.args = std::move(args);
  return options;
}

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

// Whether the program under test was built with a sanitizer, as the tests were: its run-time
// reserves address space by the terabyte and makes descriptors and threads of its own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kProgramSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kProgramSanitized = true;
#else
inline constexpr bool kProgramSanitized = false;
#endif
#else
inline constexpr bool kProgramSanitized = false;
#endif

// Whether it was built with ThreadSanitizer, which runs a signal's handler only between the
// calls it watches: a handler that stops the process from inside itself, and the handler of the
// going on that should follow, then run late or not at all.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kProgramThreadSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kProgramThreadSanitized = true;
#else
inline constexpr bool kProgramThreadSanitized = false;
#endif
#else
inline constexpr bool kProgramThreadSanitized = false;
#endif

std::string program_path();
std::string read_file(const std::string& path);

}  // namespace velnorak::testing

// The real batch of eighty listings beside the source tree (VELNORAK_LISTINGS), into `var`; a
// test that needs them is skipped where the tree stands alone, as a clone elsewhere does.
#define VELNORAK_REAL_LISTINGS_OR_SKIP(var)                                                  \
  const std::string var = VELNORAK_LISTINGS;                                                 \
  if (!std::filesystem::exists(var + "/DIR80"))                                              \
  GTEST_SKIP() << "the real listings are not beside the source tree (no " << var << "/DIR80)"
