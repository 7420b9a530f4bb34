// The program as the plain rules make it: every operation taking its plain branch (the program's
// own code with the tests' switch set before it starts). What the fast branches are held to,
// byte for byte.
#include "runtime/plain_branches.h"

namespace {

[[maybe_unused]] const bool kPlainBranches = [] {
  velnorak::g_plain_branches_only = true;
  return true;
}();

}  // namespace
