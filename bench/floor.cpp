// bench/floor: what the conversion of one listing costs at the least with velnorak's design, for
// bench/compare to set beside velnorak.
//
//   floor copy   DIR1 copied into DIR1.TXT
//   floor join   DIR1 joined into DIR1.TXT
//
// Both read DIR1 as velnorak does, 128 KiB at a time with the next block read on a helper thread
// while this one is worked through, and write DIR1.TXT in gathered 128 KiB writes, cutting the old
// file at the first write. `copy` does nothing else: the system's part of the work, the limit of
// the design. `join` also makes every record one line as the awk program in bench/compare does
// (three header lines as they are, then each line that begins with a blank adds its text from
// column 33 to the record), finds line ends with the same index of the block that velnorak's
// helper makes, and writes a progress line for every record to standard output, as velnorak's
// standard-output route does for every pass, with the number counted up. It keeps none of
// velnorak's rules (no string space, no error places, no status display on a terminal): it is a
// floor for a program that must look at every line and report its progress, not a converter.
#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr std::size_t kBlock = 128 * 1024;
constexpr std::size_t kAlign = 4096;
constexpr std::size_t kMarkWords = kBlock / 64 + 3;

struct AlignedFree {
  void operator()(char* p) const { ::operator delete[](p, std::align_val_t{kAlign}); }
};
using Buffer = std::unique_ptr<char[], AlignedFree>;
Buffer new_buffer(std::size_t n) { return Buffer(new (std::align_val_t{kAlign}) char[n]); }

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void close() {
    if (::close(fd_) != 0) fail("close");
    fd_ = -1;
  }

 private:
  int fd_;
};

void write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) fail("write");
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// A bit for every byte below 20h among the 64 at p.
std::uint64_t controls_of_64(const char* p) {
#if defined(__SSE2__)
  const __m128i last_control = _mm_set1_epi8(0x1F);
  std::uint64_t bits = 0;
  for (int i = 0; i < 4; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    const __m128i low = _mm_cmpeq_epi8(_mm_max_epu8(v, last_control), last_control);
    bits |= std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(low))} << (16 * i);
  }
  return bits;
#else
  std::uint64_t bits = 0;
  for (unsigned i = 0; i < 64; ++i) {
    bits |= std::uint64_t{static_cast<unsigned char>(p[i]) < 0x20} << i;
  }
  return bits;
#endif
}

// The index of a block: a bit for every byte below 20h among the n, and one just past them.
void mark_controls(const char* b, std::size_t n, std::uint64_t* marks) {
  std::size_t w = 0;
  for (; 64 * w + 64 <= n; ++w) marks[w] = controls_of_64(b + 64 * w);
  std::uint64_t last = 0;
  const std::size_t rest = n - 64 * w;
  for (std::size_t i = 0; i < rest; ++i) {
    if (static_cast<unsigned char>(b[64 * w + i]) < 0x20) last |= std::uint64_t{1} << i;
  }
  marks[w] = last | std::uint64_t{1} << rest;
  marks[w + 1] = 0;
  marks[w + 2] = 0;
}

// The offset from pos of the next marked byte, at most 128.
std::size_t next_mark(const std::uint64_t* marks, std::size_t pos) {
  const std::uint64_t* m = marks + pos / 64;
  const unsigned off = pos % 64;
  const std::uint64_t low = (m[0] >> off) | ((m[1] << 1) << (63 - off));
  if (low != 0) return static_cast<std::size_t>(std::countr_zero(low));
  const std::uint64_t high = (m[1] >> off) | ((m[2] << 1) << (63 - off));
  return high != 0 ? 64 + static_cast<std::size_t>(std::countr_zero(high)) : 128;
}

// Blocks of the input: the one in hand, and the next one read meanwhile by a helper thread.
class Reader {
 public:
  Reader(int fd, bool marking) : fd_(fd), marking_(marking) {
    for (auto& s : slots_) {
      s.data = new_buffer(kBlock + 64);
      s.marks = std::make_unique<std::uint64_t[]>(kMarkWords);
    }
    fill(slots_[0]);
    asked_ = true;  // the helper's first read: the block after it
    helper_ = std::thread([this] { run(); });
  }
  ~Reader() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    helper_.join();
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  struct Block {
    Buffer data;
    std::unique_ptr<std::uint64_t[]> marks;
    std::size_t size = 0;
  };
  const Block& current() const { return slots_[current_]; }

  // The next block; its size is 0 at the end of the file.
  const Block& next() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return ready_; });
    ready_ = false;
    current_ ^= 1;
    if (slots_[current_].size != 0) {
      asked_ = true;
      lock.unlock();
      wake_.notify_all();
    }
    return slots_[current_];
  }

 private:
  void fill(Block& b) {
    const ssize_t r = ::read(fd_, b.data.get(), kBlock);
    if (r < 0) fail("read");
    b.size = static_cast<std::size_t>(r);
    if (marking_ && r > 0) mark_controls(b.data.get(), b.size, b.marks.get());
  }
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return asked_ || stop_; });
      if (stop_) return;
      asked_ = false;
      Block& b = slots_[current_ ^ 1];
      lock.unlock();
      fill(b);
      lock.lock();
      ready_ = true;
      wake_.notify_all();
    }
  }

  int fd_;
  bool marking_;
  Block slots_[2];
  int current_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool asked_ = false;
  bool ready_ = false;
  bool stop_ = false;
  std::thread helper_;
};

// Bytes for a file, gathered into 128 KiB writes; the old file is cut at the first one.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd), buffer_(new_buffer(kBlock)) {}
  void put(const char* p, std::size_t n) {
    while (n > 0) {
      if (held_ == kBlock) flush();
      const std::size_t k = std::min(n, kBlock - held_);
      std::memcpy(buffer_.get() + held_, p, k);
      held_ += k;
      p += k;
      n -= k;
    }
  }
  void put_line(std::string_view s) {
    if (held_ + s.size() + 2 <= kBlock) {
      char* at = buffer_.get() + held_;
      std::memcpy(at, s.data(), s.size());
      at[s.size()] = '\r';
      at[s.size() + 1] = '\n';
      held_ += s.size() + 2;
      return;
    }
    put(s.data(), s.size());
    put("\r\n", 2);
  }
  void flush() {
    if (cut_pending_) {
      cut_pending_ = false;
      if (::ftruncate(fd_, 0) != 0) fail("ftruncate");
    }
    write_all(fd_, buffer_.get(), held_);
    held_ = 0;
  }

 private:
  int fd_;
  Buffer buffer_;
  std::size_t held_ = 0;
  bool cut_pending_ = true;
};

// The progress lines on standard output, 64 KiB at a time.
class Progress {
 public:
  Progress() : buffer_(new_buffer(kSize)) {}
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

  Buffer buffer_;
  std::size_t held_ = 0;
  char text_[21] = {};
  std::size_t size_ = 0;
  std::uint64_t last_ = 0;
};

void copy(Reader& in, Writer& out) {
  for (const Reader::Block* b = &in.current(); b->size != 0; b = &in.next()) {
    out.put(b->data.get(), b->size);
  }
}

// The join, a line at a time; a line that runs on into the next block is gathered in `carry`.
class Join {
 public:
  Join(Writer& out, Progress& progress) : out_(out), progress_(progress) {
    record_.reserve(4096);
    carry_.reserve(4096);
  }

  void run(Reader& in) {
    for (const Reader::Block* b = &in.current(); b->size != 0; b = &in.next()) block(*b);
    if (after_cr_) carry_.push_back('\r');
    if (!carry_.empty()) line(carry_);
    if (lines_ >= 4) out_.put_line(record_);
  }

 private:
  void block(const Reader::Block& b) {
    const char* const data = b.data.get();
    const std::size_t size = b.size;
    std::size_t pos = 0;
    if (!carry_.empty() || after_cr_) pos = finish_carry(data, size);
    while (pos < size) {
      // The common line: a CR LF within the 128 bytes the index shows at once.
      const std::size_t n = next_mark(b.marks.get(), pos);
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
  Fd in(::open("DIR1", O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) fail("DIR1");
  Fd out(::open("DIR1.TXT", O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (out.get() < 0) fail("DIR1.TXT");
  Writer writer(out.get());
  {
    Reader reader(in.get(), mode == "join");
    if (mode == "copy") {
      copy(reader, writer);
    } else {
      Progress progress;
      Join(writer, progress).run(reader);
    }
  }
  writer.flush();
  out.close();
  return 0;
}
