// End to end: the built program's output written behind it. A disk that fills leaves the output
// holding exactly what fitted, with the writing thread and without one (refused by the host);
// a pipe as the output file is written to its reader and never cut.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "listings.h"
#include "program_fixture.h"

namespace velnorak::testing {
namespace {

// Output of several of the disk layer's blocks, so that blocks are written behind.
const std::string& big_listing() {
  static const std::string listing = generated_listing(5'000'000, 23);
  return listing;
}

TEST(OutputWrittenBehind, ADiskThatFillsKeepsWhatFittedWithOrWithoutTheWritingThread) {
  const std::string converted = model_conversion(big_listing());
  const long limit = 1'500'007;  // inside the second block, not on a write-out's boundary
  ASSERT_GT(converted.size(), 3u * static_cast<std::size_t>(limit) / 2);
  for (const bool threads : {true, false}) {
    SCOPED_TRACE(threads ? "with the writing thread" : "without threads");
    if (!threads && kProgramSanitized) {
      GTEST_SKIP() << "the sanitizers' run-time makes threads of its own";
    }
    ScratchDir dir;
    dir.write("DIR1", big_listing());
    dir.write("DIR2", crlf_lines({"a", "b", "c", "d"}));
    RunOptions options;
    options.as_nobody = true;  // the process limit holds only for an unprivileged user
    if (!threads) options.process_limit = 1;
    options.file_size_limit = limit;
    const RunResult r = dir.run(options);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, failure_line(1, "Disk full", 61, ": DIR1.TXT: File too large"));
    EXPECT_TRUE(dir.read("DIR1.TXT") == converted.substr(0, static_cast<std::size_t>(limit)))
        << dir.read("DIR1.TXT").size() << " bytes";
    EXPECT_FALSE(dir.exists("DIR2.TXT")) << "the batch ends at the failure";
  }
}

TEST(OutputWrittenBehind, APipeAsTheOutputIsWrittenToItsReaderNeverCut) {
  ScratchDir dir;
  dir.write("DIR1", big_listing());
  ASSERT_EQ(::mkfifo(dir.file("DIR1.TXT").c_str(), 0666), 0);
  std::string got;
  std::thread reader([&] {
    const int fd = ::open(dir.file("DIR1.TXT").c_str(), O_RDONLY);
    if (fd < 0) return;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
  });
  const RunResult r = dir.run();
  // A reader still waiting for a writer (the program never opened the pipe) is let go.
  if (const int w = ::open(dir.file("DIR1.TXT").c_str(), O_WRONLY | O_NONBLOCK); w >= 0) ::close(w);
  reader.join();
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(got == model_conversion(big_listing())) << got.size() << " bytes";
  struct stat st;
  ASSERT_EQ(::lstat(dir.file("DIR1.TXT").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace
}  // namespace velnorak::testing
