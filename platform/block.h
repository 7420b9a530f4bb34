// Buffers that system reads and writes copy into and out of.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>

namespace velnorak::platform {

// Page-aligned: a kernel copy to or from an address that is not costs several times as much on
// some processors.
struct BlockDeleter {
  static constexpr std::size_t kAlignment = 4096;
  void operator()(char* p) const { std::free(p); }
};
using Block = std::unique_ptr<char[], BlockDeleter>;

// A new block of `size` bytes, as the heap gives them (every reader of a block looks only at
// what was put there), or an empty Block when the host has no memory for it: the caller does
// without it, or reports the refusal in its own way.
Block try_new_block(std::size_t size) noexcept;

// A base for the helpers a file makes for itself, made with new (std::nothrow): from the C heap,
// for the reason try_new_block gives, so a refusal is a null pointer and nothing is thrown.
struct FromTheHeap {
  static void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size);
  }
  static void operator delete(void* p) noexcept { std::free(p); }
  static void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
};

}  // namespace velnorak::platform
