// The standard-output route's view of the console: its bytes collected in a large block and
// written out in one go, exactly the bytes a byte-at-a-time write would leave. A failed write
// loses its bytes quietly (a closed pipe must not stop the conversion).
#pragma once

#include <unistd.h>

#include <cstddef>
#include <string_view>

#include "platform/block.h"
#include "runtime/console.h"

namespace velnorak {

// The free part of the block is lent to the console (ConsoleSink::put), which copies printed
// text into it directly. The block is wanted only for speed: when the host refuses it, the
// transcript works in a small block of its own, and a block no larger than that is never asked
// for. Nothing is asked of the host after the transcript is made. What it holds is written out
// by an ending signal too.
class Transcript final : public ConsoleSink {
 public:
  static constexpr std::size_t kBlock = 64 * 1024;
  static constexpr std::size_t kOwnBlock = 512;

  // A smaller block is for tests, which move the block ends through the printed text.
  explicit Transcript(int fd = STDOUT_FILENO, std::size_t block = kBlock);
  // With the block given: one of at least `block` bytes, or null for one the host refused (as
  // tests do, to see the transcript without it).
  Transcript(int fd, std::size_t block, platform::Block given);
  ~Transcript() override;

  void write(std::string_view bytes) override;
  void present(const Console&) override { flush(); }
  void give_back(const Console&) override { flush(); }
  void flush();

  // The size of the block in use.
  std::size_t block_size() const { return block_size_; }

 private:
  int fd_;
  platform::Block block_;
  char* start_;
  std::size_t block_size_;
  char own_block_[kOwnBlock];
};

}  // namespace velnorak
