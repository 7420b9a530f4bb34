// Writing the gathered blocks of an output file behind its writer, on a helper thread
// (velnorak-write).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/block.h"
#include "platform/file_writer.h"
#include "platform/handover.h"
#include "platform/helper_thread.h"

namespace velnorak::platform {

// A helper thread that writes the gathered blocks of an output file behind the caller, who goes
// on filling the next. The caller hands a full block over by swapping it into the ring for a
// block whose writing is complete; the helper writes them in turn. The file's writing side (its
// writes and the cut of its old contents) is handed over with the first block and is the
// helper's from then on: every later block of the file goes through the ring. A failure is told
// at the hand-over that takes back the failed block, or when the caller waits for every write:
// so always at the same call for the same bytes.
class WriteBehind : public FromTheHeap {
 public:
  // Gathered blocks being written at most, besides the one being filled.
  static constexpr std::size_t kBlocks = 2;

  // Null when the host refuses the memory or the thread: the caller then writes each block, and
  // `writer` stays its. Otherwise the writer is moved into the helper's keeping.
  static std::unique_ptr<WriteBehind> make(FileWriter& writer, std::size_t capacity) noexcept;

  // Writes every block handed over, then ends the helper.
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Hands over the first `n` bytes of `block`, and gives back in it the block whose writing is
  // the oldest, once that is complete; a failure of the blocks written up to it.
  WriteResult hand_over(Block& block, std::size_t n);

  // Waits until every block handed over is written; a failure among them.
  WriteResult drain();

 private:
  struct Slot {
    Block block;
    std::size_t size = 0;
  };
  static constexpr std::uint32_t kNoFailure = ~std::uint32_t{0};

  explicit WriteBehind(const FileWriter& writer) noexcept : writer_(writer) {}

  void wait_written(std::uint32_t n);
  // The failure of a block up to `last`, told once.
  WriteResult failure_up_to(std::uint32_t last);
  void run();

  FileWriter writer_;  // the helper's own
  std::array<Slot, kBlocks> slots_{};
  std::uint32_t count_ = 0;  // slots with blocks
  // The caller's: blocks handed over; the writer's: blocks written, and the first that failed.
  std::atomic<std::uint32_t> handed_over_{0};
  std::atomic<std::uint32_t> written_{0};
  std::atomic<std::uint32_t> failed_at_{kNoFailure};
  WriteResult failure_;  // the writer's, read once failed_at_ tells of it
  Doorbell to_writer_;
  Doorbell to_caller_;
  std::uint32_t handed_ = 0;   // the caller's own
  bool failure_told_ = false;  // the caller's own
  HelperThread helper_;  // last: it stops before the rest goes
};

}  // namespace velnorak::platform
