// End to end: the built program when the host refuses it a thread or memory. A refused helper
// thread costs nothing but speed; memory refused ends the run with "Out of memory" and its
// failure line; the process never ends by a signal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "listings.h"
#include "program_fixture.h"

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

// The smallest address space, in KiB, in which the program loads and answers --version: the
// sweep starts there, as a smaller one fails before the program has its first say.
long smallest_loading_limit_kib() {
  ScratchDir dir;
  auto loads = [&](long kib) {
    RunOptions options;
    options.args = {"--version"};
    options.address_space_limit = kib * 1024;
    return dir.run(options).exit_status == 0;
  };
  long low = 1024, high = 256 * 1024;  // does not load, loads
  if (!loads(high)) return -1;
  while (high - low > 4) {
    const long mid = (low + high) / 2;
    (loads(mid) ? high : low) = mid;
  }
  return high;
}

// Limits from where the program loads upward: finely over the first half mebibyte, where the
// refusals fall at start-up and among the first requests, then coarsely until a run has room
// to spare.
TEST(HostRefusals, EveryAddressSpaceLimitConvertsAllOrEndsWithOutOfMemory) {
  if (kProgramSanitized) GTEST_SKIP() << "the sanitizers' run-time reserves address space by the terabyte";
  const long start = smallest_loading_limit_kib();
  ASSERT_GT(start, 0) << "the program does not load even in 256 MiB";
  std::vector<long> limits;
  for (long kib = start; kib < start + 512; kib += 8) limits.push_back(kib);
  for (long kib = start + 512; kib <= start + 8192; kib += 256) limits.push_back(kib);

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
  EXPECT_GT(converted_all, 0) << "no limit up to " << start + 8192 << " KiB let the run finish";
}

}  // namespace
}  // namespace velnorak::testing
