// Fuzz target: arbitrary bytes as the listing DIR1, converted in-process by the whole program.
//
// The first byte of an input chooses how the reads below the channel are cut (its low five bits:
// 1 to 31 bytes at a time, or whole), so that every line rule is also met across refills, and
// what stands before the rest in the listing (its top two bits), so that the rules told by the
// first 65,536 bytes are met with every kind of bytes after them:
//   0  nothing
//   1  65,536 bytes of short lines ended by LF alone: Unix line ends, whatever follows
//   2  65,536 00h bytes: no line end among the first bytes, so the old rules, whatever follows
//   3  65,535 00h bytes: the rest's first byte is the last of the window
// Its bit 5, with whole reads, repeats the rest until the listing passes one of the disk layer's
// write blocks, so that blocks are read ahead and written behind while the lines are joined (a
// slow input, and so a rare one).
// Each run is checked against a plain byte-at-a-time model of the line rules and the joining,
// and against a run of the same listing whose operations all take their plain branches.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "batch/batch.h"
#include "runtime/plain_branches.h"
#include "fault_file_system.h"
#include "listings.h"
#include "runtime/strings.h"

namespace {

int g_saved_stderr = -1;
int g_err_fd = -1;
int g_home = -1;     // where the fuzzer was started: its corpus paths are relative to it
int g_scratch = -1;  // the directory each run works in

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
  ::dup2(g_saved_stderr, 2);
  std::fprintf(stderr, "invariant broken: %s\n%s\n", what, detail.c_str());
  std::abort();
}

using velnorak::testing::failure_line;
using velnorak::testing::kMixedLineEnds;
using velnorak::testing::model_join;
using velnorak::testing::model_lines;

void put_file(const char* name, std::string_view bytes) {
  const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) fail("cannot write", name);
  if (!bytes.empty() && ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    fail("short write", name);
  }
  ::close(fd);
}

std::string take_file(int fd) {
  std::string s;
  char buf[65536];
  ssize_t n;
  ::lseek(fd, 0, SEEK_SET);
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

std::string take_file(const char* name) {
  const int fd = ::open(name, O_RDONLY);
  if (fd < 0) return "<missing>";
  std::string s = take_file(fd);
  ::close(fd);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/velnorak-fuzz-XXXXXX";
  g_home = ::open(".", O_RDONLY | O_DIRECTORY);
  if (::mkdtemp(dir) == nullptr) fail("no scratch directory");
  g_scratch = ::open(dir, O_RDONLY | O_DIRECTORY);
  // The status display goes nowhere; the failure line is caught per run.
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);
  ::close(null);
  g_saved_stderr = ::dup(2);
  g_err_fd = ::openat(g_scratch, "run.err", O_RDWR | O_CREAT | O_TRUNC, 0666);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = data[0] & 0x1F;
  std::string listing;
  switch (data[0] >> 6) {
    case 1:
      while (listing.size() < 65536) listing += "ABCDEFG\n";
      break;
    case 2: listing.assign(65536, '\0'); break;
    case 3: listing.assign(65535, '\0'); break;
    default: break;
  }
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  listing.append(rest);
  if ((data[0] & 0x20) != 0 && chunk == 0 && !rest.empty()) {
    while (listing.size() <= velnorak::platform::DiskFile::kWriteGather + 4096) listing.append(rest);
  }
  if (::fchdir(g_scratch) != 0) fail("cannot enter the scratch directory");
  struct Home {
    ~Home() { [[maybe_unused]] int r = ::fchdir(g_home); }
  } home;

  // A file left from an earlier run, of a byte the listing lacks: none of it may survive.
  bool seen[256] = {};
  for (const char c : listing) seen[static_cast<unsigned char>(c)] = true;
  std::string stale;
  for (int b = 0x21; b < 0x7F; ++b) {
    if (!seen[b]) {
      stale.assign(700, static_cast<char>(b));
      break;
    }
  }
  put_file("DIR1", listing);

  struct Run {
    int status;
    std::string err;
    std::string out;
  };
  auto run = [&](bool plain) {
    put_file("DIR1.TXT", stale);
    ::ftruncate(g_err_fd, 0);
    ::lseek(g_err_fd, 0, SEEK_SET);
    ::dup2(g_err_fd, 2);
    velnorak::g_plain_branches_only = plain;
    velnorak::testing::FaultFileSystem fs;
    fs.limit_reads(chunk);
    Run r;
    r.status = velnorak::batch::run(fs);
    velnorak::g_plain_branches_only = false;
    ::dup2(g_saved_stderr, 2);
    r.err = take_file(g_err_fd);
    r.out = take_file("DIR1.TXT");
    if (velnorak::string_space().used() != 0) {
      fail("string space not empty after a run", std::to_string(velnorak::string_space().used()));
    }
    return r;
  };
  const Run plain = run(true);
  const auto [status, err, out] = run(false);
  // The operations' fast branches have the effects of their plain ones, failures and all.
  if (status != plain.status || err != plain.err) {
    fail("the fast branches end otherwise than the plain ones",
         std::to_string(status) + " [" + err + "], plain " + std::to_string(plain.status) + " [" +
             plain.err + "]");
  }
  if (out != plain.out) fail("the fast branches convert otherwise than the plain ones");

  // What holds whatever the listing: lines end in CR LF, nothing but the listing's bytes and
  // CR LF, never 00h or 1Ah.
  if (!out.empty() && !out.ends_with("\r\n")) {
    fail("output does not end with CR LF", "status " + std::to_string(status) + ", stderr [" + err +
                                               "], output ends [" +
                                               out.substr(out.size() > 80 ? out.size() - 80 : 0) + "]");
  }
  for (const char byte : out) {
    const auto c = static_cast<unsigned char>(byte);
    if (c == 0x00 || c == 0x1A || (!seen[c] && c != '\r' && c != '\n')) {
      fail("output byte not from the listing", std::to_string(c));
    }
  }

  // A failure for lack of lines or of string space, of a listing read by the old rules, says so
  // when its first bytes mix CR LF and LF line ends.
  const bool mixed = !velnorak::testing::model_unix_line_ends(listing) &&
                     velnorak::testing::model_mixed_line_ends(listing);
  const std::string mix_note = mixed ? velnorak::testing::kMixedLineEnds : "";
  const std::vector<std::string> in = model_lines(listing);
  if (in.size() < 4) {
    // Its lines are read before anything is written; one far longer than a work area may end the
    // run first, out of string space or too long (three lines under 10,000 bytes each, and the
    // joins of the last, always fit the string space).
    std::size_t longest = 0;
    for (const std::string& l : in) longest = l.size() > longest ? l.size() : longest;
    const bool past_end = err == failure_line(1, "Input past end of file", 62, mix_note);
    const bool beyond_limits = longest >= 10000 &&
                               (err == failure_line(1, "Out of string space", 14, mix_note) ||
                                err == failure_line(1, "Out of string space", 14) ||
                                err == failure_line(1, "Illegal function call", 5));
    if (status != 1 || !(past_end || beyond_limits) || !out.empty()) {
      fail("short listing", std::to_string(status) + " " + err + " [" + out + "]");
    }
    return 0;
  }
  const std::vector<std::string> model = model_join(in);
  std::string header;
  for (std::size_t k = 0; k < 3; ++k) header += model[k] + "\r\n";
  if (!out.starts_with(header)) fail("header lines not copied", out.substr(0, 200));

  if (status == 0) {
    std::string expected;
    for (const std::string& l : model) expected += l + "\r\n";
    if (!err.empty()) fail("failure line on a good run", err);
    if (out != expected) fail("output differs from the model");
    return 0;
  }
  // Only a line or record beyond the program's limits may fail; what was written before stays,
  // whole lines of it.
  // Out of string space may come before reads in small pieces have reached a LF that mixes the
  // line ends: then the line cannot tell of it yet.
  if (status != 1 || (err != failure_line(1, "Illegal function call", 5) &&
                      err != failure_line(1, "Out of string space", 14, mix_note) &&
                      err != failure_line(1, "Out of string space", 14))) {
    fail("unexpected failure", std::to_string(status) + " " + err);
  }
  std::string prefix;
  for (const std::string& l : model) {
    if (prefix.size() >= out.size()) break;
    prefix += l + "\r\n";
  }
  if (out != prefix) fail("failed run left a partial line or wrong bytes");
  return 0;
}
