// A value's number text as a std::string, for the tests' comparisons and messages.
#pragma once

#include <span>
#include <string>

#include "runtime/numtext.h"

namespace velnorak {

inline std::string number_text(float v) {
  char buf[kMaxNumberText];
  const std::size_t len = number_text(v, std::span<char, kMaxNumberText>(buf, kMaxNumberText));
  return std::string(buf, len);
}

}  // namespace velnorak
