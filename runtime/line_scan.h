// The line rules of a listing in one place: the bytes that are not text, what each does, the
// index of an input block that finds them, and the one scan that every reader of lines uses.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

namespace velnorak::line_scan {

enum class Action : std::uint8_t {
  text,            // part of the line
  end_line,        // ends the line; a LF right after it goes with it
  end_line_alone,  // ends the line and takes nothing after it
  line_feed,       // on the line with the LFs after it; the byte after those is text, a CR too
  drop,            // never delivered
  end_data,        // ends the data: it and every byte after it are never read
};

struct SpecialByte {
  unsigned char byte;
  Action action;
};

// What each byte of a listing does: every byte not named here is text.
inline constexpr SpecialByte kListingRules[] = {
    {'\r', Action::end_line},
    {'\n', Action::line_feed},
    {0x00, Action::drop},
    {0x1A, Action::end_data},
};

// A listing whose lines end in LF alone (copied through tools that drop the CRs): a LF ends a
// line too, and CR and CR LF still end one each.
inline constexpr SpecialByte kUnixListingRules[] = {
    {'\r', Action::end_line},
    {'\n', Action::end_line_alone},
    {0x00, Action::drop},
    {0x1A, Action::end_data},
};

// Every special byte lies below 20h, where text has few bytes: the block index marks just those.
inline constexpr unsigned char kFirstText = 0x20;
template <std::size_t N>
constexpr bool all_below_text(const SpecialByte (&rules)[N]) {
  for (const SpecialByte& s : rules) {
    if (s.byte >= kFirstText) return false;
  }
  return true;
}
static_assert(all_below_text(kListingRules) && all_below_text(kUnixListingRules));

// A set of rules as a table by byte value below 20h.
class LineRules {
 public:
  template <std::size_t N>
  constexpr explicit LineRules(const SpecialByte (&rules)[N]) {
    for (const SpecialByte& s : rules) {
      below_text_[s.byte] = s.action;
      if (s.action == Action::end_line || s.action == Action::end_line_alone) {
        line_ends_ |= std::uint32_t{1} << s.byte;
      }
      if (s.action == Action::end_line) takes_line_feed_ |= std::uint32_t{1} << s.byte;
    }
  }
  constexpr Action action(char c) const {
    const auto u = static_cast<unsigned char>(c);
    return u < kFirstText ? below_text_[u] : Action::text;
  }
  // The same for a byte known to lie below 20h (one the block index marks).
  constexpr Action action_below_text(char c) const {
    return below_text_[static_cast<unsigned char>(c) & (kFirstText - 1)];
  }
  // For a byte below 20h, as bits: whether it ends a line, and whether a LF after it goes with it
  // (the end_line bytes: see takes_after).
  constexpr bool ends_line_below_text(char c) const {
    return (line_ends_ >> (static_cast<unsigned char>(c) & (kFirstText - 1))) & 1;
  }
  constexpr std::uint32_t takes_line_feed_below_text(char c) const {
    return (takes_line_feed_ >> (static_cast<unsigned char>(c) & (kFirstText - 1))) & 1;
  }
  // The same bits as words, a bit for each byte below 20h.
  constexpr std::uint32_t line_ends() const { return line_ends_; }
  constexpr std::uint32_t line_feed_takers() const { return takes_line_feed_; }

 private:
  std::array<Action, kFirstText> below_text_{};
  std::uint32_t line_ends_ = 0;
  std::uint32_t takes_line_feed_ = 0;
};

inline constexpr LineRules kListing{kListingRules};
inline constexpr LineRules kUnixListing{kUnixListingRules};
// Before the rules of a listing are told: only the end of data is special, so no line is found
// ended until the reader that tells them has run.
inline constexpr SpecialByte kUndecidedRules[] = {{0x1A, Action::end_data}};
inline constexpr LineRules kUndecided{kUndecidedRules};

// Whether a line end of this kind takes the byte right after it with it.
constexpr bool takes_after(Action line_end, char next) {
  return line_end == Action::end_line && next == '\n';
}

// Under either rules the one line end that takes a LF after it is CR, so that the two bytes of a
// line end and the byte after it are looked at as one pair.
inline constexpr unsigned char kTakesLineFeed = '\r';
static_assert(kListing.line_feed_takers() == std::uint32_t{1} << kTakesLineFeed &&
              kUnixListing.line_feed_takers() == std::uint32_t{1} << kTakesLineFeed);
// The two bytes at p as one number, in the host's order: one load.
inline std::uint16_t read_pair(const char* p) {
  std::uint16_t pair;
  std::memcpy(&pair, p, sizeof pair);
  return pair;
}
// A CR LF read so.
inline constexpr std::uint16_t kCrLfPair =
    std::endian::native == std::endian::little ? kTakesLineFeed | '\n' << 8
                                               : kTakesLineFeed << 8 | '\n';

inline constexpr unsigned char kEndOfData = 0x1A;
static_assert(kListing.action(static_cast<char>(kEndOfData)) == Action::end_data);
static_assert(kUnixListing.action(static_cast<char>(kEndOfData)) == Action::end_data);
// And the only byte that ends the data, so that a look for it is a compare.
constexpr bool ends_data_alone(const LineRules& rules) {
  for (int c = 0; c < 256; ++c) {
    if (c != kEndOfData && rules.action(static_cast<char>(c)) == Action::end_data) return false;
  }
  return true;
}
static_assert(ends_data_alone(kListing) && ends_data_alone(kUnixListing));

// Which rules read a listing is told by its first bytes: the Unix rules when the bytes before its
// first 1Ah, at most the first kDecisionWindow of them, hold a LF and no CR.
inline constexpr std::size_t kDecisionWindow = 65536;
enum class Verdict { listing, unix_listing, undecided };

// Tells them as the first bytes come in, each byte looked at once.
class RulesTeller {
 public:
  // `first` are the first n bytes of the data, those of an earlier look among them; `all` tells
  // that there are no more.
  Verdict look(const char* first, std::size_t n, bool all);

 private:
  std::size_t seen_ = 0;
  bool line_feed_ = false;
};

// Whether a listing mixes its line ends: the same window holds a LF whose byte before is not a
// CR. Read by the old rules, such a listing runs its lines together at those LFs, which a failure
// of its conversion then owes the user a word on. Told from the bytes as they come in; what has
// not come yet counts as holding none.
class LineEndMix {
 public:
  // The next n bytes of the data, after those of the looks before.
  void look(const char* next, std::size_t n);
  // Whether bytes of the window are still to come.
  bool looking() const { return !done_; }
  bool mixed() const { return mixed_; }

 private:
  std::size_t seen_ = 0;
  bool after_cr_ = false;  // the last byte seen was a CR
  bool mixed_ = false;
  bool done_ = false;
};

// The index of an input block: a bit for every byte below 20h, and one for the byte just past
// the block's n bytes, so that a look for the next marked byte always ends. Made by the thread
// that read the block, so that the reader of a line finds it made.
class BlockIndex {
 public:
  // The words an index of a block of `block_size` bytes takes.
  static constexpr std::size_t words_for(std::size_t block_size) { return block_size / 64 + 3; }
  // Fills words 0 to n / 64 + 2 of `words` for the n bytes at block, where the words already
  // hold the index of its first `from` bytes (0: none). Its signature is that of the disk
  // layer's block companion.
  static void make(const char* block, std::size_t from, std::size_t n, void* words);

  BlockIndex() = default;
  explicit BlockIndex(const void* words) : words_(static_cast<const std::uint64_t*>(words)) {}

  // The position of the first marked byte at or after pos (at most the block's n).
  std::size_t next_marked(std::size_t pos) const {
    std::size_t w = pos / 64;
    std::uint64_t bits = words_[w] >> (pos % 64) << (pos % 64);
    while (bits == 0) bits = words_[++w];
    return 64 * w + static_cast<std::size_t>(std::countr_zero(bits));
  }

 private:
  const std::uint64_t* words_ = nullptr;
};

// What a channel keeps beside each input block, made by the thread that read it: the block
// index, and the positions of the marked bytes that have a byte after them in the block, in
// order, as many as the list has room for (one for every eight bytes), then always kStop twice.
// The list ends before the first 1Ah (which ends the data under either rules) and before the
// byte in front of it: no listed byte is or comes before the data's end. Each entry also tells
// under which of the listing's two rule sets its byte ends no line. A walk through the lines
// takes each line's end from the list, where the index would be searched; where the list is cut
// short, the walk stops and the lines are read by the index.
class LineIndex {
 public:
  // An entry: the byte's position (a block holds at most kLargestBlock bytes), and a bit for
  // each rule set that it ends no line under.
  static constexpr std::size_t kLargestBlock = std::size_t{1} << 30;
  static constexpr std::uint32_t kPosition = kLargestBlock - 1;
  static constexpr std::uint32_t kNoLineEnd = std::uint32_t{1} << 31;      // by kListing
  static constexpr std::uint32_t kNoUnixLineEnd = std::uint32_t{1} << 30;  // by kUnixListing
  // The entry of a marked byte at `pos`.
  static constexpr std::uint32_t entry(std::size_t pos, char byte) {
    return static_cast<std::uint32_t>(pos) |
           (kListing.ends_line_below_text(byte) ? 0 : kNoLineEnd) |
           (kUnixListing.ends_line_below_text(byte) ? 0 : kNoUnixLineEnd);
  }
  // What of an entry a walk by the listing's rules `rules` keeps: the position, and the bit of
  // those rules, so that a byte that ends no line by them lies further than any line reaches.
  static std::uint32_t walk_mask(const LineRules& rules) {
    return kPosition | (&rules == &kUnixListing ? kNoUnixLineEnd : kNoLineEnd);
  }

  // The storage the index of a block of `block_size` bytes takes.
  static std::size_t bytes_for(std::size_t block_size) {
    return sizeof(Header) + 8 * BlockIndex::words_for(block_size) + 4 * list_room(block_size);
  }
  // Makes the index of the n bytes at block in `storage` (always afresh: where the list lies
  // depends on n). The signature is that of the disk layer's block companion.
  static void make(const char* block, std::size_t from, std::size_t n, void* storage);

  explicit LineIndex(const void* storage) : header_(static_cast<const Header*>(storage)) {}

  BlockIndex marks() const { return BlockIndex(header_ + 1); }
  const std::uint32_t* listed() const {
    return reinterpret_cast<const std::uint32_t*>(reinterpret_cast<const std::uint64_t*>(header_ + 1) +
                                                  header_->words);
  }
  std::size_t listed_count() const { return header_->count; }
  // The list's last entries: further than any line of a block reaches, by any mask.
  static constexpr std::uint32_t kStop = 0xFFFFFFFF;

 private:
  struct Header {
    std::uint64_t words;  // of the block index, which follows
    std::uint64_t count;  // positions listed after the index
  };
  static std::size_t list_room(std::size_t n) { return n / 8 + 3; }

  const Header* header_;
};

// The scan: the position of the first byte at or after pos, before end (at most the block's n),
// that the rules do not take as text; end when there is none.
inline std::size_t find_special(const char* block, const BlockIndex& index, const LineRules& rules,
                                std::size_t pos, std::size_t end) {
  for (;;) {
    pos = index.next_marked(pos);
    if (pos >= end || rules.action(block[pos]) != Action::text) return pos < end ? pos : end;
    ++pos;  // a byte below 20h that is text, such as a tab
  }
}

// A line found in a block and not yet taken, as offsets in the block.
struct FoundLine {
  std::size_t start = 0;
  std::size_t size = 0;  // without its line end
  std::size_t next = 0;  // where the line after it starts
};

// The common line at `pos` of a block of `filled` bytes: at most `longest` bytes, none of them
// special, ended by a line end of the rules, with the byte after the line end in the block.
// `data_ends` tells whether that byte ends the data. False for any other line: the reader
// takes it byte by byte.
inline bool common_line_at(const char* block, std::size_t filled, const BlockIndex& index,
                           const LineRules& rules, std::size_t pos, std::size_t longest,
                           FoundLine& line, bool& data_ends) {
  // No line end with a byte after it can lie here (nor is there an index before the first block).
  if (pos + 1 >= filled) return false;
  std::size_t q = index.next_marked(pos);
  Action end = Action::text;
  // Marked bytes that are text (a tab) stay on the line.
  while (q + 1 < filled && (end = rules.action_below_text(block[q])) == Action::text) {
    if (q - pos >= longest) return false;
    q = index.next_marked(q + 1);
  }
  if (q + 1 >= filled || q - pos > longest) return false;
  if (end != Action::end_line && end != Action::end_line_alone) return false;
  const char after = block[q + 1];
  data_ends = rules.action(after) == Action::end_data;
  line = {pos, q - pos, q + (takes_after(end, after) ? 2 : 1)};
  return true;
}

// A walk through the common lines of a block, one after another, for a reader that takes many
// at a time: the block, its rules and its index, which stay, and the place of the walk, which the
// reader keeps in hand: the first listed position from where the next line starts, which is the
// reader's own position (the walk takes it in and tells where the line after it starts).
struct LineWalk {
  const char* block = nullptr;
  std::size_t filled = 0;
  BlockIndex index;
  const LineRules* rules = nullptr;
  const std::uint32_t* listed = nullptr;
  std::size_t listed_count = 0;
  std::size_t start = 0;  // where the walk begins: the first line not yet taken
  // LineIndex::walk_mask of the rules (the listing's, once told), in hand for every line. A walk
  // not made keeps every bit: from the place that is none (kOutOfStep) it finds no line.
  std::uint32_t mask = LineIndex::kStop;
};

struct WalkPlace {
  const std::uint32_t* next_listed;  // in the walk's list, at most at its last entry
};
// A list with no entries, for a place that is none.
inline constexpr std::uint32_t kNoneListed[] = {LineIndex::kStop, LineIndex::kStop};
// No place: a walk not begun, or out of step with its reader. The walk finds no line from it,
// whatever the position (next_common_line sees the list's end too far away: the mask keeps a
// bit above every position), so that a reader who keeps its place in step, or at this one, need
// not test which.
inline constexpr WalkPlace kOutOfStep{kNoneListed};
inline bool out_of_step(const WalkPlace& at) { return at.next_listed == kNoneListed; }

// Whether the walk's place is past every listed position (the list was cut short, or its lines
// are all taken): a line found otherwise leaves it there.
inline bool past_the_list(const WalkPlace& at) {
  return *at.next_listed == LineIndex::kStop;
}

// The place of position `pos`.
WalkPlace walk_place(const LineWalk& walk, std::size_t pos);

namespace detail {
// The next line when it is not the common case of the list: the whole rule, out of line.
bool next_line_in_full(LineWalk walk, WalkPlace& at, std::size_t pos, std::size_t longest,
                       FoundLine& line);
}  // namespace detail

// The common line at position `pos`, the walk's place (common_line_at), unless the data ends
// right after it: found, and the place moved to the line after it (line.next). False, the place
// staying, for any other line.
[[gnu::always_inline]] inline bool next_common_line(const LineWalk& walk, WalkPlace& at,
                                                    std::size_t pos, std::size_t longest,
                                                    FoundLine& line) {
  const std::uint32_t entry = *at.next_listed;
  // The next marked byte, a line end by the walk's rules within reach; otherwise its position is
  // masked to lie beyond every line (kStop at the list's end too).
  const std::size_t q = entry & walk.mask;
  if (q - pos > longest) [[unlikely]] {
    if (entry == LineIndex::kStop || (entry & LineIndex::kPosition) - pos > longest) {
      return false;
    }
    // A marked byte that ends no line (text such as a tab, or not): the whole rule. Through
    // copies: the caller's place and line stay out of memory, where a whole copy of them would
    // wait for the stores of their words.
    WalkPlace place = at;
    FoundLine found;
    if (!detail::next_line_in_full(walk, place, pos, longest, found)) return false;
    at = place;
    line = found;
    return true;
  }
  // The byte after a listed one does not end the data (LineIndex): the line is common.
  // A LF taken with the line end is the next marked byte, listed next. Only a CR takes one
  // (kTakesLineFeed): the line end and the byte after it are that pair or not.
  const std::size_t taken = 1 + (read_pair(walk.block + q) == kCrLfPair ? 1u : 0u);
  line = {pos, q - pos, q + taken};
  at = {at.next_listed + taken};
  return true;
}

// The plain rule for one line: its bytes read one rule at a time, across as many blocks as it
// takes, where a line's end or a line feed may be decided by the first byte of the next block.
// `In` is where the bytes come from and where the line's go:
//   const char* block(); std::size_t position(); std::size_t filled(); BlockIndex marks();
//   void take(std::size_t n);                   the next n bytes of the block are used up
//   void gather(const char* p, std::size_t n);  these bytes go on the line
//   std::size_t room();                         how many more bytes the line may gather
//   void data_ends();                           the data ends at the position
template <typename In>
class LineByBytes {
 public:
  LineByBytes(const LineRules& rules, In& in) : rules_(rules), in_(in) {}

  // One look at the bytes in hand, of which there is at least one; true when the line is
  // complete, or the data ends before it.
  bool step() {
    const char* const block = in_.block();
    const std::size_t pos = in_.position();
    if (pending_ == Pending::line_end) return after_line_end(block[pos]);
    if (pending_ == Pending::line_feed) return after_line_feed(block + pos);
    const std::size_t limit = std::min(in_.filled(), pos + in_.room());
    const std::size_t q = find_special(block, in_.marks(), rules_, pos, limit);
    if (q > pos) {
      started_ = true;
      in_.take(q - pos);
      in_.gather(block + pos, q - pos);
    }
    return q < limit && at_special(block, q);
  }

  // Whether a byte of the line has been taken: a line that has none is no line.
  bool started() const { return started_; }

 private:
  // After a line end or a line feed, the next byte decides (it may lie in the next block).
  enum class Pending { nothing, line_end, line_feed };

  bool at_special(const char* block, std::size_t q) {
    const Action action = rules_.action(block[q]);
    if (action == Action::end_data) {
      in_.data_ends();
      return true;
    }
    started_ = true;
    in_.take(1);
    switch (action) {
      case Action::end_line:
        if (q + 1 < in_.filled()) return after_line_end(block[q + 1]);
        pending_ = Pending::line_end;
        return false;
      case Action::end_line_alone:
        return true;
      case Action::line_feed:
        in_.gather(block + q, 1);
        pending_ = Pending::line_feed;
        return false;
      default:  // dropped
        return false;
    }
  }

  // The byte after a line end that may take it: taken with it, or left for the next line.
  bool after_line_end(char next) {
    if (takes_after(Action::end_line, next)) in_.take(1);
    if (rules_.action(next) == Action::end_data) in_.data_ends();
    return true;
  }

  // Line feeds go on the line; the first other byte is text, even a line end.
  bool after_line_feed(const char* p) {
    const Action next = rules_.action(*p);
    if (next == Action::end_data) {
      in_.data_ends();
      return true;
    }
    in_.take(1);
    if (next != Action::drop) in_.gather(p, 1);
    if (next != Action::line_feed) pending_ = Pending::nothing;
    return false;
  }

  const LineRules& rules_;
  In& in_;
  bool started_ = false;
  Pending pending_ = Pending::nothing;
};

// Whether the data ends at this byte, under either set of rules (1Ah alone, as held above).
constexpr bool ends_data(char c) { return c == static_cast<char>(kEndOfData); }

}  // namespace velnorak::line_scan
