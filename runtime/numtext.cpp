#include "runtime/numtext.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace velnorak {
namespace {

// Enough digits after the point to print any float's exact decimal expansion (at most 112
// significant digits), so the half-up rounding below sees the true digits.
constexpr int kExactPrecision = 119;

constexpr std::uint64_t kTen8 = 100'000'000;
constexpr std::uint64_t kTen9 = 1'000'000'000;
constexpr std::uint64_t kTen15 = 1'000'000'000'000'000;
constexpr std::uint64_t kTen16 = 10'000'000'000'000'000;

std::size_t put(std::span<char, kMaxNumberText> out, std::size_t at, const char* s,
                std::size_t len) {
  std::memcpy(out.data() + at, s, len);
  return at + len;
}

std::size_t put_zeros(std::span<char, kMaxNumberText> out, std::size_t at, int count) {
  for (int i = 0; i < count; ++i) out[at++] = '0';
  return at;
}

// The significant digits of a nonzero finite magnitude, rounded as the number text wants them:
// N (1..10^7) and e with magnitude = N * 10^e.
struct Rounded {
  std::uint32_t n;
  int e;
};

Rounded round_magnitude(double m) {
  // "d.ddd...e+XX": d1 at [0], dk at [k] for k >= 2.
  char buf[kExactPrecision + 16];
  const auto res =
      std::to_chars(buf, buf + sizeof buf, m, std::chars_format::scientific, kExactPrecision);
  const char* mark = res.ptr;
  while (*--mark != 'e') {
  }
  int exp10 = 0;
  for (const char* p = mark + 2; p < res.ptr; ++p) exp10 = exp10 * 10 + (*p - '0');
  if (mark[1] == '-') exp10 = -exp10;
  int E = exp10 + 1;  // magnitude = 0.d1 d2 ... * 10^E

  // Half up to sixteen digits on the exact expansion: only d17 decides.
  std::uint64_t m16 = static_cast<std::uint64_t>(buf[0] - '0');
  for (int k = 2; k <= 16; ++k) m16 = m16 * 10 + static_cast<std::uint64_t>(buf[k] - '0');
  if (buf[17] >= '5') ++m16;
  if (m16 == kTen16) {
    m16 = kTen15;
    ++E;
  }

  // Seven digits from those sixteen; only d8 decides, whatever follows it.
  auto n = static_cast<std::uint32_t>(m16 / kTen9);
  if ((m16 / kTen8) % 10 >= 5) ++n;
  return {n, E - 7};
}

}  // namespace

namespace detail {

std::size_t number_text_general(float v, std::span<char, kMaxNumberText> out) {
  out[0] = (v < 0.0f) ? '-' : ' ';
  if (v == 0.0f) {
    out[1] = '0';
    return 2;
  }
  // Cannot arise from the program's arithmetic; written deterministically all the same.
  if (std::isnan(v)) return put(out, 1, "NAN", 3);
  if (std::isinf(v)) return put(out, 1, "INF", 3);

  auto [n_value, e] = round_magnitude(std::fabs(static_cast<double>(v)));
  while (n_value % 10 == 0) {
    n_value /= 10;
    ++e;
  }
  char digits[8] = {};
  const auto res = std::to_chars(digits, digits + sizeof digits, n_value);
  const int n = static_cast<int>(res.ptr - digits);

  std::size_t at = 1;
  if (e >= -7 && n + e <= 7) {
    if (e >= 0) {
      at = put(out, at, digits, static_cast<std::size_t>(n));
      at = put_zeros(out, at, e);
    } else if (-n < e) {
      const auto whole = static_cast<std::size_t>(n + e);
      at = put(out, at, digits, whole);
      out[at++] = '.';
      at = put(out, at, digits + whole, static_cast<std::size_t>(-e));
    } else {
      out[at++] = '.';
      at = put_zeros(out, at, -(n + e));
      at = put(out, at, digits, static_cast<std::size_t>(n));
    }
    return at;
  }

  out[at++] = digits[0];
  if (n > 1) {
    out[at++] = '.';
    at = put(out, at, digits + 1, static_cast<std::size_t>(n - 1));
  }
  const int x = n + e - 1;
  const int ax = x < 0 ? -x : x;  // a float's decimal exponent stays within -45..38
  out[at++] = 'E';
  out[at++] = x < 0 ? '-' : '+';
  out[at++] = static_cast<char>('0' + ax / 10);
  out[at++] = static_cast<char>('0' + ax % 10);
  return at;
}

}  // namespace detail

std::size_t number_text(float v, std::span<char, kMaxNumberText> out) {
  // Whole numbers of up to seven digits print as themselves; the record counter takes this path
  // on every pass.
  const float a = std::fabs(v);
  if (a >= 1.0f && a <= 9'999'999.0f) {
    const auto k = static_cast<std::uint32_t>(a);
    if (static_cast<float>(k) == a) {
      out[0] = v < 0.0f ? '-' : ' ';
      const auto res = std::to_chars(out.data() + 1, out.data() + out.size(), k);
      return static_cast<std::size_t>(res.ptr - out.data());
    }
  }
  return detail::number_text_general(v, out);
}

}  // namespace velnorak
