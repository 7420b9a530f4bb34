// The helper threads by the names the host shows for them: each is there by its name while it
// runs, and gone once it has ended.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/helper_thread.h"
#include "platform/ticker.h"

namespace velnorak::platform {
namespace {

// The names of this process's threads, as the host lists them.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

int threads_named(const std::string& name) {
  int n = 0;
  for (const std::string& each : thread_names()) n += each == name ? 1 : 0;
  return n;
}

// The threads of that name once there are `expected` of them, or after a while. A helper names
// itself as it begins, so its name may show a moment after it was started; and a thread that has
// been joined may still be listed for a moment, until the host has let it go.
int threads_named_soon(const std::string& name, int expected) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int n = threads_named(name);
  while (n != expected && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = threads_named(name);
  }
  return n;
}

struct ScratchFile {
  ScratchFile() {
    char name[] = "/tmp/velnorak-helper-XXXXXX";
    const int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    ::close(fd);
    path = name;
  }
  ~ScratchFile() { std::filesystem::remove(path); }
  std::string path;
};

void no_tick(void*) {}

// Starts the helper and hands back what keeps it running; dropping that ends it.
using Start = std::function<std::shared_ptr<void>(ScratchFile&)>;

std::shared_ptr<void> start_ticker(ScratchFile&) {
  auto ticker = std::make_shared<Ticker>();
  EXPECT_TRUE(ticker->start(1'000'000'000, no_tick, nullptr));
  return ticker;
}

// A regular file of several full blocks: the first full block starts the reads ahead.
std::shared_ptr<void> start_read_ahead(ScratchFile& scratch) {
  std::ofstream(scratch.path) << std::string(3 * DiskFile::kReadAhead, 'r');
  FileSystem& fs = host_file_system();
  const SysResult opened = fs.open(scratch.path, false);
  EXPECT_TRUE(opened.ok());
  std::optional<DiskFile> made =
      DiskFile::make(fs, static_cast<int>(opened.value), FileKind::regular, false);
  EXPECT_TRUE(made.has_value());
  auto file = std::make_shared<DiskFile>(std::move(*made));
  EXPECT_EQ(file->refill().value, static_cast<std::int64_t>(DiskFile::kReadAhead));
  return file;
}

// One full gathered block: it is written behind.
std::shared_ptr<void> start_write_behind(ScratchFile& scratch) {
  FileSystem& fs = host_file_system();
  const SysResult opened = fs.open(scratch.path, true);
  EXPECT_TRUE(opened.ok());
  std::optional<DiskFile> made =
      DiskFile::make(fs, static_cast<int>(opened.value), FileKind::regular, true);
  EXPECT_TRUE(made.has_value());
  auto file = std::make_shared<DiskFile>(std::move(*made));
  EXPECT_EQ(file->gather_space().size(), DiskFile::kWriteGather);
  EXPECT_EQ(file->commit(DiskFile::kWriteGather).outcome, DiskFile::WriteOutcome::stored);
  return file;
}

TEST(HelperThreads, EachIsListedByItsNameWhileItRuns) {
  struct Case {
    Helper helper;
    const char* name;
    Start start;
  };
  for (const Case& k : {Case{Helper::tick, "velnorak-tick", start_ticker},
                        Case{Helper::read, "velnorak-read", start_read_ahead},
                        Case{Helper::write, "velnorak-write", start_write_behind}}) {
    SCOPED_TRACE(k.name);
    EXPECT_STREQ(helper_name(k.helper), k.name);
    ScratchFile scratch;
    ASSERT_EQ(threads_named(k.name), 0);
    std::shared_ptr<void> running = k.start(scratch);
    EXPECT_EQ(threads_named_soon(k.name, 1), 1);
    running.reset();
    EXPECT_EQ(threads_named_soon(k.name, 0), 0) << "ended with what started it";
  }
}

}  // namespace
}  // namespace velnorak::platform
