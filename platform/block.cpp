#include "platform/block.h"

#include <cstring>

namespace velnorak::platform {

Block new_block(std::size_t size) {
  auto* p = static_cast<char*>(::operator new[](size, std::align_val_t{BlockDeleter::kAlignment}));
  std::memset(p, 0, size);
  return Block(p);
}

Block try_new_block(std::size_t size) noexcept {
  auto* p = static_cast<char*>(
      ::operator new[](size, std::align_val_t{BlockDeleter::kAlignment}, std::nothrow));
  if (p != nullptr) std::memset(p, 0, size);
  return Block(p);
}

}  // namespace velnorak::platform
