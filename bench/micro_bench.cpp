// Micro benchmarks of the hot paths: reading lines, writing lines, the gatherer's string work, a
// whole conversion in-process, the number text and the progress line on the console.
//
// The files live in memory, so that the figures are the program's own work and not the disk's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "batch/batch.h"
#include "bench/listing_gen.h"
#include "memory_file_system.h"
#include "runtime/channels.h"
#include "runtime/console.h"
#include "runtime/numtext.h"
#include "runtime/strings.h"
#include "runtime/transcript.h"

namespace velnorak::bench {
namespace {

constexpr std::uint64_t kListingSize = 8 << 20;
constexpr std::uint64_t kSeed = 1;

const std::string& listing() {
  static const std::string bytes = generate_listing(kListingSize, kSeed);
  return bytes;
}

// DIR1 of an in-memory directory is the listing, lent, not copied; every other listing is
// missing, and written bytes are counted and dropped.
void hold_listing(testing::MemoryFileSystem& fs, std::string_view input) {
  fs.lend("DIR1", input);
  fs.count_writes_only();
}

class NullSink final : public ConsoleSink {
 public:
  void write(std::string_view bytes) override { benchmark::DoNotOptimize(bytes.data()); }
};

// Channels::read_line over the whole listing.
void BM_ReadLine(benchmark::State& state) {
  const std::string& input = listing();
  std::size_t lines = 0;
  for (auto _ : state) {
    testing::MemoryFileSystem fs;
    hold_listing(fs, input);
    Channels ch(fs);
    StringValue line;
    ch.open("DIR1", 1, kDefaultRecordLength, kModeInput);
    while (!ch.end_of_file(1)) {
      ch.read_line(1, line);
      ++lines;
    }
    ch.close(1);
    benchmark::DoNotOptimize(line.view().data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
  state.counters["lines"] =
      benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadLine)->Unit(benchmark::kMillisecond);

// Channels::write_line of the listing's lines, as a copy of the file would write them.
void BM_WriteLine(benchmark::State& state) {
  const std::string& input = listing();
  std::vector<std::string_view> lines;
  for (std::size_t i = 0; i < input.size();) {
    const std::size_t j = input.find("\r\n", i);
    lines.emplace_back(input.data() + i, j - i);
    i = j + 2;
  }
  for (auto _ : state) {
    testing::MemoryFileSystem fs;
    hold_listing(fs, input);
    Channels ch(fs);
    ch.open("DIR1.TXT", 2, kDefaultRecordLength, kModeOutput);
    for (std::string_view l : lines) ch.write_line(2, l);
    ch.close(2);
    benchmark::DoNotOptimize(fs.bytes_written());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}
BENCHMARK(BM_WriteLine)->Unit(benchmark::kMillisecond);

// The gatherer's string work on one continuation line: the continuation test's substring and
// its comparison, and the tail appended to the record.
void BM_ContinuationStep(benchmark::State& state) {
  std::string line(31, ' ');
  line.append("| unpacks library files from the archive");
  StringValue record;
  for (auto _ : state) {
    record.assign_copy("LT31.LBR        64768  03-19-92  Automatically extracts");
    for (int i = 0; i < 8; ++i) {
      if (substring(line, 1, 1).view() == " ") record.append_substring(line, 33, 32767);
    }
    benchmark::DoNotOptimize(record.view().data());
  }
  state.SetItemsProcessed(state.iterations() * 8);
}
BENCHMARK(BM_ContinuationStep);

// The record gatherer's channel and string work without the status display: the same calls, in
// the same order, as a conversion makes for every line.
void BM_GathererLoop(benchmark::State& state) {
  const std::string& input = listing();
  for (auto _ : state) {
    testing::MemoryFileSystem fs;
    hold_listing(fs, input);
    Channels ch(fs);
    ch.open("DIR1", 1, kDefaultRecordLength, kModeInput);
    ch.open("DIR1.TXT", 2, kDefaultRecordLength, kModeOutput);
    StringValue header;
    StringValue record;
    StringValue line;
    for (int i = 0; i < 3; ++i) {
      ch.read_line(1, header);
      ch.write_line(2, header);
    }
    ch.read_line(1, record);
    while (!ch.end_of_file(1)) {
      for (int step = 1; step <= 9; ++step) {
        if (ch.end_of_file(1)) break;
        ch.read_line(1, line);
        if (substring_equals(line, 1, 1, " ")) {
          record.append_substring(line, 33, 32767);
          continue;
        }
        ch.write_line(2, record);
        assign(record, line);
        break;
      }
    }
    ch.write_line(2, record);
    ch.close(1);
    ch.close(2);
    benchmark::DoNotOptimize(fs.bytes_written());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}
BENCHMARK(BM_GathererLoop)->Unit(benchmark::kMillisecond);

// A whole conversion in-process: the batch loop over the listing as DIR1, with the status display
// on the standard-output route to /dev/null. Ends, as an ordinary run does, at the missing DIR2.
void BM_Conversion(benchmark::State& state) {
  const std::string& input = listing();
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int saved_stdout = ::dup(STDOUT_FILENO);
  ::unsetenv("NO87");
  int status = -1;
  std::size_t written = 0;
  for (auto _ : state) {
    testing::MemoryFileSystem fs;
    hold_listing(fs, input);
    ::dup2(null_fd, STDOUT_FILENO);
    status = batch::run(fs);
    ::dup2(saved_stdout, STDOUT_FILENO);
    written = fs.bytes_written();
  }
  ::close(saved_stdout);
  ::close(null_fd);
  if (status != 0) state.SkipWithError("the conversion did not end at the missing DIR2");
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
  state.counters["out_bytes"] = static_cast<double>(written);
}
BENCHMARK(BM_Conversion)->Unit(benchmark::kMillisecond);

// number_text of the record counter as it counts up, and of values that take the general path.
void BM_NumberTextCounter(benchmark::State& state) {
  char text[kMaxNumberText];
  float counter = 1.0f;
  for (auto _ : state) {
    benchmark::DoNotOptimize(number_text(counter, text));
    counter += 1.0f;
    if (counter > 9'999'999.0f) counter = 1.0f;
  }
}
BENCHMARK(BM_NumberTextCounter);

// The same series as the statements print the progress line on standard output: owed, and put
// out in runs of lines when the console settles (here every 1,000 passes, about as often as the
// input's next 128 KiB block is read), into a transcript written to /dev/null.
void BM_CountedProgressLine(benchmark::State& state) {
  const int fd = ::open("/dev/null", O_WRONLY);
  {
    Transcript transcript(fd);
    Console con(Console::Route::standard_output, 80, 25, transcript);
    float counter = 1.0f;
    int since = 0;
    for (auto _ : state) {
      con.print_counted_line(4, "Processing Record Number  ", counter);
      con.move_cursor(6, 1);
      if (++since == 1000) {
        con.settle();
        since = 0;
      }
      counter = counter >= 3'000'000.0f ? 1.0f : counter + 1.0f;
    }
  }
  ::close(fd);
}
BENCHMARK(BM_CountedProgressLine);

void BM_NumberTextGeneral(benchmark::State& state) {
  const float values[] = {0.5f, 2.5f, 1.0f / 3, 123456.7f, 0.00000015f, 12345678.0f, 3.4e38f};
  char text[kMaxNumberText];
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(number_text(values[i], text));
    i = i + 1 == std::size(values) ? 0 : i + 1;
  }
}
BENCHMARK(BM_NumberTextGeneral);

// One pass's display work: the progress line in row 4, then the cursor parked at row 6.
void BM_ProgressLine(benchmark::State& state) {
  const auto route = state.range(0) == 0 ? Console::Route::standard_output : Console::Route::display;
  NullSink sink;
  Console con(route, 80, 25, sink);
  float counter = 1.0f;
  for (auto _ : state) {
    con.move_cursor(4, 1);
    con.print_text("Processing Record Number  ", Separator::next_zone);
    con.print_number(counter, Separator::end_of_line);
    con.move_cursor(6, 1);
    // A 200 MB listing takes some 2.4 million passes.
    counter = counter >= 3'000'000.0f ? 1.0f : counter + 1.0f;
  }
  state.SetLabel(state.range(0) == 0 ? "standard output" : "display");
}
BENCHMARK(BM_ProgressLine)->Arg(0)->Arg(1);

}  // namespace
}  // namespace velnorak::bench

BENCHMARK_MAIN();
