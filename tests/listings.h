// Listings and transcripts that several end-to-end tests share: the worked example of a small
// parts list, and the lines the program writes on standard output and standard error.
#pragma once

#include <string>
#include <vector>

namespace velnorak::testing {

inline std::string crlf_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

inline std::string blanks(std::size_t n) { return std::string(n, ' '); }

// Eleven lines: three header lines, then records with continuation lines whose text from column
// 33 is appended (a tail of one blank and ZINC PLATED, an empty tail, one record with an empty
// first line, and a last record that only the end of the input completes).
inline const std::vector<std::string> kWorkedExample = {
    "PARTS LIST",
    "SHELF A",
    "CODE  NAME",
    "A100  BOLT M6",
    " FINISH" + blanks(25) + " ZINC PLATED",
    "  SEE NOTE",
    "A200  NUT M6",
    "",
    blanks(32) + "LOOSE ITEMS",
    "A300  WASHER",
    blanks(33) + "STEEL",
};

inline const std::vector<std::string> kWorkedResult = {
    "PARTS LIST",   "SHELF A",     "CODE  NAME", "A100  BOLT M6 ZINC PLATED",
    "A200  NUT M6", "LOOSE ITEMS", "A300  WASHER STEEL",
};

// Standard output of the display point file started for file number n.
inline std::string status_lines(int n) {
  const std::string digits = std::to_string(n);
  return "Processing: DIR" + digits + ".\r\nInto NewFile: DIR" + digits + ".TXT\r\n";
}

// Standard output of the display point pass starting, for a counter below 10,000,000.
inline std::string progress_line(int counter) {
  // The label ends in two blanks; the next print zone adds two more; then the number's sign
  // position, its digits and one blank.
  return "Processing Record Number  " + std::string("  ") + " " + std::to_string(counter) + " \r\n";
}

// The line on standard error when file number n fails.
inline std::string failure_line(int n, const std::string& text, int code) {
  const std::string d = std::to_string(n);
  return "velnorak: converting DIR" + d + ". into DIR" + d + ".TXT: " + text + " (error " +
         std::to_string(code) + ")\n";
}

}  // namespace velnorak::testing
