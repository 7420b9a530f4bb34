// Run-time error numbers, the message table, the failing place, and raising an error.
//
// No operation returns a status: it completes or raises a RuntimeError, which unwinds every routine
// under way to the one place that takes errors (the program frame in program.h).
#pragma once

#include <cstdint>
#include <source_location>
#include <string_view>

#include "runtime/fixed_text.h"

namespace velnorak {

using ErrorCode = std::uint16_t;

namespace err {
inline constexpr ErrorCode kNone = 0;
inline constexpr ErrorCode kIllegalFunctionCall = 5;
inline constexpr ErrorCode kOverflow = 6;
inline constexpr ErrorCode kOutOfMemory = 7;
inline constexpr ErrorCode kDivisionByZero = 11;
inline constexpr ErrorCode kOutOfStringSpace = 14;
inline constexpr ErrorCode kDeviceFault = 25;
inline constexpr ErrorCode kBadFileNameOrNumber = 52;
inline constexpr ErrorCode kFileNotFound = 53;
inline constexpr ErrorCode kBadFileMode = 54;
inline constexpr ErrorCode kFileAlreadyOpen = 55;
inline constexpr ErrorCode kDeviceIoError = 57;
inline constexpr ErrorCode kDiskFull = 61;
inline constexpr ErrorCode kInputPastEndOfFile = 62;
inline constexpr ErrorCode kBadFileName = 64;
inline constexpr ErrorCode kTooManyFiles = 67;
inline constexpr ErrorCode kDeviceUnavailable = 68;
inline constexpr ErrorCode kPermissionDenied = 70;
inline constexpr ErrorCode kDiskNotReady = 71;
inline constexpr ErrorCode kDiskMediaError = 72;
inline constexpr ErrorCode kPathFileAccessError = 75;
inline constexpr ErrorCode kPathNotFound = 76;
inline constexpr ErrorCode kUnprintableError = 255;
// Fatal conditions of a running program: never trapped.
inline constexpr ErrorCode kStringSpaceCorrupt = 0x9000;
// Start-up failures: reported as their text alone.
inline constexpr ErrorCode kRequiresNewerSystem = 0x9800;
}  // namespace err

// Message keys of the report fragments.
namespace msg {
inline constexpr std::uint16_t kHitAnyKey = 0x8007;
inline constexpr std::uint16_t kIn = 0x8008;
inline constexpr std::uint16_t kOf = 0x8009;
inline constexpr std::uint16_t kLine = 0x800A;
inline constexpr std::uint16_t kModule = 0x800B;
inline constexpr std::uint16_t kAtAddress = 0x800C;
inline constexpr std::uint16_t kUnprintable = 0x10FF;
}  // namespace msg

// Stored with the program's code and written in reports exactly as it stands.
inline constexpr std::string_view kModuleName = "VELNORAK";

inline constexpr bool is_trappable(ErrorCode code) { return code >= 1 && code <= 255; }
inline constexpr bool is_start_up_failure(ErrorCode code) { return code >= 0x9800; }

// The message key under which a run-time error's text is kept; other codes are their own key.
inline constexpr std::uint16_t message_key(ErrorCode code) {
  return is_trappable(code) ? static_cast<std::uint16_t>(0x1000 + code) : code;
}

// The text of a message key; a key the table does not hold gives "Unprintable error".
std::string_view message_text(std::uint16_t key);
inline std::string_view error_text(ErrorCode code) { return message_text(message_key(code)); }

// A place in the program's own code, as the report shows it: a fixed code segment and an offset
// derived from the source position, so that one statement always gives the same eight digits.
struct Place {
  std::uint16_t segment = 0;
  std::uint16_t offset = 0;

  static Place of(const std::source_location& where);
  friend bool operator==(const Place&, const Place&) = default;
};

// What a raised error carries while it unwinds to the program frame.
struct RuntimeError {
  ErrorCode code;
  Place place;
};

// Marks the statement of the program's own code that is calling an operation; every operation
// the program calls directly does this before anything in it can fail, so that an error names
// the outermost call (a fast branch that cannot fail leaves it out). Only the source position
// is kept here; it becomes a place when an error is raised.
void enter_operation(const std::source_location& where) noexcept;
// The statement whose operation is under way, as the last enter_operation() marked it: for an
// operation that calls others on the program's behalf and marks its own statement again after.
std::source_location operation_where() noexcept;
Place current_operation_place();

// Sets the current error number and unwinds; never returns.
[[noreturn]] void raise_error(ErrorCode code);

// The host call on a file that an error was raised for: the file's name as the host knows it
// (within its directory, as found: "dir1.txt" when that is the entry) and the errno the host gave,
// 0 when it gave none (a write that stored less than asked without one). Empty for an error that
// came from no such call. Kept in storage of its own, so that it outlives the channel.
inline constexpr std::size_t kMaxFailingName = 256;
struct FileFailure {
  FixedText<kMaxFailingName> name;
  int error = 0;
  bool empty() const { return name.empty(); }
};

// raise_error() for an error that the host call on `file` gave with errno `host_error`.
[[noreturn]] void raise_error(ErrorCode code, std::string_view file, int host_error);

// The file failure of the error raised last: the one unwinding, or just taken.
const FileFailure& raised_file_failure();

// The bytes of the report of an error that no trap takes: CR LF, the text and, for a running
// program's errors, the line and the failing place, then CR LF. Made without the host's memory.
using ReportText = FixedText<128>;
ReportText untrapped_report(ErrorCode code, Place place, std::uint16_t line = 0);

}  // namespace velnorak
