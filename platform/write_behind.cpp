/*
 * Passes blocks round a small ring between the caller and one helper thread. Both sides number the
 * blocks from 0 and find a block's slot by that number modulo count_. Each side moves its counter,
 * handed_over_ or written_, before it rings the other.
 */
#include "platform/write_behind.h"

#include <new>
#include <utility>

#include "platform/helper_thread.h"

namespace velnorak::platform {

std::unique_ptr<WriteBehind> WriteBehind::make(FileWriter& writer, std::size_t capacity) noexcept {
  std::unique_ptr<WriteBehind> behind(new (std::nothrow) WriteBehind(writer));
  if (!behind) return nullptr;
  for (Slot& slot : behind->slots_) {
    slot.block = try_new_block(capacity);
    // One block is enough to go on with: each hand-over after the first then waits for the one
    // before it.
    if (!slot.block) break;
    ++behind->count_;
  }
  if (behind->count_ == 0) return nullptr;
  WriteBehind* const b = behind.get();
  if (!b->helper_.start(Helper::write, [b] { b->run(); })) return nullptr;
  return behind;
}

WriteBehind::~WriteBehind() { helper_.stop(&to_writer_); }

WriteResult WriteBehind::hand_over(Block& block, std::size_t n) {
  const std::uint32_t q = handed_;
  WriteResult r;
  if (q >= count_) {
    // With two slots the third hand-over has q = 2 and back = 0, so it waits for written_ to reach
    // 1 before taking slot 0's block.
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

WriteResult WriteBehind::drain() {
  wait_written(handed_);
  return handed_ == 0 ? WriteResult{} : failure_up_to(handed_ - 1);
}

void WriteBehind::wait_written(std::uint32_t n) {
  wait_for_helper(to_caller_, [&] { return written_.load(std::memory_order_seq_cst) >= n; });
}

WriteResult WriteBehind::failure_up_to(std::uint32_t last) {
  const std::uint32_t at = failed_at_.load(std::memory_order_acquire);
  // Block 1 may already have failed while block 0 is taken back; that failure waits for a later
  // call.
  if (at == kNoFailure || at > last || failure_told_) return {};
  failure_told_ = true;
  return failure_;
}

void WriteBehind::run() {
  for (std::uint32_t next = 0;; ++next) {
    to_writer_.sleep_until([&] {
      return handed_over_.load(std::memory_order_seq_cst) > next ||
             helper_.stopping();
    });
    // Stopped: once every block handed over is written.
    if (handed_over_.load(std::memory_order_seq_cst) <= next) return;
    const Slot& slot = slots_[next % count_];
    const WriteResult r = writer_.write_block(slot.block.get(), slot.size);
    if (r.outcome != WriteOutcome::stored) {
      failure_ = r;
      // Stored before written_ moves, so a caller that sees the block counted also sees its
      // failure.
      failed_at_.store(next, std::memory_order_release);
    }
    written_.store(next + 1, std::memory_order_seq_cst);
    to_caller_.ring();
  }
}

}  // namespace velnorak::platform
