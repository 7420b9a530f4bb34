// The number text of a single-precision value: how the program writes a number out.
//
// A sign position (a blank or "-"), then at most seven significant digits, written plainly when
// that takes no more than seven digit places and in exponent form ("1.5E-07") otherwise.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace velnorak {

inline constexpr std::size_t kMaxNumberText = 13;

// Writes the number text of v into out (no trailing blank) and returns its length (2..13).
std::size_t number_text(float v, std::span<char, kMaxNumberText> out);

// The same as a std::string.
std::string number_text(float v);

// The number texts of a series of values that mostly goes up by one, as a counter does: a whole
// number that follows the one before is made by counting up that one's digits, anything else by
// number_text. The bytes are number_text's either way.
class CountingNumberText {
 public:
  // Bytes after the text that the caller may write into (a blank and a line end, say) ...
  static constexpr std::size_t kRoom = 3;
  // ... and the bytes that may be read from the text's start on, for one copy of a fixed size.
  static constexpr std::size_t kReadable = 16;

  // The text of v. It, and the room after it, stay the caller's until the next call.
  std::span<char> text(float v) {
    if (counting_ && v == last_ + 1.0f && v <= kLastPlain) [[likely]] {
      count_up();
      last_ = v;
    } else if (!(counting_ && v == last_)) {
      make(v);
    }
    return {buf_ + start_, kEnd - start_};
  }

 private:
  // Whole numbers up to this are written as digits; the next one is in exponent form.
  static constexpr float kLastPlain = 9'999'999.0f;
  static constexpr std::size_t kEnd = kReadable;  // the text ends here, the room follows

  void count_up() {
    std::size_t i = kEnd - 1;
    while (buf_[i] == '9') buf_[i--] = '0';
    if (buf_[i] == ' ') {
      // Every digit was a 9: a new leading 1, and the sign position moves left.
      buf_[i] = '1';
      buf_[--start_] = ' ';
    } else {
      ++buf_[i];
    }
  }
  void make(float v);

  // The text is buf_[start_, kEnd); kEnd - kMaxNumberText >= kRoom leaves a fixed copy of
  // kReadable bytes inside the buffer wherever the text starts.
  char buf_[kEnd + kReadable] = {};
  std::size_t start_ = kEnd;
  float last_ = 0.0f;
  bool counting_ = false;  // last_ is a whole number from 1 to kLastPlain, its text in buf_
};

namespace detail {
// The full rounding path, without the shortcut for whole numbers; number_text gives the same text.
std::size_t number_text_general(float v, std::span<char, kMaxNumberText> out);
}  // namespace detail

}  // namespace velnorak
