#include "platform/signals.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace velnorak::platform {
namespace {

// What an ending or a stop signal must give back, kept where its handler can reach it.
//
// The cursor's give-back: a piece (its descriptor, its bytes and their count) in one of three
// slots, and one lock-free word that says which slot is in force and which one a handler is
// writing out. A setter fills a slot that is neither, a copy of its caller's bytes (nothing of the
// caller's frame is kept), and only then makes it the one in force with one atomic step of the
// word; a handler marks the slot in force as its own with one atomic step before it reads the
// piece, and frees it with another once written. So a handler reads only a slot no setter writes
// while it reads, however many pieces are set meanwhile on the pacing thread (the screen is drawn
// there while the program waits): it writes a whole piece, the last one set before it looked.
// There is one setter at a time, the view that draws the screen; the handler waits for nothing.
struct CursorPiece {
  int fd = STDOUT_FILENO;
  std::size_t size = 0;
  char bytes[kMaxCursorGiveBack];
};
constexpr unsigned kCursorSlots = 3;
constexpr unsigned kNoSlot = 3;  // nothing in force; no handler writing
CursorPiece g_cursor[kCursorSlots];
std::atomic<std::uint32_t> g_cursor_state{kNoSlot | kNoSlot << 2};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

unsigned slot_in_force(std::uint32_t state) { return state & 3u; }
unsigned slot_written_out(std::uint32_t state) { return (state >> 2) & 3u; }
std::uint32_t cursor_state(unsigned in_force, unsigned written_out) {
  return in_force | written_out << 2;
}
bool cursor_hidden() {
  return slot_in_force(g_cursor_state.load(std::memory_order_acquire)) != kNoSlot;
}

// The bytes that hide the cursor again when the process goes on after a stop, while a view keeps
// it hidden.
char g_cursor_hiding[kMaxCursorGiveBack];
std::size_t g_cursor_hiding_size = 0;

termios g_saved_termios;
termios g_key_termios;
volatile sig_atomic_t g_termios_held = 0;

// Set when the process goes on after a stop; taken by the view, which draws its whole picture.
std::atomic<bool> g_continued{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// The hold and the ending signal agree through one word: the count of steps under way that must
// not be parted (EndingSignalsHeld, on any thread) and, once an ending signal has come, its
// number. Every change of the word is one atomic step, so that of the handler and a step that
// ends, exactly one sees the other: the handler records the signal and, if it saw no step under
// way, ends the process at once; otherwise the last step to end sees the signal and sends it
// again, and the handler, on the program's thread (helpers take no signals), then finds no step
// and ends the process. A step that would begin once a signal is recorded never begins (but for
// one within a step of its own thread, which is part of that step): its thread waits for the
// process to end.
constexpr std::uint32_t kHoldCount = 0xFFFF;
constexpr unsigned kSignalShift = 16;
std::atomic<std::uint32_t> g_holds{0};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

thread_local int t_holds = 0;  // the steps of this thread under way

int ending_signal_in(std::uint32_t word) { return static_cast<int>(word >> kSignalShift); }

struct CollectedOutput {
  volatile sig_atomic_t fd = STDOUT_FILENO;
  const char* volatile begin = nullptr;  // null when nothing is held
  char* const* volatile end = nullptr;
  volatile sig_atomic_t writing = 0;
};
CollectedOutput g_collected;

void write_collected_output() {
  const char* from = g_collected.begin;
  if (from == nullptr || g_collected.writing) return;
  // Read where the collector's end is now, not where it was when held.
  const char* const to = *static_cast<char* const volatile*>(g_collected.end);
  while (from < to) {
    // A pipe that shows room takes this much without waiting.
    pollfd p{g_collected.fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) return;
    const auto piece = std::min<std::size_t>(static_cast<std::size_t>(to - from), PIPE_BUF);
    const ssize_t n = ::write(g_collected.fd, from, piece);
    if (n <= 0) return;
    from += n;
  }
}

void restore_terminal_settings() {
  if (g_termios_held) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
}

// Calls `use` with the piece in force, if there is one, its slot the handler's meanwhile.
template <typename Use>
void with_cursor_piece(Use use) {
  std::uint32_t state = g_cursor_state.load(std::memory_order_acquire);
  unsigned slot;
  do {
    slot = slot_in_force(state);
    if (slot == kNoSlot) return;
  } while (!g_cursor_state.compare_exchange_weak(state, cursor_state(slot, slot),
                                                 std::memory_order_acquire));
  use(g_cursor[slot]);
  // The slot is free for the setters again: a stop goes on, and its piece may change after it.
  state = g_cursor_state.load(std::memory_order_relaxed);
  while (!g_cursor_state.compare_exchange_weak(state, cursor_state(slot_in_force(state), kNoSlot),
                                               std::memory_order_release)) {
  }
}

void show_cursor() {
  // An escape sequence cut short by the signal is ended by the ESC that begins this piece.
  with_cursor_piece([](const CursorPiece& piece) {
    [[maybe_unused]] ssize_t n = ::write(piece.fd, piece.bytes, piece.size);
  });
}

// After a stop, the terminal as the program had it: the key read's settings while it holds
// them, the cursor hidden while a view hides it, and the whole picture to be drawn again, since
// anything may have been drawn over it meanwhile.
void take_terminal_again() {
  if (g_termios_held) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_key_termios);
  with_cursor_piece([](const CursorPiece& piece) {
    [[maybe_unused]] ssize_t n = ::write(piece.fd, g_cursor_hiding, g_cursor_hiding_size);
  });
  g_continued.store(true, std::memory_order_release);
}

void on_continue_signal(int) {
  const int saved_errno = errno;
  take_terminal_again();
  errno = saved_errno;
}

void catch_stop_signal();

// Ctrl-Z: the terminal given back as at the end, then stopped as by the default action, in this
// handler. Once the process goes on, the handler is put back, and the terminal taken again by
// the going on's handler as this one returns; or here, when the host did not stop the process
// (an orphaned process group is not stopped) and no going on is to come.
void on_stop_signal(int) {
  const int saved_errno = errno;
  restore_terminal_settings();
  show_cursor();
  ::signal(SIGTSTP, SIG_DFL);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  ::pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
  ::raise(SIGTSTP);
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // until this handler returns
  catch_stop_signal();
  sigset_t pending;
  if (::sigpending(&pending) != 0 || sigismember(&pending, SIGCONT) != 1) take_terminal_again();
  errno = saved_errno;
}

// The three ending signals, and the stop and the going on, each blocked while a handler of one of
// them runs: each handler writes to the terminal, and one at a time writes whole pieces.
sigset_t terminal_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT}) sigaddset(&set, sig);
  return set;
}

void catch_stop_signal() {
  struct sigaction stop{};
  stop.sa_handler = on_stop_signal;
  stop.sa_mask = terminal_signals();
  stop.sa_flags = SA_RESTART;
  ::sigaction(SIGTSTP, &stop, nullptr);
}

void on_ending_signal(int sig) {
  // The first ending signal is the one recorded, and the one the process ends by.
  std::uint32_t word = g_holds.load();
  while (ending_signal_in(word) == 0 &&
         !g_holds.compare_exchange_weak(
             word, word | static_cast<std::uint32_t>(sig) << kSignalShift)) {
  }
  if ((word & kHoldCount) != 0) return;  // the last step to end sends it again
  if (ending_signal_in(word) != 0) sig = ending_signal_in(word);
  restore_terminal_settings();
  write_collected_output();
  show_cursor();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

void set_cursor_give_back(int fd, std::string_view bytes) {
  if (bytes.size() > kMaxCursorGiveBack) return;
  std::uint32_t state = g_cursor_state.load(std::memory_order_acquire);
  unsigned slot = 0;
  while (slot == slot_in_force(state) || slot == slot_written_out(state)) ++slot;
  CursorPiece& piece = g_cursor[slot];
  piece.fd = fd;
  std::memcpy(piece.bytes, bytes.data(), bytes.size());
  piece.size = bytes.size();
  // A handler may have taken the slot in force meanwhile, never this one.
  while (!g_cursor_state.compare_exchange_weak(state, cursor_state(slot, slot_written_out(state)),
                                               std::memory_order_release,
                                               std::memory_order_relaxed)) {
  }
}

void clear_cursor_give_back() {
  std::uint32_t state = g_cursor_state.load(std::memory_order_relaxed);
  while (!g_cursor_state.compare_exchange_weak(
      state, cursor_state(kNoSlot, slot_written_out(state)), std::memory_order_release)) {
  }
}

void set_cursor_hiding(std::string_view bytes) {
  if (bytes.size() > kMaxCursorGiveBack || cursor_hidden()) return;
  std::memcpy(g_cursor_hiding, bytes.data(), bytes.size());
  g_cursor_hiding_size = bytes.size();
}

bool take_continued() {
  return g_continued.load(std::memory_order_relaxed) &&
         g_continued.exchange(false, std::memory_order_acquire);
}

void hold_collected_output(int fd, const char* begin, char* const* end) {
  g_collected.begin = nullptr;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_collected.fd = fd;
  g_collected.end = end;
  g_collected.writing = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);  // complete before the handler may look
  g_collected.begin = begin;
}

void release_collected_output(const char* begin) {
  if (g_collected.begin == begin) g_collected.begin = nullptr;
}

CollectedWrite::CollectedWrite() {
  g_collected.writing = 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

CollectedWrite::~CollectedWrite() {
  // The collector's end is back at the start before the handler may write again.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_collected.writing = 0;
}

void hold_terminal_settings(const termios& saved, const termios& in_force) {
  g_saved_termios = saved;
  g_key_termios = in_force;
  std::atomic_signal_fence(std::memory_order_seq_cst);  // saved before the handler may look
  g_termios_held = 1;
}

void release_terminal_settings() { g_termios_held = 0; }

EndingSignalsHeld::EndingSignalsHeld() {
  // A step within a step of the same thread is part of it: it goes on, as the outer one does.
  if (t_holds++ > 0) {
    g_holds.fetch_add(1);
    return;
  }
  std::uint32_t word = g_holds.load();
  for (;;) {
    if (ending_signal_in(word) != 0) {
      // The process is ending: the handler's give-back or the last step's end ends it.
      for (;;) ::pause();
    }
    if (g_holds.compare_exchange_weak(word, word + 1)) return;
  }
}

EndingSignalsHeld::~EndingSignalsHeld() {
  --t_holds;
  const std::uint32_t word = g_holds.fetch_sub(1);
  // Sent again, to the process: its handler now gives back what it must and ends the process.
  if ((word & kHoldCount) == 1 && ending_signal_in(word) != 0) {
    ::kill(::getpid(), ending_signal_in(word));
  }
}

void start_host_services() {
  // A standard descriptor closed at start would be the first file opened, and the display's
  // text or a report would be written into it: such a descriptor is held open on /dev/null.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int null = ::open("/dev/null", O_RDWR);  // the lowest free descriptor: this one
    if (null >= 0 && null != fd) ::close(null);
  }
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int sig : {SIGINT, SIGPIPE, SIGXFSZ}) ::sigaction(sig, &ignore, nullptr);
  struct sigaction ending{};
  ending.sa_handler = on_ending_signal;
  ending.sa_mask = terminal_signals();
  for (int sig : {SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(sig, &ending, nullptr);
  // A stop is left to the host where whoever started us has it ignored (no job control).
  struct sigaction was{};
  if (::sigaction(SIGTSTP, nullptr, &was) == 0 && was.sa_handler != SIG_IGN) catch_stop_signal();
  struct sigaction going_on{};
  going_on.sa_handler = on_continue_signal;
  going_on.sa_mask = terminal_signals();
  going_on.sa_flags = SA_RESTART;
  ::sigaction(SIGCONT, &going_on, nullptr);
}

}  // namespace velnorak::platform
