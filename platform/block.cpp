#include "platform/block.h"

#include <algorithm>
#include <stdlib.h>

namespace velnorak::platform {

// Straight from the C heap: the language's own allocation that does not throw may throw and catch
// inside, which needs memory for the exception when there is none to be had.
Block try_new_block(std::size_t size) noexcept {
  void* p = nullptr;
  if (::posix_memalign(&p, BlockDeleter::kAlignment, std::max<std::size_t>(size, 1)) != 0) {
    return Block();
  }
  return Block(static_cast<char*>(p));
}

}  // namespace velnorak::platform
