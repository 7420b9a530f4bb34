#include "runtime/transcript.h"

#include <algorithm>
#include <cstring>

#include "platform/signals.h"
#include "platform/terminal.h"

namespace velnorak {
namespace {

platform::Block block_from_host(std::size_t block) {
  return block > Transcript::kOwnBlock ? platform::try_new_block(block) : platform::Block();
}

}  // namespace

Transcript::Transcript(int fd, std::size_t block)
    : Transcript(fd, block, block_from_host(block)) {}

Transcript::Transcript(int fd, std::size_t block, platform::Block given)
    : fd_(fd), block_(std::move(given)) {
  block = std::max<std::size_t>(block, 1);
  if (block_ != nullptr) {
    start_ = block_.get();
    block_size_ = block;
  } else {
    start_ = own_block_;
    block_size_ = std::min(block, kOwnBlock);
  }
  window_ = start_;
  window_end_ = start_ + block_size_;
  // A run ended by a signal still leaves what it printed.
  platform::hold_collected_output(fd_, start_, &window_);
}

Transcript::~Transcript() {
  flush();
  platform::release_collected_output(start_);
}

// The console's put() comes here when the bytes do not fit in what is left of the block.
void Transcript::write(std::string_view bytes) {
  if (bytes.size() > room()) flush();
  if (bytes.size() >= block_size_) {
    platform::write_all(fd_, bytes);
    return;
  }
  if (!bytes.empty()) std::memcpy(window_, bytes.data(), bytes.size());
  window_ += bytes.size();
}

void Transcript::flush() {
  const auto held = static_cast<std::size_t>(window_ - start_);
  if (held == 0) return;
  platform::CollectedWrite writing;
  platform::write_all(fd_, {start_, held});
  window_ = start_;
}

}  // namespace velnorak
