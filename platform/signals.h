// The signals the program acts on, and what an ending one gives back first: breaks are not acted
// on, a closed pipe or a file-size limit shows as a failed write, and SIGTERM, SIGHUP and SIGQUIT
// write out the standard output collected so far, show the terminal's cursor again and restore
// the terminal's settings before the process ends by them. A stop (SIGTSTP) gives the terminal
// back in the same way before the process stops; going on after a stop (SIGCONT) takes it again
// and has the view draw its whole picture anew.
#pragma once

#include <termios.h>

#include <cstddef>
#include <string_view>

namespace velnorak::platform {

// Sets up the signals above, and holds a standard descriptor closed at start open on /dev/null.
void start_host_services();

// The bytes that an ending signal writes to `fd` to show the terminal's cursor again where it is
// to stay; set while a view keeps the cursor hidden, replaced as the cursor's place changes.
// Longer pieces are not taken.
inline constexpr std::size_t kMaxCursorGiveBack = 32;
void set_cursor_give_back(int fd, std::string_view bytes);
void clear_cursor_give_back();
// The bytes that hide the cursor again when the process goes on after a stop, while a view keeps
// it hidden; set before the view first hides it.
void set_cursor_hiding(std::string_view bytes);

// Whether the process has gone on after a stop since the last call: the terminal may show
// anything by now, and the view is to draw its whole picture again. Free of locks, and cheap
// when there was none.
bool take_continued();

// Bytes collected for `fd` and not yet written: from `begin` up to where `*end` points as the
// collector adds to them. An ending signal writes them out first, as far as the descriptor takes
// them at once (a write that would wait is given up). While a CollectedWrite lives the collector
// is writing them itself, and the signal adds nothing: what that write has not done by then is
// given up too, so that no byte is written twice.
void hold_collected_output(int fd, const char* begin, char* const* end);
// Ends the holding that `begin` was held with; one held since is kept.
void release_collected_output(const char* begin);

class CollectedWrite {
 public:
  CollectedWrite();
  ~CollectedWrite();
  CollectedWrite(const CollectedWrite&) = delete;
  CollectedWrite& operator=(const CollectedWrite&) = delete;
};

// The terminal's settings as they were before the key read changed them, and the key read's
// own: while they are held, an ending or a stop signal restores the first, and going on after a
// stop puts the second back.
void hold_terminal_settings(const termios& saved, const termios& in_force);
void release_terminal_settings();

// While one of these lives, on any thread, an ending signal does not end the process: it is held
// until the last one has ended, which then ends the process by it as the signal would have. For
// steps that must not be parted, such as a write over the start of a file and the cut after it.
// One made once an ending signal has come (outside a step of its own thread) does not return:
// the step is not begun, and its thread waits for the process to end by the signal.
class EndingSignalsHeld {
 public:
  EndingSignalsHeld();
  ~EndingSignalsHeld();
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;
};

}  // namespace velnorak::platform
