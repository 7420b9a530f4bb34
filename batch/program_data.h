// The program-wide data of the batch conversion, and what both ways of making a pass share:
// every routine works on these and takes no arguments.
#pragma once

#include <source_location>
#include <string_view>

#include "platform/files.h"
#include "runtime/program.h"
#include "runtime/strings.h"

namespace velnorak::batch {

inline constexpr std::string_view kContinuationMark = " ";
inline constexpr int kTailColumn = 33;
inline constexpr float kPassLength = 9.0f;
inline constexpr int kInputChannel = 1;
inline constexpr int kOutputChannel = 2;
inline constexpr int kToTheEnd = static_cast<int>(kMaxStringLength);

// Opens channel 1 on listing number file_number and channel 2 on its output, by the names in
// input_name and output_name.
void open_named_channels();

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
// How the file converter opens its channels: by their names in a run of a batch; a join opens
// them on a listing and standard output (batch/join.cpp).
inline Routine open_channels = open_named_channels;
}  // namespace data

// The file converter: opens its channels with open_channels, copies the three header lines of
// channel 1 to channel 2, joins every record onto one line of channel 2, the last one too, and
// closes both.
void file_converter();

// The names of listing number file_number, charged to the string space as a run of a batch
// charges them: its number's text, DIR<n>. and DIR<n>.TXT.
void name_listing();
// The same for the first listing (file number 1), file_number set.
void name_first_listing();

// `entry` run as the program, with every variable of data empty (and the channels opened by
// their names) when it starts and again when it ends, so that every run starts alike.
int run_afresh(Routine entry, platform::FileSystem& fs, std::string_view place, RunConsole console);

// The record is complete: it is written, and the line just read begins the next one.
void write_record();
// Where a record is written: the one place for its failures.
extern const std::source_location kRecordWrite;

}  // namespace velnorak::batch
