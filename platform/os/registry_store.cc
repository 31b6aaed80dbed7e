#include "platform/os/registry_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <vector>

#include "platform/os/error.h"
#include "platform/os/fork.h"

namespace zb::os::regstore {
namespace {

// Marks a file as a hive of ours ("ZBRG"); user_version is the schema version.
constexpr int32_t kApplicationId = 0x5A425247;
constexpr int32_t kSchemaVersion = 1;
// Writers queue behind each other; a long wait is better than a lost setting.
constexpr int kBusyTimeoutMs = 60000;
// Connections kept per thread; the oldest beyond this is closed.
constexpr size_t kMaxConnsPerThread = 8;

constexpr const char* kSql[kStmtCount] = {
    /* kBegin */ "BEGIN",
    /* kBeginImmediate */ "BEGIN IMMEDIATE",
    /* kCommit */ "COMMIT",
    /* kRollback */ "ROLLBACK",
    /* kFindKey */
    "SELECT id, path, boot, parent FROM keys WHERE full_fold=?1 AND (boot IS NULL OR boot=?2)",
    /* kKeyById */ "SELECT boot, path, mtime FROM keys WHERE id=?1",
    /* kInsertKey */
    "INSERT INTO keys(parent, name, fold, full_fold, path, boot, mtime) "
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)",
    /* kTouchKey */ "UPDATE keys SET mtime=?2 WHERE id=?1",
    /* kQueryValue */ "SELECT type, data FROM vals WHERE key=?1 AND fold=?2",
    /* kPathValue */
    "SELECT k.id, v.type, v.data FROM keys k LEFT JOIN vals v ON v.key=k.id AND v.fold=?2 "
    "WHERE k.full_fold=?1",
    /* kPathValueBoot */
    "SELECT k.id, v.type, v.data FROM keys k LEFT JOIN vals v ON v.key=k.id AND v.fold=?2 "
    "WHERE k.full_fold=?1 AND (k.boot IS NULL OR k.boot=?3)",
    /* kUpsertValue */
    "INSERT INTO vals(key, ord, name, fold, type, data) "
    "VALUES(?1, (SELECT IFNULL(MAX(ord), 0) + 1 FROM vals WHERE key=?1), ?2, ?3, ?4, ?5) "
    "ON CONFLICT(key, fold) DO UPDATE SET type=excluded.type, data=excluded.data",
    /* kDeleteValue */ "DELETE FROM vals WHERE key=?1 AND fold=?2",
    /* kEnumKey */
    "SELECT name FROM keys WHERE parent=?1 AND (boot IS NULL OR boot=?3) "
    "ORDER BY fold LIMIT 1 OFFSET ?2",
    /* kEnumValue */
    "SELECT name, type, data FROM vals WHERE key=?1 ORDER BY ord LIMIT 1 OFFSET ?2",
    /* kHasChildren */ "SELECT EXISTS(SELECT 1 FROM keys WHERE parent=?1)",
    /* kDeleteKeyVals */ "DELETE FROM vals WHERE key=?1",
    /* kDeleteKeyRow */ "DELETE FROM keys WHERE id=?1",
    /* kDeleteBelowVals */
    "WITH RECURSIVE t(id) AS (SELECT id FROM keys WHERE parent=?1 "
    "UNION ALL SELECT k.id FROM keys k JOIN t ON k.parent=t.id) "
    "DELETE FROM vals WHERE key IN (SELECT id FROM t)",
    /* kDeleteBelowKeys */
    "WITH RECURSIVE t(id) AS (SELECT id FROM keys WHERE parent=?1 "
    "UNION ALL SELECT k.id FROM keys k JOIN t ON k.parent=t.id) "
    "DELETE FROM keys WHERE id IN (SELECT id FROM t)",
    /* kChildNames */ "SELECT name FROM keys WHERE parent=?1 AND (boot IS NULL OR boot=?2)",
    /* kValueSizes */ "SELECT name, length(data) FROM vals WHERE key=?1",
};

constexpr const char* kSchema =
    "CREATE TABLE keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"  // never reused: a stale handle sees 1018
    " parent INTEGER,"
    " name TEXT NOT NULL,"
    " fold TEXT NOT NULL,"
    " full_fold TEXT NOT NULL UNIQUE,"
    " path TEXT NOT NULL,"
    " boot TEXT,"
    " mtime INTEGER NOT NULL);"
    "CREATE INDEX keys_parent ON keys(parent, fold);"
    "CREATE INDEX keys_boot ON keys(boot) WHERE boot IS NOT NULL;"
    "CREATE TABLE vals("
    " key INTEGER NOT NULL,"
    " ord INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " fold TEXT NOT NULL,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " UNIQUE(key, fold));"
    "CREATE INDEX vals_ord ON vals(key, ord);";

// Bumped when every thread must reopen (a new boot id for tests).
std::atomic<uint64_t> g_epoch{0};

// Connections inherited through fork are parked here, reachable and never
// closed: closing them in the child could release the parent's locks.
struct AbandonedLink {
  Conn* conn;
  AbandonedLink* next;
};
std::atomic<AbandonedLink*> g_abandoned_list{nullptr};

void Abandon(Conn* c) {
  c->abandoned = true;
  auto* link = new AbandonedLink{c, g_abandoned_list.load(std::memory_order_relaxed)};
  while (!g_abandoned_list.compare_exchange_weak(link->next, link)) {
  }
}

// Set by tests only. A replaced value is left allocated, so readers need no
// lock (a lock held across fork would hang the child).
std::atomic<const std::string*> g_boot_override{nullptr};

const std::string& RealBootId() {
  static const std::string id = [] {
    std::string s;
    int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char buf[64];
      ssize_t n = read(fd, buf, sizeof(buf));
      if (n > 0) s.assign(buf, static_cast<size_t>(n));
      close(fd);
    }
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s.empty() ? std::string("unknown-boot") : s;
  }();
  return id;
}

// A thread's connections. After a fork (a new ForkGeneration) the inherited
// ones belong to the parent and are abandoned, never used or closed.
struct ThreadCache {
  uint64_t fork_gen = 0;
  uint64_t epoch = 0;
  std::vector<std::unique_ptr<Conn>> conns;  // most recently used first

  ThreadCache() : fork_gen(ForkGeneration()), epoch(g_epoch.load(std::memory_order_relaxed)) {}
  ~ThreadCache() { DropAll(); }

  void DropAll() {
    const bool forked = fork_gen != ForkGeneration();
    for (auto& c : conns) {
      if (forked || c->abandoned) Abandon(c.release());
    }
    conns.clear();
  }

  void Sync() {
    const uint64_t fg = ForkGeneration();
    const uint64_t ep = g_epoch.load(std::memory_order_relaxed);
    if (fg != fork_gen || ep != epoch) {
      DropAll();
      fork_gen = fg;
      epoch = ep;
    }
  }
};

thread_local ThreadCache t_cache;

int64_t NowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Runs one statement that returns at most one integer; *out gets it (0 when
// no row).
int QueryInt(sqlite3* db, const char* sql, int64_t* out) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
  if (rc != SQLITE_OK) return rc;
  rc = sqlite3_step(s);
  *out = 0;
  if (rc == SQLITE_ROW) {
    *out = sqlite3_column_int64(s, 0);
    rc = SQLITE_OK;
  } else if (rc == SQLITE_DONE) {
    rc = SQLITE_OK;
  }
  sqlite3_finalize(s);
  return rc;
}

// Makes an empty database a hive: WAL mode, the tables and the root key. Safe
// against another process doing the same at once.
int InitSchema(sqlite3* db) {
  int64_t app_id = 0;
  int rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return rc;
  rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return rc;
  // Another process may have made it meanwhile.
  rc = QueryInt(db, "PRAGMA application_id", &app_id);
  if (rc == SQLITE_OK && app_id != kApplicationId) {
    rc = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) {
      const std::string pragmas = "PRAGMA application_id=" + std::to_string(kApplicationId) +
                                  ";PRAGMA user_version=" + std::to_string(kSchemaVersion) +
                                  ";INSERT INTO keys(parent, name, fold, full_fold, path, "
                                  "boot, mtime) VALUES(NULL, '', '', '', '', NULL, " +
                                  std::to_string(NowUnixMs()) + ")";
      rc = sqlite3_exec(db, pragmas.c_str(), nullptr, nullptr, nullptr);
    }
  }
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  return rc;
}

void RemoveWithSidecars(const std::string& file) {
  unlink(file.c_str());
  unlink((file + "-wal").c_str());
  unlink((file + "-shm").c_str());
}

uint32_t WinFromErrno(int err) { return Win32FromErrno(Errno(err)); }

// Creates the hive file's folders (0755) and a new hive (0644), so that it is
// readable by all whatever the umask; SQLite gives -wal and -shm the file's
// mode.
uint32_t CreateHiveFile(const std::string& file) {
  const size_t slash = file.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string dir = file.substr(0, slash);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
      // Make each missing folder of the path.
      for (size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos == dir.size() || dir[pos] == '/') {
          const std::string part = dir.substr(0, pos);
          if (mkdir(part.c_str(), 0755) == 0) {
            chmod(part.c_str(), 0755);  // whatever the umask
          } else if (errno != EEXIST) {
            const int e = errno;
            return e == ENOENT ? ERROR_PATH_NOT_FOUND : WinFromErrno(e);
          }
        }
      }
    }
  }
  // The hive is made whole under a temporary name and linked into place, so
  // no opener ever sees a half-made file, and a concurrent maker simply loses.
  std::string tmp = file + ".new.XXXXXX";
  const int fd = mkstemp(tmp.data());
  if (fd < 0) {
    const int e = errno;
    return e == ENOENT ? ERROR_PATH_NOT_FOUND : WinFromErrno(e);
  }
  fchmod(fd, 0644);  // readable by all, whatever the umask
  close(fd);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(tmp.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc == SQLITE_OK) rc = InitSchema(db);
  const int sys = db ? sqlite3_system_errno(db) : 0;
  sqlite3_close(db);
  uint32_t err = ERROR_SUCCESS;
  if (rc != SQLITE_OK) {
    err = (rc & 0xFF) == SQLITE_FULL ? ERROR_DISK_FULL
                                     : (sys ? WinFromErrno(sys) : ERROR_REGISTRY_IO_FAILED);
  } else if (link(tmp.c_str(), file.c_str()) != 0 && errno != EEXIST) {
    err = WinFromErrno(errno);
  }
  RemoveWithSidecars(tmp);
  return err;
}

bool Writable(const std::string& file, int* err) {
  if (faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) == 0) return true;
  *err = errno;
  return false;
}

// Brings a fresh connection into service: checks that the file is one of our
// hives (making an empty file one when we may write), and clears the keys of
// earlier boots.
uint32_t Setup(Conn* c) {
  sqlite3* db = c->db;
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  sqlite3_extended_result_codes(db, 1);
  int persist = 1;  // keep -wal and -shm, so readers who may not write can open
  sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  c->readonly = sqlite3_db_readonly(db, "main") == 1;
  c->boot = CurrentBootId();

  int64_t app_id = 0;
  int rc = QueryInt(db, "PRAGMA application_id", &app_id);
  if (rc != SQLITE_OK) return c->MapError(rc);
  if (app_id != kApplicationId) {
    int64_t tables = 0;
    rc = QueryInt(db, "SELECT count(*) FROM sqlite_schema", &tables);
    if (rc != SQLITE_OK) return c->MapError(rc);
    // Some other database: never touch it.
    if (tables != 0) return ERROR_BADDB;
    // An empty file that nobody made a hive yet: no key exists.
    if (c->readonly) return ERROR_FILE_NOT_FOUND;
    rc = InitSchema(c->db);
    if (rc != SQLITE_OK) return c->MapError(rc);
  } else {
    int64_t version = 0;
    rc = QueryInt(db, "PRAGMA user_version", &version);
    if (rc != SQLITE_OK) return c->MapError(rc);
    if (version != kSchemaVersion) return ERROR_BADDB;
  }
  // Settings survive a crash of the process with NORMAL in WAL mode; only a
  // power loss may take the last writes.
  rc = sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return c->MapError(rc);

  // Volatile keys of earlier boots vanish (with everything below them). A
  // reader who may not write only hides them (every lookup checks the tag).
  sqlite3_stmt* s = nullptr;
  rc = sqlite3_prepare_v2(db, "SELECT 1 FROM keys WHERE boot IS NOT NULL AND boot<>?1 LIMIT 1", -1,
                          &s, nullptr);
  if (rc != SQLITE_OK) return c->MapError(rc);
  BindText(s, 1, c->boot);
  rc = sqlite3_step(s);
  sqlite3_finalize(s);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return c->MapError(rc);
  c->has_stale = rc == SQLITE_ROW && c->readonly;
  if (rc == SQLITE_ROW && !c->readonly) {
    static constexpr const char* kStale[] = {
        "WITH RECURSIVE t(id) AS (SELECT id FROM keys WHERE boot IS NOT NULL AND boot<>?1 "
        "UNION SELECT k.id FROM keys k JOIN t ON k.parent=t.id) "
        "DELETE FROM vals WHERE key IN (SELECT id FROM t)",
        "WITH RECURSIVE t(id) AS (SELECT id FROM keys WHERE boot IS NOT NULL AND boot<>?1 "
        "UNION SELECT k.id FROM keys k JOIN t ON k.parent=t.id) "
        "DELETE FROM keys WHERE id IN (SELECT id FROM t)",
    };
    rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (const char* sql : kStale) {
      if (rc != SQLITE_OK) break;
      rc = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
      if (rc != SQLITE_OK) break;
      BindText(s, 1, c->boot);
      rc = sqlite3_step(s);
      sqlite3_finalize(s);
      if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      const uint32_t err = c->MapError(rc);
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      return err;
    }
  }
  return ERROR_SUCCESS;
}

uint32_t OpenConn(const std::string& file, bool for_write, std::unique_ptr<Conn>* out) {
  struct stat st;
  bool exists = stat(file.c_str(), &st) == 0;
  if (!exists) {
    const int e = errno;
    if (e != ENOENT) return WinFromErrno(e);
    if (!for_write) return ERROR_FILE_NOT_FOUND;
    const uint32_t err = CreateHiveFile(file);
    if (err != ERROR_SUCCESS) return err;
    if (stat(file.c_str(), &st) != 0) return WinFromErrno(errno);
  }
  if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
  int werr = 0;
  const bool writable = Writable(file, &werr);
  if (for_write && !writable)
    return WinFromErrno(werr) == ERROR_FILE_NOT_FOUND ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;

  auto c = std::make_unique<Conn>();
  c->file = file;
  c->path_fd = open(file.c_str(), O_PATH | O_CLOEXEC);
  struct stat pst;
  if (c->path_fd < 0 || fstat(c->path_fd, &pst) != 0 || pst.st_ino != st.st_ino ||
      pst.st_dev != st.st_dev)
    return ERROR_BUSY;  // replaced while we looked: the caller may try again
  const int flags = (writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) |
                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  const int rc = sqlite3_open_v2(file.c_str(), &c->db, flags, nullptr);
  if (rc != SQLITE_OK) {
    const uint32_t err = c->MapError(rc);
    return err;
  }
  const uint32_t err = Setup(c.get());
  if (err != ERROR_SUCCESS) return err;
  if (for_write && c->readonly) return ERROR_ACCESS_DENIED;
  *out = std::move(c);
  return ERROR_SUCCESS;
}

}  // namespace

Conn::~Conn() {
  for (sqlite3_stmt* s : stmts_) sqlite3_finalize(s);
  sqlite3_close(db);
  if (path_fd >= 0) close(path_fd);
}

sqlite3_stmt* Conn::Get(Stmt which, uint32_t* err) {
  sqlite3_stmt*& s = stmts_[which];
  if (s == nullptr) {
    const int rc = sqlite3_prepare_v3(db, kSql[which], -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(s);
      s = nullptr;
      *err = MapError(rc);
      return nullptr;
    }
  }
  return s;
}

uint32_t Conn::MapError(int rc) const {
  const int sys = db ? sqlite3_system_errno(db) : 0;
  switch (rc) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
      return ERROR_SUCCESS;
    case SQLITE_IOERR_SHORT_READ:
      return ERROR_BADDB;  // a truncated file
    case SQLITE_IOERR_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      break;
  }
  switch (rc & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ERROR_BUSY;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_FORMAT:
    case SQLITE_SCHEMA:
      return ERROR_BADDB;
    case SQLITE_CANTOPEN:
      if (sys == ENOENT) return ERROR_PATH_NOT_FOUND;
      return sys != 0 ? (Win32FromErrno(Errno(sys)) == ERROR_INVALID_FUNCTION
                             ? ERROR_CANTOPEN
                             : Win32FromErrno(Errno(sys)))
                      : ERROR_CANTOPEN;
    case SQLITE_FULL:
      return ERROR_DISK_FULL;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    case SQLITE_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_TOOBIG:
    case SQLITE_RANGE:
    case SQLITE_MISMATCH:
    case SQLITE_CONSTRAINT:
      return ERROR_INVALID_PARAMETER;
    case SQLITE_IOERR:
      if (sys == ENOSPC || sys == EDQUOT) return ERROR_DISK_FULL;
      if (sys == EACCES || sys == EPERM || sys == EROFS) return ERROR_ACCESS_DENIED;
      return ERROR_REGISTRY_IO_FAILED;
    case SQLITE_ERROR:
      // "no such table" and the like: not a hive of ours.
      return ERROR_BADDB;
    default:
      return ERROR_REGISTRY_IO_FAILED;
  }
}

Conn* Acquire(const std::string& file, bool for_write, uint32_t* err) {
  ThreadCache& cache = t_cache;
  cache.Sync();
  auto& conns = cache.conns;
  for (size_t i = 0; i < conns.size(); ++i) {
    Conn* c = conns[i].get();
    if (c->file != file) continue;
    // The file may have been removed or replaced under the open connection.
    struct stat st;
    if (fstat(c->path_fd, &st) != 0 || st.st_nlink == 0) {
      conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
    if (for_write) {
      int e = 0;
      if (!Writable(file, &e)) {
        *err = ERROR_ACCESS_DENIED;
        return nullptr;
      }
      if (c->readonly) {
        // Became writable since: reopen for writing.
        conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
    if (i != 0)
      std::rotate(conns.begin(), conns.begin() + static_cast<std::ptrdiff_t>(i),
                  conns.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    return conns.front().get();
  }
  std::unique_ptr<Conn> c;
  const uint32_t rc = OpenConn(file, for_write, &c);
  if (rc != ERROR_SUCCESS) {
    *err = rc;
    return nullptr;
  }
  conns.insert(conns.begin(), std::move(c));
  if (conns.size() > kMaxConnsPerThread) conns.pop_back();
  return conns.front().get();
}

void CloseThreadConnections() {
  t_cache.Sync();
  t_cache.conns.clear();
}

std::string CurrentBootId() {
  const std::string* id = g_boot_override.load(std::memory_order_acquire);
  return id ? *id : RealBootId();
}

void SetBootIdOverride(std::string_view boot_id) {
  static std::vector<std::unique_ptr<std::string>>* kept =
      new std::vector<std::unique_ptr<std::string>>();
  const std::string* id = nullptr;
  if (!boot_id.empty()) {
    kept->push_back(std::make_unique<std::string>(boot_id));
    id = kept->back().get();
  }
  g_boot_override.store(id, std::memory_order_release);
  g_epoch.fetch_add(1, std::memory_order_relaxed);
}

namespace {

// Steps a statement that returns no rows: BEGIN, COMMIT, ROLLBACK.
uint32_t StepControl(Conn* c, Stmt which) {
  uint32_t err = ERROR_SUCCESS;
  sqlite3_stmt* s = c->Get(which, &err);
  if (!s) return err;
  const int rc = sqlite3_step(s);
  sqlite3_reset(s);
  return rc == SQLITE_DONE ? ERROR_SUCCESS : c->MapError(rc);
}

}  // namespace

WriteTxn::~WriteTxn() {
  if (open_) (void)StepControl(c_, kRollback);
}

uint32_t WriteTxn::Begin() {
  const uint32_t err = StepControl(c_, kBeginImmediate);
  if (err == ERROR_SUCCESS) open_ = true;
  return err;
}

uint32_t WriteTxn::Commit() {
  const uint32_t err = StepControl(c_, kCommit);
  if (err == ERROR_SUCCESS) open_ = false;  // else the destructor rolls back
  return err;
}

ReadTxn::~ReadTxn() {
  if (open_) (void)StepControl(c_, kCommit);
}

uint32_t ReadTxn::Begin() {
  const uint32_t err = StepControl(c_, kBegin);
  if (err == ERROR_SUCCESS) open_ = true;
  return err;
}

}  // namespace zb::os::regstore
