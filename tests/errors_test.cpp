/*
 * Checks the run-time error texts, the report printed for an untrapped error, and the place an
 * error carries. The table tests look the same texts up in two ways: error_text takes the bare
 * error number, while message_text takes a key. The report tests then build on those texts, adding
 * a place written as segment and offset. The last two tests cover where a place comes from: a
 * source location, noted by enter_operation before raise_error throws.
 */
#include "runtime/errors.h"

#include <gtest/gtest.h>

#include <initializer_list>

#include <source_location>

namespace velnorak {
namespace {

TEST(MessageTable, EveryRaisedErrorHasItsText) {
  const std::pair<ErrorCode, const char*> cases[] = {
      {5, "Illegal function call"},  {6, "Overflow"},
      {7, "Out of memory"},          {11, "Division by zero"},
      {14, "Out of string space"},   {25, "Device fault"},
      {52, "Bad file name or number"}, {53, "File not found"},
      {54, "Bad file mode"},         {55, "File already open"},
      {57, "Device I/O error"},      {61, "Disk full"},
      {62, "Input past end of file"}, {64, "Bad file name"},
      {67, "Too many files"},        {68, "Device unavailable"},
      {70, "Permission denied"},     {71, "Disk not ready"},
      {72, "Disk-media error"},      {75, "Path/File access error"},
      {76, "Path not found"},        {255, "Unprintable error"},
      {0x9000, "String space corrupt"}, {0x9800, "Requires DOS 2.10 or later"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(error_text(code), text) << code;
}

// The values include gaps between known numbers and both neighbours of special ones: 254 and 256
// around 255, 8FFFh and 9001h around 9000h. A lookup that matched by range or kept only the low
// byte would fail here.
TEST(MessageTable, NumbersWithoutTextAreUnprintable) {
  for (ErrorCode code : std::initializer_list<ErrorCode>{0, 1, 2, 8, 13, 56, 63, 77, 200, 254, 256,
                                                         0x8FFF, 0x9001, 0xFFFF}) {
    EXPECT_EQ(error_text(code), "Unprintable error") << code;
  }
}

TEST(MessageTable, ReportFragmentsByKey) {
  EXPECT_EQ(message_text(0x8007), "Hit any key to return to system");
  EXPECT_EQ(message_text(0x8008), " in ");
  EXPECT_EQ(message_text(0x8009), " of ");
  EXPECT_EQ(message_text(0x800A), "line ");
  EXPECT_EQ(message_text(0x800B), "module ");
  EXPECT_EQ(message_text(0x800C), " at address ");
  // A run-time error's key is 1000h above its number; the bare number is no key.
  EXPECT_EQ(message_text(0x103D), "Disk full");
  // 61 is 3Dh, so its key is the 103Dh above.
  EXPECT_EQ(message_text(61), "Unprintable error");
}

TEST(UntrappedReport, IsTheTextLineAndPlaceBetweenLineEnds) {
  EXPECT_EQ(untrapped_report(61, Place{0x1A7C, 0x00F3}).view(),
            "\r\nDisk full in line 0 of module VELNORAK at address 1A7C:00F3\r\n");
  EXPECT_EQ(untrapped_report(0x9000, Place{0xABCD, 0xEF01}).view(),
            "\r\nString space corrupt in line 0 of module VELNORAK at address ABCD:EF01\r\n");
  // Zeros show that each half of the address is padded to four digits.
  EXPECT_EQ(untrapped_report(99, Place{0, 0}).view(),
            "\r\nUnprintable error in line 0 of module VELNORAK at address 0000:0000\r\n");
  // A start-up failure is its text alone.
  EXPECT_EQ(untrapped_report(0x9800, Place{1, 2}).view(), "\r\nRequires DOS 2.10 or later\r\n");
}

TEST(FailingPlace, SameStatementSameDigitsOtherStatementOther) {
  auto place_here = [](std::source_location where = std::source_location::current()) {
    return Place::of(where);
  };
  Place first[2];
  // One call run twice by the loop gives one source location, because the default argument is
  // evaluated where place_here is called. Two written calls would be two places.
  for (Place& p : first) p = place_here();
  const Place other = place_here();
  EXPECT_EQ(first[0], first[1]);
  EXPECT_NE(first[0], other);
  // With equal segments, the difference found above must lie in the rest of the place.
  EXPECT_EQ(first[0].segment, other.segment);
}

TEST(RaiseError, CarriesCodeAndTheOutermostOperationsPlace) {
  enter_operation(std::source_location::current());
  const Place expected = current_operation_place();
  try {
    raise_error(62);
    // Without this, a raise_error that returned would let the test pass with nothing checked.
    FAIL() << "raise_error returned";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.code, 62);
    EXPECT_EQ(e.place, expected);
  }
}

}  // namespace
}  // namespace velnorak
