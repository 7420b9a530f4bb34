#include "runtime/string_store.h"

#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/memory.h"
#include "runtime/errors.h"
#include "runtime/string_charges.h"

namespace velnorak {
namespace {

constexpr std::size_t kClasses = std::countr_zero(StringStore::kLargest) -
                                 std::countr_zero(StringStore::kSmallest) + 1;

// Blocks of one size: a block of size s holds more than s / kKeepRatio charged bytes, and at
// least one (which costs 4), so at most that many are in use at once. A few more cover the
// moment a value has its new block and not yet given back the old one, and the line buffer of
// the channels, which keeps its block while it holds no charged bytes.
constexpr std::size_t kSpareBlocks = 4;
constexpr std::size_t blocks_of(std::size_t size) {
  const std::size_t by_ratio = StringStore::kKeepRatio * kStringSpaceSize / size;
  const std::size_t by_least_cost = kStringSpaceSize / string_cost(1);
  return (by_ratio < by_least_cost ? by_ratio : by_least_cost) + 1 + kSpareBlocks;
}

constexpr std::size_t region_bytes(std::size_t c) {
  const std::size_t size = StringStore::kSmallest << c;
  return blocks_of(size) * size;
}

constexpr std::array<std::size_t, kClasses + 1> kRegionStart = [] {
  std::array<std::size_t, kClasses + 1> start{};
  for (std::size_t c = 0; c < kClasses; ++c) start[c + 1] = start[c] + region_bytes(c);
  return start;
}();

// Why some 11.5 MiB for a string space of 61,274 bytes: the store cannot know how many values a
// program keeps, so each size class is sized to hold on its own every block the string space's
// charges allow in that size (15,323 blocks of 16 bytes; a mebibyte or so of blocks in every
// size from 64 bytes up, at one charged byte in sixteen), and a block once carved stays in its
// class, so the thirteen classes cannot lend each other room. It is address space, not memory:
// a page the strings never reach is never touched, and a run of the batch, which keeps a dozen
// values, touches a block or two of each size they take. It is asked for when a run starts, not
// made part of the program's image, which a host short of address space would refuse by killing
// the process before its first instruction, --version and all.
constexpr std::size_t kStoreBytes = kRegionStart[kClasses];
char* g_store = nullptr;

struct SizeClass {
  std::size_t fresh = 0;      // blocks never handed out start here (an offset in the region)
  char* free_list = nullptr;  // blocks given back, each holding the address of the next
  std::size_t in_use = 0;
};
std::array<SizeClass, kClasses> g_classes;

std::size_t class_of(std::size_t size) {
  return static_cast<std::size_t>(std::countr_zero(size) - std::countr_zero(StringStore::kSmallest));
}

bool in_store(const char* block) {
  return g_store != nullptr && block >= g_store && block < g_store + kStoreBytes;
}

// Beyond the reserved regions, which the accounting above rules out for the program's own
// strings: the host's memory, and "Out of memory" if it has none.
// Straight from the C heap: the language's allocation that does not throw may throw and catch
// inside, which needs memory for the exception when there is none to be had.
char* host_block(std::size_t size) {
  auto* block = static_cast<char*>(std::malloc(size));
  if (block == nullptr) raise_error(err::kOutOfMemory);
  return block;
}

}  // namespace

bool StringStore::reserve() {
  if (g_store == nullptr) {
    g_store = static_cast<char*>(platform::reserve_address_space(kStoreBytes));
  }
  return g_store != nullptr;
}

std::size_t StringStore::reserved_bytes() { return kStoreBytes; }

char* StringStore::take(std::size_t size) {
  if (size > kLargest) return host_block(size);
  if (g_store == nullptr && !reserve()) raise_error(err::kOutOfMemory);
  const std::size_t c = class_of(size);
  SizeClass& k = g_classes[c];
  char* block = k.free_list;
  if (block != nullptr) {
    std::memcpy(&k.free_list, block, sizeof(char*));
  } else if (k.fresh + size <= region_bytes(c)) {
    block = g_store + kRegionStart[c] + k.fresh;
    k.fresh += size;
  } else {
    block = host_block(size);
  }
  ++k.in_use;
  return block;
}

void StringStore::give(char* block, std::size_t size) {
  if (size <= kLargest) --g_classes[class_of(size)].in_use;
  if (!in_store(block)) {
    std::free(block);
    return;
  }
  SizeClass& k = g_classes[class_of(size)];
  std::memcpy(block, &k.free_list, sizeof(char*));
  k.free_list = block;
}

std::size_t StringStore::in_use(std::size_t size) { return g_classes[class_of(size)].in_use; }

}  // namespace velnorak
