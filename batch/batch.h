// The batch conversion: DIR1. to DIR80. in the current directory, each into its .TXT file, with the
// header lines copied and every record joined onto one line.
#pragma once

namespace velnorak::batch {

// The program's entry: arms the error trap and converts the file numbers 1 to 80 in turn.
void batch_loop();

// The process's exit status after converting the current directory's listings.
int run();

}  // namespace velnorak::batch
