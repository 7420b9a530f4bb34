// The status display: what the batch conversion shows on the console at its four display points.
// It keeps no state of its own and decides nothing.
#pragma once

#include <string_view>

namespace velnorak::status {

inline constexpr std::string_view kInputLabel = "Processing: ";
inline constexpr std::string_view kOutputLabel = "Into NewFile: ";
inline constexpr std::string_view kProgressLabel = "Processing Record Number  ";
inline constexpr int kProgressRow = 4;
inline constexpr int kParkingRow = 6;
inline constexpr int kTrapRow = 10;

void file_started(std::string_view input_name, std::string_view output_name);
void pass_starting(float record_counter);
void record_written();
void trap_entered();

}  // namespace velnorak::status
