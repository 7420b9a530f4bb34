// The channels' table: what is open on which number, the channel an operation selects, and the
// close that ends a channel (its last write-out, its file closed, its storage given back).
#include "runtime/channels.h"

#include "runtime/console.h"
#include "runtime/errors.h"
#include "runtime/host_errors.h"

namespace velnorak {

using platform::FileKind;
using platform::SysResult;
namespace rules = line_scan;

Channels::Channels(platform::FileSystem& fs) : fs_(fs) {
  closed_.at_end = true;
  in_hand_.fill(&closed_);
}

Channels::~Channels() = default;

ProgramChannels::ProgramChannels(platform::FileSystem& fs)
    : channels_(fs), previous_(detail::g_program_channels) {
  detail::g_program_channels = &channels_;
}

ProgramChannels::~ProgramChannels() { detail::g_program_channels = previous_; }

bool Channels::is_open(int number) const {
  return number >= 1 && number <= kMaxChannel && slot(number) != nullptr;
}

std::string Channels::full_name(int number) const {
  return is_open(number) ? slot(number)->full_name : std::string();
}

bool Channels::input_mixes_line_ends() const {
  for (const auto& ch : open_) {
    if (ch && !ch->output && ch->rules == &rules::kListing && ch->line_end_mix.mixed()) {
      return true;
    }
  }
  return false;
}

Channels::Channel& Channels::selected(int number, bool for_output, std::source_location where) {
  enter_operation(where);
  if (!is_open(number)) raise_error(err::kBadFileNameOrNumber);
  Channel& ch = *slot(number);
  if (ch.output != for_output) {
    // Reading an output channel is past its end; writing an input channel is the wrong mode.
    raise_error(for_output ? err::kBadFileMode : err::kInputPastEndOfFile);
  }
  return ch;
}

Channels::Channel* Channels::open_channel_for(int number, bool output) const {
  if (number < 1 || number > kMaxChannel) return nullptr;
  Channel* const ch = slot(number).get();
  return ch != nullptr && ch->output == output ? ch : nullptr;
}

void Channels::release(int number) {
  string_space().give_back_block(slot(number)->buffer_size + kChannelRecordSize);
  take_channel(number);
}

void Channels::close(int number, std::source_location where) {
  enter_operation(where);
  settling([&] {
    if (number == 0) {
      close_all();
      return;
    }
    if (is_open(number)) close_channel(number);
  });
}

void Channels::close_channel(int number) {
  settle_program_console();  // the close may wait
  Channel& ch = *slot(number);
  ErrorCode failure = err::kNone;
  FileFailure failed_on;  // outlives the record
  auto fail_on_this_file = [&](ErrorCode code, int host_error) {
    failure = code;
    failed_on.name.append(ch.host_name);
    failed_on.error = host_error;
  };
  if (ch.output) {
    try {
      write_out(ch, true);
      // A disk file's position goes to its end; a device or a pipe has none to move, and
      // standard output's is where the next writer goes on.
      if (ch.file->kind() == FileKind::regular && ch.standard_output_failed == nullptr) {
        const SysResult s = ch.file->seek_to_end();
        if (!s.ok()) fail_on_this_file(host_errors::transfer_error(s.error), s.error);
      }
    } catch (const RuntimeError& e) {
      if (!is_open(number)) throw;  // "Disk full" has released the channel already
      failure = e.code;
      failed_on = raised_file_failure();
    }
  }
  const SysResult c = ch.file->close();
  if (failure == err::kNone && !c.ok() && ch.standard_output_failed != nullptr) {
    standard_output_refused(ch, c.error);
  }
  if (failure == err::kNone && !c.ok()) {
    // A close that finds the disk full has not stored all that was written before it.
    fail_on_this_file(
        ch.output && host_errors::classify(c.error) == host_errors::Failure::short_write
            ? err::kDiskFull
            : host_errors::transfer_error(c.error),
        c.error);
  }
  release(number);
  if (failure != err::kNone) raise_error(failure, failed_on.name.view(), failed_on.error);
}

void Channels::close_all() {
  settling([&] {
    for (int n = 1; n <= kMaxChannel; ++n) {
      if (slot(n)) close_channel(n);
    }
  });
}

}  // namespace velnorak
