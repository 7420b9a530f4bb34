// bench/floor: what the conversion of one listing costs at the least with velnorak's design, for
// bench/compare to set beside velnorak.
//
//   floor copy   DIR1 copied into DIR1.TXT
//   floor join   DIR1 joined into DIR1.TXT
//
// Both read and write through velnorak's own disk layer: DIR1 128 KiB at a time with the next
// block read on a helper thread while this one is worked through, DIR1.TXT in gathered 128 KiB
// writes, the old file cut before the first. `copy` does nothing else: the system's part of the
// work, the limit of the design. `join` also makes every record one line as the awk program in
// bench/compare does (three header lines as they are, then each line that begins with a blank
// adds its text from column 33 to the record), finds line ends with the index of the block that
// the channels have the helper make, and writes a progress line for every record to standard
// output, as velnorak's standard-output route does for every pass, with the number counted up.
// It keeps none of velnorak's rules (no string space, no error places, no status display on a
// terminal): it is a floor for a program that must look at every line and report its progress,
// not a converter.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "platform/block.h"
#include "platform/files.h"
#include "runtime/line_scan.h"

namespace {

using velnorak::platform::DiskFile;
using velnorak::platform::FileKind;
using velnorak::platform::FileSystem;
using velnorak::platform::SysResult;

[[noreturn]] void fail(const char* what, int error) {
  std::fprintf(stderr, "floor: %s: %s\n", what, std::strerror(error));
  std::exit(1);
}

void write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) fail("standard output", errno);
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// One of the two files, open on the disk layer.
std::unique_ptr<DiskFile> open_file(FileSystem& fs, const char* name, bool output) {
  SysResult opened = fs.open(name, output);
  if (!opened.ok() && output && opened.error == ENOENT) opened = fs.create(name);
  if (!opened.ok()) fail(name, opened.error);
  const int fd = static_cast<int>(opened.value);
  FileKind kind = FileKind::other;
  const SysResult k = fs.kind(fd, kind);
  if (!k.ok()) fail(name, k.error);
  static constexpr DiskFile::Companion kIndexing{
      [](std::size_t size) { return velnorak::line_scan::BlockIndex::words_for(size) * 8; },
      velnorak::line_scan::BlockIndex::make};
  auto file = std::make_unique<DiskFile>(fs, fd, kind, output, 512, output ? nullptr : &kIndexing);
  if (output && kind == FileKind::regular && k.value > 0) {
    file->replace_old_contents(static_cast<std::uint64_t>(k.value));
  }
  return file;
}

// Lines for DIR1.TXT, each with its CR LF.
class Writer {
 public:
  explicit Writer(DiskFile& file) : file_(file) {}
  void put(const char* p, std::size_t n) { check(file_.write({p, n})); }
  void put_line(std::string_view s) {
    const std::span<char> space = file_.gather_space();
    if (s.size() + 2 <= space.size()) {
      std::memcpy(space.data(), s.data(), s.size());
      space[s.size()] = '\r';
      space[s.size() + 1] = '\n';
      check(file_.commit(s.size() + 2));
      return;
    }
    put(s.data(), s.size());
    put("\r\n", 2);
  }
  void finish() {
    check(file_.flush());
    if (const SysResult r = file_.close(); !r.ok()) fail("DIR1.TXT", r.error);
  }

 private:
  static void check(const DiskFile::WriteResult& r) {
    if (r.outcome != DiskFile::WriteOutcome::stored)
      fail("DIR1.TXT", r.error != 0 ? r.error : ENOSPC);
  }
  DiskFile& file_;
};

// The blocks of DIR1, in turn; an empty span at its end.
std::span<const char> next_block(DiskFile& in) {
  const SysResult r = in.refill();
  if (!r.ok()) fail("DIR1", r.error);
  return {in.block(), in.filled()};
}

// The progress lines on standard output, 64 KiB at a time.
class Progress {
 public:
  Progress() : buffer_(velnorak::platform::new_block(kSize)) {}
  ~Progress() { write_all(STDOUT_FILENO, buffer_.get(), held_); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // "Processing Record Number" in its print zone, then the number, a blank and CR LF.
  void record(std::uint64_t number) {
    if (held_ + kLabel.size() + sizeof text_ + 3 > kSize) {
      write_all(STDOUT_FILENO, buffer_.get(), held_);
      held_ = 0;
    }
    set(number);
    char* at = buffer_.get() + held_;
    std::memcpy(at, kLabel.data(), kLabel.size());
    std::memcpy(at + kLabel.size(), text_, size_);
    std::memcpy(at + kLabel.size() + size_, " \r\n", 3);
    held_ += kLabel.size() + size_ + 3;
  }

 private:
  static constexpr std::size_t kSize = 64 * 1024;
  static constexpr std::string_view kLabel = "Processing Record Number    ";

  // The text of the number, a blank before its digits: counted up from the last one.
  void set(std::uint64_t number) {
    if (size_ > 1 && number == last_ + 1) {
      std::size_t i = size_ - 1;
      while (i > 0 && text_[i] == '9') text_[i--] = '0';
      if (i > 0) {
        ++text_[i];
        last_ = number;
        return;
      }
    }
    char digits[20];
    std::size_t k = 0;
    for (std::uint64_t v = number; k == 0 || v != 0; v /= 10) {
      digits[k++] = static_cast<char>('0' + v % 10);
    }
    text_[0] = ' ';
    for (std::size_t j = 0; j < k; ++j) text_[1 + j] = digits[k - 1 - j];
    size_ = k + 1;
    last_ = number;
  }

  velnorak::platform::Block buffer_;
  std::size_t held_ = 0;
  char text_[21] = {};
  std::size_t size_ = 0;
  std::uint64_t last_ = 0;
};

void copy(DiskFile& in, Writer& out) {
  for (std::span<const char> b = next_block(in); !b.empty(); b = next_block(in)) {
    out.put(b.data(), b.size());
  }
}

// The join, a line at a time; a line that runs on into the next block is gathered in `carry`.
class Join {
 public:
  Join(Writer& out, Progress& progress) : out_(out), progress_(progress) {
    record_.reserve(4096);
    carry_.reserve(4096);
  }

  void run(DiskFile& in) {
    for (std::span<const char> b = next_block(in); !b.empty(); b = next_block(in)) {
      block(b, velnorak::line_scan::BlockIndex(in.companion()));
    }
    if (after_cr_) carry_.push_back('\r');
    if (!carry_.empty()) line(carry_);
    if (lines_ >= 4) out_.put_line(record_);
  }

 private:
  void block(std::span<const char> b, const velnorak::line_scan::BlockIndex& index) {
    const char* const data = b.data();
    const std::size_t size = b.size();
    std::size_t pos = 0;
    if (!carry_.empty() || after_cr_) pos = finish_carry(data, size);
    while (pos < size) {
      // The common line: a CR LF within the 128 bytes the index shows at once.
      const std::size_t n = index.first_marked_near(pos);
      if (pos + n + 1 < size && data[pos + n] == '\r' && data[pos + n + 1] == '\n') {
        line({data + pos, n});
        pos += n + 2;
        continue;
      }
      // Anything else: the next CR LF by search, or the rest of the block carried over.
      const char* p = data + pos;
      const char* end = data + size;
      const char* q = p;
      for (;;) {
        q = static_cast<const char*>(std::memchr(q, '\r', static_cast<std::size_t>(end - q)));
        if (q == nullptr || q + 1 >= end || q[1] == '\n') break;
        ++q;
      }
      if (q == nullptr || q + 1 >= end) {
        carry_.assign(p, static_cast<std::size_t>(end - p));
        after_cr_ = q != nullptr;
        if (after_cr_) carry_.pop_back();
        return;
      }
      line({p, static_cast<std::size_t>(q - p)});
      pos = static_cast<std::size_t>(q + 2 - data);
    }
  }

  // The line begun in the last block, ended in this one; the offset after its end.
  std::size_t finish_carry(const char* data, std::size_t size) {
    std::size_t pos = 0;
    if (after_cr_) {
      after_cr_ = false;
      if (data[0] == '\n') {
        line(carry_);
        carry_.clear();
        return 1;
      }
      carry_.push_back('\r');
    }
    for (;;) {
      const void* q = std::memchr(data + pos, '\r', size - pos);
      if (q == nullptr) {
        carry_.append(data + pos, size - pos);
        return size;
      }
      const auto at = static_cast<std::size_t>(static_cast<const char*>(q) - data);
      if (at + 1 == size) {
        carry_.append(data + pos, at - pos);
        after_cr_ = true;
        return size;
      }
      if (data[at + 1] == '\n') {
        carry_.append(data + pos, at - pos);
        line(carry_);
        carry_.clear();
        return at + 2;
      }
      carry_.append(data + pos, at + 1 - pos);
      pos = at + 1;
    }
  }

  void line(std::string_view s) {
    ++lines_;
    if (lines_ <= 3) {
      out_.put_line(s);
    } else if (lines_ == 4) {
      record_.assign(s);
    } else if (!s.empty() && s[0] == ' ') {
      if (s.size() > 32) record_.append(s.substr(32));
    } else {
      out_.put_line(record_);
      progress_.record(++records_);
      record_.assign(s);
    }
  }

  Writer& out_;
  Progress& progress_;
  std::string record_;
  std::string carry_;
  bool after_cr_ = false;  // the carried line ended in a CR, the LF may follow in the next block
  std::uint64_t lines_ = 0;
  std::uint64_t records_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc == 2 ? argv[1] : "";
  if (mode != "copy" && mode != "join") {
    std::fputs("usage: floor copy|join   (in a directory with DIR1; writes DIR1.TXT)\n", stderr);
    return 2;
  }
  FileSystem& fs = velnorak::platform::host_file_system();
  const std::unique_ptr<DiskFile> in_file = open_file(fs, "DIR1", false);
  const std::unique_ptr<DiskFile> out_file = open_file(fs, "DIR1.TXT", true);
  DiskFile& in = *in_file;
  DiskFile& out = *out_file;
  Writer writer(out);
  if (mode == "copy") {
    copy(in, writer);
  } else {
    Progress progress;
    Join(writer, progress).run(in);
  }
  writer.finish();
  return 0;
}
