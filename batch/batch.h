// The batch conversion: DIR1. to DIR80. in the current directory, each into its .TXT file, with the
// header lines copied and every record joined onto one line.
#pragma once

#include "platform/files.h"

namespace velnorak::batch {

// The program's entry: arms the error trap and converts the file numbers 1 to 80 in turn.
void batch_loop();

// Converts the current directory's listings; returns the process's exit status.
int run(platform::FileSystem& fs);

}  // namespace velnorak::batch
