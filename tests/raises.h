// The run-time error a statement raises, for tests of the run-time services.
#pragma once

#include "runtime/errors.h"

namespace velnorak::testing {

// The error number the statement raised, or 0 when it completed.
template <typename Statement>
ErrorCode error_of(const Statement& statement) {
  try {
    statement();
  } catch (const RuntimeError& e) {
    return e.code;
  }
  return err::kNone;
}

}  // namespace velnorak::testing
