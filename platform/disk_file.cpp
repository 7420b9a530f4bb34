#include "platform/disk_file.h"

#include <algorithm>
#include <utility>

namespace velnorak::platform {
namespace {

std::size_t block_capacity(bool for_output, std::size_t unit) {
  return for_output ? std::max(unit, DiskFile::kWriteGather / unit * unit) : DiskFile::kReadAhead;
}

}  // namespace

std::optional<DiskFile> DiskFile::make(FileSystem& fs, int fd, FileKind kind, bool for_output,
                                       std::size_t unit, const Companion* companion) noexcept {
  DiskFile file(fs, fd, kind, for_output, block_capacity(for_output, unit), companion);
  // Blocks of one unit read and write the same bytes, in more system calls.
  if (!file.take_blocks(file.capacity_) && !file.take_blocks(unit)) {
    file.fd_ = -1;  // the descriptor stays the caller's
    return std::nullopt;
  }
  return file;
}

DiskFile::DiskFile(FileSystem& fs, int fd, FileKind kind, bool for_output, std::size_t capacity,
                   const Companion* companion) noexcept
    : fs_(fs),
      fd_(fd),
      kind_(kind),
      capacity_(capacity),
      companion_(for_output ? nullptr : companion) {
  if (for_output) writer_.emplace(fs, fd);
}

DiskFile::DiskFile(DiskFile&& other) noexcept
    : fs_(other.fs_),
      fd_(std::exchange(other.fd_, -1)),
      kind_(other.kind_),
      capacity_(other.capacity_),
      buffer_(std::move(other.buffer_)),
      companion_(other.companion_),
      companion_storage_(std::move(other.companion_storage_)),
      companion_owed_(other.companion_owed_),
      pos_(other.pos_),
      fill_(other.fill_),
      ahead_(std::move(other.ahead_)),
      ahead_refused_(other.ahead_refused_),
      writer_(std::move(other.writer_)),
      behind_(std::move(other.behind_)),
      behind_refused_(other.behind_refused_),
      failure_told_(other.failure_told_) {}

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
      companion_->make(buffer_.get(), 0, static_cast<std::size_t>(r.value),
                       companion_storage_.get());
    }
  }
  companion_owed_ = false;
  pos_ = 0;
  fill_ = static_cast<std::size_t>(r.value);
  read_ahead_if_full();
  return r;
}

SysResult DiskFile::read_more() {
  if (fill_ == capacity_ || (ahead_ && ahead_->running())) return {};
  const SysResult r = fs_.read(fd_, {buffer_.get() + fill_, capacity_ - fill_});
  if (!r.ok() || r.value == 0) return r;
  fill_ += static_cast<std::size_t>(r.value);
  companion_owed_ = companion_ != nullptr;
  read_ahead_if_full();
  return r;
}

void DiskFile::make_companion() const {
  companion_->make(buffer_.get(), 0, fill_, companion_storage_.get());
  companion_owed_ = false;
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

DiskFile::WriteResult DiskFile::commit(std::size_t n) {
  fill_ += n;
  if (fill_ < capacity_) return {};
  return hand_over();
}

DiskFile::WriteResult DiskFile::hand_over() {
  const std::size_t n = fill_;
  fill_ = 0;
  if (failure_told_) return {};
  // A full block: more are likely to come, so they are written behind from now on, by the
  // helper that takes the writing side over.
  if (!behind_ && !behind_refused_ && fs_.writes_from_any_thread()) {
    behind_ = WriteBehind::make(*writer_, capacity_);
    behind_refused_ = !behind_;
    if (behind_) writer_.reset();
  }
  if (behind_) return told(behind_->hand_over(buffer_, n));
  return told(writer_->write_block(buffer_.get(), n));
}

DiskFile::WriteResult DiskFile::flush() {
  const std::size_t n = fill_;
  fill_ = 0;
  if (failure_told_) return {};
  if (behind_) {
    // The writing side is the helper's: the last block goes the way the others went. Nothing
    // is left to cut by now, as the first block handed over cut the old contents.
    if (n > 0) {
      const WriteResult r = told(behind_->hand_over(buffer_, n));
      if (r.outcome != WriteOutcome::stored) return r;
    }
    return told(behind_->drain());
  }
  // An old file is cut even when no byte replaces it.
  if (n == 0 && !writer_->cut_pending()) return {};
  return told(writer_->write_block(buffer_.get(), n));
}

DiskFile::WriteResult DiskFile::settle() {
  if (!behind_ || failure_told_) return {};
  return told(behind_->drain());
}

DiskFile::WriteResult DiskFile::told(WriteResult r) {
  if (r.outcome != WriteOutcome::stored) failure_told_ = true;
  return r;
}

SysResult DiskFile::close() {
  ahead_.reset();
  behind_.reset();
  const int fd = fd_;
  fd_ = -1;
  return fs_.close(fd);
}

}  // namespace velnorak::platform
