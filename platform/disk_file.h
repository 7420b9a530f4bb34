// One open file below a channel: its buffering, with the reads ahead and the writes behind that
// helpers make for it where the host allows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "platform/block.h"
#include "platform/file_system.h"
#include "platform/file_writer.h"
#include "platform/read_ahead.h"
#include "platform/write_behind.h"

namespace velnorak::platform {

// It owns its descriptor (closed on destruction if the owner did not close it), reads ahead in
// large blocks and gathers written bytes into large writes, as a disk cache would. Where the host
// allows, helper threads read the next blocks ahead and write the gathered ones behind, so that
// the host's copying overlaps the caller's work; a failure of a read shows at the call that takes
// its block, a failure of a write at a later output call of the file (at the latest when it is
// flushed) or when the caller settles its writes.
class DiskFile {
 public:
  static constexpr std::size_t kReadAhead = 128 * 1024;
  static constexpr std::size_t kReadAheadBlocks = ReadAhead::kBlocks;
  static constexpr std::size_t kWriteGather = 1024 * 1024;
  static constexpr std::size_t kWriteBehindBlocks = WriteBehind::kBlocks;
  static constexpr std::size_t kFirstOverOld = FileWriter::kFirstOverOld;

  using Companion = BlockCompanion;
  using WriteOutcome = platform::WriteOutcome;
  using WriteResult = platform::WriteResult;

  // For output, `unit` is the size of the writer's own buffer: gathered bytes are sent to the disk
  // a whole number of units at a time, so that a unit never straddles two system writes' buffers.
  // For input, `companion` (if any) is made of each block read. Large blocks are wanted only for
  // speed: when the host refuses the memory, the file makes do with blocks of one unit (for input
  // the least block its reader can work with). Empty when not even those can be had: the
  // descriptor then stays the caller's.
  static std::optional<DiskFile> make(FileSystem& fs, int fd, FileKind kind, bool for_output,
                                      std::size_t unit = 512,
                                      const Companion* companion = nullptr) noexcept;
  ~DiskFile();
  DiskFile(DiskFile&& other) noexcept;
  DiskFile(const DiskFile&) = delete;
  DiskFile& operator=(const DiskFile&) = delete;
  DiskFile& operator=(DiskFile&&) = delete;

  FileKind kind() const { return kind_; }
  void set_kind(FileKind kind) { kind_ = kind; }

  // Input: the bytes read ahead and not yet taken. Empty when all are taken; then refill().
  std::span<const char> available() const { return {buffer_.get() + pos_, fill_ - pos_}; }
  void take(std::size_t n) { pos_ += n; }
  // The block in hand: its first byte, the offset of the next byte to deliver, the bytes in it,
  // and what the companion made of it.
  const char* block() const { return buffer_.get(); }
  std::size_t position() const { return pos_; }
  std::size_t filled() const { return fill_; }
  const void* companion() const {
    if (companion_owed_) [[unlikely]] make_companion();
    return companion_storage_.get();
  }
  // Reads more of the file into the block in hand, after the bytes it holds, while the block has
  // room and no reads of the next blocks are under way: value 0 at the end of the file or when the
  // block is full. For a reader that must see a stretch of the file before it takes any of it.
  SysResult read_more();
  // Reads the next block. value 0 at the end of the file; an error leaves the file as it was.
  // Once a regular file has given a full block, the blocks after it are read in the background
  // while this one is worked through, as long as they come full (when the file system allows,
  // and the host gives the thread and the memory for it: otherwise each block is read here);
  // what each read gave, error or end of file included, is what refill() gives in its turn, as
  // if it had read it itself.
  SysResult refill();

  // Output. An output file with old contents (of `old_length` bytes) that its first write
  // replaces: that write goes over the start of the old file (its first kFirstOverOld bytes only,
  // when the old contents are longer), and then the file is cut to what it stored when the old
  // contents are longer (after a failed write too), so that it holds only new bytes from then on;
  // the rest of the block is written after the cut. Ending signals wait meanwhile. A cut that
  // fails after a good write is told as that write's failure: nothing more is written to the
  // file. A file never said to have old contents is not cut. Before the first write only.
  void replace_old_contents(std::uint64_t old_length) {
    if (writer_) writer_->replace_old_contents(old_length);
  }
  // Space to put bytes in before commit(); grows the gather buffer's fill by commit(n). A full
  // block goes to the disk, in the background where it can.
  std::span<char> gather_space() { return {buffer_.get() + fill_, capacity_ - fill_}; }
  // The outcome a write that failed is told once: at this call or a later output call of the
  // file. Once a write has failed or come short, nothing more is written to the file.
  WriteResult commit(std::size_t n);
  // Sends every gathered byte to the disk and waits until all are written.
  WriteResult flush();
  // Waits until every block already sent to the disk is written; the gathered bytes stay. For the
  // caller's errors, which must not be raised before a failure of these writes.
  WriteResult settle();
  // Gathered bytes lost after a refused write.
  void discard_gathered() { fill_ = 0; }

  SysResult seek_to_end() { return fs_.seek_to_end(fd_); }
  // Closes the descriptor, once the blocks sent to the disk are written; the file is closed
  // afterwards whatever the result.
  SysResult close();

 private:
  DiskFile(FileSystem& fs, int fd, FileKind kind, bool for_output, std::size_t capacity,
           const Companion* companion) noexcept;
  // The buffer and its companion's storage for blocks of `capacity` bytes, or neither.
  bool take_blocks(std::size_t capacity) noexcept;
  // Sends the full block to the disk.
  WriteResult hand_over();
  // Notes a failure told to the caller.
  WriteResult told(WriteResult r);
  // A full block of a regular file: the next ones are read in the background.
  void read_ahead_if_full();
  // The companion of the block as it is now, made when it is next asked for after the block grew:
  // a reader that looks at a stretch read a few bytes at a time has it made once, not each time.
  void make_companion() const;

  FileSystem& fs_;
  int fd_;
  FileKind kind_;
  std::size_t capacity_;  // bytes the buffer holds
  Block buffer_;
  const Companion* companion_;
  Block companion_storage_;           // input with a companion: what it made of buffer_
  mutable bool companion_owed_ = false;  // the block grew since its companion was made
  std::size_t pos_ = 0;               // input: next byte to deliver
  std::size_t fill_ = 0;              // input: valid bytes; output: gathered bytes
  std::unique_ptr<ReadAhead> ahead_;  // input: the background reads, once begun
  bool ahead_refused_ = false;        // the host gave no thread or memory for them
  // Output: the writing side, this thread's until the write-behind takes it with the first block
  // it is handed (then empty here: the helper writes every block from then on).
  std::optional<FileWriter> writer_;
  std::unique_ptr<WriteBehind> behind_;  // output: the background writes, once begun
  bool behind_refused_ = false;
  bool failure_told_ = false;  // output: a failed write was told; nothing more goes to the disk
};

}  // namespace velnorak::platform
