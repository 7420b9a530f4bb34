// A file system held in memory, for tests and benchmarks: one directory of files, each a string
// of bytes, behind the same interface as the host's. It is the current directory: a file is
// named by its name alone or by the directory's path and its name.
//
// Reads can be cut into pieces of a chosen size, so that every rule of a reader is met across
// refills; they may be allowed from a helper thread, so that the disk layer reads ahead (and writes
// likewise, so that it writes behind); and the
// nth read can be made to fail. A benchmark can lend a file's bytes instead of copying them, and
// have written bytes counted instead of kept. Every call is made under one lock, so that a helper
// thread's reads and the caller's other calls never meet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace velnorak::testing {

class MemoryFileSystem final : public platform::FileSystem {
 public:
  // The directory is the current one, and the only one there is.
  explicit MemoryFileSystem(std::string directory = "/mem");

  // A file of the directory with these bytes, in place of any of that name.
  void add(const std::string& name, std::string bytes);
  // The same without a copy: `bytes` must outlive the file system. A write to the file copies it.
  void lend(const std::string& name, std::string_view bytes);
  bool exists(const std::string& name) const;
  // The bytes of a file; empty when there is none.
  std::string contents(const std::string& name) const;

  // Every read returns at most this many bytes (0: as many as asked and there are).
  void cut_reads(std::size_t piece);
  void allow_reads_from_any_thread(bool allowed = true);
  void allow_writes_from_any_thread(bool allowed = true);
  // The nth read of any file, from 1, fails with `error`.
  void fail_read(int nth, int error);
  // Written bytes are counted and dropped; files keep what they held.
  void count_writes_only();
  // The disk takes this many more written bytes in all: a write past them stores what fits and
  // says so by its count, and once none fit a write stores nothing and gives no errno (a device
  // that takes no more without saying why).
  void take_at_most(std::size_t bytes);

  int reads() const;
  std::size_t bytes_written() const;
  // The size of every write, in the order they came.
  std::vector<std::size_t> write_sizes() const;

  platform::SysResult current_directory(std::string& path) override;
  platform::SysResult open(const std::string& path, bool write_access) override;
  platform::SysResult create(const std::string& path) override;
  platform::SysResult find_ignoring_case(const std::string& dir, const std::string& name,
                                         std::string& found) override;
  platform::SysResult look_up(const std::string& path) override;
  platform::SysResult kind(int fd, platform::FileKind& kind) override;
  platform::SysResult identity(int fd, platform::FileIdentity& identity) override;
  platform::SysResult read(int fd, std::span<char> into) override;
  platform::SysResult write(int fd, std::span<const char> from) override;
  platform::SysResult seek_to_end(int fd) override;
  platform::SysResult truncate(int fd, std::uint64_t length) override;
  platform::SysResult close(int fd) override;
  bool reads_from_any_thread() const override;
  bool writes_from_any_thread() const override;

 private:
  struct File {
    std::string owned;
    std::string_view lent;
    bool is_lent = false;
    std::string_view bytes() const { return is_lent ? lent : std::string_view(owned); }
    std::string& writable();
  };
  struct Descriptor {
    std::string name;
    std::size_t offset = 0;
    bool for_writing = false;
  };

  // The file's name when `path` names one in the directory, else "".
  std::string name_in_directory(const std::string& path) const;
  platform::SysResult open_descriptor(const std::string& name, bool for_writing);

  mutable std::mutex mutex_;
  std::string directory_;
  std::map<std::string, File> files_;
  std::map<int, Descriptor> descriptors_;
  int next_descriptor_ = 3;  // after the standard three
  std::size_t read_piece_ = 0;
  bool any_thread_ = false;
  bool writes_any_thread_ = false;
  int failing_read_ = 0;
  int failing_error_ = 0;
  bool count_only_ = false;
  std::size_t room_ = SIZE_MAX;
  int reads_ = 0;
  std::size_t bytes_written_ = 0;
  std::vector<std::size_t> write_sizes_;
};

}  // namespace velnorak::testing
