// Reading lines: the common line taken straight from the walk through the block in hand, and
// every other line byte by byte through the rules; the end-of-file test, and the first bytes that
// tell which rules read the listing.
#include "runtime/channels.h"

#include <algorithm>
#include <span>

#include "runtime/console.h"
#include "runtime/errors.h"
#include "runtime/host_errors.h"

namespace velnorak {

using platform::DiskFile;
using platform::SysResult;
namespace rules = line_scan;

namespace {

// A line whose work areas would join to more than this many bytes is never stored.
constexpr std::size_t kLongestGathered = kLineWorkArea * (kMaxStringLength / kLineWorkArea + 1);

// The string a line is joined into, a work area at a time, charged as each join would be: the new
// string beside the old one. Gives its charge back if the read does not complete.
class LineJoins {
 public:
  ~LineJoins() { string_space().give_back(joined_); }

  // Joins every full work area gathered so far.
  void join_full_areas(std::size_t gathered) {
    while (gathered - joined_ >= kLineWorkArea) join(joined_ + kLineWorkArea);
  }

  // Joins the rest with its terminating zero, then cuts the zero off. The charge passes to the
  // caller, who hands the line to its variable.
  void finish(std::size_t gathered) {
    join(gathered + 1);
    string_space().give_back(gathered + 1);
    string_space().take(gathered);  // never fails: an odd length's cost is its even successor's
    joined_ = 0;
  }

  // The same charges for a line shorter than a work area, whose only join is the last.
  static void charge_short_line(std::size_t length) {
    StringSpace& space = string_space();
    if (!space.fits(length + 1)) raise_error(err::kOutOfStringSpace);
    space.take_fitting(length);
  }

 private:
  void join(std::size_t length) {
    if (length > kMaxStringLength) raise_error(err::kIllegalFunctionCall);
    string_space().take(length);
    string_space().give_back(joined_);
    joined_ = length;
  }

  std::size_t joined_ = 0;
};

}  // namespace

// The bytes of an input channel not yet delivered, refilled from the disk when all are taken;
// empty at end of data.
std::span<const char> Channels::input_window(Channel& ch) {
  if (ch.at_end) return {};
  DiskFile& file = *ch.file;
  std::span<const char> w = file.available();
  if (!w.empty()) return w;
  ch.lender.recall();
  ch.place = rules::kOutOfStep;  // a new block
  settle_program_console();  // the refill may wait
  const SysResult r = file.refill();
  if (!r.ok()) raise_error(host_errors::transfer_error(r.error), ch.host_name, r.error);
  if (r.value == 0) {
    ch.at_end = true;
    return {};
  }
  look_at_line_ends(ch, 0);
  return file.available();
}

void Channels::look_at_line_ends(Channel& ch, std::size_t from) {
  if (ch.line_end_mix.looking()) {
    const DiskFile& file = *ch.file;
    ch.line_end_mix.look(file.block() + from, file.filled() - from);
  }
}

// The common line (line_scan::common_line_at): the next one of the walk through the block's
// listed line ends, lent without a copy; the charges are those of the way by bytes, for a line
// shorter than a work area. Until the channel's rules are told no byte ends a line, so the first
// line goes the other way.
inline bool Channels::read_common_line(Channel& ch, StringValue& dest) {
  if (g_plain_branches_only) return false;
  DiskFile& file = *ch.file;
  LineAhead line;
  // (Out of step, the walk finds no line.)
  if (!ch.at_end &&
      rules::next_common_line(ch.walk, ch.place, file.position(), kLongestCommonLine, line))
      [[likely]] {
    take_line(ch, line, dest);
    return true;
  }
  return read_common_line_afresh(ch, dest);
}

[[gnu::noinline]] bool Channels::read_common_line_afresh(Channel& ch, StringValue& dest) {
  if (ch.at_end || ch.rules == &rules::kUndecided || g_plain_branches_only) return false;
  DiskFile& file = *ch.file;
  if (rules::out_of_step(ch.place)) {
    begin_walk(ch);
    LineAhead line;
    if (rules::next_common_line(ch.walk, ch.place, file.position(), kLongestCommonLine, line)) {
      take_line(ch, line, dest);
      return true;
    }
  }
  // The line is not the list's: its end not listed, too long, or the data ending after it.
  LineAhead line;
  bool data_ends = false;
  if (!rules::common_line_at(file.block(), file.filled(), rules::LineIndex(file.companion()).marks(),
                             *ch.rules, file.position(), kLongestCommonLine, line, data_ends)) {
    return false;
  }
  if (data_ends) ch.at_end = true;
  // Past the list, the walk's place stays there for the lines after this one, in step with the
  // position the line's take moves on (before its charge, which may fail).
  if (!rules::past_the_list(ch.place)) ch.place = rules::kOutOfStep;
  take_line(ch, line, dest);
  return true;
}

rules::LineWalk Channels::walk_of(const Channel& ch) {
  const DiskFile& file = *ch.file;
  const rules::LineIndex index(file.companion());
  return rules::LineWalk{file.block(),
                         file.filled(),
                         index.marks(),
                         ch.rules,
                         index.listed(),
                         index.listed_count(),
                         file.position(),
                         rules::LineIndex::walk_mask(*ch.rules)};
}

void Channels::begin_walk(Channel& ch) {
  ch.walk = walk_of(ch);
  ch.place = rules::walk_place(ch.walk, ch.file->position());
}

// A common line found in the block taken, and given to `dest`.
inline void Channels::take_line(Channel& ch, const LineAhead& line, StringValue& dest) {
  DiskFile& file = *ch.file;
  file.take(line.next - file.position());
  LineJoins::charge_short_line(line.size);
  dest.replace_charged_lent({file.block() + line.start, line.size}, ch.lender);
}

void Channels::read_line_in_full(int number, StringValue& dest, std::source_location where) {
  settling([&] {
    Channel& ch = selected(number, false, where);
    if (!read_common_line(ch, dest)) read_line_by_bytes(ch, dest);
  });
}

// Before the first line: the file's first bytes tell which rules read it, read in as long as that
// takes (input that comes slowly is waited for). The bytes are held in the block, not taken, and
// nothing is charged for them.
void Channels::tell_rules(Channel& ch) {
  DiskFile& file = *ch.file;
  bool all = input_window(ch).empty();
  rules::RulesTeller teller;
  for (;;) {
    const std::span<const char> first = file.available();
    const rules::Verdict verdict = teller.look(first.data(), first.size(), all);
    if (verdict != rules::Verdict::undecided) {
      ch.rules = verdict == rules::Verdict::unix_listing ? &rules::kUnixListing : &rules::kListing;
      if (ch.number == line_ends_from_) apply_line_ends();
      return;
    }
    const std::size_t before = file.filled();
    ch.place = rules::kOutOfStep;  // the block grows, its index made anew
    settle_program_console();  // the read may wait
    const SysResult r = file.read_more();
    if (!r.ok()) raise_error(host_errors::transfer_error(r.error), ch.host_name, r.error);
    look_at_line_ends(ch, before);
    all = r.value == 0;
  }
}

// A line read by the plain rule (line_scan::LineByBytes), across as many blocks as it takes,
// charged as it is joined: kept out of read_line, so that the common line's way stays short.
class Channels::LineByBytes {
 public:
  LineByBytes(Channels& channels, Channel& ch)
      : channels_(channels), ch_(ch), file_(*ch.file), line_(channels.line_) {
    line_.clear();
  }

  void read_into(StringValue& dest) {
    rules::LineByBytes<LineByBytes> rule(*ch_.rules, *this);
    while (!channels_.input_window(ch_).empty() && !rule.step()) {
    }
    if (!rule.started()) raise_error(err::kInputPastEndOfFile);
    joins_.finish(line_.size());
    dest.exchange_charged(line_);
  }

  // The rule's input: the channel's block in hand.
  const char* block() const { return file_.block(); }
  std::size_t position() const { return file_.position(); }
  std::size_t filled() const { return file_.filled(); }
  rules::BlockIndex marks() const { return rules::LineIndex(file_.companion()).marks(); }
  void take(std::size_t n) { file_.take(n); }
  void gather(const char* p, std::size_t n) {
    line_.append(p, n);
    joins_.join_full_areas(line_.size());
  }
  std::size_t room() const { return kLongestGathered - line_.size(); }
  void data_ends() { ch_.at_end = true; }

 private:
  Channels& channels_;
  Channel& ch_;
  DiskFile& file_;
  ByteBuffer& line_;
  LineJoins joins_;
};

[[gnu::noinline]] void Channels::read_line_by_bytes(Channel& ch, StringValue& dest) {
  if (ch.rules == &rules::kUndecided) {
    tell_rules(ch);
    if (read_common_line(ch, dest)) return;
  }
  ch.place = rules::kOutOfStep;  // the bytes are taken apart from the walk
  LineByBytes(*this, ch).read_into(dest);
}

int Channels::end_of_file_in_full(int number) {
  return settling([&] {
    if (!is_open(number)) raise_error(err::kBadFileNameOrNumber);
    Channel& ch = *slot(number);
    if (ch.output) raise_error(err::kBadFileMode);
    const std::span<const char> w = input_window(ch);
    if (w.empty()) return -1;
    if (rules::ends_data(w[0])) {
      ch.at_end = true;
      return -1;
    }
    return 0;
  });
}

}  // namespace velnorak
