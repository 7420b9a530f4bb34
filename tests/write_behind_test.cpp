// Output written behind the program: where a failed or short write is told, that nothing is
// written after it, the cut of an output file's old contents, and the order of errors that the
// channels keep when writes go on behind them. Each case runs with the writer thread and with the
// writes made in the caller's thread, as when the host refuses the thread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fault_file_system.h"
#include "memory_file_system.h"
#include "platform/files.h"
#include "raises.h"
#include "runtime/channels.h"

namespace velnorak::testing {
namespace {

using platform::DiskFile;
using platform::FileKind;
using Outcome = DiskFile::WriteOutcome;

constexpr std::size_t kUnit = 512;
constexpr std::size_t kBlock = DiskFile::kWriteGather;
constexpr std::size_t kUnitsPerBlock = kBlock / kUnit;
static_assert(kBlock % kUnit == 0);

// The bytes of unit `i`: different for every unit, so that a file holding the units out of turn
// or doubled cannot pass for a prefix.
std::string unit_bytes(std::size_t i) {
  std::string s(kUnit, static_cast<char>('a' + i % 26));
  const std::string number = std::to_string(i) + "\r\n";
  s.replace(kUnit - number.size(), number.size(), number);
  return s;
}

// An output file on a fault-injecting file system over memory.
struct OutputFile {
  explicit OutputFile(bool behind, std::optional<std::string> old = std::nullopt) : fs(memory) {
    memory.allow_writes_from_any_thread(behind);
    if (old) memory.add("OUT", *old);
  }

  // The file opened on the disk layer, told of its old contents as the channels tell it.
  std::unique_ptr<DiskFile> open() {
    const platform::SysResult opened =
        memory.exists("OUT") ? fs.open("/mem/OUT", true) : fs.create("/mem/OUT");
    EXPECT_TRUE(opened.ok());
    const int fd = static_cast<int>(opened.value);
    FileKind kind = FileKind::other;
    const platform::SysResult k = fs.kind(fd, kind);
    std::optional<DiskFile> made = DiskFile::make(fs, fd, kind, true, kUnit);
    EXPECT_TRUE(made.has_value());
    auto file = std::make_unique<DiskFile>(std::move(*made));
    if (k.value > 0) file->replace_old_contents(static_cast<std::uint64_t>(k.value));
    return file;
  }

  MemoryFileSystem memory;
  FaultFileSystem fs;
};

// Where each unit's commit, and the flush after the last, told a failure.
struct Told {
  std::optional<std::size_t> at_unit;  // the commit of this unit told it
  bool at_flush = false;
  DiskFile::WriteResult result;
};

// Commits `units` units and flushes; what was told where. Every unit is committed whatever the
// outcomes, as a program that goes on writing would.
Told write_units(DiskFile& file, std::size_t units, std::string& committed) {
  Told told;
  for (std::size_t i = 0; i < units; ++i) {
    const std::string bytes = unit_bytes(i);
    std::copy(bytes.begin(), bytes.end(), file.gather_space().data());
    committed += bytes;
    const DiskFile::WriteResult r = file.commit(kUnit);
    if (r.outcome != Outcome::stored) {
      EXPECT_FALSE(told.at_unit || told.at_flush) << "a failure is told once; again at unit " << i;
      told.at_unit = i;
      told.result = r;
    }
  }
  const DiskFile::WriteResult r = file.flush();
  if (r.outcome != Outcome::stored) {
    EXPECT_FALSE(told.at_unit) << "a failure is told once; again at the flush";
    told.at_flush = true;
    told.result = r;
  }
  return told;
}

// The commit that hands block `b` over to the disk.
constexpr std::size_t handing_over(std::size_t b) { return (b + 1) * kUnitsPerBlock - 1; }

struct WriteCase {
  const char* name;
  std::size_t units;                 // committed, then flushed
  std::optional<Fault> fault;
  // Where the failure is told: the commit of this unit (nullopt: the flush), written behind and
  // written in the caller's thread.
  std::optional<std::size_t> told_behind;
  std::optional<std::size_t> told_in_caller;
  Outcome outcome;
  int error;
  std::size_t stored;  // bytes the file holds: a prefix of those committed
  int writes;          // system writes made, the failing ones included
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

// A block written behind is taken back two hand-overs later, when its slot comes round again:
// its failure is told there. In the caller's thread the write is made, and told, at its own
// hand-over.
static_assert(DiskFile::kWriteBehindBlocks == 2, "the table's places assume a ring of two");
const WriteCase kWriteCases[] = {
    {"AllStored", 3 * kUnitsPerBlock + 5, std::nullopt, std::nullopt, std::nullopt,
     Outcome::stored, 0, (3 * kUnitsPerBlock + 5) * kUnit, 4},
    {"FirstBlockRefused", 4 * kUnitsPerBlock, Fault{Call::write, 1, EIO}, handing_over(2),
     handing_over(0), Outcome::refused, EIO, 0, 1},
    {"SecondBlockRefused", 5 * kUnitsPerBlock + 7, Fault{Call::write, 2, EACCES},
     handing_over(3), handing_over(1), Outcome::refused, EACCES, kBlock, 2},
    {"RefusedNearTheEndIsToldAtTheFlush", 2 * kUnitsPerBlock + 3, Fault{Call::write, 2, EIO},
     std::nullopt, handing_over(1), Outcome::refused, EIO, kBlock, 2},
    {"LastPartialBlockRefusedAtTheFlush", kUnitsPerBlock + 9, Fault{Call::write, 2, EIO},
     std::nullopt, std::nullopt, Outcome::refused, EIO, kBlock, 2},
    // Half of the block stored; the write of the rest finds the disk full.
    {"ShortWriteKeepsWhatFitted", 4 * kUnitsPerBlock + 1, Fault{Call::write, 2, 0, true},
     handing_over(3), handing_over(1), Outcome::short_write, ENOSPC, kBlock + kBlock / 2, 3},
};

class WrittenBehind : public ::testing::TestWithParam<std::tuple<WriteCase, bool>> {};

TEST_P(WrittenBehind, AFailureIsToldOnceWhereItsBlockComesBackAndNothingIsWrittenAfterIt) {
  const auto& [c, behind] = GetParam();
  OutputFile out(behind);
  if (c.fault) out.fs.inject(*c.fault);
  std::string committed;
  {
    auto file = out.open();
    const Told told = write_units(*file, c.units, committed);
    const std::optional<std::size_t> expected_at = behind ? c.told_behind : c.told_in_caller;
    if (c.outcome == Outcome::stored) {
      EXPECT_FALSE(told.at_unit || told.at_flush);
    } else {
      EXPECT_EQ(told.at_unit, expected_at);
      EXPECT_EQ(told.at_flush, !expected_at.has_value());
      EXPECT_EQ(told.result.outcome, c.outcome);
      EXPECT_EQ(told.result.error, c.error);
    }
    EXPECT_TRUE(file->close().ok());
  }
  EXPECT_EQ(out.fs.calls(Call::write), c.writes) << "nothing is written after a failure";
  const std::string held = out.memory.contents("OUT");
  EXPECT_EQ(held.size(), c.stored);
  EXPECT_TRUE(held == committed.substr(0, c.stored)) << "the file holds a prefix of its bytes";
}

INSTANTIATE_TEST_SUITE_P(
    Writes, WrittenBehind, ::testing::Combine(::testing::ValuesIn(kWriteCases), ::testing::Bool()),
    [](const ::testing::TestParamInfo<WrittenBehind::ParamType>& param_info) {
      return std::string(std::get<0>(param_info.param).name) +
             (std::get<1>(param_info.param) ? "_Behind" : "_InTheCallersThread");
    });

// The cut of the old contents, made with the first write.
struct CutCase {
  const char* name;
  std::optional<std::string> old;  // the file before; nullopt: none, it is created
  std::size_t units;               // written over it, then flushed
  std::optional<Fault> fault;
  const char* calls;               // the system writes (w) and cuts (c) in order, failing ones too
  std::optional<Outcome> told;     // the failure told (at a commit or the flush)
  std::size_t stored = 0;          // new bytes the file holds
  bool old_after = false;          // and after them the old file's bytes past them
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

const std::string kLongOld(3 * kBlock + 100, 'o');
constexpr std::size_t kFirst = DiskFile::kFirstOverOld;
static_assert(kFirst % kUnit == 0 && kFirst < kBlock);

const CutCase kCutCases[] = {
    // Only the first bytes go over the old contents and the cut follows them, then the rest of
    // the block; no cut after.
    {"LongerOldFileEndsWithExactlyTheNewOutput", kLongOld, 2 * kUnitsPerBlock + 3, std::nullopt,
     "wcwww", std::nullopt, (2 * kUnitsPerBlock + 3) * kUnit},
    // The first page covers the old contents: no cut is needed, nor a write of its own.
    {"ShorterOldFileIsWrittenOverWithoutACut", std::string(1000, 'o'), kUnitsPerBlock + 2,
     std::nullopt, "ww", std::nullopt, (kUnitsPerBlock + 2) * kUnit},
    {"OldFileOfMoreThanAPageIsCutAfterItsFirstPage", std::string(kFirst + 1, 'o'),
     kUnitsPerBlock + 2, std::nullopt, "wcww", std::nullopt, (kUnitsPerBlock + 2) * kUnit},
    {"OldFileLongerThanTheOnlyWriteIsCutAfterIt", std::string(3000, 'o'), 2, std::nullopt, "wc",
     std::nullopt, 2 * kUnit},
    {"OldFileClosedWithoutAWriteBecomesEmpty", std::string(1000, 'o'), 0, std::nullopt, "c",
     std::nullopt, 0},
    {"EmptyOldFileIsNotCut", std::string(), kUnitsPerBlock + 2, std::nullopt, "ww", std::nullopt,
     (kUnitsPerBlock + 2) * kUnit},
    {"NewFileIsNotCut", std::nullopt, 3, std::nullopt, "w", std::nullopt, 3 * kUnit},
    // A cut that fails after the write is told as the write's failure: the file holds the bytes
    // written and the old ones after them, and nothing more is written.
    {"FailedCutIsToldAfterTheWriteAndNothingMoreIsWritten", kLongOld, 3 * kUnitsPerBlock,
     Fault{Call::truncate, 1, EIO}, "wc", Outcome::refused, kFirst, true},
    // A write that fails is followed by the cut all the same, to what it stored.
    {"RefusedFirstWriteLeavesAnEmptyFile", kLongOld, 3 * kUnitsPerBlock,
     Fault{Call::write, 1, EIO}, "wc", Outcome::refused, 0},
    {"ShortFirstWriteLeavesWhatFitted", kLongOld, 3 * kUnitsPerBlock,
     Fault{Call::write, 1, 0, true}, "wwc", Outcome::short_write, kFirst / 2},
    // The rest of the block, after the cut, finds the disk full: no second cut.
    {"ShortWriteAfterTheCutLeavesWhatFitted", kLongOld, 3 * kUnitsPerBlock,
     Fault{Call::write, 2, 0, true}, "wcww", Outcome::short_write, kFirst + (kBlock - kFirst) / 2},
};

class OldContents : public ::testing::TestWithParam<std::tuple<CutCase, bool>> {};

TEST_P(OldContents, AreCutWithTheFirstWriteSoThatTheFileHoldsOnlyNewBytes) {
  const auto& [c, behind] = GetParam();
  OutputFile out(behind, c.old);
  if (c.fault) out.fs.inject(*c.fault);
  std::string committed;
  {
    auto file = out.open();
    const Told told = write_units(*file, c.units, committed);
    if (c.told) {
      EXPECT_TRUE(told.at_unit || told.at_flush);
      EXPECT_EQ(told.result.outcome, *c.told);
    } else {
      EXPECT_FALSE(told.at_unit || told.at_flush);
    }
    EXPECT_TRUE(file->close().ok());
  }
  std::string calls;
  for (const TraceEntry& e : out.fs.trace()) {
    if (e.call == Call::write) calls += 'w';
    if (e.call == Call::truncate) calls += 'c';
  }
  EXPECT_EQ(calls, c.calls);
  const std::string held = out.memory.contents("OUT");
  const std::string expected =
      committed.substr(0, c.stored) + (c.old_after ? c.old->substr(c.stored) : std::string());
  EXPECT_EQ(held.size(), expected.size());
  EXPECT_TRUE(held == expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, OldContents, ::testing::Combine(::testing::ValuesIn(kCutCases), ::testing::Bool()),
    [](const ::testing::TestParamInfo<OldContents::ParamType>& param_info) {
      return std::string(std::get<0>(param_info.param).name) +
             (std::get<1>(param_info.param) ? "_Behind" : "_InTheCallersThread");
    });

// ---- Through the channels ----------------------------------------------------------------

// A line that fills a channel buffer write-out exactly (with its CR LF), so that a count of
// lines is a count of write-outs.
const std::string kLine(kChannelBufferSize - 2, 'w');

class ChannelsWriteBehind : public ::testing::TestWithParam<bool> {
 protected:
  ChannelsWriteBehind() : fs_(memory_) { memory_.allow_writes_from_any_thread(GetParam()); }
  void write_lines(Channels& ch, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(error_of([&] { ch.write_line(2, kLine); }), err::kNone);
  }
  MemoryFileSystem memory_;
  FaultFileSystem fs_;
};

// One block's write-outs and one more: the first block is on its way to the disk.
constexpr std::size_t kPastOneBlock = kUnitsPerBlock + 1;

TEST_P(ChannelsWriteBehind, AWriteFailureComesBeforeAnyOtherErrorAndIsRaisedOnce) {
  struct Case {
    const char* what;
    Fault fault;
    ErrorCode raised;
    bool still_open;
  };
  const Case cases[] = {
      {"a refused write", Fault{Call::write, 1, EIO}, err::kDeviceIoError, true},
      {"a short write", Fault{Call::write, 1, 0, true}, err::kDiskFull, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryFileSystem memory;
    memory.allow_writes_from_any_thread(GetParam());
    FaultFileSystem fs(memory);
    fs.inject(c.fault);
    Channels ch(fs);
    ch.open("OUT", 2, kDefaultRecordLength, kModeOutput);
    std::size_t lines = 0;
    ErrorCode code = err::kNone;
    // In the caller's thread the failing write is made, and raised, by the write-out that
    // fills the block; written behind, it is raised by a later operation.
    while (code == err::kNone && lines < kPastOneBlock) {
      code = error_of([&] { ch.write_line(2, kLine); });
      ++lines;
    }
    if (!GetParam()) {
      EXPECT_EQ(code, c.raised);
      EXPECT_EQ(lines, kUnitsPerBlock + 1) << "the write-out after the one that filled the block";
    } else {
      ASSERT_EQ(code, err::kNone);
      // Any other error: the write's failure is raised in its place.
      StringValue s;
      EXPECT_EQ(error_of([&] { ch.read_line(7, s); }), c.raised);
    }
    EXPECT_EQ(ch.is_open(2), c.still_open);
    StringValue s;
    EXPECT_EQ(error_of([&] { ch.read_line(7, s); }), err::kBadFileNameOrNumber)
        << "raised once; then the other error is the one raised";
    if (c.still_open) {
      EXPECT_EQ(error_of([&] { ch.write_line(2, kLine); }), err::kNone);
      EXPECT_EQ(error_of([&] { ch.close(2); }), err::kNone) << "told already";
    }
    EXPECT_EQ(fs.calls(Call::write), c.fault.short_write ? 2 : 1) << "nothing written after it";
    const std::string held = memory.contents("OUT");
    EXPECT_EQ(held.size(), c.fault.short_write ? kBlock / 2 : 0u);
  }
}

TEST_P(ChannelsWriteBehind, AFailureNotYetRaisedIsRaisedByTheClose) {
  fs_.inject(Fault{Call::write, 1, EIO});
  Channels ch(fs_);
  ch.open("OUT", 2, kDefaultRecordLength, kModeOutput);
  if (GetParam()) {
    write_lines(ch, kPastOneBlock);
    EXPECT_EQ(error_of([&] { ch.close(2); }), err::kDeviceIoError);
  } else {
    write_lines(ch, kUnitsPerBlock);
    EXPECT_EQ(error_of([&] { ch.write_line(2, kLine); }), err::kDeviceIoError);
    EXPECT_EQ(error_of([&] { ch.close(2); }), err::kNone);
  }
  EXPECT_FALSE(ch.is_open(2));
  EXPECT_EQ(fs_.calls(Call::write), 1);
  EXPECT_EQ(memory_.contents("OUT"), "");
}

TEST_P(ChannelsWriteBehind, ErrorsWithNoWriteFailureAreRaisedAsThey) {
  Channels ch(fs_);
  ch.open("OUT", 2, kDefaultRecordLength, kModeOutput);
  write_lines(ch, kPastOneBlock);
  StringValue s;
  EXPECT_EQ(error_of([&] { ch.read_line(2, s); }), err::kInputPastEndOfFile);
  EXPECT_EQ(error_of([&] { ch.close(2); }), err::kNone);
  std::string expected;
  for (std::size_t i = 0; i < kPastOneBlock; ++i) expected += kLine + "\r\n";
  EXPECT_TRUE(memory_.contents("OUT") == expected);
}

TEST_P(ChannelsWriteBehind, AnEmptyOldFileIsNotCutALongerOneEndsWithTheNewLines) {
  memory_.add("EMPTY", "");
  memory_.add("LONG", std::string(3 * kBlock, 'o'));
  Channels ch(fs_);
  for (const char* name : {"EMPTY", "LONG"}) {
    ch.open(name, 2, kDefaultRecordLength, kModeOutput);
    write_lines(ch, kPastOneBlock);
    ch.close(2);
  }
  std::string expected;
  for (std::size_t i = 0; i < kPastOneBlock; ++i) expected += kLine + "\r\n";
  EXPECT_TRUE(memory_.contents("EMPTY") == expected);
  EXPECT_TRUE(memory_.contents("LONG") == expected);
  EXPECT_EQ(fs_.calls(Call::truncate), 1) << "only the longer file is cut";
}

INSTANTIATE_TEST_SUITE_P(Threads, ChannelsWriteBehind, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                           return param_info.param ? "Behind" : "InTheCallersThread";
                         });

// A pipe as the output file: written, never cut.
TEST(ChannelsOutput, APipeIsWrittenNeverCut) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velnorak-wb-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl;
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  ASSERT_EQ(::mkfifo((dir + "/PIPE").c_str(), 0600), 0);
  std::string got;
  std::thread reader([&] {
    const int fd = ::open((dir + "/PIPE").c_str(), O_RDONLY);
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
  });
  FaultFileSystem fs;
  std::string expected;
  const ErrorCode code = error_of([&] {
    Channels ch(fs);
    ch.open("PIPE", 2, kDefaultRecordLength, kModeOutput);
    for (std::size_t i = 0; i < 3 * kUnitsPerBlock; ++i) {
      ch.write_line(2, kLine);
      expected += kLine + "\r\n";
    }
    ch.close(2);
  });
  reader.join();
  EXPECT_EQ(code, err::kNone);
  std::filesystem::current_path(previous);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(fs.calls(Call::truncate), 0);
  EXPECT_TRUE(got == expected) << got.size() << " bytes";
}

// A block read on a few bytes at a time, as a reader that must see a stretch of the listing
// before it takes any (the first 64 KiB tell the line rules) reads a slow pipe: the companion of
// the block is made when it is asked for, of all the bytes then in the block, and not at each
// read (which made the time of such a look grow with the square of its length).
struct CountedCompanion {
  static inline int makes = 0;
  static inline std::size_t last_n = 0;
  static std::size_t bytes_for(std::size_t block_size) { return block_size; }
  static void make(const char* block, std::size_t, std::size_t n, void* storage) {
    ++makes;
    last_n = n;
    std::memcpy(storage, block, n);
  }
};

TEST(BlockCompanion, IsMadeWhenAskedForOfEveryByteTheBlockHoldsNotAtEachReadOn) {
  MemoryFileSystem memory;
  std::string listing;
  for (int i = 0; listing.size() < 3000; ++i) listing += "line " + std::to_string(i) + "\r\n";
  memory.add("IN", listing);
  FaultFileSystem fs(memory);
  fs.limit_reads(3);
  const platform::SysResult opened = fs.open("/mem/IN", false);
  ASSERT_TRUE(opened.ok());
  const platform::BlockCompanion companion{CountedCompanion::bytes_for, CountedCompanion::make};
  std::optional<DiskFile> made =
      DiskFile::make(fs, static_cast<int>(opened.value), FileKind::other, false, 4096, &companion);
  ASSERT_TRUE(made.has_value());
  CountedCompanion::makes = 0;
  ASSERT_EQ(made->refill().value, 3);
  EXPECT_EQ(CountedCompanion::makes, 1);  // a block read afresh comes with its companion
  while (made->read_more().value > 0) {
  }
  ASSERT_EQ(made->filled(), listing.size());
  EXPECT_EQ(CountedCompanion::makes, 1) << "made at a read on";
  const char* const storage = static_cast<const char*>(made->companion());
  EXPECT_EQ(CountedCompanion::makes, 2);
  EXPECT_EQ(CountedCompanion::last_n, listing.size());
  EXPECT_EQ(std::string(storage, listing.size()), listing);
  made->companion();
  EXPECT_EQ(CountedCompanion::makes, 2) << "made again with nothing read since";
  // A block read afresh brings its own companion again, and owes none.
  made->take(made->filled());
  EXPECT_EQ(made->refill().value, 0);
  made->companion();
  EXPECT_EQ(CountedCompanion::makes, 3);
}

}  // namespace
}  // namespace velnorak::testing
