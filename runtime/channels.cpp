#include "runtime/channels.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "runtime/errors.h"

namespace velnorak {

using platform::DiskFile;
using platform::FileKind;
using platform::SysResult;

namespace {

// A line whose work areas would join to more than this many bytes is never stored.
constexpr std::size_t kLongestGathered = kLineWorkArea * (kMaxStringLength / kLineWorkArea + 1);

// The system's failure classes, as the open table and the critical-error table know them.
enum class Failure {
  file_not_found,
  path_not_found,
  access_denied,
  sharing_violation,
  no_free_handle,
  write_protected,
  unknown_unit,
  device_io,
  bad_name,
  short_write,
  other,
};

Failure classify(int e) {
  switch (e) {
    case ENOENT:
      return Failure::file_not_found;
    case ENOTDIR:
      return Failure::path_not_found;
    case EACCES:
    case EPERM:
    case EISDIR:
      return Failure::access_denied;
    case EROFS:
      return Failure::write_protected;
    case EBUSY:
    case ETXTBSY:
    case EAGAIN:
      return Failure::sharing_violation;
    case EMFILE:
    case ENFILE:
      return Failure::no_free_handle;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return Failure::short_write;
    case EIO:
      return Failure::device_io;
    case ENXIO:
    case ENODEV:
      return Failure::unknown_unit;
    case ENAMETOOLONG:
    case ELOOP:
      return Failure::bad_name;
    default:
      return Failure::other;
  }
}

// Failures that the critical-error handler takes in any disk call, whatever the call.
ErrorCode hardware_error(Failure f) {
  switch (f) {
    case Failure::write_protected:
      return err::kPermissionDenied;
    case Failure::unknown_unit:
      return err::kDeviceUnavailable;
    case Failure::device_io:
      return err::kDeviceIoError;
    default:
      return err::kNone;
  }
}

// A refused read, write, seek or close.
ErrorCode transfer_error(int e) {
  const Failure f = classify(e);
  if (ErrorCode hw = hardware_error(f)) return hw;
  if (f == Failure::sharing_violation) return err::kPermissionDenied;
  return err::kPathFileAccessError;
}

// An open of an existing file refused; `output` selects the table's column.
ErrorCode open_error(Failure f, bool output) {
  if (ErrorCode hw = hardware_error(f)) return hw;
  switch (f) {
    case Failure::path_not_found:
      return err::kPathNotFound;
    case Failure::file_not_found:
      return err::kFileNotFound;
    case Failure::access_denied:
      return err::kPathFileAccessError;
    case Failure::sharing_violation:
      return err::kPermissionDenied;
    case Failure::bad_name:
      return err::kBadFileName;
    case Failure::no_free_handle:
      return err::kTooManyFiles;  // for input too: no handle is not a missing file
    default:
      // For input not "File not found": that would pass a failure off as the batch's end.
      return output ? err::kTooManyFiles : err::kPathFileAccessError;
  }
}

// The create of a new output file refused, or the open that follows it refused otherwise than
// by access denied (which is as for an existing file). The host's directories never report
// "directory full" as access denied, so access denied at create is a plain access error.
ErrorCode create_error(Failure f) {
  if (ErrorCode hw = hardware_error(f)) return hw;
  switch (f) {
    case Failure::file_not_found:
      return err::kFileNotFound;
    case Failure::access_denied:
      return err::kPathFileAccessError;
    case Failure::sharing_violation:
      return err::kPermissionDenied;
    default:
      return err::kTooManyFiles;
  }
}

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool is_forbidden(unsigned char c) {
  if (c < 0x20) return true;
  switch (c) {
    case '"':
    case '+':
    case ',':
    case ':':
    case ';':
    case '<':
    case '=':
    case '>':
    case '[':
    case ']':
    case '|':
      return true;
    default:
      return false;
  }
}

bool names_device(std::string_view name) {
  static constexpr std::string_view kDevices[] = {"KYBD", "SCRN", "CONS", "COM1", "COM2",
                                                  "LPT1", "LPT2", "LPT3", "PIPE"};
  if (name.size() < 5 || name[4] != ':') return false;
  for (std::string_view d : kDevices) {
    bool same = true;
    for (std::size_t i = 0; i < 4; ++i) same = same && ascii_upper(name[i]) == d[i];
    if (same) return true;
  }
  return false;
}

// One part of a path in the 8.3 shape: the name before the dot cut into a name of eight and an
// extension, an extension cut after three. An empty extension (a trailing dot) is no extension.
std::string shape_part(std::string_view part) {
  std::string base(part.substr(0, part.find('.')));
  std::string ext = part.find('.') == std::string_view::npos ? "" : std::string(part.substr(part.find('.') + 1));
  if (base.size() > 8) {
    if (ext.empty() && part.find('.') == std::string_view::npos) ext = base.substr(8);
    base.resize(8);
  }
  if (ext.size() > 3) ext.resize(3);
  return ext.empty() ? base : base + "." + ext;
}

void split_host_path(const std::string& path, std::vector<std::string>& parts) {
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) parts.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
}

#if defined(__SSE2__)
// A bit for each of the 16 bytes at p that is CR, LF, 00h or 1Ah.
inline unsigned special_mask(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i hit = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_setzero_si128()),
                   _mm_cmpeq_epi8(v, _mm_set1_epi8(kEndOfData))));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}

const char* find_special(const char* p, const char* end) {
  while (end - p >= 16) {
    const unsigned mask = special_mask(p);
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
  while (p < end && *p != '\r' && *p != '\n' && *p != '\0' && *p != kEndOfData) ++p;
  return p;
}

// A bit for each of the 16 bytes at p that is below 20h: the four special bytes are, and text
// holds few others.
inline unsigned control_mask(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i last_control = _mm_set1_epi8(0x1F);
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, last_control), last_control)));
}

// The bytes below 20h among the 64 at p, a bit each.
inline std::uint64_t control_bits_of_64(const char* p) {
  std::uint64_t bits = 0;
  for (int i = 0; i < 4; ++i) bits |= std::uint64_t{control_mask(p + 16 * i)} << (16 * i);
  return bits;
}
#else
const char* find_special(const char* p, const char* end) {
  while (p < end && *p != '\r' && *p != '\n' && *p != '\0' && *p != kEndOfData) ++p;
  return p;
}

inline std::uint64_t control_bits_of_64(const char* p) {
  std::uint64_t bits = 0;
  for (int i = 0; i < 64; ++i) {
    if (static_cast<unsigned char>(p[i]) < 0x20) bits |= std::uint64_t{1} << i;
  }
  return bits;
}
#endif

}  // namespace

// The four special bytes are below 20h, and text holds few others: the end of a line is then
// found with a look at two words of the index. Made while the block is read, on the thread that
// reads it.
void mark_controls(const char* block, std::size_t n, std::uint64_t* marks) {
  const std::size_t full = n / 64;
  for (std::size_t w = 0; w < full; ++w) marks[w] = control_bits_of_64(block + 64 * w);
  std::uint64_t last = 0;
  const std::size_t rest = n % 64;
  for (std::size_t i = 0; i < rest; ++i) {
    if (static_cast<unsigned char>(block[64 * full + i]) < 0x20) last |= std::uint64_t{1} << i;
  }
  marks[full] = last | std::uint64_t{1} << rest;
  marks[full + 1] = 0;
  marks[full + 2] = 0;
}

namespace {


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
  return number >= 1 && number <= kMaxChannel && open_[number] != nullptr;
}

std::string Channels::full_name(int number) const {
  return is_open(number) ? open_[number]->full_name : std::string();
}

ResolvedName Channels::resolve(std::string_view name) {
  if (names_device(name)) raise_error(err::kBadFileName);  // device channels are not offered
  std::string upper(name);
  for (char& c : upper) c = ascii_upper(c);
  std::string_view rest = upper;
  // There is one drive: a drive letter is accepted and names it.
  if (rest.size() >= 2 && rest[1] == ':' && rest[0] >= 'A' && rest[0] <= 'Z') rest.remove_prefix(2);

  std::vector<std::string> parts;
  std::size_t base_parts = 0;
  if (rest.empty() || (rest[0] != '\\' && rest[0] != '/')) {
    std::string cwd;
    if (!fs_.current_directory(cwd).ok()) raise_error(err::kDeviceUnavailable);
    split_host_path(cwd, parts);
    base_parts = parts.size();
  }

  for (unsigned char c : rest) {
    if (c != '\\' && c != '/' && is_forbidden(c)) raise_error(err::kBadFileName);
  }
  std::size_t i = 0;
  while (i <= rest.size()) {
    std::size_t j = rest.find_first_of("\\/", i);
    if (j == std::string_view::npos) j = rest.size();
    const std::string_view part = rest.substr(i, j - i);
    const bool last = j == rest.size();
    i = j + 1;
    if (part.empty()) continue;
    if (last && part.find_first_of("*?") != std::string_view::npos) raise_error(err::kBadFileName);
    if (part == ".") continue;
    if (part == "..") {
      if (parts.empty()) raise_error(err::kBadFileName);
      parts.pop_back();
      if (parts.size() < base_parts) base_parts = parts.size();
      continue;
    }
    if (part[0] == '.') raise_error(err::kBadFileName);
    const std::size_t dot = part.find('.');
    if (dot != std::string_view::npos && part.find('.', dot + 1) != std::string_view::npos) {
      raise_error(err::kBadFileName);
    }
    parts.push_back(shape_part(part));
  }
  if (parts.size() <= base_parts) raise_error(err::kBadFileName);  // names no file

  std::size_t own_length = 0;
  for (std::size_t k = base_parts; k < parts.size(); ++k) own_length += parts[k].size() + 1;
  if (own_length - 1 > kMaxResolvedName) raise_error(err::kBadFileName);

  ResolvedName resolved;
  resolved.leaf = parts.back();
  parts.pop_back();
  for (const std::string& p : parts) {
    resolved.directory += '/';
    resolved.directory += p;
  }
  if (resolved.directory.empty()) resolved.directory.push_back('/');
  return resolved;
}

void Channels::open(std::string_view name, int number, int record_length, std::uint16_t mode_word,
                    std::source_location where) {
  enter_operation(where);
  if (name.empty()) raise_error(err::kBadFileNameOrNumber);
  const ResolvedName resolved = resolve(name);
  if (number < 1 || number > kMaxChannel) raise_error(err::kBadFileNameOrNumber);
  if (open_[number]) raise_error(err::kFileAlreadyOpen);
  if (record_length != kDefaultRecordLength && record_length <= 0) {
    raise_error(err::kIllegalFunctionCall);
  }
  // A positive record length sets the size of the channel's buffer.
  const std::size_t buffer_size =
      record_length > 0 ? static_cast<std::size_t>(record_length) : kChannelBufferSize;
  const bool output = (mode_word & 0xFF) == kModeOutput;
  const std::string full = resolved.full();
  if (output) {
    for (const auto& ch : open_) {
      if (ch && ch->full_name == full) raise_error(err::kFileAlreadyOpen);
    }
  }

  // The exact name first, then the one entry that equals it without regard to case.
  SysResult r = fs_.open(full, output);
  bool dir_missing = false;
  if (!r.ok() && r.error == ENOENT) {
    std::string found;
    // A directory that cannot be listed has no other entry to offer, but a failing disk fails.
    SysResult look = fs_.find_ignoring_case(resolved.directory, resolved.leaf, found);
    if (ErrorCode hw = hardware_error(classify(look.error))) raise_error(hw);
    if (look.ok()) {
      r = fs_.open(ResolvedName{resolved.directory, found}.full(), output);
    } else if (look.error == ENOENT || look.error == ENOTDIR) {
      const SysResult dir = fs_.find_ignoring_case(resolved.directory, ".", found);
      if (ErrorCode hw = hardware_error(classify(dir.error))) raise_error(hw);
      dir_missing = !dir.ok();
    }
  }
  if (!r.ok()) {
    Failure f = classify(r.error);
    if (f == Failure::file_not_found && dir_missing) f = Failure::path_not_found;
    if (!output || f != Failure::file_not_found) raise_error(open_error(f, output));
    // A new output file: created, closed at once, and opened again for writing.
    SysResult created = fs_.create(full);
    if (!created.ok()) raise_error(create_error(classify(created.error)));
    fs_.close(static_cast<int>(created.value));
    r = fs_.open(full, true);
    if (!r.ok()) {
      const Failure again = classify(r.error);
      raise_error(again == Failure::access_denied ? open_error(again, true) : create_error(again));
    }
  }
  const int fd = static_cast<int>(r.value);
  auto ch = std::make_unique<Channel>();
  // owns fd from here on
  DiskFile& file = ch->file.emplace(fs_, fd, FileKind::other, output, buffer_size, mark_controls);
  string_space().take_block(buffer_size + kChannelRecordSize);
  FileKind kind = FileKind::other;
  const SysResult k = fs_.kind(fd, kind);
  if (!k.ok() || kind == FileKind::directory) {
    string_space().give_back_block(buffer_size + kChannelRecordSize);
    raise_error(k.ok() ? err::kPathFileAccessError : transfer_error(k.error));
  }
  file.set_kind(kind);
  ch->number = number;
  ch->output = output;
  ch->full_name = full;
  ch->cut_pending = output;
  ch->buffer_size = buffer_size;
  open_[number] = std::move(ch);
}

Channels::Channel& Channels::selected(int number, bool for_output, std::source_location where) {
  enter_operation(where);
  if (!is_open(number)) raise_error(err::kBadFileNameOrNumber);
  Channel& ch = *open_[number];
  if (ch.output != for_output) {
    // Reading an output channel is past its end; writing an input channel is the wrong mode.
    raise_error(for_output ? err::kBadFileMode : err::kInputPastEndOfFile);
  }
  return ch;
}

namespace {

}  // namespace

// The bytes of an input channel not yet delivered, refilled from the disk when all are taken;
// empty at end of data.
std::span<const char> Channels::input_window(Channel& ch) {
  if (ch.at_end) return {};
  DiskFile& file = *ch.file;
  std::span<const char> w = file.available();
  if (!w.empty()) return w;
  ch.recall_lent();
  const SysResult r = file.refill();
  if (!r.ok()) raise_error(transfer_error(r.error));
  if (r.value == 0) {
    ch.at_end = true;
    return {};
  }
  return file.available();
}

void Channels::read_line(int number, StringValue& dest, std::source_location where) {
  Channel& ch = selected(number, false, where);
  DiskFile& file = *ch.file;

  // The common line: at most 128 bytes, ended by a CR, and with the byte after the CR in the
  // block too. One look at the block's index and one copy; the charges are those of the way by
  // bytes. (Every byte before the first marked one is 20h or above, so none is special.)
  if (!ch.at_end) {
    const std::size_t pos = file.position();
    const std::size_t n = first_marked(file.marks(), pos);
    static_assert(128 < kLineWorkArea);
    const char* const p = file.block() + pos;
    if (pos + n + 1 < file.filled() && p[n] == '\r') {
      file.take(n + (p[n + 1] == '\n' ? 2 : 1));
      if (p[n + 1] == kEndOfData) ch.at_end = true;
      LineJoins::charge_short_line(n);
      dest.replace_charged_lent({p, n}, ch.borrower);
      return;
    }
  }
  read_line_by_bytes(ch, dest);
}

// Kept out of read_line, so that the common line's way stays short.
[[gnu::noinline]] void Channels::read_line_by_bytes(Channel& ch, StringValue& dest) {
  DiskFile& file = *ch.file;
  ByteBuffer& line = line_;
  line.clear();
  LineJoins joins;
  bool started = false;  // a byte of this line has been delivered
  enum class After { nothing, cr, lf } after = After::nothing;

  auto gather = [&](const char* p, std::size_t n) {
    line.append(p, n);
    joins.join_full_areas(line.size());
  };

  for (;;) {
    const std::span<const char> w = input_window(ch);
    if (w.empty()) break;
    const char* p = w.data();
    const char* const end = p + w.size();
    if (after == After::cr) {
      // A LF after the CR is consumed with it; anything else stays for the next line.
      if (*p == '\n') file.take(1);
      if (*p == kEndOfData) ch.at_end = true;
      break;
    }
    if (after == After::lf) {
      // LFs go on the line; the first other byte is ordinary, even a CR.
      if (*p == kEndOfData) {
        ch.at_end = true;
        break;
      }
      file.take(1);
      if (*p != '\0') gather(p, 1);
      if (*p != '\n') after = After::nothing;
      continue;
    }
    const char* limit = end;
    if (static_cast<std::size_t>(end - p) > kLongestGathered - line.size()) {
      limit = p + (kLongestGathered - line.size());
    }
    const char* q = find_special(p, limit);
    if (q > p) {
      started = true;
      file.take(static_cast<std::size_t>(q - p));
      gather(p, static_cast<std::size_t>(q - p));
    }
    if (q == end || q == limit) continue;
    switch (*q) {
      case kEndOfData:
        ch.at_end = true;
        break;
      case '\r':
        started = true;
        file.take(1);
        if (q + 1 < end) {
          if (q[1] == '\n') file.take(1);
          if (q[1] == kEndOfData) ch.at_end = true;
          break;
        }
        after = After::cr;
        continue;
      case '\n':
        started = true;
        file.take(1);
        gather(q, 1);
        after = After::lf;
        continue;
      default:  // 00h is dropped
        started = true;
        file.take(1);
        continue;
    }
    break;
  }
  if (!started) raise_error(err::kInputPastEndOfFile);
  joins.finish(line.size());
  dest.exchange_charged(line);
}

int Channels::end_of_file_in_full(int number) {
  if (!is_open(number)) raise_error(err::kBadFileNameOrNumber);
  Channel& ch = *open_[number];
  if (ch.output) raise_error(err::kBadFileMode);
  const std::span<const char> w = input_window(ch);
  if (w.empty()) return -1;
  if (w[0] == kEndOfData) {
    ch.at_end = true;
    return -1;
  }
  return 0;
}

void Channels::write_line(int number, std::string_view text, std::source_location where) {
  Channel& ch = selected(number, true, where);
  // A line that fits in what the channel's buffer has left goes in with no write-out.
  if (text.size() + 2 <= ch.buffer_size - ch.held) {
    char* const at = ch.file->gather_space().data() + ch.held;
    std::memcpy(at, text.data(), text.size());
    at[text.size()] = '\r';
    at[text.size() + 1] = '\n';
    ch.held += text.size() + 2;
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
  put("\r\n");
}

void Channels::write_out(Channel& ch, bool closing) {
  DiskFile& file = *ch.file;
  if (ch.cut_pending) {
    ch.cut_pending = false;
    // Devices and pipes are written, never cut.
    if (file.kind() == FileKind::regular) {
      const SysResult r = file.truncate_to_zero();
      if (!r.ok()) {
        ch.held = 0;
        raise_error(transfer_error(r.error));
      }
    }
  }
  const std::size_t n = ch.held;
  ch.held = 0;
  DiskFile::WriteResult r = file.commit(n);
  if (closing && r.outcome == DiskFile::WriteOutcome::stored) r = file.flush();
  switch (r.outcome) {
    case DiskFile::WriteOutcome::stored:
      return;
    case DiskFile::WriteOutcome::short_write:
      disk_full(ch);
    case DiskFile::WriteOutcome::refused:
      file.discard_gathered();
      raise_error(transfer_error(r.error));
  }
}

void Channels::disk_full(Channel& ch) {
  ch.file->close();
  release(ch.number);
  raise_error(err::kDiskFull);
}

void Channels::release(int number) {
  string_space().give_back_block(open_[number]->buffer_size + kChannelRecordSize);
  open_[number].reset();
}

void Channels::close(int number, std::source_location where) {
  enter_operation(where);
  if (number == 0) {
    close_all();
    return;
  }
  if (is_open(number)) close_channel(number);
}

void Channels::close_channel(int number) {
  Channel& ch = *open_[number];
  ErrorCode failure = err::kNone;
  if (ch.output) {
    try {
      write_out(ch, true);
      const SysResult s = ch.file->seek_to_end();
      if (!s.ok()) failure = transfer_error(s.error);
    } catch (const RuntimeError& e) {
      if (!is_open(number)) throw;  // "Disk full" has released the channel already
      failure = e.code;
    }
  }
  const SysResult c = ch.file->close();
  if (failure == err::kNone && !c.ok()) {
    // A close that finds the disk full has not stored all that was written before it.
    failure = ch.output && classify(c.error) == Failure::short_write ? err::kDiskFull
                                                                     : transfer_error(c.error);
  }
  release(number);
  if (failure != err::kNone) raise_error(failure);
}

void Channels::close_all() {
  for (int n = 1; n <= kMaxChannel; ++n) {
    if (open_[n]) close_channel(n);
  }
}

}  // namespace velnorak
