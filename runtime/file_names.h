// File names as the program writes them ("DIR1.", "A:\SUB\X.TXT"), made into host paths: the
// checks on their characters and shape, the 8.3 cut of each part, the one drive, upper case; and
// how an existing file is found under such a name on a host that tells case apart.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace velnorak {

// Longest name, after resolution and without the current directory.
inline constexpr std::size_t kMaxResolvedName = 129;

// A file name after resolution: the directory it lies in and its name there, upper case.
struct ResolvedName {
  std::string directory;  // absolute host path, "/" for the root
  std::string leaf;       // "DIR1" for "DIR1.", "DIR1.TXT"
  // The same directory as the host is asked for it: relative to the current directory for a
  // name given without a leading '\', so that a directory deeper than the host's longest path
  // works ("." for the current directory itself, "../SUB"), else absolute.
  std::string host_directory = ".";
  // The full name, which tells two files apart while they are open.
  std::string full() const;
  // The path the host opens the file `leaf` of this directory by: "DIR1", "../SUB/DIR1".
  std::string host_path(const std::string& leaf_found) const;
  std::string host_path() const { return host_path(leaf); }
};

// Raises 64 "Bad file name" for a name the checks refuse, 68 when the current directory cannot be
// had.
ResolvedName resolve_name(std::string_view name, platform::FileSystem& fs);

// Opens the file of that name for reading or writing: the exact name first, then the one entry
// of its directory that equals it without regard to case. `opened` is the host path of the last
// open tried (the entry found, when one was). `directory_missing` tells, when the open fails
// with ENOENT, whether the directory itself is missing. A look at the directory that a failing
// disk refuses is the result, as a failed open is: nothing here raises.
platform::SysResult open_existing(const ResolvedName& name, bool write_access,
                                  platform::FileSystem& fs, std::string& opened,
                                  bool& directory_missing);

// Whether a file of that name is there, of any kind, found as open_existing() finds one: the
// exact name, else an entry of its directory that equals it without regard to case. Nothing is
// opened, and a look the host refuses finds nothing.
bool name_is_there(const ResolvedName& name, platform::FileSystem& fs);

}  // namespace velnorak
