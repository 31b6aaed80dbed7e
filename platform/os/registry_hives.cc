#include "platform/os/registry_hives.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/cancel_guard.h"
#include "platform/os/credentials.h"
#include "platform/os/error.h"
#include "platform/os/file.h"
#include "platform/os/file_lock_internal.h"
#include "platform/os/lock_file.h"
#include "platform/os/profiles.h"
#include "platform/os/registry_store.h"
#include "platform/os/scoped_handle.h"
#include "platform/os/sqlite_guard.h"
#include "platform/os/sqlite_guarded_vfs.h"
#include "platform/os/trusted_file.h"
#include "platform/os/utf.h"

namespace zb::os {
namespace {

// A load holds at most the user's log and the image of the hive with the
// log's pages laid over it (SQLite reads the image in place), and a
// statement's few pages and one row of it at a time.
constexpr uint64_t kHiveFileLimit = regstore::kMaxUntrustedFileBytes;
constexpr uint64_t kHiveLogLimit = regstore::kMaxUntrustedLogBytes;
constexpr const char* kShellFolderKeys[] = {
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
};

// "S-1-" and digits and dashes: safe as a file name, and the only names a
// hive is loaded under.
bool IsSidName(std::string_view name) {
  if (name.size() < 5 || name.size() > 184) return false;
  if ((name[0] != 'S' && name[0] != 's') || name.substr(1, 3) != "-1-") return false;
  for (const char ch : name.substr(4))
    if ((ch < '0' || ch > '9') && ch != '-') return false;
  return true;
}

std::string Folded(std::string_view name) {
  std::string out(name);
  out[0] = 'S';
  return out;
}

std::string HivesFolder() { return RegHiveFile(RegHive::kLocalMachine) + ".hives"; }

// The SID whose copy the file `name` in `folder` is ("" for any other file).
std::string CopySid(const std::string& folder, const std::string& name) {
  const std::string suffix = ".hive";
  if (folder != HivesFolder() || name.size() <= suffix.size() ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return std::string();
  std::string sid = name.substr(0, name.size() - suffix.size());
  return IsSidName(sid) ? sid : std::string();
}

// The last name of `path`, which lies in the hives folder.
std::string Leaf(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// Removes the copy `copy` with its log, index and journal from the open
// hives folder.
void RemoveCopy(int folder, const std::string& copy) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"})
    unlinkat(folder, (Leaf(copy) + suffix).c_str(), 0);
}

// Opens the folder of `path` by the trust rule (walked as given) into
// `*folder`, and gives its spelling in `*above` and the last name in
// `*name`. A folder that fails the rule is ERROR_ACCESS_DENIED; a missing
// one keeps its not-found error.
uint32_t OpenTrustedParent(const std::string& path, ScopedFd* folder, std::string* above,
                           std::string* name) {
  const size_t slash = path.find_last_of('/');
  *above = slash == std::string::npos ? std::string(".") : slash == 0 ? "/" : path.substr(0, slash);
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string why;
  const uint32_t rc = OpenTrustedFolderAsGiven(above->c_str(), 0, folder, &why);
  if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return rc;
  return ERROR_ACCESS_DENIED;
}

// The folder of copies: root's, readable by all, so that every process can
// tell a loaded name from one that is not (its count is readable by all)
// while each copy keeps its own owner and mode. It is made in the machine
// hive's folder only when that folder passes the trust rule, as the store
// asks of every hive it writes: nobody else can then swap a name on the way
// or in it. Opened without following a link, into `*out`.
uint32_t EnsureHivesFolder(const std::string& folder, ScopedFd* out) {
  ScopedFd parent;
  std::string above, name;
  if (const uint32_t rc = OpenTrustedParent(folder, &parent, &above, &name); rc != ERROR_SUCCESS)
    return rc;
  if (mkdirat(parent.get(), name.c_str(), 0755) != 0 && errno != EEXIST)
    return Win32FromErrno(Errno(errno));
  ScopedFd held(
      openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!held.valid())
    return errno == ELOOP || errno == ENOTDIR ? ERROR_ACCESS_DENIED : Win32FromErrno(Errno(errno));
  struct stat st {};
  if (fstat(held.get(), &st) != 0) return Win32FromErrno(Errno(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return ERROR_ACCESS_DENIED;
  // One made root-only by an older load, or cut by the umask.
  if ((st.st_mode & 07777) != 0755 && fchmod(held.get(), 0755) != 0)
    return Win32FromErrno(Errno(errno));
  *out = std::move(held);
  return ERROR_SUCCESS;
}

// The account a hive's name stands for, when it names one of this machine:
// the copy is its own, so that it reads (and writes) its hive as root does.
bool OwnAccount(std::string_view name, uint32_t* uid) {
  bool is_group = false;
  return IdOfSid(Folded(name), uid, &is_group) && !is_group;
}

// Makes the empty copy, root's alone until it is filled (HandOver gives it
// to its account then): the store keeps the file's owner and mode and gives
// them to its log files. The maker holds it (flock, through `*held`) for as
// long as it runs: see SweepLeftFills.
uint32_t MakeCopy(int folder, const std::string& copy, ScopedFd* held) {
  const int fd = openat(folder, Leaf(copy).c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Win32FromErrno(Errno(errno));
  held->reset(fd);
  const int e =
      SetWholeFileLock(fd, FileLockKind::kFlock, FileLockMode::kExclusive, FileLockWait::kNo);
  if (e != 0) {
    unlinkat(folder, Leaf(copy).c_str(), 0);
    return Win32FromErrno(Errno(e));
  }
  return ERROR_SUCCESS;
}

// A fill's name: "<base>.fill-" and 16 hex digits of a random number.
constexpr std::string_view kFillMark = ".fill-";
constexpr size_t kFillDigits = 16;

// The length of a fill's own name, which `name` is with "-wal", "-shm" or
// "-journal" (a loader killed in a rollback-mode step) after it or not; 0
// for any other name.
size_t FillNameLength(std::string_view name) {
  const size_t at = name.find(kFillMark);
  if (at == std::string_view::npos || at == 0) return 0;
  const size_t end = at + kFillMark.size() + kFillDigits;
  if (name.size() < end) return 0;
  for (size_t i = at + kFillMark.size(); i < end; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return 0;
  }
  const std::string_view rest = name.substr(end);
  return rest.empty() || rest == "-wal" || rest == "-shm" || rest == "-journal" ? end : 0;
}

// A fill left by a load that never ended (its loader killed while it
// filled) is removed, with its log, index and journal, by the next load:
// one whose file nobody holds and that has not changed for a minute. The
// minute covers a loader between making its fill and taking hold of it.
constexpr int64_t kLeftFillSeconds = 60;

void SweepLeftFills(int folder) {
  const int listed = fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (listed < 0) return;
  DIR* dir = fdopendir(listed);
  if (dir == nullptr) {
    close(listed);
    return;
  }
  std::vector<std::string> fills;
  while (const dirent* e = readdir(dir)) {
    const std::string_view name = e->d_name;
    const size_t length = FillNameLength(name);
    if (length == 0) continue;
    const std::string fill(name.substr(0, length));
    if (std::find(fills.begin(), fills.end(), fill) == fills.end()) fills.push_back(fill);
  }
  closedir(dir);
  const int64_t now = static_cast<int64_t>(time(nullptr));
  for (const std::string& fill : fills) {
    int opened = -1;
    const int open_error = OpenRegularFileAt(folder, fill.c_str(), &opened);
    ScopedFd fd(opened);
    struct stat st {};
    if (open_error != 0) {
      // Its log, index or journal alone, the fill gone: old ones go.
      if (open_error != ENOENT) continue;
      bool old = true;
      for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        if (fstatat(folder, (fill + suffix).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            now - static_cast<int64_t>(st.st_mtime) < kLeftFillSeconds)
          old = false;
      }
      if (old) RemoveCopy(folder, fill);
      continue;
    }
    if (fstat(fd.get(), &st) != 0 || now - static_cast<int64_t>(st.st_mtime) < kLeftFillSeconds)
      continue;
    // Held: its loader runs.
    if (SetWholeFileLock(fd.get(), FileLockKind::kFlock, FileLockMode::kExclusive,
                         FileLockWait::kNo) != 0)
      continue;
    RemoveCopy(folder, fill);
  }
}

// Holds the hives folder (`fd`, as EnsureHivesFolder opened it) and its
// lock file: loads and unloads of every process take turns. The wait for
// another process's turn is one a terminate ends when `terminable` (the
// caller could be ended where its call began): the caller holds nothing
// then that its unwind does not give back.
class FolderLock {
 public:
  FolderLock(const std::string& folder, ScopedFd fd, bool terminable) : folder_(std::move(fd)) {
    std::string why;
    err_ = OpenLockFileBeside((folder + "/.lock").c_str(), "", &lock_, &why);
    if (err_ != ERROR_SUCCESS) return;
    const TerminableWait open(terminable);
    if (const int e = LockWholeFile(lock_.get()); e != 0) err_ = Win32FromErrno(Errno(e));
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  uint32_t error() const { return err_; }
  int folder() const { return folder_.get(); }

 private:
  ScopedFd folder_;
  ScopedFd lock_;
  uint32_t err_ = ERROR_SUCCESS;
};

// What the count file of a loaded name says: "<boot id> <count> <load>",
// where the load is the number its copy's keys are counted from (a handle
// of an earlier load of the name never finds a key of this one).
struct Refs {
  uint32_t count = 0;
  uint64_t load = 0;
};

// The count of `refs`: 0 when the file or its folder is missing or the
// count is from another boot. A count that cannot be read is an error: the
// name may be loaded.
uint32_t ReadRefs(const std::string& refs, Refs* out) {
  *out = Refs{};
  std::string text;
  const size_t slash = refs.find_last_of('/');
  const int err = ReadFileBelowNoFollow(refs.substr(0, slash), refs.substr(slash + 1), 4096, &text);
  if (err == ENOENT || err == ENOTDIR) return ERROR_SUCCESS;
  if (err != 0)
    return err == ELOOP || err == EINVAL ? ERROR_ACCESS_DENIED : Win32FromErrno(Errno(err));
  const size_t space = text.find(' ');
  if (space == std::string::npos || text.substr(0, space) != regstore::CurrentBootId())
    return ERROR_SUCCESS;
  char* end = nullptr;
  const unsigned long n = strtoul(text.c_str() + space + 1, &end, 10);
  out->count = n > UINT32_MAX ? 0 : static_cast<uint32_t>(n);
  out->load = strtoull(end, nullptr, 10);
  return ERROR_SUCCESS;
}

// The count as root's loads and unloads take it (they may read every file).
Refs ReadRefs(const std::string& refs) {
  Refs r;
  return ReadRefs(refs, &r) == ERROR_SUCCESS ? r : Refs{};
}

// Readable by all: whether a name is loaded is no secret, its keys are.
// Written as `refs` in the open hives folder `folder`, through a new file
// (one a load that died left is removed, never opened).
uint32_t WriteRefs(int folder, const std::string& path, const Refs& r) {
  const std::string refs = Leaf(path);
  const std::string tmp = refs + ".new";
  if (unlinkat(folder, tmp.c_str(), 0) != 0 && errno != ENOENT) return Win32FromErrno(Errno(errno));
  const int fd =
      openat(folder, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Win32FromErrno(Errno(errno));
  const std::string text = regstore::CurrentBootId() + " " + std::to_string(r.count) + " " +
                           std::to_string(r.load) + "\n";
  const bool ok = fchmod(fd, 0644) == 0 &&
                  write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int err = ok ? 0 : (errno != 0 ? errno : EIO);
  close(fd);
  if (!ok || renameat(folder, tmp.c_str(), folder, refs.c_str()) != 0) {
    const uint32_t rc = Win32FromErrno(Errno(ok ? errno : err));
    unlinkat(folder, tmp.c_str(), 0);
    return rc;
  }
  return ERROR_SUCCESS;
}

// A new load's number: its copy's keys are counted from it, far from any
// other load's (and from the machine hive's small numbers).
bool NewLoad(uint64_t* load) {
  uint64_t r = 0;
  if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) return false;
  *load = (uint64_t{1} << 40) | (r & ((uint64_t{1} << 61) - 1));
  return true;
}

// The user's hive as read: its image (the file with its log's committed
// pages) and a read-only, guarded SQLite view of it.
class UserHive {
 public:
  UserHive() = default;
  ~UserHive() {
    if (db_ != nullptr) sqlite3_close(db_);
  }
  UserHive(const UserHive&) = delete;
  UserHive& operator=(const UserHive&) = delete;

  // Opens the image as a hive of the store's form: sound, its schema exactly
  // a hive's, nothing of it trusted. ERROR_BADDB otherwise.
  uint32_t Open(std::string image);
  bool empty() const { return db_ == nullptr; }
  sqlite3* db() const { return db_; }
  uint64_t bytes() const { return image_.size(); }

 private:
  std::string image_;  // SQLite reads it in place, so it outlives db_
  sqlite3* db_ = nullptr;
  StatementBound bound_;
};

uint32_t UserHive::Open(std::string image) {
  image_ = std::move(image);
  if (image_.empty()) return ERROR_SUCCESS;  // no hive yet: an empty one
  if (sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_PRIVATECACHE,
                      MemoryImageVfs()) != SQLITE_OK)
    return ERROR_NOT_ENOUGH_MEMORY;
  GuardUntrustedDatabase(db_, regstore::kMaxUntrustedLength);
  bound_.Attach(db_, regstore::kMaxUntrustedSteps);
  auto* bytes = reinterpret_cast<unsigned char*>(image_.data());
  // A file written in WAL mode is read here as a plain image.
  if (image_.size() >= 100 && bytes[18] == 2 && bytes[19] == 2) bytes[18] = bytes[19] = 1;
  if (sqlite3_deserialize(db_, "main", bytes, static_cast<sqlite3_int64>(image_.size()),
                          static_cast<sqlite3_int64>(image_.size()),
                          SQLITE_DESERIALIZE_READONLY) != SQLITE_OK)
    return ERROR_BADDB;
  // The schema first: nothing of another one is ever evaluated.
  if (regstore::CheckHiveSchema(db_) != ERROR_SUCCESS) return ERROR_BADDB;
  sqlite3_stmt* s = nullptr;
  const bool sound = sqlite3_prepare_v2(db_, "PRAGMA quick_check", -1, &s, nullptr) == SQLITE_OK &&
                     sqlite3_step(s) == SQLITE_ROW && regstore::ColumnText(s, 0) == "ok" &&
                     sqlite3_step(s) == SQLITE_DONE;
  sqlite3_finalize(s);
  return sound ? ERROR_SUCCESS : ERROR_BADDB;
}

uint32_t Be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The write-ahead log's running checksum over `n` bytes (a multiple of 8),
// of big- or little-endian words as the log's magic number says.
void WalChecksum(bool big, const unsigned char* p, size_t n, uint32_t* s0, uint32_t* s1) {
  const auto word = [big](const unsigned char* w) {
    return big ? Be32(w)
               : (uint32_t{w[3]} << 24) | (uint32_t{w[2]} << 16) | (uint32_t{w[1]} << 8) | w[0];
  };
  for (size_t i = 0; i + 8 <= n; i += 8) {
    *s0 += word(p + i) + *s1;
    *s1 += word(p + i + 4) + *s0;
  }
}

// The committed pages of a write-ahead log, as SQLite's own recovery reads
// a log: a frame counts only while it carries the log's salts and its
// checksum continues the chain from the header, and only the frames up to
// the last commit among them. A log whose header is not sound holds
// nothing, as to SQLite.
struct WalCommits {
  uint32_t page = 0;                     // the page size
  uint64_t pages = 0;                    // the hive's length after the last commit
  std::map<uint32_t, size_t> committed;  // page number -> offset of its bytes
};

WalCommits ScanWal(const std::string& wal) {
  WalCommits out;
  const auto* h = reinterpret_cast<const unsigned char*>(wal.data());
  if (wal.size() < 32 || (Be32(h) & ~1u) != 0x377f0682u || Be32(h + 4) != 3007000) return out;
  const bool big = (Be32(h) & 1u) != 0;
  const uint32_t page = Be32(h + 8);
  if (page < 512 || page > 65536 || (page & (page - 1)) != 0) return out;
  uint32_t s0 = 0;
  uint32_t s1 = 0;
  WalChecksum(big, h, 24, &s0, &s1);
  if (s0 != Be32(h + 24) || s1 != Be32(h + 28)) return out;
  std::map<uint32_t, size_t> pending;
  for (size_t at = 32; at + 24 + page <= wal.size(); at += 24 + size_t{page}) {
    const unsigned char* f = h + at;
    if (Be32(f + 8) != Be32(h + 16) || Be32(f + 12) != Be32(h + 20) || Be32(f) == 0) break;
    WalChecksum(big, f, 8, &s0, &s1);
    WalChecksum(big, f + 24, page, &s0, &s1);
    if (s0 != Be32(f + 16) || s1 != Be32(f + 20)) break;
    pending[Be32(f)] = at + 24;
    if (Be32(f + 4) != 0) {
      for (const auto& [number, bytes] : pending) out.committed[number] = bytes;
      pending.clear();
      out.pages = Be32(f + 4);
    }
  }
  out.page = page;
  return out;
}

// Lays the committed pages `log` of the write-ahead log `wal` over the
// hive image `db` (read with room for them). A log whose page size is not
// the image's is refused.
uint32_t ApplyWal(const std::string& wal, const WalCommits& log, std::string* db) {
  if (log.pages == 0) return ERROR_SUCCESS;  // nothing committed in this log
  if (log.pages * log.page > kHiveFileLimit) return ERROR_BADDB;
  if (db->size() >= 100) {
    const auto* d = reinterpret_cast<const unsigned char*>(db->data());
    const uint32_t field = (uint32_t{d[16]} << 8) | d[17];
    if ((field == 1 ? 65536u : field) != log.page) return ERROR_BADDB;
  }
  db->resize(log.pages * log.page);
  for (const auto& [number, bytes] : log.committed)
    if (number <= log.pages)
      memcpy(db->data() + (number - 1) * uint64_t{log.page}, wal.data() + bytes, log.page);
  return ERROR_SUCCESS;
}

uint32_t Win32OfRead(int err) {
  if (err == ELOOP || err == EINVAL || err == EISDIR || err == ENOTDIR) return ERROR_ACCESS_DENIED;
  if (err == EFBIG) return ERROR_BADDB;
  return err == 0 ? ERROR_SUCCESS : Win32FromErrno(Errno(err));
}

// Reads `name` below `folder` (no link followed), at most `limit` bytes,
// into `bytes` made room for `room` bytes at least (so that nothing copies
// it again when it grows to that); a missing file reads as empty.
uint32_t ReadHiveFile(const std::string& folder, const std::string& name, uint64_t limit,
                      uint64_t room, std::string* bytes) {
  bytes->clear();
  int fd = -1;
  const int err = OpenBelowNoFollow(folder, name, false, &fd);
  if (err == ENOENT) return ERROR_SUCCESS;
  if (err != 0) return Win32OfRead(err);
  const ScopedFd held(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0) return Win32OfRead(errno);
  if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
  if (static_cast<uint64_t>(st.st_size) > limit) return ERROR_BADDB;
  bytes->reserve(std::max<uint64_t>(static_cast<uint64_t>(st.st_size), room));
  char chunk[65536];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Win32OfRead(errno);
    if (n == 0) return ERROR_SUCCESS;
    if (bytes->size() + static_cast<size_t>(n) > limit) return ERROR_BADDB;  // grew meanwhile
    bytes->append(chunk, static_cast<size_t>(n));
  }
}

// Whether `name` below `folder` still holds exactly `bytes` (a missing file
// holds none), read in pieces so that no second copy is kept.
uint32_t StillHolds(const std::string& folder, const std::string& name, const std::string& bytes,
                    bool* same) {
  int fd = -1;
  int err = OpenBelowNoFollow(folder, name, false, &fd);
  if (err == ENOENT) {
    *same = bytes.empty();
    return ERROR_SUCCESS;
  }
  if (err != 0) return Win32OfRead(err);
  const ScopedFd held(fd);
  char chunk[65536];
  size_t at = 0;
  *same = true;
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Win32OfRead(errno);
    if (n == 0) break;
    const auto got = static_cast<size_t>(n);
    if (got > bytes.size() - at || memcmp(chunk, bytes.data() + at, got) != 0) {
      *same = false;
      return ERROR_SUCCESS;
    }
    at += got;
  }
  *same = at == bytes.size();
  return ERROR_SUCCESS;
}

// The user's hive as its writers left it: the file with the committed pages
// of its write-ahead log (a running user process may hold its latest writes
// there), both read the same way. The log is read before the file and
// compared after it: a log that changed meanwhile (a checkpoint may have
// moved pages into the file and started the log again) is read again, a few
// times at most. A load holds at most the log and the image at once.
// The profile's folder is opened once, from its home without following a
// link below it (its account could swap a level for a link to another
// account's folder), and both files are read in that very folder.
uint32_t ReadUserHive(const std::string& file, UserHive* hive) {
  const size_t slash = file.find_last_of('/');
  if (slash == std::string::npos || slash + 1 == file.size()) return ERROR_INVALID_PARAMETER;
  std::string path = slash == 0 ? std::string("/") : file.substr(0, slash);
  std::string here;
  if (path[0] != '/') {
    if (!CurrentFolder(&here)) return ERROR_INVALID_PARAMETER;
    path = here + "/" + path;
  }
  ScopedFd opened;
  const int err = OpenFolderBelowHome(path, &opened);
  if (err == ENOENT) return hive->Open(std::string());  // no profile folder: no hive yet
  if (err != 0) return Win32OfRead(err);
  const std::string folder = OpenedFolderName(opened.get());
  const std::string name = file.substr(slash + 1);
  for (int tries = 0; tries < 5; ++tries) {
    std::string wal;
    std::string bytes;
    bool same = false;
    uint32_t rc = ReadHiveFile(folder, name + "-wal", kHiveLogLimit, 0, &wal);
    const WalCommits log = ScanWal(wal);
    if (rc == ERROR_SUCCESS && log.pages * log.page > kHiveFileLimit) rc = ERROR_BADDB;
    if (rc == ERROR_SUCCESS)
      rc = ReadHiveFile(folder, name, kHiveFileLimit, log.pages * log.page, &bytes);
    if (rc == ERROR_SUCCESS) rc = StillHolds(folder, name + "-wal", wal, &same);
    if (rc != ERROR_SUCCESS) return rc;
    if (!same) continue;
    rc = ApplyWal(wal, log, &bytes);
    if (rc != ERROR_SUCCESS) return rc;
    std::string().swap(wal);
    return hive->Open(std::move(bytes));
  }
  return ERROR_BUSY;
}

// Runs `sql` on the user's hive and `row` on each row; stops at the first
// row that fails. ERROR_BADDB for a failure of the hive itself.
template <typename Row>
uint32_t EachRow(sqlite3* db, const char* sql, Row&& row) {
  struct Stmt {
    ~Stmt() { sqlite3_finalize(s); }
    sqlite3_stmt* s = nullptr;
  } st;
  if (sqlite3_prepare_v2(db, sql, -1, &st.s, nullptr) != SQLITE_OK) return ERROR_BADDB;
  uint32_t err = ERROR_SUCCESS;
  int rc = SQLITE_DONE;
  while (err == ERROR_SUCCESS && (rc = sqlite3_step(st.s)) == SQLITE_ROW) err = row(st.s);
  if (err != ERROR_SUCCESS) return err;
  return rc == SQLITE_DONE             ? ERROR_SUCCESS
         : (rc & 0xFF) == SQLITE_NOMEM ? ERROR_NOT_ENOUGH_MEMORY
                                       : ERROR_BADDB;
}

// A failure to write the user's rows: the hive's fault unless memory or the
// disk ran out.
uint32_t RowError(uint32_t err) {
  return err == ERROR_SUCCESS || err == ERROR_NOT_ENOUGH_MEMORY || err == ERROR_DISK_FULL
             ? err
             : ERROR_BADDB;
}

// Makes the key `path` of the copy (with its parents) in the open write
// transaction of `c`: a path that could not lie below the hive's name (as
// deep or as long as a key may be) is a damaged hive.
uint32_t MakeKey(regstore::Conn* c, std::string_view name, std::string_view path,
                 regstore::KeyRow* key) {
  std::vector<std::string_view> names;
  if (regstore::SplitKeyPath(path, &names) != ERROR_SUCCESS) return ERROR_BADDB;
  std::vector<std::string_view> all = {name};
  all.insert(all.end(), names.begin(), names.end());
  if (regstore::CheckKeyBounds(all, name.size() + 1 + path.size()) != ERROR_SUCCESS)
    return ERROR_BADDB;
  bool existed = false;
  return RowError(regstore::CreateKeyInTxn(c, names, REG_OPTION_NON_VOLATILE, key, &existed));
}

// Whether key `key` of the copy has a value named `name`.
uint32_t HasValue(regstore::Conn* c, int64_t key, std::string_view name, bool* has) {
  uint32_t err = ERROR_SUCCESS;
  sqlite3_stmt* s = c->Get(regstore::kQueryValue, &err);
  if (s == nullptr) return err;
  regstore::ScopedStmt guard(s);
  const std::string fold = FoldCase(name);
  sqlite3_bind_int64(s, 1, key);
  regstore::BindText(s, 2, fold);
  const int rc = sqlite3_step(s);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return c->MapError(rc);
  *has = rc == SQLITE_ROW;
  return ERROR_SUCCESS;
}

// What a copy may grow to from the hive it is made of. A sound hive's copy
// holds its rows once more and about its bytes (every key's parents are rows
// of the hive too); a crafted one whose rows name deep paths without their
// parents makes hundreds of keys of each row, each with its whole path, and
// is refused as damaged long before its copy outgrows these.
constexpr uint64_t kCopyChangesPerRow = 4;    // a key, or a value and its key's stamp
constexpr uint64_t kCopySlackChanges = 1024;  // the presented folders, the count's rows
constexpr uint64_t kCopyBytesPerByte = 4;
constexpr uint64_t kCopySlackBytes = 8ull << 20;

// One row may make hundreds of keys, each of up to 64 KiB: the bytes are
// bounded by SQLite as each page is added (the copy's connection may hold
// no more pages while it lives), the rows after each row of the hive.
class CopyBound {
 public:
  CopyBound(sqlite3* copy, uint64_t hive_bytes)
      : db_(copy),
        start_(static_cast<uint64_t>(sqlite3_total_changes64(copy))),
        byte_limit_(kCopyBytesPerByte * hive_bytes + kCopySlackBytes) {
    int64_t page = 0;
    if (Pragma("PRAGMA page_size", &page) && page > 0) {
      const std::string limit =
          "PRAGMA max_page_count=" + std::to_string(byte_limit_ / static_cast<uint64_t>(page));
      int64_t pages = 0;
      limited_ = Pragma(limit.c_str(), &pages);
    }
  }

  // After each row of the hive: ERROR_BADDB once the copy holds more rows
  // than it may.
  uint32_t Row() {
    ++rows_;
    return Check(false);
  }
  // A failure of the fill: the copy full at its bound (SQLite's own
  // refusal, which no system error stands behind, and which rolls the
  // transaction back) is the hive's fault.
  uint32_t Judge(uint32_t err) {
    if (err != ERROR_DISK_FULL || !limited_) return err;
    const int sys = sqlite3_system_errno(db_);
    return sys == ENOSPC || sys == EDQUOT ? err : ERROR_BADDB;
  }
  uint32_t Check(bool bytes_too) {
    const uint64_t changes = static_cast<uint64_t>(sqlite3_total_changes64(db_)) - start_;
    if (changes > kCopyChangesPerRow * rows_ + kCopySlackChanges) return ERROR_BADDB;
    if (!bytes_too) return ERROR_SUCCESS;
    int64_t pages = 0, page = 0;
    if (!Pragma("PRAGMA page_count", &pages) || !Pragma("PRAGMA page_size", &page))
      return ERROR_REGISTRY_IO_FAILED;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) > byte_limit_ ? ERROR_BADDB
                                                                                    : ERROR_SUCCESS;
  }

 private:
  bool Pragma(const char* sql, int64_t* out) {
    sqlite3_stmt* s = nullptr;
    const bool ok =
        sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW;
    if (ok) *out = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return ok;
  }

  sqlite3* db_;
  uint64_t start_;
  uint64_t byte_limit_;
  uint64_t rows_ = 0;
  bool limited_ = false;
};

// Writes, in one transaction of the copy `c`: its keys counted from `load`,
// the user's keys and values, then the presented folders the hive has no
// value of.
uint32_t FillInTxn(regstore::Conn* c, std::string_view name, const UserHive& hive,
                   const std::string& profile, uint64_t load) {
  for (const char* sql : {"UPDATE keys SET id=?1 WHERE parent IS NULL AND path=''",
                          "UPDATE sqlite_sequence SET seq=?1 WHERE name='keys'"}) {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(c->db, sql, -1, &s, nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(load));
      rc = sqlite3_step(s);
    }
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) return c->MapError(rc);
    if (sqlite3_changes(c->db) != 1) return ERROR_BADDB;
  }
  CopyBound bound(c->db, hive.bytes());
  if (!hive.empty()) {
    uint32_t err =
        EachRow(hive.db(), "SELECT path FROM keys WHERE boot IS NULL AND path<>'' ORDER BY id",
                [&](sqlite3_stmt* s) {
                  regstore::KeyRow key;
                  const uint32_t rc = MakeKey(c, name, regstore::ColumnText(s, 0), &key);
                  return rc != ERROR_SUCCESS ? rc : bound.Row();
                });
    if (err != ERROR_SUCCESS) return bound.Judge(err);
    // Row by row: a run of values of one key finds the key once.
    std::string last;
    regstore::KeyRow key;
    err = EachRow(hive.db(),
                  "SELECT k.path, v.name, v.type, v.data FROM vals v JOIN keys k ON k.id=v.key "
                  "WHERE k.boot IS NULL ORDER BY v.key, v.ord",
                  [&](sqlite3_stmt* s) -> uint32_t {
                    const std::string_view path = regstore::ColumnText(s, 0);
                    if (key.id == 0 || path != last) {
                      const uint32_t rc = MakeKey(c, name, path, &key);
                      if (rc != ERROR_SUCCESS) return rc;
                      last.assign(path);
                    }
                    const int64_t type = sqlite3_column_int64(s, 2);
                    const void* data = sqlite3_column_blob(s, 3);
                    const int size = sqlite3_column_bytes(s, 3);
                    if (type < 0 || type > REG_QWORD) return ERROR_BADDB;
                    const uint32_t rc = RowError(regstore::SetValueInTxn(
                        c, key.id, regstore::ColumnText(s, 1), static_cast<uint32_t>(type),
                        size > 0 ? data : nullptr, static_cast<uint32_t>(size)));
                    return rc != ERROR_SUCCESS ? rc : bound.Row();
                  });
    if (err != ERROR_SUCCESS) return bound.Judge(err);
  }
  const auto folders = XdgShellFolders(profile);
  for (const char* sub : kShellFolderKeys) {
    regstore::KeyRow key;
    uint32_t rc = MakeKey(c, name, sub, &key);
    for (size_t i = 0; rc == ERROR_SUCCESS && i < folders.size(); ++i) {
      bool has = false;
      rc = HasValue(c, key.id, folders[i].first, &has);
      if (rc != ERROR_SUCCESS || has) continue;
      const std::string& path = folders[i].second;
      rc = regstore::SetValueInTxn(c, key.id, folders[i].first, REG_SZ, path.c_str(),
                                   static_cast<uint32_t>(path.size() + 1));
    }
    if (rc != ERROR_SUCCESS) return bound.Judge(rc);
  }
  return bound.Check(true);
}

// Fills the copy while it is root's alone, in one transaction, and leaves
// it whole in its file (its log emptied, the connection closed), so that it
// can be handed to its account.
uint32_t FillCopy(const std::string& copy, std::string_view name, const UserHive& hive,
                  const std::string& profile, uint64_t load) {
  uint32_t err = ERROR_SUCCESS;
  regstore::Conn* c = regstore::Acquire(copy, true, &err);
  if (c == nullptr) return err;
  {
    regstore::WriteTxn txn(c);
    err = txn.Begin();
    if (err == ERROR_SUCCESS) err = FillInTxn(c, name, hive, profile, load);
    if (err == ERROR_SUCCESS) err = txn.Commit();
  }
  int log = -1;
  int moved = -1;
  if (err == ERROR_SUCCESS && (sqlite3_wal_checkpoint_v2(c->db, "main", SQLITE_CHECKPOINT_TRUNCATE,
                                                         &log, &moved) != SQLITE_OK ||
                               log != 0))
    err = ERROR_REGISTRY_IO_FAILED;
  regstore::CloseThreadConnections();
  return err;
}

// Hands the filled copy to the account its name stands for (it stays
// root's for any other name), with its log and index, which that account's
// own programs could not make in root's folder.
// Each file is opened in the open hives folder `folder` and given away only
// as a regular file of one name.
uint32_t HandOver(int folder, const std::string& copy, std::string_view name) {
  uint32_t uid = 0;
  if (!OwnAccount(name, &uid) || uid == 0) return ERROR_SUCCESS;
  for (const char* suffix : {"-wal", "-shm", ""}) {
    const int fd =
        openat(folder, (Leaf(copy) + suffix).c_str(),
               O_RDONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return errno == ELOOP ? ERROR_ACCESS_DENIED : Win32FromErrno(Errno(errno));
    const ScopedFd held(fd);
    struct stat st {};
    if (fstat(fd, &st) != 0) return Win32FromErrno(Errno(errno));
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return ERROR_ACCESS_DENIED;
    if (fchown(fd, uid, 0) != 0) return Win32FromErrno(Errno(errno));
  }
  return ERROR_SUCCESS;
}

// What a load and an unload both start with: root only, the hives folder
// made sure of and locked for the call, and the common start of the SID's
// two files (".refs", ".hive").
uint32_t LockHiveFiles(std::string_view name, bool terminable, std::optional<FolderLock>* lock,
                       std::string* base) {
  if (geteuid() != 0) return ERROR_PRIVILEGE_NOT_HELD;
  const std::string folder = HivesFolder();
  ScopedFd fd;
  if (const uint32_t rc = EnsureHivesFolder(folder, &fd); rc != ERROR_SUCCESS) return rc;
  lock->emplace(folder, std::move(fd), terminable);
  if ((*lock)->error() != ERROR_SUCCESS) return (*lock)->error();
  *base = folder + "/" + Folded(name);
  return ERROR_SUCCESS;
}

// A name already loaded gains a reference (true, with the result in *rc);
// false when it is not loaded.
bool CountAnotherLoad(std::string_view name, bool terminable, uint32_t* rc) {
  std::optional<FolderLock> lock;
  std::string base;
  *rc = LockHiveFiles(name, terminable, &lock, &base);
  if (*rc != ERROR_SUCCESS) return true;
  Refs refs = ReadRefs(base + ".refs");
  if (refs.count == 0) return false;
  if (refs.count == UINT32_MAX) {
    *rc = ERROR_INVALID_PARAMETER;
    return true;
  }
  ++refs.count;
  *rc = WriteRefs(lock->folder(), base + ".refs", refs);
  return true;
}

// A private file to fill a copy of `base` in, made in the open hives folder
// `folder` under a name of its own, root's alone.
uint32_t MakeFillFile(int folder, const std::string& base, std::string* fill, ScopedFd* held) {
  uint64_t r = 0;
  if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) return ERROR_NOT_ENOUGH_MEMORY;
  char digits[kFillDigits + 1];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(r));
  *fill = base;
  fill->append(kFillMark).append(digits, kFillDigits);
  return MakeCopy(folder, *fill, held);
}

// A load fills its copy in a private file first, outside the lock of the
// hives folder (a large hive takes a while, and nobody's load or unload
// waits for it), then puts it in place under the lock, unless the name was
// loaded meanwhile.
uint32_t LoadHive(std::string_view name, const std::string& file, bool terminable) {
  uint32_t rc = ERROR_SUCCESS;
  // The count is written whole (renamed into place): read without the lock,
  // it says whether the name is loaded, as looked at again under the lock.
  if (ReadRefs(HivesFolder() + "/" + Folded(name) + ".refs").count > 0 &&
      CountAnotherLoad(name, terminable, &rc))
    return rc;
  // The user's file is read and checked before the lock every load takes.
  UserHive hive;
  rc = ReadUserHive(file, &hive);
  if (rc != ERROR_SUCCESS) return rc;

  const std::string folder = HivesFolder();
  ScopedFd held;
  rc = EnsureHivesFolder(folder, &held);
  if (rc != ERROR_SUCCESS) return rc;
  const std::string base = folder + "/" + Folded(name);
  Refs made{1, 0};
  if (!NewLoad(&made.load)) return ERROR_NOT_ENOUGH_MEMORY;
  const std::string profile = file.substr(0, std::max<size_t>(file.find_last_of('/'), 1));
  std::string fill;
  ScopedFd fill_held;  // let go only after the fill is removed or put in place
  rc = MakeFillFile(held.get(), base, &fill, &fill_held);
  if (rc != ERROR_SUCCESS) return rc;
  // The fill goes unless it is put in place (an error, memory that ran out,
  // or a load of the name meanwhile).
  struct Unmade {
    ~Unmade() { RemoveCopy(folder, *fill); }
    int folder;
    const std::string* fill;
  } unmade{held.get(), &fill};
  rc = FillCopy(fill, name, hive, profile, made.load);
  if (rc != ERROR_SUCCESS) return rc;

  std::optional<FolderLock> lock;
  std::string locked_base;
  rc = LockHiveFiles(name, terminable, &lock, &locked_base);
  if (rc != ERROR_SUCCESS) return rc;
  SweepLeftFills(lock->folder());
  struct stat filled {
  }, locked{};
  if (fstat(held.get(), &filled) != 0 || fstat(lock->folder(), &locked) != 0)
    return Win32FromErrno(Errno(errno));
  if (filled.st_dev != locked.st_dev || filled.st_ino != locked.st_ino) return ERROR_BUSY;
  const std::string refs = locked_base + ".refs";
  const std::string copy = locked_base + ".hive";
  Refs loaded = ReadRefs(refs);
  if (loaded.count > 0) {  // loaded meanwhile
    if (loaded.count == UINT32_MAX) return ERROR_INVALID_PARAMETER;
    ++loaded.count;
    return WriteRefs(lock->folder(), refs, loaded);
  }
  unlinkat(lock->folder(), Leaf(refs).c_str(), 0);  // one of an earlier boot
  RemoveCopy(lock->folder(), copy);
  if (renameat(held.get(), Leaf(fill).c_str(), lock->folder(), Leaf(copy).c_str()) != 0)
    return Win32FromErrno(Errno(errno));
  // The copy goes unless the load completes.
  struct UnmadeCopy {
    ~UnmadeCopy() {
      if (!done) RemoveCopy(folder, *copy);
    }
    int folder;
    const std::string* copy;
    bool done;
  } unmade_copy{lock->folder(), &copy, false};
  rc = HandOver(lock->folder(), copy, name);
  if (rc == ERROR_SUCCESS) rc = WriteRefs(lock->folder(), refs, made);
  unmade_copy.done = rc == ERROR_SUCCESS;
  return rc;
}

}  // namespace

uint32_t RegLoadKey(RegHive root, std::string_view name, const std::string& file) {
  if (root != RegHive::kLocalMachine || !IsSidName(name) || file.empty())
    return ERROR_INVALID_PARAMETER;
  if (geteuid() != 0) return ERROR_PRIVILEGE_NOT_HELD;
  // A load runs whole: it holds the hives folder's lock and SQLite's.
  const CancelGuard no_terminate;
  // A user's file never ends the process: memory that runs out is an error.
  try {
    return LoadHive(name, file, no_terminate.was_terminable());
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

uint32_t RegUnLoadKey(RegHive root, std::string_view name) {
  if (root != RegHive::kLocalMachine || !IsSidName(name)) return ERROR_INVALID_PARAMETER;
  const CancelGuard no_terminate;  // as a load
  std::optional<FolderLock> lock;
  std::string base;
  if (const uint32_t rc = LockHiveFiles(name, no_terminate.was_terminable(), &lock, &base);
      rc != ERROR_SUCCESS)
    return rc;
  Refs refs = ReadRefs(base + ".refs");
  if (refs.count > 1) {
    --refs.count;
    return WriteRefs(lock->folder(), base + ".refs", refs);
  }
  unlinkat(lock->folder(), Leaf(base + ".refs").c_str(), 0);
  RemoveCopy(lock->folder(), base + ".hive");
  return refs.count == 1 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

uint32_t LoadedHiveFile(RegHive hive, std::string_view first, std::string* file, uint64_t* load) {
  if (hive != RegHive::kLocalMachine || !IsSidName(first)) return ERROR_FILE_NOT_FOUND;
  const std::string base = HivesFolder() + "/" + Folded(first);
  Refs refs;
  if (const uint32_t rc = ReadRefs(base + ".refs", &refs); rc != ERROR_SUCCESS) return rc;
  if (refs.count == 0) return ERROR_FILE_NOT_FOUND;
  *file = base + ".hive";
  if (load != nullptr) *load = refs.load;
  return ERROR_SUCCESS;
}

std::string PathBelowRoot(const std::string& loaded, std::string stored) {
  if (loaded.empty()) return stored;
  return stored.empty() ? loaded : loaded + "\\" + stored;
}

uint32_t RouteKeyNames(RegHive hive, std::vector<std::string_view>* names, std::string* file,
                       std::string* loaded, uint64_t* load) {
  loaded->clear();
  if (load != nullptr) *load = 0;
  if (!names->empty()) {
    const uint32_t rc = LoadedHiveFile(hive, names->front(), file, load);
    if (rc == ERROR_SUCCESS) {
      *loaded = Folded(names->front());
      names->erase(names->begin());
      return ERROR_SUCCESS;
    }
    if (rc != ERROR_FILE_NOT_FOUND) return rc;
  }
  *file = RegHiveFile(hive);
  return ERROR_SUCCESS;
}

uint32_t TrustHiveFile(const std::string& file, int links) {
  if (geteuid() != 0) return ERROR_SUCCESS;
  ScopedFd folder;
  std::string folder_path, name;
  if (const uint32_t rc = OpenTrustedParent(file, &folder, &folder_path, &name);
      rc != ERROR_SUCCESS)
    return rc;
  struct stat st {};
  if (fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Win32FromErrno(Errno(errno));
  if (S_ISLNK(st.st_mode)) {
    // A link is followed only where nobody but root could have put it.
    struct stat fst {};
    if (links <= 0 || fstat(folder.get(), &fst) != 0 || (fst.st_mode & 022) != 0)
      return ERROR_ACCESS_DENIED;
    // What it names is walked as written, from the link's own folder: a
    // name resolved first could pass through links others may swap.
    std::string target(4096, '\0');
    const ssize_t n = readlinkat(folder.get(), name.c_str(), target.data(), target.size());
    if (n < 0) return Win32FromErrno(Errno(errno));
    if (n == 0 || static_cast<size_t>(n) >= target.size()) return ERROR_ACCESS_DENIED;
    target.resize(static_cast<size_t>(n));
    return TrustHiveFile(target[0] == '/' ? target : folder_path + "/" + target, links - 1);
  }
  if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
  if (st.st_uid == 0) return ERROR_SUCCESS;
  // A loaded hive's copy may be its own account's.
  uint32_t own = 0;
  const std::string sid = CopySid(folder_path, name);
  return !sid.empty() && OwnAccount(sid, &own) && st.st_uid == own ? ERROR_SUCCESS
                                                                   : ERROR_ACCESS_DENIED;
}

uint32_t TrustHiveFolder(const std::string& file) {
  if (geteuid() != 0) return ERROR_SUCCESS;
  ScopedFd folder;
  std::string folder_path, name;
  return OpenTrustedParent(file, &folder, &folder_path, &name);
}

bool IsHiveCopy(const std::string& file) {
  const size_t slash = file.find_last_of('/');
  return slash != std::string::npos &&
         !CopySid(file.substr(0, slash), file.substr(slash + 1)).empty();
}

}  // namespace zb::os
