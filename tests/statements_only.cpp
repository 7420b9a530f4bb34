// The program with every pass of the file converter made by the statements of its loop: no pass
// is taken as clean. It is what the clean passes are held to, byte for byte.
#include "batch/program_data.h"

namespace velnorak::batch {

void clean_passes() {}

}  // namespace velnorak::batch
