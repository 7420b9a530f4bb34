#include "runtime/numtext.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <string_view>

#include "console_views.h"
#include "number_text_string.h"
#include "runtime/console.h"

namespace velnorak {
namespace {

struct Case {
  float value;
  const char* text;
};

constexpr float from_bits(std::uint32_t bits) {
  return std::bit_cast<float>(bits);
}

std::string describe(float v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g (bits %08x)", static_cast<double>(v),
                std::bit_cast<std::uint32_t>(v));
  return buf;
}

void expect_texts(std::span<const Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.value));
    EXPECT_EQ(number_text(c.value), c.text);
    std::array<char, kMaxNumberText> buf{};
    EXPECT_EQ(std::string(buf.data(), detail::number_text_general(c.value, buf)), c.text);
  }
}

TEST(NumberText, SignPositionThenAtMostSevenSignificantDigits) {
  const Case cases[] = {
      {1.0f, " 1"},
      {80.0f, " 80"},
      {100.0f, " 100"},
      {1000000.0f, " 1000000"},
      {9999999.0f, " 9999999"},
      {10000000.0f, " 1E+07"},
      {10000001.0f, " 1E+07"},
      {12345678.0f, " 1.234568E+07"},
      {16777216.0f, " 1.677722E+07"},
      {0.0f, " 0"},
      {-0.0f, " 0"},
      {-2.0f, "-2"},
      {0.5f, " .5"},
      {-0.5f, "-.5"},
      {2.5f, " 2.5"},
      {0.1f, " .1"},
      {1.0f / 3.0f, " .3333333"},
      {2.0f / 3.0f, " .6666667"},
      {123456.7f, " 123456.7"},
      {1234567.75f, " 1234568"},
      {0.0000001f, " .0000001"},
      {0.0000012f, " .0000012"},
      {0.00000015f, " 1.5E-07"},
      {0.01234567f, " 1.234567E-02"},
      {std::numeric_limits<float>::max(), " 3.402823E+38"},
      {-1.234567e-38f, "-1.234567E-38"},
  };
  expect_texts(cases);
}

// Where the digits run out of fixed places, and where a float can no longer hold every whole
// number.
TEST(NumberText, AroundTheWholeNumberLimits) {
  const Case cases[] = {
      {9999998.0f, " 9999998"},       {10000002.0f, " 1E+07"},
      {10000010.0f, " 1.000001E+07"}, {16777214.0f, " 1.677721E+07"},
      {16777215.0f, " 1.677722E+07"}, {16777217.0f, " 1.677722E+07"},  // stored as 16777216
      {16777218.0f, " 1.677722E+07"}, {99999992.0f, " 9.999999E+07"},
      {100000000.0f, " 1E+08"},       {1234567.0f, " 1234567"},
      {123456.5f, " 123456.5"},       {1234567.5f, " 1234568"},
  };
  expect_texts(cases);
}

TEST(NumberText, NegativesTakeTheMinusInTheSignPosition) {
  const Case cases[] = {
      {-1.0f, "-1"},
      {-9999999.0f, "-9999999"},
      {-10000000.0f, "-1E+07"},
      {-16777216.0f, "-1.677722E+07"},
      {-0.1f, "-.1"},
      {-2.5f, "-2.5"},
      {-0.0000001f, "-.0000001"},
      {-0.00000015f, "-1.5E-07"},
      {-1e-8f, "-1E-08"},
      {-std::numeric_limits<float>::max(), "-3.402823E+38"},
      {-std::numeric_limits<float>::denorm_min(), "-1.401298E-45"},
  };
  expect_texts(cases);
}

// The fixed form reaches seven places after the point; one further and the exponent form takes
// over. Rounding up to 10^7 can carry a value back into the fixed form.
TEST(NumberText, SmallValuesAtTheFormBoundary) {
  const Case cases[] = {
      {1e-7f, " .0000001"},
      {1.5e-7f, " 1.5E-07"},
      {9.999999e-8f, " 9.999999E-08"},
      {9.9999994e-8f, " 9.999999E-08"},
      {1.2e-7f, " 1.2E-07"},
      {0.0000099f, " .0000099"},
      {0.0001234f, " .0001234"},
      {0.00012345f, " 1.2345E-04"},
      {0.1234567f, " .1234567"},
      {0.12345678f, " .1234568"},
      {1.234567f, " 1.234567"},
      {0.0390625f, " .0390625"},
      {0.99999994f, " .9999999"},
      {1e-8f, " 1E-08"},
      // Nearest floats to 10^-6, 10^-2, 10^11: their seven digits round to 10000000.
      {1e-6f, " .000001"},
      {0.01f, " .01"},
      {1e11f, " 1E+11"},
      {1e-37f, " 1E-37"},
  };
  expect_texts(cases);
}

TEST(NumberText, SubnormalsPrintInTheExponentForm) {
  const Case cases[] = {
      {std::numeric_limits<float>::denorm_min(), " 1.401298E-45"},  // 2^-149
      {from_bits(0x00000002), " 2.802597E-45"},
      {from_bits(0x007fffff), " 1.175494E-38"},  // largest subnormal
      {std::numeric_limits<float>::min(), " 1.175494E-38"},
      {from_bits(0x006f8b81), " 1.024378E-38"},  // exact 1.02437846..., shortest 1.0243785
  };
  expect_texts(cases);
}

// An exact 5 in the eighth digit with nothing after it rounds up, even when the seventh digit is
// even.
TEST(NumberText, EighthDigitTieRoundsUp) {
  const Case cases[] = {
      {10000005.0f, " 1.000001E+07"}, {-10000005.0f, "-1.000001E+07"},
      {10000025.0f, " 1.000003E+07"}, {12345665.0f, " 1.234567E+07"},
      {1234562.5f, " 1234563"},       {4194304.5f, " 4194305"},
      {0.11328125f, " .1132813"},  // 29/256
      {-0.11328125f, "-.1132813"},
  };
  expect_texts(cases);
}

// These floats print as an eight-digit shortest form ending in 5, but their exact value lies
// just under the tie: the eighth digit of the exact expansion is 4 and the text rounds down.
TEST(NumberText, RoundsOnExactDigitsNotOnShortestForm) {
  const Case cases[] = {
      {from_bits(0x36afc14f), " 5.23791E-06"},   // 5.2379104999999981e-06
      {from_bits(0x2ddfe2d3), " 2.545289E-11"},  // 2.5452894999999920e-11
      {from_bits(0x31229e99), " 2.366425E-09"},  // 2.3664254999999912e-09
      {from_bits(0x614de861), " 2.373954E+20"},  // 237395449999999893504
  };
  expect_texts(cases);
}

TEST(NumberText, EveryWholeNumberPrintsItsDigits) {
  std::array<char, kMaxNumberText> buf{};
  int failures = 0;
  for (std::uint32_t k = 1; k <= 9'999'999 && failures < 10; ++k) {
    const std::string want = ' ' + std::to_string(k);
    const std::size_t len = number_text(static_cast<float>(k), buf);
    if (std::string_view(buf.data(), len) != want) {
      ADD_FAILURE() << k << " gave \"" << std::string_view(buf.data(), len) << "\"";
      ++failures;
    }
  }
}

TEST(NumberText, GeneralPathAgreesWithWholeNumberShortcut) {
  std::array<char, kMaxNumberText> fast{};
  std::array<char, kMaxNumberText> slow{};
  auto check = [&](float v) {
    const std::size_t a = number_text(v, fast);
    const std::size_t b = detail::number_text_general(v, slow);
    ASSERT_EQ(std::string_view(fast.data(), a), std::string_view(slow.data(), b)) << describe(v);
  };
  for (std::uint32_t k = 1; k <= 9'999'999; k += (k < 2000 || k > 9'998'000) ? 1 : 997) {
    check(static_cast<float>(k));
    check(-static_cast<float>(k));
  }
}

// The counter's texts as the console prints them, one after another, must be number_text's,
// whatever comes between: runs of one more each time across every carry, repeats, jumps either
// way, and values that are not whole or not in the plain form.
TEST(PrintedNumbers, AreNumberTextForEverySeries) {
  testing::RecordingSink sink;
  Console con(Console::Route::standard_output, 80, 25, sink);
  int failures = 0;
  auto check = [&](float v) {
    sink.bytes.clear();
    con.print_number(v, Separator::end_of_line);
    const std::string want = number_text(v) + " \r\n";
    if (sink.bytes != want) {
      if (++failures <= 10) {
        ADD_FAILURE() << describe(v) << " gave \"" << sink.bytes << "\", not \"" << want << "\"";
      }
    }
  };
  // As the program counts: one more each time, in single precision (which stops at 2^24).
  auto count = [&](float from, int times) {
    float v = from;
    for (int i = 0; i < times; ++i, v += 1.0f) check(v);
  };
  count(1.0f, 1'100'000);        // every carry up to seven digits but the last
  count(9'999'000.0f, 1'100);    // into the exponent form, and on in it
  count(16'777'200.0f, 30);      // to where one more is the same float
  const float others[] = {5.0f,  5.0f,  6.0f,     4.0f,      0.0f,      1.0f,   -0.0f,  1.0f,
                          -1.0f, 0.0f,  2.5f,     3.5f,      4.5f,      9.0f,   10.0f,  99.0f,
                          99.0f, 100.0f, 1e-7f,   1.0f,      2.0f,      NAN,    3.0f,   INFINITY,
                          1e7f,  9999999.0f,      1e7f,      9999998.0f, 9999999.0f, 1e7f, 11.0f};
  for (const float v : others) check(v);
}

// Pulls a number text apart and checks it is written the one way the rules allow.
void expect_well_formed(std::string_view text) {
  ASSERT_GE(text.size(), 2u);
  ASSERT_TRUE(text[0] == ' ' || text[0] == '-');
  const std::string_view body = text.substr(1);
  if (body == "0") return;

  const std::size_t mark = body.find('E');
  const std::string_view mantissa = body.substr(0, mark);
  std::string digits;
  int point = -1;  // digits before the point
  for (char c : mantissa) {
    if (c == '.') {
      ASSERT_EQ(point, -1) << text;
      point = static_cast<int>(digits.size());
    } else {
      ASSERT_TRUE(c >= '0' && c <= '9') << text;
      digits += c;
    }
  }
  if (point < 0) point = static_cast<int>(digits.size());
  ASSERT_FALSE(digits.empty()) << text;
  if (point > 0) {
    ASSERT_NE(digits.front(), '0') << "leading zero: " << text;
  }

  int exponent = 0;
  if (mark != std::string_view::npos) {
    const std::string_view ex = body.substr(mark + 1);
    ASSERT_EQ(ex.size(), 3u) << text;
    ASSERT_TRUE(ex[0] == '+' || ex[0] == '-') << text;
    ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(ex[1])) &&
                std::isdigit(static_cast<unsigned char>(ex[2])))
        << text;
    ASSERT_EQ(point, 1) << "one digit before the point: " << text;
    exponent = (ex[1] - '0') * 10 + (ex[2] - '0');
    if (ex[0] == '-') exponent = -exponent;
  }
  if (point < static_cast<int>(digits.size()) || mark != std::string_view::npos) {
    ASSERT_NE(digits.back(), '0') << "trailing zero: " << text;
  }

  // D x 10^e with D free of trailing zeros decides the form.
  const std::size_t first = digits.find_first_not_of('0');
  ASSERT_NE(first, std::string::npos) << text;
  std::string d = digits.substr(first);
  int e = exponent + point - static_cast<int>(digits.size());
  while (d.size() > 1 && d.back() == '0') {
    d.pop_back();
    ++e;
  }
  const int n = static_cast<int>(d.size());
  ASSERT_LE(n, 7) << text;
  const bool fixed = e >= -7 && n + e <= 7;
  EXPECT_EQ(mark == std::string_view::npos, fixed) << text;
}

TEST(NumberText, RandomFloatsGiveShortFaithfulTexts) {
  std::mt19937 gen(20240611);
  std::uniform_int_distribution<std::uint32_t> bits;
  for (int i = 0; i < 200'000; ++i) {
    const float v = std::bit_cast<float>(bits(gen));
    if (!std::isfinite(v)) continue;
    SCOPED_TRACE(describe(v));

    std::array<char, kMaxNumberText> buf;
    buf.fill('#');
    const std::size_t len = number_text(v, buf);
    ASSERT_GE(len, 2u);
    ASSERT_LE(len, kMaxNumberText);
    for (std::size_t j = len; j < buf.size(); ++j) ASSERT_EQ(buf[j], '#') << "wrote past the text";
    const std::string text(buf.data(), len);
    ASSERT_EQ(number_text(v), text);
    expect_well_formed(text);

    // Read back, the text is the value to within half a unit in its seventh digit.
    char* end = nullptr;
    const double back = std::strtod(text.c_str(), &end);
    ASSERT_EQ(end, text.c_str() + text.size()) << text;
    ASSERT_EQ(std::signbit(back), v < 0.0f) << text;
    const double exact = static_cast<double>(v);
    EXPECT_LE(std::fabs(back - exact), 5e-7 * std::fabs(exact) * (1 + 1e-9)) << text;
  }
}

}  // namespace
}  // namespace velnorak
