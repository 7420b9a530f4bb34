// A line that shows a counter on standard output, kept as the bytes the print rules made of it:
// a label, what came after it, and the counter's number item with its line end. The status
// display prints such a line for every record with the counter one up each time, so the next
// value's line is counted up from the kept one, without the print rules, and the lines of many
// values go out as one copy.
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

  // Whether the kept line is now that of `value`, counted up from the line of `label` and the
  // value one below. Where the kept line is another's, it stays as it was. Where `value` has one
  // digit more (the kept digits are all 9s), the answer is no as well, but nothing is kept any
  // more: the print rules make its line anew. The label is recognised by where its bytes lie: it
  // must be a constant's. For the caller that owes no lines.
  bool count_up(std::string_view label, float value) {
    if (value != next_ || label.data() != label_ || label.size() != label_size_) return false;
    if (!count_up_digits()) return false;
    next_ = value + 1.0f;
    owed_from_ = next_;
    return true;
  }

  // Whether the kept line is that of `label` and the value one below `value`, or of one below the
  // owed lines, the last of them one below `value`. If so, `value`'s line is owed too, to be put
  // out later: nothing more is done for it now. The owed lines are those of owed_from() and the
  // values counted from it by steps of 1.0f, which is how the caller counts (at 2^24 a float
  // stops growing, and the owed lines then repeat its value).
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

  // Puts the kept line at `out`, then the ones counted up after it, `count` lines at most, while
  // `room` holds a whole line more; the kept line is then the last one put. Where the next number
  // would be longer it stops, and nothing is kept (`grew`).
  struct Run {
    std::size_t lines = 0;
    std::size_t bytes = 0;
    bool grew = false;
  };
  Run put_run(char* out, std::size_t room, std::size_t count) {
    Run run;
    const std::size_t size = size_;
    for (;;) {
      // The lines from the kept one to the last of the run lie one after another: one copy.
      std::size_t n = run_lines_ - at_;
      if (count - run.lines < n) n = count - run.lines;
      if ((room - run.bytes) / size < n) n = (room - run.bytes) / size;
      std::memcpy(out + run.bytes, bytes(), n * size);
      run.bytes += n * size;
      run.lines += n;
      at_ += n - 1;
      if (run.lines == count || room - run.bytes < size) break;
      // The last of the run was put: the run counted up to the next one.
      if (!count_up_digits()) {
        run.grew = true;
        return run;
      }
    }
    next_ += static_cast<float>(run.lines - 1);
    owed_from_ = next_;
    return run;
  }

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
    size_ = line.size();
    digits_end_ = line.size() - 3;
    // The number's last two digits vary through the run (its last one, for a number of one
    // digit: the place before it is the sign's); the digits before them are the kept line's.
    varying_ = number - 1 >= 2 ? 2 : 1;
    run_lines_ = varying_ == 2 ? 100 : 10;
    at_ = 0;
    for (std::size_t k = 0, place = 1; k < varying_; ++k, place *= 10) {
      at_ += static_cast<std::size_t>(line[digits_end_ - 1 - k] - '0') * place;
    }
    for (std::size_t n = 0; n < run_lines_; ++n) {
      char* const at = lines_ + n * size_;
      std::memcpy(at, line.data(), size_);
      for (std::size_t k = 0, v = n; k < varying_; ++k, v /= 10) {
        at[digits_end_ - 1 - k] = static_cast<char>('0' + v % 10);
      }
    }
    label_ = label.data();
    label_size_ = label.size();
    next_ = value + 1.0f;
    owed_from_ = next_;
    owed_ = 0;
  }

  // Nothing kept any more (the lines owed are dropped): no value is one up from a line that is
  // not kept, as a NaN equals nothing.
  void forget() {
    next_ = std::numeric_limits<float>::quiet_NaN();
    owed_from_ = next_;
    owed_ = 0;
  }

  // The kept line's bytes: size() of them.
  const char* bytes() const { return lines_ + at_ * size_; }
  std::size_t size() const { return size_; }

 private:
  static constexpr float kLastPlain = 9'999'999.0f;

  // The kept line one up; false, nothing kept, when its digits are all 9s.
  bool count_up_digits() {
    // Mostly the next line of the run.
    if (at_ + 1 != run_lines_) [[likely]] {
      ++at_;
      return true;
    }
    // The digits before the varying ones, the same in every line of the run: trailing 9s become
    // 0s; the sign position, a blank, ends the look.
    std::size_t i = digits_end_ - varying_;
    while (lines_[--i] == '9') set_in_all(i, '0');
    if (lines_[i] == ' ') {
      // Every digit was a 9: the number gets longer, and the print rules may place it anew.
      forget();
      return false;
    }
    set_in_all(i, static_cast<char>(lines_[i] + 1));
    at_ = 0;
    return true;
  }
  void set_in_all(std::size_t i, char c) {
    // Ten lines at a time (a run is 10 or 100 lines): a store each.
    const std::size_t s = size_;
    char* const end = lines_ + i + run_lines_ * s;
    for (char* at = lines_ + i; at != end; at += 10 * s) {
      for (std::size_t k = 0; k < 10; ++k) at[k * s] = c;
    }
  }


  static constexpr std::size_t kMostRunLines = 100;

  // A run of the kept line's neighbours, size_ bytes apart: the lines of the numbers that differ
  // from it only in the last varying_ digits, run_lines_ of them, from all those digits 0 to all
  // 9. The kept line is the one at at_; the lines after it up to the run's last follow it as they
  // would be put.
  char lines_[kMostRunLines * kMaxBytes] = {};
  std::size_t size_ = 0;
  std::size_t digits_end_ = 0;
  std::size_t varying_ = 1;
  std::size_t run_lines_ = 10;
  std::size_t at_ = 0;
  const char* label_ = nullptr;
  std::size_t label_size_ = 0;
  // The value whose line counting up gives; none while no line is kept.
  float next_ = std::numeric_limits<float>::quiet_NaN();
  // The value of the first line owed (one up from the kept line's), and how many are owed.
  float owed_from_ = std::numeric_limits<float>::quiet_NaN();
  std::size_t owed_ = 0;
};

}  // namespace velnorak
