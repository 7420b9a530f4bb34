// The program as the plain rules make it: every pass made by the statements of its loop and
// every operation taking its plain branch (the program's own code with the tests' switches set
// before it starts). What the fast branches and the clean passes are held to, byte for byte.
#include "batch/program_data.h"
#include "runtime/plain_branches.h"

namespace {

[[maybe_unused]] const bool kPlainBranches = [] {
  velnorak::batch::g_passes_by_statements = true;
  velnorak::g_plain_branches_only = true;
  return true;
}();

}  // namespace
