// The short copy moves exactly the bytes asked for, whatever the length and alignment: none
// before the destination or after it is touched, and every byte lands where it belongs.
#include "runtime/short_copy.h"

#include <gtest/gtest.h>

#include <string>

namespace velnorak {
namespace {

TEST(ShortCopy, CopiesExactlyTheBytesAskedForAtEveryLengthAndOffset) {
  std::string from(400, '\0');
  for (std::size_t i = 0; i < from.size(); ++i) from[i] = static_cast<char>('a' + i % 26);
  for (std::size_t n = 0; n <= 300; ++n) {
    for (std::size_t offset = 0; offset < 16; ++offset) {
      std::string to(n + 48, '#');
      copy_short(to.data() + 16 + offset % 3, from.data() + offset, n);
      const std::string want = std::string(16 + offset % 3, '#') + from.substr(offset, n) +
                               std::string(32 - offset % 3, '#');
      ASSERT_EQ(to, want) << "length " << n << ", offset " << offset;
    }
  }
}

}  // namespace
}  // namespace velnorak
