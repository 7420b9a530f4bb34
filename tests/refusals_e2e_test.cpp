// End to end: the built program when the host refuses it a thread or memory. A refused helper
// thread costs nothing but speed; memory refused ends the run with "Out of memory" and its
// failure line; the process never ends by a signal.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "listings.h"
#include "program_fixture.h"
#include "runtime/string_store.h"

namespace velnorak::testing {
namespace {

// Two listings, the first far larger than one disk block, so that reading it would want the
// read-ahead thread and the larger blocks.
struct Batch {
  std::vector<std::string> listings;
  void write_into(const ScratchDir& dir) const {
    for (std::size_t i = 0; i < listings.size(); ++i) {
      dir.write("DIR" + std::to_string(i + 1), listings[i]);
    }
  }
};

const Batch& two_listings() {
  static const Batch batch{{generated_listing(3'000'000, 17), generated_listing(200'000, 18)}};
  return batch;
}

// What went wrong with `run` of `batch`, if anything: a run either converts every listing or ends
// with status 1 and the line for "Out of memory", every listing before the failing one converted
// completely and nothing after it begun.
std::vector<std::string> check_run(const Batch& batch, const ScratchDir& dir, const RunResult& run) {
  std::vector<std::string> wrong;
  if (run.signal != 0) {
    wrong.push_back("ended by signal " + std::to_string(run.signal));
    return wrong;
  }
  std::size_t converted = batch.listings.size();
  if (run.exit_status == 1) {
    const std::string tail = ": Out of memory (error 7)\n";
    if (!run.err.ends_with(tail) || run.err.find('\n') + 1 != run.err.size()) {
      wrong.push_back("status 1 with standard error \"" + run.err + "\"");
    }
    // The failing file, when the run had begun one; before that, nothing is written.
    converted = 0;
    for (std::size_t n = 1; n <= batch.listings.size(); ++n) {
      if (run.err == failure_line(static_cast<int>(n), "Out of memory", 7)) converted = n - 1;
    }
  } else if (run.exit_status != 0) {
    wrong.push_back("exit status " + std::to_string(run.exit_status) + ", standard error \"" +
                    run.err + "\"");
    return wrong;
  } else if (!run.err.empty()) {
    wrong.push_back("status 0 with standard error \"" + run.err + "\"");
  }
  for (std::size_t i = 0; i < converted; ++i) {
    const std::string name = "DIR" + std::to_string(i + 1) + ".TXT";
    if (!dir.exists(name) || dir.read(name) != model_conversion(batch.listings[i])) {
      wrong.push_back(name + " is not the complete conversion");
    }
  }
  for (std::size_t i = converted + 1; i < batch.listings.size(); ++i) {
    const std::string name = "DIR" + std::to_string(i + 1) + ".TXT";
    if (dir.exists(name)) wrong.push_back(name + " was begun after the failure");
  }
  return wrong;
}

TEST(HostRefusals, NoThreadForReadingAheadIsNoFailure) {
  if (kProgramSanitized) GTEST_SKIP() << "the sanitizers' run-time makes threads of its own";
  ScratchDir free_dir;
  two_listings().write_into(free_dir);
  const RunResult free_run = free_dir.run();

  ScratchDir dir;
  two_listings().write_into(dir);
  RunOptions options;
  options.as_nobody = true;   // the limit holds only for an unprivileged user
  options.process_limit = 1;  // the program itself: no room for a second thread
  const RunResult run = dir.run(options);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  for (const std::string& what : check_run(two_listings(), dir, run)) ADD_FAILURE() << what;
  EXPECT_TRUE(run.out == free_run.out) << "the transcript differs from a run with threads";
}

// The smallest address space, in KiB, in which `options` (with its limit set here) ends with
// status 0; -1 when not even 256 MiB will do.
long smallest_limit_kib(RunOptions options) {
  ScratchDir dir;
  auto ends_well = [&](long kib) {
    options.address_space_limit = kib * 1024;
    return dir.run(options).exit_status == 0;
  };
  long low = 256, high = 256 * 1024;  // fails, ends well
  if (!ends_well(high)) return -1;
  while (high - low > 4) {
    const long mid = (low + high) / 2;
    (ends_well(mid) ? high : low) = mid;
  }
  return high;
}

// The smallest address space, in KiB, in which the program loads and answers --version: the
// sweep starts there, as a smaller one fails before the program has its first say.
long smallest_loading_limit_kib() {
  RunOptions options;
  options.args = {"--version"};
  return smallest_limit_kib(options);
}

// The address space a run reserves for its strings as it starts, in KiB.
long string_store_kib() { return static_cast<long>(StringStore::reserved_bytes() / 1024); }

// Limits from where the program loads upward: finely over the first half mebibyte, where the
// refusals fall at start-up, and over the half mebibyte after the string store a run reserves
// then, where they fall among the first requests; coarsely between and after them until a run
// has room to spare.
TEST(HostRefusals, EveryAddressSpaceLimitConvertsAllOrEndsWithOutOfMemory) {
  if (kProgramSanitized) GTEST_SKIP() << "the sanitizers' run-time reserves address space by the terabyte";
  const long start = smallest_loading_limit_kib();
  ASSERT_GT(start, 0) << "the program does not load even in 256 MiB";
  const long requests = start + string_store_kib();
  std::vector<long> limits;
  for (long kib = start; kib < start + 512; kib += 8) limits.push_back(kib);
  for (long kib = start + 512; kib < requests; kib += 256) limits.push_back(kib);
  for (long kib = requests; kib < requests + 512; kib += 8) limits.push_back(kib);
  for (long kib = requests + 512; kib <= requests + 8192; kib += 256) limits.push_back(kib);

  int converted_all = 0, out_of_memory = 0;
  for (long kib : limits) {
    ScratchDir dir;
    two_listings().write_into(dir);
    RunOptions options;
    options.address_space_limit = kib * 1024;
    const RunResult run = dir.run(options);
    for (const std::string& what : check_run(two_listings(), dir, run)) {
      ADD_FAILURE() << "limit " << kib << " KiB: " << what;
    }
    (run.exit_status == 0 ? converted_all : out_of_memory) += 1;
  }
  // The sweep must have seen both ends, or it tested nothing of the refusals.
  EXPECT_GT(out_of_memory, 0) << "no limit from " << start << " KiB made the run fail";
  EXPECT_GT(converted_all, 0) << "no limit up to " << requests + 8192 << " KiB let the run finish";
}

// What the program needs to be loaded is its image and its libraries, as for any program of this
// build: what it reserves more (the string store above all) it asks for as it starts, so that a
// refusal is an error it reports, not a process the host kills before its first instruction.
// From a mebibyte above the least a program that does nothing needs, then, every limit gives
// --version and --help their text, and a run in a directory given its conversion or "Out of
// memory"; none ends the process by a signal.
TEST(HostRefusals, NoAddressSpaceLimitEndsTheProgramBySignal) {
  if (kProgramSanitized) GTEST_SKIP() << "the sanitizers' run-time reserves address space by the terabyte";
  RunOptions bare;
  bare.program = VELNORAK_BARE;
  const long bare_kib = smallest_limit_kib(bare);
  ASSERT_GT(bare_kib, 0) << "a program that does nothing does not load even in 256 MiB";
  const long start = bare_kib + 1024;
  std::vector<long> limits;
  for (long kib = start; kib < start + 512; kib += 16) limits.push_back(kib);
  for (long kib = start + 512; kib <= start + string_store_kib() + 8192; kib += 128) {
    limits.push_back(kib);
  }

  // Larger than a disk block, so that the run would take the larger blocks and a helper.
  const std::string listing = generated_listing(300'000, 19);
  ScratchDir top;
  std::filesystem::create_directory(top.file("AREA"));
  top.write("AREA/DIR1", listing);
  const RunResult help = top.run(with_args({"--help"}));
  ASSERT_EQ(help.exit_status, 0);
  struct Ask {
    std::vector<std::string> args;
    std::string out;
  };
  const Ask asks[] = {{{"--version"}, "velnorak " VELNORAK_VERSION "\n"},
                      {{"-V"}, "velnorak " VELNORAK_VERSION "\n"},
                      {{"--help"}, help.out}};
  int converted = 0, out_of_memory = 0;
  for (long kib : limits) {
    RunOptions options;
    options.address_space_limit = kib * 1024;
    for (const Ask& ask : asks) {
      options.args = ask.args;
      const RunResult r = top.run(options);
      EXPECT_EQ(r.signal, 0) << kib << " KiB, " << ask.args[0];
      EXPECT_EQ(r.exit_status, 0) << kib << " KiB, " << ask.args[0] << ": " << r.err;
      EXPECT_TRUE(r.out == ask.out) << kib << " KiB, " << ask.args[0];
    }
    std::filesystem::remove(top.file("AREA/DIR1.TXT"));
    options.args = {"AREA"};
    const RunResult run = top.run(options);
    ASSERT_EQ(run.signal, 0) << kib << " KiB: the run ended by a signal";
    if (run.exit_status == 0) {
      ++converted;
      EXPECT_EQ(run.err, "") << kib << " KiB";
      EXPECT_TRUE(top.read("AREA/DIR1.TXT") == model_conversion(listing)) << kib << " KiB";
      continue;
    }
    ++out_of_memory;
    EXPECT_EQ(run.exit_status, 1) << kib << " KiB: " << run.err;
    // Refused before the run's first statement, or at a channel's open.
    EXPECT_TRUE(run.err == "velnorak: AREA: Out of memory (error 7)\n" ||
                run.err == in_directory("AREA", failure_line(1, "Out of memory", 7)))
        << kib << " KiB: " << run.err;
  }
  EXPECT_GT(out_of_memory, 0) << "no limit from " << start << " KiB refused the run";
  EXPECT_GT(converted, 0) << "no limit let the run convert";
}

}  // namespace
}  // namespace velnorak::testing
