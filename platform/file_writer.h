// The writing side of an output file: its system writes, and the cut of the old contents it
// replaces. It belongs to whichever thread writes the file's blocks (the caller's, or the
// write-behind helper's once the file hands its blocks over), which alone reads and changes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/file_system.h"

namespace velnorak::platform {

// The outcome of a write that reached the disk: all of it stored, short (the disk took only part
// of it), or refused; `error` is the errno of a refusal or of a short write that reported one (0
// when the disk just took fewer bytes).
enum class WriteOutcome { stored, short_write, refused };
struct WriteResult {
  WriteOutcome outcome = WriteOutcome::stored;
  int error = 0;
};

class FileWriter {
 public:
  // The bytes written over old contents longer than this before they are cut: one page of the
  // host's smallest, which a write stores whole or not at all, whenever the process is killed.
  static constexpr std::size_t kFirstOverOld = 4096;

  FileWriter(FileSystem& fs, int fd) noexcept : fs_(&fs), fd_(fd) {}

  // Old contents of `old_length` bytes, which the first block written replaces (none: 0).
  void replace_old_contents(std::uint64_t old_length) noexcept {
    cut_pending_ = old_length > 0;
    old_length_ = old_length;
  }
  // Whether the old contents are still to be cut: an empty block must still be written for it.
  bool cut_pending() const noexcept { return cut_pending_; }

  // Writes one block: the first over the old contents and the cut after it; nothing once a write
  // has failed or come short.
  WriteResult write_block(const char* bytes, std::size_t n);

 private:
  WriteResult write_through(std::span<const char> bytes, std::size_t& stored);

  FileSystem* fs_;
  int fd_;
  bool cut_pending_ = false;
  std::uint64_t old_length_ = 0;
  bool failed_ = false;
};

}  // namespace velnorak::platform
