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
// Records up to this long are written in place when they fill the channel's buffer (a failure
// there finds the record made again from its lines); longer ones are written by the statements.
constexpr std::size_t kWrittenInPlace = 1024;
// The record's first line is not in the block: the record began before the run, in its variable.
constexpr std::size_t kBeganBefore = static_cast<std::size_t>(-1);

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

// What the status display has not shown yet. On standard output (batched) the passes since the
// last look are shown then as a run of progress lines, counted from the counter: at the end, and
// before a failure is raised; the cursor moves between them show nothing there. On the display
// route only the latest pass is owed: each pass writes its counter over the one before on the
// progress row, with a longer or equal number, so the grid after the latest pass alone is the
// grid after all of them. It is shown before a write the statements make (they show their record
// written themselves), before a failure is raised, and when the passes end; the passes in between
// take no time a frame could see.
template <bool kBatched>
class OwedDisplay {
 public:
  explicit OwedDisplay(float counter) : first_(counter) {}

  // A pass made with the counter at `counter`, its record written in place or not written.
  void pass_made(float counter, bool written) {
    parked_ = written;
    if constexpr (!kBatched) {
      latest_ = counter;
      owed_ = true;
    }
  }
  // A pass whose record a write-out writes: before the write, and once it went through (the
  // statements show their record written themselves).
  void before_write(float counter) {
    if constexpr (!kBatched) {
      parked_ = false;
      latest_ = counter;
      owed_ = true;
    }
  }
  // The statements are about to write the record of the pass told by before_write().
  void before_statements() {
    if constexpr (!kBatched) show(latest_);
  }
  void after_write(bool by_the_statements) {
    if constexpr (kBatched) {
      parked_ = true;
    } else {
      if (!by_the_statements) parked_ = true;
    }
  }
  // The write of the pass with the counter at `counter` failed: what its statements had shown.
  void write_failed(float counter) {
    parked_ = false;
    show(counter + 1.0f);
  }
  // Shows the passes made before the one whose counter is `next`.
  void show(float next) {
    if constexpr (kBatched) {
      if (next > first_) status::passes_starting(first_, static_cast<std::size_t>(next - first_));
      first_ = next;
    } else {
      if (!owed_) return;
      status::pass_starting(latest_);
      owed_ = false;
    }
    if (parked_) status::record_written();
    parked_ = false;
  }

 private:
  float first_;
  bool parked_ = false;
  float latest_ = 0.0f;  // display route: the latest pass's counter, while owed_
  bool owed_ = false;
};

// A run of clean passes: the lines ahead, the record in the room, and what the variables and the
// display do not show yet.
class CleanRun {
 public:
  CleanRun(const LineWalk& walk, const Channels::OutputRoom& room, std::size_t longest)
      : walk_(walk), room_(room), longest_(longest) {}

  // The record in hand moves into the room; false when it does not fit there.
  bool begin() {
    length_ = record_accumulator.size();
    if (length_ > longest_ || length_ + kAfterRecord > room_.size()) return false;
    copy_short(room_.start(), record_accumulator.view().data(), length_);
    return true;
  }

  // Clean passes one after the other, as long as they come; then everything brought up to date.
  // What the passes change is kept in hand here (the walk's place, the room, the record's length,
  // the counter, the display owed) and handed to the members and variables only around the
  // write-outs and at the end. kEndSize is the output's line end's size, a constant here.
  template <bool kBatched, std::size_t kEndSize>
  void passes() {
    const LineWalk walk = walk_;
    const char* const block_end = walk.block + walk.filled;
    WalkPlace at = line_scan::walk_place(walk, walk.start);
    Channels::OutputRoom room = room_;
    std::size_t length = length_;
    float counter = record_counter;
    OwedDisplay<kBatched> display(counter);
    int steps = 0;        // of the last pass made
    bool behind = false;  // lines were taken that the variables do not show yet
    std::size_t record_from = kBeganBefore;  // where the record's first line starts
    FoundLine line;
    FoundLine taken;
    // The record's longest length: it leaves room for a line end and the next line.
    std::size_t limit = limit_in(room);
    while (length <= limit) {
      WalkPlace place = at;
      std::size_t grown = length;
      const char* text = nullptr;
      int step = 1;
      bool written = true;
      for (;; ++step) {
        if (!line_scan::next_common_line(walk, place, kLongestLine, line)) goto not_clean;
        text = walk.block + line.start;
        // An empty line's first byte is its line end, which is no blank.
        if (text[0] != kContinuationMark[0]) break;
        if (line.size > kTailFrom) {
          const std::size_t tail = line.size - kTailFrom;
          if (grown + tail > limit) goto not_clean;
          copy_within_room(room.start() + grown, text + kTailFrom, tail, block_end);
          grown += tail;
        }
        if (step == kSteps) {
          // Nine continuation lines: the pass ends with the record still open.
          written = false;
          ++step;
          break;
        }
      }
      // The pass is clean: its lines are taken.
      at = place;
      taken = line;
      steps = step;
      behind = true;
      if (!written) {
        display.pass_made(counter, false);
        length = grown;
      } else if (grown + kEndSize <= room.in_buffer()) {
        room.put_line(grown, kEndSize);
        display.pass_made(counter, true);
        copy_within_room(room.start(), text, line.size, block_end);
        length = line.size;
        record_from = line.start;
        limit = limit_in(room);
      } else {
        // A write-out, made with the counter and the members up to date.
        record_counter = counter;
        line_step = static_cast<float>(step);
        display.before_write(counter);
        room_ = room;
        length_ = grown;
        last_ = taken;
        record_from_ = record_from;
        const Written how = end_record_over(line, text, display, counter);
        record_from = line.start;
        display.after_write(how != Written::in_place);
        counter += 1.0f;
        if (how != Written::in_place) {
          // The statements wrote it, and the variables are as they leave them.
          behind = false;
          if (how == Written::by_the_statements_room_full) goto ended;
        }
        room = room_;
        length = length_;
        limit = limit_in(room);
        continue;
      }
      counter += 1.0f;
    }
  not_clean:
    if (behind) {
      room_ = room;
      length_ = length;
      last_ = taken;
      bring_up_to_date();
    }
  ended:
    if (steps != 0) {
      record_counter = counter;
      line_step = static_cast<float>(steps);
    }
    display.show(counter);
  }

 private:
  // The longest the record may grow in a pass with the room as it is.
  std::size_t limit_in(const Channels::OutputRoom& room) const {
    if (room.size() < kAfterRecord) return 0;
    return std::min(longest_, room.size() - kAfterRecord);
  }

  // A run of a line, into the room: both have kSlack bytes and more from the start of the run
  // (the room keeps kAfterRecord free after the record, and a line near the end of its block is
  // copied exactly), so a run of up to kSlack bytes is a few fixed moves of 64.
  static constexpr std::size_t kSlack = 128;
  static_assert(kSlack <= kAfterRecord);
  [[gnu::always_inline]] static void copy_within_room(char* to, const char* from, std::size_t n,
                                                      const char* block_end) {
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
  // A failure of the write is raised with the display and the variables as the statements leave
  // them. Inline in each kind of passes: a call there costs their loop its registers.
  template <typename Display>
  [[gnu::always_inline]] Written end_record_over(const FoundLine& line, const char* text,
                                                 Display& display, float counter) {
    Written written = Written::in_place;
    if (length_ > kWrittenInPlace || !write_over(length_, display, counter)) {
      // The statements write it, from the variables brought up to date.
      display.before_statements();
      bring_up_to_date();
      try {
        write_record();
      } catch (const RuntimeError&) {
        display.write_failed(counter);
        throw;
      }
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
  template <typename Display>
  [[gnu::always_inline]] bool write_over(std::size_t length, Display& display, float counter) {
    try {
      if (!room_.put_line_over(length, kRecordWrite)) return false;
    } catch (const RuntimeError&) {
      // The display and the variables as the statements would have them when their write failed;
      // the room may have gone with the channel, so the record is made again from its lines.
      display.write_failed(counter);
      record_again();
      channels().take_lines(kInputChannel, last_, current_line);
      throw;
    }
    return true;
  }

  // The record written last made again in its variable, by the string operations the statements
  // make it with: its first line (or its head, in the variable already when the record began
  // before the run), then the tails of the continuation lines after it, up to the line taken last.
  void record_again() {
    const std::source_location where = operation_where();  // the failing statement's
    WalkPlace at = line_scan::walk_place(walk_, walk_.start);
    FoundLine l;
    if (record_from_ != kBeganBefore) {
      at = line_scan::walk_place(walk_, record_from_);
      line_scan::next_common_line(walk_, at, kLongestLine, l);
      assign(record_accumulator, std::string_view(walk_.block + l.start, l.size), where);
    }
    while (at.pos < last_.start && line_scan::next_common_line(walk_, at, kLongestLine, l)) {
      record_accumulator.append_substring(std::string_view(walk_.block + l.start, l.size),
                                          kTailColumn, kToTheEnd, where);
    }
    enter_operation(where);
  }

  void bring_up_to_date() {
    assign(record_accumulator, std::string_view(room_.start(), length_));
    channels().take_lines(kInputChannel, last_, current_line);
  }

  LineWalk walk_;
  Channels::OutputRoom room_;
  std::size_t longest_;
  std::size_t length_ = 0;  // the record's bytes at the room's start
  FoundLine last_;          // the last line taken
  std::size_t record_from_ = kBeganBefore;  // where the record's first line starts
};

}  // namespace

void clean_passes() {
  if (g_passes_by_statements) return;
  Channels& ch = channels();
  const std::optional<LineWalk> walk = ch.common_lines(kInputChannel);
  if (!walk) return;
  const std::optional<Channels::OutputRoom> room = ch.output_room(kOutputChannel);
  if (!room) return;
  // The line in hand is one of the two lines the bound allows for only when it is no longer than
  // a common line: a longer one, read by the statements, stays charged until the first line of
  // the passes is taken, beside the record and its copy.
  const std::size_t line_in_hand = current_line.size() <= kLongestLine
                                       ? StringSpace::cost(current_line.size())
                                       : 0;
  const std::size_t others = string_space().used() -
                             StringSpace::cost(record_accumulator.size()) - line_in_hand;
  CleanRun run(*walk, *room, longest_clean_record(others));
  if (!run.begin()) return;
  const bool lf_alone = room->line_end_size() == kLfAlone.size;
  if (console().route() == Console::Route::standard_output) {
    lf_alone ? run.passes<true, kLfAlone.size>() : run.passes<true, kCrLf.size>();
  } else {
    lf_alone ? run.passes<false, kLfAlone.size>() : run.passes<false, kCrLf.size>();
  }
}

}  // namespace velnorak::batch
