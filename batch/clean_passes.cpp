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
  // What the passes change most is kept in hand here (the walk's place, the room, the record's
  // length, the display owed) and handed to the members only around the write-outs.
  void passes() {
    const LineWalk walk = walk_;
    const char* const block_end = walk.block + walk.filled;
    WalkPlace at = line_scan::walk_place(walk, walk.start);
    Channels::OutputRoom room = room_;
    std::size_t length = length_;
    OwedDisplay display = display_;
    FoundLine line;
    FoundLine taken = last_;
    for (;;) {
      // The record's longest length in this pass: it leaves room for a line end and the next line.
      if (room.size() < kAfterRecord) break;
      const std::size_t limit = std::min(longest_, room.size() - kAfterRecord);
      if (length > limit) break;
      WalkPlace place = at;
      std::size_t grown = length;
      const char* text = nullptr;
      int step = 1;
      bool open = true;  // nine continuation lines: the pass ends with the record still open
      for (;; ++step) {
        if (!line_scan::next_common_line(walk, place, kLongestLine, line)) goto not_clean;
        text = walk.block + line.start;
        if (line.size == 0 || text[0] != kContinuationMark[0]) {
          open = false;
          break;
        }
        if (line.size > kTailFrom) {
          const std::size_t tail = line.size - kTailFrom;
          if (grown + tail > limit) goto not_clean;
          copy_within_room(room.start() + grown, text + kTailFrom, tail, block_end);
          grown += tail;
        }
        if (step == kSteps) break;
      }
      // The pass is clean: its lines are taken.
      at = place;
      taken = line;
      behind_ = true;
      display.pass_starting();
      if (open) {
        length = grown;
        line_step = kPassLength + 1.0f;
        record_counter += 1.0f;
        continue;
      }
      line_step = static_cast<float>(step);
      if (grown + 2 <= room.in_buffer()) {
        room.put_line(grown);
        display.record_written();
        copy_within_room(room.start(), text, line.size, block_end);
        length = line.size;
        record_counter += 1.0f;
        continue;
      }
      // A write-out, made with the display and the members up to date.
      display.show();
      room_ = room;
      length_ = grown;
      last_ = taken;
      const Written written = end_record_over(line, text);
      if (written != Written::by_the_statements) display.record_written();
      room = room_;
      length = length_;
      record_counter += 1.0f;
      if (written == Written::by_the_statements_room_full) break;
    }
  not_clean:
    room_ = room;
    length_ = length;
    last_ = taken;
    display.show();
    if (behind_) bring_up_to_date();
  }

 private:
  // A run of a line, into the room: both have kSlack bytes and more from the start of the run
  // (the room keeps kAfterRecord free after the record, and a line near the end of its block is
  // copied exactly), so a run of up to kSlack bytes is a few fixed moves of 64.
  static constexpr std::size_t kSlack = 128;
  static_assert(kSlack <= kAfterRecord);
  void copy_within_room(char* to, const char* from, std::size_t n, const char* block_end) const {
    if (n <= kSlack && from + kSlack <= block_end) [[likely]] {
      for (std::size_t i = 0; i < 64; i += 16) std::memcpy(to + i, from + i, 16);
      if (n > 64) {
        for (std::size_t i = 64; i < 128; i += 16) std::memcpy(to + i, from + i, 16);
      }
    } else {
      copy_short(to, from, n);
    }
  }

  // How a record that fills the channel's buffer was written: in place (the display is then told),
  // or by the statements (which tell it), the next record then in the room or, when the room has
  // become too small, in its variable only.
  enum class Written { in_place, by_the_statements, by_the_statements_room_full };

  // Writes the record of length_ bytes at the room's start; the line read begins the next one.
  Written end_record_over(const FoundLine& line, const char* text) {
    Written written = Written::in_place;
    if (length_ > kKeptAside || !write_over(length_)) {
      // The statements write it, from the variables brought up to date.
      bring_up_to_date();
      write_record();
      room_ = *channels().output_room(kOutputChannel);
      if (line.size + kAfterRecord > room_.size()) return Written::by_the_statements_room_full;
      written = Written::by_the_statements;
    }
    copy_short(room_.start(), text, line.size);
    length_ = line.size;
    return written;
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
