// The host's file services that the channels call, behind a narrow interface.
//
// This layer speaks errno: every call returns a SysResult and nothing here raises a run-time error.
// Tests put a fault-injecting FileSystem in place of the real one.
#pragma once

#include <cerrno>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velnorak::platform {

struct SysResult {
  std::int64_t value = 0;  // a descriptor, a byte count or a position
  int error = 0;           // errno; 0 when the call succeeded
  bool ok() const { return error == 0; }
  static SysResult failed(int e) { return SysResult{-1, e}; }
};

enum class FileKind { regular, directory, other };

// What makes a file the same file whatever name it was opened under: its device and inode.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The host's text for an errno, such as "Permission denied"; kept in storage of its own, valid
// until the next call, so that a failure can still be told when memory has run out.
std::string_view host_reason(int error);

// Paths may be relative to the current directory (as the channels give them, so that a directory
// deeper than the host's longest path works) or absolute.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // The current directory, as an absolute path.
  virtual SysResult current_directory(std::string& path) = 0;
  // Opens an existing file for reading (write_access false) or writing.
  virtual SysResult open(const std::string& path, bool write_access) = 0;
  // Creates a file that does not exist yet (mode 0666 less the umask), open for writing. EEXIST
  // when the name is taken, by a link to no file too: a new file is made only under its own name
  // in its own directory, never where a link points.
  virtual SysResult create(const std::string& path) = 0;
  // In directory `dir`, the entry whose name equals `name` without regard to ASCII case.
  // ENOENT when there is none, or the directory's own error.
  virtual SysResult find_ignoring_case(const std::string& dir, const std::string& name,
                                       std::string& found) = 0;
  // Whether an entry of that name is there, of whatever kind, without opening it: ENOENT when
  // there is none.
  virtual SysResult look_up(const std::string& path) = 0;
  // The kind of an open file; its value is the file's length in bytes (0 for other kinds).
  virtual SysResult kind(int fd, FileKind& kind) = 0;
  // The identity of an open file.
  virtual SysResult identity(int fd, FileIdentity& identity) = 0;
  virtual SysResult read(int fd, std::span<char> into) = 0;
  virtual SysResult write(int fd, std::span<const char> from) = 0;
  virtual SysResult seek_to_end(int fd) = 0;
  // Cuts the file to `length` bytes.
  virtual SysResult truncate(int fd, std::uint64_t length) = 0;
  virtual SysResult close(int fd) = 0;
  // A descriptor of its own for the file open as `fd` (a standard descriptor, say), which can be
  // closed without closing that one. A file system whose descriptors are not the host's has
  // none to give: EBADF.
  virtual SysResult duplicate([[maybe_unused]] int fd) { return SysResult::failed(EBADF); }
  // Whether read() may be called from a helper thread while other calls go on in the caller's.
  // Only then does a DiskFile read the next blocks of a regular file ahead, in the background.
  virtual bool reads_from_any_thread() const { return false; }
  // The same for write() and truncate(): only then does a DiskFile write behind.
  virtual bool writes_from_any_thread() const { return false; }
};

// The real one, over POSIX.
FileSystem& host_file_system();

}  // namespace velnorak::platform
