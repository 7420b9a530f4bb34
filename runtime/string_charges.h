// What string values may hold and what each is charged: the string space's rule, below both the
// string values and the store their bytes live in (which sizes its regions by it).
#pragma once

#include <cstddef>

namespace velnorak {

inline constexpr std::size_t kStringSpaceSize = 61274;
inline constexpr std::size_t kMaxStringLength = 32767;

// What a stored string of this length takes: its length rounded up to even plus two bytes; the
// empty string takes nothing.
constexpr std::size_t string_cost(std::size_t length) {
  return length == 0 ? 0 : (length + 3) & ~std::size_t{1};  // ((length + 1) & ~1) + 2
}

// The same for a length known not to be 0: no test for the empty string.
constexpr std::size_t string_cost_of_some(std::size_t length) {
  return (length + 3) & ~std::size_t{1};
}

}  // namespace velnorak
