// Writing lines: into the channel's 512-byte buffer and the room after it, the buffer's
// write-outs to the disk layer, and how a failed write-out is raised and settled.
#include "runtime/channels.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <span>

#include "platform/processes.h"
#include "runtime/console.h"
#include "runtime/errors.h"
#include "runtime/host_errors.h"

namespace velnorak {

using platform::DiskFile;

void Channels::write_line_whole(int number, StringValue& text, std::source_location where) {
  settling([&] {
    Channel& ch = selected(number, true, where);
    // A value built in the room whose line fits the buffer, or fills it with its rest fitting
    // the next, was put by the inline branch. Whatever is in the room goes to its own storage
    // before the room is written over.
    ch.room.recall();
    write_line(number, text.view(), where);
    if (!g_plain_branches_only) text.build_in(ch.room);
  });
}

void Channels::write_line(int number, std::string_view text, std::source_location where) {
  settling([&] {
    Channel& ch = selected(number, true, where);
    ch.room.recall();
    // A line that fits in what the channel's buffer has left goes in with no write-out.
    const LineEnd end = ch.line_end;
    if (text.size() + end.size <= ch.buffer_size - ch.held) {
      char* const at = buffer_start(ch) + ch.held;
      std::memcpy(at, text.data(), text.size());
      end.put(at + text.size());
      ch.held += text.size() + end.size;
      place_room(ch);
      return;
    }
    auto put = [&](std::string_view bytes) {
      while (!bytes.empty()) {
        if (ch.held == ch.buffer_size) write_out(ch, false);
        const std::size_t n = std::min(ch.buffer_size - ch.held, bytes.size());
        std::memcpy(buffer_start(ch) + ch.held, bytes.data(), n);
        ch.held += n;
        bytes.remove_prefix(n);
      }
    };
    put(text);
    put(end.bytes());
    place_room(ch);
  });
}

void Channels::write_out(Channel& ch, bool closing) {
  if (!closing && write_out_keeps(ch, ch.held)) {
    // The room is told again by the write that goes on.
    keep_written_out(ch);
    return;
  }
  // The bytes go to the disk layer: the room is told again by the write that goes on.
  ch.room.recall();
  ch.room.place(nullptr, 0);
  DiskFile& file = *ch.file;
  const std::size_t n = ch.passed + ch.held;
  ch.passed = 0;
  ch.held = 0;
  // A commit that fills the gathered block sends it on, and may wait for the disk.
  if (closing || n >= file.gather_space().size()) [[unlikely]] settle_program_console();
  DiskFile::WriteResult r = file.commit(n);
  if (closing && r.outcome == DiskFile::WriteOutcome::stored) r = file.flush();
  raise_write_failure(ch, r);
}

// A failed write as the write-out that made it raises it: "Disk full" for a short one, which
// releases the channel; the refusal's error otherwise, the bytes gathered lost.
void Channels::raise_write_failure(Channel& ch, const DiskFile::WriteResult& r) {
  if (r.outcome == DiskFile::WriteOutcome::stored) return;
  if (ch.standard_output_failed != nullptr) standard_output_refused(ch, r.error);
  switch (r.outcome) {
    case DiskFile::WriteOutcome::stored:
      return;
    case DiskFile::WriteOutcome::short_write:
      disk_full(ch, r.error);
    case DiskFile::WriteOutcome::refused:
      ch.file->discard_gathered();
      raise_error(host_errors::transfer_error(r.error), ch.host_name, r.error);
  }
}

// Standard output refused a write: a reader that has gone away ends the writer as it ends any
// filter, at once and quietly; any other refusal is noted for the one who placed the channel.
void Channels::standard_output_refused(Channel& ch, int error) {
  if (error == EPIPE) platform::end_by_signal(SIGPIPE);
  *ch.standard_output_failed = true;
}

// Writes go on behind the program; a failure among those already under way must be raised
// before any other error, as it would have come first. Raises it, if there is one.
void Channels::settle_writes() {
  settle_program_console();  // the writes' end may be waited for
  for (const auto& ch : open_) {
    if (ch && ch->output) raise_write_failure(*ch, ch->file->settle());
  }
}

void Channels::disk_full(Channel& ch, int host_error) {
  FileFailure failure;
  failure.name.append(ch.host_name);
  ch.file->close();
  release(ch.number);
  raise_error(err::kDiskFull, failure.name.view(), host_error);
}

}  // namespace velnorak
