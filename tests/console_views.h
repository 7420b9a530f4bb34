// What the console's tests share: a sink that records what the console tells it, and a scratch
// file that gives back what a view wrote.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

#include "runtime/console.h"

namespace velnorak::testing {

inline const std::string kLabel = "Processing Record Number  ";

class RecordingSink final : public ConsoleSink {
 public:
  void write(std::string_view b) override { bytes += b; }
  void changed(const Console&) override { ++changes; }
  void present(const Console&) override { ++presents; }
  std::string bytes;
  int changes = 0;
  int presents = 0;
};

// A scratch file that gives back what a view wrote since the last look; a file, not a pipe, so
// that a view writing far too much fails the test instead of blocking it.
class Capture {
 public:
  Capture() : file_(std::tmpfile()) {
    if (file_ == nullptr) throw std::runtime_error("tmpfile");
  }
  ~Capture() { std::fclose(file_); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  int fd() const { return ::fileno(file_); }
  std::string take() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::pread(fd(), buf, sizeof buf, seen_)) > 0; seen_ += n) {
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  std::FILE* file_;
  off_t seen_ = 0;
};

}  // namespace velnorak::testing
