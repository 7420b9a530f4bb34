#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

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
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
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

  SysResult kind(int fd, FileKind& kind) override {
    HostWait wait;
    struct stat st;
    if (::fstat(fd, &st) != 0) return SysResult::failed(errno);
    kind = S_ISREG(st.st_mode)   ? FileKind::regular
           : S_ISDIR(st.st_mode) ? FileKind::directory
                                 : FileKind::other;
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

  SysResult truncate_to_zero(int fd) override {
    HostWait wait;
    int r;
    do {
      r = ::ftruncate(fd, 0);
    } while (r < 0 && errno == EINTR);
    return result_of(r);
  }

  SysResult close(int fd) override {
    HostWait wait;
    // A close interrupted by a signal has still released the descriptor on Linux: never retry.
    return result_of(::close(fd));
  }

  bool reads_from_any_thread() const override { return true; }
};

bool is_short_write_error(int e) { return e == ENOSPC || e == EDQUOT || e == EFBIG; }

}  // namespace

FileSystem& host_file_system() {
  static PosixFileSystem fs;
  return fs;
}

// A helper thread that reads the next block of an input file into a spare buffer while the
// reader works through the block in hand. One read is in flight at a time, asked for by start()
// and collected by finish(); the spare buffer belongs to the helper only in between.
class DiskFile::ReadAhead {
 public:
  // Null when the host refuses the memory or the thread: the reads are then made by the reader.
  static std::unique_ptr<ReadAhead> make(FileSystem& fs, int fd, std::size_t capacity,
                                         const Companion* companion) noexcept {
    std::unique_ptr<ReadAhead> ahead(new (std::nothrow) ReadAhead(fs, fd, capacity, companion));
    if (!ahead || !ahead->spare_ || (companion != nullptr && !ahead->spare_companion_)) {
      return nullptr;
    }
    if (!ahead->start_thread()) return nullptr;
    return ahead;
  }

  // Waits for a read in flight, which cannot be called back, then ends the helper.
  ~ReadAhead() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  bool in_flight() const { return in_flight_; }

  void start() {
    {
      std::lock_guard lock(mutex_);
      asked_ = true;
    }
    in_flight_ = true;
    wake_.notify_all();
  }

  // The result of the read in flight; its bytes are in the spare buffer.
  SysResult finish() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return done_; });
    done_ = false;
    in_flight_ = false;
    return result_;
  }

  Block& spare() { return spare_; }
  Block& spare_companion() { return spare_companion_; }

 private:
  ReadAhead(FileSystem& fs, int fd, std::size_t capacity, const Companion* companion) noexcept
      : fs_(fs),
        fd_(fd),
        capacity_(capacity),
        spare_(try_new_block(capacity)),
        companion_(companion),
        spare_companion_(companion != nullptr ? try_new_block(companion->bytes_for(capacity))
                                              : Block()) {}

  bool start_thread() noexcept {
    // Signals are for the program's own thread: the helper takes none.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    bool started = true;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (...) {  // std::system_error when the host has no thread to give, or bad_alloc
      started = false;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return started;
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return asked_ || stop_; });
      if (stop_) return;
      asked_ = false;
      char* const into = spare_.get();
      lock.unlock();
      const SysResult r = fs_.read(fd_, {into, capacity_});
      if (r.ok() && companion_ != nullptr) {
        companion_->make(into, 0, static_cast<std::size_t>(r.value), spare_companion_.get());
      }
      lock.lock();
      result_ = r;
      done_ = true;
      wake_.notify_all();
    }
  }

  FileSystem& fs_;
  const int fd_;
  const std::size_t capacity_;
  Block spare_;
  const Companion* const companion_;
  Block spare_companion_;
  bool in_flight_ = false;  // the reader's own view: a read was asked for and not collected
  std::mutex mutex_;
  std::condition_variable wake_;
  bool asked_ = false;
  bool done_ = false;
  bool stop_ = false;
  SysResult result_;
  std::thread thread_;
};

namespace {

std::size_t block_capacity(bool for_output, std::size_t unit) {
  return for_output ? std::max(unit, DiskFile::kWriteGather / unit * unit) : DiskFile::kReadAhead;
}

}  // namespace

DiskFile::DiskFile(FileSystem& fs, int fd, FileKind kind, bool for_output, std::size_t unit,
                   const Companion* companion)
    : fs_(fs),
      fd_(fd),
      kind_(kind),
      capacity_(block_capacity(for_output, unit)),
      companion_(for_output ? nullptr : companion) {
  // Blocks of one unit read and write the same bytes, in more system calls.
  if (!take_blocks(capacity_) && !take_blocks(unit)) {
    fd_ = -1;  // the descriptor stays the caller's
    throw std::bad_alloc();
  }
}

bool DiskFile::take_blocks(std::size_t capacity) noexcept {
  buffer_ = try_new_block(capacity);
  if (buffer_ && companion_ != nullptr) {
    companion_storage_ = try_new_block(companion_->bytes_for(capacity));
    if (!companion_storage_) buffer_.reset();
  }
  if (!buffer_) return false;
  capacity_ = capacity;
  return true;
}

DiskFile::~DiskFile() {
  ahead_.reset();  // before the descriptor goes
  if (fd_ >= 0) fs_.close(fd_);
}

SysResult DiskFile::refill() {
  SysResult r;
  if (ahead_ && ahead_->in_flight()) {
    {
      HostWait wait;
      r = ahead_->finish();
    }
    if (!r.ok()) return r;
    std::swap(buffer_, ahead_->spare());
    std::swap(companion_storage_, ahead_->spare_companion());
  } else {
    r = fs_.read(fd_, {buffer_.get(), capacity_});
    if (!r.ok()) return r;
    if (companion_ != nullptr) {
      companion_->make(buffer_.get(), 0, static_cast<std::size_t>(r.value), companion_storage_.get());
    }
  }
  pos_ = 0;
  fill_ = static_cast<std::size_t>(r.value);
  read_ahead_if_full();
  return r;
}

SysResult DiskFile::read_more() {
  if (fill_ == capacity_ || (ahead_ && ahead_->in_flight())) return {};
  const SysResult r = fs_.read(fd_, {buffer_.get() + fill_, capacity_ - fill_});
  if (!r.ok() || r.value == 0) return r;
  const std::size_t before = fill_;
  fill_ += static_cast<std::size_t>(r.value);
  if (companion_ != nullptr) companion_->make(buffer_.get(), before, fill_, companion_storage_.get());
  read_ahead_if_full();
  return r;
}

void DiskFile::read_ahead_if_full() {
  // A full block of a regular file: the file goes on, most likely, so its next block is read now.
  // A short block or an error ends the reading ahead; further blocks are read when asked for.
  if (fill_ == capacity_ && kind_ == FileKind::regular && fs_.reads_from_any_thread()) {
    if (!ahead_ && !ahead_refused_) {
      ahead_ = ReadAhead::make(fs_, fd_, capacity_, companion_);
      ahead_refused_ = !ahead_;
    }
    if (ahead_) ahead_->start();
  }
}

DiskFile::WriteResult DiskFile::commit(std::size_t n) {
  fill_ += n;
  if (fill_ < capacity_) return {};
  return flush();
}

DiskFile::WriteResult DiskFile::write(std::span<const char> bytes) {
  while (!bytes.empty()) {
    std::span<char> space = gather_space();
    const std::size_t n = std::min(space.size(), bytes.size());
    std::memcpy(space.data(), bytes.data(), n);
    bytes = bytes.subspan(n);
    WriteResult r = commit(n);
    if (r.outcome != WriteOutcome::stored) return r;
  }
  return {};
}

DiskFile::WriteResult DiskFile::flush() {
  WriteResult r = write_through({buffer_.get(), fill_});
  fill_ = 0;
  return r;
}

DiskFile::WriteResult DiskFile::write_through(std::span<const char> bytes) {
  while (!bytes.empty()) {
    SysResult r = fs_.write(fd_, bytes);
    if (!r.ok()) {
      if (is_short_write_error(r.error)) return {WriteOutcome::short_write, r.error};
      return {WriteOutcome::refused, r.error};
    }
    if (r.value == 0) return {WriteOutcome::short_write, 0};
    bytes = bytes.subspan(static_cast<std::size_t>(r.value));
  }
  return {};
}

SysResult DiskFile::close() {
  ahead_.reset();
  const int fd = fd_;
  fd_ = -1;
  return fs_.close(fd);
}

}  // namespace velnorak::platform
