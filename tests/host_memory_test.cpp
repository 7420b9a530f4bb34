// What the run-time services ask of the host's memory. This executable replaces the global
// allocation functions with ones that count, and that refuse on request, so that a test can say
// "no allocation at all here" or "the host has no memory now" and see what the code does.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "listings.h"
#include "raises.h"
#include "runtime/channels.h"
#include "runtime/errors.h"
#include "runtime/strings.h"

namespace {

// The allocations made while counting, and the least size refused (0: none refused).
std::size_t g_allocations = 0;
bool g_counting = false;
std::size_t g_refuse_from = 0;

void* allocate(std::size_t size, std::size_t alignment) {
  if (g_counting) ++g_allocations;
  if (g_refuse_from != 0 && size >= g_refuse_from) return nullptr;
  if (alignment <= alignof(std::max_align_t)) return std::malloc(size == 0 ? 1 : size);
  // aligned_alloc wants a multiple of the alignment.
  return std::aligned_alloc(alignment, (std::max<std::size_t>(size, 1) + alignment - 1) / alignment * alignment);
}

void* allocate_or_throw(std::size_t size, std::size_t alignment) {
  void* p = allocate(size, alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

// The disk blocks come from the C heap's aligned allocation: counted and refused the same way.
extern "C" int posix_memalign(void** p, std::size_t alignment, std::size_t n) noexcept {
  *p = allocate(n, alignment);
  return *p == nullptr ? ENOMEM : 0;
}

void* operator new(std::size_t n) { return allocate_or_throw(n, 0); }
void* operator new[](std::size_t n) { return allocate_or_throw(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) {
  return allocate_or_throw(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return allocate_or_throw(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace velnorak {
namespace {

using testing::error_of;

// Counts the host allocations made while it lives, and refuses those of `refuse_from` bytes or
// more (1: every one).
class HostMemory {
 public:
  explicit HostMemory(std::size_t refuse_from = 0) {
    g_allocations = 0;
    g_refuse_from = refuse_from;
    g_counting = true;
  }
  ~HostMemory() {
    g_counting = false;
    g_refuse_from = 0;
  }
  HostMemory(const HostMemory&) = delete;
  HostMemory& operator=(const HostMemory&) = delete;
  std::size_t allocations() const { return g_allocations; }
};

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class HostMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velnorak-memory-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Channels take names as the program writes them (upper case, 8.3), so they work in here.
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    before_ = string_space().used();
  }
  void TearDown() override {
    EXPECT_EQ(string_space().used(), before_);
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(dir_);
  }
  std::string path(const std::string& leaf) const { return dir_ + "/" + leaf; }
  void write_file(const std::string& leaf, const std::string& bytes) const {
    std::ofstream(path(leaf), std::ios::binary) << bytes;
  }
  std::string read_file(const std::string& leaf) const {
    std::ifstream in(path(leaf), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  std::string dir_;
  std::filesystem::path previous_;
  std::size_t before_ = 0;
};

// A listing of `lines` lines of varied lengths (some past the common line's 128 bytes, some with
// a tab), CR LF ended.
std::string varied_listing(int lines) {
  std::string bytes;
  for (int i = 0; i < lines; ++i) {
    bytes += std::string(static_cast<std::size_t>(i * 37 % 300), static_cast<char>('a' + i % 26));
    if (i % 7 == 0) bytes += "\tTAB";
    bytes += "\r\n";
  }
  return bytes;
}

TEST_F(HostMemoryTest, StringOperationsNeverAskTheHostForMemory) {
  StringValue a;
  StringValue b;
  StringValue record;
  {
    const HostMemory memory;
    // Values that grow, shrink and grow again, through every operation the program uses.
    for (int round = 0; round < 3; ++round) {
      assign(a, std::string_view("a record's first line"));
      for (int i = 0; i < 200; ++i) record.append_substring(a, 3, kMaxStringLength);
      assign(b, concatenate(record, "tail"));
      assign(record, substring(b, 1, 5));
      assign(a, number_text_value(static_cast<float>(round)));
      EXPECT_EQ(record.view(), "recor");
    }
    EXPECT_EQ(error_of([&] { record.append_substring(b, 1, kMaxStringLength); }), err::kNone);
    EXPECT_EQ(memory.allocations(), 0u);
  }
}

TEST_F(HostMemoryTest, AMuchShorterValueMovesToASmallerBlock) {
  static_assert(StringStore::kKeepRatio == 16);
  StringValue v;
  assign(v, std::string_view(std::string(1000, 'x')));
  const std::size_t big_blocks = StringStore::in_use(1024);
  EXPECT_GE(big_blocks, 1u);
  // 64 bytes are a sixteenth of the 1,024-byte block: the value moves.
  assign(v, std::string_view(std::string(64, 'y')));
  EXPECT_EQ(StringStore::in_use(1024), big_blocks - 1);
  EXPECT_EQ(v.view(), std::string(64, 'y'));
  // 65 bytes are more: a value that grows to a block keeps it.
  assign(v, std::string_view(std::string(1000, 'z')));
  assign(v, std::string_view(std::string(65, 'w')));
  EXPECT_EQ(StringStore::in_use(1024), big_blocks);
  EXPECT_EQ(v.view(), std::string(65, 'w'));
  // An empty value holds no block.
  assign(v, std::string_view());
  EXPECT_EQ(StringStore::in_use(1024), big_blocks - 1);
}

TEST_F(HostMemoryTest, LinesReadInSmallBlocksWhenTheHostRefusesLargeOnes) {
  const std::string listing = varied_listing(3000);  // several read-ahead blocks' worth
  write_file("IN", listing);
  std::vector<std::string> lines;
  lines.reserve(3000);  // the test's own record of the lines takes no large block
  {
    Channels ch(platform::host_file_system());
    // The large blocks (128 KiB) are refused: the file makes do with its least block.
    const HostMemory memory(100 * 1024);
    const ErrorCode code = error_of([&] {
      ch.open("IN", 1, kDefaultRecordLength, kModeInput);
      ch.open("OUT", 2, kDefaultRecordLength, kModeOutput);
      StringValue line;
      while (!ch.end_of_file(1)) {
        ch.read_line(1, line);
        lines.emplace_back(line.view());
        ch.write_line(2, line);
      }
      ch.close(0);
    });
    EXPECT_EQ(code, err::kNone);
  }
  // Compared as a whole: a listing this long is no message to print.
  EXPECT_TRUE(lines == testing::model_lines(listing));
  EXPECT_TRUE(read_file("OUT") == listing);
}

TEST_F(HostMemoryTest, OpenWithNoMemoryAtAllIsOutOfMemoryAndLeavesNothingOpen) {
  write_file("IN", "LINE\r\n");
  Channels ch(platform::host_file_system());
  const std::size_t descriptors = open_descriptors();
  const std::size_t used = string_space().used();
  for (const int mode : {kModeInput, kModeOutput}) {
    const std::string_view name = mode == kModeInput ? "IN" : "NEW";
    ErrorCode code;
    {
      const HostMemory memory(1);
      code = error_of([&] {
        ch.open(name, 1, kDefaultRecordLength, static_cast<std::uint16_t>(mode));
      });
    }
    EXPECT_EQ(code, err::kOutOfMemory) << name;
    EXPECT_FALSE(ch.is_open(1)) << name;
    EXPECT_EQ(open_descriptors(), descriptors) << name;
    EXPECT_EQ(string_space().used(), used) << name;
  }
}

TEST_F(HostMemoryTest, ClosingTheChannelOfALentLineTakesNoMemory) {
  write_file("IN", "FIRST\r\nSECOND\r\n");
  StringValue line;
  Channels ch(platform::host_file_system());
  ch.open("IN", 1, kDefaultRecordLength, kModeInput);
  ASSERT_FALSE(ch.end_of_file(1));  // the first block read, as the program's own loop does
  ch.read_line(1, line);
  ASSERT_TRUE(line.borrowing());
  {
    const HostMemory memory(1);
    ch.close(1);
    EXPECT_EQ(memory.allocations(), 0u);
  }
  EXPECT_FALSE(line.borrowing());
  EXPECT_EQ(line.view(), "FIRST");
}

}  // namespace
}  // namespace velnorak
