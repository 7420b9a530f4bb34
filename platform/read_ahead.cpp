/*
 * Hands file blocks from a helper thread to one reader through a ring of slots, without a lock.
 * The helper fills a slot and then advances filled_; the reader swaps the block out and then
 * advances given_back_, so each counter passes ownership of a slot. Both sides stop on the same
 * error or short result, which keeps them in step across restarts.
 */
#include "platform/read_ahead.h"

#include <new>
#include <utility>

#include "platform/helper_thread.h"

namespace velnorak::platform {

std::unique_ptr<ReadAhead> ReadAhead::make(FileSystem& fs, int fd, std::size_t capacity,
                                           const BlockCompanion* companion) noexcept {
  std::unique_ptr<ReadAhead> ahead(new (std::nothrow) ReadAhead(fs, fd, capacity, companion));
  if (!ahead) return nullptr;
  // As many spare blocks as the host gives, up to the ring's size; at least one.
  for (Slot& slot : ahead->slots_) {
    slot.data = try_new_block(capacity);
    if (slot.data && companion != nullptr) {
      slot.companion = try_new_block(companion->bytes_for(capacity));
      // A counted slot has both its blocks: if the fourth slot's companion is refused, count_
      // stays 3.
      if (!slot.companion) slot.data.reset();
    }
    if (!slot.data) break;
    ++ahead->count_;
  }
  if (ahead->count_ == 0) return nullptr;
  ReadAhead* const a = ahead.get();
  if (!a->helper_.start(Helper::read, [a] { a->run(); })) return nullptr;
  return ahead;
}

// The bell matters: a helper asleep on to_helper_ would otherwise never see the stop, and the join
// would hang.
ReadAhead::~ReadAhead() { helper_.stop(&to_helper_); }

void ReadAhead::start() {
  running_ = true;
  // A count, not a flag, so a start made before the helper is back at its outer wait still differs
  // from started.
  go_.fetch_add(1, std::memory_order_seq_cst);
  to_helper_.ring();
}

SysResult ReadAhead::take(Block& block, Block& companion) {
  const std::uint32_t t = taken_;
  wait_for_helper(to_reader_, [&] { return filled_.load(std::memory_order_seq_cst) != t; });
  Slot& slot = slots_[t % count_];
  const SysResult r = slot.result;
  if (r.ok()) {
    // The caller's old block becomes the slot's spare, so it must hold capacity_ bytes.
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

void ReadAhead::run() {
  // Kept across starts, to match taken_.
  std::uint32_t next = 0;     // the next slot to read into
  std::uint32_t started = 0;  // the starts seen
  for (;;) {
    to_helper_.sleep_until(
        [&] { return stopped() || go_.load(std::memory_order_seq_cst) != started; });
    if (stopped()) return;
    started = go_.load(std::memory_order_seq_cst);
    for (;;) {
      to_helper_.sleep_until(
          [&] { return stopped() || next - given_back_.load(std::memory_order_seq_cst) < count_; });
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

}  // namespace velnorak::platform
