// The number text of a single-precision value: how the program writes a number out.
//
// A sign position (a blank or "-"), then at most seven significant digits, written plainly when
// that takes no more than seven digit places and in exponent form ("1.5E-07") otherwise.
#pragma once

#include <cstddef>
#include <span>

namespace velnorak {

inline constexpr std::size_t kMaxNumberText = 13;

// Writes the number text of v into out (no trailing blank) and returns its length (2..13).
std::size_t number_text(float v, std::span<char, kMaxNumberText> out);

namespace detail {
// The full rounding path, without the shortcut for whole numbers; number_text gives the same text.
std::size_t number_text_general(float v, std::span<char, kMaxNumberText> out);
}  // namespace detail

}  // namespace velnorak
