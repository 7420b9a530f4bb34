// The terminal as the host knows it: whether a descriptor is one and what TERM says of it, its
// size, the key read of the end prompt, and writing every byte of a piece to a descriptor.
#pragma once

#include <cstddef>
#include <initializer_list>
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

// Writes the pieces one after the other, handed to the system in one call where it takes them
// whole: a line that other processes' lines share a file with is not broken up. At most
// kMaxPieces pieces are taken; retries as write_all() does.
inline constexpr std::size_t kMaxPieces = 16;
bool write_pieces(int fd, std::initializer_list<std::string_view> pieces);

}  // namespace velnorak::platform
