// The file converter's passes made straight on the bytes of the listing, while they come clean:
// every line of the pass is a common line of the block in hand (Channels::CommonLines), and the
// record is built in the output channel's room, where writing it is a line end put after it.
//
// Each such pass has the effects of the turn of the loop it stands for (end-of-file test, status
// display, the lines read, the record joined and written): the same display, the same bytes in
// the channel's buffer in the same write-outs, and, once the passes end, the same variables and
// string-space charges. No statement of a clean pass can fail: the lines are in the block, the
// record is short enough that every charge the statements make fits (the margin below), and a
// record whose write needs a write-out is written by the statements themselves, with the
// variables brought up to date first, so that an error there is raised as they raise it. A pass
// that is not clean is left to the statements of the loop.
#include <cstring>
#include <optional>

#include "batch/program_data.h"
#include "batch/status.h"
#include "runtime/channels.h"

namespace velnorak::batch {

using namespace data;

namespace {

constexpr std::size_t kTailFrom = kTailColumn - 1;
constexpr int kSteps = static_cast<int>(kPassLength);
// The longest common line, and the string that its read charges beside the old line.
constexpr std::size_t kLongestLine = 128;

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

class CleanRun {
 public:
  CleanRun(const Channels::CommonLines& lines, const Channels::OutputRoom& room,
           std::size_t longest)
      : lines_(lines), room_(room), longest_(longest), position_(lines.position()) {}

  // The record in hand moves into the room; false when it does not fit there.
  bool begin() {
    length_ = record_accumulator.size();
    if (length_ > longest_ || length_ + 2 > room_.size()) return false;
    if (length_ != 0) std::memcpy(room_.start(), record_accumulator.view().data(), length_);
    return true;
  }

  // One clean pass, if the next is; false when no more can follow (this one not clean, and then
  // nothing done, or the record now too long for the room).
  bool pass() {
    std::size_t at = position_;
    std::size_t length = length_;
    LineAhead line;
    for (int step = 1; step <= kSteps; ++step) {
      if (!lines_.line_at(at, line)) return false;
      const char* const text = lines_.block() + line.start;
      if (line.size != 0 && text[0] == kContinuationMark[0]) {
        const std::size_t tail = line.size > kTailFrom ? line.size - kTailFrom : 0;
        if (length + tail > longest_ || length + tail + 2 > room_.size()) return false;
        if (tail != 0) std::memcpy(room_.start() + length, text + kTailFrom, tail);
        length += tail;
        at = line.next;
        continue;
      }
      // The next record begins with this line, in the room after this one and its line end.
      if (length + line.size + 4 > room_.size()) return false;
      status::pass_starting(record_counter);
      line_step = static_cast<float>(step);
      const bool goes_on = end_record(length, line, text);
      record_counter += 1.0f;
      return goes_on;
    }
    // Nine continuation lines: the pass ends with the record still open.
    status::pass_starting(record_counter);
    length_ = length;
    took(line);
    line_step = kPassLength + 1.0f;
    record_counter += 1.0f;
    return true;
  }

  // The variables as the statements would have left them.
  void finish() {
    if (!pending_) return;
    bring_up_to_date();
  }

 private:
  void took(const LineAhead& line) {
    last_ = line;
    position_ = line.next;
    pending_ = true;
  }

  // Writes the record of `length` bytes; the line read begins the next, in the room if it fits
  // there (true) or else in its variable only.
  bool end_record(std::size_t length, const LineAhead& line, const char* text) {
    took(line);
    if (length + 2 <= room_.in_buffer()) {
      room_.put_line(length);
      status::record_written();
    } else {
      // A write-out: the statements write the record, so that a failure is theirs.
      length_ = length;
      bring_up_to_date();
      write_record();
      room_ = *channels().output_room(kOutputChannel);
      if (line.size + 2 > room_.size()) return false;
    }
    std::memcpy(room_.start(), text, line.size);
    length_ = line.size;
    return true;
  }

  void bring_up_to_date() {
    assign(record_accumulator, std::string_view(room_.start(), length_));
    channels().take_lines(kInputChannel, last_, current_line);
    pending_ = false;
  }

  Channels::CommonLines lines_;
  Channels::OutputRoom room_;
  std::size_t longest_;
  std::size_t position_;  // where the next line starts
  std::size_t length_ = 0;  // the record's bytes at the room's start
  LineAhead last_;          // the last line taken
  bool pending_ = false;    // lines were taken that the variables do not show yet
};

}  // namespace

void clean_passes() {
  Channels& ch = channels();
  const std::optional<Channels::CommonLines> lines = ch.common_lines(kInputChannel);
  if (!lines) return;
  const std::optional<Channels::OutputRoom> room = ch.output_room(kOutputChannel);
  if (!room) return;
  const std::size_t others = string_space().used() -
                             StringSpace::cost(record_accumulator.size()) -
                             StringSpace::cost(current_line.size());
  CleanRun run(*lines, *room, longest_clean_record(others));
  if (!run.begin()) return;
  while (run.pass()) {
  }
  run.finish();
}

}  // namespace velnorak::batch
