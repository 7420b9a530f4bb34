#include "platform/block.h"

#include <cstring>

namespace velnorak::platform {

Block new_block(std::size_t size) {
  Block block = try_new_block(size);
  if (!block) throw std::bad_alloc();
  return block;
}

Block try_new_block(std::size_t size) noexcept {
  auto* p = static_cast<char*>(
      ::operator new[](size, std::align_val_t{BlockDeleter::kAlignment}, std::nothrow));
  if (p != nullptr) std::memset(p, 0, size);
  return Block(p);
}

}  // namespace velnorak::platform
