#include "platform/os/registry_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/clock_internal.h"
#include "platform/os/error.h"
#include "platform/os/file.h"
#include "platform/os/fork.h"
#include "platform/os/mutex.h"
#include "platform/os/process_identity.h"
#include "platform/os/registry_cache_internal.h"
#include "platform/os/registry_hives.h"
#include "platform/os/registry_way_watch.h"
#include "platform/os/settings.h"
#include "platform/os/sqlite_guarded_vfs.h"
#include "platform/os/thread.h"

namespace zb::os::regstore {

// SQLite's busy handler for the store's connections: one paced step of a
// wait that ends at the limit (ms) it is given.
static int WaitWhileBusy(void* limit, int count);

namespace {

// Marks a file as a hive of ours ("ZBRG"); user_version is the schema version.
constexpr int32_t kApplicationId = 0x5A425247;
constexpr int32_t kSchemaVersion = 1;
// How long a reader who may not make a log's index waits for its writer to.
constexpr int kIndexWaitMs = 2000;
// How long a new connection waits for the process's others to let go of an
// index that was removed (threads end their calls, idle ones are closed).
constexpr int kRemovedIndexWaitMs = 2000;
// Connections kept per thread; the oldest beyond this is closed.
constexpr size_t kMaxConnsPerThread = 8;
// The write-ahead log is copied into the hive (without waiting) once it holds
// this many bytes of frames, and once it holds kWalResetBytes a writer waits
// for the readers of older pages so the log can start again from its
// beginning: readers that never pause could otherwise keep it growing for
// ever. Counted in bytes, whatever the page size, so that the log stays
// well below kMaxUntrustedLogBytes, past which others judge the store
// damaged.
constexpr int64_t kWalPassiveBytes = 4 << 20;
constexpr int64_t kWalResetBytes = 16 << 20;
// Past this many bytes a writer whose reset found another connection
// checkpointing waits for it and tries again: a slow checkpoint that copies
// without resetting would otherwise let writers keep adding to the log.
constexpr int64_t kWalHoldBytes = 32 << 20;
static_assert(kWalHoldBytes <= static_cast<int64_t>(kMaxUntrustedLogBytes) / 2);
// A guarded index maps what a log others may give us indexes: at most
// kMaxUntrustedLogBytes of frames of 512-byte pages, 4096 frames a region
// (the first holds 4062).
static_assert((kMaxUntrustedLogBytes / (512 + 24) + 34) / 4096 + 1 <= kMaxGuardedIndexRegions);
// What a log that started again keeps of its file, and what the last closer
// leaves (it empties the log).
constexpr int64_t kWalKeepBytes = 4 << 20;

// The keys below key ?1, each with its depth under it (1 for a child): the
// start of every statement that walks a tree. The walk never comes back to
// ?1 and goes at most one level past the deepest a key may lie, so a parent
// cycle or a chain too deep in a damaged hive ends it (CheckTreeBelow tells
// them from a sound tree).
#define KEYS_BELOW                                                              \
  "WITH RECURSIVE below(id, depth) AS (SELECT id, 1 FROM keys WHERE parent=?1 " \
  "AND id<>?1 UNION ALL SELECT k.id, b.depth + 1 FROM keys k JOIN below b ON "  \
  "k.parent=b.id WHERE k.id<>?1 AND b.depth<=512) "
static_assert(kMaxKeyDepth == 512, "KEYS_BELOW stops one level past the bound");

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
    "SELECT name, type, data, ord FROM vals WHERE key=?1 ORDER BY ord LIMIT 1 OFFSET ?2",
    /* kEnumValueAfter */
    "SELECT name, type, data, ord FROM vals WHERE key=?1 AND ord>?2 ORDER BY ord LIMIT 1",
    /* kHasChildren */ "SELECT EXISTS(SELECT 1 FROM keys WHERE parent=?1)",
    /* kDeleteKeyVals */ "DELETE FROM vals WHERE key=?1",
    /* kDeleteKeyRow */ "DELETE FROM keys WHERE id=?1",
    /* kDeleteBelowVals */ KEYS_BELOW "DELETE FROM vals WHERE key IN (SELECT id FROM below)",
    /* kDeleteBelowKeys */ KEYS_BELOW "DELETE FROM keys WHERE id IN (SELECT id FROM below)",
    /* kChildNames */
    "SELECT name FROM keys WHERE parent=?1 AND (boot IS NULL OR boot=?2) ORDER BY fold",
    /* kValueSizes */ "SELECT name, length(data) FROM vals WHERE key=?1",
    /* kTouchKeyAtPath */
    "UPDATE keys SET mtime=?3 WHERE full_fold=?1 AND (boot IS NULL OR boot=?2)",
    /* kUpdateValue */ "UPDATE vals SET type=?3, data=?4 WHERE key=?1 AND fold=?2",
    /* kUpdateValueAtPath */
    "UPDATE vals SET type=?4, data=?5 WHERE key=(SELECT id FROM keys WHERE full_fold=?1 AND "
    "(boot IS NULL OR boot=?2)) AND fold=?3",
    /* kStampValueAtPath */
    "UPDATE vals SET type=?4, data=?5, mtime=?6 WHERE key=(SELECT id FROM keys WHERE "
    "full_fold=?1 AND (boot IS NULL OR boot=?2)) AND fold=?3",
    /* kUpdateLiveValueAtPath */
    "UPDATE vals SET type=?4, data=?5 WHERE key=(SELECT id FROM keys WHERE full_fold=?1) AND "
    "fold=?3",
    /* kStampLiveValueAtPath */
    "UPDATE vals SET type=?4, data=?5, mtime=?6 WHERE key=(SELECT id FROM keys WHERE "
    "full_fold=?1) AND fold=?3",
    /* kValuesWritten */ "SELECT max(mtime) FROM vals WHERE key=?1",
    /* kShapeBelow */
    KEYS_BELOW
    "SELECT (SELECT IFNULL(max(depth), 0) FROM below), EXISTS(SELECT 1 FROM keys "
    "WHERE id=?1 AND (parent=?1 OR parent IN (SELECT id FROM below)))",
    /* kTreeBelow */
    KEYS_BELOW
    "SELECT k.id, k.parent, k.name, k.fold, k.boot, b.depth FROM below b "
    "JOIN keys k ON k.id=b.id ORDER BY b.depth",
    /* kRepathBelow */
    KEYS_BELOW
    "UPDATE keys SET path=?2 || CAST(substr(CAST(path AS BLOB), ?3 + 1) AS TEXT) "
    "WHERE id=?1 OR id IN (SELECT id FROM below)",
};
#undef KEYS_BELOW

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
    " mtime INTEGER,"  // see kValueTimes
    " UNIQUE(key, fold));"
    "CREATE INDEX vals_ord ON vals(key, ord);";

// A key's write time is the later of its row's and its values' own: a value
// replaced by path stamps only its row, so the write changes one page. Hives
// made before the column get it from their first writer.
constexpr const char* kValueTimes = "ALTER TABLE vals ADD COLUMN mtime INTEGER";

// The rows of sqlite_schema a hive may have, one text per row, sorted: its
// type, name, table and SQL text.
using SchemaRows = std::vector<std::string>;

int ReadSchemaRows(sqlite3* db, SchemaRows* rows) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT type, name, tbl_name, IFNULL(sql, '') FROM sqlite_schema",
                              -1, &s, nullptr);
  while (rc == SQLITE_OK || rc == SQLITE_ROW) {
    if ((rc = sqlite3_step(s)) != SQLITE_ROW) break;
    std::string row;
    for (int i = 0; i < 4; ++i) {
      row += ColumnText(s, i);
      row += '\0';
    }
    rows->push_back(std::move(row));
  }
  sqlite3_finalize(s);
  std::sort(rows->begin(), rows->end());
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// The schemas a hive may have: as made now, as made before the values' write
// times, and such a hive after its first writer added them.
const std::vector<SchemaRows>& HiveSchemas() {
  static const std::vector<SchemaRows> forms = [] {
    std::string older = kSchema;
    const std::string column = " mtime INTEGER,";
    older.erase(older.rfind(column), column.size());
    const std::vector<std::vector<std::string>> scripts = {
        {kSchema}, {older}, {older, kValueTimes}};
    std::vector<SchemaRows> out;
    for (const auto& script : scripts) {
      sqlite3* db = nullptr;
      SchemaRows rows;
      if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE, MemoryImageVfs()) == SQLITE_OK) {
        bool made = true;
        for (const std::string& sql : script)
          made = made && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
        if (made && ReadSchemaRows(db, &rows) == SQLITE_OK) out.push_back(std::move(rows));
      }
      sqlite3_close(db);
    }
    return out;
  }();
  return forms;
}

// Bumped when every thread must reopen (a new boot id for tests).
std::atomic<uint64_t> g_epoch{0};

// Connections of this process that are open (inherited ones do not count).
// When none is left, the read cache closes its probes too, so that the last
// closer of a hive can still empty its log.
std::atomic<int64_t> g_open_conns{0};

void CountOpened() { g_open_conns.fetch_add(1, std::memory_order_relaxed); }

void ClosedSome() {
  if (g_open_conns.load(std::memory_order_acquire) == 0) regcache::CloseProbes();
}

// Every SQLite handle the store and its read cache hold, so that a forked
// child can close them all, those of the parent's other threads included.
// Each carries the file it was opened on and its place in the order of
// opens.
struct Tracked {
  sqlite3* db;
  uint64_t dev;
  uint64_t ino;
  uint64_t seq;
  const void* owner;  // the thread cache a connection belongs to; null for the cache's own
  // The name of the file's shared index (empty for a snapshot, which maps
  // none): SQLite opens it by name, whichever file the database's name led
  // to when the handle opened.
  std::string index;
};
// A file whose index was removed under the handles open on it up to `upto`:
// SQLite shares one index per file among a process's handles, so while any
// of them is open a new handle would map the removed index too.
struct Drain {
  uint64_t dev;
  uint64_t ino;
  uint64_t upto;
};
Mutex g_handles_mu;
std::vector<Tracked>* g_handles ZB_GUARDED_BY(g_handles_mu) = new std::vector<Tracked>();
std::vector<Drain>* g_drains ZB_GUARDED_BY(g_handles_mu) = new std::vector<Drain>();
uint64_t g_open_seq ZB_GUARDED_BY(g_handles_mu) = 0;

// The drain of file (dev, ino), or the end of the list.
std::vector<Drain>::iterator FindDrain(uint64_t dev, uint64_t ino) ZB_REQUIRES(g_handles_mu) {
  return std::find_if(g_drains->begin(), g_drains->end(),
                      [&](const Drain& d) { return d.dev == dev && d.ino == ino; });
}

// Whether `t` was open on the file when its index was found removed.
bool Marked(const Tracked& t, const Drain& d) {
  return t.dev == d.dev && t.ino == d.ino && t.seq <= d.upto;
}

// ERROR_BUSY when handles the process opened on (dev, ino) before its index
// was removed stay open past a while (`wait`), or at all after idle threads'
// went (not `wait`). Defined below the thread caches.
uint32_t WaitForRemovedIndexToGo(uint64_t dev, uint64_t ino, bool wait = true);

// Closes every connection of the threads that are idle now. Defined below
// the thread caches.
void CloseIdleConnections() ZB_NO_THREAD_SAFETY_ANALYSIS;
void CloseTracked(sqlite3* db, bool index_gone = false);

// Set by OpenConn when the file moved while it was opened (replaced under
// its name, or a snapshot overtaken by a writer): opening again finds it
// settled.
thread_local bool t_open_raced __attribute__((tls_model("initial-exec"))) = false;

// The file's real path (links followed), as SQLite names the files beside
// it; the name itself when it cannot be resolved.
std::string RealPath(const std::string& file) {
  char* real = realpath(file.c_str(), nullptr);
  std::string path = real != nullptr ? std::string(real) : file;
  free(real);
  return path;
}

// The VFS of every store connection but a guarded one, its sleeps and
// the guarded VFS's made the store's (SleepInStatement). Defined below the
// calls.
const char* StoreVfsWithPausedSleeps();

// sqlite3_open_v2, the handle (made even on failure) tracked as `owner`'s.
// Nothing opens on a file while the process still holds its removed index,
// or a handle on another file that was at its name (SQLITE_BUSY, no
// handle). `guarded`: a file another account may change, opened through
// the guarded VFS (sqlite_guarded_vfs.h).
int OpenTracked(const char* name, sqlite3** db, int flags, const void* owner = nullptr,
                bool guarded = false) {
  regcache::Start();  // the cache's fork handlers, then the store's
  // The file as SQLite will find it (a snapshot's URI finds nothing here:
  // it maps no index).
  struct stat st;
  const bool known = stat(name, &st) == 0;
  if (known && WaitForRemovedIndexToGo(st.st_dev, st.st_ino) != ERROR_SUCCESS) {
    *db = nullptr;
    return SQLITE_BUSY;
  }
  const std::string index = known ? RealPath(name) + "-shm" : std::string();
  const char* plain = StoreVfsWithPausedSleeps();
  const char* vfs = guarded ? GuardedIndexVfs() : plain;
  // Never SQLite's default VFS: it opens the files beside the store by name.
  if (vfs == nullptr) {
    *db = nullptr;
    return SQLITE_CANTOPEN;
  }
  const int rc = sqlite3_open_v2(name, db, flags, vfs);
  if (*db == nullptr) return rc;
  // A file replaced under its name (a copy renamed over it, a restore)
  // keeps the index at the name: SQLite would map it for the new file
  // beside the old one's mapping, and the byte-range locks of one process
  // tell the two apart nowhere (one rebuilds and cuts the index under the
  // other). So every handle of the process on an earlier file at this name
  // goes, without a checkpoint, before this one maps anything; the name is
  // asked again under the list's lock, so a handle that opened the old file
  // after another opened the new one is never taken as the newer.
  std::vector<std::pair<uint64_t, uint64_t>> replaced;
  bool raced = false;
  {
    MutexHold hold(&g_handles_mu);
    struct stat now;
    if (known && (stat(name, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)) {
      raced = true;
    } else {
      g_handles->push_back({*db, known ? static_cast<uint64_t>(st.st_dev) : 0,
                            known ? static_cast<uint64_t>(st.st_ino) : 0, ++g_open_seq, owner,
                            index});
      for (const Tracked& t : *g_handles) {
        if (!known || t.index != index || t.dev == 0 ||
            (t.dev == static_cast<uint64_t>(st.st_dev) &&
             t.ino == static_cast<uint64_t>(st.st_ino)))
          continue;
        const auto d = FindDrain(t.dev, t.ino);
        if (d != g_drains->end()) {
          d->upto = std::max(d->upto, t.seq);
        } else {
          g_drains->push_back({t.dev, t.ino, t.seq});
        }
        if (std::find(replaced.begin(), replaced.end(), std::make_pair(t.dev, t.ino)) ==
            replaced.end())
          replaced.emplace_back(t.dev, t.ino);
      }
    }
  }
  if (raced) {
    // Which file it opened is not known: opened again by the caller.
    sqlite3_close(*db);
    *db = nullptr;
    t_open_raced = true;
    return SQLITE_BUSY;
  }
  if (!replaced.empty()) {
    g_epoch.fetch_add(1, std::memory_order_relaxed);  // threads in calls drop theirs as they end
    CloseIdleConnections();
    // The read cache's own handles do not wait: its thread may hold the
    // very probe or keeper on the old file, and the cache attaches later.
    for (const auto& [dev, ino] : replaced) {
      if (WaitForRemovedIndexToGo(dev, ino, owner != nullptr) != ERROR_SUCCESS) {
        CloseTracked(*db);
        *db = nullptr;
        return SQLITE_BUSY;
      }
    }
  }
  return rc;
}

// Closes a tracked handle. One opened before its file's index was removed
// closes without a checkpoint: as the process's last, it would copy the
// removed log into the file, over what writers committed since through the
// index at the name.
void CloseTracked(sqlite3* db, bool index_gone) {
  if (db == nullptr) return;
  {
    MutexHold hold(&g_handles_mu);
    const auto t = std::find_if(g_handles->begin(), g_handles->end(),
                                [db](const Tracked& x) { return x.db == db; });
    if (t != g_handles->end()) {
      const auto d = FindDrain(t->dev, t->ino);
      index_gone = index_gone || (d != g_drains->end() && Marked(*t, *d));
      g_handles->erase(t);
    }
  }
  if (index_gone) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_close(db);
}

// Threads inside a store call and not paused in it (StoreCallPause), and
// whether a fork is waiting for them. A thread counts itself and then looks
// for a fork; a fork raises its flag and then looks for threads: with both
// sequentially consistent, one of them always sees the other. A fork waits
// only for work inside SQLite and the store, which ends by itself: every
// wait a call may make for others (a busy lock, a caller's copy-out, an
// index being made or repaired, other threads' connections) is a pause,
// and a paused thread's connections are as SQLite leaves them between two
// steps, whole for the child to close.
std::atomic<int64_t> g_calls{0};
std::atomic<bool> g_forking{false};
// The store's per-thread words are initial-exec: one load each instead of a
// call into the dynamic linker (this library is a shared object, and a
// write reaches them a dozen times).
thread_local int t_call_depth __attribute__((tls_model("initial-exec"))) = 0;
thread_local bool t_paused __attribute__((tls_model("initial-exec"))) = false;
// Whether the thread was terminable when its outermost call began: a call
// runs whole (SQLite's reads, writes and sleeps are cancellation points, and
// a thread ended at one would unwind through SQLite, leaving its mutexes
// and the connection midway through a step), and a pause changes nothing.
thread_local bool t_was_terminable __attribute__((tls_model("initial-exec"))) = false;

// The end of the calling thread's busy time-out (steady clock, ms), 0 until
// its call first waits; and the CallTimeBounds around the call.
thread_local int64_t t_call_deadline_ms __attribute__((tls_model("initial-exec"))) = 0;
thread_local int t_time_bounds __attribute__((tls_model("initial-exec"))) = 0;

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Counts the calling thread in, after any fork in progress.
void CountIn() {
  for (;;) {
    g_calls.fetch_add(1, std::memory_order_seq_cst);
    if (!g_forking.load(std::memory_order_seq_cst)) return;
    // A fork waits for the threads counted in: this one waits for it.
    g_calls.fetch_sub(1, std::memory_order_seq_cst);
    while (g_forking.load(std::memory_order_seq_cst)) usleep(100);
  }
}

// Whether the calling thread is one a fork would wait for.
bool CountedIn() { return t_call_depth > 0 && !t_paused; }

struct ThreadCache;
// Every live thread's cache, so that connections an idle thread keeps can be
// closed when the file's index was removed (see ReopenConnections).
Mutex g_caches_mu;
std::vector<ThreadCache*>* g_caches ZB_GUARDED_BY(g_caches_mu) = new std::vector<ThreadCache*>();
// The calling thread's cache once made, until it is being destroyed.
thread_local ThreadCache* t_my_cache __attribute__((tls_model("initial-exec"))) = nullptr;
// Set when the thread's cache is being destroyed (the thread ends).
thread_local bool t_cache_gone __attribute__((tls_model("initial-exec"))) = false;
// Counts the thread's outermost calls: a connection returned during the one
// in progress carries its number.
thread_local uint64_t t_call_seq __attribute__((tls_model("initial-exec"))) = 0;
// SQLite's own locks over its per-file lock bookkeeping and its allocator,
// held across a fork so that the child finds them free.
sqlite3_mutex* g_sqlite_vfs_mu = nullptr;
sqlite3_mutex* g_sqlite_mem_mu = nullptr;

void ForkPrepare() ZB_NO_THREAD_SAFETY_ANALYSIS {
  g_forking.store(true, std::memory_order_seq_cst);
  const int64_t mine = CountedIn() ? 1 : 0;
  while (g_calls.load(std::memory_order_seq_cst) > mine) usleep(100);
  g_caches_mu.Lock();
  g_handles_mu.Lock();
  g_sqlite_vfs_mu = sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_VFS1);
  g_sqlite_mem_mu = sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_MEM);
  sqlite3_mutex_enter(g_sqlite_vfs_mu);
  sqlite3_mutex_enter(g_sqlite_mem_mu);
}

void ForkParent() ZB_NO_THREAD_SAFETY_ANALYSIS {
  sqlite3_mutex_leave(g_sqlite_mem_mu);
  sqlite3_mutex_leave(g_sqlite_vfs_mu);
  g_handles_mu.Unlock();
  g_caches_mu.Unlock();
  g_forking.store(false, std::memory_order_seq_cst);
}

// Closes every inherited handle without a checkpoint: the child holds none
// of the locks they stand for, so closing them releases nothing of the
// parent's, and it leaves SQLite's bookkeeping of the files empty, so the
// child's own connections take real locks. Parked instead, they would keep
// that bookkeeping, which SQLite shares among all of a process's handles on
// a file: the child's new connections would take no real lock, or wait for
// ever on a lock only the parent's thread held. Every handle is between two
// steps of SQLite here (no thread was counted in at the fork), a paused
// thread's statement at most waiting for a lock it does not hold yet.
void ForkChild() ZB_NO_THREAD_SAFETY_ANALYSIS {
  sqlite3_mutex_leave(g_sqlite_mem_mu);
  sqlite3_mutex_leave(g_sqlite_vfs_mu);
  for (const Tracked& t : *g_handles) {
    sqlite3_db_config(t.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    while (sqlite3_stmt* st = sqlite3_next_stmt(t.db, nullptr)) sqlite3_finalize(st);
    sqlite3_close(t.db);
  }
  g_handles->clear();
  g_drains->clear();
  g_open_conns.store(0, std::memory_order_relaxed);
  g_calls.store(CountedIn() ? 1 : 0, std::memory_order_relaxed);
  g_handles_mu.Unlock();
  // The other threads' caches stay behind, never reached again.
  g_caches->clear();
  if (t_my_cache != nullptr) g_caches->push_back(t_my_cache);
  g_caches_mu.Unlock();
  g_forking.store(false, std::memory_order_seq_cst);
}

// Connections inherited through fork are parked here, reachable and never
// freed (their handles were closed as the fork returned).
struct AbandonedLink {
  Conn* conn;
  AbandonedLink* next;
};
std::atomic<AbandonedLink*> g_abandoned_list{nullptr};

void Abandon(Conn* c) {
  c->abandoned = true;
  if (c->path_fd >= 0) close(c->path_fd);  // O_PATH: holds no lock
  c->path_fd = -1;
  if (c->beside_folder >= 0) close(c->beside_folder);  // a folder: holds none either
  c->beside_folder = -1;
  auto* link = new AbandonedLink{c, g_abandoned_list.load(std::memory_order_relaxed)};
  while (!g_abandoned_list.compare_exchange_weak(link->next, link)) {
  }
}

// Set by tests only. A replaced value is left allocated, so readers need no
// lock (a lock held across fork would hang the child).
std::atomic<const std::string*> g_boot_override{nullptr};

// A thread's connections. After a fork (a new ForkGeneration) the inherited
// ones belong to the parent and are abandoned, never used or freed.
struct ThreadCache {
  uint64_t fork_gen = 0;
  uint64_t epoch = 0;
  std::vector<std::unique_ptr<Conn>> conns;  // most recently used first
  // Dropped while a call may still hold them: freed when the call ends.
  std::vector<std::unique_ptr<Conn>> retired;

  // Held by its thread for each of its calls (StoreCall); another thread
  // takes it only to close the connections of a thread that is idle.
  Mutex mu;

  ThreadCache() : fork_gen(ForkGeneration()), epoch(g_epoch.load(std::memory_order_relaxed)) {
    MutexHold hold(&g_caches_mu);
    g_caches->push_back(this);
    t_my_cache = this;
  }
  ~ThreadCache() ZB_NO_THREAD_SAFETY_ANALYSIS {
    t_cache_gone = true;
    t_my_cache = nullptr;
    mu.Lock();
    DropAll();
    FreeRetired();
    {
      MutexHold hold(&g_caches_mu);
      std::erase(*g_caches, this);
    }
    mu.Unlock();
    ClosedSome();
  }

  // A dropped connection: freed now unless the call in progress holds it
  // (Acquire returned it during the call). The probes stay: the caller goes
  // on to open afresh.
  void Retire(std::unique_ptr<Conn> c) {
    if (t_call_depth > 0 && c->held_in_call == t_call_seq) {
      retired.push_back(std::move(c));
      return;
    }
    c.reset();
  }

  void FreeRetired() {
    if (retired.empty()) return;
    // Moved out first: closing may come back here (ClosedSome).
    std::vector<std::unique_ptr<Conn>> gone = std::move(retired);
    retired.clear();
    // A connection opened beside a retired one to its file shares in SQLite
    // what the retired one held (an index since removed, perhaps): it goes
    // too, and the next call opens afresh.
    for (size_t i = 0; i < conns.size();) {
      const bool beside = std::any_of(gone.begin(), gone.end(),
                                      [&](const auto& g) { return g->file == conns[i]->file; });
      if (beside) {
        gone.push_back(std::move(conns[i]));
        conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    gone.clear();
    ClosedSome();
  }

  void DropAll() {
    const bool forked = fork_gen != ForkGeneration();
    for (auto& c : conns) {
      if (forked || c->abandoned) {
        Abandon(c.release());
      } else {
        Retire(std::move(c));
      }
    }
    conns.clear();
    if (forked) {
      for (auto& c : retired) Abandon(c.release());
      retired.clear();
    }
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

// The calling thread's cache, made on first use; once made, reached by its
// pointer (no call to the dynamic linker's TLS helpers).
ThreadCache& MyCache() {
  ThreadCache* mine = t_my_cache;
  return mine != nullptr ? *mine : t_cache;
}

// Closes every connection of the threads that are idle now (their calls
// take their cache's lock); a thread inside a call drops its own when the
// call ends. By a thread inside a call of its own.
void CloseIdleConnections() ZB_NO_THREAD_SAFETY_ANALYSIS {
  std::vector<std::unique_ptr<Conn>> gone;
  {
    MutexHold hold(&g_caches_mu);
    for (ThreadCache* cache : *g_caches) {
      if (cache == &t_cache || !cache->mu.TryLock()) continue;
      if (cache->fork_gen == ForkGeneration()) {
        for (auto& c : cache->conns) gone.push_back(std::move(c));
        cache->conns.clear();
      }
      cache->mu.Unlock();
    }
  }
  gone.clear();  // outside the list's lock: closing may take a while
}

uint32_t WaitForRemovedIndexToGo(uint64_t dev, uint64_t ino,
                                 bool wait) ZB_NO_THREAD_SAFETY_ANALYSIS {
  const int64_t until = SteadyMs() + kRemovedIndexWaitMs;
  for (bool first = true;; first = false) {
    bool cache_holds = false;
    {
      MutexHold hold(&g_handles_mu);
      const auto d = FindDrain(dev, ino);
      if (d == g_drains->end()) return ERROR_SUCCESS;
      bool held = false, mine_hold = false;
      for (const Tracked& t : *g_handles) {
        if (!Marked(t, *d)) continue;
        held = true;
        mine_hold = mine_hold || (t.owner != nullptr && t.owner == t_my_cache);
        cache_holds = cache_holds || t.owner == nullptr;
      }
      if (!held) {
        g_drains->erase(d);
        return ERROR_SUCCESS;
      }
      // What this thread's call still holds goes only when the call ends:
      // waiting for the others' meanwhile gains nothing (and two threads
      // that each hold one would wait for each other).
      if ((mine_hold || !wait) && !first) return ERROR_BUSY;
    }
    if (SteadyMs() >= until || CallMsLeft() == 0) return ERROR_BUSY;
    // This thread's own go now (unless a caller still holds one: it goes
    // when the call ends), idle threads' and the read cache's too; a thread
    // inside a call drops its own as the call ends.
    StoreCall call;
    if (!t_cache_gone) t_cache.Sync();
    CloseIdleConnections();
    if (cache_holds) regcache::CloseProbes();
    StoreCallPause pause;
    usleep(1000);
  }
}
// The snapshot connection the thread's last Acquire returned (else null).
thread_local Conn* t_last_snapshot __attribute__((tls_model("initial-exec"))) = nullptr;
// The guarded connection the thread's last Acquire returned (else null).
thread_local Conn* t_last_guarded __attribute__((tls_model("initial-exec"))) = nullptr;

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

uint32_t WinFromErrno(int err) { return Win32FromErrno(Errno(err)); }

// Removes the temporary `leaf` of the open folder `folder`, and whatever
// stands at its log's, index's and journal's names (SQLite removed its own;
// anything left there is a plant, or its own left by a failure: nobody
// else's work). A folder with entries stays.
void RemoveTemporary(int folder, const std::string& leaf) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string name = leaf + suffix;
    if (unlinkat(folder, name.c_str(), 0) != 0 && errno == EISDIR)
      (void)unlinkat(folder, name.c_str(), AT_REMOVEDIR);
  }
}

// Creates the hive file's folders (0755) and a new hive (0644), so that it is
// readable by all whatever the umask; SQLite gives -wal and -shm the file's
// mode. Root makes it only in a folder that passes the trust rule, which it
// asks of the file on every write.
uint32_t CreateHiveFile(const std::string& file) {
  const size_t slash = file.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string dir = file.substr(0, slash);
    MakeFoldersOptions options;
    options.exact_mode = true;  // readable by all, whatever the umask
    // A link another account placed on the way is not followed to make folders.
    options.no_follow = true;
    options.follow_trusted_links = true;
    if (const int e = MakeFolders(dir, options); e != 0) {
      return e == ENOENT                  ? ERROR_PATH_NOT_FOUND
             : e == ELOOP || e == ENOTDIR ? ERROR_ACCESS_DENIED
                                          : WinFromErrno(e);
    }
  }
  // SQLite opens the file by name below: only where nobody else can swap
  // one for a link.
  if (const uint32_t err = TrustHiveFolder(file); err != ERROR_SUCCESS) return err;
  ScopedFd folder;
  std::string leaf;
  if (const int e = OpenFolderOf(file, &folder, &leaf); e != 0)
    return e == ENOENT ? ERROR_PATH_NOT_FOUND : WinFromErrno(e);
  // The hive is made whole under a temporary name and linked into place, so
  // no opener ever sees a half-made file, and a concurrent maker simply
  // loses. The temporary's log, index and journal are SQLite's through the
  // store's VFS like any store's: made by it in the folder's descriptor and
  // judged there, whatever others put at their names.
  int fd = -1;
  std::string tmp;
  if (const int e = CreateFileBesideAt(folder.get(), leaf, 0644, &fd, &tmp); e != 0)
    return WinFromErrno(e);
  const bool made = fchmod(fd, 0644) == 0;  // readable by all, whatever the umask
  close(fd);
  const char* vfs = StoreVfsWithPausedSleeps();
  const std::string tmp_path = slash == std::string::npos ? tmp : file.substr(0, slash + 1) + tmp;
  sqlite3* db = nullptr;
  int rc = !made || vfs == nullptr
               ? SQLITE_CANTOPEN
               : sqlite3_open_v2(
                     tmp_path.c_str(), &db,
                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE, vfs);
  if (rc == SQLITE_OK) rc = InitSchema(db);
  const int sys = db ? sqlite3_system_errno(db) : 0;
  sqlite3_close(db);
  uint32_t err = ERROR_SUCCESS;
  if (rc != SQLITE_OK) {
    err = (rc & 0xFF) == SQLITE_FULL ? ERROR_DISK_FULL
                                     : (sys ? WinFromErrno(sys) : ERROR_REGISTRY_IO_FAILED);
  } else if (linkat(folder.get(), tmp.c_str(), folder.get(), leaf.c_str(), 0) != 0 &&
             errno != EEXIST) {
    err = WinFromErrno(errno);
  }
  RemoveTemporary(folder.get(), tmp);
  return err;
}

bool Writable(const std::string& file, int* err) {
  if (faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) == 0) return true;
  *err = errno;
  return false;
}

uint32_t Be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Whether `c`'s log holds at least one frame of the log that begins it:
// such a log may hold pages the hive file does not have yet.
bool WalHasFrames(const Conn* c, uint32_t page_size) {
  // Only the log is opened here: closing a descriptor of the hive itself
  // would drop the locks SQLite holds on it in this process.
  // Never a FIFO or device another account put at the log's name.
  int fd = -1;
  if (OpenRegularFileAt(c->beside_folder, c->wal_leaf.c_str(), &fd) != 0) return false;
  unsigned char head[32 + 24];
  const bool read_all = pread(fd, head, sizeof(head), 0) == static_cast<ssize_t>(sizeof(head));
  struct stat st;
  const bool sized =
      fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(sizeof(head) + page_size);
  close(fd);
  if (!read_all || !sized) return false;
  const uint32_t magic = Be32(head);
  if ((magic & ~1u) != 0x377f0682u || Be32(head + 8) != page_size) return false;
  // The first frame carries the log's salts when it belongs to this log.
  return Be32(head + 32 + 8) == Be32(head + 16) && Be32(head + 32 + 12) == Be32(head + 20);
}

// A hive file shorter than its header says lost its tail (cut by a copy or a
// truncation): SQLite would take writes into it. The header's page count is
// valid when its change counter matches the version-valid-for number. The
// header reflects the last checkpoint, so a log with frames may legitimately
// hold the missing pages (a checkpoint writes page 1 first).
uint32_t CheckLength(Conn* c) {
  sqlite3_file* f = nullptr;
  if (sqlite3_file_control(c->db, "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK ||
      f == nullptr || f->pMethods == nullptr)
    return ERROR_SUCCESS;
  sqlite3_int64 size = 0;
  if (f->pMethods->xFileSize(f, &size) != SQLITE_OK) return ERROR_REGISTRY_IO_FAILED;
  unsigned char h[100];
  if (size < static_cast<sqlite3_int64>(sizeof(h))) return ERROR_SUCCESS;  // SQLite judges it
  if (f->pMethods->xRead(f, h, sizeof(h), 0) != SQLITE_OK) return ERROR_BADDB;
  if (std::memcmp(h, "SQLite format 3", 16) != 0) return ERROR_SUCCESS;
  uint32_t page_size = (uint32_t{h[16]} << 8) | h[17];
  if (page_size == 1) page_size = 65536;
  const uint32_t pages = Be32(h + 28);
  if (Be32(h + 24) != Be32(h + 92) || pages == 0) return ERROR_SUCCESS;
  if (size >= static_cast<sqlite3_int64>(pages) * page_size) return ERROR_SUCCESS;
  return WalHasFrames(c, page_size) ? ERROR_SUCCESS : ERROR_BADDB;
}

// Keeps the log bounded: called by SQLite after each commit with the pages
// the log holds.
int OnWalCommit(void* conn, sqlite3* db, const char* name, int pages) {
  const int64_t bytes = pages * static_cast<const Conn*>(conn)->frame_bytes;
  if (bytes >= kWalResetBytes) {
    // Waits (busy handler) for the readers of older pages, then empties the
    // log. SQLITE_BUSY with no log size (-1) means another connection holds
    // the checkpoint: below the hold mark it does the work, above it this
    // writer waits its turn, within the busy time-out.
    for (int count = 0;; ++count) {
      int log = -1;
      const int rc = sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_TRUNCATE, &log, nullptr);
      if (rc != SQLITE_BUSY || log != -1 || bytes < kWalHoldBytes ||
          WaitWhileBusy(reinterpret_cast<void*>(intptr_t{kBusyTimeoutMs}), count) == 0)
        break;
    }
  } else if (bytes >= kWalPassiveBytes) {
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  return SQLITE_OK;
}

// Whether the file's header names it a hive of ours at the schema version we
// know. Only InitSchema writes these two fields (from zero to ours, in one
// transaction), so a header that shows both is final even while the log holds
// newer pages; any other header may be out of date and is asked through SQLite.
bool HeaderSaysHive(Conn* c) {
  sqlite3_file* f = nullptr;
  unsigned char h[12] = {};  // user version at 60, application id at 68
  return sqlite3_file_control(c->db, "main", SQLITE_FCNTL_FILE_POINTER, &f) == SQLITE_OK &&
         f != nullptr && f->pMethods != nullptr &&
         f->pMethods->xRead(f, h, sizeof(h), 60) == SQLITE_OK &&
         Be32(h) == static_cast<uint32_t>(kSchemaVersion) &&
         Be32(h + 8) == static_cast<uint32_t>(kApplicationId);
}

// The file's page size, from its header (a hive made up to here has one).
int64_t PageSize(Conn* c) {
  sqlite3_file* f = nullptr;
  unsigned char h[2] = {};
  if (sqlite3_file_control(c->db, "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK ||
      f == nullptr || f->pMethods == nullptr ||
      f->pMethods->xRead(f, h, sizeof(h), 16) != SQLITE_OK)
    return 4096;
  const int64_t size = (int64_t{h[0]} << 8) | h[1];
  return size == 1 ? 65536 : size >= 512 ? size : 4096;
}

bool HasValueTimes(sqlite3* db) {
  sqlite3_stmt* s = nullptr;
  const int rc = sqlite3_prepare_v2(db, "SELECT mtime FROM vals LIMIT 0", -1, &s, nullptr);
  sqlite3_finalize(s);
  return rc == SQLITE_OK;
}

// Gives a hive made before the values' write times their column. Best
// effort: without it, writes stamp their key as before.
void AddValueTimes(Conn* c) {
  c->value_times = HasValueTimes(c->db);
  if (c->value_times) return;
  int rc = sqlite3_exec(c->db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return;
  // A statement run inside the lock loads the schema another writer may
  // have changed since; only then does the look above tell the truth.
  rc = sqlite3_exec(c->db, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK && !HasValueTimes(c->db))
    rc = sqlite3_exec(c->db, kValueTimes, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(c->db, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) sqlite3_exec(c->db, "ROLLBACK", nullptr, nullptr, nullptr);
  c->value_times = rc == SQLITE_OK;
}

// Brings a fresh connection into service: checks that the file is one of our
// hives (making an empty file one when we may write), and clears the keys of
// earlier boots.
uint32_t Setup(Conn* c) {
  sqlite3* db = c->db;
  if (c->untrusted) {
    GuardUntrustedDatabase(db, kMaxUntrustedLength);
    c->bound.Attach(db, kMaxUntrustedSteps);
  }
  WaitWhileBusyUpTo(db, kBusyTimeoutMs);
  sqlite3_extended_result_codes(db, 1);
  int persist = 1;  // keep -wal and -shm, so readers who may not write can open
  sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  c->readonly = sqlite3_db_readonly(db, "main") == 1;
  c->boot = CurrentBootId();

  // The header read straight from the file spares a fresh process two
  // statements on its way to the first value.
  const bool header_says_hive = HeaderSaysHive(c);
  int64_t app_id = header_says_hive ? kApplicationId : 0;
  int rc = SQLITE_OK;
  if (!header_says_hive) {
    rc = QueryInt(db, "PRAGMA application_id", &app_id);
    if (rc != SQLITE_OK) return c->MapError(rc);
  }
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
  } else if (!header_says_hive) {
    int64_t version = 0;
    rc = QueryInt(db, "PRAGMA user_version", &version);
    if (rc != SQLITE_OK) return c->MapError(rc);
    if (version != kSchemaVersion) return ERROR_BADDB;
  }
  // Another account's file: nothing but a hive's tables and indexes.
  if (c->untrusted) {
    const uint32_t err = CheckHiveSchema(db);
    if (err != ERROR_SUCCESS) return err;
  }
  if (!c->readonly) {
    // Settings survive a crash of the process with NORMAL in WAL mode; only a
    // power loss may take the last writes. A reader never syncs.
    rc = sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return c->MapError(rc);
    // A hive someone turned to rollback mode goes back to WAL mode (best
    // effort: it needs the file to itself), so writers always make the log
    // before they change the file.
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    const std::string limit = "PRAGMA journal_size_limit=" + std::to_string(kWalKeepBytes);
    rc = sqlite3_exec(db, limit.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return c->MapError(rc);
    c->frame_bytes = PageSize(c) + 24;
    sqlite3_wal_hook(db, OnWalCommit, c);
    AddValueTimes(c);
  }

  // Volatile keys of earlier boots are hidden from every lookup; the first
  // write transaction removes them (with everything below them), so opening
  // for a read never writes.
  sqlite3_stmt* s = nullptr;
  rc = sqlite3_prepare_v2(db, "SELECT 1 FROM keys WHERE boot IS NOT NULL AND boot<>?1 LIMIT 1", -1,
                          &s, nullptr);
  if (rc != SQLITE_OK) return c->MapError(rc);
  BindText(s, 1, c->boot);
  rc = sqlite3_step(s);
  sqlite3_finalize(s);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return c->MapError(rc);
  c->has_stale = rc == SQLITE_ROW;
  c->stale_removal_pending = c->has_stale && !c->readonly;
  return ERROR_SUCCESS;
}

int64_t Nanos(const struct timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

// Whether a log stands beside `c`'s file.
bool WalExists(const Conn* c) { return EntryExistsAt(c->beside_folder, c->wal_leaf); }

// SQLite names the log after the file's real path: a hive named through a
// link to the file has its log beside the target, not beside the link.
std::string WalName(const std::string& file) { return RealPath(file) + "-wal"; }

// Whether a log stands beside `file` (before a connection to it is open).
bool LogBesideExists(const std::string& file) {
  ScopedFd folder;
  std::string leaf;
  return OpenFolderOf(WalName(file), &folder, &leaf) != 0 || EntryExistsAt(folder.get(), leaf);
}

// Whether a snapshot connection still sees the file as every writer does.
bool SnapshotHolds(const Conn* c) {
  struct stat st;
  return !WalExists(c) && fstat(c->path_fd, &st) == 0 && st.st_nlink != 0 &&
         st.st_size == c->seen_size && Nanos(st.st_mtim) == c->seen_mtime_ns &&
         Nanos(st.st_ctim) == c->seen_ctime_ns;
}

// A hive file without its write-ahead log holds every committed change, but
// SQLite opens such a WAL file only if it may create the log and its index
// (a reader who may not write the folder gets "access denied", and any reader
// would leave new files behind). So it is read as an immutable file, which
// needs neither and creates nothing, and the view is checked after each read
// (ReadWentStale): any writer makes the log before it changes the file, so a
// view taken while there is no log and the file is unchanged is exact.
// Closing a snapshot never drops the locks of this process's other
// connections: SQLite keeps the descriptor open until they release them.
uint32_t OpenSnapshot(Conn* c, const std::string& path) {
  std::string uri = path[0] == '/' ? "file://" : "file:";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : path) {
    if (ch == '%' || ch == '?' || ch == '#') {
      uri += '%';
      uri += kHex[static_cast<unsigned char>(ch) >> 4];
      uri += kHex[ch & 0xF];
    } else {
      uri += ch;
    }
  }
  uri += "?immutable=1";
  struct stat st;
  if (fstat(c->path_fd, &st) != 0) return WinFromErrno(errno);
  c->seen_size = st.st_size;
  c->seen_mtime_ns = Nanos(st.st_mtim);
  c->seen_ctime_ns = Nanos(st.st_ctim);
  c->snapshot = true;
  const int rc = OpenTracked(
      uri.c_str(), &c->db,
      SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE, nullptr,
      c->guarded);
  return rc == SQLITE_OK ? ERROR_SUCCESS : c->MapError(rc);
}

// Whether the file's header says it is in WAL mode (a file in rollback mode
// is read with its own locks, and needs no log to be read).
bool HeaderSaysWal(Conn* c) {
  sqlite3_file* f = nullptr;
  unsigned char version[2] = {};
  return sqlite3_file_control(c->db, "main", SQLITE_FCNTL_FILE_POINTER, &f) == SQLITE_OK &&
         f != nullptr && f->pMethods != nullptr &&
         f->pMethods->xRead(f, version, sizeof(version), 18) == SQLITE_OK && version[0] == 2 &&
         version[1] == 2;
}

// Whether another account (not root, not this process's) owns the file: it
// could cut the file's shared index under any mapping of it.
bool OtherAccountOwns(const struct stat& st) { return st.st_uid != 0 && st.st_uid != geteuid(); }

uint32_t OpenConn(const std::string& file, bool for_write, std::unique_ptr<Conn>* out) {
  t_open_raced = false;
  struct stat st;
  bool exists = stat(file.c_str(), &st) == 0;
  if (!exists) {
    const int e = errno;
    if (e != ENOENT) return WinFromErrno(e);
    if (!for_write) return ERROR_FILE_NOT_FOUND;
    // Only a load makes a loaded hive's copy: a write after its unload
    // (through a handle that outlived it) finds its key gone.
    if (IsHiveCopy(file)) return ERROR_KEY_DELETED;
    const uint32_t err = CreateHiveFile(file);
    if (err != ERROR_SUCCESS) return err;
    if (stat(file.c_str(), &st) != 0) return WinFromErrno(errno);
  }
  if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
  if (for_write) {
    if (const uint32_t err = TrustHiveFile(file); err != ERROR_SUCCESS) return err;
  }
  // An empty file is a hive nobody wrote yet: nothing to read, and a read
  // never makes it a database.
  if (!for_write && st.st_size == 0) return ERROR_FILE_NOT_FOUND;
  int werr = 0;
  const bool may_write = Writable(file, &werr);
  // A read opens read-only, so it never creates or changes a file.
  const bool writable = for_write && may_write;
  if (for_write && !writable)
    return WinFromErrno(werr) == ERROR_FILE_NOT_FOUND ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;

  auto c = std::make_unique<Conn>();
  c->file = file;
  c->wal = WalName(file);
  c->index = c->wal.substr(0, c->wal.size() - 4) + "-shm";
  c->wal_leaf = c->wal.substr(c->wal.find_last_of('/') + 1);
  c->index_leaf = c->index.substr(c->index.find_last_of('/') + 1);
  c->hive = regcache::HiveFor(file);
  c->may_write = may_write;
  c->path_fd = open(file.c_str(), O_PATH | O_CLOEXEC);
  struct stat pst;
  if (c->path_fd < 0 || fstat(c->path_fd, &pst) != 0 || pst.st_ino != st.st_ino ||
      pst.st_dev != st.st_dev) {
    t_open_raced = true;  // replaced while we looked
    return ERROR_BUSY;
  }
  c->untrusted = (pst.st_uid != 0 && pst.st_uid != geteuid()) || (pst.st_mode & 022) != 0;
  // In a folder others may write, the index is mapped guarded (what stands
  // beside the file is judged as the VFS opens it).
  bool open_folder = false;
  if (const uint32_t err = BesideFolderIsOpen(c->wal, &open_folder, &c->beside_folder);
      err != ERROR_SUCCESS)
    return err;
  // Whoever may change the file, or put files beside it, may cut its index:
  // mapped under the guard.
  c->guarded = c->untrusted || open_folder;
  c->dev = st.st_dev;
  c->ino = st.st_ino;
  uint32_t err = ERROR_SUCCESS;
  if (!for_write && !WalExists(c.get())) {
    err = OpenSnapshot(c.get(), file);
    if (err == ERROR_SUCCESS && !HeaderSaysWal(c.get())) {
      // Closing never drops this process's locks: SQLite keeps the
      // descriptor while other connections lock the file.
      CloseTracked(c->db);
      c->db = nullptr;
      c->snapshot = false;
    }
  }
  // Another account's store in WAL use is read in place, through the
  // guarded VFS, within the bounds of any read of such a file: its log's
  // bound is measured by the VFS on the log its judgement opened.
  const bool bounded = !for_write && OtherAccountOwns(st);
  if (bounded && !c->snapshot && err == ERROR_SUCCESS &&
      static_cast<uint64_t>(pst.st_size) > kMaxUntrustedFileBytes)
    return ERROR_BADDB;
  if (!c->snapshot && err == ERROR_SUCCESS) {
    const int flags = (writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) |
                      SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    const int rc = OpenTracked(file.c_str(), &c->db, flags, t_my_cache, c->guarded);
    if (rc != SQLITE_OK) err = c->MapError(rc);
    if (err == ERROR_SUCCESS && bounded &&
        !SetBesideLogBound(c->db, static_cast<int64_t>(kMaxUntrustedLogBytes)))
      err = ERROR_ACCESS_DENIED;
  }
  if (err == ERROR_SUCCESS) err = CheckLength(c.get());
  if (err == ERROR_SUCCESS) err = Setup(c.get());
  // Its index cut while it was set up: whatever that made fail, the file is
  // opened again once the process's other connections to it let go.
  if (err != ERROR_SUCCESS && c->guarded && c->db != nullptr && IndexWasCut(c->db)) {
    ReopenConnections(c->dev, c->ino);
    t_open_raced = true;
    return ERROR_RETRY;
  }
  // A writer came while the snapshot was read: what it saw may be torn.
  if (c->snapshot && !SnapshotHolds(c.get())) {
    t_open_raced = true;
    return ERROR_BUSY;
  }
  if (err != ERROR_SUCCESS) return err;
  if (for_write && c->readonly) return ERROR_ACCESS_DENIED;
  (*out = std::move(c))->counted = true;
  CountOpened();
  return ERROR_SUCCESS;
}

}  // namespace

Conn::~Conn() {
  if (write_watched) regcache::way::Forget(&write_word);
  if (counted) g_open_conns.fetch_sub(1, std::memory_order_acq_rel);
  for (sqlite3_stmt* s : stmts_) sqlite3_finalize(s);
  CloseTracked(db);
  if (path_fd >= 0) close(path_fd);
  if (beside_folder >= 0) close(beside_folder);
}

bool Conn::NameLeadsHere(int64_t* size) const {
  // A name that leads to the file means the file has a link.
  struct stat st;
  if (stat(file.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_dev) != dev ||
      static_cast<uint64_t>(st.st_ino) != ino)
    return false;
  *size = st.st_size;
  return true;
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

// Set by MapError when the failure was one a writer that is starting (or
// repairing the index after another died) ends soon; see Acquire.
thread_local bool t_writer_starting __attribute__((tls_model("initial-exec"))) = false;
// Set by MapError when a read-only connection met a rollback journal left
// hot by a writer that died (SQLite cannot play it back there), with the
// file it lies beside; see ReadWentStale.
thread_local bool t_hot_journal __attribute__((tls_model("initial-exec"))) = false;
thread_local std::string t_hot_journal_file;

uint32_t Conn::MapError(int rc) const {
  // Whatever failed on a connection whose index was cut under it is the
  // cut's: the call is done again on fresh connections (see Acquire).
  if (guarded && db != nullptr && IndexWasCut(db) && rc != SQLITE_OK && rc != SQLITE_DONE &&
      rc != SQLITE_ROW)
    return ERROR_RETRY;
  const int sys = db ? sqlite3_system_errno(db) : 0;
  t_writer_starting = rc == SQLITE_READONLY_RECOVERY || rc == SQLITE_READONLY_CANTINIT ||
                      (rc == SQLITE_CANTOPEN && sys == ENOENT);
  if (rc == SQLITE_READONLY_ROLLBACK) {
    t_hot_journal = true;
    t_hot_journal_file = file;
  }
  // A file taken away under the connection (a hive unloaded, a store
  // restored) fails its reads and writes in many ways: all are the key's
  // going.
  const int primary = rc & 0xFF;
  if ((primary == SQLITE_IOERR || primary == SQLITE_READONLY || primary == SQLITE_CANTOPEN) &&
      dev != 0) {
    int64_t size = 0;
    if (!NameLeadsHere(&size)) return ERROR_KEY_DELETED;
  }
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
    case SQLITE_PROTOCOL:  // the index's locks held past SQLite's own tries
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
      // Its own log past what an index others may write may hold.
      return TookOwnLogPastBound() ? ERROR_FILE_TOO_LARGE : ERROR_DISK_FULL;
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
      // A log or journal that may hold another writer's commits, kept.
      if (sys == EBUSY) return ERROR_BUSY;
      if (sys == EACCES || sys == EPERM || sys == EROFS) return ERROR_ACCESS_DENIED;
      return ERROR_REGISTRY_IO_FAILED;
    case SQLITE_ERROR:
      // "no such table" and the like: not a hive of ours.
      return ERROR_BADDB;
    default:
      return ERROR_REGISTRY_IO_FAILED;
  }
}

// Whether the index at the name of `c`'s file is still the one seen there
// when the connection first read (none seen: nothing to compare, a file in
// rollback mode has no index). One look, in the log's folder.
bool IndexStillAtName(Conn* c) {
  struct stat st;
  const bool there =
      fstatat(c->beside_folder, c->index_leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (c->read_index_ino == 0) {
    if (there) {
      c->read_index_dev = st.st_dev;
      c->read_index_ino = st.st_ino;
    }
    return true;
  }
  return there && static_cast<uint64_t>(st.st_dev) == c->read_index_dev &&
         static_cast<uint64_t>(st.st_ino) == c->read_index_ino;
}

Conn* Acquire(const std::string& file, bool for_write, uint32_t* err) {
  t_last_snapshot = nullptr;
  t_last_guarded = nullptr;
  t_hot_journal = false;
  ThreadCache& cache = MyCache();
  // Outside a call nothing can hold what earlier Acquires dropped.
  if (t_call_depth == 0) cache.FreeRetired();
  cache.Sync();
  auto& conns = cache.conns;
  for (size_t i = 0; i < conns.size(); ++i) {
    Conn* c = conns[i].get();
    if (c->file != file) continue;
    // The file may have been removed or replaced under the open connection,
    // or the name may lead elsewhere now (a folder renamed or restored, a
    // link turned): the name is what the caller means.
    // A write looks at the name once, under its write lock (WriteTxn::Begin):
    // a name that leads elsewhere by then makes that connection stale and
    // the write is run again, so looking here as well would only add a
    // system call to every write.
    int64_t size = 0;
    // A connection whose index was cut takes every connection of the
    // process to its file with it (they share the mapping).
    if (c->guarded && !c->stale && IndexWasCut(c->db)) {
      c->stale = true;
      ReopenConnections(c->dev, c->ino);
    }
    if (c->stale || (!for_write && !c->NameLeadsHere(&size)) ||
        (c->snapshot && !SnapshotHolds(c))) {
      cache.Retire(std::move(conns[i]));
      conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
    if (!for_write) {
      c->now_size = size;
      c->name_seen_in_call = t_call_seq;
    }
    // A read through an index removed since (by hand, or by a last closer
    // elsewhere while this process's view of it stood) would answer what
    // writers committed before the removal: found here, before the answer,
    // every connection of the process to the file reopens.
    if (!for_write && !c->snapshot && !IndexStillAtName(c)) {
      ReopenConnections(c->dev, c->ino);
      cache.Retire(std::move(conns[i]));
      conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
    if (for_write) {
      // The access check of every write, on the file the connection has
      // open: one call that follows the thread's user and groups (however
      // they were changed), the file's mode and owner, and a read-only
      // mount.
      if (faccessat(c->path_fd, "", W_OK, AT_EACCESS | AT_EMPTY_PATH) != 0) {
        // Refused on the file the connection holds, which the name may no
        // longer lead to (a restore that left it aside, read-only): the
        // file at the name is asked at its own open.
        if (!c->NameLeadsHere(&size)) {
          cache.Retire(std::move(conns[i]));
          conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
          break;
        }
        *err = ERROR_ACCESS_DENIED;
        return nullptr;
      }
      if (c->readonly) {
        // Became writable since: reopen for writing.
        cache.Retire(std::move(conns[i]));
        conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
    if (i != 0)
      std::rotate(conns.begin(), conns.begin() + static_cast<std::ptrdiff_t>(i),
                  conns.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    t_last_snapshot = c->snapshot ? c : nullptr;
    t_last_guarded = c->guarded ? c : nullptr;
    c->held_in_call = t_call_seq;
    return c;
  }
  std::unique_ptr<Conn> c;
  t_writer_starting = false;
  uint32_t rc = OpenConn(file, for_write, &c);
  // A writer between making the log and its index, or repairing the index
  // after another writer died: a reader who may not write the index waits a
  // little for it (a log left so by someone else still fails, after that
  // while). A file that moved while it was opened (replaced, or a snapshot
  // overtaken by a writer) is opened again, for as long as a lock is
  // waited for: an existing value never reads as a failure because writers
  // or restores were busy.
  // Each try may itself wait inside SQLite: the waits are bounded by time.
  for (int64_t index_until = 0; rc != ERROR_SUCCESS && CallMsLeft() > 0;) {
    bool index_wait = t_writer_starting && !for_write && LogBesideExists(file);
    if (index_wait) {
      const int64_t now = SteadyMs();
      if (index_until == 0) index_until = now + kIndexWaitMs;
      index_wait = now < index_until;
    }
    if (!index_wait && !t_open_raced) break;
    {
      StoreCallPause pause;
      usleep(1000);
    }
    t_writer_starting = false;
    rc = OpenConn(file, for_write, &c);
  }
  if (rc != ERROR_SUCCESS) {
    *err = rc;
    return nullptr;
  }
  conns.insert(conns.begin(), std::move(c));
  if (conns.size() > kMaxConnsPerThread) {
    cache.Retire(std::move(conns.back()));
    conns.pop_back();
  }
  Conn* got = conns.front().get();
  got->held_in_call = t_call_seq;
  got->name_seen_in_call = t_call_seq;  // found by its name just now
  // The index this connection's reads go through from now on.
  if (!got->snapshot) (void)IndexStillAtName(got);
  t_last_snapshot = got->snapshot ? got : nullptr;
  t_last_guarded = got->guarded ? got : nullptr;
  return got;
}

namespace {

// A bare connection opened as the store's own are: writable when asked,
// keeping the log files and limiting the log, so that closing it as the
// last connection empties the log as any would.
// `st`: the file as found by its name. One others may write has an index
// they may cut too: it is mapped guarded.
sqlite3* OpenBare(const std::string& file, bool writable, const struct stat& st) {
  sqlite3* db = nullptr;
  const int flags = (writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) |
                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  if (OpenTracked(file.c_str(), &db, flags, nullptr, (st.st_mode & 022) != 0) != SQLITE_OK) {
    CloseTracked(db);
    return nullptr;
  }
  WaitWhileBusyUpTo(db, 1000);
  int persist = 1;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  if (writable) {
    const std::string limit = "PRAGMA journal_size_limit=" + std::to_string(kWalKeepBytes);
    sqlite3_exec(db, limit.c_str(), nullptr, nullptr, nullptr);
  }
  return db;
}

}  // namespace

sqlite3* OpenProbe(const std::string& file) {
  struct stat st;
  if (stat(file.c_str(), &st) != 0 || OtherAccountOwns(st) || !WayClosedToOthers(file))
    return nullptr;
  int e = 0;
  return OpenBare(file, Writable(file, &e), st);
}

bool WalkWay(const std::string& file,
             const std::function<bool(const std::string& folder, const std::string& name)>& step,
             std::string* real) {
  std::string path = file;
  if (path.empty()) return false;
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) return false;
    path = std::string(cwd) + "/" + path;
  }
  std::vector<std::string> rest;  // names still to look up, the next last
  const auto push = [&rest](const std::string& text) {
    std::vector<std::string> names;
    for (size_t at = 0; at <= text.size();) {
      const size_t slash = std::min(text.find('/', at), text.size());
      names.push_back(text.substr(at, slash - at));
      at = slash + 1;
    }
    rest.insert(rest.end(), names.rbegin(), names.rend());
  };
  push(path);
  std::string at;  // the folder reached so far; empty: the root
  int links = 0;
  while (!rest.empty()) {
    const std::string name = std::move(rest.back());
    rest.pop_back();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      at.resize(at.rfind('/') == std::string::npos ? 0 : at.rfind('/'));
      continue;
    }
    if (!step(at.empty() ? "/" : at, name)) return false;
    std::string next = at + "/" + name;
    struct stat st;
    if (lstat(next.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      const ssize_t n = readlink(next.c_str(), target, sizeof(target) - 1);
      if (n <= 0 || ++links > 40) return false;
      target[n] = '\0';
      if (target[0] == '/') at.clear();
      push(target);
      continue;
    }
    at = std::move(next);
  }
  *real = at;
  return !at.empty();
}

bool WayClosedToOthers(const std::string& file) {
  const uid_t me = geteuid();
  const auto owned = [me](const struct stat& st) { return st.st_uid == 0 || st.st_uid == me; };
  // Nobody else may change a name on the way: a folder open to others'
  // writes is sticky at most, and the entry looked up in it is ours.
  std::string real;
  const bool way_closed = WalkWay(
      file,
      [&owned](const std::string& folder, const std::string& name) {
        struct stat dst, est;
        if (lstat(folder.c_str(), &dst) != 0 || !owned(dst)) return false;
        if ((dst.st_mode & 0022) == 0) return true;
        const std::string entry = (folder == "/" ? "" : folder) + "/" + name;
        return (dst.st_mode & S_ISVTX) != 0 && lstat(entry.c_str(), &est) == 0 && owned(est);
      },
      &real);
  if (!way_closed) return false;
  std::string folder = real;
  const size_t slash = folder.rfind('/');
  struct stat fst, dst;
  if (stat(real.c_str(), &fst) != 0) return false;
  folder.resize(slash == 0 ? 1 : slash);
  if (stat(folder.c_str(), &dst) != 0) return false;
  return owned(fst) && owned(dst) && (dst.st_mode & 0022) == 0;
}

bool MayKeep(const std::string& file) {
  int e = 0;
  return Writable(file, &e) && WayClosedToOthers(file);
}

sqlite3* OpenKeeper(const std::string& file, bool may_keep) {
  // A keeper maps the file's index: never one another account can cut,
  // nor one reached by a name another account could turn after the look.
  struct stat st;
  if (stat(file.c_str(), &st) != 0 || OtherAccountOwns(st) || !WayClosedToOthers(file))
    return nullptr;
  // The log and index are kept in place as every connection of the store
  // keeps them.
  sqlite3* db = OpenBare(file, may_keep, st);
  if (db == nullptr) return nullptr;
  // Only a hive of ours in WAL mode: another database, or one in rollback
  // mode (which has no index), is left as it is.
  sqlite3_file* f = nullptr;
  unsigned char h[72] = {};
  const bool ours = sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &f) == SQLITE_OK &&
                    f != nullptr && f->pMethods != nullptr &&
                    f->pMethods->xRead(f, h, sizeof(h), 0) == SQLITE_OK && h[18] == 2 &&
                    h[19] == 2 && Be32(h + 60) == static_cast<uint32_t>(kSchemaVersion) &&
                    Be32(h + 68) == static_cast<uint32_t>(kApplicationId);
  // The first read takes the file's shared lock for as long as the
  // connection is open (and, writable, makes the log and index first).
  if (!ours || sqlite3_exec(db, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr) !=
                   SQLITE_OK) {
    CloseTracked(db);
    return nullptr;
  }
  return db;
}

int StepRead(sqlite3_stmt* s) {
  int rc = sqlite3_step(s);
  // A reader who may not write the index cannot repair it: while a writer
  // that has it open does (after another writer died), the read waits as
  // it would for a lock.
  while (rc == SQLITE_READONLY_RECOVERY && CallMsLeft() > 0) {
    sqlite3_reset(s);
    {
      StoreCallPause pause;
      usleep(1000);
    }
    rc = sqlite3_step(s);
  }
  return rc;
}

// A guarded connection whose index was cut: the process's view of that
// index is private zeros now, shared by every connection of the process to
// the file, so all of them go (without a checkpoint) and none opens on the
// file until they have. In the outermost call the thread's own go at once
// (the read that met the cut is over and holds none), so the read is done
// again on a fresh mapping within the same call.
void LetCutIndexGo(Conn* c) {
  c->stale = true;
  ReopenConnections(c->dev, c->ino);
  if (t_call_depth == 1 && !t_cache_gone) {
    ++t_call_seq;  // what this call acquired is no longer held
    t_cache.Sync();
    t_cache.FreeRetired();
  }
}

// A rollback journal left hot by a writer that died, met by a read: a
// read-only connection cannot play it back, and the next write would. A
// reader who may write the file does what that write does first: it opens
// the file as a write does (the same trust and access checks, the journal
// judged as every beside file is), which plays the journal back, and its
// thread reads through that connection from now on. One who may not write
// stays refused, as his write would be. Within a call.
namespace {
bool RollBackHotJournal(const std::string& file) {
  std::unique_ptr<Conn> w;
  if (t_cache_gone || OpenConn(file, true, &w) != ERROR_SUCCESS) return false;
  ThreadCache& cache = MyCache();
  auto& conns = cache.conns;
  for (size_t i = 0; i < conns.size();) {
    if (conns[i]->file == file) {
      cache.Retire(std::move(conns[i]));
      conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  conns.insert(conns.begin(), std::move(w));
  if (conns.size() > kMaxConnsPerThread) {
    cache.Retire(std::move(conns.back()));
    conns.pop_back();
  }
  return true;
}
}  // namespace

bool ReadWentStale() {
  if (t_hot_journal) {
    t_hot_journal = false;
    const std::string file = std::move(t_hot_journal_file);
    if (RollBackHotJournal(file)) return true;
  }
  if (Conn* g = t_last_guarded; g != nullptr && IndexWasCut(g->db)) {
    t_last_guarded = nullptr;
    t_last_snapshot = nullptr;
    LetCutIndexGo(g);
    return true;
  }
  Conn* c = t_last_snapshot;
  if (c == nullptr || SnapshotHolds(c)) return false;
  c->stale = true;
  t_last_snapshot = nullptr;
  return true;
}

void CloseThreadConnections() {
  StoreCall call;
  t_last_snapshot = nullptr;
  ThreadCache& cache = t_cache;
  cache.Sync();
  for (auto& c : cache.conns) cache.Retire(std::move(c));
  cache.conns.clear();
  ClosedSome();
}

StoreCall::StoreCall() ZB_NO_THREAD_SAFETY_ANALYSIS {
  if (t_call_depth++ > 0) {
    // A call made while paused (from a caller's copy-out) counts the thread
    // in again, for the rest of the pause.
    if (t_paused) {
      t_paused = false;
      CountIn();
    }
    return;
  }
  t_was_terminable = SetThreadTerminable(false);
  ++t_call_seq;
  if (t_time_bounds == 0) t_call_deadline_ms = 0;
  CountIn();
  if (!t_cache_gone) MyCache().mu.Lock();
}

CallTimeBound::CallTimeBound() {
  if (t_time_bounds++ == 0 && t_call_depth == 0) t_call_deadline_ms = 0;
}

CallTimeBound::~CallTimeBound() { --t_time_bounds; }

int64_t CallMsLeft() {
  if (t_call_depth == 0 && t_time_bounds == 0) return INT64_MAX;
  const int64_t now = SteadyMs();
  if (t_call_deadline_ms == 0) t_call_deadline_ms = now + kBusyTimeoutMs;
  return std::max<int64_t>(0, t_call_deadline_ms - now);
}

StoreCall::~StoreCall() ZB_NO_THREAD_SAFETY_ANALYSIS {
  if (t_call_depth > 1) {
    --t_call_depth;
    return;
  }
  // Still inside the call (closing may come back into the store), but
  // holding no connection any more.
  if (!t_cache_gone) {
    ThreadCache& cache = MyCache();
    ++t_call_seq;
    cache.FreeRetired();
    // Connections to reopen (the index they hold was removed) go now, not
    // when this thread next calls: an idle thread must hold none.
    cache.Sync();
  }
  --t_call_depth;
  if (!t_cache_gone) MyCache().mu.Unlock();
  if (t_paused)
    t_paused = false;  // counted out already
  else
    g_calls.fetch_sub(1, std::memory_order_seq_cst);
  if (t_was_terminable) SetThreadTerminable(true);
}

StoreCallPause::StoreCallPause() : paused_(CountedIn()) {
  if (!paused_) return;
  t_paused = true;
  g_calls.fetch_sub(1, std::memory_order_seq_cst);
}

StoreCallPause::~StoreCallPause() {
  if (!paused_ || !t_paused) return;  // a nested call counted the thread in
  t_paused = false;
  CountIn();
}

static int WaitWhileBusy(void* limit, int count) {
  // SQLite's own steps, in ms: then 100 ms each.
  static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  static constexpr int kSteps = static_cast<int>(sizeof kDelays / sizeof kDelays[0]);
  const auto limit_ms = static_cast<int64_t>(reinterpret_cast<intptr_t>(limit));
  int64_t waited = 0;
  for (int i = 0; i < std::min(count, kSteps); ++i) waited += kDelays[i];
  if (count > kSteps) waited += int64_t{100} * (count - kSteps);
  int64_t delay = count < kSteps ? kDelays[count] : 100;
  if (waited + delay > limit_ms) delay = limit_ms - waited;
  // However many statements and tries the call makes, its waits end with
  // its time-out.
  delay = std::min(delay, CallMsLeft());
  if (delay <= 0) return 0;
  StoreCallPause pause;
  usleep(static_cast<useconds_t>(delay * 1000));
  return 1;
}

namespace {

// SQLite's sleeps inside a statement on the store's connections: within a
// call, pauses (a fork goes on meanwhile) that end with the call's time-out.
int SleepInStatement(int us) {
  if (t_call_depth == 0) {
    usleep(static_cast<useconds_t>(us));
    return us;
  }
  const int64_t left_us = CallMsLeft() * 1000;
  if (left_us < us) us = static_cast<int>(left_us);
  if (us <= 0) return 0;
  StoreCallPause pause;
  usleep(static_cast<useconds_t>(us));
  return us;
}

const char* StoreVfsWithPausedSleeps() {
  static const char* const name = [] {
    SetVfsSleep(SleepInStatement);
    return PlainStoreVfs();
  }();
  return name;
}

}  // namespace

void WaitWhileBusyUpTo(sqlite3* db, int limit_ms) {
  sqlite3_busy_handler(db, WaitWhileBusy, reinterpret_cast<void*>(intptr_t{limit_ms}));
}

void AddStoreForkHandlers() { AddForkHandlers(ForkPrepare, ForkParent, ForkChild); }

void CloseBare(sqlite3* db, bool index_gone) { CloseTracked(db, index_gone); }

void ReopenConnections(uint64_t dev, uint64_t ino) {
  {
    MutexHold hold(&g_handles_mu);
    const auto d = FindDrain(dev, ino);
    if (d != g_drains->end()) {
      d->upto = g_open_seq;
    } else {
      g_drains->push_back({dev, ino, g_open_seq});
    }
  }
  g_epoch.fetch_add(1, std::memory_order_relaxed);
  CloseIdleConnections();
}

// The boot id the store stamps volatile keys with: the test override, else
// the machine's.
std::string CurrentBootId() {
  const std::string* id = g_boot_override.load(std::memory_order_acquire);
  return id ? *id : zb::os::CurrentBootId();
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

namespace {

// Removes the volatile keys of other boots with everything below them.
uint32_t RemoveStaleKeys(Conn* c) {
  static constexpr const char* kStale[] = {
      "WITH RECURSIVE t(id) AS (SELECT id FROM keys WHERE boot IS NOT NULL AND boot<>?1 "
      "UNION SELECT k.id FROM keys k JOIN t ON k.parent=t.id) "
      "DELETE FROM vals WHERE key IN (SELECT id FROM t)",
      "WITH RECURSIVE t(id) AS (SELECT id FROM keys WHERE boot IS NOT NULL AND boot<>?1 "
      "UNION SELECT k.id FROM keys k JOIN t ON k.parent=t.id) "
      "DELETE FROM keys WHERE id IN (SELECT id FROM t)",
  };
  for (const char* sql : kStale) {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(c->db, sql, -1, &s, nullptr);
    if (rc == SQLITE_OK) {
      BindText(s, 1, c->boot);
      rc = sqlite3_step(s);
    }
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) return c->MapError(rc);
  }
  return ERROR_SUCCESS;
}

}  // namespace

uint32_t CheckTreeBelow(Conn* c, int64_t id, std::string_view path) {
  uint32_t err = ERROR_SUCCESS;
  sqlite3_stmt* s = c->Get(kShapeBelow, &err);
  if (!s) return err;
  ScopedStmt guard(s);
  sqlite3_bind_int64(s, 1, id);
  const int rc = sqlite3_step(s);
  if (rc != SQLITE_ROW) return c->MapError(rc);
  const size_t depth =
      path.empty() ? 0 : static_cast<size_t>(std::count(path.begin(), path.end(), '\\')) + 1;
  const auto deepest = static_cast<size_t>(sqlite3_column_int64(s, 0));
  const bool cycle = sqlite3_column_int64(s, 1) != 0;
  return cycle || depth + deepest > kMaxKeyDepth ? ERROR_BADDB : ERROR_SUCCESS;
}

uint32_t CheckHiveSchema(sqlite3* db) {
  SchemaRows rows;
  const int rc = ReadSchemaRows(db, &rows);
  switch (rc & 0xFF) {
    case SQLITE_OK:
      break;
    case SQLITE_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    // A lock its owner holds (or the index's locks, which SQLite gives up
    // on as a protocol error) says nothing of the file's form.
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_PROTOCOL:
      return ERROR_BUSY;
    // Nor does a log or journal beside it kept for another writer's commits.
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
      return sqlite3_system_errno(db) == EBUSY ? ERROR_BUSY : ERROR_BADDB;
    default:
      return ERROR_BADDB;
  }
  const auto& forms = HiveSchemas();
  return std::find(forms.begin(), forms.end(), rows) != forms.end() ? ERROR_SUCCESS : ERROR_BADDB;
}

namespace {

// SQLite's write lock on the index: the first of its lock bytes.
constexpr uint64_t kIndexWriteLockByte = 120;

// One of this process's open files named as a store's index, as the
// kernel's view of the process's descriptors shows it.
struct IndexHeldOpen {
  uint64_t ino = 0;
  bool removed = false;       // its name has been removed since it was opened
  bool write_locked = false;  // this process holds a write lock over byte `at`
};

// Whether `info`, a descriptor's text in /proc/self/fdinfo, lists a write
// lock of this process's own (not one of an open file description) over
// byte `at`; sets *ino from it. The kernel lists there only the locks taken
// through that descriptor's file, and takes no machine-wide lock to do so.
bool ReadFdInfo(const std::string& info, uint64_t at, uint64_t* ino) {
  const std::string me = std::to_string(getpid());
  bool locked = false;
  for (size_t start = 0; start < info.size();) {
    size_t end = info.find('\n', start);
    if (end == std::string::npos) end = info.size();
    const std::string_view line(info.data() + start, end - start);
    start = end + 1;
    if (line.rfind("ino:", 0) == 0) {
      *ino = std::strtoull(std::string(line.substr(4)).c_str(), nullptr, 10);
      continue;
    }
    // "lock:\tN: POSIX  ADVISORY  WRITE <pid> <maj>:<min>:<inode> <start> <end>"
    if (line.rfind("lock:", 0) != 0) continue;
    std::vector<std::string_view> f;
    for (size_t p = 5; p < line.size();) {
      const size_t q = std::min(line.find_first_of(" \t", p), line.size());
      if (q > p) f.push_back(line.substr(p, q - p));
      p = q + 1;
    }
    if (f.size() != 8 || f[1] != "POSIX" || f[3] != "WRITE" || f[4] != me) continue;
    const uint64_t from = std::strtoull(std::string(f[6]).c_str(), nullptr, 10);
    const uint64_t to =
        f[7] == "EOF" ? UINT64_MAX : std::strtoull(std::string(f[7]).c_str(), nullptr, 10);
    if (from <= at && at <= to) locked = true;
  }
  return locked;
}

// This process's open files named `name`, or named so before being removed,
// and whether it holds a write lock over byte `at` through each. Read from
// the process's own descriptor listing and each descriptor's fdinfo, never
// from the machine's list of locks (reading that stalls every file lock on
// the machine while it runs) and never through a descriptor of the file
// (closing one would drop every lock the process holds on it). A descriptor
// number that changes hands meanwhile is caught by its name read again.
std::vector<IndexHeldOpen> IndexFilesHeld(const std::string& name, uint64_t at) {
  std::vector<IndexHeldOpen> held;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return held;
  const std::string removed = name + " (deleted)";
  std::vector<char> target(removed.size() + 2);
  const auto named = [&](const char* entry, bool* is_removed) {
    const ssize_t n = readlinkat(dirfd(dir), entry, target.data(), target.size());
    if (n < 0) return false;
    const std::string_view seen(target.data(), static_cast<size_t>(n));
    *is_removed = seen == removed;
    return *is_removed || seen == name;
  };
  while (const dirent* e = readdir(dir)) {
    bool is_removed = false;
    if (!named(e->d_name, &is_removed)) continue;
    int fd = -1;
    const std::string info_name = std::string("/proc/self/fdinfo/") + e->d_name;
    if (OpenRegularFile(info_name.c_str(), false, &fd) != 0) continue;
    std::string info;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0 && info.size() < (1u << 20);)
      info.append(buf, static_cast<size_t>(n));
    CloseDescriptor(fd);
    IndexHeldOpen open;
    open.write_locked = ReadFdInfo(info, at, &open.ino);
    bool still_removed = false;
    if (open.ino == 0 || !named(e->d_name, &still_removed) || still_removed != is_removed) continue;
    open.removed = is_removed;
    held.push_back(open);
  }
  closedir(dir);
  return held;
}

// Whether this process's SQLite writes through the index at the name of
// `c`'s file, inside a write transaction: false only when its write lock
// lies on an index of that name that has been removed. One look at the
// index's name while it stays the one found so before.
bool WritesThroughIndexAtName(Conn* c) {
  struct stat st;
  const bool there =
      fstatat(c->beside_folder, c->index_leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(st.st_mode);
  if (there && static_cast<uint64_t>(st.st_dev) == c->index_dev &&
      static_cast<uint64_t>(st.st_ino) == c->index_ino)
    return true;
  const std::vector<IndexHeldOpen> held = IndexFilesHeld(c->index, kIndexWriteLockByte);
  const bool through_named = std::any_of(held.begin(), held.end(), [&](const IndexHeldOpen& h) {
    return there && !h.removed && h.write_locked && h.ino == static_cast<uint64_t>(st.st_ino);
  });
  if (!through_named) {
    for (const IndexHeldOpen& h : held) {
      if (h.removed && h.write_locked) return false;
    }
    // Where the kernel's lists tell nothing more, the write goes on.
    if (!there) return true;
  }
  c->index_dev = st.st_dev;
  c->index_ino = st.st_ino;
  return true;
}

// How long a write's looks may be skipped at most: a mount over a folder on
// the way shows no event.
constexpr int64_t kWriteRecheckNs = 1'000'000'000;

// Whether a write on `c` may skip its looks at the file's name and its
// index's name: its word was armed by a write whose looks found all well
// less than kWriteRecheckNs ago, and no event came since. One look at the watch's
// queue finds every event queued before it applied: a rename or removal
// done before this write took its lock is seen, as the looks would see it.
bool WriteWatchVouches(Conn* c) {
  if (!regcache::way::Holds(&c->write_word)) return false;
  // One clock read for the pace of the looks and the look at the queue.
  const int64_t now = clock_internal::NowNs();
  if (now - c->checked_ns >= kWriteRecheckNs) return false;
  return regcache::way::LookCaughtUp(now) && regcache::way::Holds(&c->write_word);
}

// Watches, afresh and for `c`'s word, every folder on the way to its file
// for the name looked up in it, the index's folder for the index's name,
// and the file itself (its size, mode, owner and links). *since is what
// arming the word compares with. False where the watch cannot stand for the
// looks: a file others may write or cut (their own events are no vouch), a
// snapshot, a name relative to a working folder that may change.
bool StartWriteWatch(Conn* c, uint64_t* since) {
  if (c->snapshot || c->guarded || c->readonly || c->file.empty() || c->file[0] != '/')
    return false;
  // A watch that could not be made (no watcher, no watch left) is tried
  // again only after a while, not by every write.
  const int64_t now = clock_internal::NowNs();
  if (now < c->watch_retry_ns) return false;
  *since = regcache::way::Disarm(&c->write_word);
  if (c->write_watched) regcache::way::Forget(&c->write_word);
  c->write_watched = true;
  std::string real;
  const auto watch = [c](const std::string& folder, const std::string& name) {
    return regcache::way::Watch(&c->write_word, folder, name);
  };
  const size_t slash = c->index.rfind('/');
  if (WalkWay(c->file, watch, &real) && slash != std::string::npos &&
      watch(slash == 0 ? "/" : c->index.substr(0, slash), c->index.substr(slash + 1)) &&
      regcache::way::WatchFile(&c->write_word, real))
    return true;
  regcache::way::Forget(&c->write_word);
  c->watch_retry_ns = now + kWriteRecheckNs;
  return false;
}

// A write whose connection's index was cut under it: rolled back, and the
// process's connections to the file reopen once the calling store call has
// ended (ERROR_RETRY, as for an index removed under the write).
uint32_t IndexCutUnder(Conn* c) {
  c->stale = true;
  ReopenConnections(c->dev, c->ino);
  return ERROR_RETRY;
}

}  // namespace

WriteTxn::~WriteTxn() {
  if (open_) (void)StepControl(c_, kRollback);
}

uint32_t WriteTxn::Begin() {
  uint32_t err = StepControl(c_, kBeginImmediate);
  if (err == ERROR_RETRY && c_->guarded && IndexWasCut(c_->db)) return IndexCutUnder(c_);
  if (err != ERROR_SUCCESS) {
    // Failed (busy, an I/O error) on a file the name may no longer lead to:
    // its Acquire did not look, so the write goes again to the file at the
    // name, and the failure is never the next write's too.
    int64_t size = 0;
    if (!c_->NameLeadsHere(&size)) {
      c_->stale = true;
      if (c_->name_seen_in_call != t_call_seq) return ERROR_RETRY;
    }
    return err;
  }
  open_ = true;
  // Under the write lock: a connection whose file was removed or whose name
  // leads to another file now (a hive unloaded, a store restored) writes
  // nothing, or the write would go where nobody reads it. The write's
  // Acquire did not look at the name: one that moved before this call is
  // found here, and the write is run again on a connection to what the name
  // leads to now (ERROR_RETRY; a loaded hive's copy gone is
  // ERROR_KEY_DELETED at that open). A name that moved while this call
  // held the connection it found by that name is the key's going.
  // These looks are skipped while the connection's word vouches that
  // nothing moved since a write last made them (WriteWatchVouches).
  const bool vouched = WriteWatchVouches(c_);
  uint64_t since = 0;
  const bool was_armed = !vouched && regcache::way::Holds(&c_->write_word);
  const bool watching = vouched || was_armed || StartWriteWatch(c_, &since);
  if (!vouched) {
    int64_t size = 0;
    if (!c_->NameLeadsHere(&size)) {
      c_->stale = true;
      err = c_->name_seen_in_call == t_call_seq ? ERROR_KEY_DELETED : ERROR_RETRY;
    } else {
      c_->now_size = size;
    }
    // Written through an index since removed, the change would reach only
    // the process's copy of it, or be copied over the file later, undoing
    // what others committed since.
    if (err == ERROR_SUCCESS && !c_->snapshot && !WritesThroughIndexAtName(c_)) {
      ReopenConnections(c_->dev, c_->ino);
      err = ERROR_RETRY;
    }
  }
  if (err == ERROR_SUCCESS && c_->guarded && IndexWasCut(c_->db)) err = IndexCutUnder(c_);
  // The file may have been cut since the connection opened: write nothing.
  // Checked again only when its size moved since it was last found whole.
  if (err == ERROR_SUCCESS && !vouched && c_->now_size != c_->whole_at_size) {
    err = CheckLength(c_);
    if (err == ERROR_SUCCESS) c_->whole_at_size = c_->now_size;
  }
  if (err == ERROR_SUCCESS && !vouched && watching &&
      (was_armed ? regcache::way::Holds(&c_->write_word)
                 : regcache::way::Arm(&c_->write_word, since))) {
    c_->checked_ns = clock_internal::NowNs();
  }
  if (err == ERROR_SUCCESS && c_->stale_removal_pending) {
    err = RemoveStaleKeys(c_);
    removing_stale_ = err == ERROR_SUCCESS;
  }
  if (err != ERROR_SUCCESS) {
    open_ = false;
    (void)StepControl(c_, kRollback);
  }
  return err;
}

uint32_t WriteTxn::Commit() {
  // What the transaction read through an index cut under it may be wrong:
  // nothing of it is committed, and it is done again on fresh connections.
  if (c_->guarded && IndexWasCut(c_->db)) return IndexCutUnder(c_);
  const uint32_t err = StepControl(c_, kCommit);
  // Cut while committing: whether the commit stands is not known (what
  // others see of the log goes by the index), so the write is done again
  // on fresh connections.
  if (c_->guarded && IndexWasCut(c_->db)) {
    open_ = false;
    return IndexCutUnder(c_);
  }
  if (err == ERROR_SUCCESS) {
    open_ = false;  // else the destructor rolls back
    regcache::NoteCommit(c_->hive);
    if (removing_stale_) {
      c_->stale_removal_pending = false;
      c_->has_stale = false;
    }
  }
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
