// A line for standard error about the command line and the runs of several directories, made in
// storage of its own: it begins with the program's name, shows a name's control bytes escaped so
// that it stays one line and cannot drive the terminal, and asks the host for no memory.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "platform/terminal.h"
#include "runtime/fixed_text.h"

namespace velnorak::batch {

class ErrorLine {
 public:
  // Where the line's bytes go; standard error when none is given.
  using Sink = void (*)(void* context, std::string_view bytes);

  ErrorLine() : ErrorLine(to_standard_error, nullptr) {}
  ErrorLine(Sink sink, void* context) : sink_(sink), context_(context) { text("velnorak: "); }
  ErrorLine(const ErrorLine&) = delete;
  ErrorLine& operator=(const ErrorLine&) = delete;

  ErrorLine& text(std::string_view text) {
    while (!text.empty()) {
      if (held_.view().size() == kRoom) hand_on();
      const std::size_t n = std::min(text.size(), kRoom - held_.view().size());
      held_.append(text.substr(0, n));
      text.remove_prefix(n);
    }
    return *this;
  }
  ErrorLine& name(std::string_view name) {
    for (const char c : name) {
      char shown[4];
      put({shown, escape_control_byte(static_cast<unsigned char>(c), shown)});
    }
    return *this;
  }
  // Ends the line and hands it on.
  void end() {
    text("\n");
    hand_on();
  }

 private:
  // A line as long as this is handed on in one piece, as all but those naming very long
  // arguments are; a longer one in pieces of this size.
  static constexpr std::size_t kRoom = 1024;

  static void to_standard_error(void*, std::string_view bytes) {
    platform::write_all(STDERR_FILENO, bytes);
  }
  void put(std::string_view bytes) {
    if (held_.view().size() + bytes.size() > kRoom) hand_on();
    held_.append(bytes);
  }
  void hand_on() {
    if (!held_.empty()) sink_(context_, held_.view());
    held_ = {};
  }

  Sink sink_;
  void* context_;
  FixedText<kRoom> held_;
};

}  // namespace velnorak::batch
