// Listings for the tests, a plain model of what the program makes of them, and the lines it
// writes on standard output and standard error.
//
// The model is written for plainness, not speed: the line rules byte by byte, and the conversion
// as a loop over whole lines (the header lines copied, every record joined from column 33). Every
// test that checks a converted file or the lines a reader gives checks it against this model.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velnorak::testing {

inline std::string crlf_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

// The same lines with Unix line ends: each followed by a LF alone.
inline std::string lf_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// A listing with its CR LF line ends made LF alone, as a copy through Unix tools leaves it.
inline std::string without_crs(std::string_view listing) {
  std::string out;
  for (std::size_t i = 0; i < listing.size(); ++i) {
    if (listing[i] != '\r' || i + 1 >= listing.size() || listing[i + 1] != '\n') out += listing[i];
  }
  return out;
}

inline std::string blanks(std::size_t n) { return std::string(n, ' '); }

// ---- The model -------------------------------------------------------------------------------

// Whether a listing is read with Unix line ends: the bytes before its first 1Ah, at most the
// first 65,536 of them, hold a LF and no CR.
inline bool model_unix_line_ends(std::string_view bytes) {
  const std::string_view window = bytes.substr(0, std::min<std::size_t>(bytes.find('\x1A'), 65536));
  return window.find('\n') != std::string_view::npos && window.find('\r') == std::string_view::npos;
}

// Whether a listing's first bytes (before its first 1Ah, at most 65,536 of them) hold a LF whose
// byte before is not a CR: read by the old rules, such a listing mixes its line ends.
inline bool model_mixed_line_ends(std::string_view bytes) {
  const std::string_view window = bytes.substr(0, std::min<std::size_t>(bytes.find('\x1A'), 65536));
  for (std::size_t i = 0; i < window.size(); ++i) {
    if (window[i] == '\n' && (i == 0 || window[i - 1] != '\r')) return true;
  }
  return false;
}

// The lines a listing's bytes give: CR ends a line and takes a LF after it; a LF and the LFs
// after it belong to the line, and so does the byte after them, a CR too; 00h is dropped; 1Ah
// ends the data. With Unix line ends a LF that no CR takes ends a line as well.
inline std::vector<std::string> model_lines(std::string_view bytes) {
  const bool unix_ends = model_unix_line_ends(bytes);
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
      if (c == '\n' && unix_ends) break;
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

// The lines of the converted file: the first three lines as they are, then one line for each
// record, its first line followed by the text from column 33 of each of its continuation lines
// (the lines after it that begin with a blank). The fourth line begins the first record whatever
// it holds. A listing of fewer than four lines converts to nothing: the output stays empty.
inline std::vector<std::string> model_join(const std::vector<std::string>& lines) {
  if (lines.size() < 4) return {};
  std::vector<std::string> out(lines.begin(), lines.begin() + 3);
  std::string record = lines[3];
  for (std::size_t k = 4; k < lines.size(); ++k) {
    const std::string& line = lines[k];
    if (!line.empty() && line[0] == ' ') {
      if (line.size() > 32) record += line.substr(32);
    } else {
      out.push_back(record);
      record = line;
    }
  }
  out.push_back(record);
  return out;
}

// The bytes of the converted file of a listing.
inline std::string model_conversion(std::string_view listing) {
  return crlf_lines(model_join(model_lines(listing)));
}

// ---- Listings --------------------------------------------------------------------------------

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

// Written out by hand, not by the model: the two must agree.
inline const std::vector<std::string> kWorkedResult = {
    "PARTS LIST",   "SHELF A",     "CODE  NAME", "A100  BOLT M6 ZINC PLATED",
    "A200  NUT M6", "LOOSE ITEMS", "A300  WASHER STEEL",
};

// A listing of at least `size` bytes, the same for the same seed: records of every shape the
// joining knows (0 to 12 continuation lines, tails empty, of one byte and long, continuation
// lines of up to 32 characters that add nothing, now and then an empty line or one that begins
// with a tab, which start records), every line ended by CR LF.
inline std::string generated_listing(std::size_t size, std::uint32_t seed) {
  std::uint64_t state = seed * 2654435761u + 1;
  auto next = [&](std::uint32_t n) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>((state >> 33) % n);
  };
  auto text = [&](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('A' + next(26));
    return s;
  };
  std::string out = "LISTING " + std::to_string(seed) + "\r\nGENERATED\r\nCODE  NAME\r\n";
  for (std::uint32_t record = 0; out.size() < size; ++record) {
    switch (next(20)) {
      case 0: out += "\r\n"; break;
      case 1: out += "\t" + text(10) + "\r\n"; break;
      default: out += "R" + std::to_string(record) + "  " + text(5 + next(40)) + "\r\n"; break;
    }
    for (std::uint32_t k = next(13); k > 0; --k) {
      switch (next(6)) {
        case 0: out += " " + text(next(32)) + "\r\n"; break;           // 1 to 32 characters
        case 1: out += blanks(32) + text(1) + "\r\n"; break;           // a tail of one byte
        default: out += " NOTE" + blanks(27) + text(next(90)) + "\r\n"; break;
      }
    }
  }
  return out;
}

// ---- What the program writes -----------------------------------------------------------------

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

// The line on standard error when file number n fails. `tail` follows the error's number: the
// failing file and the host's reason (": DIR1.TXT: Permission denied"), and the word on mixed
// line ends.
inline std::string failure_line(int n, const std::string& text, int code,
                                const std::string& tail = "") {
  const std::string d = std::to_string(n);
  return "velnorak: converting DIR" + d + ". into DIR" + d + ".TXT: " + text + " (error " +
         std::to_string(code) + ")" + tail + "\n";
}

// The tail of a failure line for a listing read by the old rules whose first bytes hold LF line
// ends.
inline const std::string kMixedLineEnds = "; the listing mixes CR LF and LF line ends";

// The line on standard error when there is no DIR1 at all (exit status 3).
inline const std::string kNothingToConvert = "velnorak: no listing DIR1 here: nothing to convert\n";

// A line on standard error of a run among several, which names its directory first.
inline std::string in_directory(const std::string& dir, const std::string& line) {
  return "velnorak: " + dir + ": " + line.substr(std::string("velnorak: ").size());
}

// The middle of the untrapped-error report: between the error's text and the failing place.
inline constexpr std::string_view kReportMiddle = " in line 0 of module VELNORAK at address ";

// Whether `out` ends with the untrapped-error report of `text`: CR LF, the text, the line and
// the place as four upper-case hexadecimal digits, a colon and four more, CR LF.
inline bool ends_with_report(std::string_view out, std::string_view text) {
  const std::string start = "\r\n" + std::string(text) + std::string(kReportMiddle);
  const std::size_t size = start.size() + 9 + 2;
  if (out.size() < size) return false;
  const std::string_view tail = out.substr(out.size() - size);
  if (!tail.starts_with(start) || !tail.ends_with("\r\n")) return false;
  for (std::size_t k = 0; k < 9; ++k) {
    const char c = tail[start.size() + k];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
    if (k == 4 ? c != ':' : !hex) return false;
  }
  return true;
}

}  // namespace velnorak::testing
