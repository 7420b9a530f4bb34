/*
 * Turns an error code into a thrown RuntimeError and, when no trap takes it, into the bytes of a
 * report. enter_operation() stores a source position, and a later raise_error() makes a Place from
 * whatever position was stored last, so the mark has to come before the first step that can fail.
 * The report is then put together from fragments looked up by key in one sorted table. The
 * position and the last file failure are plain globals without a lock, so they serve one thread of
 * work at a time.
 */
#include "runtime/errors.h"

#include <array>
#include <charconv>
#include <utility>

namespace velnorak {
namespace {

struct Message {
  std::uint16_t key;
  std::string_view text;
};

// Kept in key order for the binary search below.
constexpr std::array kMessages{
    Message{0x1005, "Illegal function call"},
    Message{0x1006, "Overflow"},
    Message{0x1007, "Out of memory"},
    Message{0x100B, "Division by zero"},
    Message{0x100E, "Out of string space"},
    Message{0x1019, "Device fault"},
    Message{0x1034, "Bad file name or number"},
    Message{0x1035, "File not found"},
    Message{0x1036, "Bad file mode"},
    Message{0x1037, "File already open"},
    Message{0x1039, "Device I/O error"},
    Message{0x103D, "Disk full"},
    Message{0x103E, "Input past end of file"},
    Message{0x1040, "Bad file name"},
    Message{0x1043, "Too many files"},
    Message{0x1044, "Device unavailable"},
    Message{0x1046, "Permission denied"},
    Message{0x1047, "Disk not ready"},
    Message{0x1048, "Disk-media error"},
    Message{0x104B, "Path/File access error"},
    Message{0x104C, "Path not found"},
    Message{0x10FF, "Unprintable error"},
    Message{0x8007, "Hit any key to return to system"},
    Message{0x8008, " in "},
    Message{0x8009, " of "},
    Message{0x800A, "line "},
    Message{0x800B, "module "},
    Message{0x800C, " at address "},
    Message{0x9000, "String space corrupt"},
    Message{0x9800, "Requires DOS 2.10 or later"},
};

// Equal neighbours fail as well as falling ones, so a duplicate key stops the build instead of
// hiding one of its two texts.
constexpr bool sorted_by_key() {
  for (std::size_t i = 1; i < kMessages.size(); ++i) {
    if (kMessages[i - 1].key >= kMessages[i].key) return false;
  }
  return true;
}
static_assert(sorted_by_key());

// Where the program's code would have been loaded; any fixed value serves.
constexpr std::uint16_t kCodeSegment = 0x1A7C;

void append_hex4(ReportText& out, std::uint16_t value) {
  // The digits array is indexed from the top four bits down, so leading zeros stay: 0x0185 gives
  // "0185".
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (int shift = 12; shift >= 0; shift -= 4) out.append({&kDigits[(value >> shift) & 0xF], 1});
}

}  // namespace

std::string_view message_text(std::uint16_t key) {
  std::size_t lo = 0;
  std::size_t hi = kMessages.size();
  while (lo < hi) {
    std::size_t mid = (lo + hi) / 2;
    if (kMessages[mid].key < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // The search ends at the first key not below the one sought, which may be one past the end, so
  // the bound is tested first. Key 0x1002 stops at 0x1005 and falls through to the line below.
  // That second lookup ends because 0x10FF is in the table; without that entry it would call
  // itself forever.
  if (lo < kMessages.size() && kMessages[lo].key == key) return kMessages[lo].text;
  return message_text(msg::kUnprintable);
}

Place Place::of(const std::source_location& where) {
  // 128 offsets per source line, one for each column a line of the program's code can have
  // (lines are kept to 100 columns), so that two calls on one line never share a place.
  const auto offset = static_cast<std::uint16_t>((where.line() << 7) | (where.column() & 0x7F));
  return Place{kCodeSegment, offset};
}

namespace {

// The statement of the program's own code whose operation is under way.
std::source_location g_operation_where;

}  // namespace

void enter_operation(const std::source_location& where) noexcept { g_operation_where = where; }

std::source_location operation_where() noexcept { return g_operation_where; }

Place current_operation_place() { return Place::of(g_operation_where); }

namespace {

FileFailure g_raised_file;

[[noreturn]] void raise_for(ErrorCode code, std::string_view file, int host_error) {
  // The record is emptied for every raise, so an error without a file never shows the name of an
  // earlier one.
  g_raised_file = {};
  g_raised_file.name.append(file);
  g_raised_file.error = file.empty() ? 0 : host_error;
  throw RuntimeError{code, current_operation_place()};
}

}  // namespace

void raise_error(ErrorCode code) { raise_for(code, {}, 0); }

void raise_error(ErrorCode code, std::string_view file, int host_error) {
  raise_for(code, file, host_error);
}

const FileFailure& raised_file_failure() { return g_raised_file; }

ReportText untrapped_report(ErrorCode code, Place place, std::uint16_t line) {
  ReportText out("\r\n");
  out.append(error_text(code));
  if (!is_start_up_failure(code)) {
    out.append(message_text(msg::kIn)).append(message_text(msg::kLine)).append_number(line);
    out.append(message_text(msg::kOf)).append(message_text(msg::kModule)).append(kModuleName);
    out.append(message_text(msg::kAtAddress));
    append_hex4(out, place.segment);
    out.append(":");
    append_hex4(out, place.offset);
  }
  out.append("\r\n");
  return out;
}

}  // namespace velnorak
