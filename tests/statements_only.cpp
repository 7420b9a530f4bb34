// The program with every pass of the file converter made by the statements of its loop: the
// program's own code with the switch for the tests set before it starts, so that no pass is
// taken as clean. It is what the clean passes are held to, byte for byte, on every route.
#include "batch/program_data.h"

namespace {

[[maybe_unused]] const bool kPassesByStatements = [] {
  velnorak::batch::g_passes_by_statements = true;
  return true;
}();

}  // namespace
