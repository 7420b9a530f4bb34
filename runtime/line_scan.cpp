#include "runtime/line_scan.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velnorak::line_scan {
namespace {

#if defined(__SSE2__)
// The bytes below 20h among the 64 at p, a bit each.
std::uint64_t marks_of_64(const char* p) {
  const __m128i last_control = _mm_set1_epi8(kFirstText - 1);
  std::uint64_t bits = 0;
  for (int i = 0; i < 4; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    const auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, last_control), last_control)));
    bits |= std::uint64_t{mask} << (16 * i);
  }
  return bits;
}
#else
std::uint64_t marks_of_64(const char* p) {
  std::uint64_t bits = 0;
  for (int i = 0; i < 64; ++i) {
    if (static_cast<unsigned char>(p[i]) < kFirstText) bits |= std::uint64_t{1} << i;
  }
  return bits;
}
#endif

}  // namespace

void BlockIndex::make(const char* block, std::size_t from, std::size_t n, void* words) {
  auto* marks = static_cast<std::uint64_t*>(words);
  const std::size_t full = n / 64;
  // The words of the first `from` bytes stand; the one that holds byte `from` is made again.
  for (std::size_t w = from / 64; w < full; ++w) marks[w] = marks_of_64(block + 64 * w);
  // The last, partial word, the byte past the end, and two words beyond for the look at 128.
  std::uint64_t last = 0;
  for (std::size_t i = 64 * full; i < n; ++i) {
    if (static_cast<unsigned char>(block[i]) < kFirstText) last |= std::uint64_t{1} << (i % 64);
  }
  last |= std::uint64_t{1} << (n % 64);
  marks[full] = last;
  marks[full + 1] = 0;
  marks[full + 2] = 0;
}

void LineIndex::make(const char* block, std::size_t /*from*/, std::size_t n, void* storage) {
  auto* const header = static_cast<Header*>(storage);
  header->words = BlockIndex::words_for(n);
  auto* const words = reinterpret_cast<std::uint64_t*>(header + 1);
  BlockIndex::make(block, 0, n, words);
  auto* const list = reinterpret_cast<std::uint32_t*>(words + header->words);
  // Listed are the marked bytes with a byte after them in the block; then comes kStop twice, also
  // where the list is cut short for want of room, so that a walk, which may step over a LF
  // listed after a line end, never looks past the list.
  const std::size_t room = n <= kLargestBlock ? list_room(n) - 2 : 0;
  std::size_t count = 0;
  bool ended = false;  // the data's end met, or the list's room
  for (std::size_t w = 0; w <= n / 64 && !ended; ++w) {
    for (std::uint64_t bits = words[w]; bits != 0; bits &= bits - 1) {
      const std::size_t pos = 64 * w + static_cast<std::size_t>(std::countr_zero(bits));
      // Past the last byte but one (the bit past the end too) nothing is listed; nor from the
      // byte before the first 1Ah on, since there the data ends.
      ended = count == room || pos + 1 >= n || ends_data(block[pos]) || ends_data(block[pos + 1]);
      if (ended) break;
      list[count++] = entry(pos, block[pos]);
    }
  }
  list[count++] = kStop;
  list[count++] = kStop;
  header->count = count;
}

WalkPlace walk_place(const LineWalk& walk, std::size_t pos) {
  const std::uint32_t* const end = walk.listed + walk.listed_count;
  const std::uint32_t* const at =
      std::lower_bound(walk.listed, end, pos, [](std::uint32_t entry, std::size_t p) {
        return (entry & LineIndex::kPosition) < p;  // kStop's lies past every block's end
      });
  return {at};
}

namespace detail {

bool next_line_in_full(LineWalk walk, WalkPlace& at, std::size_t pos, std::size_t longest,
                       FoundLine& line) {
  bool data_ends = false;
  if (!common_line_at(walk.block, walk.filled, walk.index, *walk.rules, pos, longest, line,
                      data_ends) ||
      data_ends) {
    return false;
  }
  at = walk_place(walk, line.next);
  return true;
}

}  // namespace detail

Verdict RulesTeller::look(const char* first, std::size_t n, bool all) {
  const std::size_t window = n < kDecisionWindow ? n : kDecisionWindow;
  for (; seen_ < window; ++seen_) {
    const auto c = static_cast<unsigned char>(first[seen_]);
    if (c == '\r') return Verdict::listing;
    if (c == kEndOfData) return line_feed_ ? Verdict::unix_listing : Verdict::listing;
    line_feed_ = line_feed_ || c == '\n';
  }
  if (window < kDecisionWindow && !all) return Verdict::undecided;
  return line_feed_ ? Verdict::unix_listing : Verdict::listing;
}

void LineEndMix::look(const char* next, std::size_t n) {
  if (done_) return;
  std::size_t m = std::min(n, kDecisionWindow - seen_);
  if (m == 0) return;
  if (const void* data_end = std::memchr(next, kEndOfData, m)) {
    done_ = true;  // the window ends before the data's first 1Ah
    m = static_cast<std::size_t>(static_cast<const char*>(data_end) - next);
  }
  const char* p = next;
  const char* const limit = next + m;
  while (p < limit) {
    const void* found = std::memchr(p, '\n', static_cast<std::size_t>(limit - p));
    if (found == nullptr) break;
    const char* const lf = static_cast<const char*>(found);
    if (!(lf == next ? after_cr_ : lf[-1] == '\r')) {
      mixed_ = done_ = true;
      return;
    }
    p = lf + 1;
  }
  if (m > 0) after_cr_ = limit[-1] == '\r';
  seen_ += m;
  if (seen_ == kDecisionWindow) done_ = true;
}

}  // namespace velnorak::line_scan
