// The terminal as the host knows it: whether a descriptor is one and what TERM says of it, its
// size, the key read of the end prompt, and writing every byte of a piece to a descriptor.
#pragma once

#include <string_view>

namespace velnorak::platform {

bool is_terminal(int fd);

// TERM is set and not "dumb": the terminal takes cursor moves and erasing.
bool term_is_capable();

struct TerminalSize {
  int columns = 80;
  int rows = 25;
};
// The size of the terminal on `fd`; one that does not tell it is taken as the standard 80 x 25.
TerminalSize terminal_size(int fd);

// Discards type-ahead, reads one key with echo and line mode off, restores the terminal.
void wait_for_key();

// Writes all of `bytes` to `fd`, retrying after interruptions; false when the system refused.
bool write_all(int fd, std::string_view bytes);

}  // namespace velnorak::platform
