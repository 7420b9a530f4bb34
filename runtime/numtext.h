// The number text of a single-precision value: how the program writes a number out.
//
// A sign position (a blank or "-"), then at most seven significant digits, written plainly when
// that takes no more than seven digit places and in exponent form ("1.5E-07") otherwise.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace velnorak {

inline constexpr std::size_t kMaxNumberText = 13;

// Writes the number text of v into out (no trailing blank) and returns its length (2..13).
std::size_t number_text(float v, std::span<char, kMaxNumberText> out);

// The number texts of a series of values that mostly goes up by one, as a counter does: a whole
// number that follows the one before is made by counting up that one's digits, anything else by
// number_text. The bytes are number_text's either way.
//
// The text is kept as the first bytes of sixteen, followed by a blank, a CR and a LF (a number
// item and a line end), and counted up in a register: a copy of the sixteen bytes right after a
// store of one digit would wait for that store on most processors.
class CountingNumberText {
 public:
  static constexpr std::size_t kPieceSize = 16;

  // Makes the text of v; returns its length.
  std::size_t set(float v) {
    if (counting_ && v == last_ + 1.0f && v <= kLastPlain) [[likely]] {
      count_up();
      last_ = v;
    } else if (!(counting_ && v == last_)) {
      make(v);
    }
    return size_;
  }
  std::size_t size() const { return size_; }
  // The sixteen bytes: the text, " \r\n", zeros.
  void copy_to(char* out) const {
    std::memcpy(out, &low_, 8);
    std::memcpy(out + 8, &high_, 8);
  }

 private:
  // Whole numbers up to this are written as digits; the next one is in exponent form. Their
  // texts take at most eight bytes, all in low_.
  static constexpr float kLastPlain = 9'999'999.0f;

  // Where byte i of the eight in memory lies in the word.
  static constexpr unsigned shift(std::size_t i) {
    return static_cast<unsigned>(8 * (std::endian::native == std::endian::little ? i : 7 - i));
  }
  static unsigned byte_at(std::uint64_t word, std::size_t i) {
    return static_cast<unsigned>(word >> shift(i)) & 0xFF;
  }
  void count_up() {
    std::uint64_t word = low_;
    std::size_t i = size_ - 1;
    // Trailing 9s become 0s; byte 0 is the sign position, a blank, so the look stops there.
    for (; byte_at(word, i) == '9'; --i) word -= std::uint64_t{'9' - '0'} << shift(i);
    if (i == 0) {
      // Every digit was a 9: the text gets longer.
      make(last_ + 1.0f);
      return;
    }
    low_ = word + (std::uint64_t{1} << shift(i));
  }
  void make(float v);

  // Bytes 0-7 and 8-15 of the piece, in memory order.
  std::uint64_t low_ = 0;
  std::uint64_t high_ = 0;
  std::size_t size_ = 0;
  float last_ = 0.0f;
  bool counting_ = false;  // last_ is a whole number from 1 to kLastPlain, its text the piece's
};

namespace detail {
// The full rounding path, without the shortcut for whole numbers; number_text gives the same text.
std::size_t number_text_general(float v, std::span<char, kMaxNumberText> out);
}  // namespace detail

}  // namespace velnorak
