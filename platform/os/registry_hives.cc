#include "platform/os/registry_hives.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/error.h"
#include "platform/os/profiles.h"
#include "platform/os/registry_store.h"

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

// The folder of copies: made by root, for root alone.
uint32_t EnsureHivesFolder(const std::string& folder) {
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return Win32FromErrno(Errno(errno));
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0) return Win32FromErrno(Errno(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0)
    return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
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

// The reference count of a loaded name: "<boot id> <count>". 0 when the
// file is missing, unreadable or from another boot.
uint32_t ReadCount(const std::string& refs) {
  std::string text;
  const size_t slash = refs.find_last_of('/');
  if (ReadFileBelowNoFollow(refs.substr(0, slash), refs.substr(slash + 1), 4096, &text) != 0)
    return 0;
  const size_t space = text.find(' ');
  if (space == std::string::npos || text.substr(0, space) != regstore::CurrentBootId()) return 0;
  const unsigned long n = strtoul(text.c_str() + space + 1, nullptr, 10);
  return n > UINT32_MAX ? 0 : static_cast<uint32_t>(n);
}

uint32_t WriteCount(const std::string& refs, uint32_t count) {
  const std::string tmp = refs + ".new";
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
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

uint32_t ReadUserHive(const std::string& file, HiveRows* rows) {
  const size_t slash = file.find_last_of('/');
  if (slash == std::string::npos || slash + 1 == file.size()) return ERROR_INVALID_PARAMETER;
  const std::string folder = slash == 0 ? std::string("/") : file.substr(0, slash);
  std::string bytes;
  const int err = ReadFileBelowNoFollow(folder, file.substr(slash + 1), kHiveFileLimit, &bytes);
  if (err == ENOENT) return ERROR_SUCCESS;  // no hive yet: an empty one
  if (err == ELOOP || err == EINVAL || err == EISDIR || err == ENOTDIR) return ERROR_ACCESS_DENIED;
  if (err == EFBIG) return ERROR_BADDB;
  if (err != 0) return Win32FromErrno(Errno(err));
  if (bytes.empty()) return ERROR_SUCCESS;
  return ParseHive(bytes, rows);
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

bool LoadedHiveFile(RegHive hive, std::string_view first, std::string* file) {
  if (hive != RegHive::kLocalMachine || !IsSidName(first)) return false;
  const std::string name = Folded(first);
  if (!t_building_name.empty() && name == t_building_name) {
    *file = t_building_file;
    return true;
  }
  const std::string base = HivesFolder() + "/" + name;
  if (ReadCount(base + ".refs") == 0) return false;
  *file = base + ".hive";
  return true;
}

}  // namespace zb::os
