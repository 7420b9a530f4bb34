// The program-wide data of the batch conversion, and what both ways of making a pass share:
// every routine works on these and takes no arguments.
#pragma once

#include <source_location>

#include "runtime/strings.h"

namespace velnorak::batch {

inline constexpr std::string_view kContinuationMark = " ";
inline constexpr int kTailColumn = 33;
inline constexpr float kPassLength = 9.0f;
inline constexpr int kInputChannel = 1;
inline constexpr int kOutputChannel = 2;
inline constexpr int kToTheEnd = static_cast<int>(kMaxStringLength);

namespace data {
inline float file_number;
inline StringValue file_number_text;
inline StringValue input_name;
inline StringValue output_name;
inline StringValue header_line_1;
inline StringValue header_line_2;
inline StringValue header_line_3;
inline StringValue record_accumulator;
inline StringValue current_line;
inline float record_counter;
inline float line_step;
// Whether the open of the input file is under way: its "File not found" is the ordinary end.
inline bool opening_input;
}  // namespace data

// The record is complete: it is written, and the line just read begins the next one.
void write_record();
// Where a record is written, whichever way its pass is made: one place for its failures.
extern const std::source_location kRecordWrite;

// Passes of the file converter made on the bytes of the listing, as many as come clean, each
// with the effects of one turn of its loop (the end-of-file test and the pass). See
// clean_passes.cpp.
void clean_passes();

}  // namespace velnorak::batch
