// Opening a channel: a listing or an output by its name (found as the old file services found
// it, a new output created in its directory), or a host file and standard input or output for a
// join; the channel's record and disk file made for it.
#include "runtime/channels.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "runtime/console.h"
#include "runtime/errors.h"
#include "runtime/host_errors.h"

namespace velnorak {

using platform::DiskFile;
using platform::FileKind;
using platform::SysResult;
namespace rules = line_scan;

namespace {

// Every input block is indexed as it is read, for the line reader's scan.
constexpr DiskFile::Companion kBlockIndexing{rules::LineIndex::bytes_for, rules::LineIndex::make};

// Closes a descriptor on the way out of an open that fails after the file was opened.
class DescriptorGuard {
 public:
  DescriptorGuard(platform::FileSystem& fs, int fd) : fs_(fs), fd_(fd) {}
  ~DescriptorGuard() {
    if (fd_ >= 0) fs_.close(fd_);
  }
  DescriptorGuard(const DescriptorGuard&) = delete;
  DescriptorGuard& operator=(const DescriptorGuard&) = delete;
  int release() { return std::exchange(fd_, -1); }

 private:
  platform::FileSystem& fs_;
  int fd_;
};

}  // namespace

ResolvedName Channels::resolve(std::string_view name) {
  return settling([&] { return resolve_name(name, fs_); });
}

bool Channels::file_is_there(std::string_view name) {
  return settling([&] { return name_is_there(resolve_name(name, fs_), fs_); });
}

void Channels::open(std::string_view name, int number, int record_length, std::uint16_t mode_word,
                    std::source_location where) {
  enter_operation(where);
  settling([&] { open_channel(name, number, record_length, mode_word); });
}

void Channels::open_channel(std::string_view name, int number, int record_length,
                            std::uint16_t mode_word) {
  settle_program_console();  // the open may wait
  if (name.empty()) raise_error(err::kBadFileNameOrNumber);
  const ResolvedName resolved = resolve(name);
  if (number < 1 || number > kMaxChannel) raise_error(err::kBadFileNameOrNumber);
  if (slot(number)) raise_error(err::kFileAlreadyOpen);
  if (record_length != kDefaultRecordLength && record_length <= 0) {
    raise_error(err::kIllegalFunctionCall);
  }
  // A positive record length sets the size of the channel's buffer.
  const std::size_t buffer_size =
      record_length > 0 ? static_cast<std::size_t>(record_length) : kChannelBufferSize;
  const bool output = (mode_word & 0xFF) == kModeOutput;
  std::string full = resolved.full();
  if (output) {
    for (const auto& ch : open_) {
      if (ch && ch->full_name == full) raise_error(err::kFileAlreadyOpen);
    }
  }
  std::string host_name;
  const int fd = open_file(resolved, output, host_name);
  std::unique_ptr<Channel> ch = make_channel(fd, output, buffer_size, std::move(host_name));
  ch->number = number;
  ch->full_name = std::move(full);
  place_channel(number, std::move(ch));
}

int Channels::open_file(const ResolvedName& resolved, bool output, std::string& host_name) {
  using host_errors::classify;
  using host_errors::Failure;
  bool directory_missing = false;
  SysResult r = open_existing(resolved, output, fs_, host_name, directory_missing);
  if (r.ok()) return static_cast<int>(r.value);
  Failure f = classify(r.error);
  if (f == Failure::file_not_found && directory_missing) f = Failure::path_not_found;
  if (!output || f != Failure::file_not_found) {
    raise_error(host_errors::open_error(f, output), host_name, r.error);
  }
  // A new output file: created where its name is, closed at once, and opened again for writing.
  host_name = resolved.host_path();
  const SysResult created = fs_.create(host_name);
  if (!created.ok()) {
    raise_error(host_errors::create_error(classify(created.error)), host_name, created.error);
  }
  fs_.close(static_cast<int>(created.value));
  r = fs_.open(host_name, true);
  if (!r.ok()) {
    const Failure again = classify(r.error);
    raise_error(again == Failure::access_denied ? host_errors::open_error(again, true)
                                                : host_errors::create_error(again),
                host_name, r.error);
  }
  return static_cast<int>(r.value);
}

// Channels on the host's own files.

void Channels::open_host_input(std::string_view path, int number, std::source_location where) {
  enter_operation(where);
  settling([&] {
    check_number_free(number);
    std::string name(path);
    const SysResult r = fs_.open(name, false);
    if (!r.ok()) raise_error(host_input_open_error(path, r.error), path, r.error);
    place_host_channel(number, static_cast<int>(r.value), false, std::move(name));
  });
}

void Channels::open_standard_input(int number, std::source_location where) {
  enter_operation(where);
  settling([&] { open_standard_stream(number, STDIN_FILENO, false, "standard input"); });
}

void Channels::open_standard_output(int number, bool& failed, std::source_location where) {
  enter_operation(where);
  settling([&] {
    open_standard_stream(number, STDOUT_FILENO, true, "standard output").standard_output_failed =
        &failed;
  });
}

Channels::Channel& Channels::open_standard_stream(int number, int fd, bool output,
                                                  std::string_view name) {
  check_number_free(number);
  const SysResult r = fs_.duplicate(fd);
  if (!r.ok()) {
    raise_error(host_errors::open_error(host_errors::classify(r.error), output), name, r.error);
  }
  return place_host_channel(number, static_cast<int>(r.value), output, std::string(name));
}

void Channels::check_number_free(int number) {
  if (number < 1 || number > kMaxChannel) raise_error(err::kBadFileNameOrNumber);
  if (slot(number)) raise_error(err::kFileAlreadyOpen);
}

// As at the open of a listing by its name: only "file not found" is 53, and it is "path not
// found" when the directory the path names is not there.
ErrorCode Channels::host_input_open_error(std::string_view path, int error) {
  using host_errors::classify;
  host_errors::Failure f = classify(error);
  const std::size_t slash = path.rfind('/');
  if (f == host_errors::Failure::file_not_found && slash != std::string_view::npos) {
    std::string found;
    const SysResult dir =
        fs_.find_ignoring_case(std::string(path.substr(0, slash == 0 ? 1 : slash)), ".", found);
    if (ErrorCode hw = host_errors::hardware_error(classify(dir.error))) return hw;
    if (dir.error == ENOENT || dir.error == ENOTDIR) f = host_errors::Failure::path_not_found;
  }
  return host_errors::open_error(f, false);
}

Channels::Channel& Channels::place_host_channel(int number, int fd, bool output,
                                                std::string name) {
  // Standard output may be a file that holds more already (earlier listings, say): it is
  // written on, as any writer of standard output does, never cut.
  std::string host_name = name;
  std::unique_ptr<Channel> ch =
      make_channel(fd, output, kChannelBufferSize, std::move(host_name), true);
  ch->number = number;
  ch->full_name = std::move(name);
  Channel& placed = *ch;
  place_channel(number, std::move(ch));
  if (output) apply_line_ends();
  return placed;
}

void Channels::end_lines_as_read(int number) {
  line_ends_from_ = number;
  apply_line_ends();
}

void Channels::apply_line_ends() {
  const Channel* from = open_channel_for(line_ends_from_, false);
  if (from == nullptr || from->rules == &rules::kUndecided) return;
  const LineEnd end = from->rules == &rules::kUnixListing ? kLfAlone : kCrLf;
  for (const auto& ch : open_) {
    if (ch && ch->output) ch->line_end = end;
  }
}

std::unique_ptr<Channels::Channel> Channels::make_channel(int fd, bool output,
                                                          std::size_t buffer_size,
                                                          std::string host_name,
                                                          bool keep_old_contents) {
  DescriptorGuard guard(fs_, fd);
  auto ch = std::make_unique<Channel>();
  ch->host_name = std::move(host_name);
  // An input file's least block holds what its rules are told from.
  const std::size_t unit = output ? buffer_size : rules::kDecisionWindow;
  std::optional<DiskFile> made =
      DiskFile::make(fs_, fd, FileKind::other, output, unit, &kBlockIndexing);
  if (!made) raise_error(err::kOutOfMemory);  // no room for the channel's blocks
  DiskFile& file = ch->file.emplace(std::move(*made));
  guard.release();  // the disk file owns the descriptor from here on
  string_space().take_block(buffer_size + kChannelRecordSize);
  // The file is closed as the record goes.
  auto refuse = [&](ErrorCode code, int host_error) {
    string_space().give_back_block(buffer_size + kChannelRecordSize);
    raise_error(code, ch->host_name, host_error);
  };
  FileKind kind = FileKind::other;
  const SysResult k = fs_.kind(fd, kind);
  if (!k.ok()) refuse(host_errors::transfer_error(k.error), k.error);
  // A directory opens for reading, but holds no lines.
  if (kind == FileKind::directory) refuse(err::kPathFileAccessError, EISDIR);
  platform::FileIdentity identity;
  const SysResult id = fs_.identity(fd, identity);
  if (!id.ok()) refuse(host_errors::transfer_error(id.error), id.error);
  ch->identity = identity;
  // An output that is the file of another channel (the listing itself, through a link or under
  // a name of its own) would be cut or written over while that channel reads or writes it. A
  // terminal or a pipe may well be both standard input and standard output.
  if (output && kind == FileKind::regular) {
    for (const auto& other : open_) {
      if (other && other->identity == ch->identity) {
        string_space().give_back_block(buffer_size + kChannelRecordSize);
        raise_error(err::kFileAlreadyOpen);
      }
    }
  }
  file.set_kind(kind);
  // The cut of the old contents goes with the first write-out; devices and pipes are written,
  // never cut, and an empty file needs no cut.
  if (output && !keep_old_contents && kind == FileKind::regular && k.value > 0) {
    file.replace_old_contents(static_cast<std::uint64_t>(k.value));
  }
  ch->output = output;
  ch->at_end = output;  // nothing is read from an output channel
  ch->buffer_size = buffer_size;
  return ch;
}

}  // namespace velnorak
