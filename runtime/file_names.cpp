/*
 * Makes a host path from a name the program wrote, and finds the entry it stands for when the
 * host's spelling differs in case. resolve_name() upper-cases the name, puts its parts after those
 * of the current directory and splits the result into a directory and a leaf; bad names raise an
 * error there. open_existing() and name_is_there() take that result, try the exact name first and
 * then search the directory without regard to case. These two report failure through their
 * results.
 */
#include "runtime/file_names.h"

#include <cerrno>
#include <vector>

#include "runtime/errors.h"
#include "runtime/host_errors.h"

namespace velnorak {
namespace {

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Takes an unsigned char because a plain char may be signed, and bytes from 0x80 up would then
// count as below 0x20. The wildcards are not listed here: take_part() refuses them in the last
// part.
bool is_forbidden(unsigned char c) {
  if (c < 0x20) return true;
  switch (c) {
    case '"':
    case '+':
    case ',':
    case ':':
    case ';':
    case '<':
    case '=':
    case '>':
    case '[':
    case ']':
    case '|':
      return true;
    default:
      return false;
  }
}

bool names_device(std::string_view name) {
  static constexpr std::string_view kDevices[] = {"KYBD", "SCRN", "CONS", "COM1", "COM2",
                                                  "LPT1", "LPT2", "LPT3", "PIPE"};
  // The colon must be the fifth byte: "com1:x" names a device, "COM1" and "COM1.TXT" do not.
  if (name.size() < 5 || name[4] != ':') return false;
  for (std::string_view d : kDevices) {
    bool same = true;
    for (std::size_t i = 0; i < 4; ++i) same = same && ascii_upper(name[i]) == d[i];
    if (same) return true;
  }
  return false;
}

// One part of a path in the 8.3 shape: the name before the dot cut into a name of eight and an
// extension, an extension cut after three. An empty extension (a trailing dot) is no extension.
std::string shape_part(std::string_view part) {
  const std::size_t dot = part.find('.');
  std::string base(part.substr(0, dot));
  std::string ext = dot == std::string_view::npos ? "" : std::string(part.substr(dot + 1));
  if (base.size() > 8) {
    // The overflow of a long name without a dot becomes its extension, so it must be taken before
    // the base is cut: "LONGFILENAME" gives "LONGFILE.NAM", while "LONGFILENAME.TEXT" gives
    // "LONGFILE.TEX".
    if (dot == std::string_view::npos) ext = base.substr(8);
    base.resize(8);
  }
  if (ext.size() > 3) ext.resize(3);
  return ext.empty() ? base : base + "." + ext;
}

// Empty parts from a leading or doubled slash are dropped. The parts keep the host's own case and
// length; the 8.3 cut is for the name given.
void split_host_path(const std::string& path, std::vector<std::string>& parts) {
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) parts.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
}

// Takes one part of the name given onto `parts`; `base_parts` are those of the current
// directory, which ".." may leave.
void take_part(std::string_view part, bool last, std::vector<std::string>& parts,
               std::size_t& base_parts) {
  if (part.empty() || part == ".") return;
  if (last && part.find_first_of("*?") != std::string_view::npos) raise_error(err::kBadFileName);
  if (part == "..") {
    if (parts.empty()) raise_error(err::kBadFileName);
    parts.pop_back();
    // Leaving a directory of the current path lowers the base, so that parts pushed later count as
    // the name's own. From /A/B, "..\X" pops B, lowers the base from 2 to 1 and then pushes X.
    if (parts.size() < base_parts) base_parts = parts.size();
    return;
  }
  // Must follow the tests for "." and "..", which also start with a dot.
  if (part[0] == '.') raise_error(err::kBadFileName);
  const std::size_t dot = part.find('.');
  if (dot != std::string_view::npos && part.find('.', dot + 1) != std::string_view::npos) {
    raise_error(err::kBadFileName);
  }
  parts.push_back(shape_part(part));
}

}  // namespace

std::string ResolvedName::full() const {
  std::string path = directory;
  if (path != "/") path += '/';
  path += leaf;
  return path;
}

ResolvedName resolve_name(std::string_view name, platform::FileSystem& fs) {
  if (names_device(name)) raise_error(err::kBadFileName);  // device channels are not offered
  std::string upper(name);
  for (char& c : upper) c = ascii_upper(c);
  // This is a view into `upper`, which has to outlive it.
  std::string_view rest = upper;
  // There is one drive: a drive letter is accepted and names it.
  if (rest.size() >= 2 && rest[1] == ':' && rest[0] >= 'A' && rest[0] <= 'Z') rest.remove_prefix(2);

  std::vector<std::string> parts;
  std::size_t base_parts = 0;
  // Tested after the drive is removed, so "A:X" is relative and "A:\X" is not.
  const bool relative = rest.empty() || (rest[0] != '\\' && rest[0] != '/');
  if (relative) {
    std::string cwd;
    if (!fs.current_directory(cwd).ok()) raise_error(err::kDeviceUnavailable);
    split_host_path(cwd, parts);
    base_parts = parts.size();
  }
  // take_part() may lower base_parts, so the starting depth is kept to count the steps up later.
  const std::size_t cwd_parts = base_parts;

  for (const char byte : rest) {
    const auto c = static_cast<unsigned char>(byte);
    if (c != '\\' && c != '/' && is_forbidden(c)) raise_error(err::kBadFileName);
  }
  std::size_t i = 0;
  // With <=, an empty rest and the end after a trailing separator still give one last, empty part,
  // which take_part() skips; i then passes the size and the loop ends.
  while (i <= rest.size()) {
    std::size_t j = rest.find_first_of("\\/", i);
    if (j == std::string_view::npos) j = rest.size();
    take_part(rest.substr(i, j - i), j == rest.size(), parts, base_parts);
    i = j + 1;
  }
  // Refuses an empty name, "\" and "SUB\..", and so guarantees at least one own part for the
  // length sum and parts.back() below.
  if (parts.size() <= base_parts) raise_error(err::kBadFileName);  // names no file

  std::size_t own_length = 0;
  // One separator is counted per part, one too many: SUB and X.TXT add up to 10, and the length
  // compared is 9.
  for (std::size_t k = base_parts; k < parts.size(); ++k) own_length += parts[k].size() + 1;
  if (own_length - 1 > kMaxResolvedName) raise_error(err::kBadFileName);

  ResolvedName resolved;
  resolved.leaf = parts.back();
  parts.pop_back();
  for (const std::string& p : parts) {
    resolved.directory += '/';
    resolved.directory += p;
  }
  if (resolved.directory.empty()) resolved.directory.push_back('/');
  if (relative) {
    // Up from the current directory as far as ".." went, then down the name's own parts.
    std::string host;
    // From /A/B/C, "..\..\X\Y.TXT" leaves a base of 1 out of 3, so two steps up and then X give
    // "../../X", while `directory` is "/A/X".
    for (std::size_t k = base_parts; k < cwd_parts; ++k) host += host.empty() ? ".." : "/..";
    for (std::size_t k = base_parts; k < parts.size(); ++k) {
      if (!host.empty()) host += '/';
      host += parts[k];
    }
    resolved.host_directory = host.empty() ? "." : host;
  } else {
    resolved.host_directory = resolved.directory;
  }
  return resolved;
}

std::string ResolvedName::host_path(const std::string& leaf_found) const {
  if (host_directory == ".") return leaf_found;
  std::string path = host_directory;
  if (path != "/") path += '/';
  path += leaf_found;
  return path;
}

platform::SysResult open_existing(const ResolvedName& name, bool write_access,
                                  platform::FileSystem& fs, std::string& opened,
                                  bool& directory_missing) {
  using host_errors::classify;
  using host_errors::hardware_error;
  directory_missing = false;
  auto disk_failed = [](const platform::SysResult& look) {
    return !look.ok() && hardware_error(classify(look.error)) != err::kNone;
  };
  opened = name.host_path();
  platform::SysResult r = fs.open(opened, write_access);
  // Only ENOENT leads to the search; any other failure, such as a refused permission, is the
  // answer as it stands.
  if (r.ok() || r.error != ENOENT) return r;
  std::string found;
  // A directory that cannot be listed has no other entry to offer, but a failing disk fails.
  const platform::SysResult look = fs.find_ignoring_case(name.host_directory, name.leaf, found);
  if (disk_failed(look)) return look;
  if (look.ok()) {
    opened = name.host_path(found);
    // This second open can fail too, and its result is returned with directory_missing still
    // false.
    return fs.open(opened, write_access);
  }
  if (look.error == ENOENT || look.error == ENOTDIR) {
    // Asking for "." tells a missing directory from a missing file: the look succeeds when the
    // directory is there.
    const platform::SysResult dir = fs.find_ignoring_case(name.host_directory, ".", found);
    if (disk_failed(dir)) return dir;
    directory_missing = !dir.ok();
  }
  // The result of the first open is returned, so the caller sees ENOENT and not the error of the
  // look.
  return r;
}

bool name_is_there(const ResolvedName& name, platform::FileSystem& fs) {
  // Unlike in open_existing(), any failure of the exact look leads on to the search.
  if (fs.look_up(name.full()).ok()) return true;
  std::string found;
  return fs.find_ignoring_case(name.directory, name.leaf, found).ok();
}

}  // namespace velnorak
