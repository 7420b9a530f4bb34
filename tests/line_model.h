// The line rules byte by byte, as a plain model for tests to check the line reader against.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velnorak::testing {

// CR ends a line and takes a LF after it; a LF and the LFs after it belong to the line, and so
// does the byte after them, a CR too; 00h is dropped; 1Ah ends the data.
inline std::vector<std::string> model_lines(std::string_view bytes) {
  bytes = bytes.substr(0, bytes.find('\x1A'));
  std::vector<std::string> lines;
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::string line;
    while (i < bytes.size()) {
      const char c = bytes[i++];
      if (c == '\r') {
        if (i < bytes.size() && bytes[i] == '\n') ++i;
        break;
      }
      if (c == '\n') {
        line += c;
        while (i < bytes.size() && bytes[i] == '\n') line += bytes[i++];
        if (i < bytes.size()) {
          const char after = bytes[i++];  // ordinary, even a CR
          if (after != '\0') line += after;
        }
        continue;
      }
      if (c != '\0') line += c;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace velnorak::testing
