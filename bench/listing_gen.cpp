/*
 * Builds an invented disc catalogue from nothing but a size and a seed. The block-wise
 * generate_listing puts the heading lines into one string, appends records to it until enough
 * bytes exist, and passes it to the sink whenever it reaches a mebibyte. Each choice in a record
 * is drawn from one shared Random, so adding, dropping or reordering a draw changes what the same
 * seed gives. The in-memory overload just collects the blocks.
 */
#include "bench/listing_gen.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace velnorak::bench {
namespace {

// splitmix64: small, fast, and the same sequence on every platform and library.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // 0 to n - 1.
  std::uint32_t below(std::size_t n) {
    // Scales the upper 32 random bits to the range without a division: 0x80000000 with n = 20
    // gives 10. n must fit in 32 bits.
    return static_cast<std::uint32_t>(((next() >> 32) * static_cast<std::uint64_t>(n)) >> 32);
  }

 private:
  std::uint64_t state_;
};

constexpr std::array<std::string_view, 20> kStems = {
    "ARK",  "CRUNCH", "DELBR", "LBREXT", "NULU", "QL", "UNARC", "TYPESQ", "MODEM", "KERMIT",
    "ZCPR", "BSTAM",  "DISK",  "SWEEP",  "MEX",  "PIP", "WS",   "DBASE",  "TURBO", "FORTH"};
constexpr std::array<std::string_view, 12> kExtensions = {
    "ARC", "LBR", "COM", "ASM", "DOC", "TXT", "AQM", "OBJ", "MAC", "HEX", "BAS", "Z80"};
constexpr std::array<std::string_view, 48> kWords = {
    "archive", "programme", "for",      "CP/M",     "unpacks",  "library",   "files",
    "version", "utility",   "source",   "code",     "the",      "and",       "of",
    "with",    "squeezed",  "crunched", "overlay",  "modem",    "serial",    "port",
    "latest",  "release",   "viewing",  "text",     "patch",    "remote",    "use",
    "disk",    "directory", "sorted",   "by",       "name",     "includes",  "manual",
    "(.LBR)",  "Z80",       "8080",     "assembly", "terminal", "emulation", "public",
    "domain",  "support",   "bug",      "fixes",    "from",     "contained"};

// A description of one to nine words, at most `max_length` characters.
void append_words(std::string& out, Random& rnd, std::size_t max_length) {
  const std::size_t start = out.size();
  const std::uint32_t count = 1 + rnd.below(9);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::string_view w = kWords[rnd.below(kWords.size())];
    // The + 1 counts the blank before the word: with 40 characters held and a limit of 45, a
    // five-letter word makes 46 and ends the description.
    if (out.size() - start + w.size() + 1 > max_length) break;
    if (i > 0) out += ' ';
    out += w;
  }
}

// Pads on the left, so 7 at width 2 with '0' gives 07; a number wider than width is kept whole.
void append_number(std::string& out, std::uint64_t value, std::size_t width, char pad) {
  char digits[24];
  const auto res = std::to_chars(digits, digits + sizeof digits, value);
  const auto n = static_cast<std::size_t>(res.ptr - digits);
  if (n < width) out.append(width - n, pad);
  out.append(digits, n);
}

void append_record(std::string& out, Random& rnd) {
  std::string name(kStems[rnd.below(kStems.size())]);
  if (rnd.below(2) == 0) append_number(name, rnd.below(100), 2, '0');
  // The padding below needs a name under 13 characters: eight here, the dot and a three-letter
  // extension make 12 at most.
  name.resize(std::min<std::size_t>(name.size(), 8));
  name += '.';
  name += kExtensions[rnd.below(kExtensions.size())];
  out += name;
  out.append(13 - name.size(), ' ');
  append_number(out, 128 + rnd.below(200000), 8, ' ');
  out += "  ";
  append_number(out, 1 + rnd.below(12), 2, '0');
  out += '-';
  append_number(out, 1 + rnd.below(28), 2, '0');
  out += '-';
  append_number(out, 80 + rnd.below(15), 2, '0');
  out += "  ";
  // One record in eight has no description, as in the real catalogues.
  if (rnd.below(8) != 0) append_words(out, rnd, 45);
  out += "\r\n";
  // Mostly none or a few continuation lines; now and then up to twelve.
  std::uint32_t continuations = rnd.below(4) == 0 ? 1 + rnd.below(3) : 0;
  // This draw replaces the one above, and may also give zero.
  if (rnd.below(32) == 0) continuations = rnd.below(13);
  for (std::uint32_t i = 0; i < continuations; ++i) {
    // The bar lands in column 32, so a tail taken from column 33 starts with a blank that keeps
    // the joined words apart.
    out.append(31, ' ');
    out += "| ";
    append_words(out, rnd, 45);
    out += "\r\n";
  }
}

}  // namespace

void generate_listing(std::uint64_t size, std::uint64_t seed,
                      const std::function<bool(std::string_view)>& sink) {
  Random rnd(seed);
  std::string block =
      "CP/M.  Generated catalogue.\r\n"
      "Benchmark collection, seed ";
  append_number(block, seed, 1, ' ');
  block +=
      "\r\n"
      "path: \\bench\r\n"
      "--------------------------------------\r\n"
      "Name           Size      Date    Description\r\n"
      "============ ========  ========  =====\r\n";
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  std::uint64_t handed = 0;
  // Counts bytes handed over plus those still held; a size of 0 gives the headings alone.
  while (handed + block.size() < size) {
    append_record(block, rnd);
    if (block.size() >= kBlock) {
      if (!sink(block)) return;
      handed += block.size();
      block.clear();
    }
  }
  // The remainder, which may be empty if the last record just filled a block.
  sink(block);
}

std::string generate_listing(std::uint64_t size, std::uint64_t seed) {
  std::string all;
  // The last record may overrun size, but by less than its own length: at most 13 lines of 80
  // bytes, 1040 in all.
  all.reserve(size + 4096);
  generate_listing(size, seed, [&](std::string_view b) {
    all.append(b);
    return true;
  });
  return all;
}

}  // namespace velnorak::bench
