#include "platform/directories.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velnorak::platform {

int check_directory(const char* path) {
  struct stat st;
  if (::stat(path, &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  // Entering takes search permission, for the process's effective user.
  if (::faccessat(AT_FDCWD, path, X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

int enter_directory(const char* path) { return ::chdir(path) == 0 ? 0 : errno; }

}  // namespace velnorak::platform
