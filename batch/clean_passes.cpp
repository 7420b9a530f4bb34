// The file converter's passes made straight on the bytes of the listing, while they come clean:
// every line of the pass is a common line of the block in hand (line_scan::next_common_line),
// and the record is built in the output channel's room, where writing it is a line end put
// after it.
//
// Each such pass has the effects of the turn of the loop it stands for (end-of-file test, status
// display, the lines read, the record joined and written): the same display, the same bytes in
// the channel's buffer in the same write-outs, and, once the passes end, the same variables and
// string-space charges. No statement of a clean pass can fail but the write of a record that
// fills the channel's buffer: the lines are in the block, and the record is short enough that
// every charge the statements make fits (the margin below). That write raises its errors at the
// record's write, as the statements do, with the display and the variables brought up to date
// first. A pass that is not clean is left to the statements of the loop.
//
// On standard output the progress lines of the passes are shown a batch at a time, before that
// write and when the passes end: the cursor moves between them show nothing there.
#include <algorithm>
#include <cstring>
#include <optional>

#include "batch/program_data.h"
#include "batch/status.h"
#include "runtime/channels.h"
#include "runtime/console.h"
#include "runtime/short_copy.h"

namespace velnorak::batch {

using namespace data;
using line_scan::FoundLine;
using line_scan::LineWalk;
using line_scan::WalkPlace;

namespace {

constexpr std::size_t kTailFrom = kTailColumn - 1;
constexpr int kSteps = static_cast<int>(kPassLength);
constexpr std::size_t kLongestLine = kLongestCommonLine;
// What the room keeps free after the record: its line end and the next record's first line.
constexpr std::size_t kAfterRecord = kLongestLine + 4;
// Records up to this long are kept aside while the write-out they fill goes on, so that a failure
// finds the variables as the statements leave them; longer ones are written by the statements.
constexpr std::size_t kKeptAside = 1024;

// The longest record a clean pass may hold, when `others` bytes of the string space are charged
// besides the record and the line: the most a statement of the pass has alive at once is the
// record twice (the old one and the joined one, or the old one and its copy) and two lines (the
// old one and the one being read, or the tail and the line), each at most as long as the longest
// line and its terminating zero.
std::size_t longest_clean_record(std::size_t others) {
  const std::size_t lines = 2 * StringSpace::cost(kLongestLine + 1);
  if (others + lines >= kStringSpaceSize) return 0;
  const std::size_t each = (kStringSpaceSize - others - lines) / 2;
  // cost(n) is at most n + 3.
  const std::size_t longest = each > 3 ? each - 3 : 0;
  return longest < kMaxStringLength - kLongestLine ? longest : kMaxStringLength - kLongestLine;
}

// What the status display has not shown yet: passes begun, and a record written after the last.
class OwedDisplay {
 public:
  explicit OwedDisplay(bool batched) : batched_(batched) {}

  void pass_starting() {
    if (!batched_) {
      status::pass_starting(record_counter);
      return;
    }
    if (passes_ == 0) first_ = record_counter;
    ++passes_;
    parked_ = false;
  }
  void record_written() {
    if (!batched_) {
      status::record_written();
      return;
    }
    parked_ = true;
  }
  void show() {
    if (passes_ != 0) status::passes_starting(first_, passes_);
    if (parked_) status::record_written();
    passes_ = 0;
    parked_ = false;
  }

 private:
  bool batched_;
  float first_ = 0.0f;
  std::size_t passes_ = 0;
  bool parked_ = false;
};

// A run of clean passes: the lines ahead, the record in the room, and what the variables and the
// display do not show yet.
class CleanRun {
 public:
  CleanRun(const LineWalk& walk, const Channels::OutputRoom& room, std::size_t longest,
           bool batched_display)
      : walk_(walk), room_(room), longest_(longest), display_(batched_display) {}

  // The record in hand moves into the room; false when it does not fit there.
  bool begin() {
    length_ = record_accumulator.size();
    if (length_ > longest_ || length_ + kAfterRecord > room_.size()) return false;
    copy_short(room_.start(), record_accumulator.view().data(), length_);
    return true;
  }

  // Clean passes one after the other, as long as they come; then everything brought up to date.
  void passes() {
    const LineWalk walk = walk_;
    WalkPlace at = line_scan::walk_place(walk, walk.start);
    while (pass(walk, at)) {
    }
    display_.show();
    if (behind_) bring_up_to_date();
  }

 private:
  // One clean pass from `at`, if the next is one; false when no more can follow (this one not
  // clean, and then nothing done, or the room now too small for the next).
  bool pass(const LineWalk& walk, WalkPlace& at) {
    if (room_.size() < kAfterRecord) return false;
    const std::size_t limit = std::min(longest_, room_.size() - kAfterRecord);
    WalkPlace place = at;
    std::size_t length = length_;
    FoundLine line;
    for (int step = 1; step <= kSteps; ++step) {
      if (!line_scan::next_common_line(walk, place, kLongestLine, line)) return false;
      const char* const text = walk.block + line.start;
      if (line.size == 0 || text[0] != kContinuationMark[0]) {
        took(at, place, line);
        line_step = static_cast<float>(step);
        const bool goes_on = end_record(length, line, text);
        record_counter += 1.0f;
        return goes_on;
      }
      if (line.size > kTailFrom) {
        const std::size_t tail = line.size - kTailFrom;
        if (length + tail > limit) return false;
        copy_short(room_.start() + length, text + kTailFrom, tail);
        length += tail;
      }
    }
    // Nine continuation lines: the pass ends with the record still open.
    took(at, place, line);
    length_ = length;
    line_step = kPassLength + 1.0f;
    record_counter += 1.0f;
    return true;
  }

  // The pass's lines are taken: the pass is made.
  void took(WalkPlace& at, const WalkPlace& place, const FoundLine& line) {
    at = place;
    last_ = line;
    behind_ = true;
    display_.pass_starting();
  }

  // Writes the record of `length` bytes at the room's start; the line read begins the next one,
  // in the room after it (true) or, when the room has become too small, in its variable only.
  bool end_record(std::size_t length, const FoundLine& line, const char* text) {
    if (length + 2 <= room_.in_buffer()) {
      room_.put_line(length);
      display_.record_written();
    } else {
      display_.show();
      if (length > kKeptAside || !write_over(length)) {
        // The statements write it, from the variables brought up to date.
        length_ = length;
        bring_up_to_date();
        write_record();
        room_ = *channels().output_room(kOutputChannel);
        if (line.size + kAfterRecord > room_.size()) return false;
      }
    }
    copy_short(room_.start(), text, line.size);
    length_ = line.size;
    return true;
  }

  // The write of a record that fills the channel's buffer; false, nothing done, when it would
  // take more than one write-out.
  bool write_over(std::size_t length) {
    char kept[kKeptAside];
    copy_short(kept, room_.start(), length);
    try {
      if (!room_.put_line_over(length, kRecordWrite)) return false;
    } catch (const RuntimeError&) {
      // The variables as the statements would have them when their write failed.
      kept_ = std::string_view(kept, length);
      bring_up_to_date();
      throw;
    }
    display_.record_written();
    return true;
  }

  void bring_up_to_date() {
    const std::string_view record =
        kept_.data() != nullptr ? kept_ : std::string_view(room_.start(), length_);
    assign(record_accumulator, record);
    channels().take_lines(kInputChannel, last_, current_line);
    behind_ = false;
  }

  LineWalk walk_;
  Channels::OutputRoom room_;
  std::size_t longest_;
  OwedDisplay display_;
  std::size_t length_ = 0;  // the record's bytes at the room's start
  FoundLine last_;          // the last line taken
  bool behind_ = false;     // lines were taken that the variables do not show yet
  std::string_view kept_{nullptr, 0};  // the record's bytes, when they are no more in the room
};

}  // namespace

void clean_passes() {
  Channels& ch = channels();
  const std::optional<LineWalk> walk = ch.common_lines(kInputChannel);
  if (!walk) return;
  const std::optional<Channels::OutputRoom> room = ch.output_room(kOutputChannel);
  if (!room) return;
  const std::size_t others = string_space().used() -
                             StringSpace::cost(record_accumulator.size()) -
                             StringSpace::cost(current_line.size());
  CleanRun run(*walk, *room, longest_clean_record(others),
               console().route() == Console::Route::standard_output);
  if (run.begin()) run.passes();
}

}  // namespace velnorak::batch
