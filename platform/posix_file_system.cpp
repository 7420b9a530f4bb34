// The real file system: the POSIX calls, each retried when a signal interrupts it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/file_system.h"
#include "platform/host_wait.h"

namespace velnorak::platform {
namespace {

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool equal_ignoring_case(const char* a, const std::string& b) {
  std::size_t i = 0;
  for (; a[i] != '\0'; ++i) {
    if (i >= b.size() || ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  }
  return i == b.size();
}

SysResult result_of(std::int64_t value) {
  if (value < 0) return SysResult::failed(errno);
  return SysResult{value, 0};
}

// Any of these calls may keep the caller waiting (on a pipe, on a network file system): each is
// a host wait, during which the caller's loan is lent (platform/host_wait.h).
class PosixFileSystem final : public FileSystem {
 public:
  SysResult current_directory(std::string& path) override {
    HostWait wait;
    // Most paths fit in a buffer on the stack; a longer one is asked for in larger ones.
    char local[1024];
    if (::getcwd(local, sizeof local) != nullptr) {
      path.assign(local);
      return {};
    }
    if (errno != ERANGE) return SysResult::failed(errno);
    std::vector<char> buf(2 * sizeof local);
    for (;;) {
      if (::getcwd(buf.data(), buf.size()) != nullptr) {
        path.assign(buf.data());
        return {};
      }
      if (errno != ERANGE) return SysResult::failed(errno);
      buf.resize(buf.size() * 2);
    }
  }

  SysResult open(const std::string& path, bool write_access) override {
    HostWait wait;
    int fd;
    do {
      fd = ::open(path.c_str(), (write_access ? O_WRONLY : O_RDONLY) | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    return result_of(fd);
  }

  SysResult create(const std::string& path) override {
    HostWait wait;
    int fd;
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    } while (fd < 0 && errno == EINTR);
    return result_of(fd);
  }

  SysResult find_ignoring_case(const std::string& dir, const std::string& name,
                               std::string& found) override {
    HostWait wait;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return SysResult::failed(errno);
    // Of several entries that differ only in case, the bytewise least, so that the choice is stable.
    bool any = false;
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
      if (equal_ignoring_case(e->d_name, name) && (!any || found > e->d_name)) {
        found = e->d_name;
        any = true;
      }
    }
    const int read_error = errno;
    ::closedir(d);
    if (read_error != 0) return SysResult::failed(read_error);
    return any ? SysResult{} : SysResult::failed(ENOENT);
  }

  SysResult look_up(const std::string& path) override {
    HostWait wait;
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? SysResult{} : SysResult::failed(errno);
  }

  SysResult kind(int fd, FileKind& kind) override {
    HostWait wait;
    struct stat st;
    if (::fstat(fd, &st) != 0) return SysResult::failed(errno);
    kind = S_ISREG(st.st_mode)   ? FileKind::regular
           : S_ISDIR(st.st_mode) ? FileKind::directory
                                 : FileKind::other;
    return {kind == FileKind::regular ? static_cast<std::int64_t>(st.st_size) : 0, 0};
  }

  SysResult identity(int fd, FileIdentity& identity) override {
    HostWait wait;
    struct stat st;
    if (::fstat(fd, &st) != 0) return SysResult::failed(errno);
    identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    return {};
  }

  SysResult read(int fd, std::span<char> into) override {
    HostWait wait;
    ssize_t n;
    do {
      n = ::read(fd, into.data(), into.size());
    } while (n < 0 && errno == EINTR);
    return result_of(n);
  }

  SysResult write(int fd, std::span<const char> from) override {
    HostWait wait;
    ssize_t n;
    do {
      n = ::write(fd, from.data(), from.size());
    } while (n < 0 && errno == EINTR);
    return result_of(n);
  }

  SysResult seek_to_end(int fd) override { return result_of(::lseek(fd, 0, SEEK_END)); }

  SysResult truncate(int fd, std::uint64_t length) override {
    HostWait wait;
    int r;
    do {
      r = ::ftruncate(fd, static_cast<off_t>(length));
    } while (r < 0 && errno == EINTR);
    return result_of(r);
  }

  SysResult close(int fd) override {
    HostWait wait;
    // A close interrupted by a signal has still released the descriptor on Linux: never retry.
    return result_of(::close(fd));
  }

  SysResult duplicate(int fd) override {
    // Above the standard descriptors, and closed by an exec like every descriptor here.
    return result_of(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  }

  bool reads_from_any_thread() const override { return true; }
  bool writes_from_any_thread() const override { return true; }
};

// strerror_r gives its text either way: the GNU one as a pointer, the POSIX one in the buffer.
[[maybe_unused]] const char* reason_given(const char* text, const char*) { return text; }
[[maybe_unused]] const char* reason_given(int, const char* buffer) { return buffer; }

}  // namespace

std::string_view host_reason(int error) {
  // Not strerror: its text for an unknown errno may be made in memory of the host's.
  static char buffer[128];
  buffer[0] = '\0';
  return reason_given(::strerror_r(error, buffer, sizeof buffer), buffer);
}

FileSystem& host_file_system() {
  static PosixFileSystem fs;
  return fs;
}

}  // namespace velnorak::platform
