#include "platform/memory.h"

#include <cstdlib>
#include <cstring>

namespace velnorak::platform {

bool host_can_spare(std::size_t bytes) noexcept {
  void* p = std::malloc(bytes);
  if (p == nullptr) return false;
  // Touched, so that a host that grants address space it cannot back says so now.
  std::memset(p, 0, bytes);
  std::free(p);
  return true;
}

}  // namespace velnorak::platform
