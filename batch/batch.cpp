#include "batch/batch.h"

#include "batch/program_data.h"
#include "batch/status.h"
#include "runtime/channels.h"
#include "runtime/numtext.h"
#include "runtime/program.h"
#include "runtime/strings.h"

namespace velnorak::batch {

using namespace data;

namespace {

constexpr std::string_view kNamePrefix = "DIR";
constexpr std::string_view kNameEnd = ".";
constexpr std::string_view kOutputExtension = "TXT";
constexpr float kLastFileNumber = 80.0f;
// The end at the very first listing: nothing was converted, which a run in the wrong directory
// must not pass off as success.
constexpr float kFirstFileNumber = 1.0f;
constexpr std::string_view kNothingConvertedNote = "no listing DIR1 here: nothing to convert";

[[gnu::always_inline]] inline void record_gatherer() {  // inside the converter's loop: no call
  Channels& ch = channels();
  for (line_step = 1.0f; line_step <= kPassLength; line_step += 1.0f) {
    if (ch.end_of_file(kInputChannel)) return;
    ch.read_line(kInputChannel, current_line);
    // compare(substring(current_line, 1, 1), kContinuationMark) == 0, the substring unmade.
    if (substring_equals(current_line, 1, 1, kContinuationMark)) {
      record_accumulator.append_substring(current_line, kTailColumn, kToTheEnd);
      continue;
    }
    write_record();
    return;
  }
}
}  // namespace

void file_converter() {
  Channels& ch = channels();
  // Channel 1 on the listing, channel 2 on what it is converted into: by their names in a run
  // of a batch, on a listing and standard output in a join. From here on the two are one.
  open_channels();
  record_counter = 1.0f;
  ch.read_line(kInputChannel, header_line_1);
  ch.read_line(kInputChannel, header_line_2);
  ch.read_line(kInputChannel, header_line_3);
  ch.read_line(kInputChannel, record_accumulator);
  ch.write_line(kOutputChannel, header_line_1);
  ch.write_line(kOutputChannel, header_line_2);
  ch.write_line(kOutputChannel, header_line_3);
  for (;;) {
    // while not end of file: pass. The operations called make it fast; the statements stay
    // where they stand, so that each failing place keeps its figure from one build to the next.
    if (ch.end_of_file(kInputChannel)) break;
    status::pass_starting(record_counter);
    record_gatherer();
    record_counter += 1.0f;
  }
  // The record in hand at the end of the input is the file's last line.
  ch.write_line(kOutputChannel, record_accumulator);
  ch.close(kInputChannel);
  ch.close(kOutputChannel);
}
namespace {
void error_trap() {
  status::trap_entered();
  const bool ordinary_end = error_number() == err::kFileNotFound && opening_input;
  if (ordinary_end && file_number == kFirstFileNumber) {
    end_program_noting(kNothingConverted, kNothingConvertedNote);
  }
  end_program(ordinary_end ? 0 : 1);
}

}  // namespace

const std::source_location kRecordWrite = std::source_location::current();

namespace {
// The first listing a batch leaves alone, found as the listings are.
constexpr std::string_view kPastTheBatch = "DIR81.";
constexpr std::string_view kPastTheBatchNote =
    "DIR81 and later are not converted: a batch is DIR1 to DIR80";
}  // namespace

void write_record() {
  channels().write_line(kOutputChannel, record_accumulator, kRecordWrite);
  status::record_written();
  assign(record_accumulator, current_line);
}

void batch_loop() {
  arm_trap(error_trap);
  for (file_number = kFirstFileNumber; file_number <= kLastFileNumber; file_number += 1.0f) {
    // Its number's text, DIR<n>. and DIR<n>.TXT, the names of every statement below and of
    // the failure line.
    name_listing();
    set_work_in_hand({"converting ", input_name, " into ", output_name});
    status::file_started(input_name, output_name);
    file_converter();
  }
  // A batch ends after DIR80. A listing past it is left as it is, but not without a word.
  if (channels().file_is_there(kPastTheBatch)) end_program_noting(0, kPastTheBatchNote);
  end_program(0);
}

void name_listing() {
  assign(file_number_text, substring(number_text_value(file_number), 2, kToTheEnd));
  assign(input_name, concatenate(concatenate(kNamePrefix, file_number_text), kNameEnd));
  assign(output_name, concatenate(input_name, kOutputExtension));
}

void name_first_listing() {
  file_number = kFirstFileNumber;
  name_listing();
}

void open_named_channels() {
  Channels& ch = channels();
  opening_input = true;
  ch.open(input_name, kInputChannel, kDefaultRecordLength, kModeInput);
  opening_input = false;
  ch.open(output_name, kOutputChannel, kDefaultRecordLength, kModeOutput);
}

namespace {
// Every variable is empty when a run starts and gives its storage back when it ends, so that a
// process that runs the program more than once (the tests do) starts each run alike.
void clear_variables() {
  for (StringValue* v : {&file_number_text, &input_name, &output_name, &header_line_1,
                         &header_line_2, &header_line_3, &record_accumulator, &current_line}) {
    *v = StringValue();
  }
  opening_input = false;
  open_channels = open_named_channels;
}
}  // namespace

int run_afresh(Routine entry, platform::FileSystem& fs, std::string_view place,
               RunConsole console) {
  clear_variables();
  const int status = run_program(entry, fs, place, console);
  clear_variables();
  return status;
}

int run(platform::FileSystem& fs, std::string_view place) {
  return run_afresh(batch_loop, fs, place, RunConsole::host);
}

}  // namespace velnorak::batch
