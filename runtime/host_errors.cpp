#include "runtime/host_errors.h"

#include <cerrno>

namespace velnorak::host_errors {

Failure classify(int e) {
  switch (e) {
    case ENOENT:
      return Failure::file_not_found;
    case ENOTDIR:
      return Failure::path_not_found;
    case EACCES:
    case EPERM:
    case EISDIR:
      return Failure::access_denied;
    case EROFS:
      return Failure::write_protected;
    case EBUSY:
    case ETXTBSY:
    case EAGAIN:
      return Failure::sharing_violation;
    case EMFILE:
    case ENFILE:
      return Failure::no_free_handle;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return Failure::short_write;
    case EIO:
      return Failure::device_io;
    case ENXIO:
    case ENODEV:
      return Failure::unknown_unit;
    case ENAMETOOLONG:
    case ELOOP:
      return Failure::bad_name;
    case EEXIST:
      return Failure::name_taken;
    default:
      return Failure::other;
  }
}

ErrorCode hardware_error(Failure f) {
  switch (f) {
    case Failure::write_protected:
      return err::kPermissionDenied;
    case Failure::unknown_unit:
      return err::kDeviceUnavailable;
    case Failure::device_io:
      return err::kDeviceIoError;
    default:
      return err::kNone;
  }
}

ErrorCode transfer_error(int e) {
  const Failure f = classify(e);
  if (ErrorCode hw = hardware_error(f)) return hw;
  if (f == Failure::sharing_violation) return err::kPermissionDenied;
  return err::kPathFileAccessError;
}

ErrorCode open_error(Failure f, bool output) {
  if (ErrorCode hw = hardware_error(f)) return hw;
  switch (f) {
    case Failure::path_not_found:
      return err::kPathNotFound;
    case Failure::file_not_found:
      return err::kFileNotFound;
    case Failure::access_denied:
      return err::kPathFileAccessError;
    case Failure::sharing_violation:
      return err::kPermissionDenied;
    case Failure::bad_name:
      return err::kBadFileName;
    case Failure::no_free_handle:
      return err::kTooManyFiles;  // for input too: no handle is not a missing file
    default:
      // For input not "File not found": that would pass a failure off as the batch's end.
      return output ? err::kTooManyFiles : err::kPathFileAccessError;
  }
}

// The host's directories never report "directory full" as access denied, so access denied at
// create is a plain access error. A new file is made only where its name is free: a name taken
// (by a link to no file, above all) refuses access to it, as a file there would.
ErrorCode create_error(Failure f) {
  if (ErrorCode hw = hardware_error(f)) return hw;
  switch (f) {
    case Failure::file_not_found:
      return err::kFileNotFound;
    case Failure::access_denied:
    case Failure::name_taken:
      return err::kPathFileAccessError;
    case Failure::sharing_violation:
      return err::kPermissionDenied;
    default:
      return err::kTooManyFiles;
  }
}

}  // namespace velnorak::host_errors
