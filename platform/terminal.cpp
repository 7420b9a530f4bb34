#include "platform/terminal.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/host_wait.h"
#include "platform/signals.h"

namespace velnorak::platform {

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

bool term_is_capable() {
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

TerminalSize terminal_size(int fd) {
  TerminalSize size;
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0) {
    if (ws.ws_col > 0) size.columns = ws.ws_col;
    if (ws.ws_row > 0) size.rows = ws.ws_row;
  }
  return size;
}

void wait_for_key() {
  termios saved;
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) return;
  termios raw = saved;
  // Without line mode, echo or signal keys: any key ends the wait, the break key included.
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // A signal during the wait puts the saved ones back; going on after a stop, the raw ones.
  hold_terminal_settings(saved, raw);
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw);  // the flush discards the type-ahead
  char key;
  {
    // A wait on the host like any other: the screen may be drawn meanwhile (after a stop, say).
    HostWait wait;
    while (::read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {
    }
  }
  ::tcflush(STDIN_FILENO, TCIFLUSH);  // the rest of a key that sends several bytes
  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  release_terminal_settings();
}

namespace {

// Whether a write that gave `n` is to be tried again: after an interruption, and on a descriptor
// left non-blocking by whoever started us once it takes more.
bool try_again(int fd, ssize_t n) {
  if (n >= 0) return false;
  if (errno == EINTR) return true;
  if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, -1) >= 0 || errno == EINTR;
}

}  // namespace

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (try_again(fd, n)) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool write_pieces(int fd, std::initializer_list<std::string_view> pieces) {
  iovec parts[kMaxPieces];
  std::size_t count = 0;
  for (std::string_view piece : pieces) {
    if (count == kMaxPieces) break;
    if (piece.empty()) continue;
    parts[count++] = {const_cast<char*>(piece.data()), piece.size()};
  }
  iovec* next = parts;
  while (count > 0) {
    const ssize_t n = ::writev(fd, next, static_cast<int>(count));
    if (try_again(fd, n)) continue;
    if (n <= 0) return false;
    // Past the pieces written whole, into the one written in part.
    auto done = static_cast<std::size_t>(n);
    while (count > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  return true;
}

}  // namespace velnorak::platform
