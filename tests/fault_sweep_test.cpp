// Every system call of a conversion made to fail, one at a time, with every errno the host
// mapping names.
//
// A listing set is converted once to learn its calls; then, for every call and every errno, the
// conversion runs again with that one call failing, in a forked child (the program's state is
// process-wide). Each run must raise the error number that a literal table gives for that call in
// its place and that errno, end with the right exit status, failure line and (for a failure in
// the end's closing) untrapped report, leave every earlier output complete and the failing one
// holding only a prefix of its bytes (or, when the cut of an earlier output fails, the bytes
// written over its start and its own after them), and leave no descriptor open.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include "batch/batch.h"
#include "fault_file_system.h"
#include "listings.h"

namespace velnorak::testing {
namespace {

// ---- What each call raises when it fails -----------------------------------------------------

// What a call does in the conversion, told from the trace of an undisturbed run.
enum class Role {
  getcwd,
  open_input,             // an existing listing
  open_missing_input,     // the listing whose absence ends the batch
  open_output_existing,   // an output left from an earlier run
  open_output_new,        // refused as missing, so that the file is created
  find_input,             // the entry looked up without regard to case, for a missing listing
  find_output,            // the same for a new output file
  find_input_directory,   // whether the directory is there, when no entry was found either
  find_output_directory,
  create,
  close_after_create,
  reopen_after_create,
  kind,
  identity,
  read,
  write,
  truncate,
  seek,
  close_input,
  close_output,
};

std::string_view role_name(Role r) {
  static constexpr std::string_view kNames[] = {
      "getcwd",
      "open of a listing",
      "open of the missing listing",
      "open of an earlier output",
      "open of a new output",
      "look-up of the missing listing",
      "look-up of a new output",
      "directory check for the missing listing",
      "directory check for a new output",
      "create",
      "close after the create",
      "open after the create",
      "kind",
      "identity",
      "read",
      "write",
      "truncate",
      "seek",
      "close of a listing",
      "close of an output"};
  return kNames[static_cast<std::size_t>(r)];
}

// 53 raised while a listing is being opened is the ordinary end of the batch (status 0, no
// failure line); 53 anywhere else is a failure like any other.
bool opens_a_listing(Role r) {
  return r == Role::open_input || r == Role::open_missing_input || r == Role::find_input ||
         r == Role::find_input_directory;
}

constexpr int ok = 0;  // no error: the program gets round the failure and goes on

// The numbers, written out from the rules and not from the program. Each errno is put in its
// class by the host mapping (a row's comment names the class); the class then raises:
//   at an open, by the open table: for a listing only "file not found" is 53, any other class
//   its row's number (a bad file name 64), an errno in no class 75; for an output "file not
//   found" creates the file and "any other" is 67; the create and the open after it by the
//   create table, a bad file name 64 there too;
//   in every disk call, by the critical-error table: write-protected 70, unknown unit 68,
//   device I/O 57; a sharing or lock violation is 70 wherever it comes;
//   on a read, write or close, by the table of operations: a short write of an output 61,
//   anything else 75 (the kind of an open file and the seek and cut of an output alike);
//   a failing getcwd 68 whatever the errno.
// The look-up without regard to case and the check that the directory is there are steps of
// the open: ENOENT from them is no such entry (from the check: no such directory, path not
// found 76), and any other failure raises what the open's own failure of that class raises. The
// close of the create's handle is no step that can fail: the open goes on.
struct OpenRow {
  int error;
  const char* name;
  // cwd: getcwd; list, miss, old, new: the open of a listing, of the missing listing, of an
  // earlier output, of a new output; lkl, lko: the look-up without regard to case for the
  // missing listing, for a new output; dirl, diro: the directory check after each; cre: the
  // create; cls: the close of its handle; reop: the open after it.
  int raises[12];
};
const OpenRow kAtTheOpen[] = {
    //                              cwd  list miss old  new  lkl  lko  dirl diro cre  cls  reop
    // file not found
    {ENOENT,       "ENOENT",       {68,  ok,  53,  ok,  ok,  53,  ok,  76,  76,  53,  ok,  53}},
    // no class
    {ENOTDIR,      "ENOTDIR",      {68,  75,  75,  67,  67,  75,  67,  75,  67,  67,  ok,  67}},
    // access denied
    {EACCES,       "EACCES",       {68,  75,  75,  75,  75,  75,  75,  75,  75,  75,  ok,  75}},
    {EPERM,        "EPERM",        {68,  75,  75,  75,  75,  75,  75,  75,  75,  75,  ok,  75}},
    {EISDIR,       "EISDIR",       {68,  75,  75,  75,  75,  75,  75,  75,  75,  75,  ok,  75}},
    // write-protected
    {EROFS,        "EROFS",        {68,  70,  70,  70,  70,  70,  70,  70,  70,  70,  ok,  70}},
    // sharing, lock
    {EBUSY,        "EBUSY",        {68,  70,  70,  70,  70,  70,  70,  70,  70,  70,  ok,  70}},
    {ETXTBSY,      "ETXTBSY",      {68,  70,  70,  70,  70,  70,  70,  70,  70,  70,  ok,  70}},
    {EAGAIN,       "EAGAIN",       {68,  70,  70,  70,  70,  70,  70,  70,  70,  70,  ok,  70}},
    // no free handle
    {EMFILE,       "EMFILE",       {68,  67,  67,  67,  67,  67,  67,  67,  67,  67,  ok,  67}},
    {ENFILE,       "ENFILE",       {68,  67,  67,  67,  67,  67,  67,  67,  67,  67,  ok,  67}},
    // short write
    {ENOSPC,       "ENOSPC",       {68,  75,  75,  67,  67,  75,  67,  75,  67,  67,  ok,  67}},
    {EDQUOT,       "EDQUOT",       {68,  75,  75,  67,  67,  75,  67,  75,  67,  67,  ok,  67}},
    {EFBIG,        "EFBIG",        {68,  75,  75,  67,  67,  75,  67,  75,  67,  67,  ok,  67}},
    // device I/O
    {EIO,          "EIO",          {68,  57,  57,  57,  57,  57,  57,  57,  57,  57,  ok,  57}},
    // unknown unit
    {ENXIO,        "ENXIO",        {68,  68,  68,  68,  68,  68,  68,  68,  68,  68,  ok,  68}},
    {ENODEV,       "ENODEV",       {68,  68,  68,  68,  68,  68,  68,  68,  68,  68,  ok,  68}},
    // bad file name
    {ENAMETOOLONG, "ENAMETOOLONG", {68,  64,  64,  64,  64,  64,  64,  64,  64,  64,  ok,  64}},
    {ELOOP,        "ELOOP",        {68,  64,  64,  64,  64,  64,  64,  64,  64,  64,  ok,  64}},
    // no class
    {EINVAL,       "EINVAL",       {68,  75,  75,  67,  67,  75,  67,  75,  67,  67,  ok,  67}},
};
constexpr Role kOpenColumns[] = {
    Role::getcwd,          Role::open_input,           Role::open_missing_input,
    Role::open_output_existing, Role::open_output_new, Role::find_input,
    Role::find_output,     Role::find_input_directory, Role::find_output_directory,
    Role::create,          Role::close_after_create,   Role::reopen_after_create};

struct TransferRow {
  int error;
  // kind: of the file just opened; ident: its identity, to tell it from the files open already;
  // read; write; cut: of an earlier output, after the first write; seek: to the end at the close
  // of an output; clin, clout: the close of a listing, of an output.
  int raises[8];
};
const TransferRow kOnAnOpenFile[] = {
    //              kind  ident read  write cut   seek  clin  clout
    // file not found
    {ENOENT,       {75,   75,   75,   75,   75,   75,   75,   75}},
    // no class
    {ENOTDIR,      {75,   75,   75,   75,   75,   75,   75,   75}},
    // access denied
    {EACCES,       {75,   75,   75,   75,   75,   75,   75,   75}},
    {EPERM,        {75,   75,   75,   75,   75,   75,   75,   75}},
    {EISDIR,       {75,   75,   75,   75,   75,   75,   75,   75}},
    // write-protected
    {EROFS,        {70,   70,   70,   70,   70,   70,   70,   70}},
    // sharing, lock
    {EBUSY,        {70,   70,   70,   70,   70,   70,   70,   70}},
    {ETXTBSY,      {70,   70,   70,   70,   70,   70,   70,   70}},
    {EAGAIN,       {70,   70,   70,   70,   70,   70,   70,   70}},
    // no free handle
    {EMFILE,       {75,   75,   75,   75,   75,   75,   75,   75}},
    {ENFILE,       {75,   75,   75,   75,   75,   75,   75,   75}},
    // short write
    {ENOSPC,       {75,   75,   75,   61,   75,   75,   75,   61}},
    {EDQUOT,       {75,   75,   75,   61,   75,   75,   75,   61}},
    {EFBIG,        {75,   75,   75,   61,   75,   75,   75,   61}},
    // device I/O
    {EIO,          {57,   57,   57,   57,   57,   57,   57,   57}},
    // unknown unit
    {ENXIO,        {68,   68,   68,   68,   68,   68,   68,   68}},
    {ENODEV,       {68,   68,   68,   68,   68,   68,   68,   68}},
    // bad file name
    {ENAMETOOLONG, {75,   75,   75,   75,   75,   75,   75,   75}},
    {ELOOP,        {75,   75,   75,   75,   75,   75,   75,   75}},
    // no class
    {EINVAL,       {75,   75,   75,   75,   75,   75,   75,   75}},
};
constexpr Role kTransferColumns[] = {Role::kind,  Role::identity,    Role::read,
                                     Role::write, Role::truncate,    Role::seek,
                                     Role::close_input, Role::close_output};

// Where the program today raises another number than the rules give. Each cell is expected as the
// program has it, and listed by every sweep, until the program or the rules settle it; a cell the
// program no longer departs in fails the sweep, so that no entry outlives its cause.
struct Departure {
  Role role;
  std::vector<int> errors;
  int raises;       // what the program raises for each of them
  const char* how;  // what the program does instead
};

// Every errno of the table but ENOENT and the critical-error kinds.
const std::vector<int> kNotCritical = {ENOTDIR, EACCES, EPERM,  EISDIR,       EBUSY,
                                       ETXTBSY, EAGAIN, EMFILE, ENFILE,       ENOSPC,
                                       EDQUOT,  EFBIG,  ENAMETOOLONG, ELOOP, EINVAL};

const Departure kDepartures[] = {
    {Role::open_input, {ENOTDIR}, 76, "ENOTDIR is taken for a missing directory part"},
    {Role::open_missing_input, {ENOTDIR}, 76, "ENOTDIR is taken for a missing directory part"},
    {Role::open_output_existing, {ENOTDIR}, 76, "ENOTDIR is taken for a missing directory part"},
    {Role::open_output_new, {ENOTDIR}, 76, "ENOTDIR is taken for a missing directory part"},
    {Role::create, {ENAMETOOLONG, ELOOP}, 67, "a bad file name raises the create's \"any other\""},
    {Role::reopen_after_create, {ENAMETOOLONG, ELOOP}, 67,
     "a bad file name raises the create's \"any other\""},
    {Role::find_input, kNotCritical, 53,
     "a failure is taken for no entry, and the batch ends as at a missing listing"},
    {Role::find_output, kNotCritical, ok,
     "a failure is taken for no entry, and the output is created"},
    {Role::find_input_directory, kNotCritical, 76,
     "a failure is taken for a missing directory"},
    {Role::find_output_directory, kNotCritical, 76,
     "a failure is taken for a missing directory"},
};

int rules_raise(Role role, int error) {
  for (std::size_t c = 0; c < std::size(kOpenColumns); ++c) {
    if (kOpenColumns[c] != role) continue;
    for (const OpenRow& row : kAtTheOpen) {
      if (row.error == error) return row.raises[c];
    }
  }
  for (std::size_t c = 0; c < std::size(kTransferColumns); ++c) {
    if (kTransferColumns[c] != role) continue;
    for (const TransferRow& row : kOnAnOpenFile) {
      if (row.error == error) return row.raises[c];
    }
  }
  throw std::logic_error("no cell for this call and errno");
}

const Departure* departure_of(Role role, int error) {
  for (const Departure& d : kDepartures) {
    if (d.role == role && std::find(d.errors.begin(), d.errors.end(), error) != d.errors.end()) {
      return &d;
    }
  }
  return nullptr;
}

const char* errno_name(int error) {
  for (const OpenRow& row : kAtTheOpen) {
    if (row.error == error) return row.name;
  }
  return "?";
}

bool is_output_name(const std::string& name) { return name.ends_with(".TXT"); }

Role role_of(const std::vector<TraceEntry>& trace, std::size_t i) {
  const TraceEntry& e = trace[i];
  const bool after_create = i > 0 && trace[i - 1].call == Call::create;
  // The open that follows the create comes after the close of the create's handle.
  const bool reopen = i > 1 && trace[i - 1].call == Call::close && trace[i - 2].call == Call::create;
  switch (e.call) {
    case Call::getcwd: return Role::getcwd;
    case Call::open:
      if (reopen) return Role::reopen_after_create;
      if (is_output_name(e.name)) return e.error == 0 ? Role::open_output_existing : Role::open_output_new;
      return e.error == 0 ? Role::open_input : Role::open_missing_input;
    case Call::find:
      // The directory check follows the look-up of the entry it is made for.
      if (e.name == ".") {
        return i > 0 && is_output_name(trace[i - 1].name) ? Role::find_output_directory
                                                          : Role::find_input_directory;
      }
      return is_output_name(e.name) ? Role::find_output : Role::find_input;
    case Call::create: return Role::create;
    case Call::kind: return Role::kind;
    case Call::identity: return Role::identity;
    case Call::read: return Role::read;
    case Call::write: return Role::write;
    case Call::truncate: return Role::truncate;
    case Call::seek: return Role::seek;
    case Call::close:
      if (after_create) return Role::close_after_create;
      return is_output_name(e.name) ? Role::close_output : Role::close_input;
  }
  return Role::getcwd;
}

// The outcome of one failing call: no error (the program gets round it), the ordinary end of the
// batch, or this error number.
struct Outcome {
  enum { none, ordinary_end, error } kind = none;
  int code = 0;
};

Outcome outcome_of(Role role, int raises) {
  if (raises == ok) return {};
  if (raises == 53 && opens_a_listing(role)) return {Outcome::ordinary_end, 53};
  return {Outcome::error, raises};
}

// What the failure line says after the error's number when the failing call's error ends the
// run: the file the call was on, as the program opened it, and the host's reason for the errno
// behind the error. The current directory is no file: its failure names none.
std::string file_and_reason(const std::vector<TraceEntry>& trace, std::size_t i, Role role,
                            const Fault& fault, int raises) {
  if (role == Role::getcwd) return "";
  const bool directory_check =
      role == Role::find_input_directory || role == Role::find_output_directory;
  // The check is made for the file that the look-up before it sought.
  const std::string& file = directory_check ? trace[i - 1].name : trace[i].name;
  // After a short write the disk is full.
  int error = fault.short_write ? ENOSPC : fault.error;
  // A check that finds no directory leaves the open's own failure: no such file.
  if (directory_check && raises == 76) error = ENOENT;
  return ": " + file + ": " + std::strerror(error);
}

// ---- The listing sets -----------------------------------------------------------------------

struct Listing {
  std::string input;
  std::string output;  // its complete conversion, or for the failing one what it leaves
};

// A listing of `records` records, each with one continuation line, and one record with twelve
// (two passes of the gatherer and more). `padding` lengthens every record's first line.
Listing make_listing(const std::string& title, int records, std::size_t padding = 0) {
  std::vector<std::string> in = {title, "SHELF " + title, "CODE  NAME"};
  char code[16];
  for (int i = 0; i < records; ++i) {
    std::snprintf(code, sizeof code, "R%05d", i);
    in.push_back(std::string(code) + "  ITEM " + title + " OF THE SET" + std::string(padding, '.'));
    const int continuations = i == 2 ? 12 : 1;
    for (int k = 0; k < continuations; ++k) {
      in.push_back("  NOTE" + blanks(26) + " TAIL " + std::to_string(k) + " OF " + code);
    }
  }
  const std::string listing = crlf_lines(in);
  return {listing, model_conversion(listing)};
}

struct Scenario {
  const char* name;
  std::vector<Listing> listings;                // DIR1, DIR2, ...; the next number is missing
  std::map<std::string, std::string> earlier;   // output files left from an earlier run
  int natural_error = 0;                        // the error that ends the undisturbed run, or 0
  std::size_t read_limit = 0;                   // bytes a read returns at most (0: as asked)
  bool writes_mid_file = false;                 // the first output reaches the disk before its close
};

Scenario ends_at_missing_listing() {
  Scenario s{"ends at the first missing listing", {}, {}, 0, 0, true};
  // Its output passes the disk layer's gather buffer (a block is written behind before the
  // close), with few enough records to be quick.
  s.listings.push_back(make_listing("BIG", 1200, 900));
  s.listings.push_back(make_listing("TWO", 20));    // more than a 512-byte channel buffer
  s.listings.push_back(make_listing("THREE", 3));
  // Longer than a page: its first page is written over, then the cut, then the rest.
  s.earlier["DIR1.TXT"] = std::string(platform::DiskFile::kWriteGather + 3000, 'o');
  s.earlier["DIR2.TXT"] = std::string(4000, 'o');   // longer than its new form: must be cut
  s.earlier["DIR4.TXT"] = "left alone: DIR4 is missing";
  return s;
}

Scenario trap_with_output_held() {
  // The second listing ends in a line too long for the string space: the trap is entered with
  // the output channel open and its lines held, so that the end's closing writes them. Reads of
  // 4 KiB put the output's first write-out between reads, so that every call after the last read
  // is the end's.
  Scenario s{"trap with output held", {}, {}, 14, 4096, false};
  s.listings.push_back(make_listing("ONE", 3));
  Listing two = make_listing("TWO", 30);
  two.input += "LAST  RECORD, NEVER WRITTEN\r\n" + std::string(32767, 'x') + "\r\n";
  s.listings.push_back(two);
  s.earlier["DIR2.TXT"] = std::string(3000, 'o');
  return s;
}

// ---- Running one conversion in a child ------------------------------------------------------

std::string scratch_base() {
  if (::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return std::filesystem::temp_directory_path().string();
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct RunRecord {
  int exit_status = -1;
  int signal = 0;
  int fds_before = -1;
  int fds_after = -1;
  bool fault_hit = false;
  std::vector<TraceEntry> trace;
  std::string out;
  std::string err;
  std::map<std::string, std::optional<std::string>> files;  // every output name: its bytes, or absent
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool read_all(int fd, void* into, std::size_t size) {
  auto* p = static_cast<char*>(into);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// What the parent asks the fork server for: one run in `dir`, with or without a fault.
struct Request {
  bool faulted;
  Fault fault;
  std::size_t read_limit;
  char dir[512];
};

// In the run's own process: the conversion in the run directory, standard output and error
// into files beside it, and a report of the descriptors, the fault and the calls.
int run_in_child(const Request& request) {
  const std::string dir = request.dir;
  const int out = ::open((dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  const int err = ::open((dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  const int in = ::open("/dev/null", O_RDONLY);
  if (out < 0 || err < 0 || in < 0 || ::chdir((dir + "/work").c_str()) != 0) return 120;
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  ::close(in);
  ::close(out);
  ::close(err);
  FaultFileSystem fs;
  if (request.faulted) fs.inject(request.fault);
  fs.limit_reads(request.read_limit);
  const int before = open_descriptors();
  const int status = batch::run(fs);
  const int after = open_descriptors();
  std::string msg = std::to_string(before) + " " + std::to_string(after) + " " +
                    std::to_string(fs.fault_hit()) + "\n";
  for (const TraceEntry& t : fs.trace()) {
    msg += std::to_string(static_cast<int>(t.call)) + " " + std::to_string(t.error) + " " +
           t.name + "\n";
  }
  const int report = ::open((dir + "/report").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (report < 0 || !write_all(report, msg)) return 121;
  ::close(report);
  return status;
}

// Runs are forked from a small process started with the first sweep, before the test process
// has grown: forking a large process (under the sanitizers above all) costs more than the
// conversion itself.
class ForkServer {
 public:
  static ForkServer& get() {
    static ForkServer server;
    return server;
  }

  // The wait status of the run.
  int run(const Request& request) {
    int status = 0;
    if (!write_all(to_server_, {reinterpret_cast<const char*>(&request), sizeof request}) ||
        !read_all(from_server_, &status, sizeof status)) {
      throw std::runtime_error("fork server gone");
    }
    return status;
  }

 private:
  ForkServer() {
    int requests[2];
    int replies[2];
    if (::pipe(requests) != 0 || ::pipe(replies) != 0) throw std::runtime_error("pipe");
    const pid_t server = ::fork();
    if (server < 0) throw std::runtime_error("fork");
    if (server == 0) {
      ::close(requests[1]);
      ::close(replies[0]);
      Request request;
      while (read_all(requests[0], &request, sizeof request)) {
        const pid_t pid = ::fork();
        if (pid == 0) {
          ::close(requests[0]);
          ::close(replies[1]);
          ::_exit(run_in_child(request));
        }
        int status = 0x7F00;  // as an exit with status 127 when no child could be made
        while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (!write_all(replies[1], {reinterpret_cast<const char*>(&status), sizeof status})) break;
      }
      ::_exit(0);  // the test process has gone: its end closed the pipe
    }
    ::close(requests[0]);
    ::close(replies[1]);
    to_server_ = requests[1];
    from_server_ = replies[0];
  }

  int to_server_ = -1;
  int from_server_ = -1;
};

class Sweep {
 public:
  explicit Sweep(const Scenario& s) : scenario_(s) {
    ForkServer::get();
    char tmpl[] = "velnorak-sweep-XXXXXX";
    base_ = scratch_base() + "/" + tmpl;
    if (::mkdtemp(base_.data()) == nullptr) throw std::runtime_error("mkdtemp");
    run_dir_ = base_ + "/run";
    // The listings once; each run links them into its own directory.
    std::filesystem::create_directory(base_ + "/listings");
    for (std::size_t i = 0; i < s.listings.size(); ++i) {
      std::ofstream(base_ + "/listings/DIR" + std::to_string(i + 1), std::ios::binary)
          << s.listings[i].input;
    }
  }
  ~Sweep() {
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }
  Sweep(const Sweep&) = delete;
  Sweep& operator=(const Sweep&) = delete;

  std::vector<std::string> output_names() const {
    std::vector<std::string> names;
    for (std::size_t i = 1; i <= scenario_.listings.size() + 1; ++i) {
      names.push_back("DIR" + std::to_string(i) + ".TXT");
    }
    return names;
  }

  RunRecord run(const std::optional<Fault>& fault) const {
    const std::string& dir = run_dir_;
    std::filesystem::create_directory(dir);
    const std::string work = dir + "/work";
    std::filesystem::create_directory(work);
    for (std::size_t i = 1; i <= scenario_.listings.size(); ++i) {
      const std::string name = "/DIR" + std::to_string(i);
      if (::link((base_ + "/listings" + name).c_str(), (work + name).c_str()) != 0) {
        throw std::runtime_error("link");
      }
    }
    for (const auto& [name, bytes] : scenario_.earlier) {
      std::ofstream(work + "/" + name, std::ios::binary) << bytes;
    }

    Request request{fault.has_value(), fault.value_or(Fault{}), scenario_.read_limit, {}};
    if (dir.size() >= sizeof request.dir) throw std::runtime_error("scratch path too long");
    dir.copy(request.dir, dir.size());
    const int status = ForkServer::get().run(request);

    RunRecord r;
    if (WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    std::istringstream lines(slurp(dir + "/report"));
    int hit = 0;
    lines >> r.fds_before >> r.fds_after >> hit;
    r.fault_hit = hit != 0;
    int call = 0;
    int error = 0;
    while (lines >> call >> error) {
      std::string name;
      lines.get();
      std::getline(lines, name);
      r.trace.push_back(TraceEntry{static_cast<Call>(call), name, error});
    }
    r.out = slurp(dir + "/stdout");
    r.err = slurp(dir + "/stderr");
    for (const std::string& name : output_names()) {
      if (std::filesystem::exists(work + "/" + name)) {
        r.files[name] = slurp(work + "/" + name);
      } else {
        r.files[name] = std::nullopt;
      }
    }
    std::filesystem::remove_all(dir);
    return r;
  }

 private:
  const Scenario& scenario_;
  std::string base_;
  std::string run_dir_;
};

// The file number a call works for: the one its own file names, or the next such call's (the
// directory look-ups and the current directory come before the file's own calls).
int file_number_of(const std::vector<TraceEntry>& trace, std::size_t i) {
  auto number = [](const std::string& name) {
    if (!name.starts_with("DIR")) return 0;
    return std::atoi(name.c_str() + 3);
  };
  for (std::size_t k = i; k < trace.size(); ++k) {
    if (int n = number(trace[k].name)) return n;
  }
  for (std::size_t k = i + 1; k-- > 0;) {
    if (int n = number(trace[k].name)) return n;
  }
  return 0;
}

// The texts of the errors a sweep meets.
const std::map<int, std::string> kTexts = {
    {14, "Out of string space"}, {53, "File not found"},    {57, "Device I/O error"},
    {61, "Disk full"},           {64, "Bad file name"},     {67, "Too many files"},
    {68, "Device unavailable"},  {70, "Permission denied"}, {75, "Path/File access error"},
    {76, "Path not found"},
};

std::string failure_line(int n, int code, const std::string& tail) {
  return testing::failure_line(n, kTexts.at(code), code, tail);
}

// Whether `got` is the earlier output `old` with some of the first bytes of `complete` written
// over its start: what the write over an earlier output leaves when the cut after it fails.
bool written_over(const std::optional<std::string>& got, const std::string& complete,
                  const std::optional<std::string>& old) {
  if (!got || !old || got->size() != old->size()) return false;
  std::size_t k = 0;
  while (k < got->size() && k < complete.size() && (*got)[k] == complete[k]) ++k;
  return k > 0 && got->compare(k, std::string::npos, *old, k) == 0;
}

// Everything wrong with one run, empty when it kept every promise.
// `outcome` is what the failing call should lead to; nullopt for the undisturbed run, which must
// leave every file it wrote complete.
// `on_output` tells a failing call on an output file from one on a listing or the directory;
// `failing_cut` tells the cut of an earlier output, which follows the write over its start.
// `fault_tail` is what the failure line adds when it names the fault's own error.
std::vector<std::string> check_run(const Scenario& s, const RunRecord& r, int failing_file,
                                   std::optional<Outcome> fault, bool untrapped, bool on_output,
                                   bool failing_cut = false, const std::string& fault_tail = "") {
  std::vector<std::string> wrong;
  auto expect = [&](bool held, const std::string& what) {
    if (!held) wrong.push_back(what);
  };
  const Outcome outcome = fault.value_or(Outcome{});
  expect(r.signal == 0, "ended by signal " + std::to_string(r.signal));
  expect(!fault || r.fault_hit, "the fault was not reached");
  expect(r.fds_before == r.fds_after, "descriptors open: " + std::to_string(r.fds_before) +
                                          " before, " + std::to_string(r.fds_after) + " after");

  // What ended the run: the fault's error, or the scenario's own end when the program got round
  // the fault (or the fault came in the end's closing).
  const int last = static_cast<int>(s.listings.size());
  const int natural_file = s.natural_error ? last : last + 1;
  int trapped = 0;
  int file_in_hand = natural_file;
  if (outcome.kind == Outcome::error && !untrapped) {
    trapped = outcome.code;
    file_in_hand = failing_file;
  } else if (outcome.kind == Outcome::ordinary_end) {
    file_in_hand = failing_file;
  } else {
    trapped = s.natural_error;
  }
  const int untrapped_code = untrapped && outcome.kind == Outcome::error ? outcome.code : 0;
  const bool fails = trapped != 0 || untrapped_code != 0;

  expect(r.exit_status == (fails ? 1 : 0), "exit status " + std::to_string(r.exit_status));
  if (fails) {
    const int named = trapped != 0 ? trapped : untrapped_code;
    const bool named_is_the_fault =
        (outcome.kind == Outcome::error && !untrapped) || (trapped == 0 && untrapped_code != 0);
    expect(r.err == failure_line(file_in_hand, named, named_is_the_fault ? fault_tail : ""),
           "standard error: " + r.err);
  } else {
    expect(r.err.empty(), "standard error: " + r.err);
  }
  if (untrapped_code != 0) {
    expect(ends_with_report(r.out, kTexts.at(untrapped_code)), "no untrapped report at the end of: " +
                                                        r.out.substr(r.out.size() > 120 ? r.out.size() - 120 : 0));
  } else {
    expect(r.out.find(kReportMiddle) == std::string::npos, "an untrapped report: " + r.out);
  }

  // The files: complete before the file in hand, a prefix of itself (or left as it was) for that
  // one, and untouched after it.
  for (int n = 1; n <= last + 1; ++n) {
    const std::string name = "DIR" + std::to_string(n) + ".TXT";
    const std::optional<std::string>& got = r.files.at(name);
    const auto old = s.earlier.find(name);
    const std::optional<std::string> untouched =
        old == s.earlier.end() ? std::nullopt : std::optional<std::string>(old->second);
    if (n > file_in_hand || n > last) {
      expect(got == untouched, name + " was touched");
      continue;
    }
    const std::string& complete = s.listings[static_cast<std::size_t>(n - 1)].output;
    if (n < file_in_hand) {
      expect(got && *got == complete, name + " is not complete");
      continue;
    }
    if (failing_cut) {
      // The write over the start went first: the file holds its bytes, then the earlier
      // output's past them.
      expect(written_over(got, complete, untouched),
             name + " does not hold new bytes and then the earlier output's (" +
                 (got ? std::to_string(got->size()) + " bytes" : std::string("absent")) + ")");
      continue;
    }
    const bool prefix = got && got->size() <= complete.size() && complete.starts_with(*got);
    expect(prefix || got == untouched,
           name + " holds bytes that do not belong there (" +
               (got ? std::to_string(got->size()) + " bytes" : std::string("absent")) + ")");
    // Unless its own disk calls failed, every line written to the output reaches it: whole lines,
    // and all of them when the failure came only in the end's closing.
    if (prefix && !on_output) {
      expect(got->empty() || got->ends_with("\r\n"), name + " ends in a partial line");
    }
    if (!fails || !fault || (untrapped && !on_output)) {
      expect(got && *got == complete, name + " is not complete");
    }
  }
  return wrong;
}

// A scenario by the name it is shown under: the test's name and its parameter both read as it.
struct ScenarioMaker {
  const char* name;
  Scenario (*make)();
};

void PrintTo(const ScenarioMaker& m, std::ostream* os) { *os << m.name; }

class FaultSweep : public ::testing::TestWithParam<ScenarioMaker> {};

TEST_P(FaultSweep, EveryCallFailingKeepsThePromises) {
  const Scenario s = GetParam().make();
  const Sweep sweep(s);

  // The undisturbed run: its outcome, and the calls to make fail.
  const RunRecord plain = sweep.run(std::nullopt);
  // Writes to the disk before the close need an output larger than the gather buffer.
  if (s.writes_mid_file) {
    ASSERT_GT(s.listings[0].output.size(), platform::DiskFile::kWriteGather);
  }
  const std::vector<std::string> plain_wrong = check_run(s, plain, 0, std::nullopt, false, false);
  ASSERT_TRUE(plain_wrong.empty()) << ::testing::PrintToString(plain_wrong);
  // The end's closing: every call after the last read, when the run ends in the trap mid-file.
  std::size_t end_phase = plain.trace.size();
  if (s.natural_error != 0) {
    for (std::size_t i = 0; i < plain.trace.size(); ++i) {
      if (plain.trace[i].call == Call::read) end_phase = i + 1;
    }
  }

  // A departure is a cell where the program and the rules differ.
  for (const Departure& d : kDepartures) {
    for (int error : d.errors) {
      EXPECT_NE(rules_raise(d.role, error), d.raises)
          << "the " << role_name(d.role) << " failing with " << errno_name(error)
          << " is listed as a departure, but the rules give what the program does";
    }
  }

  std::map<Call, int> seen;
  std::set<const Departure*> departures_met;
  int runs = 0;
  int reported = 0;
  for (std::size_t i = 0; i < plain.trace.size(); ++i) {
    const TraceEntry& entry = plain.trace[i];
    const int nth = ++seen[entry.call];
    const Role role = role_of(plain.trace, i);
    const int file = file_number_of(plain.trace, i);
    std::vector<Fault> faults;
    for (const OpenRow& row : kAtTheOpen) faults.push_back(Fault{entry.call, nth, row.error, false});
    if (entry.call == Call::write) faults.push_back(Fault{entry.call, nth, 0, true});
    for (const Fault& fault : faults) {
      // Half a write stored, and the disk full from then on: "Disk full".
      int raises = fault.short_write ? 61 : rules_raise(role, fault.error);
      const Departure* departure = fault.short_write ? nullptr : departure_of(role, fault.error);
      if (departure != nullptr) {
        raises = departure->raises;
        departures_met.insert(departure);
      }
      const Outcome outcome = outcome_of(role, raises);
      const RunRecord r = sweep.run(fault);
      ++runs;
      const std::vector<std::string> wrong =
          check_run(s, r, file, outcome, i >= end_phase, is_output_name(entry.name),
                    role == Role::truncate && outcome.kind == Outcome::error,
                    file_and_reason(plain.trace, i, role, fault, raises));
      if (!wrong.empty() && ++reported <= 40) {
        ADD_FAILURE() << "the " << role_name(role) << " (" << call_name(entry.call) << " #" << nth
                      << ", " << entry.name << ") failing with "
                      << (fault.short_write ? "a short write" : errno_name(fault.error))
                      << ": expected "
                      << (outcome.kind == Outcome::error          ? std::to_string(outcome.code)
                          : outcome.kind == Outcome::ordinary_end ? "the ordinary end"
                                                                  : "no error")
                      << (departure != nullptr
                              ? " as the program has it today, where the rules give " +
                                    std::to_string(rules_raise(role, fault.error)) +
                                    " (no longer a departure? then remove it from kDepartures)"
                              : "")
                      << "; the program: status " << r.exit_status << ", "
                      << (r.err.empty() ? std::string("no failure line") : r.err)
                      << ::testing::PrintToString(wrong);
      }
    }
  }
  if (reported > 40) ADD_FAILURE() << reported - 40 << " more runs went wrong";
  std::cout << "[ sweep    ] " << s.name << ": " << plain.trace.size() << " calls, " << runs
            << " runs with one call failing\n";
  for (const Departure* d : departures_met) {
    std::cout << "[ sweep    ] departs from the rules: the " << role_name(d->role) << ": "
              << d->how << " (";
    for (std::size_t k = 0; k < d->errors.size(); ++k) {
      std::cout << (k == 0 ? "" : ", ") << errno_name(d->errors[k]) << " "
                << rules_raise(d->role, d->errors[k]);
    }
    std::cout << " by the rules)\n";
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FaultSweep,
                         ::testing::Values(ScenarioMaker{"EndsAtTheMissingListing",
                                                         &ends_at_missing_listing},
                                           ScenarioMaker{"TrapWithOutputHeld",
                                                         &trap_with_output_held}),
                         [](const ::testing::TestParamInfo<ScenarioMaker>& param_info) {
                           return std::string(param_info.param.name);
                         });

}  // namespace
}  // namespace velnorak::testing
