// Reading the blocks of a file ahead of its reader, on a helper thread (velnorak-read).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/block.h"
#include "platform/file_system.h"
#include "platform/handover.h"
#include "platform/helper_thread.h"

namespace velnorak::platform {

// Something made of every input block by whichever thread read it (an index of its bytes, say),
// kept beside the block: `bytes_for(block size)` bytes of storage, filled by `make(block, from,
// n, storage)` for the n bytes read, of which the first `from` are those the storage was last
// made of (0 for a block read afresh; more when a block was read on after its bytes).
struct BlockCompanion {
  std::size_t (*bytes_for)(std::size_t block_size);
  void (*make)(const char* block, std::size_t from, std::size_t n, void* storage);
};

// A helper thread that reads the blocks after the one in hand into a ring of spare blocks while
// the reader works through it, for as long as they come full: a short block, the end of the file
// or an error stops it until it is started again. The reader takes the blocks in turn, swapping
// its own block for each; a slot belongs to the helper from the time the reader has taken it
// until the helper has read into it.
class ReadAhead : public FromTheHeap {
 public:
  // Blocks read ahead at most, besides the one in hand.
  static constexpr std::size_t kBlocks = 8;

  // Null when the host refuses the memory or the thread: the reads are then made by the reader.
  static std::unique_ptr<ReadAhead> make(FileSystem& fs, int fd, std::size_t capacity,
                                         const BlockCompanion* companion) noexcept;

  // Waits for a read under way, which cannot be called back, then ends the helper.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The reader's view: blocks are being read ahead, or their results wait to be taken.
  bool running() const { return running_; }

  // From the next block of the file on.
  void start();

  // The next block read ahead, waited for: its result, and its bytes and what the companion made
  // of them swapped into `block` and `companion` (left as they are on an error).
  SysResult take(Block& block, Block& companion);

 private:
  struct Slot {
    Block data;
    Block companion;
    SysResult result;
  };

  ReadAhead(FileSystem& fs, int fd, std::size_t capacity, const BlockCompanion* companion) noexcept
      : fs_(fs), fd_(fd), capacity_(capacity), companion_(companion) {}

  void run();
  bool stopped() const { return helper_.stopping(); }

  FileSystem& fs_;
  const int fd_;
  const std::size_t capacity_;
  const BlockCompanion* const companion_;
  std::array<Slot, kBlocks> slots_{};
  std::uint32_t count_ = 0;  // slots with blocks
  // The helper's: slots read; the reader's: slots taken back; starts asked for.
  std::atomic<std::uint32_t> filled_{0};
  std::atomic<std::uint32_t> given_back_{0};
  std::atomic<std::uint32_t> go_{0};
  Doorbell to_helper_;
  Doorbell to_reader_;
  std::uint32_t taken_ = 0;  // the reader's own
  bool running_ = false;     // the reader's own
  HelperThread helper_;  // last: it stops before the rest goes
};

}  // namespace velnorak::platform
