// End to end: the built program converting listings in a scratch directory.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "listings.h"
#include "program_fixture.h"

namespace velnorak::testing {
namespace {

TEST(Batch, WorkedExampleGivesSevenLinesAndExactTranscript) {
  // The hand-written result is the model's too, so that the model the other tests trust is
  // itself checked against a conversion worked out by hand.
  EXPECT_EQ(model_join(kWorkedExample), kWorkedResult);
  ScratchDir dir;
  dir.write("DIR1", crlf_lines(kWorkedExample));
  const RunResult r = dir.run();
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(dir.read("DIR1.TXT"), crlf_lines(kWorkedResult));
  EXPECT_FALSE(dir.exists("DIR2.TXT"));
  EXPECT_EQ(r.out, status_lines(1) + progress_line(1) + progress_line(2) + progress_line(3) +
                       progress_line(4) + status_lines(2) + "\r\n");
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"DIR1", "DIR1.TXT"}));
}

TEST(Batch, GapInTheNumberingEndsTheBatch) {
  ScratchDir dir;
  dir.write("DIR1", crlf_lines({"h1", "h2", "h3", "R1"}));
  dir.write("DIR3", crlf_lines({"h1", "h2", "h3", "R3"}));
  const RunResult r = dir.run();
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(dir.read("DIR1.TXT"), crlf_lines({"h1", "h2", "h3", "R1"}));
  EXPECT_FALSE(dir.exists("DIR2.TXT"));
  EXPECT_FALSE(dir.exists("DIR3.TXT"));
}

TEST(Batch, NoListingAtAllEndsWithStatus3AndSaysSo) {
  // Files that are not listings change nothing: only DIR1 counts.
  for (const std::vector<std::string>& present : {std::vector<std::string>{},
                                                 std::vector<std::string>{"DIR1.TXT", "DIR2"}}) {
    ScratchDir dir;
    for (const std::string& name : present) dir.write(name, crlf_lines({"h1", "h2", "h3", "R"}));
    const RunResult r = dir.run();
    EXPECT_EQ(r.exit_status, 3);
    EXPECT_EQ(r.err, kNothingToConvert);
    EXPECT_EQ(r.out, status_lines(1) + "\r\n");
    EXPECT_EQ(dir.entries(), present);
    if (!present.empty()) {
      EXPECT_EQ(dir.read("DIR1.TXT"), crlf_lines({"h1", "h2", "h3", "R"})) << "left as it was";
    }
  }
}

TEST(Batch, ADir1ThatCannotBeOpenedIsAFailureNotStatus3) {
  {
    ScratchDir dir;
    std::filesystem::create_directory(dir.file("DIR1"));
    const RunResult r = dir.run();
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, failure_line(1, "Path/File access error", 75, ": DIR1: Is a directory"));
  }
  {
    ScratchDir dir;
    dir.write("DIR1", crlf_lines({"h1", "h2", "h3", "R"}));
    std::filesystem::permissions(dir.file("DIR1"), std::filesystem::perms::none);
    RunOptions o;
    o.as_nobody = true;
    const RunResult r = dir.run(o);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, failure_line(1, "Path/File access error", 75, ": DIR1: Permission denied"));
    EXPECT_FALSE(dir.exists("DIR1.TXT"));
  }
}

// A directory whose path is longer than the host's longest, below a scratch directory: made and
// entered a part at a time, since no call takes its path whole.
class DeepDirectory {
 public:
  static constexpr int kLevels = 23;
  static inline const std::string kPart = std::string(200, 'd');

  explicit DeepDirectory(const ScratchDir& dir) : top_(dir.path()) {}
  ~DeepDirectory() {
    const int fd = ::open(top_.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) remove_below(fd, kPart);
    if (fd >= 0) ::close(fd);
  }
  DeepDirectory(const DeepDirectory&) = delete;
  DeepDirectory& operator=(const DeepDirectory&) = delete;

  // For the program's child: makes the directory, enters it and writes the files there.
  static void make_and_enter(const std::vector<std::pair<std::string, std::string>>& files) {
    for (int i = 0; i < kLevels; ++i) {
      if (::mkdir(kPart.c_str(), 0777) != 0 || ::chdir(kPart.c_str()) != 0) ::_exit(125);
    }
    for (const auto& [name, bytes] : files) {
      if (bytes == "/") {
        if (::mkdir(name.c_str(), 0777) != 0) ::_exit(125);
        continue;
      }
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        ::_exit(125);
      }
      ::close(fd);
    }
  }

  // The bytes of a file in the deep directory; "" when there is none.
  std::string read(const std::string& name) const {
    int fd = ::open(top_.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < kLevels && fd >= 0; ++i) {
      const int next = ::openat(fd, kPart.c_str(), O_RDONLY | O_DIRECTORY);
      ::close(fd);
      fd = next;
    }
    if (fd < 0) return "";
    const int file = ::openat(fd, name.c_str(), O_RDONLY);
    ::close(fd);
    if (file < 0) return "";
    std::string bytes;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(file, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<std::size_t>(n));
    ::close(file);
    return bytes;
  }

 private:
  // Removes `name` in the directory `at`, with all below it, one level's descriptor at a time.
  static void remove_below(int at, const std::string& name) {
    const int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) {
      ::unlinkat(at, name.c_str(), 0);
      return;
    }
    if (DIR* d = ::fdopendir(fd)) {
      std::vector<std::string> entries;
      while (const dirent* e = ::readdir(d)) {
        const std::string entry = e->d_name;
        if (entry != "." && entry != "..") entries.push_back(entry);
      }
      for (const std::string& entry : entries) remove_below(::dirfd(d), entry);
      ::closedir(d);
    } else {
      ::close(fd);
    }
    ::unlinkat(at, name.c_str(), AT_REMOVEDIR);
  }

  std::string top_;
};

TEST(Batch, ADirectoryDeeperThanTheLongestPathIsConvertedIn) {
  const std::string listing = crlf_lines(kWorkedExample);
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // "/" makes a directory
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"two listings", {{"DIR1", listing}, {"DIR2", listing}}, 0, ""},
      // A failure there names its file, found as the host knows it.
      {"a second listing that is a directory",
       {{"DIR1", listing}, {"dir2", "/"}},
       1,
       failure_line(2, "Path/File access error", 75, ": dir2: Is a directory")},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const DeepDirectory deep(dir);
    ASSERT_GT(dir.path().size() + DeepDirectory::kLevels * (DeepDirectory::kPart.size() + 1),
              std::size_t{PATH_MAX});
    RunOptions o;
    o.in_child = [&c] { DeepDirectory::make_and_enter(c.files); };
    const RunResult r = dir.run(o);
    EXPECT_EQ(r.exit_status, c.status) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(deep.read("DIR1.TXT"), crlf_lines(kWorkedResult)) << c.what;
    if (c.status == 0) {
      EXPECT_EQ(deep.read("DIR2.TXT"), crlf_lines(kWorkedResult)) << c.what;
    }
  }
}

TEST(Batch, ExactlyFourLinesGiveFourLines) {
  ScratchDir dir;
  dir.write("DIR1", crlf_lines({"", " h2", "h3", " first record taken whole"}));
  const RunResult r = dir.run();
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(dir.read("DIR1.TXT"), crlf_lines({"", " h2", "h3", " first record taken whole"}));
  // No pass runs, so no progress line.
  EXPECT_EQ(r.out, status_lines(1) + status_lines(2) + "\r\n");
}

TEST(Batch, ContinuationLinesAddTheirTextFromColumn33) {
  const std::string tail33 = blanks(32) + "X";
  ScratchDir dir;
  std::vector<std::string> in = {"h", "h", "h", "R1", blanks(32), tail33, "\tTAB starts a record",
                                 " short", "R3"};
  // Ten continuation lines: two passes, one record.
  for (int i = 0; i < 10; ++i) in.push_back(blanks(32) + std::to_string(i) + " ");
  in.push_back("R4");
  dir.write("DIR1", crlf_lines(in));
  const RunResult r = dir.run();
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(dir.read("DIR1.TXT"), crlf_lines({"h", "h", "h", "R1X", "\tTAB starts a record",
                                              "R30 1 2 3 4 5 6 7 8 9 ", "R4"}));
  // Passes: R1's (3 lines), TAB's (2), R3's first nine, R3's tenth and R4 = 4 passes.
  EXPECT_EQ(r.out, status_lines(1) + progress_line(1) + progress_line(2) + progress_line(3) +
                       progress_line(4) + status_lines(2) + "\r\n");
}

TEST(Batch, ProgressLinesCountEveryPassPastTen) {
  ScratchDir dir;
  std::vector<std::string> in = {"h", "h", "h"};
  for (int i = 0; i <= 11; ++i) in.push_back(std::string("R").append(std::to_string(i)));
  dir.write("DIR1", crlf_lines(in));
  const RunResult r = dir.run();
  std::string expected = status_lines(1);
  for (int i = 1; i <= 11; ++i) expected += progress_line(i);
  expected += status_lines(2) + "\r\n";
  EXPECT_EQ(r.out, expected);
}

TEST(Batch, OutputLeftFromAnEarlierRunIsReplaced) {
  ScratchDir dir;
  dir.write("DIR1", crlf_lines({"h1", "h2", "h3", "R"}));
  dir.write("DIR1.TXT", std::string(5000, 'o'));
  dir.write("DIR2.TXT", "kept: DIR2 is missing");
  const RunResult r = dir.run();
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(dir.read("DIR1.TXT"), crlf_lines({"h1", "h2", "h3", "R"}));
  EXPECT_EQ(dir.read("DIR2.TXT"), "kept: DIR2 is missing");
}

TEST(Batch, LowerCaseListingIsFoundAndOutputIsUpperCase) {
  ScratchDir dir;
  dir.write("dir1", crlf_lines({"h1", "h2", "h3", "R"}));
  const RunResult r = dir.run();
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(dir.read("DIR1.TXT"), crlf_lines({"h1", "h2", "h3", "R"}));
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"DIR1.TXT", "dir1"}));
}

TEST(Batch, LineEndsAndSpecialBytesFollowTheLineRules) {
  ScratchDir dir;
  // Lone CR ends a line; LF stays in a line; 00h is dropped; 1Ah ends the data.
  using namespace std::string_literals;
  dir.write("DIR1", "h1\rh2\nstill h2\r\nh\0"s + "3\r\nR\r\n" + blanks(32) + "tail\r\nnext\x1AY\r\n");
  const RunResult r = dir.run();
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(dir.read("DIR1.TXT"), "h1\r\nh2\nstill h2\r\nh3\r\nRtail\r\nnext\r\n");
}

TEST(Batch, ListingWithUnixLineEndsConvertsAsItsCrLfTwin) {
  // Each twin as DIR1, the same listing with its CRs gone as DIR2, in one batch.
  const std::string twins[] = {crlf_lines(kWorkedExample), generated_listing(300000, 3)};
  for (const std::string& twin : twins) {
    ScratchDir dir;
    dir.write("DIR1", twin);
    dir.write("DIR2", without_crs(twin));
    ASSERT_EQ(dir.read("DIR2").find('\r'), std::string::npos);
    const RunResult r = dir.run();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(dir.read("DIR2.TXT") == dir.read("DIR1.TXT"));
    EXPECT_TRUE(dir.read("DIR1.TXT") == model_conversion(twin));
  }
  ScratchDir dir;
  dir.write("DIR1", lf_lines(kWorkedExample));
  EXPECT_EQ(dir.run().exit_status, 0);
  EXPECT_EQ(dir.read("DIR1.TXT"), crlf_lines(kWorkedResult));
}

TEST(Batch, TheFirst64KiBTellWhetherALfEndsALine) {
  // Lines of 63 bytes and a LF: line k ends at byte 64k + 63, so that the last byte of the
  // first 65,536 is the LF of line 1023. Records of one first line and one continuation line.
  std::vector<std::string> lines;
  auto padded = [](std::string text) { return text + blanks(63 - text.size()); };
  for (int k = 0; k < 2048; ++k) {
    const std::string number = std::to_string(k);
    lines.push_back(k < 3        ? padded("HEADER " + number)
                    : k % 2 == 1 ? padded("R" + number)
                                 : padded(blanks(32) + "T" + number));
  }
  const std::string unix_listing = lf_lines(lines);
  ASSERT_EQ(unix_listing[65535], '\n');
  ASSERT_EQ(unix_listing.find('\r'), std::string::npos);
  const std::string converted = crlf_lines(model_join(lines));

  struct Case {
    std::string name;
    std::string listing;
    int status;
    std::string err;
    std::string output;
  };
  std::string cr_last_in_window = unix_listing;
  cr_last_in_window[65535] = '\r';
  std::string crs_past_window = unix_listing;
  crs_past_window[64 * 1025 + 63] = '\r';        // a lone CR ends line 1025
  crs_past_window.insert(64 * 1024 + 63, "\r");  // and CR LF line 1024
  std::string worked_ending_in_crlf = lf_lines(kWorkedExample);
  worked_ending_in_crlf.insert(worked_ending_in_crlf.size() - 1, "\r");
  const Case cases[] = {
      {"only LFs", unix_listing, 0, "", converted},
      // Past the first 65,536 bytes, CR LF and a lone CR still end a line each.
      {"CRs past the window", crs_past_window, 0, "", converted},
      // One CR among them, and a LF ends no line: the first line runs up to that CR, 65,535
      // bytes, too long for the string space. The output file is made and stays empty. The
      // line says why.
      {"a CR last in the window", cr_last_in_window, 1,
       failure_line(1, "Out of string space", 14, kMixedLineEnds), ""},
      // A listing that is one line, ended by its only CR: no second line to read.
      {"one CR at the end", worked_ending_in_crlf, 1,
       failure_line(1, "Input past end of file", 62, kMixedLineEnds), ""},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    dir.write("DIR1", c.listing);
    const RunResult r = dir.run();
    EXPECT_EQ(r.exit_status, c.status) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_TRUE(dir.exists("DIR1.TXT")) << c.name;
    EXPECT_TRUE(dir.read("DIR1.TXT") == c.output) << c.name;
    if (c.status == 0) {
      EXPECT_TRUE(c.output == model_conversion(c.listing)) << c.name;
    }
  }
}

TEST(Batch, LongLinesAreKeptWhole) {
  ScratchDir dir;
  const std::string long_line(5000, 'L');
  const std::string long_tail = blanks(32) + std::string(8000, 'T');
  dir.write("DIR1", crlf_lines({"h", "h", "h", long_line, long_tail, "end"}));
  const RunResult r = dir.run();
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_TRUE(dir.read("DIR1.TXT") ==
              crlf_lines({"h", "h", "h", long_line + std::string(8000, 'T'), "end"}));
}

TEST(Batch, No87ValueIsShownAtStartUp) {
  for (const auto& [value, shown] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"   ", ""}, {"  on", "  on\r\n"}}) {
    ScratchDir dir;
    RunOptions o;
    o.env["NO87"] = value;
    const RunResult r = dir.run(o);
    EXPECT_EQ(r.exit_status, 3);
    EXPECT_EQ(r.out, shown + status_lines(1) + "\r\n") << value;
  }
}

TEST(Batch, RealBatchOfEightyListingsConvertsCompletely) {
  VELNORAK_REAL_LISTINGS_OR_SKIP(listings);
  ScratchDir dir;
  dir.copy_from(listings);
  const RunResult r = dir.run();
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  for (int n = 1; n <= 80; ++n) {
    const std::string name = "DIR" + std::to_string(n);
    EXPECT_TRUE(dir.read(name + ".TXT") == model_conversion(dir.read(name))) << name;
  }
  // The run ends after DIR80. without the trap: no empty line for it at the end.
  const std::string last = "Into NewFile: DIR80.TXT\r\n";
  EXPECT_EQ(r.out.find("DIR81"), std::string::npos);
  EXPECT_NE(r.out.find(last), std::string::npos);
  EXPECT_NE(r.out.substr(r.out.size() - 2), "\r\n\r\n");
}

TEST(Batch, AListingPastDir80IsNamedOnStandardErrorAndTheStatusStaysZero) {
  VELNORAK_REAL_LISTINGS_OR_SKIP(listings);
  const std::string line =
      "velnorak: DIR81 and later are not converted: a batch is DIR1 to DIR80\n";
  enum class Entry { file, directory };
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, Entry>> beside;  // besides DIR1 to DIR80
    std::string err;
    mode_t mode = 0;  // of the directory, for a run as an unprivileged user; 0: as it is
  };
  const Case cases[] = {
      {"none", {}, ""},
      {"DIR81", {{"DIR81", Entry::file}}, line},
      {"dir81", {{"dir81", Entry::file}}, line},  // found as a listing is, without regard to case
      {"a directory", {{"DIR81", Entry::directory}}, line},  // a file of any kind
      {"DIR81 and dir81", {{"DIR81", Entry::file}, {"dir81", Entry::file}}, line},
      {"others", {{"DIR82", Entry::file}, {"DIR81.TXT", Entry::file}, {"DIR810", Entry::file}}, ""},
      // In a directory that cannot be listed, the exact name is still found, as a listing's is.
      {"DIR81 unlisted", {{"DIR81", Entry::file}}, line, 0333},
      {"dir81 unlisted", {{"dir81", Entry::file}}, "", 0333},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    dir.copy_from(listings);
    for (const auto& [name, entry] : c.beside) {
      if (entry == Entry::file) dir.write(name, dir.read("DIR1"));
      if (entry == Entry::directory) std::filesystem::create_directory(dir.file(name));
    }
    RunOptions o;
    if (c.mode != 0) {
      ::chmod(dir.path().c_str(), c.mode);
      o.as_nobody = true;
    }
    const RunResult r = dir.run(o);
    ::chmod(dir.path().c_str(), 0777);
    EXPECT_EQ(r.exit_status, 0) << c.label;
    EXPECT_EQ(r.err, c.err) << c.label;
    EXPECT_TRUE(dir.read("DIR80.TXT") == model_conversion(dir.read("DIR80"))) << c.label;
    // The eighty outputs are all that was made: nothing past DIR80 is converted.
    std::vector<std::string> entries;
    for (int n = 1; n <= 80; ++n) {
      entries.push_back("DIR" + std::to_string(n));
      entries.push_back("DIR" + std::to_string(n) + ".TXT");
    }
    for (const auto& [name, entry] : c.beside) entries.push_back(name);
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(dir.entries(), entries) << c.label;
  }
}

TEST(Batch, AListingPastDir80IsNamedWithItsDirectoryInARunAmongSeveral) {
  VELNORAK_REAL_LISTINGS_OR_SKIP(listings);
  ScratchDir top;
  for (const std::string area : {"AREA1", "AREA2", "AREA3"}) {
    std::filesystem::create_directory(top.file(area));
    for (int n = 1; n <= 80; ++n) {
      const std::string name = "/DIR" + std::to_string(n);
      top.write(area + name, read_file(listings + name));
    }
  }
  top.write("AREA1/dir81", read_file(listings + "/DIR1"));
  top.write("AREA3/DIR81", read_file(listings + "/DIR1"));
  const RunResult r = top.run(with_args({"AREA1", "AREA2", "AREA3"}));
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err,
            "velnorak: AREA1: DIR81 and later are not converted: a batch is DIR1 to DIR80\n"
            "velnorak: AREA3: DIR81 and later are not converted: a batch is DIR1 to DIR80\n");
}

}  // namespace
}  // namespace velnorak::testing
