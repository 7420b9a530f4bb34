// bench/floor: the fastest exact join of a listing this tree can offer, for bench/compare to set
// beside velnorak: what any converter of DIR1 into DIR1.TXT must spend at the least.
//
//   floor        in a directory holding DIR1 (and no DIR2): writes DIR1.TXT and, on standard
//                output, velnorak's standard-output route's text, byte for byte
//
// Four threads: one reads DIR1 in 1 MiB blocks into a ring, one joins (this one), one writes
// DIR1.TXT from a ring of 1 MiB blocks, one makes the progress lines. The join looks at each
// 64-byte stretch of input once for its line ends and copies every output byte once: a line that
// begins a record is copied with the CR LF before it (the one that ended the line before, still in
// the block), a continuation line from its column 33, and nothing in between decides on the data
// but the loop over line ends. Passes of the record gatherer (nine lines at most, or up to the next
// record) are counted on the way; the progress lines are made from the count, in batches, on their
// own thread. DIR1.TXT is written over an old file, which is cut to the first block's length
// before that block is written (not at all when it is empty), as velnorak does.
//
// It is exact only where velnorak's rules are plain: lines ended by CR LF, no 00h, 1Ah or lone CR
// or LF, lines and records far from the string space's limits, at least four lines. Any other
// listing it refuses (status 3, before or after writing) rather than write other bytes than
// velnorak would; bench/compare compares its output and standard output with velnorak's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/block.h"
#include "platform/handover.h"
#include "runtime/counted_line.h"
#include "runtime/numtext.h"

namespace {

using velnorak::platform::Block;
using velnorak::platform::Doorbell;

constexpr std::size_t kBlock = std::size_t{1} << 20;
constexpr std::size_t kRing = 4;
// Room before an input block for the part of a line that the block before ended in.
constexpr std::size_t kCarryRoom = 64 * 1024;
// Bytes past a block's end that a 64-byte look or copy may touch.
constexpr std::size_t kSlack = 128;
// Limits well inside velnorak's string space (61,274 bytes for every string at once, a record
// and its next state alive at each join): within them velnorak cannot fail.
constexpr std::size_t kLongestLine = 4000;
constexpr std::size_t kLongestRecord = 16000;
constexpr std::size_t kLongestHeaders = 8000;

[[noreturn]] void fail(const char* what, int error) {
  std::fprintf(stderr, "floor: %s: %s\n", what, std::strerror(error));
  std::exit(1);
}

[[noreturn]] void refuse(const char* why) {
  std::fprintf(stderr, "floor: DIR1 is not a listing the floor joins exactly: %s\n", why);
  std::fflush(stderr);
  std::_Exit(3);  // with the other threads where they are
}

Block new_block(std::size_t size) {
  Block block = velnorak::platform::try_new_block(size);
  if (!block) fail("a block", ENOMEM);
  return block;
}

// Spins, then sleeps, until `ready()` holds.
template <typename Ready>
void wait_until(Doorbell& bell, Ready ready) {
  if (!Doorbell::spin_until(ready)) bell.sleep_until(ready);
}

void write_all(int fd, const char* p, std::size_t n, const char* what) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      fail(what, errno);
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// A ring of blocks between one thread that fills them and one that empties them.
class Ring {
 public:
  explicit Ring(std::size_t block_bytes) {
    for (Block& b : blocks_) b = new_block(block_bytes);
  }
  char* block(std::uint32_t n) { return blocks_[n % kRing].get(); }
  std::size_t& size(std::uint32_t n) { return sizes_[n % kRing]; }

  // The filling side: waits for block n to be free, then hands it over once filled.
  void wait_free(std::uint32_t n) {
    if (n < kRing) return;
    wait_until(emptier_to_filler_, [&] { return emptied_.load() > n - kRing; });
  }
  void filled(std::uint32_t n) {
    filled_.store(n + 1);
    filler_to_emptier_.ring();
  }
  // The emptying side: waits for block n, then gives it back.
  void wait_filled(std::uint32_t n) {
    wait_until(filler_to_emptier_, [&] { return filled_.load() > n; });
  }
  void emptied(std::uint32_t n) {
    emptied_.store(n + 1);
    emptier_to_filler_.ring();
  }

 private:
  std::array<Block, kRing> blocks_;
  std::array<std::size_t, kRing> sizes_{};
  std::atomic<std::uint32_t> filled_{0};
  std::atomic<std::uint32_t> emptied_{0};
  Doorbell filler_to_emptier_;
  Doorbell emptier_to_filler_;
};

// ---- Reading ------------------------------------------------------------------------------

void read_all(int fd, Ring& in) {
  for (std::uint32_t n = 0;; ++n) {
    in.wait_free(n);
    char* into = in.block(n) + kCarryRoom;
    std::size_t got = 0;
    while (got < kBlock) {
      const ssize_t r = ::read(fd, into + got, kBlock - got);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) fail("DIR1", errno);
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    in.size(n) = got;
    in.filled(n);
    if (got == 0) return;
  }
}

// ---- Writing ------------------------------------------------------------------------------

void write_blocks(int fd, std::uint64_t old_length, Ring& out) {
  bool first = true;
  for (std::uint32_t n = 0;; ++n) {
    out.wait_filled(n);
    const std::size_t size = out.size(n);
    if (first && old_length > size && size > 0) {
      // The old file is cut to what replaces its start; the write goes over the rest of it.
      if (::ftruncate(fd, static_cast<off_t>(size)) != 0) fail("DIR1.TXT", errno);
    }
    first = first && size == 0;
    write_all(fd, out.block(n), size, "DIR1.TXT");
    out.emptied(n);
    if (size == 0) return;
  }
}

// ---- Progress lines -----------------------------------------------------------------------

class Progress {
 public:
  // Passes counted so far, published by the joiner now and then; the last count with `done`.
  void publish(std::uint64_t passes) {
    passes_.store(passes);
    bell_.ring();
  }
  void finish(std::uint64_t passes) {
    passes_.store(passes);
    done_.store(true);
    bell_.ring();
  }

  void run() {
    Block buffer = new_block(kBlock + 256);
    std::size_t held = 0;
    auto put = [&](std::string_view s) {
      std::memcpy(buffer.get() + held, s.data(), s.size());
      held += s.size();
    };
    put("Processing: DIR1.\r\nInto NewFile: DIR1.TXT\r\n");
    // The label and the blanks to the next print zone; the number's sign position follows.
    static constexpr char kLabel[32] = "Processing Record Number    ";
    static constexpr std::size_t kLabelSize = 28;
    static constexpr std::string_view kKey{kLabel, kLabelSize};
    // The line kept and counted up, as the console keeps it for the record counter.
    velnorak::CountedLine line;
    float counter = 1.0f;  // as velnorak counts: in single precision
    std::uint64_t made = 0;
    for (;;) {
      std::uint64_t upto = 0;
      bool last = false;
      wait_until(bell_, [&] {
        last = done_.load();
        upto = passes_.load();
        return last || upto > made;
      });
      upto = passes_.load();
      // A batch: the label and the counted-up number, one pass after another; the buffer has
      // room for a line more than its block.
      while (made < upto) {
        if (line.count_up(kKey, counter)) {
          const velnorak::CountedLine::Run run =
              line.put_run(buffer.get() + held, kBlock + 256 - held, upto - made);
          held += run.bytes;
          made += run.lines;
          counter += static_cast<float>(run.lines);  // exact: kept lines count plain numbers
        } else {
          // A line made anew (a digit more, or past the plain numbers), kept where it can be.
          char text[kLabelSize + velnorak::kMaxNumberText + 3];
          std::memcpy(text, kLabel, kLabelSize);
          const std::size_t n = velnorak::number_text(
              counter, std::span<char, velnorak::kMaxNumberText>(text + kLabelSize,
                                                                 velnorak::kMaxNumberText));
          std::memcpy(text + kLabelSize + n, " \r\n", 3);
          const std::string_view made_line(text, kLabelSize + n + 3);
          put(made_line);
          line.keep(kKey, counter, made_line, n);
          counter += 1.0f;
          ++made;
        }
        if (held >= kBlock) {
          write_all(STDOUT_FILENO, buffer.get(), held, "standard output");
          held = 0;
        }
      }
      if (last && made == passes_.load()) break;
    }
    // The batch ends at the missing DIR2: its names, then the trap's empty line.
    put("Processing: DIR2.\r\nInto NewFile: DIR2.TXT\r\n\r\n");
    write_all(STDOUT_FILENO, buffer.get(), held, "standard output");
  }

 private:
  std::atomic<std::uint64_t> passes_{0};
  std::atomic<bool> done_{false};
  Doorbell bell_;
};

// ---- Joining ------------------------------------------------------------------------------

// Bits of a 64-byte stretch: its CRs, and its bytes that velnorak's line rules treat specially
// (CR, LF, 00h, 1Ah).
struct Marks {
  std::uint64_t cr;
  std::uint64_t special;
};

inline Marks marks_of(const char* p) {
#if defined(__SSE2__)
  std::uint64_t cr = 0;
  std::uint64_t special = 0;
  const __m128i k_cr = _mm_set1_epi8('\r');
  const __m128i k_lf = _mm_set1_epi8('\n');
  const __m128i k_eof = _mm_set1_epi8(0x1A);
  const __m128i k_nul = _mm_setzero_si128();
  for (int i = 0; i < 4; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    const __m128i c = _mm_cmpeq_epi8(v, k_cr);
    const __m128i s = _mm_or_si128(_mm_or_si128(c, _mm_cmpeq_epi8(v, k_lf)),
                                   _mm_or_si128(_mm_cmpeq_epi8(v, k_eof), _mm_cmpeq_epi8(v, k_nul)));
    cr |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(c))) << (16 * i);
    special |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(s)))
               << (16 * i);
  }
  return {cr, special};
#else
  Marks m{0, 0};
  for (int i = 0; i < 64; ++i) {
    const char c = p[i];
    m.cr |= std::uint64_t{c == '\r'} << i;
    m.special |= std::uint64_t{c == '\r' || c == '\n' || c == 0 || c == 0x1A} << i;
  }
  return m;
#endif
}

inline void copy32(char* to, const char* from) {
#if defined(__SSE2__)
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to),
                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16),
                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16)));
#else
  std::memcpy(to, from, 32);
#endif
}

class Joiner {
 public:
  Joiner(Ring& in, Ring& out, Progress& progress) : in_(in), out_(out), progress_(progress) {}

  void run() {
    out_.wait_free(0);
    out_at_ = out_.block(0);
    std::size_t carry = 0;  // bytes of an unfinished line before the block's data
    const char* carried_from = nullptr;
    for (std::uint32_t n = 0;; ++n) {
      in_.wait_filled(n);
      char* const data = in_.block(n) + kCarryRoom;
      const std::size_t got = in_.size(n);
      if (carry > 0) std::memcpy(data - carry, carried_from, carry);
      if (n > 0) in_.emptied(n - 1);
      char* const begin = data - carry;
      char* const end = data + got;
      // The CR LF that ended the line before the first one here.
      begin[-2] = '\r';
      begin[-1] = '\n';
      if (got == 0) {
        finish_last_line(begin, end);
        in_.emptied(n);
        break;
      }
      const char* rest = lines_of(begin, end);
      carry = static_cast<std::size_t>(end - rest);
      if (carry + 2 > kCarryRoom) refuse("a line of more than 64 KiB");
      carried_from = rest;
      progress_.publish(passes_);
    }
    put_bytes("\r\n", 2);  // the record in hand at the end
    hand_over_output(true);
    passes_ += in_pass_ > 0;  // a pass begun is shown, even when the data ends in it
    progress_.finish(passes_);
    if (lines_ < 4) refuse("fewer than four lines");
    if (longest_line_ > kLongestLine) refuse("a line near the string space's limits");
    if (longest_record_ > kLongestRecord) refuse("a record near the string space's limits");
    if (headers_ > kLongestHeaders) refuse("header lines near the string space's limits");
  }

 private:
  // Joins every line of [begin, end) that is ended by its CR LF; returns where the unfinished
  // rest begins.
  const char* lines_of(const char* begin, const char* end) {
    const char* line = begin;
    const char* chunk = begin;
    std::uint64_t lf_due = 0;  // an LF owed at the start of this stretch by a CR at the end of the last
    while (chunk < end) {
      const std::size_t valid = std::min<std::size_t>(64, static_cast<std::size_t>(end - chunk));
      const std::uint64_t in_range = valid == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << valid) - 1;
      Marks m = marks_of(chunk);
      m.cr &= in_range;
      m.special &= in_range;
      // Every special byte must be a CR with its LF right after it (an LF past the data is
      // looked at with the next block).
      const std::uint64_t lf = m.special & ~m.cr;
      if (lf != (((m.cr << 1) | lf_due) & in_range)) refuse("a 00h, 1Ah, lone CR or lone LF");
      lf_due = m.cr >> 63;
      for (std::uint64_t crs = m.cr; crs != 0; crs &= crs - 1) {
        const char* const cr = chunk + __builtin_ctzll(crs);
        if (cr + 1 >= end) return line;  // its LF is not here yet
        join_line(line, cr);
        line = cr + 2;
      }
      chunk += 64;
    }
    return line;
  }

  void finish_last_line(const char* begin, const char* end) {
    // What follows the last CR LF is a line without its line end.
    if (begin == end) return;
    for (const char* p = begin; p < end; ++p) {
      if (*p == '\r' || *p == '\n' || *p == 0 || *p == 0x1A) refuse("a lone CR or LF at the end");
    }
    join_line(begin, end);
  }

  // One line, [start, end) without its CR LF, with the CR LF of the line before in the two bytes
  // before it.
  inline void join_line(const char* start, const char* end) {
    const auto length = static_cast<std::size_t>(end - start);
    ++lines_;
    longest_line_ = std::max(longest_line_, length);
    if (lines_ <= 4) [[unlikely]] {
      first_lines(start, length);
      return;
    }
    // A continuation line gives its text from column 33; any other line begins a record, and
    // the CR LF before it ends the record before.
    const bool continuation = *start == ' ';
    const char* const from = continuation ? start + std::min<std::size_t>(length, 32) : start - 2;
    const auto n = static_cast<std::size_t>(end - from);
    char* const to = out_at_;
    std::size_t i = 0;
    do {
      copy32(to + i, from + i);
      i += 32;
    } while (i < n);
    out_at_ += n;
    record_ = continuation ? record_ + n : length;
    longest_record_ = std::max(longest_record_, record_);
    // A pass reads nine lines at most and ends at a line that begins a record.
    const bool pass_ends = !continuation || in_pass_ == 8;
    passes_ += pass_ends;
    in_pass_ = pass_ends ? 0 : in_pass_ + 1;
    if (out_at_ >= out_.block(written_) + kBlock) [[unlikely]] hand_over_output(false);
  }

  // The three header lines as they are, and the fourth, which begins the first record whatever
  // it begins with.
  void first_lines(const char* start, std::size_t length) {
    if (lines_ > 1) put_bytes("\r\n", 2);
    put_bytes(start, length);
    if (lines_ <= 3) headers_ += length;
    record_ = length;
  }

  void put_bytes(const char* p, std::size_t n) {
    std::memcpy(out_at_, p, n);
    out_at_ += n;
    if (out_at_ >= out_.block(written_) + kBlock) hand_over_output(false);
  }

  // Hands the output block over: a full 1 MiB of it, the bytes past that carried into the next;
  // at the end all of it, and an empty block after it.
  void hand_over_output(bool last) {
    char* const block = out_.block(written_);
    const auto fill = static_cast<std::size_t>(out_at_ - block);
    const std::size_t size = last ? fill : kBlock;
    out_.size(written_) = size;
    out_.filled(written_);
    ++written_;
    out_.wait_free(written_);
    char* const next = out_.block(written_);
    std::memcpy(next, block + size, fill - size);
    out_at_ = next + (fill - size);
    if (last) {
      out_.size(written_) = 0;
      out_.filled(written_);
    }
  }

  Ring& in_;
  Ring& out_;
  Progress& progress_;
  char* out_at_ = nullptr;
  std::uint32_t written_ = 0;  // the output block being filled
  std::uint64_t lines_ = 0;
  std::uint64_t passes_ = 0;
  std::uint32_t in_pass_ = 0;
  std::size_t record_ = 0;
  std::size_t longest_line_ = 0;
  std::size_t longest_record_ = 0;
  std::size_t headers_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 1) {
    (void)argv;
    std::fputs("usage: floor   (in a directory with DIR1 and no DIR2; writes DIR1.TXT)\n", stderr);
    return 2;
  }
  if (::access("DIR2", F_OK) == 0) refuse("a DIR2 beside it: the floor joins one listing");
  const int in_fd = ::open("DIR1", O_RDONLY | O_CLOEXEC);
  if (in_fd < 0) fail("DIR1", errno);
  const int out_fd = ::open("DIR1.TXT", O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (out_fd < 0) fail("DIR1.TXT", errno);
  struct stat st;
  if (::fstat(out_fd, &st) != 0) fail("DIR1.TXT", errno);
  const std::uint64_t old_length = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;

  Ring in(kCarryRoom + kBlock + kSlack);
  Ring out(kBlock + kCarryRoom + kSlack);
  Progress progress;
  std::thread reader([&] { read_all(in_fd, in); });
  std::thread writer([&] { write_blocks(out_fd, old_length, out); });
  std::thread printer([&] { progress.run(); });
  Joiner(in, out, progress).run();
  reader.join();
  writer.join();
  printer.join();
  if (::close(out_fd) != 0) fail("DIR1.TXT", errno);
  ::close(in_fd);
  return 0;
}
