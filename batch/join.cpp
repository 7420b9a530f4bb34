#include "batch/join.h"

#include <string_view>

#include "batch/batch.h"
#include "batch/program_data.h"
#include "batch/status.h"
#include "platform/files.h"
#include "runtime/channels.h"
#include "runtime/fixed_text.h"
#include "runtime/program.h"

namespace velnorak::batch {

using namespace data;

namespace {

constexpr std::string_view kStandardInput = "standard input";
constexpr std::string_view kStandardInputArgument = "-";
// The name a line on standard error gives a listing, its control bytes escaped (four bytes
// each at most): a path's length and then some, cut off beyond.
using ShownName = FixedText<4 * 4096>;

// The listing in hand (null for standard input), and whether standard output has refused a
// write: the command stops there, as what came after would be lost.
const char* g_listing = nullptr;
bool g_output_failed = false;

void open_join_channels() {
  Channels& ch = channels();
  if (g_listing == nullptr) {
    ch.open_standard_input(kInputChannel);
  } else {
    ch.open_host_input(g_listing, kInputChannel);
  }
  ch.open_standard_output(kOutputChannel, g_output_failed);
  ch.end_lines_as_read(kInputChannel);
}

// A failure ends this listing's conversion; the end of the program puts its line on standard
// error (the listing's name first), and what was written of it stays written.
void join_trap() { end_program(kRunFailed); }

void join_entry() {
  arm_trap(join_trap);
  open_channels = open_join_channels;
  // The names a run of a batch gives its first listing, never opened here: the string space then
  // holds what it holds when a directory's DIR1 is converted, so that a listing meets the same
  // limits either way.
  name_first_listing();
  file_converter();
  end_program(0);
}

}  // namespace

int join_listings(std::span<const char* const> files) {
  return join_listings(files, platform::host_file_system());
}

int join_listings(std::span<const char* const> files, platform::FileSystem& fs) {
  const status::Hidden no_status_display;
  g_output_failed = false;
  bool any_failed = false;
  const auto convert = [&](const char* listing) {
    g_listing = listing;
    ShownName shown;
    if (listing == nullptr) {
      shown.append(kStandardInput);
    } else {
      shown.append_escaped(listing);
    }
    // Every listing in a run of its own, from a clean start, as every directory's batch is.
    const int status = run_afresh(join_entry, fs, shown.view(), RunConsole::none);
    any_failed = any_failed || status != 0;
  };
  if (files.empty()) convert(nullptr);
  for (const char* listing : files) {
    if (g_output_failed) break;
    convert(std::string_view(listing) == kStandardInputArgument ? nullptr : listing);
  }
  g_listing = nullptr;
  return any_failed ? kRunFailed : 0;
}

}  // namespace velnorak::batch
