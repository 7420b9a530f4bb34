#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "platform/handover.h"
#include "platform/helper_thread.h"
#include "platform/host_wait.h"
#include "platform/signals.h"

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

bool is_short_write_error(int e) { return e == ENOSPC || e == EDQUOT || e == EFBIG; }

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

namespace {

// The caller's wait for a helper: a spin, then a sleep as a host wait (the caller's loan is lent
// meanwhile, as in any wait on the host).
template <typename Ready>
void wait_for_helper(Doorbell& bell, Ready ready) {
  if (Doorbell::spin_until(ready)) return;
  HostWait wait;
  bell.sleep_until(ready);
}

}  // namespace

// A helper thread that reads the blocks after the one in hand into a ring of spare blocks while
// the reader works through it, for as long as they come full: a short block, the end of the file
// or an error stops it until it is started again. The reader takes the blocks in turn, swapping
// its own block for each; a slot belongs to the helper from the time the reader has taken it
// until the helper has read into it.
class DiskFile::ReadAhead : public FromTheHeap {
 public:
  // Null when the host refuses the memory or the thread: the reads are then made by the reader.
  static std::unique_ptr<ReadAhead> make(FileSystem& fs, int fd, std::size_t capacity,
                                         const Companion* companion) noexcept {
    std::unique_ptr<ReadAhead> ahead(new (std::nothrow) ReadAhead(fs, fd, capacity, companion));
    if (!ahead) return nullptr;
    // As many spare blocks as the host gives, up to the ring's size; at least one.
    for (Slot& slot : ahead->slots_) {
      slot.data = try_new_block(capacity);
      if (slot.data && companion != nullptr) {
        slot.companion = try_new_block(companion->bytes_for(capacity));
        if (!slot.companion) slot.data.reset();
      }
      if (!slot.data) break;
      ++ahead->count_;
    }
    if (ahead->count_ == 0) return nullptr;
    ReadAhead* const a = ahead.get();
    if (!start_helper([a] { a->thread_ = std::thread([a] { a->run(); }); })) return nullptr;
    return ahead;
  }

  // Waits for a read under way, which cannot be called back, then ends the helper.
  ~ReadAhead() {
    if (!thread_.joinable()) return;
    stop_.store(true, std::memory_order_seq_cst);
    to_helper_.ring();
    thread_.join();
  }

  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The reader's view: blocks are being read ahead, or their results wait to be taken.
  bool running() const { return running_; }

  // From the next block of the file on.
  void start() {
    running_ = true;
    go_.fetch_add(1, std::memory_order_seq_cst);
    to_helper_.ring();
  }

  // The next block read ahead, waited for: its result, and its bytes and what the companion made
  // of them swapped into `block` and `companion` (left as they are on an error).
  SysResult take(Block& block, Block& companion) {
    const std::uint32_t t = taken_;
    wait_for_helper(to_reader_, [&] { return filled_.load(std::memory_order_seq_cst) != t; });
    Slot& slot = slots_[t % count_];
    const SysResult r = slot.result;
    if (r.ok()) {
      std::swap(block, slot.data);
      std::swap(companion, slot.companion);
    }
    taken_ = t + 1;
    given_back_.store(taken_, std::memory_order_seq_cst);
    // A helper asleep on a full ring is woken once half of it is free again, not for every block.
    if (filled_.load(std::memory_order_seq_cst) - taken_ <= count_ / 2) to_helper_.ring();
    if (!r.ok() || static_cast<std::size_t>(r.value) != capacity_) running_ = false;
    return r;
  }

 private:
  struct Slot {
    Block data;
    Block companion;
    SysResult result;
  };

  ReadAhead(FileSystem& fs, int fd, std::size_t capacity, const Companion* companion) noexcept
      : fs_(fs), fd_(fd), capacity_(capacity), companion_(companion) {}

  void run() {
    std::uint32_t next = 0;     // the next slot to read into
    std::uint32_t started = 0;  // the starts seen
    for (;;) {
      to_helper_.sleep_until(
          [&] { return stopped() || go_.load(std::memory_order_seq_cst) != started; });
      if (stopped()) return;
      started = go_.load(std::memory_order_seq_cst);
      for (;;) {
        to_helper_.sleep_until([&] {
          return stopped() || next - given_back_.load(std::memory_order_seq_cst) < count_;
        });
        if (stopped()) return;
        Slot& slot = slots_[next % count_];
        const SysResult r = fs_.read(fd_, {slot.data.get(), capacity_});
        if (r.ok() && companion_ != nullptr) {
          companion_->make(slot.data.get(), 0, static_cast<std::size_t>(r.value),
                           slot.companion.get());
        }
        slot.result = r;
        filled_.store(++next, std::memory_order_seq_cst);
        to_reader_.ring();
        if (!r.ok() || static_cast<std::size_t>(r.value) != capacity_) break;
      }
    }
  }

  bool stopped() const { return stop_.load(std::memory_order_seq_cst); }

  FileSystem& fs_;
  const int fd_;
  const std::size_t capacity_;
  const Companion* const companion_;
  std::array<Slot, kReadAheadBlocks> slots_{};
  std::uint32_t count_ = 0;  // slots with blocks
  // The helper's: slots read; the reader's: slots taken back; starts asked for.
  std::atomic<std::uint32_t> filled_{0};
  std::atomic<std::uint32_t> given_back_{0};
  std::atomic<std::uint32_t> go_{0};
  std::atomic<bool> stop_{false};
  Doorbell to_helper_;
  Doorbell to_reader_;
  std::uint32_t taken_ = 0;  // the reader's own
  bool running_ = false;     // the reader's own
  std::thread thread_;
};

// A helper thread that writes the gathered blocks of an output file behind the caller, who
// goes on filling the next. The caller hands a full block over by swapping it into the ring for
// a block whose writing is complete; the writer writes them in turn, through the file's own
// writing step. A failure is told at the hand-over that takes back the failed block, or when the
// caller waits for every write: so always at the same call for the same bytes.
class DiskFile::WriteBehind : public FromTheHeap {
 public:
  // Null when the host refuses the memory or the thread: the caller then writes each block.
  static std::unique_ptr<WriteBehind> make(DiskFile& file, std::size_t capacity) noexcept {
    std::unique_ptr<WriteBehind> behind(new (std::nothrow) WriteBehind(file));
    if (!behind) return nullptr;
    for (Slot& slot : behind->slots_) {
      slot.block = try_new_block(capacity);
      if (!slot.block) break;
      ++behind->count_;
    }
    if (behind->count_ == 0) return nullptr;
    WriteBehind* const b = behind.get();
    if (!start_helper([b] { b->thread_ = std::thread([b] { b->run(); }); })) return nullptr;
    return behind;
  }

  // Writes every block handed over, then ends the helper.
  ~WriteBehind() {
    if (!thread_.joinable()) return;
    stop_.store(true, std::memory_order_seq_cst);
    to_writer_.ring();
    thread_.join();
  }

  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Hands over the first `n` bytes of `block`, and gives back in it the block whose writing is
  // the oldest, once that is complete; a failure of the blocks written up to it.
  WriteResult hand_over(Block& block, std::size_t n) {
    const std::uint32_t q = handed_;
    WriteResult r;
    if (q >= count_) {
      const std::uint32_t back = q - count_;  // the block the slot holds
      wait_written(back + 1);
      r = failure_up_to(back);
    }
    Slot& slot = slots_[q % count_];
    std::swap(block, slot.block);
    slot.size = n;
    handed_ = q + 1;
    handed_over_.store(handed_, std::memory_order_seq_cst);
    to_writer_.ring();
    return r;
  }

  // Waits until every block handed over is written; a failure among them.
  WriteResult drain() {
    wait_written(handed_);
    return handed_ == 0 ? WriteResult{} : failure_up_to(handed_ - 1);
  }

 private:
  struct Slot {
    Block block;
    std::size_t size = 0;
  };
  static constexpr std::uint32_t kNoFailure = ~std::uint32_t{0};

  explicit WriteBehind(DiskFile& file) noexcept : file_(file) {}

  void wait_written(std::uint32_t n) {
    wait_for_helper(to_caller_, [&] { return written_.load(std::memory_order_seq_cst) >= n; });
  }

  // The failure of a block up to `last`, told once.
  WriteResult failure_up_to(std::uint32_t last) {
    const std::uint32_t at = failed_at_.load(std::memory_order_acquire);
    if (at == kNoFailure || at > last || failure_told_) return {};
    failure_told_ = true;
    return failure_;
  }

  void run() {
    for (std::uint32_t next = 0;; ++next) {
      to_writer_.sleep_until([&] {
        return handed_over_.load(std::memory_order_seq_cst) > next ||
               stop_.load(std::memory_order_seq_cst);
      });
      // Stopped: once every block handed over is written.
      if (handed_over_.load(std::memory_order_seq_cst) <= next) return;
      const Slot& slot = slots_[next % count_];
      const WriteResult r = file_.write_block(slot.block.get(), slot.size);
      if (r.outcome != WriteOutcome::stored) {
        failure_ = r;
        failed_at_.store(next, std::memory_order_release);
      }
      written_.store(next + 1, std::memory_order_seq_cst);
      to_caller_.ring();
    }
  }

  DiskFile& file_;
  std::array<Slot, kWriteBehindBlocks> slots_{};
  std::uint32_t count_ = 0;  // slots with blocks
  // The caller's: blocks handed over; the writer's: blocks written, and the first that failed.
  std::atomic<std::uint32_t> handed_over_{0};
  std::atomic<std::uint32_t> written_{0};
  std::atomic<std::uint32_t> failed_at_{kNoFailure};
  WriteResult failure_;  // the writer's, read once failed_at_ tells of it
  std::atomic<bool> stop_{false};
  Doorbell to_writer_;
  Doorbell to_caller_;
  std::uint32_t handed_ = 0;  // the caller's own
  bool failure_told_ = false;  // the caller's own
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
  // Before the descriptor goes.
  ahead_.reset();
  behind_.reset();
  if (fd_ >= 0) fs_.close(fd_);
}

SysResult DiskFile::refill() {
  SysResult r;
  if (ahead_ && ahead_->running()) {
    r = ahead_->take(buffer_, companion_storage_);
    if (!r.ok()) return r;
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
  if (fill_ == capacity_ || (ahead_ && ahead_->running())) return {};
  const SysResult r = fs_.read(fd_, {buffer_.get() + fill_, capacity_ - fill_});
  if (!r.ok() || r.value == 0) return r;
  const std::size_t before = fill_;
  fill_ += static_cast<std::size_t>(r.value);
  if (companion_ != nullptr) companion_->make(buffer_.get(), before, fill_, companion_storage_.get());
  read_ahead_if_full();
  return r;
}

void DiskFile::read_ahead_if_full() {
  // A full block of a regular file: the file goes on, most likely, so its next blocks are read
  // now. A short block or an error ends the reading ahead; further blocks are read when asked for.
  if (fill_ == capacity_ && kind_ == FileKind::regular && fs_.reads_from_any_thread()) {
    if (!ahead_ && !ahead_refused_) {
      ahead_ = ReadAhead::make(fs_, fd_, capacity_, companion_);
      ahead_refused_ = !ahead_;
    }
    if (ahead_ && !ahead_->running()) ahead_->start();
  }
}

void DiskFile::replace_old_contents(std::uint64_t old_length) {
  cut_pending_ = old_length > 0;
  old_length_ = old_length;
}

DiskFile::WriteResult DiskFile::commit(std::size_t n) {
  fill_ += n;
  if (fill_ < capacity_) return {};
  return hand_over();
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

DiskFile::WriteResult DiskFile::hand_over() {
  const std::size_t n = fill_;
  fill_ = 0;
  if (failure_told_) return {};
  // A full block: more are likely to come, so they are written behind from now on.
  if (!behind_ && !behind_refused_ && fs_.writes_from_any_thread()) {
    behind_ = WriteBehind::make(*this, capacity_);
    behind_refused_ = !behind_;
  }
  if (behind_) return told(behind_->hand_over(buffer_, n));
  return told(write_block(buffer_.get(), n));
}

DiskFile::WriteResult DiskFile::flush() {
  const std::size_t n = fill_;
  fill_ = 0;
  if (failure_told_) return {};
  if (behind_) {
    const WriteResult r = told(behind_->drain());
    if (r.outcome != WriteOutcome::stored) return r;
  }
  // The last block, here: the writer would only be waited for. An old file is cut even when no
  // byte replaces it.
  if (n == 0 && !cut_pending_) return {};
  return told(write_block(buffer_.get(), n));
}

DiskFile::WriteResult DiskFile::settle() {
  if (!behind_ || failure_told_) return {};
  return told(behind_->drain());
}

DiskFile::WriteResult DiskFile::told(WriteResult r) {
  if (r.outcome != WriteOutcome::stored) failure_told_ = true;
  return r;
}

DiskFile::WriteResult DiskFile::write_block(const char* bytes, std::size_t n) {
  if (write_failed_) return {};  // told already, or to be told: nothing more is written
  std::size_t stored = 0;
  WriteResult r;
  if (!cut_pending_) {
    r = write_through({bytes, n}, stored);
  } else {
    cut_pending_ = false;
    // The new bytes over the start of the old file first, then the old ones past them cut off:
    // a cut takes a large file long, and a process killed during it must leave new bytes, not
    // the old file cut short. Between the two the file holds old bytes after new ones, so an
    // ending signal waits for both, and only one page goes over old bytes: a kill may stop a
    // longer write between two pages, but the host writes one page whole or not at all. The
    // rest of the block follows the cut.
    const std::size_t first = old_length_ > kFirstOverOld ? std::min(n, kFirstOverOld) : n;
    {
      EndingSignalsHeld held;
      r = write_through({bytes, first}, stored);
      if (old_length_ > stored) {
        const SysResult c = fs_.truncate(fd_, stored);
        // A failed write is the failure told, the cut's or not.
        if (!c.ok() && r.outcome == WriteOutcome::stored) r = {WriteOutcome::refused, c.error};
      }
    }
    if (r.outcome == WriteOutcome::stored && first < n) {
      r = write_through({bytes + first, n - first}, stored);
    }
  }
  if (r.outcome != WriteOutcome::stored) write_failed_ = true;
  return r;
}

DiskFile::WriteResult DiskFile::write_through(std::span<const char> bytes, std::size_t& stored) {
  while (!bytes.empty()) {
    SysResult r = fs_.write(fd_, bytes);
    if (!r.ok()) {
      if (is_short_write_error(r.error)) return {WriteOutcome::short_write, r.error};
      return {WriteOutcome::refused, r.error};
    }
    if (r.value == 0) return {WriteOutcome::short_write, 0};
    const auto n = static_cast<std::size_t>(r.value);
    stored += n;
    bytes = bytes.subspan(n);
  }
  return {};
}

SysResult DiskFile::close() {
  ahead_.reset();
  behind_.reset();
  const int fd = fd_;
  fd_ = -1;
  return fs_.close(fd);
}

}  // namespace velnorak::platform
