// The batch conversion: DIR1. to DIR80. in the current directory, each into its .TXT file, with the
// header lines copied and every record joined onto one line.
#pragma once

#include <string_view>

#include "platform/files.h"

namespace velnorak::batch {

// The program's entry: arms the error trap and converts the file numbers 1 to 80 in turn.
void batch_loop();

// The exit statuses a run ends with, besides 0.
inline constexpr int kRunFailed = 1;
inline constexpr int kNothingConverted = 3;

// Converts the current directory's listings; returns the process's exit status: 0 after the
// ordinary end, 1 after a failure, 3 when there is no DIR1 at all. A run among several names its
// directory in `place`, which then begins its line on standard error.
int run(platform::FileSystem& fs, std::string_view place = {});

}  // namespace velnorak::batch
