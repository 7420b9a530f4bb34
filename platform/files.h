// The host's file services: the system calls the channels need, behind a narrow interface, and
// the disk buffering below a channel (read-ahead, gathered write-outs).
//
// This layer speaks errno: every call returns a SysResult and nothing here raises a run-time error.
// Tests put a fault-injecting FileSystem in place of the real one.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/block.h"

namespace velnorak::platform {

struct SysResult {
  std::int64_t value = 0;  // a descriptor, a byte count or a position
  int error = 0;           // errno; 0 when the call succeeded
  bool ok() const { return error == 0; }
  static SysResult failed(int e) { return SysResult{-1, e}; }
};

enum class FileKind { regular, directory, other };

// What makes a file the same file whatever name it was opened under: its device and inode.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The host's text for an errno, such as "Permission denied"; kept in storage of its own, valid
// until the next call, so that a failure can still be told when memory has run out.
std::string_view host_reason(int error);

// Paths may be relative to the current directory (as the channels give them, so that a directory
// deeper than the host's longest path works) or absolute.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // The current directory, as an absolute path.
  virtual SysResult current_directory(std::string& path) = 0;
  // Opens an existing file for reading (write_access false) or writing.
  virtual SysResult open(const std::string& path, bool write_access) = 0;
  // Creates a file that does not exist yet (mode 0666 less the umask), open for writing. EEXIST
  // when the name is taken, by a link to no file too: a new file is made only under its own name
  // in its own directory, never where a link points.
  virtual SysResult create(const std::string& path) = 0;
  // In directory `dir`, the entry whose name equals `name` without regard to ASCII case.
  // ENOENT when there is none, or the directory's own error.
  virtual SysResult find_ignoring_case(const std::string& dir, const std::string& name,
                                       std::string& found) = 0;
  // Whether an entry of that name is there, of whatever kind, without opening it: ENOENT when
  // there is none.
  virtual SysResult look_up(const std::string& path) = 0;
  // The kind of an open file; its value is the file's length in bytes (0 for other kinds).
  virtual SysResult kind(int fd, FileKind& kind) = 0;
  // The identity of an open file.
  virtual SysResult identity(int fd, FileIdentity& identity) = 0;
  virtual SysResult read(int fd, std::span<char> into) = 0;
  virtual SysResult write(int fd, std::span<const char> from) = 0;
  virtual SysResult seek_to_end(int fd) = 0;
  // Cuts the file to `length` bytes.
  virtual SysResult truncate(int fd, std::uint64_t length) = 0;
  virtual SysResult close(int fd) = 0;
  // A descriptor of its own for the file open as `fd` (a standard descriptor, say), which can be
  // closed without closing that one. A file system whose descriptors are not the host's has
  // none to give: EBADF.
  virtual SysResult duplicate([[maybe_unused]] int fd) { return SysResult::failed(EBADF); }
  // Whether read() may be called from a helper thread while other calls go on in the caller's.
  // Only then does a DiskFile read the next blocks of a regular file ahead, in the background.
  virtual bool reads_from_any_thread() const { return false; }
  // The same for write() and truncate(): only then does a DiskFile write behind.
  virtual bool writes_from_any_thread() const { return false; }
};

// The real one, over POSIX.
FileSystem& host_file_system();

// One open file below a channel. It owns its descriptor (closed on destruction if the owner did not
// close it), reads ahead in large blocks and gathers written bytes into large writes, as a disk
// cache would. Where the host allows, helper threads read the next blocks ahead and write the
// gathered ones behind, so that the host's copying overlaps the caller's work; a failure of a
// read shows at the call that takes its block, a failure of a write at a later output call of the
// file (at the latest when it is flushed) or when the caller settles its writes.
class DiskFile {
 public:
  static constexpr std::size_t kReadAhead = 128 * 1024;
  // Blocks read ahead at most, besides the one in hand.
  static constexpr std::size_t kReadAheadBlocks = 8;
  static constexpr std::size_t kWriteGather = 1024 * 1024;
  // Gathered blocks being written at most, besides the one being filled.
  static constexpr std::size_t kWriteBehindBlocks = 2;
  // The bytes written over old contents longer than this before they are cut: one page of the
  // host's smallest, which a write stores whole or not at all, whenever the process is killed.
  static constexpr std::size_t kFirstOverOld = 4096;

  // Something made of every input block by whichever thread read it (an index of its bytes, say),
  // kept beside the block: `bytes_for(block size)` bytes of storage, filled by `make(block, from,
  // n, storage)` for the n bytes read, of which the first `from` are those the storage was last
  // made of (0 for a block read afresh; more when a block was read on after its bytes).
  struct Companion {
    std::size_t (*bytes_for)(std::size_t block_size);
    void (*make)(const char* block, std::size_t from, std::size_t n, void* storage);
  };

  // For output, `unit` is the size of the writer's own buffer: gathered bytes are sent to the disk
  // a whole number of units at a time, so that a unit never straddles two system writes' buffers.
  // For input, `companion` (if any) is made of each block read. Large blocks are wanted only for
  // speed: when the host refuses the memory, the file makes do with blocks of one unit (for input
  // the least block its reader can work with). Throws std::bad_alloc when not even those can be
  // had.
  DiskFile(FileSystem& fs, int fd, FileKind kind, bool for_output, std::size_t unit = 512,
           const Companion* companion = nullptr);
  ~DiskFile();
  DiskFile(const DiskFile&) = delete;
  DiskFile& operator=(const DiskFile&) = delete;

  FileKind kind() const { return kind_; }
  void set_kind(FileKind kind) { kind_ = kind; }

  // Input: the bytes read ahead and not yet taken. Empty when all are taken; then refill().
  std::span<const char> available() const { return {buffer_.get() + pos_, fill_ - pos_}; }
  void take(std::size_t n) { pos_ += n; }
  // The block in hand: its first byte, the offset of the next byte to deliver, the bytes in it,
  // and what the companion made of it.
  const char* block() const { return buffer_.get(); }
  std::size_t position() const { return pos_; }
  std::size_t filled() const { return fill_; }
  const void* companion() const { return companion_storage_.get(); }
  // Reads more of the file into the block in hand, after the bytes it holds, while the block has
  // room and no reads of the next blocks are under way: value 0 at the end of the file or when the
  // block is full. For a reader that must see a stretch of the file before it takes any of it.
  SysResult read_more();
  // Reads the next block. value 0 at the end of the file; an error leaves the file as it was.
  // Once a regular file has given a full block, the blocks after it are read in the background
  // while this one is worked through, as long as they come full (when the file system allows,
  // and the host gives the thread and the memory for it: otherwise each block is read here);
  // what each read gave, error or end of file included, is what refill() gives in its turn, as
  // if it had read it itself.
  SysResult refill();

  // Output. The outcome of a write that reached the disk: all of it stored, short (the disk took
  // only part of it), or refused; `error` is the errno of a refusal or of a short write that
  // reported one (0 when the disk just took fewer bytes).
  enum class WriteOutcome { stored, short_write, refused };
  struct WriteResult {
    WriteOutcome outcome = WriteOutcome::stored;
    int error = 0;
  };
  // An output file with old contents (of `old_length` bytes) that its first write replaces: that
  // write goes over the start of the old file (its first kFirstOverOld bytes only, when the old
  // contents are longer), and then the file is cut to what it stored when the old contents are
  // longer (after a failed write too), so that it holds only new bytes from then on; the rest
  // of the block is written after the cut. Ending signals wait meanwhile. A cut that fails
  // after a good write is told as that write's failure: nothing more is written to the file. A
  // file never said to have old contents is not cut.
  void replace_old_contents(std::uint64_t old_length);
  // Space to put bytes in before commit(); grows the gather buffer's fill by commit(n). A full
  // block goes to the disk, in the background where it can.
  std::span<char> gather_space() { return {buffer_.get() + fill_, capacity_ - fill_}; }
  // The outcome a write that failed is told once: at this call or a later output call of the
  // file. Once a write has failed or come short, nothing more is written to the file.
  WriteResult commit(std::size_t n);
  WriteResult write(std::span<const char> bytes);
  // Sends every gathered byte to the disk and waits until all are written.
  WriteResult flush();
  // Waits until every block already sent to the disk is written; the gathered bytes stay. For the
  // caller's errors, which must not be raised before a failure of these writes.
  WriteResult settle();
  // Gathered bytes lost after a refused write.
  void discard_gathered() { fill_ = 0; }

  SysResult seek_to_end() { return fs_.seek_to_end(fd_); }
  // Closes the descriptor, once the blocks sent to the disk are written; the file is closed
  // afterwards whatever the result.
  SysResult close();

 private:
  WriteResult write_through(std::span<const char> bytes, std::size_t& stored);
  // The writing side's step for one block, on whichever thread writes: the first written over
  // the old contents and the cut after it, nothing after a failure.
  WriteResult write_block(const char* bytes, std::size_t n);
  // Sends the full block to the disk.
  WriteResult hand_over();
  // Notes a failure told to the caller.
  WriteResult told(WriteResult r);
  // The buffer and its companion's storage for blocks of `capacity` bytes, or neither.
  bool take_blocks(std::size_t capacity) noexcept;
  // A full block of a regular file: the next ones are read in the background.
  void read_ahead_if_full();

  class ReadAhead;
  class WriteBehind;

  FileSystem& fs_;
  int fd_;
  FileKind kind_;
  std::size_t capacity_;  // bytes the buffer holds
  Block buffer_;
  const Companion* companion_;
  Block companion_storage_;  // input with a companion: what it made of buffer_
  std::size_t pos_ = 0;   // input: next byte to deliver
  std::size_t fill_ = 0;  // input: valid bytes; output: gathered bytes
  std::unique_ptr<ReadAhead> ahead_;  // input: the background reads, once begun
  bool ahead_refused_ = false;        // the host gave no thread or memory for them
  std::unique_ptr<WriteBehind> behind_;  // output: the background writes, once begun
  bool behind_refused_ = false;
  bool failure_told_ = false;  // output: a failed write was told; nothing more goes to the disk
  // The writing side's, on whichever thread writes (the hand-over of blocks orders them).
  bool cut_pending_ = false;
  std::uint64_t old_length_ = 0;
  bool write_failed_ = false;
};

}  // namespace velnorak::platform
