// A short text built in storage of its own, without asking the host for memory: the reports and
// lines that must still be written when memory has run out are made in these.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velnorak {

// The byte as a name shows it on standard error, in `shown`: itself, or a backslash escape for a
// control byte (below 20h, and 7Fh). Gives the number of bytes put.
constexpr std::size_t escape_control_byte(unsigned char c, char (&shown)[4]) {
  if (c >= 0x20 && c != 0x7F) {
    shown[0] = static_cast<char>(c);
    return 1;
  }
  shown[0] = '\\';
  switch (c) {
    case '\n':
      shown[1] = 'n';
      return 2;
    case '\t':
      shown[1] = 't';
      return 2;
    case '\r':
      shown[1] = 'r';
      return 2;
    default:
      shown[1] = static_cast<char>('0' + (c >> 6));
      shown[2] = static_cast<char>('0' + ((c >> 3) & 7));
      shown[3] = static_cast<char>('0' + (c & 7));
      return 4;
  }
}

template <std::size_t N>
class FixedText {
 public:
  FixedText() = default;
  explicit FixedText(std::string_view text) { append(text); }

  // What does not fit is cut off: these texts have known, small bounds.
  FixedText& append(std::string_view text) {
    const std::size_t n = std::min(text.size(), N - size_);
    std::copy_n(text.data(), n, bytes_.data() + size_);
    size_ += n;
    return *this;
  }
  FixedText& append_number(std::uint32_t value) {
    char digits[10];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    return append({digits, static_cast<std::size_t>(end - digits)});
  }

  // A name from outside (an argument, a file name), its control bytes written escaped (\n,
  // \033, \177): a line on standard error stays one line and no name can drive the terminal.
  FixedText& append_escaped(std::string_view name) {
    for (const char c : name) {
      char shown[4];
      append({shown, escape_control_byte(static_cast<unsigned char>(c), shown)});
    }
    return *this;
  }

  std::string_view view() const { return {bytes_.data(), size_}; }
  bool empty() const { return size_ == 0; }
  friend bool operator==(const FixedText& a, std::string_view b) { return a.view() == b; }

 private:
  std::array<char, N> bytes_{};
  std::size_t size_ = 0;
};

}  // namespace velnorak
