#include "platform/file_writer.h"

#include <algorithm>
#include <cerrno>

#include "platform/signals.h"

namespace velnorak::platform {
namespace {

bool is_short_write_error(int e) {
  return e == ENOSPC || e == EDQUOT || e == EFBIG;
}

}  // namespace

WriteResult FileWriter::write_block(const char* bytes, std::size_t n) {
  if (failed_) return {};  // told already, or to be told: nothing more is written
  std::size_t stored = 0;
  WriteResult r;
  if (!cut_pending_) {
    r = write_through({bytes, n}, stored);
  } else {
    cut_pending_ = false;
    // The new bytes over the start of the old file first, then the old ones past them cut off:
    // a cut takes a large file long, and a process killed during it must leave new bytes, not
    // the old file cut short. Between the two the file holds old bytes after new ones, so an
    // ending signal waits for both, and only one page goes over old bytes: a kill may stop a
    // longer write between two pages, but the host writes one page whole or not at all. The
    // rest of the block follows the cut.
    const std::size_t first = old_length_ > kFirstOverOld ? std::min(n, kFirstOverOld) : n;
    {
      EndingSignalsHeld held;
      r = write_through({bytes, first}, stored);
      if (old_length_ > stored) {
        const SysResult c = fs_->truncate(fd_, stored);
        // A failed write is the failure told, the cut's or not.
        if (!c.ok() && r.outcome == WriteOutcome::stored) r = {WriteOutcome::refused, c.error};
      }
    }
    if (r.outcome == WriteOutcome::stored && first < n) {
      r = write_through({bytes + first, n - first}, stored);
    }
  }
  if (r.outcome != WriteOutcome::stored) failed_ = true;
  return r;
}

WriteResult FileWriter::write_through(std::span<const char> bytes, std::size_t& stored) {
  while (!bytes.empty()) {
    SysResult r = fs_->write(fd_, bytes);
    if (!r.ok()) {
      if (is_short_write_error(r.error)) return {WriteOutcome::short_write, r.error};
      return {WriteOutcome::refused, r.error};
    }
    if (r.value == 0) return {WriteOutcome::short_write, 0};
    const auto n = static_cast<std::size_t>(r.value);
    stored += n;
    bytes = bytes.subspan(n);
  }
  return {};
}

}  // namespace velnorak::platform
