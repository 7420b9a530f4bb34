// What a refused system call means to a channel: errno sorted into the failure classes that the
// run-time errors are told by, and the error number each kind of call raises for each class.
#pragma once

#include "runtime/errors.h"

namespace velnorak::host_errors {

enum class Failure {
  file_not_found,
  path_not_found,
  access_denied,
  sharing_violation,
  no_free_handle,
  write_protected,
  unknown_unit,
  device_io,
  bad_name,
  short_write,
  name_taken,  // as "other", but at a create: the name is a link to no file, or was just made
  other,
};

Failure classify(int error);

// Failures of the device itself (write-protected, unknown unit, I/O error), which raise the same
// error whatever the call met them; kNone for the others.
ErrorCode hardware_error(Failure f);

// A refused read, write, seek, cut or close.
ErrorCode transfer_error(int error);

// An open of an existing file refused; input and output differ where no handle was left or the
// failure has no class of its own.
ErrorCode open_error(Failure f, bool output);

// The create of a new output file refused, or the open that follows it refused otherwise than by
// access denied (which is as for an existing file).
ErrorCode create_error(Failure f);

}  // namespace velnorak::host_errors
