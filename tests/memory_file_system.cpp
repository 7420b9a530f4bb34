/*
 * Keeps files in a map from name to bytes and open descriptors in a second map, where each holds a
 * file's name, an offset and a direction. Path calls first reduce the path to a bare name, and a
 * successful open or create adds a descriptor. Later calls go from the number to the descriptor
 * and from its name to the file, so they see whatever bytes the file holds at that moment. No file
 * entry is ever removed, so the name in a descriptor always finds one. Public methods take the
 * mutex themselves, while the private helpers take none.
 */
#include "memory_file_system.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace velnorak::testing {

using platform::FileKind;
using platform::SysResult;

namespace {

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The sizes are compared first because std::equal reads as many characters of b as a has.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return ascii_upper(x) == ascii_upper(y); });
}

}  // namespace

// Must come before any change to a file's bytes: a lent file's own string does not hold its
// content until the copy here, and bytes() goes on giving the lent view until is_lent is cleared.
std::string& MemoryFileSystem::File::writable() {
  if (is_lent) {
    owned.assign(lent);
    is_lent = false;
  }
  return owned;
}

MemoryFileSystem::MemoryFileSystem(std::string directory) : directory_(std::move(directory)) {}

void MemoryFileSystem::add(const std::string& name, std::string bytes) {
  const std::lock_guard lock(mutex_);
  files_[name] = File{std::move(bytes), {}, false};
}

void MemoryFileSystem::lend(const std::string& name, std::string_view bytes) {
  const std::lock_guard lock(mutex_);
  files_[name] = File{{}, bytes, true};
}

bool MemoryFileSystem::exists(const std::string& name) const {
  const std::lock_guard lock(mutex_);
  return files_.contains(name);
}

std::string MemoryFileSystem::contents(const std::string& name) const {
  const std::lock_guard lock(mutex_);
  const auto it = files_.find(name);
  return it == files_.end() ? std::string() : std::string(it->second.bytes());
}

void MemoryFileSystem::cut_reads(std::size_t piece) {
  const std::lock_guard lock(mutex_);
  read_piece_ = piece;
}

void MemoryFileSystem::allow_reads_from_any_thread(bool allowed) {
  const std::lock_guard lock(mutex_);
  any_thread_ = allowed;
}

void MemoryFileSystem::allow_writes_from_any_thread(bool allowed) {
  const std::lock_guard lock(mutex_);
  writes_any_thread_ = allowed;
}

// The count runs from construction, not from this call: after two reads, an nth of 3 fails the
// next one. The initial 0 matches no read, since the first is number 1.
void MemoryFileSystem::fail_read(int nth, int error) {
  const std::lock_guard lock(mutex_);
  failing_read_ = nth;
  failing_error_ = error;
}

void MemoryFileSystem::count_writes_only() {
  const std::lock_guard lock(mutex_);
  count_only_ = true;
}

void MemoryFileSystem::take_at_most(std::size_t bytes) {
  const std::lock_guard lock(mutex_);
  room_ = bytes;
}

int MemoryFileSystem::reads() const {
  const std::lock_guard lock(mutex_);
  return reads_;
}

std::size_t MemoryFileSystem::bytes_written() const {
  const std::lock_guard lock(mutex_);
  return bytes_written_;
}

std::vector<std::size_t> MemoryFileSystem::write_sizes() const {
  const std::lock_guard lock(mutex_);
  return write_sizes_;
}

// With the directory /mem, "/mem/A", "./A" and "A" all give "A", while "/mem/sub/A" and "/other/A"
// still hold a slash and give "".
std::string MemoryFileSystem::name_in_directory(const std::string& path) const {
  std::string name = path;
  if (path.starts_with(directory_ + "/")) {
    name = path.substr(directory_.size() + 1);
  } else if (path.starts_with("./")) {
    name = path.substr(2);
  }
  return name.find('/') == std::string::npos ? name : std::string();
}

// Call with the mutex held; it is not recursive, so locking here again would not work. Numbers
// only go up, so a closed descriptor's number is not handed out again.
SysResult MemoryFileSystem::open_descriptor(const std::string& name, bool for_writing) {
  const int fd = next_descriptor_++;
  descriptors_[fd] = Descriptor{name, 0, for_writing};
  return {fd, 0};
}

SysResult MemoryFileSystem::current_directory(std::string& path) {
  const std::lock_guard lock(mutex_);
  path = directory_;
  return {};
}

SysResult MemoryFileSystem::open(const std::string& path, bool write_access) {
  const std::lock_guard lock(mutex_);
  const std::string name = name_in_directory(path);
  if (!files_.contains(name)) return SysResult::failed(ENOENT);
  return open_descriptor(name, write_access);
}

SysResult MemoryFileSystem::create(const std::string& path) {
  const std::lock_guard lock(mutex_);
  const std::string name = name_in_directory(path);
  if (name.empty()) return SysResult::failed(ENOENT);
  // try_emplace leaves an existing entry as it is, so a refused create does not touch that file's
  // bytes.
  if (!files_.try_emplace(name).second) return SysResult::failed(EEXIST);
  return open_descriptor(name, true);
}

SysResult MemoryFileSystem::look_up(const std::string& path) {
  const std::lock_guard lock(mutex_);
  const std::string name = name_in_directory(path);
  return files_.contains(name) ? SysResult{} : SysResult::failed(ENOENT);
}

SysResult MemoryFileSystem::find_ignoring_case(const std::string& dir, const std::string& name,
                                               std::string& found) {
  const std::lock_guard lock(mutex_);
  if (dir != directory_ && dir != directory_ + "/" && dir != ".") return SysResult::failed(ENOENT);
  if (name == ".") {
    found = name;
    return {};
  }
  // Of several names that differ only in case, the least, as the host's does.
  for (const auto& [candidate, file] : files_) {
    // The map runs in byte order, so the first match is the least: DIR1 comes before dir1.
    if (equal_ignoring_case(candidate, name)) {
      found = candidate;
      return {};
    }
  }
  return SysResult::failed(ENOENT);
}

SysResult MemoryFileSystem::kind(int fd, FileKind& kind) {
  const std::lock_guard lock(mutex_);
  if (!descriptors_.contains(fd)) return SysResult::failed(EBADF);
  kind = FileKind::regular;
  // The result's value carries the file's present size.
  return {static_cast<std::int64_t>(files_.at(descriptors_.at(fd).name).bytes().size()), 0};
}

SysResult MemoryFileSystem::identity(int fd, platform::FileIdentity& identity) {
  const std::lock_guard lock(mutex_);
  if (!descriptors_.contains(fd)) return SysResult::failed(EBADF);
  // One name, one file: its entry stands for its inode while it lives.
  identity = {0, reinterpret_cast<std::uintptr_t>(&files_.at(descriptors_.at(fd).name))};
  return {};
}

SysResult MemoryFileSystem::read(int fd, std::span<char> into) {
  const std::lock_guard lock(mutex_);
  const auto d = descriptors_.find(fd);
  if (d == descriptors_.end() || d->second.for_writing) return SysResult::failed(EBADF);
  // A failing read counts too, but leaves the offset alone, so the next read starts at the same
  // byte.
  if (++reads_ == failing_read_) return SysResult::failed(failing_error_);
  const std::string_view bytes = files_.at(d->second.name).bytes();
  std::size_t& at = d->second.offset;
  // The inner min keeps the unsigned subtraction from wrapping when the file is now shorter than
  // the offset: at offset 10 in a file of 4 bytes, 4 - 4 gives 0, the end of the file.
  std::size_t n = std::min(into.size(), bytes.size() - std::min(at, bytes.size()));
  if (read_piece_ != 0) n = std::min(n, read_piece_);
  if (n > 0) std::memcpy(into.data(), bytes.data() + at, n);
  at += n;
  return {static_cast<std::int64_t>(n), 0};
}

SysResult MemoryFileSystem::write(int fd, std::span<const char> from) {
  const std::lock_guard lock(mutex_);
  const auto d = descriptors_.find(fd);
  if (d == descriptors_.end() || !d->second.for_writing) return SysResult::failed(EBADF);
  // With room for 10 bytes, a write of 16 stores 10 and returns 10; the next stores 0 and returns
  // 0, and both sizes are recorded.
  from = from.first(std::min(from.size(), room_));
  room_ -= from.size();
  bytes_written_ += from.size();
  write_sizes_.push_back(from.size());
  if (!count_only_) {
    std::string& bytes = files_.at(d->second.name).writable();
    std::size_t& at = d->second.offset;
    // Grows the file only when the write passes its end, so bytes inside it are overwritten in
    // place. A gap before the offset is filled with 00h.
    if (bytes.size() < at + from.size()) bytes.resize(at + from.size());
    std::copy(from.begin(), from.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
  }
  // Moves on even when the bytes are only counted.
  d->second.offset += from.size();
  return {static_cast<std::int64_t>(from.size()), 0};
}

SysResult MemoryFileSystem::seek_to_end(int fd) {
  const std::lock_guard lock(mutex_);
  const auto d = descriptors_.find(fd);
  if (d == descriptors_.end()) return SysResult::failed(EBADF);
  d->second.offset = files_.at(d->second.name).bytes().size();
  return {static_cast<std::int64_t>(d->second.offset), 0};
}

SysResult MemoryFileSystem::truncate(int fd, std::uint64_t length) {
  const std::lock_guard lock(mutex_);
  const auto d = descriptors_.find(fd);
  if (d == descriptors_.end() || !d->second.for_writing) return SysResult::failed(EBADF);
  // The offset stays where it was: after a cut to 0 at offset 5, a write of 3 bytes makes a file
  // of 8 that begins with five 00h bytes.
  if (!count_only_) files_.at(d->second.name).writable().resize(static_cast<std::size_t>(length));
  return {};
}

SysResult MemoryFileSystem::close(int fd) {
  const std::lock_guard lock(mutex_);
  return descriptors_.erase(fd) == 1 ? SysResult{} : SysResult::failed(EBADF);
}

bool MemoryFileSystem::reads_from_any_thread() const {
  const std::lock_guard lock(mutex_);
  return any_thread_;
}

bool MemoryFileSystem::writes_from_any_thread() const {
  const std::lock_guard lock(mutex_);
  return writes_any_thread_;
}

}  // namespace velnorak::testing
