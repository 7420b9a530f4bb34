// Listings converted to standard output one after another, as cat writes files out: a listing of
// any name, in any directory, on a read-only medium or from a pipe, which is only read.
#pragma once

#include <span>

#include "platform/files.h"

namespace velnorak::batch {

// Converts each of `files` in the order given (standard input for "-", and when there are none)
// to standard output. A listing whose conversion fails gets a line on standard error, and the
// next one is converted; a failed write to standard output ends the command after that line. Gives
// the exit status: 1 when any listing failed, else 0. A closed pipe on standard output ends the
// process by SIGPIPE, at once and quietly.
int join_listings(std::span<const char* const> files);
// The same with the files on `fs` (the host's above).
int join_listings(std::span<const char* const> files, platform::FileSystem& fs);

}  // namespace velnorak::batch
