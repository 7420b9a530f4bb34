// Where the bytes of string values live: storage reserved when a run starts, so that a string
// operation never asks the host for memory and fails only as the string space's arithmetic says.
//
// Blocks come in powers of two from 16 bytes to 64 KiB, each size from a region of its own. A
// string value keeps a block while its length is more than a sixteenth of the block (ByteBuffer
// sees to that), so a block of size s holds more than s / 16 charged bytes, and at least one;
// as the charges never pass the string space's size, no size class can need more blocks than
// its region has.
#pragma once

#include <cstddef>

namespace velnorak {

class StringStore {
 public:
  static constexpr std::size_t kSmallest = 16;
  static constexpr std::size_t kLargest = 64 * 1024;
  // A value keeps its block while its length times this is more than the block's size: a value
  // that changes length from line to line then seldom moves.
  static constexpr std::size_t kKeepRatio = 16;

  // The block size for n bytes (n at most kLargest).
  static constexpr std::size_t block_size(std::size_t n) {
    std::size_t size = kSmallest;
    while (size < n) size *= 2;
    return size;
  }

  // Asks the host for the regions, once in the process's life; false when it refuses them. A
  // run does this before its first statement, so that a refusal is an error no trap can take
  // rather than a process the host will not start. Taking a block reserves them if no run has.
  static bool reserve();
  // The address space the regions take.
  static std::size_t reserved_bytes();

  // A block of `size` bytes, a block_size(), from the reserved regions (which the program's
  // strings never outgrow).
  static char* take(std::size_t size);
  static void give(char* block, std::size_t size);

  // Blocks of this size in use now, for tests.
  static std::size_t in_use(std::size_t size);
};

}  // namespace velnorak
