#include "platform/os/registry_hives.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/credentials.h"
#include "platform/os/error.h"
#include "platform/os/profiles.h"
#include "platform/os/registry_store.h"
#include "platform/os/scoped_handle.h"
#include "platform/os/trusted_file.h"

namespace zb::os {
namespace {

constexpr uint64_t kHiveFileLimit = 256ull * 1024 * 1024;
constexpr const char* kShellFolderKeys[] = {
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
};

// The hive being built by this thread: its name (folded) and copy file, so
// the builder's writes reach the copy before the load is visible to others.
thread_local std::string t_building_name;
thread_local std::string t_building_file;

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

void RemoveCopy(const std::string& copy) {
  unlink(copy.c_str());
  unlink((copy + "-wal").c_str());
  unlink((copy + "-shm").c_str());
}

// The folder of copies: root's, readable by all, so that every process can
// tell a loaded name from one that is not (its count is readable by all)
// while each copy keeps its own owner and mode.
uint32_t EnsureHivesFolder(const std::string& folder) {
  if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return Win32FromErrno(Errno(errno));
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0) return Win32FromErrno(Errno(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return ERROR_ACCESS_DENIED;
  // One made root-only by an older load, or cut by the umask.
  if ((st.st_mode & 07777) != 0755 && chmod(folder.c_str(), 0755) != 0)
    return Win32FromErrno(Errno(errno));
  return ERROR_SUCCESS;
}

// The account a hive's name stands for, when it names one of this machine:
// the copy is its own, so that it reads (and writes) its hive as root does.
bool OwnAccount(std::string_view name, uint32_t* uid) {
  bool is_group = false;
  return IdOfSid(Folded(name), uid, &is_group) && !is_group;
}

// Makes the empty copy, private to root and the hive's own account, before
// the store makes it a hive: the store keeps the file's owner and mode and
// gives them to its log files.
uint32_t MakeCopy(const std::string& copy, std::string_view name) {
  const int fd = open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Win32FromErrno(Errno(errno));
  uint32_t uid = 0;
  const bool owned = !OwnAccount(name, &uid) || uid == 0 || fchown(fd, uid, 0) == 0;
  const int err = errno;
  close(fd);
  return owned ? ERROR_SUCCESS : Win32FromErrno(Errno(err));
}

// Holds the folder's lock file: loads and unloads of every process take turns.
class FolderLock {
 public:
  explicit FolderLock(const std::string& folder) {
    fd_ = open((folder + "/.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      err_ = Win32FromErrno(Errno(errno));
      return;
    }
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        err_ = Win32FromErrno(Errno(errno));
        return;
      }
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  uint32_t error() const { return err_; }

 private:
  int fd_ = -1;
  uint32_t err_ = ERROR_SUCCESS;
};

// The reference count of a loaded name: "<boot id> <count>", 0 when the
// file or its folder is missing or the count is from another boot. A count
// that cannot be read is an error: the name may be loaded.
uint32_t ReadCount(const std::string& refs, uint32_t* count) {
  *count = 0;
  std::string text;
  const size_t slash = refs.find_last_of('/');
  const int err = ReadFileBelowNoFollow(refs.substr(0, slash), refs.substr(slash + 1), 4096, &text);
  if (err == ENOENT || err == ENOTDIR) return ERROR_SUCCESS;
  if (err != 0)
    return err == ELOOP || err == EINVAL ? ERROR_ACCESS_DENIED : Win32FromErrno(Errno(err));
  const size_t space = text.find(' ');
  if (space == std::string::npos || text.substr(0, space) != regstore::CurrentBootId())
    return ERROR_SUCCESS;
  const unsigned long n = strtoul(text.c_str() + space + 1, nullptr, 10);
  *count = n > UINT32_MAX ? 0 : static_cast<uint32_t>(n);
  return ERROR_SUCCESS;
}

// The count as root's loads and unloads take it (they may read every file).
uint32_t ReadCount(const std::string& refs) {
  uint32_t count = 0;
  return ReadCount(refs, &count) == ERROR_SUCCESS ? count : 0;
}

// Readable by all: whether a name is loaded is no secret, its keys are.
uint32_t WriteCount(const std::string& refs, uint32_t count) {
  const std::string tmp = refs + ".new";
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Win32FromErrno(Errno(errno));
  const std::string text = regstore::CurrentBootId() + " " + std::to_string(count) + "\n";
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int err = ok ? 0 : (errno != 0 ? errno : EIO);
  close(fd);
  if (!ok || rename(tmp.c_str(), refs.c_str()) != 0) {
    const uint32_t rc = Win32FromErrno(Errno(ok ? errno : err));
    unlink(tmp.c_str());
    return rc;
  }
  return ERROR_SUCCESS;
}

struct HiveValue {
  std::string name;
  uint32_t type = 0;
  std::vector<uint8_t> data;
};
struct HiveRows {
  std::vector<std::string> keys;                         // paths, parents first
  std::map<std::string, std::vector<HiveValue>> values;  // by key path
};

class MemoryDb {
 public:
  ~MemoryDb() {
    if (db) sqlite3_close(db);
  }
  sqlite3* db = nullptr;
};

// Reads the user's hive image: a sound database of the store's form, opened
// in memory, read-only, with nothing of its schema trusted.
uint32_t ParseHive(const std::string& bytes, HiveRows* rows) {
  MemoryDb m;
  if (sqlite3_open_v2(":memory:", &m.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_PRIVATECACHE,
                      nullptr) != SQLITE_OK)
    return ERROR_NOT_ENOUGH_MEMORY;
  sqlite3_db_config(m.db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(m.db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(m.db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(m.db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  auto* image = static_cast<unsigned char*>(sqlite3_malloc64(bytes.size()));
  if (image == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  memcpy(image, bytes.data(), bytes.size());
  // A file written in WAL mode is read here as a plain image.
  if (bytes.size() >= 100 && image[18] == 2 && image[19] == 2) image[18] = image[19] = 1;
  if (sqlite3_deserialize(m.db, "main", image, static_cast<sqlite3_int64>(bytes.size()),
                          static_cast<sqlite3_int64>(bytes.size()),
                          SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY) !=
      SQLITE_OK)
    return ERROR_BADDB;

  auto each = [&](const char* sql, auto&& row) -> bool {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(m.db, sql, -1, &s, nullptr) != SQLITE_OK) return false;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) row(s);
    sqlite3_finalize(s);
    return rc == SQLITE_DONE;
  };
  bool sound = false;
  if (!each("PRAGMA quick_check",
            [&](sqlite3_stmt* s) { sound = regstore::ColumnText(s, 0) == "ok"; }) ||
      !sound)
    return ERROR_BADDB;
  std::map<int64_t, std::string> paths;
  if (!each("SELECT id, path FROM keys WHERE boot IS NULL ORDER BY id", [&](sqlite3_stmt* s) {
        std::string path(regstore::ColumnText(s, 1));
        paths[sqlite3_column_int64(s, 0)] = path;
        if (!path.empty()) rows->keys.push_back(std::move(path));
      }))
    return ERROR_BADDB;
  if (!each("SELECT key, name, type, data FROM vals ORDER BY key, ord", [&](sqlite3_stmt* s) {
        const auto it = paths.find(sqlite3_column_int64(s, 0));
        if (it == paths.end()) return;
        HiveValue v;
        v.name = std::string(regstore::ColumnText(s, 1));
        v.type = static_cast<uint32_t>(sqlite3_column_int64(s, 2));
        const auto* blob = static_cast<const uint8_t*>(sqlite3_column_blob(s, 3));
        v.data.assign(blob, blob + sqlite3_column_bytes(s, 3));
        rows->values[it->second].push_back(std::move(v));
      }))
    return ERROR_BADDB;
  return ERROR_SUCCESS;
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

// Lays the committed pages of the write-ahead log `wal` over the hive image
// `db`, as SQLite's own recovery reads a log: a frame counts only while it
// carries the log's salts and its checksum continues the chain from the
// header, and only the frames up to the last commit among them. A log whose
// header is not sound holds nothing, as to SQLite; one whose page size is
// not the image's is refused.
uint32_t ApplyWal(const std::string& wal, std::string* db) {
  const auto* h = reinterpret_cast<const unsigned char*>(wal.data());
  if (wal.size() < 32 || (Be32(h) & ~1u) != 0x377f0682u || Be32(h + 4) != 3007000)
    return ERROR_SUCCESS;
  const bool big = (Be32(h) & 1u) != 0;
  const uint32_t page = Be32(h + 8);
  if (page < 512 || page > 65536 || (page & (page - 1)) != 0) return ERROR_SUCCESS;
  uint32_t s0 = 0;
  uint32_t s1 = 0;
  WalChecksum(big, h, 24, &s0, &s1);
  if (s0 != Be32(h + 24) || s1 != Be32(h + 28)) return ERROR_SUCCESS;
  std::map<uint32_t, size_t> pending;  // page number -> offset of its bytes
  std::map<uint32_t, size_t> committed;
  uint64_t pages = 0;  // the hive's length after the last commit, in pages
  for (size_t at = 32; at + 24 + page <= wal.size(); at += 24 + size_t{page}) {
    const unsigned char* f = h + at;
    if (Be32(f + 8) != Be32(h + 16) || Be32(f + 12) != Be32(h + 20) || Be32(f) == 0) break;
    WalChecksum(big, f, 8, &s0, &s1);
    WalChecksum(big, f + 24, page, &s0, &s1);
    if (s0 != Be32(f + 16) || s1 != Be32(f + 20)) break;
    pending[Be32(f)] = at + 24;
    if (Be32(f + 4) != 0) {
      for (const auto& [number, bytes] : pending) committed[number] = bytes;
      pending.clear();
      pages = Be32(f + 4);
    }
  }
  if (pages == 0) return ERROR_SUCCESS;  // nothing committed in this log
  if (pages * page > kHiveFileLimit) return ERROR_BADDB;
  if (db->size() >= 100) {
    const auto* d = reinterpret_cast<const unsigned char*>(db->data());
    const uint32_t field = (uint32_t{d[16]} << 8) | d[17];
    if ((field == 1 ? 65536u : field) != page) return ERROR_BADDB;
  }
  db->resize(pages * page);
  for (const auto& [number, bytes] : committed)
    if (number <= pages)
      memcpy(db->data() + (number - 1) * uint64_t{page}, wal.data() + bytes, page);
  return ERROR_SUCCESS;
}

uint32_t ReadHiveFile(const std::string& folder, const std::string& name, std::string* bytes) {
  const int err = ReadFileBelowNoFollow(folder, name, kHiveFileLimit, bytes);
  if (err == ENOENT) {
    bytes->clear();
    return ERROR_SUCCESS;
  }
  if (err == ELOOP || err == EINVAL || err == EISDIR || err == ENOTDIR) return ERROR_ACCESS_DENIED;
  if (err == EFBIG) return ERROR_BADDB;
  return err == 0 ? ERROR_SUCCESS : Win32FromErrno(Errno(err));
}

// The user's hive as its writers left it: the file with the committed pages
// of its write-ahead log (a running user process may hold its latest writes
// there), both read the same way. The log is read before and after the
// file: a log that changed meanwhile (a checkpoint may have moved pages into
// the file and started the log again) is read again, a few times at most.
uint32_t ReadUserHive(const std::string& file, HiveRows* rows) {
  const size_t slash = file.find_last_of('/');
  if (slash == std::string::npos || slash + 1 == file.size()) return ERROR_INVALID_PARAMETER;
  const std::string folder = slash == 0 ? std::string("/") : file.substr(0, slash);
  const std::string name = file.substr(slash + 1);
  for (int tries = 0; tries < 5; ++tries) {
    std::string wal;
    std::string bytes;
    std::string wal_after;
    uint32_t rc = ReadHiveFile(folder, name + "-wal", &wal);
    if (rc == ERROR_SUCCESS) rc = ReadHiveFile(folder, name, &bytes);
    if (rc == ERROR_SUCCESS) rc = ReadHiveFile(folder, name + "-wal", &wal_after);
    if (rc != ERROR_SUCCESS) return rc;
    if (wal != wal_after) continue;
    rc = ApplyWal(wal, &bytes);
    if (rc != ERROR_SUCCESS) return rc;
    if (bytes.empty()) return ERROR_SUCCESS;  // no hive yet: an empty one
    return ParseHive(bytes, rows);
  }
  return ERROR_BUSY;
}

std::string UnderName(std::string_view name, const std::string& path) {
  std::string out(name);
  if (!path.empty()) out += "\\" + path;
  return out;
}

// Writes the user's keys and the presented folders into the copy.
uint32_t FillCopy(std::string_view name, const HiveRows& rows, const std::string& profile) {
  for (const std::string& path : rows.keys) {
    RegKey key;
    if (key.Create(RegHive::kLocalMachine, UnderName(name, path), KEY_ALL_ACCESS,
                   REG_OPTION_NON_VOLATILE, nullptr) != ERROR_SUCCESS)
      return ERROR_BADDB;
  }
  for (const auto& [path, values] : rows.values) {
    RegKey key;
    if (key.Create(RegHive::kLocalMachine, UnderName(name, path), KEY_ALL_ACCESS,
                   REG_OPTION_NON_VOLATILE, nullptr) != ERROR_SUCCESS)
      return ERROR_BADDB;
    for (const HiveValue& v : values) {
      if (key.SetValue(v.name, v.type, v.data.data(), static_cast<uint32_t>(v.data.size())) !=
          ERROR_SUCCESS)
        return ERROR_BADDB;
    }
  }
  const auto folders = XdgShellFolders(profile);
  for (const char* sub : kShellFolderKeys) {
    RegKey key;
    uint32_t rc = key.Create(RegHive::kLocalMachine, UnderName(name, sub), KEY_ALL_ACCESS,
                             REG_OPTION_NON_VOLATILE, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    for (const auto& [value, path] : folders) {
      uint32_t size = 0;
      if (key.QueryValue(value, nullptr, nullptr, &size) != ERROR_FILE_NOT_FOUND) continue;
      rc = key.SetValue(value, REG_SZ, path.c_str(), static_cast<uint32_t>(path.size() + 1));
      if (rc != ERROR_SUCCESS) return rc;
    }
  }
  return ERROR_SUCCESS;
}

// What a load and an unload both start with: root only, the hives folder
// made sure of and locked for the call, and the common start of the SID's
// two files (".refs", ".hive").
uint32_t LockHiveFiles(std::string_view name, std::optional<FolderLock>* lock, std::string* base) {
  if (geteuid() != 0) return ERROR_PRIVILEGE_NOT_HELD;
  const std::string folder = HivesFolder();
  if (const uint32_t rc = EnsureHivesFolder(folder); rc != ERROR_SUCCESS) return rc;
  lock->emplace(folder);
  if ((*lock)->error() != ERROR_SUCCESS) return (*lock)->error();
  *base = folder + "/" + Folded(name);
  return ERROR_SUCCESS;
}

}  // namespace

uint32_t RegLoadKey(RegHive root, std::string_view name, const std::string& file) {
  if (root != RegHive::kLocalMachine || !IsSidName(name) || file.empty())
    return ERROR_INVALID_PARAMETER;
  std::optional<FolderLock> lock;
  std::string base;
  uint32_t rc = LockHiveFiles(name, &lock, &base);
  if (rc != ERROR_SUCCESS) return rc;
  const std::string refs = base + ".refs";
  const std::string copy = base + ".hive";
  const uint32_t count = ReadCount(refs);
  if (count > 0) return count == UINT32_MAX ? ERROR_INVALID_PARAMETER : WriteCount(refs, count + 1);

  unlink(refs.c_str());  // one of an earlier boot
  RemoveCopy(copy);
  HiveRows rows;
  rc = ReadUserHive(file, &rows);
  if (rc != ERROR_SUCCESS) return rc;
  const std::string profile = file.substr(0, std::max<size_t>(file.find_last_of('/'), 1));
  rc = MakeCopy(copy, name);
  if (rc != ERROR_SUCCESS) return rc;
  t_building_name = Folded(name);
  t_building_file = copy;
  rc = FillCopy(name, rows, profile);
  t_building_name.clear();
  t_building_file.clear();
  if (rc == ERROR_SUCCESS) rc = WriteCount(refs, 1);
  if (rc != ERROR_SUCCESS) RemoveCopy(copy);
  return rc;
}

uint32_t RegUnLoadKey(RegHive root, std::string_view name) {
  if (root != RegHive::kLocalMachine || !IsSidName(name)) return ERROR_INVALID_PARAMETER;
  std::optional<FolderLock> lock;
  std::string base;
  if (const uint32_t rc = LockHiveFiles(name, &lock, &base); rc != ERROR_SUCCESS) return rc;
  const uint32_t count = ReadCount(base + ".refs");
  if (count > 1) return WriteCount(base + ".refs", count - 1);
  unlink((base + ".refs").c_str());
  RemoveCopy(base + ".hive");
  return count == 1 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

uint32_t LoadedHiveFile(RegHive hive, std::string_view first, std::string* file) {
  if (hive != RegHive::kLocalMachine || !IsSidName(first)) return ERROR_FILE_NOT_FOUND;
  const std::string name = Folded(first);
  if (!t_building_name.empty() && name == t_building_name) {
    *file = t_building_file;
    return ERROR_SUCCESS;
  }
  const std::string base = HivesFolder() + "/" + name;
  uint32_t count = 0;
  if (const uint32_t rc = ReadCount(base + ".refs", &count); rc != ERROR_SUCCESS) return rc;
  if (count == 0) return ERROR_FILE_NOT_FOUND;
  *file = base + ".hive";
  return ERROR_SUCCESS;
}

std::string PathBelowRoot(const std::string& loaded, std::string stored) {
  if (loaded.empty()) return stored;
  return stored.empty() ? loaded : loaded + "\\" + stored;
}

uint32_t RouteKeyNames(RegHive hive, std::vector<std::string_view>* names, std::string* file,
                       std::string* loaded) {
  loaded->clear();
  if (!names->empty()) {
    const uint32_t rc = LoadedHiveFile(hive, names->front(), file);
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
  const size_t slash = file.find_last_of('/');
  const std::string folder_path = slash == std::string::npos ? std::string(".")
                                  : slash == 0               ? "/"
                                                             : file.substr(0, slash);
  const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
  ScopedFd folder;
  std::string why;
  uint32_t rc = OpenTrustedFolderAsGiven(folder_path.c_str(), 0, &folder, &why);
  if (rc != ERROR_SUCCESS)
    return rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND ? rc : ERROR_ACCESS_DENIED;
  struct stat st {};
  if (fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Win32FromErrno(Errno(errno));
  if (S_ISLNK(st.st_mode)) {
    // A link is followed only where nobody but root could have put it.
    struct stat fst {};
    if (links <= 0 || fstat(folder.get(), &fst) != 0 || (fst.st_mode & 022) != 0)
      return ERROR_ACCESS_DENIED;
    char* real = realpath(file.c_str(), nullptr);
    if (real == nullptr) return Win32FromErrno(Errno(errno));
    const std::string target(real);
    free(real);
    return TrustHiveFile(target, links - 1);
  }
  if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
  if (st.st_uid == 0) return ERROR_SUCCESS;
  // A loaded hive's copy may be its own account's.
  uint32_t own = 0;
  const std::string suffix = ".hive";
  const bool copy = folder_path == HivesFolder() && name.size() > suffix.size() &&
                    name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
                    IsSidName(name.substr(0, name.size() - suffix.size())) &&
                    OwnAccount(name.substr(0, name.size() - suffix.size()), &own);
  return copy && st.st_uid == own ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

}  // namespace zb::os
