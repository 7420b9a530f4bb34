#include "batch/join.h"

#include <unistd.h>

#include "platform/terminal.h"

namespace velnorak::batch {

// placeholder: replaced by the join converter
int join_listings(std::span<const char* const>) {
  platform::write_all(STDERR_FILENO, "velnorak: --join is not built yet\n");
  return 1;
}

}  // namespace velnorak::batch
