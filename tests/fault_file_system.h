// A FileSystem for tests: passes every call through to another one (the host's by default), counts
// the calls of each kind, keeps a trace of them, and can make one chosen call fail.
//
// A fault names a kind of call and which call of that kind (1 for the first); that call fails with
// the given errno, or, for a short write, stores half of its bytes and reports that count, after
// which the disk is full: every later write fails with ENOSPC, as on a real disk. A failing close
// still releases its descriptor, as close does on Linux whatever it reports. Reads can also be cut
// into small pieces, so that every rule of a reader is seen across refills.
//
// Reads and writes may come from helper threads, as the inner file system allows: every call is
// made under one lock, so that the counts stay exact and the k-th read is the k-th of its file.
#pragma once

#include <dirent.h>

#include <array>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace velnorak::testing {

enum class Call { getcwd, open, create, find, kind, identity, read, write, seek, truncate, close };
inline constexpr std::size_t kCallKinds = 11;
std::string_view call_name(Call c);

struct Fault {
  Call call = Call::open;
  int nth = 1;             // the nth call of that kind, from 1
  int error = 0;           // errno of the failure; ignored for a short write
  bool short_write = false;
};

// One call as it was made: its kind, the file it concerned (the last part of the path it named, or
// of the path its descriptor was opened under; "" for getcwd), and its errno (0 when it succeeded).
struct TraceEntry {
  Call call;
  std::string name;
  int error;
};

class FaultFileSystem final : public platform::FileSystem {
 public:
  explicit FaultFileSystem(platform::FileSystem& inner = platform::host_file_system());

  void inject(const Fault& fault) { fault_ = fault; }
  // Every read returns at most this many bytes (0: no limit).
  void limit_reads(std::size_t bytes) { read_limit_ = bytes; }

  int calls(Call c) const { return counts_[static_cast<std::size_t>(c)]; }
  bool fault_hit() const { return fault_hit_; }
  const std::vector<TraceEntry>& trace() const { return trace_; }

  platform::SysResult current_directory(std::string& path) override;
  platform::SysResult open(const std::string& path, bool write_access) override;
  platform::SysResult create(const std::string& path) override;
  platform::SysResult find_ignoring_case(const std::string& dir, const std::string& name,
                                         std::string& found) override;
  // Passed through, neither counted nor failed: no conversion looks a name up.
  platform::SysResult look_up(const std::string& path) override { return inner_.look_up(path); }
  platform::SysResult kind(int fd, platform::FileKind& kind) override;
  platform::SysResult identity(int fd, platform::FileIdentity& identity) override;
  platform::SysResult read(int fd, std::span<char> into) override;
  platform::SysResult write(int fd, std::span<const char> from) override;
  platform::SysResult seek_to_end(int fd) override;
  platform::SysResult truncate(int fd, std::uint64_t length) override;
  platform::SysResult close(int fd) override;
  // Passed through, never made to fail nor counted: the descriptor it gives is named after the
  // standard one ("standard input", "standard output").
  platform::SysResult duplicate(int fd) override;
  bool reads_from_any_thread() const override { return inner_.reads_from_any_thread(); }
  bool writes_from_any_thread() const override { return inner_.writes_from_any_thread(); }

 private:
  // Counts the call; true when it is the one to fail.
  bool strikes(Call c);
  platform::SysResult note(Call c, const std::string& name, platform::SysResult r);
  std::string name_of(int fd) const;

  platform::FileSystem& inner_;
  std::mutex mutex_;  // held through each call
  std::optional<Fault> fault_;
  bool fault_hit_ = false;
  bool disk_full_ = false;
  std::size_t read_limit_ = 0;
  std::array<int, kCallKinds> counts_{};
  std::vector<TraceEntry> trace_;
  std::map<int, std::string> names_;  // open descriptors and the file each names
};

// The descriptors this process has open: a run must give back every one it took.
inline int open_descriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

}  // namespace velnorak::testing
