#include "platform/memory.h"

#include <sys/mman.h>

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

void* reserve_address_space(std::size_t bytes) noexcept {
  // Private and unreserved: the host counts it against the process's address space, and backs
  // only the pages touched.
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

}  // namespace velnorak::platform
