// The operations' fast branches against their plain ones: the built program and a build of it
// whose every operation takes its plain branch run on the same listings, and must leave the same
// converted file, standard output, standard error and exit status. The listings put the fast
// branches' edges where a difference would show: records that fill the channel's buffer to the
// byte or run past it once or more, records of a kilobyte and more, lines at the longest read
// without joins, passes of nine continuation lines and more, bytes that end the common lines
// (tab, 00h, a LF, the end of data), records across input blocks, and records that run out of
// string space; with CR LF and with Unix line ends; and with the disk filling up at every point
// of the output around those records.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "listings.h"
#include "platform/files.h"
#include "program_fixture.h"

namespace velnorak::testing {
namespace {

std::string letters(std::size_t n, std::uint32_t seed) {
  std::string s;
  std::uint64_t state = seed * 2654435761u + 7;
  for (std::size_t i = 0; i < n; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    s += static_cast<char>('A' + (state >> 33) % 26);
  }
  return s;
}

const std::string kHeader = "LISTING\r\nSHELF A\r\nCODE  NAME\r\n";

// A record's first line of `n` bytes, and a continuation line whose tail has `n` bytes.
std::string first_line(std::size_t n, std::uint32_t seed) { return "R" + letters(n - 1, seed); }
std::string continuation(std::size_t tail, std::uint32_t seed) {
  return " NOTE" + blanks(27) + letters(tail, seed);
}

// Records of every length from `from` to `to`, each once alone and once made of a first line
// and tails, so that their ends fall at every offset of the channel's buffer.
std::string records_of_lengths(std::size_t from, std::size_t to) {
  std::string out = kHeader;
  for (std::size_t n = from; n <= to; ++n) {
    const auto seed = static_cast<std::uint32_t>(n);
    out += first_line(n < 200 ? n : 200, seed) + "\r\n";
    for (std::size_t left = n < 200 ? 0 : n - 200; left > 0;) {
      const std::size_t tail = left < 150 ? left : 150;
      out += continuation(tail, seed + 1) + "\r\n";
      left -= tail;
    }
    out += first_line(n < 40 ? n : 40, seed + 2) + "\r\n";
    for (std::size_t left = n < 40 ? 0 : n - 40; left > 0;) {
      const std::size_t tail = left < 37 ? left : 37;
      out += continuation(tail, seed + 3) + "\r\n";
      left -= tail;
    }
  }
  return out;
}

// Lines of 250 to 260 bytes, first lines and continuation lines.
std::string longest_lines() {
  std::string out = kHeader;
  for (std::size_t n = 250; n <= 260; ++n) {
    out += first_line(n, static_cast<std::uint32_t>(n)) + "\r\n";
    out += continuation(n - 32, static_cast<std::uint32_t>(n) + 1) + "\r\n";
    out += first_line(20, 3) + "\r\n";
  }
  return out;
}

// Records of 0 to 25 continuation lines, some adding nothing.
std::string long_passes() {
  std::string out = kHeader;
  for (std::uint32_t k = 0; k <= 25; ++k) {
    out += first_line(30, k) + "\r\n";
    for (std::uint32_t c = 0; c < k; ++c) {
      out += (c % 3 == 0 ? " short\r\n" : continuation(10 + c, k * 31 + c) + "\r\n");
    }
  }
  return out;
}

// The bytes that end the common lines, now and then among ordinary records.
std::string breaking_bytes() {
  using namespace std::string_literals;
  const std::string kOdd[] = {"\tTAB IN FRONT"s, "A TAB\tINSIDE"s, "A ZERO\0INSIDE"s,
                              "A LF\nINSIDE"s,  " \tCONTINUED"s,  ""s,
                              " "s,              "LONE CR\rAFTER"s};
  std::string out = kHeader;
  for (std::uint32_t k = 0; k < 200; ++k) {
    out += first_line(20 + k % 50, k) + "\r\n";
    if (k % 3 == 0) out += continuation(k % 40, k) + "\r\n";
    if (k % 7 == 0) out += kOdd[k / 7 % std::size(kOdd)] + "\r\n";
  }
  return out;
}

// The records of a listing again and again after its header, until it holds `size` bytes.
std::string repeated(const std::string& listing, std::size_t size) {
  const std::string records = listing.substr(kHeader.size());
  std::string out = kHeader;
  while (out.size() < size) out += records;
  return out;
}

// A record whose tails grow until the string space runs out.
std::string record_out_of_string_space() {
  std::string out = kHeader + first_line(60, 1) + "\r\n";
  for (std::uint32_t k = 0; k < 400; ++k) out += continuation(200, k) + "\r\n";
  return out;
}

// Record-start lines far longer than a common line, each followed by a short record: the line
// read byte by byte is still held when the next pass begins, beside the record that is the same
// line, so the two together leave the string space room for only one more copy.
std::string long_first_lines() {
  std::string out = kHeader + "R\r\n";
  for (const std::size_t n : {std::size_t{19000}, std::size_t{20043}, std::size_t{29809}}) {
    out += std::string(n, 'W') + "\r\nE\r\n";
  }
  return out;
}

struct ListingCase {
  const char* name;
  std::function<std::string()> make;
};

const ListingCase kListings[] = {
    {"records filling the buffer to the byte", [] { return records_of_lengths(500, 530); }},
    {"records of a kilobyte and more", [] { return records_of_lengths(1010, 1040); }},
    {"records of two and more write-outs", [] { return records_of_lengths(1530, 1545); }},
    {"lines at the longest read without joins", longest_lines},
    {"passes of nine continuation lines and more", long_passes},
    {"bytes that end the common lines", breaking_bytes},
    {"records across input blocks", [] { return generated_listing(700 * 1024, 11); }},
    {"a record that runs out of string space", record_out_of_string_space},
    {"long record-start lines before short ones", long_first_lines},
    {"the end of data after a record", [] { return records_of_lengths(1, 40) + "\x1A" + "AFTER\r\n"; }},
    {"no line end at the end", [] { return records_of_lengths(1, 40) + "LAST"; }},
};

struct Outcome {
  RunResult result;
  std::string converted;
};

Outcome run_in(const std::string& listing, const RunOptions& options) {
  ScratchDir dir;
  dir.write("DIR1", listing);
  Outcome o;
  o.result = dir.run(options);
  if (dir.exists("DIR1.TXT")) o.converted = dir.read("DIR1.TXT");
  return o;
}

void expect_same(const Outcome& made, const Outcome& reference, const std::string& what) {
  EXPECT_EQ(made.result.exit_status, reference.result.exit_status) << what;
  EXPECT_EQ(made.result.err, reference.result.err) << what;
  EXPECT_TRUE(made.result.out == reference.result.out) << what << ": standard output differs";
  EXPECT_TRUE(made.converted == reference.converted) << what << ": converted file differs";
}

// The program as built, with the operations' fast branches, and with their plain branches: alike.
void expect_same(const std::string& listing, RunOptions options, const std::string& what) {
  const Outcome fast = run_in(listing, options);
  options.program = VELNORAK_PLAIN_BRANCHES;
  const Outcome plain = run_in(listing, options);
  expect_same(fast, plain, what);
}

TEST(FastBranches, ConvertAsThePlainBranchesDo) {
  for (const ListingCase& k : kListings) {
    const std::string listing = k.make();
    expect_same(listing, {}, k.name);
    expect_same(without_crs(listing), {}, std::string(k.name) + ", Unix line ends");
    // Long enough for the disk layer's blocks to fill up more than once.
    expect_same(repeated(listing, 3 * platform::DiskFile::kWriteGather), {},
                std::string(k.name) + ", repeated");
  }
  // The model agrees with them where the string space holds.
  ScratchDir dir;
  const std::string listing = records_of_lengths(500, 530);
  dir.write("DIR1", listing);
  ASSERT_EQ(dir.run().exit_status, 0);
  EXPECT_TRUE(dir.read("DIR1.TXT") == model_conversion(listing));
}

TEST(FastBranches, ConvertALongRecordStartLineBeforeAnother) {
  // The smallest listing that once ran out of string space where the plain rules convert it.
  const std::string listing =
      "H1\r\nH2\r\nH3\r\nR\r\n" + std::string(20043, 'W') + "\r\nE\r\n";
  for (const std::string& l : {listing, without_crs(listing)}) {
    ScratchDir dir;
    dir.write("DIR1", l);
    const RunResult r = dir.run();
    EXPECT_EQ(r.exit_status, 0) << r.err;
    ASSERT_TRUE(dir.exists("DIR1.TXT"));
    EXPECT_TRUE(dir.read("DIR1.TXT") == model_conversion(listing)) << l.size() << " bytes";
  }
}

TEST(FastBranches, FailAsThePlainBranchesDoWhenTheDiskFillsUp) {
  // The disk layer writes the channel's buffers a large block at a time: the disk is full at the
  // start, and just before, at and after the ends of the first blocks, so that the write-out
  // that fails is that of records of every shape the listings hold.
  constexpr long kBlock = static_cast<long>(platform::DiskFile::kWriteGather);
  const std::vector<long> limits = {0,          1000,       kBlock - 1,     kBlock,
                                    kBlock + 1, kBlock + 300, 2 * kBlock - 1, 2 * kBlock + 1};
  for (const ListingCase& k : kListings) {
    const std::string listing = repeated(k.make(), 3 * static_cast<std::size_t>(kBlock));
    for (const long limit : limits) {
      RunOptions options;
      options.file_size_limit = limit;
      expect_same(listing, options, std::string(k.name) + ", disk full at " + std::to_string(limit));
    }
  }
}

}  // namespace
}  // namespace velnorak::testing
