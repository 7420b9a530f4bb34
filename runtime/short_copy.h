// Copies of short runs of bytes (a line, the tail of a line) as a few wide moves. A copy of a
// length known only at run time is otherwise a call, or a string instruction whose start-up
// costs more than a line's bytes.
#pragma once

#include <cstddef>
#include <cstring>

namespace velnorak {

// n bytes from `from` to `to`, which do not overlap. Reads and writes those n bytes only: the
// moves at both ends overlap in the middle instead of going past the end.
[[gnu::always_inline]] inline void copy_short(char* to, const char* from, std::size_t n) {
  if (n >= 16) {
    if (n > 64) {
      for (std::size_t i = 0; i + 64 < n; i += 64) {
        std::memcpy(to + i, from + i, 32);
        std::memcpy(to + i + 32, from + i + 32, 32);
      }
    }
    // The last 64 bytes, or all of them: two pieces at each end.
    const std::size_t last = n > 64 ? n - 64 : 0;
    if (n > 32) {
      std::memcpy(to + last, from + last, 16);
      std::memcpy(to + last + 16, from + last + 16, 16);
      std::memcpy(to + n - 32, from + n - 32, 16);
    }
    std::memcpy(to + n - 16, from + n - 16, 16);
    if (n <= 32) std::memcpy(to, from, 16);
  } else if (n >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else if (n != 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

}  // namespace velnorak
