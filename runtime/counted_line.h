// A line that shows a counter on standard output, kept as the bytes the print rules made of it:
// a label, what came after it, and the counter's number item with its line end. The status
// display prints such a line for every record with the counter one up each time, so the next
// value is counted up in the digits where they stand and the line goes out as one copy of a few
// words, without the print rules.
#pragma once

#include <cstddef>
#include <cstring>
#include <limits>
#include <string_view>

namespace velnorak {

class CountedLine {
 public:
  // Lines longer than this are made by the print rules every time.
  static constexpr std::size_t kMaxBytes = 64;

  // Whether the kept line is that of `label` and the value one below `value`. If so, it now holds
  // the line of `value`; if not, it stays as it was. Where `value` has one digit more (the kept
  // digits are all 9s), the print rules make its line anew and nothing is kept any more. The
  // label is recognised by where its bytes lie: it must be a constant's. No lines are owed then.
  bool count_up(std::string_view label, float value) {
    if (value != next_ || label.data() != label_ || label.size() != label_size_) return false;
    if (!count_up_digits()) return false;
    next_ = value + 1.0f;
    owed_from_ = next_;
    return true;
  }

  // Whether the kept line is that of `label` and the value one below `value`, or of one below the
  // owed lines, the last of them one below `value`. If so, `value`'s line is owed too, to be put
  // out later (put_owed() ... in the console): nothing more is done for it now. The owed lines
  // are those of `value` and the values counted from it by steps of 1.0f, which is how the
  // caller counts: at 2^24 a float stops growing, and the owed lines then repeat its value.
  bool owe(std::string_view label, float value) {
    if (value != next_ || label.data() != label_ || label.size() != label_size_) return false;
    next_ = value + 1.0f;
    ++owed_;
    return true;
  }
  // The lines owed since the kept line was put; the first of them is owed_from().
  std::size_t owed() const { return owed_; }
  float owed_from() const { return owed_from_; }
  std::string_view label() const { return {label_, label_size_}; }
  // The owed lines are being put out: the kept line is again the last one put.
  void owed_put_out() {
    next_ = owed_from_;
    owed_ = 0;
  }

  // Puts the kept line at `out`, then the ones counted up after it, `count` lines at most, each
  // while `room` holds a whole block more; the kept line is then the last one put. Where the next
  // number would be longer it stops, and nothing is kept (`grew`).
  struct Run {
    std::size_t lines = 0;
    std::size_t bytes = 0;
    bool grew = false;
  };
  Run put_run(char* out, std::size_t room, std::size_t count) {
    Run run;
    char* const last = bytes_ + digits_end_ - 1;
    const std::size_t size = size_;
    const std::size_t at_digit = digits_end_ - 1;
    // A line of at most 48 bytes is three moves; its block's last 16 bytes are not needed.
    const bool short_line = size <= 48;
    for (;;) {
      // The lines up to the one whose last digit is 9, from a copy of the kept one held in
      // hand (in registers: `out` cannot reach it), the last digit written into each.
      char line[kMaxBytes];
      std::memcpy(line, bytes_, kMaxBytes);
      const char first_digit = *last;
      const std::size_t by_digit = static_cast<std::size_t>('9' - first_digit) + 1;
      const std::size_t by_room = (room - run.bytes - kMaxBytes) / size + 1;
      std::size_t n = count - run.lines;
      if (by_digit < n) n = by_digit;
      if (by_room < n) n = by_room;
      char digit = first_digit;
      char* at = out + run.bytes;
      for (std::size_t k = 0; k < n; ++k, ++digit, at += size) {
        if (short_line) {
          for (std::size_t i = 0; i < 48; i += 16) std::memcpy(at + i, line + i, 16);
        } else {
          for (std::size_t i = 0; i < kMaxBytes; i += 16) std::memcpy(at + i, line + i, 16);
        }
        at[at_digit] = digit;
      }
      run.bytes += n * size;
      run.lines += n;
      *last = static_cast<char>(digit - 1);
      if (run.lines == count || room - run.bytes < kMaxBytes) break;
      // The last digit put was a 9: the next line's digits counted up where they stand.
      if (!count_up_digits()) {
        run.grew = true;
        return run;
      }
    }
    next_ += static_cast<float>(run.lines - 1);
    owed_from_ = next_;
    return run;
  }

 private:
  // The digits of the kept line one up; false, nothing kept, when they are all 9s.
  bool count_up_digits() {
    // Nine times in ten, the last digit alone.
    if (char& last = bytes_[digits_end_ - 1]; last != '9') [[likely]] {
      ++last;
      return true;
    }
    std::size_t i = digits_end_;
    // Trailing 9s become 0s; the sign position, a blank, ends the look.
    while (bytes_[--i] == '9') bytes_[i] = '0';
    if (bytes_[i] == ' ') {
      // Every digit was a 9: the number gets longer, and the print rules may place it anew.
      forget();
      return false;
    }
    ++bytes_[i];
    return true;
  }

 public:

  // Keeps `line`, the bytes the print rules made of `label` followed by the number item of
  // `value` and a line end, where `number` bytes of number text end 3 bytes before the end (a
  // blank, CR and LF follow it). Only a whole number from 0 to 9,999,999 is kept, whose text is
  // its digits.
  void keep(std::string_view label, float value, std::string_view line, std::size_t number) {
    const bool keeps = line.size() <= kMaxBytes && number + 3 <= line.size() && value >= 0.0f &&
                       value <= kLastPlain && value == static_cast<float>(static_cast<long>(value));
    if (!keeps) {
      forget();
      return;
    }
    std::memcpy(bytes_, line.data(), line.size());
    size_ = line.size();
    digits_end_ = line.size() - 3;
    label_ = label.data();
    label_size_ = label.size();
    next_ = value + 1.0f;
    owed_from_ = next_;
    owed_ = 0;
  }

  // The line's bytes: size() of them, in a block of kMaxBytes.
  const char* bytes() const { return bytes_; }
  std::size_t size() const { return size_; }
  // Copies the whole block to `out`, which has room for kMaxBytes: a few wide moves, where a copy
  // of size() bytes would be a loop.
  void copy_block_to(char* out) const {
    for (std::size_t i = 0; i < kMaxBytes; i += 16) std::memcpy(out + i, bytes_ + i, 16);
  }

 private:
  static constexpr float kLastPlain = 9'999'999.0f;

  // No value is one up from a line that is not kept: a NaN equals nothing.
  void forget() {
    next_ = std::numeric_limits<float>::quiet_NaN();
    owed_from_ = next_;
    owed_ = 0;
  }

  char bytes_[kMaxBytes] = {};
  std::size_t size_ = 0;
  std::size_t digits_end_ = 0;
  const char* label_ = nullptr;
  std::size_t label_size_ = 0;
  // The value whose line counting up gives; none while no line is kept.
  float next_ = std::numeric_limits<float>::quiet_NaN();
  // The value of the first line owed (one up from the kept line's), and how many are owed.
  float owed_from_ = std::numeric_limits<float>::quiet_NaN();
  std::size_t owed_ = 0;
};

}  // namespace velnorak
