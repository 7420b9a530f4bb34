/*
 * Nearly every override follows the same path under the mutex: strikes counts the call and decides
 * its fate, then either a made-up failure or the inner file system's own result goes through note
 * into the trace. A struck call other than a write or a close never reaches the inner file system.
 * Descriptors get their names in open, create and duplicate and lose them in close, which is how
 * calls given only a number are traced by file.
 */
#include "fault_file_system.h"

#include <cerrno>

namespace velnorak::testing {

using platform::SysResult;

// The value of c is the index, so the names must stand in the order of Call's enumerators; an
// entry left out at the end would read as an empty name.
std::string_view call_name(Call c) {
  static constexpr std::string_view kNames[kCallKinds] = {
      "getcwd", "open",  "create", "find",     "kind", "identity",
      "read",   "write", "seek",   "truncate", "close"};
  return kNames[static_cast<std::size_t>(c)];
}

namespace {
std::string last_part(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}
}  // namespace

FaultFileSystem::FaultFileSystem(platform::FileSystem& inner) : inner_(inner) {}

// Call it once per call with the mutex held, since asking is what counts. The count must equal nth
// exactly: with nth 3 the third call fails and the fourth goes through again, and a fault injected
// after its turn has passed never strikes.
bool FaultFileSystem::strikes(Call c) {
  const int n = ++counts_[static_cast<std::size_t>(c)];
  if (!fault_ || fault_->call != c || fault_->nth != n) return false;
  fault_hit_ = true;
  return true;
}

SysResult FaultFileSystem::note(Call c, const std::string& name, SysResult r) {
  trace_.push_back(TraceEntry{c, name, r.error});
  return r;
}

// Gives "?" for a descriptor that has no name here, so tracing never fails.
std::string FaultFileSystem::name_of(int fd) const {
  const auto it = names_.find(fd);
  return it == names_.end() ? std::string("?") : it->second;
}

SysResult FaultFileSystem::current_directory(std::string& path) {
  const std::lock_guard lock(mutex_);
  if (strikes(Call::getcwd)) return note(Call::getcwd, "", SysResult::failed(fault_->error));
  return note(Call::getcwd, "", inner_.current_directory(path));
}

SysResult FaultFileSystem::open(const std::string& path, bool write_access) {
  const std::lock_guard lock(mutex_);
  const std::string name = last_part(path);
  if (strikes(Call::open)) return note(Call::open, name, SysResult::failed(fault_->error));
  const SysResult r = inner_.open(path, write_access);
  if (r.ok()) names_[static_cast<int>(r.value)] = name;
  return note(Call::open, name, r);
}

SysResult FaultFileSystem::create(const std::string& path) {
  const std::lock_guard lock(mutex_);
  const std::string name = last_part(path);
  if (strikes(Call::create)) return note(Call::create, name, SysResult::failed(fault_->error));
  const SysResult r = inner_.create(path);
  if (r.ok()) names_[static_cast<int>(r.value)] = name;
  return note(Call::create, name, r);
}

SysResult FaultFileSystem::find_ignoring_case(const std::string& dir, const std::string& name,
                                              std::string& found) {
  const std::lock_guard lock(mutex_);
  // The trace keeps the name sought and not the directory; role_of in the sweep test knows a
  // directory check by its name ".".
  if (strikes(Call::find)) return note(Call::find, name, SysResult::failed(fault_->error));
  return note(Call::find, name, inner_.find_ignoring_case(dir, name, found));
}

SysResult FaultFileSystem::kind(int fd, platform::FileKind& kind) {
  const std::lock_guard lock(mutex_);
  if (strikes(Call::kind)) return note(Call::kind, name_of(fd), SysResult::failed(fault_->error));
  return note(Call::kind, name_of(fd), inner_.kind(fd, kind));
}

SysResult FaultFileSystem::identity(int fd, platform::FileIdentity& identity) {
  const std::lock_guard lock(mutex_);
  if (strikes(Call::identity)) {
    return note(Call::identity, name_of(fd), SysResult::failed(fault_->error));
  }
  return note(Call::identity, name_of(fd), inner_.identity(fd, identity));
}

SysResult FaultFileSystem::read(int fd, std::span<char> into) {
  const std::lock_guard lock(mutex_);
  if (strikes(Call::read)) return note(Call::read, name_of(fd), SysResult::failed(fault_->error));
  // With a limit of 4096, a request for 10000 bytes becomes one for 4096, and the caller has to
  // ask again for the rest.
  if (read_limit_ != 0 && into.size() > read_limit_) into = into.first(read_limit_);
  return note(Call::read, name_of(fd), inner_.read(fd, into));
}

SysResult FaultFileSystem::write(int fd, std::span<const char> from) {
  const std::lock_guard lock(mutex_);
  // Asked before the disk_full_ test, so that writes refused by the full disk are counted too.
  const bool struck = strikes(Call::write);
  if (disk_full_) return note(Call::write, name_of(fd), SysResult::failed(ENOSPC));
  if (struck && fault_->short_write) {
    disk_full_ = true;
    // Half of one byte is none, and a write of nothing could pass for a success, so the failure
    // comes at once.
    if (from.size() < 2) return note(Call::write, name_of(fd), SysResult::failed(ENOSPC));
    // Of 513 bytes, 256 are offered. This call is traced as a success; ENOSPC first shows at the
    // next write, on whichever descriptor.
    return note(Call::write, name_of(fd), inner_.write(fd, from.first(from.size() / 2)));
  }
  if (struck) return note(Call::write, name_of(fd), SysResult::failed(fault_->error));
  return note(Call::write, name_of(fd), inner_.write(fd, from));
}

SysResult FaultFileSystem::seek_to_end(int fd) {
  const std::lock_guard lock(mutex_);
  if (strikes(Call::seek)) return note(Call::seek, name_of(fd), SysResult::failed(fault_->error));
  return note(Call::seek, name_of(fd), inner_.seek_to_end(fd));
}

SysResult FaultFileSystem::truncate(int fd, std::uint64_t length) {
  const std::lock_guard lock(mutex_);
  if (strikes(Call::truncate)) {
    return note(Call::truncate, name_of(fd), SysResult::failed(fault_->error));
  }
  return note(Call::truncate, name_of(fd), inner_.truncate(fd, length));
}

SysResult FaultFileSystem::duplicate(int fd) {
  const std::lock_guard lock(mutex_);
  const SysResult r = inner_.duplicate(fd);
  if (r.ok()) {
    // The copy itself leaves no trace entry, but later reads, writes and the close on it are
    // traced under this name.
    names_[static_cast<int>(r.value)] = fd == 0 ? "standard input" : fd == 1 ? "standard output" : "?";
  }
  return r;
}

SysResult FaultFileSystem::close(int fd) {
  const std::lock_guard lock(mutex_);
  // Taken before the erase, after which name_of would give "?" and the trace could not tell which
  // file was closed.
  const std::string name = name_of(fd);
  names_.erase(fd);
  const bool struck = strikes(Call::close);
  const SysResult r = inner_.close(fd);
  return note(Call::close, name, struck ? SysResult::failed(fault_->error) : r);
}

}  // namespace velnorak::testing
