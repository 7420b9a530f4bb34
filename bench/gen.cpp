// gen: writes a generated listing of about the size asked for; the same bytes for the same seed.
//
//   gen --size 200M [--seed N] [--out FILE]
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "bench/listing_gen.h"

namespace {

// Takes decimal digits with an optional binary suffix: 200M becomes 200 * 1048576 = 209715200. The
// digits must fill the rest of the text, so "M" alone, "12x" and "-5" are refused, and value then
// keeps what it held.
bool parse_count(std::string_view text, std::uint64_t& value) {
  std::uint64_t scale = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K': case 'k': scale = std::uint64_t{1} << 10; text.remove_suffix(1); break;
      case 'M': case 'm': scale = std::uint64_t{1} << 20; text.remove_suffix(1); break;
      case 'G': case 'g': scale = std::uint64_t{1} << 30; text.remove_suffix(1); break;
      default: break;
    }
  }
  std::uint64_t n = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || res.ec != std::errc() || res.ptr != text.data() + text.size()) return false;
  value = n * scale;
  return true;
}

// One write may take only part of the bytes, so the loop goes on with the remainder; an empty view
// succeeds without a call.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int usage() {
  std::fputs("usage: gen --size BYTES[K|M|G] [--seed N] [--out FILE]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size = 0;
  std::uint64_t seed = 1;
  const char* out_path = nullptr;
  bool have_size = false;
  // Arguments go in pairs of name and value. parse_count stores the seed inside the condition,
  // hence the empty branch; a malformed number falls through to usage.
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) return usage();
    const std::string_view arg = argv[i];
    const std::string_view value = argv[i + 1];
    if (arg == "--size" && parse_count(value, size)) {
      have_size = true;
    } else if (arg == "--seed" && parse_count(value, seed)) {
    } else if (arg == "--out") {
      out_path = argv[i + 1];
    } else {
      return usage();
    }
  }
  if (!have_size) return usage();

  std::FILE* file = stdout;
  if (out_path != nullptr && (file = std::fopen(out_path, "wb")) == nullptr) {
    std::perror(out_path);
    return 1;
  }
  const int fd = ::fileno(file);
  bool ok = true;
  // ok is shared with the lambda: false stops the generator early and later decides the exit
  // status.
  velnorak::bench::generate_listing(size, seed, [&](std::string_view block) {
    ok = write_all(fd, block);
    return ok;
  });
  // Standard output is left open; a failed close of the named file counts as a failed write.
  if (out_path != nullptr && std::fclose(file) != 0) ok = false;
  if (!ok) {
    std::perror("gen: write");
    return 1;
  }
  return 0;
}
