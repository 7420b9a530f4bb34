// The status display: what the batch conversion shows on the console at its four display points.
// It decides nothing; its one state is whether it is shown at all.
#pragma once

#include <string_view>

#include "runtime/console.h"

namespace velnorak::status {

inline constexpr std::string_view kInputLabel = "Processing: ";
inline constexpr std::string_view kOutputLabel = "Into NewFile: ";
inline constexpr std::string_view kProgressLabel = "Processing Record Number  ";
inline constexpr int kProgressRow = 4;
inline constexpr int kParkingRow = 6;
inline constexpr int kTrapRow = 10;

namespace detail {
inline bool g_hidden = false;
}  // namespace detail

// While one of these lives, the display points show nothing and cost a test each: a listing
// converted to standard output has no status display.
class Hidden {
 public:
  Hidden() : was_(detail::g_hidden) { detail::g_hidden = true; }
  ~Hidden() { detail::g_hidden = was_; }
  Hidden(const Hidden&) = delete;
  Hidden& operator=(const Hidden&) = delete;

 private:
  bool was_;
};

void file_started(std::string_view input_name, std::string_view output_name);

// The two points met on every record are inline: they are a call each on the console.
inline void pass_starting(float record_counter) {
  if (detail::g_hidden) return;
  // The cursor to the progress row, the label, the counter: one line, made once and counted up.
  console().print_counted_line(kProgressRow, kProgressLabel, record_counter);
}

inline void record_written() {
  if (detail::g_hidden) return;
  console().move_cursor(kParkingRow, 1);
}

void trap_entered();

}  // namespace velnorak::status
