// Numbered text file channels: open, read a line, the end-of-file test, write a line, close.
//
// Each channel keeps the 512-byte buffer rules of its file: an output file's old contents are cut
// away with its first buffer write-out or its close, "Disk full" arises at a short write-out, and
// bytes reach the disk in write-outs. Below a channel, a DiskFile reads ahead and gathers
// write-outs into large system calls, written behind the program: a failure among them is raised
// at a later output operation of the channel, at the latest at its close, and before any other
// error. Every failure raises its run-time error; nothing returns a status.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "runtime/errors.h"
#include "runtime/file_names.h"
#include "runtime/lent_line.h"
#include "runtime/line_scan.h"
#include "runtime/plain_branches.h"
#include "runtime/strings.h"

namespace velnorak {

inline constexpr int kMaxChannel = 255;
inline constexpr std::uint16_t kModeInput = 1;
inline constexpr std::uint16_t kModeOutput = 2;
inline constexpr int kDefaultRecordLength = -1;
inline constexpr std::size_t kChannelBufferSize = 512;
// A channel's control block, charged to the string space beside its buffer.
inline constexpr std::size_t kChannelRecordSize = 40;
// A line is gathered in a work area of this size and joined into its string a work area at a time.
inline constexpr std::size_t kLineWorkArea = 255;

// A line found in an input channel's block and not yet taken.
using LineAhead = line_scan::FoundLine;
// The longest line read without joins: one that fits in a work area.
inline constexpr std::size_t kLongestCommonLine = kLineWorkArea - 1;

// How an output channel ends the lines it writes: CR LF, or LF alone, told by its size.
struct LineEnd {
  std::size_t size;
  std::string_view bytes() const { return size == 2 ? std::string_view("\r\n") : "\n"; }
  // Its bytes at `at`, with no branch on which it is: the LF of LF alone is put over the CR.
  void put(char* at) const {
    at[0] = '\r';
    at[size - 1] = '\n';
  }
};
inline constexpr LineEnd kCrLf{2};
inline constexpr LineEnd kLfAlone{1};

class Channels {
 public:
  explicit Channels(platform::FileSystem& fs);
  ~Channels();
  Channels(const Channels&) = delete;
  Channels& operator=(const Channels&) = delete;

  // mode_word: kModeInput or kModeOutput in the low byte. record_length: kDefaultRecordLength.
  void open(std::string_view name, int number, int record_length, std::uint16_t mode_word,
            std::source_location where = std::source_location::current());
  // The next line, without its line end. `dest` keeps its value when the read fails.
  void read_line(int number, StringValue& dest,
                 std::source_location where = std::source_location::current());
  // -1 when no byte is left to read, 0 otherwise.
  int end_of_file(int number, std::source_location where = std::source_location::current());
  // The bytes of `text`, then the channel's line end (CR LF unless end_lines_as_read() says).
  void write_line(int number, std::string_view text,
                  std::source_location where = std::source_location::current());
  // The same for a variable, which from then on builds its bytes in the channel's room while they
  // fit there (StringValue::build_in): written again from there, it is a line end put after them.
  void write_line(int number, StringValue& text,
                  std::source_location where = std::source_location::current());
  // Channels on the host's own files, for a listing converted to standard output: opened with
  // open's checks on the number and its charges, but without name resolution. An input channel
  // on the file at host path `path` as it stands (any name, any directory; only read), or on
  // standard input.
  void open_host_input(std::string_view path, int number,
                       std::source_location where = std::source_location::current());
  void open_standard_input(int number, std::source_location where = std::source_location::current());
  // An output channel on standard output, written as a file's channel is and never cut. A write
  // that finds it a closed pipe ends the process by SIGPIPE, as a filter ends; any other failed
  // write sets `failed` (which must outlive the channel) before its error is raised.
  void open_standard_output(int number, bool& failed,
                            std::source_location where = std::source_location::current());
  // From now on the lines written to output channels end as the lines of input channel `number`
  // are read: in CR LF by the old rules, in LF alone when its first bytes told the Unix line
  // ends. Until its rules are told, and without this call, in CR LF.
  void end_lines_as_read(int number);

  // Closes the channel if it is open; a number that is not open is passed over. 0 closes all.
  void close(int number, std::source_location where = std::source_location::current());
  // Closes every open channel, lowest number first. A failing close has released its channel
  // before the error is raised, so calling this again goes on with the rest.
  void close_all();
  // Writes go on behind the program: a failure among those already under way came before any
  // error raised since, and is raised now, if there is one.
  void settle_writes();

  bool is_open(int number) const;
  // The resolved full name the channel was opened under.
  std::string full_name(int number) const;
  // Whether an open input channel read by the old rules mixes its line ends among its first bytes
  // (line_scan::LineEndMix): a failure of its conversion may come of that.
  bool input_mixes_line_ends() const;

  // Name resolution as open does it (raises 64 or 68).
  ResolvedName resolve(std::string_view name);
  // Whether a file of this name is there, of any kind, found as open finds an existing one;
  // nothing is opened. The name is resolved as open resolves it.
  bool file_is_there(std::string_view name);

 private:
  struct Channel {
    int number = 0;
    bool output = false;
    std::optional<platform::DiskFile> file;  // in the record itself: one step less on every read
    std::string full_name;
    // The file as the host knows it, for the failures of its calls: "dir1" when that was found.
    std::string host_name;
    std::optional<platform::FileIdentity> identity;  // once the host has told it
    line_scan::LineEndMix line_end_mix;  // input: its first bytes as they were read
    // Input: end of data met; never read again. Always so for an output channel, so that a
    // read's fast branch tests this alone.
    bool at_end = false;
    // Input: the rules its lines are read by, told from its first bytes before the first line.
    const line_scan::LineRules* rules = &line_scan::kUndecided;
    std::size_t held = 0;  // output: bytes in the channel buffer
    // Output: the bytes of the buffers written out that are still in the gather space, before
    // the buffer's own: a write-out that leaves the space room after them keeps them there, and
    // the write-out that uses it up (or the close) hands them all to the disk layer, whose
    // writes are then those of a commit at every write-out. A whole number of buffers.
    std::size_t passed = 0;
    std::size_t buffer_size = kChannelBufferSize;
    LineEnd line_end = kCrLf;  // output
    // Output on standard output: where a failed write is noted (see open_standard_output).
    bool* standard_output_failed = nullptr;
    // Input: a walk through the line ends listed for the block in hand, and its place: in step
    // with the reading (the list's entry for the file's position, which is the walk's), or
    // line_scan::kOutOfStep. Whatever takes bytes otherwise, or changes the block, puts it out
    // of step first. Past the list
    // once the data has ended (the list ends before the data's end), and always for an output
    // channel and the closed stand-in, whose walk is never begun: so a line end listed ahead
    // tells an open input channel with data.
    line_scan::LineWalk walk;
    line_scan::WalkPlace place = line_scan::kOutOfStep;
    // Input: the line last read, lent from the block in hand. Declared after the file, so that
    // it is recalled before the block goes.
    LineLender lender;
    // Output: the room after the bytes held, lent to the value written last (see write_line).
    RoomLender room;
  };

  // Runs the body of a channel operation. Writes go on behind the program, so a failure among
  // those already under way came before any error the operation raises: it is raised in its
  // place (settle_writes), and the operation's own error only when there is none. Memory the
  // host refuses anywhere in the body (a channel's names, record or blocks) is that error
  // "Out of memory", here and nowhere else among the channel operations.
  template <typename Body>
  decltype(auto) settling(Body body) {
    try {
      return body();
    } catch (const RuntimeError&) {
      settle_writes();
      throw;
    } catch (const std::bad_alloc&) {
      settle_writes();
      raise_error(err::kOutOfMemory);
    }
  }
  void open_channel(std::string_view name, int number, int record_length, std::uint16_t mode_word);
  // The descriptor of the file named, opened (or created) as a channel of this direction opens it,
  // and in `host_name` the file as the host knows it.
  int open_file(const ResolvedName& resolved, bool output, std::string& host_name);
  // The new channel's record and disk file for `fd` (closed here if they cannot be had). An
  // output must not be a file open on another channel, under any name; its old contents are cut
  // away by its first write-out unless `keep_old_contents`.
  std::unique_ptr<Channel> make_channel(int fd, bool output, std::size_t buffer_size,
                                        std::string host_name, bool keep_old_contents = false);
  // open's checks on the number of a channel on a host file.
  void check_number_free(int number);
  // The error an open of the listing at host path `path` raises for errno `error`.
  ErrorCode host_input_open_error(std::string_view path, int error);
  // Puts the channel made for `fd` (closed here if it cannot be made) in place as `number`.
  Channel& place_host_channel(int number, int fd, bool output, std::string name);
  // A channel on a copy of standard input's or standard output's descriptor, `name` its name
  // in failure lines.
  Channel& open_standard_stream(int number, int fd, bool output, std::string_view name);
  // The line ends of end_lines_as_read() given to the output channels.
  void apply_line_ends();

  std::span<const char> input_window(Channel& ch);
  // end_of_file once the quick look has not settled it.
  int end_of_file_in_full(int number);

  Channel& selected(int number, bool for_output, std::source_location where);
  // The open channel of this number and direction, or null.
  Channel* open_channel_for(int number, bool output) const;
  // read_line when the line is not the walk's next one, or its operation fails.
  void read_line_in_full(int number, StringValue& dest, std::source_location where);
  // read_line for the common line, straight from the block; false when the line is not of that
  // kind (nothing is taken then).
  bool read_common_line(Channel& ch, StringValue& dest);
  // read_common_line where the walk's place is not the next line's: the walk begun afresh, or
  // the line found by the block index.
  bool read_common_line_afresh(Channel& ch, StringValue& dest);
  // The walk through the block in hand from the file's position, and the channel's walk begun.
  static line_scan::LineWalk walk_of(const Channel& ch);
  static void begin_walk(Channel& ch);
  void take_line(Channel& ch, const LineAhead& line, StringValue& dest);
  // read_line for a line that is not the common kind, byte by byte through the rules; the first
  // line of a channel comes here, to tell its rules first.
  class LineByBytes;
  void read_line_by_bytes(Channel& ch, StringValue& dest);
  void tell_rules(Channel& ch);
  // The bytes just read into an input channel's block, from `from` on: looked at for the mix of
  // their line ends while they are among the first.
  static void look_at_line_ends(Channel& ch, std::size_t from);
  void release(int number);
  void close_channel(int number);
  void write_out(Channel& ch, bool closing);
  // write_line for a value of `size` bytes built in the room of `ch` whose line, of `total`
  // bytes with its line end, fills the buffer: `held`, the bytes the buffer held and the line's,
  // is more than it takes. The buffer's write-out where it keeps the bytes in the gather space,
  // the line's rest the next buffer's start. About one record in six. False, nothing done,
  // otherwise.
  [[gnu::always_inline]] static bool write_built_over(Channel& ch, std::size_t size,
                                                      std::size_t total, std::size_t held) {
    // The line's rest fits in the next buffer, and the gather space goes on after the line (the
    // room is what it has after the bytes held), so after the buffer: the write-out keeps the
    // bytes where they are (write_out_keeps: room after the buffer's end is a whole buffer or
    // more), the value's too.
    const std::size_t rest = held - ch.buffer_size;
    const std::size_t room = ch.room.size();
    if (rest > ch.buffer_size || total > room) return false;
    char* const start = ch.room.start();
    ch.line_end.put(start + size);
    ch.held = ch.buffer_size;
    keep_written_out(ch);
    ch.held = rest;
    ch.room.place(start + total, room - total);
    return true;
  }
  // The whole rule of write_line for a variable: every line the inline branch does not put.
  [[gnu::noinline]] void write_line_whole(int number, StringValue& text,
                                          std::source_location where);
  // Tells the room where it is now: after the bytes held, in the disk layer's gather space.
  static void place_room(Channel& ch) {
    const std::span<char> space = ch.file->gather_space();
    const std::size_t taken = ch.passed + ch.held;
    ch.room.place(space.data() + taken, space.size() - taken);
  }
  // Where the buffer's bytes begin.
  static char* buffer_start(Channel& ch) { return ch.file->gather_space().data() + ch.passed; }
  // Whether the buffer's write-out now, with `held` bytes in it, keeps the bytes in the gather
  // space: the space has room for a whole buffer after them. (It is made of whole buffers, the
  // disk layer's unit: any room after a buffer's end is at least one more.)
  static bool write_out_keeps(Channel& ch, std::size_t held) {
    return ch.passed + held + ch.buffer_size <= ch.file->gather_space().size();
  }
  // That write-out: the bytes stay in the gather space, a value's built there too, and the next
  // buffer begins after them.
  static void keep_written_out(Channel& ch) {
    ch.passed += ch.held;
    ch.held = 0;
  }
  void raise_write_failure(Channel& ch, const platform::DiskFile::WriteResult& r);
  void standard_output_refused(Channel& ch, int error);
  // Disk full: the channel released, then the error raised for its file and the host's errno.
  [[noreturn]] void disk_full(Channel& ch, int host_error);

  platform::FileSystem& fs_;
  std::array<std::unique_ptr<Channel>, kMaxChannel + 1> open_{};
  // The slot of a channel number already checked to be from 1 to kMaxChannel.
  std::unique_ptr<Channel>& slot(int number) { return open_[static_cast<std::size_t>(number)]; }
  const std::unique_ptr<Channel>& slot(int number) const {
    return open_[static_cast<std::size_t>(number)];
  }
  // The open channels again, for the fast branches: a number not open has `closed_` here, a
  // channel at its end for reading with no room built in, so that one test of a flag is enough.
  Channel closed_;
  std::array<Channel*, kMaxChannel + 1> in_hand_;
  // Puts `ch` in its slot, or takes the channel of `number` out of it.
  void place_channel(int number, std::unique_ptr<Channel> ch) {
    in_hand_[static_cast<std::size_t>(number)] = ch.get();
    slot(number) = std::move(ch);
  }
  void take_channel(int number) {
    in_hand_[static_cast<std::size_t>(number)] = &closed_;
    slot(number).reset();
  }
  ByteBuffer line_;  // the line being read, its buffer reused from line to line
  int line_ends_from_ = 0;  // the input channel of end_lines_as_read(), or 0
};

// A line is read on every statement of the loop: the common one, the next of the walk through
// the block in hand (see Channels::read_common_line), is taken here; any other, and every
// failure, goes the whole way.
[[gnu::always_inline]] inline void Channels::read_line(int number, StringValue& dest,
                                                    std::source_location where) {
  if (number >= 1 && number <= kMaxChannel && !g_plain_branches_only) {
    Channel* const ch = in_hand_[static_cast<std::size_t>(number)];
    // A line end listed ahead tells an open input channel with data (see Channel::place): it
    // has a file, whose position is the walk's. The look the end-of-file test made just before.
    // Past the list the walk finds no line, from any position.
    const std::size_t pos = line_scan::past_the_list(ch->place) ? 0 : ch->file->position();
    LineAhead line;
    if (line_scan::next_common_line(ch->walk, ch->place, pos, kLongestCommonLine, line)) {
      // The variable that read the line before from this channel takes the next one: nothing
      // here can fail, so the statement stays unmarked.
      if (dest.takes_next_loan(ch->lender, line.size, kLongestCommonLine)) [[likely]] {
        platform::DiskFile& file = *ch->file;
        file.take(line.next - file.position());  // to line.next: in step, it was line.start
        dest.take_next_loan({ch->walk.block + line.start, line.size});
        return;
      }
      ch->place = line_scan::kOutOfStep;  // the line goes the whole way
    }
  }
  read_line_in_full(number, dest, where);
}

// A record is written on every pass: one built in the room is a line end put after it, and the
// buffer's write-out where it fills the buffer and the bytes stay in the gather space.
[[gnu::always_inline]] inline void Channels::write_line(int number, StringValue& text,
                                                     std::source_location where) {
  if (number >= 1 && number <= kMaxChannel) {
    Channel* const ch = in_hand_[static_cast<std::size_t>(number)];
    // Only an open output channel's room has values built in it; never with plain branches.
    if (text.built_in(ch->room)) {
      // In hand: the line end's bytes are stores that could reach any field.
      const LineEnd end = ch->line_end;
      const std::size_t n = text.size() + end.size;
      const std::size_t held = ch->held + n;
      // Nothing here can fail: the statement unmarked.
      if (held <= ch->buffer_size) [[likely]] {
        end.put(ch->room.start() + text.size());
        ch->held = held;
        // The value's bytes stay lent: they are in the buffer now, until its write-out.
        ch->room.place(ch->room.start() + n, ch->room.size() - n);
        return;
      }
      if (write_built_over(*ch, text.size(), n, held)) return;
    }
  }
  write_line_whole(number, text, where);
}

// The end-of-file test runs before every line read: the answer for an open input channel with
// bytes in hand is a look at the next byte.
// Its fast branch cannot fail, so it leaves the statement under way unmarked: every failure
// marks its own.
inline int Channels::end_of_file(int number, std::source_location where) {
  if (number >= 1 && number <= kMaxChannel) {
    const Channel* ch = in_hand_[static_cast<std::size_t>(number)];
    // A line end listed ahead of the walk's place, in step with an open input channel (no other
    // has one, see Channel::place): the data goes on past it (LineIndex), so there is a byte,
    // and it does not end the data. The look the read's walk makes next.
    if (!line_scan::past_the_list(ch->place)) [[likely]] return 0;
    if (!ch->at_end) {  // an open input channel with data
      const platform::DiskFile& f = *ch->file;
      // Under either rules 1Ah alone ends the data (line_scan::ends_data_alone): one compare.
      if (f.position() < f.filled() && !line_scan::ends_data(f.block()[f.position()])) return 0;
    }
  }
  enter_operation(where);
  return end_of_file_in_full(number);
}

namespace detail {
inline Channels* g_program_channels = nullptr;
}  // namespace detail

// The program's channels: those of the ProgramChannels in force.
inline Channels& channels() { return *detail::g_program_channels; }

// Puts a set of channels on `fs` in force as the program's for as long as it lives.
class ProgramChannels {
 public:
  explicit ProgramChannels(platform::FileSystem& fs);
  ~ProgramChannels();
  ProgramChannels(const ProgramChannels&) = delete;
  ProgramChannels& operator=(const ProgramChannels&) = delete;

 private:
  Channels channels_;
  Channels* previous_;
};

}  // namespace velnorak
