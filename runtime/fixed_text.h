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

  std::string_view view() const { return {bytes_.data(), size_}; }
  bool empty() const { return size_ == 0; }
  friend bool operator==(const FixedText& a, std::string_view b) { return a.view() == b; }

 private:
  std::array<char, N> bytes_{};
  std::size_t size_ = 0;
};

}  // namespace velnorak
