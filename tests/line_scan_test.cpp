// The line rules' table, the block index and the scan against the plain byte-by-byte rule.
#include "runtime/line_scan.h"

#include "listings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace velnorak::line_scan {
namespace {

TEST(LineRules, EachSpecialByteDoesWhatItsEntrySays) {
  struct Case {
    char byte;
    Action action;
  };
  const Case cases[] = {
      {'\r', Action::end_line}, {'\n', Action::line_feed}, {'\0', Action::drop},
      {'\x1A', Action::end_data}, {'\t', Action::text},    {'\x1B', Action::text},
      {' ', Action::text},       {'A', Action::text},       {'\x7F', Action::text},
      {'\xFF', Action::text},    {'\x8D', Action::text},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kListing.action(c.byte), c.action) << static_cast<int>(c.byte);
    // A listing with Unix line ends differs in the LF alone.
    EXPECT_EQ(kUnixListing.action(c.byte), c.byte == '\n' ? Action::end_line_alone : c.action)
        << static_cast<int>(c.byte);
  }
  EXPECT_TRUE(takes_after(Action::end_line, '\n'));
  EXPECT_FALSE(takes_after(Action::end_line, '\r'));
  EXPECT_FALSE(takes_after(Action::end_line_alone, '\n'));
}

TEST(LineRules, TheFirstBytesTellWhichRulesReadTheListing) {
  struct Case {
    std::string bytes;
    bool all;  // no more bytes follow
    Verdict verdict;
  };
  const std::string window_of_text(kDecisionWindow, 'x');
  const Case cases[] = {
      {"A\r\nB\r\n", true, Verdict::listing},
      {"A\nB\n", true, Verdict::unix_listing},
      {"A\nB\r\n", true, Verdict::listing},  // one CR anywhere in the window
      {"A\nB", false, Verdict::undecided},   // more may come, a CR among it
      {"AB", true, Verdict::listing},        // no line end at all
      {"", true, Verdict::listing},
      {"A\nB\x1A\r", false, Verdict::unix_listing},  // the data ends before the CR
      {"A\x1A\n", false, Verdict::listing},          // and before the LF
      {std::string("A\0\nB", 4), true, Verdict::unix_listing},
      {"A\n" + window_of_text, false, Verdict::unix_listing},
      {"A\n" + window_of_text + "\r", false, Verdict::unix_listing},  // the CR is past the window
      {window_of_text + "\n", false, Verdict::listing},               // and so is the LF
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RulesTeller().look(c.bytes.data(), c.bytes.size(), c.all), c.verdict)
        << c.bytes.substr(0, 12);
    // The same bytes coming in two pieces: the first look decides, or waits for more, as the
    // bytes it has allow; the second gives the verdict of the whole.
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{2}, c.bytes.size() / 2,
                            c.bytes.size() > 0 ? c.bytes.size() - 1 : 0}) {
      if (cut > c.bytes.size()) continue;
      RulesTeller teller;
      const Verdict early = teller.look(c.bytes.data(), cut, false);
      EXPECT_EQ(early, RulesTeller().look(c.bytes.data(), cut, false))
          << c.bytes.substr(0, 12) << cut;
      if (early == Verdict::undecided) {
        EXPECT_EQ(teller.look(c.bytes.data(), c.bytes.size(), c.all), c.verdict)
            << c.bytes.substr(0, 12) << " cut at " << cut;
      } else {
        EXPECT_EQ(early, c.verdict) << c.bytes.substr(0, 12) << " cut at " << cut;
      }
    }
  }
}

// The plain rule: the bytes before the first 1Ah, at most the first kDecisionWindow of them, hold
// a LF whose byte before is not a CR.
bool plain_mix(const std::string& bytes) { return testing::model_mixed_line_ends(bytes); }

TEST(LineRules, MixedLineEndsAreALfWithoutACrBeforeItAmongTheFirstBytes) {
  const std::string window_of_crlf = [] {
    std::string w;
    while (w.size() < kDecisionWindow) w += "ABCDEF\r\n";
    return w.substr(0, kDecisionWindow);
  }();
  struct Case {
    std::string bytes;
    bool mixed;
  };
  const Case cases[] = {
      {"A\r\nB\r\n", false},
      {"A\nB\n", true},              // a Unix listing: every LF is one
      {"A\r\nB\nC\r\n", true},       // one line that lost its CR
      {"\nA\r\n", true},             // at the very start
      {"A\rB\r", false},              // CRs alone, no LF
      {"A\r\n\nB\r\n", true},        // a LF after a CR LF has no CR of its own
      {std::string("A\r\0\nB", 5), true},  // a 00h parts the CR from the LF
      {"A\r\nB\x1A\nC", false},       // past the end of the data
      {"", false},
      {window_of_crlf, false},
      {window_of_crlf + "\n", false},  // just past the window
      {window_of_crlf.substr(0, kDecisionWindow - 2) + "x\n", true},  // its last byte
      {window_of_crlf.substr(0, kDecisionWindow - 2) + "\r\n\n", false},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(plain_mix(c.bytes), c.mixed) << c.bytes.substr(0, 12);
    // Whole, and in pieces as reads may give them: a CR at the end of one piece and the LF at
    // the start of the next are one line end.
    for (std::size_t piece : {c.bytes.size(), std::size_t{1}, std::size_t{2}, std::size_t{7},
                              std::size_t{4096}}) {
      if (piece == 0) continue;
      LineEndMix mix;
      for (std::size_t at = 0; at < c.bytes.size(); at += piece) {
        mix.look(c.bytes.data() + at, std::min(piece, c.bytes.size() - at));
      }
      EXPECT_EQ(mix.mixed(), c.mixed) << c.bytes.substr(0, 12) << " in pieces of " << piece;
    }
  }
  // Once it is told, nothing more is looked at.
  LineEndMix mix;
  mix.look("A\nB", 3);
  EXPECT_FALSE(mix.looking());
  LineEndMix unmixed;
  unmixed.look(window_of_crlf.data(), window_of_crlf.size());
  EXPECT_FALSE(unmixed.looking());
  unmixed.look("\n", 1);
  EXPECT_FALSE(unmixed.mixed());
}

TEST(LineRules, MixedLineEndsAgreeWithThePlainRuleOnRandomBytes) {
  std::mt19937 rng(11);
  const char alphabet[] = {'a', '\r', '\n', '\0', '\x1A'};
  for (int k = 0; k < 400; ++k) {
    std::string bytes(rng() % 64, 'a');
    for (char& c : bytes) c = alphabet[rng() % (k % 2 == 0 ? 3 : sizeof alphabet)];
    const std::size_t piece = 1 + rng() % 5;
    LineEndMix mix;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      mix.look(bytes.data() + at, std::min(piece, bytes.size() - at));
    }
    EXPECT_EQ(mix.mixed(), plain_mix(bytes)) << ::testing::PrintToString(bytes);
  }
}

// Random blocks of every size around the index's word edges, with the bytes below 20h common.
std::vector<std::string> sample_blocks() {
  std::mt19937 rng(7);
  const char alphabet[] = {'a', ' ', '\r', '\n', '\0', '\x1A', '\t', '\x01', '\x1F', '\xC8'};
  std::vector<std::string> blocks;
  for (std::size_t n : {0u, 1u, 2u, 63u, 64u, 65u, 127u, 128u, 129u, 130u, 191u, 192u, 300u, 1000u}) {
    for (int k = 0; k < 8; ++k) {
      std::string b(n, 'x');
      for (char& c : b) c = alphabet[rng() % (k < 4 ? 2 : sizeof alphabet)];
      blocks.push_back(b);
    }
  }
  return blocks;
}

TEST(BlockIndex, MarksEveryByteBelowTwentyHexAndTheEnd) {
  for (const std::string& b : sample_blocks()) {
    std::vector<std::uint64_t> words(BlockIndex::words_for(b.size()), ~std::uint64_t{0});
    BlockIndex::make(b.data(), 0, b.size(), words.data());
    // A block read on after its first bytes, its index made again for the new ones only: the
    // same words as the index made afresh.
    for (std::size_t first : {std::size_t{1}, std::size_t{63}, std::size_t{64}, b.size() / 2}) {
      if (first > b.size()) continue;
      std::vector<std::uint64_t> grown(words.size(), ~std::uint64_t{0});
      BlockIndex::make(b.data(), 0, first, grown.data());
      BlockIndex::make(b.data(), first, b.size(), grown.data());
      ASSERT_TRUE(grown == words) << "size " << b.size() << " read on after " << first;
    }
    const BlockIndex index(words.data());
    for (std::size_t pos = 0; pos <= b.size(); ++pos) {
      std::size_t plain = pos;
      while (plain < b.size() && static_cast<unsigned char>(b[plain]) >= 0x20) ++plain;
      ASSERT_EQ(index.next_marked(pos), plain) << "size " << b.size() << " pos " << pos;
    }
  }
}

TEST(FindSpecial, StopsAtTheFirstByteThatIsNotTextAndNeverPastTheLimit) {
  for (const std::string& b : sample_blocks()) {
    std::vector<std::uint64_t> words(BlockIndex::words_for(b.size()));
    BlockIndex::make(b.data(), 0, b.size(), words.data());
    const BlockIndex index(words.data());
    for (std::size_t pos = 0; pos <= b.size(); ++pos) {
      for (std::size_t end : {b.size(), std::min(b.size(), pos + 5)}) {
        std::size_t plain = pos;
        while (plain < end && kListing.action(b[plain]) == Action::text) ++plain;
        ASSERT_EQ(find_special(b.data(), index, kListing, pos, end), plain)
            << "size " << b.size() << " pos " << pos << " end " << end;
      }
    }
  }
}

}  // namespace
}  // namespace velnorak::line_scan

namespace velnorak::line_scan {
namespace {

// Blocks of lines as listings have them (lengths around the longest common line, CR LF, CR
// alone, LF alone, tabs, 00h, the end of data), and dense ones whose marked bytes outnumber the
// list's room.
std::vector<std::string> line_blocks() {
  std::mt19937 rng(11);
  std::vector<std::string> blocks = sample_blocks();
  const char* ends[] = {"\r\n", "\r\n", "\r\n", "\r", "\n", "\n\n", "\r\r\n", "\x1A"};
  for (int k = 0; k < 40; ++k) {
    std::string b;
    while (b.size() < 3000) {
      const std::size_t length = rng() % 3 == 0 ? 250 + rng() % 10 : rng() % 90;
      for (std::size_t i = 0; i < length; ++i) {
        const auto r = static_cast<unsigned>(rng() % 200);
        b += r == 0 ? '\t' : r == 1 ? '\0' : static_cast<char>('a' + r % 26);
      }
      b += ends[rng() % (k % 4 == 0 ? std::size(ends) : std::size(ends) - 1)];
    }
    blocks.push_back(b);
  }
  blocks.push_back(std::string(2000, '\r'));
  std::string crlf;
  for (int i = 0; i < 800; ++i) crlf += i % 3 == 0 ? "ab\r\n" : "\r\n";
  blocks.push_back(crlf);
  return blocks;
}

constexpr std::size_t kLongest = 254;

// The walk takes the lines the rule gives, one after another, and stops where the rule finds
// no common line, or the data ends after one; past the list's room, and from the data's end on
// (where the list ends), it may stop sooner, never give another line.
TEST(LineWalk, TakesTheCommonLinesOfTheRuleAndStopsWhereItDoes) {
  for (const LineRules* rules : {&kListing, &kUnixListing}) {
    for (const std::string& b : line_blocks()) {
      std::vector<std::uint64_t> storage(LineIndex::bytes_for(b.size()) / 8 + 1, ~std::uint64_t{0});
      LineIndex::make(b.data(), 0, b.size(), storage.data());
      const LineIndex index(storage.data());
      const bool listed_all = index.listed_count() - 2 <= b.size() / 8;
      const std::size_t data_end = std::min(b.find('\x1A'), b.size());
      for (std::size_t start = 0; start < b.size(); start += 1 + start / 3) {
        const LineWalk walk{b.data(),      b.size(),       index.marks(),
                            rules,         index.listed(), index.listed_count(),
                            start,         LineIndex::walk_mask(*rules)};
        {
          // Out of step, the walk finds no line, whatever the position.
          WalkPlace none = kOutOfStep;
          FoundLine line;
          ASSERT_FALSE(next_common_line(walk, none, start, kLongest, line)) << "pos " << start;
          ASSERT_TRUE(out_of_step(none));
        }
        WalkPlace at = walk_place(walk, start);
        std::size_t pos = start;
        for (;;) {
          FoundLine plain;
          bool data_ends = false;
          const bool common = common_line_at(b.data(), b.size(), index.marks(), *rules, pos,
                                             kLongest, plain, data_ends) &&
                              !data_ends;
          const WalkPlace was = at;
          FoundLine line;
          const bool walked = next_common_line(walk, at, pos, kLongest, line);
          if (walked) {
            ASSERT_TRUE(common) << "size " << b.size() << " pos " << pos;
            ASSERT_EQ(line.start, plain.start) << "pos " << pos;
            ASSERT_EQ(line.size, plain.size) << "pos " << pos;
            ASSERT_EQ(line.next, plain.next) << "pos " << pos;
            // (Past the list, either of its two last entries.)
            ASSERT_EQ(*at.next_listed, *walk_place(walk, line.next).next_listed)
                << "the place is that of the line after it, pos " << pos;
            pos = line.next;
            continue;
          }
          ASSERT_EQ(at.next_listed, was.next_listed) << "a walk that stops stays";
          if (listed_all && pos < data_end) {
            ASSERT_FALSE(common) << "size " << b.size() << " pos " << pos;
          }
          break;
        }
      }
    }
  }
}

}  // namespace
}  // namespace velnorak::line_scan
