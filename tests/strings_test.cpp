#include "runtime/strings.h"

#include <gtest/gtest.h>

#include <string>

#include "raises.h"
#include "runtime/errors.h"

namespace velnorak {
namespace {

using testing::error_of;

// Every test leaves the string space as it found it.
class StringsTest : public ::testing::Test {
 protected:
  void SetUp() override { before_ = string_space().used(); }
  void TearDown() override { EXPECT_EQ(string_space().used(), before_); }
  std::size_t before_ = 0;
};

TEST_F(StringsTest, SubstringAtItsLimits) {
  struct Case {
    std::string s;
    int start, length;
    std::string expected;
  };
  const Case cases[] = {
      {"ABCDEF", 2, 32767, "BCDEF"}, {"ABCDEF", 6, 32767, "F"}, {"ABCDEF", 7, 32767, ""},
      {"ABCDEF", 1, 3, "ABC"},       {"ABCDEF", 1, 0, ""},      {"", 1, 1, ""},
      {std::string(32, ' '), 33, 32767, ""},
      {std::string(33, 'x'), 33, 32767, "x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(substring(c.s, c.start, c.length).view(), c.expected) << c.s << " " << c.start;
  }
  EXPECT_EQ(error_of([] { substring("ABC", 0, 1); }), err::kIllegalFunctionCall);
  EXPECT_EQ(error_of([] { substring("ABC", 1, -1); }), err::kIllegalFunctionCall);
  EXPECT_EQ(error_of([] { substring("", 0, -1); }), err::kIllegalFunctionCall);
}

TEST_F(StringsTest, ConcatenationLengthLimit) {
  const std::string a(16384, 'a');
  const std::string b(16383, 'b');
  EXPECT_EQ(concatenate(a, b).size(), 32767u);
  const std::size_t used = string_space().used();
  EXPECT_EQ(error_of([&] { concatenate(a, a); }), err::kIllegalFunctionCall);
  EXPECT_EQ(string_space().used(), used) << "no storage taken for a refused join";
  // Two empty strings join to the empty string, which takes no storage.
  StringValue empty = concatenate("", "");
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(string_space().used(), used);
}

TEST_F(StringsTest, StoredStringCostsEvenLengthPlusTwo) {
  const std::pair<std::size_t, std::size_t> cases[] = {
      {0, 0}, {1, 4}, {2, 4}, {3, 6}, {255, 258}, {32767, 32770}};
  for (auto [length, cost] : cases) EXPECT_EQ(StringSpace::cost(length), cost) << length;
  const std::size_t used = string_space().used();
  StringValue v = StringValue::copy_of("abc");
  EXPECT_EQ(string_space().used(), used + 6);
  assign(v, "");
  EXPECT_EQ(string_space().used(), used);
}

TEST_F(StringsTest, AssignmentHandsResultsOverAndCopiesVariables) {
  StringValue a;
  assign(a, concatenate("abc", "de"));
  const std::size_t after_a = string_space().used();
  StringValue b;
  assign(b, a.view());
  EXPECT_EQ(b.view(), "abcde");
  EXPECT_EQ(string_space().used(), after_a + StringSpace::cost(5));
  assign(a, a.view());  // copying a variable onto itself keeps its bytes
  EXPECT_EQ(a.view(), "abcde");
}

// Fills the string space until exactly `left` bytes are free.
class Filler {
 public:
  explicit Filler(std::size_t left) {
    auto gap = [&] { return string_space().free() - left; };
    while (gap() > 40000) parts_.push_back(StringValue::copy_of(std::string(kMaxStringLength, 'f')));
    while (gap() > 2000) parts_.push_back(StringValue::copy_of(std::string(998, 'f')));
    // Costs are even, so the rest is an even number from 1002 to 2000: one string of it.
    if (gap() > 0) parts_.push_back(StringValue::copy_of(std::string(gap() - 2, 'g')));
    EXPECT_EQ(string_space().free(), left);
  }

 private:
  std::vector<StringValue> parts_;
};

TEST_F(StringsTest, OutOfStringSpaceExactlyWhereTheArithmeticSays) {
  {
    Filler fill(StringSpace::cost(10));
    EXPECT_EQ(error_of([] { StringValue::copy_of(std::string(11, 'x')); }), err::kOutOfStringSpace);
    EXPECT_EQ(error_of([] { StringValue::copy_of(std::string(10, 'x')); }), err::kNone);
    EXPECT_EQ(error_of([] { StringValue::copy_of(std::string(9, 'x')); }), err::kNone);
  }
  {
    // An operand's storage and the result's are both needed while the statement runs.
    StringValue left = StringValue::copy_of(std::string(100, 'l'));
    Filler fill(StringSpace::cost(103) - 2);
    EXPECT_EQ(error_of([&] { concatenate(left, "abc"); }), err::kOutOfStringSpace);
    EXPECT_EQ(error_of([&] { concatenate(left, "ab"); }), err::kNone);
  }
}

TEST_F(StringsTest, AppendSubstringChargesAsTheJoinedStatement) {
  StringValue record = StringValue::copy_of(std::string(1000, 'r'));
  const std::string line = std::string(32, ' ') + std::string(200, 't');
  // The tail's copy (200 -> 202) and the joined record (1200 -> 1202) beside the old record.
  {
    Filler fill(StringSpace::cost(200) + StringSpace::cost(1200) - 2);
    EXPECT_EQ(error_of([&] { record.append_substring(line, 33, 32767); }), err::kOutOfStringSpace);
    EXPECT_EQ(record.size(), 1000u) << "a failed join leaves the record as it was";
  }
  {
    Filler fill(StringSpace::cost(200) + StringSpace::cost(1200));
    EXPECT_EQ(error_of([&] { record.append_substring(line, 33, 32767); }), err::kNone);
  }
  EXPECT_EQ(record.view(), std::string(1000, 'r') + std::string(200, 't'));
  // An empty tail still makes a new copy of the record beside the old one.
  {
    Filler fill(StringSpace::cost(1200) - 2);
    EXPECT_EQ(error_of([&] { record.append_substring(std::string(32, ' '), 33, 32767); }),
              err::kOutOfStringSpace);
  }
  // The joined length limit comes before the joined result's storage is sought: a record near
  // the limit could never find room for a copy of itself beside it.
  StringValue big = StringValue::copy_of(std::string(32767 - 10, 'b'));
  const std::size_t used = string_space().used();
  EXPECT_EQ(error_of([&] { big.append_substring(std::string(32 + 11, 'x'), 33, 32767); }),
            err::kIllegalFunctionCall);
  EXPECT_EQ(string_space().used(), used);
  EXPECT_EQ(error_of([&] { big.append_substring(std::string(32 + 10, 'x'), 33, 32767); }),
            err::kOutOfStringSpace);
  EXPECT_EQ(big.size(), 32767u - 10);
}

// A variable's own bytes as the operand of its own assignment or join, also when the join
// makes it outgrow its storage.
TEST_F(StringsTest, OperandsMayBeTheVariableItself) {
  StringValue v = StringValue::copy_of("0123456789");
  assign(v, v.view());
  EXPECT_EQ(v.view(), "0123456789");
  assign(v, v.view().substr(3));
  EXPECT_EQ(v.view(), "3456789");
  std::string expected = "3456789";
  for (int round = 0; round < 12; ++round) {
    v.append_substring(v.view(), 1, 32767);
    expected += expected;
    ASSERT_EQ(v.view(), expected) << "round " << round;
  }
  EXPECT_EQ(string_space().used() - before_, StringSpace::cost(expected.size()));
  StringValue moved = std::move(v);
  EXPECT_EQ(moved.view(), expected);
  EXPECT_TRUE(v.empty());  // NOLINT: a moved-from value is empty
  assign(v, "again");
  EXPECT_EQ(v.view(), "again");
}

TEST_F(StringsTest, NumberTextValueIsAChargedString) {
  const std::size_t used = string_space().used();
  StringValue t = number_text_value(80.0f);
  EXPECT_EQ(t.view(), " 80");
  EXPECT_EQ(string_space().used(), used + StringSpace::cost(3));
}

}  // namespace
}  // namespace velnorak
