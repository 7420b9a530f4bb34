#include "runtime/channels.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <span>
#include <utility>

#include "platform/processes.h"
#include "runtime/errors.h"
#include "runtime/host_errors.h"
#include "runtime/short_copy.h"

namespace velnorak {

using platform::DiskFile;
using platform::FileKind;
using platform::SysResult;
namespace rules = line_scan;

namespace {

// A line whose work areas would join to more than this many bytes is never stored.
constexpr std::size_t kLongestGathered = kLineWorkArea * (kMaxStringLength / kLineWorkArea + 1);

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

// The string a line is joined into, a work area at a time, charged as each join would be: the new
// string beside the old one. Gives its charge back if the read does not complete.
class LineJoins {
 public:
  ~LineJoins() { string_space().give_back(joined_); }

  // Joins every full work area gathered so far.
  void join_full_areas(std::size_t gathered) {
    while (gathered - joined_ >= kLineWorkArea) join(joined_ + kLineWorkArea);
  }

  // Joins the rest with its terminating zero, then cuts the zero off. The charge passes to the
  // caller, who hands the line to its variable.
  void finish(std::size_t gathered) {
    join(gathered + 1);
    string_space().give_back(gathered + 1);
    string_space().take(gathered);  // never fails: an odd length's cost is its even successor's
    joined_ = 0;
  }

  // The same charges for a line shorter than a work area, whose only join is the last.
  static void charge_short_line(std::size_t length) {
    StringSpace& space = string_space();
    if (!space.fits(length + 1)) raise_error(err::kOutOfStringSpace);
    space.take_fitting(length);
  }

 private:
  void join(std::size_t length) {
    if (length > kMaxStringLength) raise_error(err::kIllegalFunctionCall);
    string_space().take(length);
    string_space().give_back(joined_);
    joined_ = length;
  }

  std::size_t joined_ = 0;
};

}  // namespace

Channels::Channels(platform::FileSystem& fs) : fs_(fs) {}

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
  slot(number) = std::move(ch);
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
  slot(number) = std::move(ch);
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
  ch->buffer_size = buffer_size;
  return ch;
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

// The bytes of an input channel not yet delivered, refilled from the disk when all are taken;
// empty at end of data.
std::span<const char> Channels::input_window(Channel& ch) {
  if (ch.at_end) return {};
  DiskFile& file = *ch.file;
  std::span<const char> w = file.available();
  if (!w.empty()) return w;
  ch.lender.recall();
  ch.place.pos = rules::kNoPlace;  // a new block
  const SysResult r = file.refill();
  if (!r.ok()) raise_error(host_errors::transfer_error(r.error), ch.host_name, r.error);
  if (r.value == 0) {
    ch.at_end = true;
    return {};
  }
  look_at_line_ends(ch, 0);
  return file.available();
}

void Channels::look_at_line_ends(Channel& ch, std::size_t from) {
  if (ch.line_end_mix.looking()) {
    const DiskFile& file = *ch.file;
    ch.line_end_mix.look(file.block() + from, file.filled() - from);
  }
}

// The common line (line_scan::common_line_at): the next one of the walk through the block's
// listed line ends, lent without a copy; the charges are those of the way by bytes, for a line
// shorter than a work area. Until the channel's rules are told no byte ends a line, so the first
// line goes the other way.
inline bool Channels::read_common_line(Channel& ch, StringValue& dest) {
  if (g_plain_branches_only) return false;
  DiskFile& file = *ch.file;
  LineAhead line;
  if (!ch.at_end && ch.place.pos == file.position() &&
      rules::next_common_line(ch.walk, ch.place, kLongestCommonLine, line)) [[likely]] {
    take_line(ch, line, dest);
    return true;
  }
  return read_common_line_afresh(ch, dest);
}

[[gnu::noinline]] bool Channels::read_common_line_afresh(Channel& ch, StringValue& dest) {
  if (ch.at_end || ch.rules == &rules::kUndecided || g_plain_branches_only) return false;
  DiskFile& file = *ch.file;
  if (ch.place.pos != file.position()) {
    begin_walk(ch);
    LineAhead line;
    if (rules::next_common_line(ch.walk, ch.place, kLongestCommonLine, line)) {
      take_line(ch, line, dest);
      return true;
    }
  }
  // The line is not the list's: its end not listed, too long, or the data ending after it.
  LineAhead line;
  bool data_ends = false;
  if (!rules::common_line_at(file.block(), file.filled(), rules::LineIndex(file.companion()).marks(),
                             *ch.rules, file.position(), kLongestCommonLine, line, data_ends)) {
    return false;
  }
  if (data_ends) ch.at_end = true;
  // Past the list, the walk's place stays there for the lines after this one.
  const bool stays = rules::past_the_list(ch.walk, ch.place);
  take_line(ch, line, dest);
  ch.place.pos = stays ? line.next : rules::kNoPlace;
  return true;
}

void Channels::begin_walk(Channel& ch) {
  const DiskFile& file = *ch.file;
  const rules::LineIndex index(file.companion());
  ch.walk = rules::LineWalk{file.block(),
                            file.filled(),
                            index.marks(),
                            ch.rules,
                            index.listed(),
                            index.listed_count(),
                            file.position(),
                            ch.rules->line_ends(),
                            ch.rules->line_feed_takers()};
  ch.place = rules::walk_place(ch.walk, file.position());
}

// A common line found in the block taken, and given to `dest`.
inline void Channels::take_line(Channel& ch, const LineAhead& line, StringValue& dest) {
  DiskFile& file = *ch.file;
  file.take(line.next - file.position());
  LineJoins::charge_short_line(line.size);
  dest.replace_charged_lent({file.block() + line.start, line.size}, ch.lender);
}

Channels::Channel* Channels::open_channel_for(int number, bool output) const {
  if (number < 1 || number > kMaxChannel) return nullptr;
  Channel* const ch = slot(number).get();
  return ch != nullptr && ch->output == output ? ch : nullptr;
}

std::optional<rules::LineWalk> Channels::common_lines(int number) {
  Channel* const ch = open_channel_for(number, false);
  if (ch == nullptr || ch->at_end || ch->rules == &rules::kUndecided) return std::nullopt;
  const DiskFile& file = *ch->file;
  const rules::LineIndex index(file.companion());
  return rules::LineWalk{file.block(),
                         file.filled(),
                         index.marks(),
                         ch->rules,
                         index.listed(),
                         index.listed_count(),
                         file.position(),
                         ch->rules->line_ends(),
                         ch->rules->line_feed_takers()};
}

void Channels::take_lines(int number, const LineAhead& last, StringValue& dest,
                          std::source_location where) {
  settling([&] {
    Channel& ch = selected(number, false, where);
    take_line(ch, last, dest);
    ch.place.pos = rules::kNoPlace;  // the lines were walked by the caller
  });
}

Channels::OutputRoom::OutputRoom(Channels& channels, Channel& ch)
    : channels_(&channels), ch_(&ch), line_end_(ch.line_end) {
  const std::span<char> space = ch.file->gather_space();
  start_ = space.data() + ch.held;
  in_buffer_ = ch.buffer_size - ch.held;
  size_ = space.size() - ch.held;
}

std::optional<Channels::OutputRoom> Channels::output_room(int number) {
  Channel* const ch = open_channel_for(number, true);
  if (ch == nullptr) return std::nullopt;
  // The caller puts its own lines in the room: no value builds in it until the next write_line.
  ch->room.recall();
  ch->room.place(nullptr, 0);
  return OutputRoom(*this, *ch);
}

bool Channels::OutputRoom::put_line_over(std::size_t length, std::source_location where) {
  const std::size_t total = length + line_end_.size;
  const std::size_t rest = total - in_buffer_;
  if (total <= in_buffer_ || rest > ch_->buffer_size || rest > kCarried) return false;
  return channels_->settling([&] {
    line_end_.put(start_ + length);
    // The bytes after the full buffer lie in the disk layer's gather space beyond the buffer's,
    // which a commit that leaves some of it keeps in place (it moves on only once it is used up):
    // after the write-out they are where the next buffer begins. Where the space would be used
    // up, they are carried over.
    char* const after_buffer = start_ + in_buffer_;
    const bool moves = size_ <= in_buffer_;
    char carried[kCarried];
    if (moves) copy_short(carried, after_buffer, rest);
    enter_operation(where);
    ch_->held = ch_->buffer_size;
    channels_->write_out(*ch_, false);
    *this = OutputRoom(*channels_, *ch_);
    if (moves) {
      copy_short(start_, carried, rest);
    } else if (start_ != after_buffer) [[unlikely]] {
      std::memmove(start_, after_buffer, rest);  // a disk layer that moved on all the same
    }
    advance(rest);
    return true;
  });
}

void Channels::read_line_in_full(int number, StringValue& dest, std::source_location where) {
  settling([&] {
    Channel& ch = selected(number, false, where);
    if (!read_common_line(ch, dest)) read_line_by_bytes(ch, dest);
  });
}

// Before the first line: the file's first bytes tell which rules read it, read in as long as that
// takes (input that comes slowly is waited for). The bytes are held in the block, not taken, and
// nothing is charged for them.
void Channels::tell_rules(Channel& ch) {
  DiskFile& file = *ch.file;
  bool all = input_window(ch).empty();
  rules::RulesTeller teller;
  for (;;) {
    const std::span<const char> first = file.available();
    const rules::Verdict verdict = teller.look(first.data(), first.size(), all);
    if (verdict != rules::Verdict::undecided) {
      ch.rules = verdict == rules::Verdict::unix_listing ? &rules::kUnixListing : &rules::kListing;
      if (ch.number == line_ends_from_) apply_line_ends();
      return;
    }
    const std::size_t before = file.filled();
    ch.place.pos = rules::kNoPlace;  // the block grows, its index made anew
    const SysResult r = file.read_more();
    if (!r.ok()) raise_error(host_errors::transfer_error(r.error), ch.host_name, r.error);
    look_at_line_ends(ch, before);
    all = r.value == 0;
  }
}

// A line read byte by byte through the rules, across as many blocks as it takes: kept out of
// read_line, so that the common line's way stays short.
class Channels::LineByBytes {
 public:
  LineByBytes(Channels& channels, Channel& ch)
      : channels_(channels), ch_(ch), file_(*ch.file), line_(channels.line_) {
    line_.clear();
  }

  void read_into(StringValue& dest) {
    while (!channels_.input_window(ch_).empty() && !step()) {
    }
    if (!started_) raise_error(err::kInputPastEndOfFile);
    joins_.finish(line_.size());
    dest.exchange_charged(line_);
  }

 private:
  using Action = rules::Action;
  // After a line end or a line feed, the next byte decides (it may lie in the next block).
  enum class Pending { nothing, line_end, line_feed };

  // One look at the bytes in hand; true when the line is complete.
  bool step() {
    const char* const block = file_.block();
    const std::size_t pos = file_.position();
    if (pending_ == Pending::line_end) return after_line_end(block[pos]);
    if (pending_ == Pending::line_feed) return after_line_feed(block + pos);
    const std::size_t limit = std::min(file_.filled(), pos + (kLongestGathered - line_.size()));
    const std::size_t q = rules::find_special(block, rules::LineIndex(file_.companion()).marks(),
                                              *ch_.rules, pos, limit);
    if (q > pos) {
      started_ = true;
      file_.take(q - pos);
      gather(block + pos, q - pos);
    }
    return q < limit && at_special(block, q);
  }

  bool at_special(const char* block, std::size_t q) {
    const Action action = ch_.rules->action(block[q]);
    if (action == Action::end_data) {
      ch_.at_end = true;
      return true;
    }
    started_ = true;
    file_.take(1);
    switch (action) {
      case Action::end_line:
        if (q + 1 < file_.filled()) return after_line_end(block[q + 1]);
        pending_ = Pending::line_end;
        return false;
      case Action::end_line_alone:
        return true;
      case Action::line_feed:
        gather(block + q, 1);
        pending_ = Pending::line_feed;
        return false;
      default:  // dropped
        return false;
    }
  }

  // The byte after a line end that may take it: taken with it, or left for the next line.
  bool after_line_end(char next) {
    if (rules::takes_after(Action::end_line, next)) file_.take(1);
    if (ch_.rules->action(next) == Action::end_data) ch_.at_end = true;
    return true;
  }

  // Line feeds go on the line; the first other byte is text, even a line end.
  bool after_line_feed(const char* p) {
    const Action next = ch_.rules->action(*p);
    if (next == Action::end_data) {
      ch_.at_end = true;
      return true;
    }
    file_.take(1);
    if (next != Action::drop) gather(p, 1);
    if (next != Action::line_feed) pending_ = Pending::nothing;
    return false;
  }

  void gather(const char* p, std::size_t n) {
    line_.append(p, n);
    joins_.join_full_areas(line_.size());
  }

  Channels& channels_;
  Channel& ch_;
  DiskFile& file_;
  ByteBuffer& line_;
  LineJoins joins_;
  bool started_ = false;  // a byte of this line has been delivered
  Pending pending_ = Pending::nothing;
};

[[gnu::noinline]] void Channels::read_line_by_bytes(Channel& ch, StringValue& dest) {
  if (ch.rules == &rules::kUndecided) {
    tell_rules(ch);
    if (read_common_line(ch, dest)) return;
  }
  LineByBytes(*this, ch).read_into(dest);
}

int Channels::end_of_file_in_full(int number) {
  return settling([&] {
    if (!is_open(number)) raise_error(err::kBadFileNameOrNumber);
    Channel& ch = *slot(number);
    if (ch.output) raise_error(err::kBadFileMode);
    const std::span<const char> w = input_window(ch);
    if (w.empty()) return -1;
    if (rules::kListing.action(w[0]) == rules::Action::end_data) {
      ch.at_end = true;
      return -1;
    }
    return 0;
  });
}

void Channels::write_line_in_full(int number, StringValue& text, std::source_location where) {
  settling([&] {
    Channel& ch = selected(number, true, where);
    if (text.built_in(ch.room) && put_line_over(ch, text.size())) return;
    // Whatever is in the room goes to its own storage before the room is written over.
    ch.room.recall();
    write_line(number, text.view(), where);
    if (!g_plain_branches_only) text.build_in(ch.room);
  });
}

// The line of `length` bytes at the room's start, which with its line end fills the buffer and
// goes on after it: the buffer's write-out, and the rest of the line the next buffer's start.
// False, nothing done, for a line whose rest would not fit in the buffer after one write-out.
bool Channels::put_line_over(Channel& ch, std::size_t length) {
  const std::size_t in_buffer = ch.buffer_size - ch.held;
  const std::size_t room = ch.room.size();
  const std::size_t total = length + ch.line_end.size;
  const std::size_t rest = total - in_buffer;
  if (total <= in_buffer || total > room || rest > ch.buffer_size ||
      rest > OutputRoom::kCarried) {
    return false;
  }
  char* const start = ch.room.start();
  ch.line_end.put(start + length);
  // The bytes after the full buffer lie in the disk layer's gather space beyond the buffer's,
  // which a commit that leaves some of it keeps in place: after the write-out they are where the
  // next buffer begins. Where the space would be used up, they are carried over.
  char* const after_buffer = start + in_buffer;
  const bool moves = room <= in_buffer;
  char carried[OutputRoom::kCarried];
  if (moves) copy_short(carried, after_buffer, rest);
  ch.held = ch.buffer_size;
  write_out(ch, false);  // the value's bytes go to its own storage first
  char* const next = ch.file->gather_space().data();
  if (moves) {
    copy_short(next, carried, rest);
  } else if (next != after_buffer) [[unlikely]] {
    std::memmove(next, after_buffer, rest);  // a disk layer that moved on all the same
  }
  ch.held = rest;
  place_room(ch);
  return true;
}

void Channels::write_line(int number, std::string_view text, std::source_location where) {
  settling([&] {
    Channel& ch = selected(number, true, where);
    ch.room.recall();
    // A line that fits in what the channel's buffer has left goes in with no write-out.
    const LineEnd end = ch.line_end;
    if (text.size() + end.size <= ch.buffer_size - ch.held) {
      char* const at = ch.file->gather_space().data() + ch.held;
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
        std::memcpy(ch.file->gather_space().data() + ch.held, bytes.data(), n);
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
  // The bytes held go to the disk layer: the room is told again by the write that goes on.
  ch.room.recall();
  ch.room.place(nullptr, 0);
  DiskFile& file = *ch.file;
  const std::size_t n = ch.held;
  ch.held = 0;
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

void Channels::release(int number) {
  string_space().give_back_block(slot(number)->buffer_size + kChannelRecordSize);
  slot(number).reset();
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
