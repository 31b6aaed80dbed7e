// Private to the registry: one SQLite connection to one hive file, owned by
// one thread, with its prepared statements.
//
// Connections are cached per (thread, file) and never shared between threads,
// so no SQLite mutex is needed. A connection a call holds is never freed
// under it: one a later Acquire of the same call drops (its file removed or
// replaced, the thread's connections reopened) lives until the call ends
// (StoreCall).
//
// A forked child never works through SQLite state it inherited: SQLite keeps
// its lock bookkeeping per file for the whole process, so a connection the
// child opened beside an inherited one would take no real locks (another
// process could then remove the log under it and its checkpoint would undo
// that process's writes). Every handle of the store and its read cache is
// closed in the child as the fork returns, without a checkpoint (closing
// there releases only locks the child never held); a fork waits for the
// store calls of other threads to end first, so no handle is closed in the
// middle of a statement.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/sqlite_guard.h"

struct stat;

namespace zb::os::regcache {
struct Hive;
}

namespace zb::os::regstore {

// How deep a key may lie below its hive's root and how long its path may be
// (its names and the separators between them, in UTF-16 units): Windows'
// own bounds, 512 levels and one counted UTF-16 string. A hive holding a key
// past them is damaged.
inline constexpr size_t kMaxKeyDepth = 512;
inline constexpr size_t kMaxKeyPathUnits = 32767;

// A hive file another account may write (a loaded user hive's copy is its
// account's) is read as GuardUntrustedDatabase (sqlite_guard.h) reads: each
// value, path and row at most kMaxUntrustedLength bytes, each statement at
// most kMaxUntrustedSteps steps, and its schema exactly a hive's.
inline constexpr int kMaxUntrustedLength = 64 << 20;
inline constexpr uint64_t kMaxUntrustedSteps = 1000000000;
// At most this much of such a hive file and of its log is ever read or
// copied whole (a load holds the log and the image of the file with the
// log's pages laid over it).
inline constexpr uint64_t kMaxUntrustedFileBytes = 256ull << 20;
inline constexpr uint64_t kMaxUntrustedLogBytes = 64ull << 20;
// How long a call waits for others' locks, and a read for a view that
// holds (a snapshot a writer overtook, a file replaced while it was
// opened): writers queue behind each other, and a long wait is better than
// a lost setting or an existing one read as missing.
inline constexpr int kBusyTimeoutMs = 60000;

// ERROR_SUCCESS when the schema of `db` is exactly one a hive of ours has
// (the values table with or without its write times): no other table,
// column, index, view or trigger. ERROR_BADDB otherwise, or the error of
// reading it.
uint32_t CheckHiveSchema(sqlite3* db);

// Length in UTF-16 units, as Windows counts names and paths.
inline size_t Utf16Length(std::string_view s) {
  size_t n = 0;
  for (char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if ((b & 0xC0) != 0x80) ++n;  // a lead byte or ASCII
    if (b >= 0xF0) ++n;           // beyond the BMP: a surrogate pair
  }
  return n;
}

// The prepared statements of a connection; see kSql in registry_store.cc.
enum Stmt : int {
  kBegin,
  kBeginImmediate,
  kCommit,
  kRollback,
  kFindKey,            // ?1 full_fold, ?2 boot -> id, path, boot
  kKeyById,            // ?1 id -> boot, path
  kInsertKey,          // ?1 parent ?2 name ?3 fold ?4 full_fold ?5 path ?6 boot ?7 mtime
  kTouchKey,           // ?1 id ?2 mtime
  kQueryValue,         // ?1 key ?2 fold -> type, data
  kPathValue,          // ?1 full_fold ?2 fold -> id, type, data
  kPathValueBoot,      // the same hiding other boots' keys: ?3 boot
  kUpsertValue,        // ?1 key ?2 name ?3 fold ?4 type ?5 data
  kDeleteValue,        // ?1 key ?2 fold
  kEnumKey,            // ?1 parent ?2 offset ?3 boot -> name
  kEnumValue,          // ?1 key ?2 offset -> name, type, data, ord
  kEnumValueAfter,     // ?1 key ?2 ord -> name, type, data, ord of the next value
  kHasChildren,        // ?1 id
  kDeleteKeyVals,      // ?1 id
  kDeleteKeyRow,       // ?1 id
  kDeleteBelowVals,    // ?1 id: values of every key below
  kDeleteBelowKeys,    // ?1 id: every key below
  kChildNames,         // ?1 parent ?2 boot -> name, in enumeration order
  kValueSizes,         // ?1 key -> name, length(data)
  kTouchKeyAtPath,     // ?1 full_fold ?2 boot ?3 mtime
  kUpdateValue,        // ?1 key ?2 fold ?3 type ?4 data
  kUpdateValueAtPath,  // ?1 full_fold ?2 boot ?3 fold ?4 type ?5 data
  kStampValueAtPath,   // the same, stamping the value's own write time: ?6 mtime
  // The two above for a file with no keys of other boots (no ?2): the key's
  // id comes from the path's index alone, without a look at its row.
  kUpdateLiveValueAtPath,
  kStampLiveValueAtPath,
  kValuesWritten,  // ?1 key -> the latest write time of its values
  kShapeBelow,     // ?1 id -> deepest level below it, whether its parent lies below it
  kTreeBelow,      // ?1 id -> id, parent, name, fold, boot, depth of each key below, parents first
  kRepathBelow,    // ?1 id ?2 new start ?3 bytes replaced: the stored paths of ?1 and below
  kStmtCount
};

class Conn {
 public:
  Conn() = default;
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The statement, prepared on first use; null on failure (see last_error).
  sqlite3_stmt* Get(Stmt which, uint32_t* err);
  // Maps the connection's last SQLite failure `rc` onto a Windows number.
  uint32_t MapError(int rc) const;

  sqlite3* db = nullptr;
  std::string file;
  // The log's name: beside the file's real path, where SQLite keeps it
  // whatever link the file was named through.
  std::string wal;
  std::string index;  // SQLite's shared index beside the log
  // The folder of the log and index (opened once, as the connection was),
  // and their last names there: every look at them goes through it.
  int beside_folder = -1;
  std::string wal_leaf;
  std::string index_leaf;
  // The index this process's SQLite was found writing through (see
  // WriteTxn::Begin).
  uint64_t index_dev = 0;
  uint64_t index_ino = 0;
  // The index found at the name as the connection began to read (see
  // Acquire): a read finds it removed or replaced before it answers.
  uint64_t read_index_dev = 0;
  uint64_t read_index_ino = 0;
  // An O_PATH descriptor of the file: a cheap fstat tells when the file was
  // removed or replaced under the connection (no link left), and closing it
  // never drops SQLite's POSIX locks, as closing a real descriptor would.
  int path_fd = -1;
  // The file's identity when opened: a connection serves only while the
  // name leads to this file.
  uint64_t dev = 0, ino = 0;
  // Whether `file` still leads to the file this connection has open;
  // *size gets its size when it does.
  bool NameLeadsHere(int64_t* size) const;
  bool readonly = true;
  // The effective user may write the file (a read-only connection of such a
  // user is reopened for writing on the first write).
  bool may_write = false;
  // The hive's read-cache state (registry_cache_internal.h): told of every
  // commit of this process.
  regcache::Hive* hive = nullptr;
  std::string boot;  // the boot id that tags volatile keys of this boot
  // Keys of earlier boots were in the file when it was opened: lookups hide
  // them, and the connection's first write transaction removes them (when
  // it may write). Fixed for the connection's life otherwise, since keys made
  // meanwhile carry this boot's tag.
  bool has_stale = false;
  bool stale_removal_pending = false;
  // The values table has the column of each value's write time (a writer
  // gives an older hive the column when it opens it): a value written by
  // path stamps its own row instead of its key's.
  bool value_times = false;
  // A frame of the file's log in bytes (its page and the frame's header):
  // what the log's marks count in.
  int64_t frame_bytes = 4096 + 24;
  // The file may be written by another account (see kMaxUntrustedLength):
  // guarded, its schema checked, each statement bounded by `bound`.
  bool untrusted = false;
  StatementBound bound;
  bool abandoned = false;     // inherited through fork: never closed
  uint64_t held_in_call = 0;  // the thread's call that Acquire last returned it in
  bool counted = false;       // counts among the process's open connections
  // The thread's call in which its name was last found leading to the file
  // (a write's Acquire does not look; see WriteTxn::Begin).
  uint64_t name_seen_in_call = 0;
  // A read-only view of a hive file that has no write-ahead log (see
  // OpenSnapshot in registry_store.cc): true only while no log appears and
  // the file keeps its size and times.
  bool snapshot = false;
  // A snapshot that stopped being true, or a connection whose index was
  // cut: reopen.
  bool stale = false;
  // Opened through the guarded VFS (the file's account may cut its index
  // under the mapping): a connection whose index was cut serves no more.
  bool guarded = false;
  int64_t seen_size = 0;
  int64_t seen_mtime_ns = 0;
  int64_t seen_ctime_ns = 0;
  // What Acquire's fstat saw of the file's size this time, and the size at
  // which a write last found it whole (the cut-file check runs again only
  // when it moved).
  int64_t now_size = 0;
  int64_t whole_at_size = -1;
  // What lets a write skip its looks at the names (see WriteTxn::Begin): a
  // word of the way watch (registry_way_watch.h), armed while no event came
  // on the way to the file, its index's name or the file itself since those
  // were last looked at (at checked_ns); whether watches were made for it.
  std::atomic<uint64_t> write_word{0};
  bool write_watched = false;
  int64_t checked_ns = 0;
  int64_t watch_retry_ns = 0;  // no watch is tried before (see StartWriteWatch)

 private:
  std::array<sqlite3_stmt*, kStmtCount> stmts_{};
};

// Marks a call of the store on the calling thread (nested ones count once):
// a fork waits until no other thread is inside one, unless paused, and
// connections dropped during the call are freed when the outermost one
// ends. Every use of a connection or of a bare handle below lies inside one.
// The outermost one holds off terminates (see cancel_guard.h) to its end.
class StoreCall {
 public:
  StoreCall();
  ~StoreCall();
  StoreCall(const StoreCall&) = delete;
  StoreCall& operator=(const StoreCall&) = delete;
};

// Holds one time-out for the waits of the store calls made while it lives
// (a call done again after its index was replaced is still one call). Every
// outermost StoreCall made outside one starts a time-out of its own.
class CallTimeBound {
 public:
  CallTimeBound();
  ~CallTimeBound();
  CallTimeBound(const CallTimeBound&) = delete;
  CallTimeBound& operator=(const CallTimeBound&) = delete;
};

// What is left of the calling thread's busy time-out (kBusyTimeoutMs from
// its call's first wait, which starts it), in ms; never below 0. Outside a
// call: INT64_MAX. Every wait and retry on the store's road stops at it.
int64_t CallMsLeft();

// Inside a call, a wait for others (a lock, a caller's copy-out): a fork
// does not wait for the thread meanwhile, and the thread's connections must
// be between two steps of SQLite, as a forked child may close them. When it
// ends, the thread waits for a fork in progress. A store call made during
// the pause ends it.
class StoreCallPause {
 public:
  StoreCallPause();
  ~StoreCallPause();
  StoreCallPause(const StoreCallPause&) = delete;
  StoreCallPause& operator=(const StoreCallPause&) = delete;

 private:
  bool paused_;
};

// Waits up to `limit_ms` for a lock another connection holds, paused (see
// StoreCallPause): SQLite calls it between its steps.
void WaitWhileBusyUpTo(sqlite3* db, int limit_ms);

// Registers the store's fork handlers; the read cache calls it right after
// registering its own, so that a fork first waits for the threads working
// inside a store call (never for one paused in it) and only then takes the
// cache's locks.
void AddStoreForkHandlers();

// Closes a bare handle of OpenProbe or OpenKeeper. `index_gone`: the index at
// the file's name is no longer the one the handle was opened with, so the
// handle closes without a checkpoint (see ReopenConnections).
void CloseBare(sqlite3* db, bool index_gone = false);

// The calling thread's connection to `file`. `for_write` asks for a
// connection that may write: the file must be writable by the effective
// user (ERROR_ACCESS_DENIED otherwise) and is created when missing. A
// read-only request on a missing file is ERROR_FILE_NOT_FOUND. Null on
// failure with *err set.
Conn* Acquire(const std::string& file, bool for_write, uint32_t* err);

// Closes the calling thread's connections.
void CloseThreadConnections();

// Makes every thread reopen its connections before its next use of them:
// the log and index they hold of the file (dev, ino) were unlinked (and
// perhaps made again by another), and SQLite keeps using the ones it has
// open while any connection of the process to the file stays open. Until
// every handle open on the file now has closed, no new one opens on it (it
// would share the removed index): such an open waits a while, then fails
// with ERROR_BUSY. The handles open on it now close without a checkpoint:
// the removed log must never be copied into the file.
void ReopenConnections(uint64_t dev, uint64_t ino);

// A bare connection to an existing hive file for the read cache's checks
// (PRAGMA data_version), opened as the store's own are: writable when the
// user may write the file, keeping the log files and limiting the log, so
// that closing it as the last connection empties the log as any would. Null
// when the file cannot be opened. The caller closes it.
sqlite3* OpenProbe(const std::string& file);

// Resolves `file` as the kernel does (links followed), calling `step` with
// each folder a name is looked up in and that name, in order; *real gets the
// file's real path. False when `step` says so or the name leads nowhere.
bool WalkWay(const std::string& file,
             const std::function<bool(const std::string& folder, const std::string& name)>& step,
             std::string* real);

// Whether no other account may change any name on the way to `file`: every
// folder a name is looked up in belongs to this process's user or root and
// is closed to others' writes, or is sticky with the entry its own or
// root's; the file and its real folder belong to it or root, the folder
// closed to others' writes. What is opened by that name after this answer
// is then the file judged.
bool WayClosedToOthers(const std::string& file);

// Whether this process may make the log and index of `file` as the store's
// writers would, with nobody else able to have put anything in their place:
// it may write the file, the file and its real folder belong to it or root,
// and no other account may change any name on the way to it (every folder a
// name is looked up in belongs to it or root and is closed to others'
// writes, or is sticky with the entry its own or root's), so no link or
// folder can be swapped between this judgment and the keeper's open.
bool MayKeep(const std::string& file);

// Opens the folder of `wal` (a store's log, beside its index) into
// `*folder`, and tells whether it is one others may write, or another
// account's (*open_folder): the store's index is then mapped guarded. What
// stands at the names beside the store is judged by the store's VFSes as
// they open it (sqlite_beside_files.h); the store's own looks at those
// names go through `*folder` by their last names.
uint32_t BesideFolderIsOpen(const std::string& wal, bool* open_folder, int* folder);

// Whether anything stands at the last name `leaf` in the open folder
// `folder` (a link is not followed; an error other than "none" counts as
// something).
bool EntryExistsAt(int folder, const std::string& leaf);

// A connection that holds a WAL hive of ours open for the read cache: while
// it is open no last closer elsewhere may remove the file's log and shared
// index (that needs the file to itself), so the index the cache maps stays
// the one every writer commits through. When `may_keep` (MayKeep's answer
// for the file), it is opened for writing and its first read makes the log
// and index a quiet store lacks (kept in place afterwards, as every
// connection of the store keeps them); else read-only, which needs them
// there. Null for another database, a
// hive in rollback mode, or a file that cannot be opened or read.
sqlite3* OpenKeeper(const std::string& file, bool may_keep);

// sqlite3_step for a read: a reader who may not write the shared index
// waits (as for a lock, at most the store's busy time) while a writer that
// has the index open repairs it after another writer died.
int StepRead(sqlite3_stmt* s);

// After a read: true when the connection the calling thread last acquired was
// a snapshot that a writer has changed meanwhile, so the read must be done
// again (the next Acquire opens afresh), and when the read met a rollback
// journal left hot by a writer that died and the thread, as one who may
// write the file, played it back as a write would (the read then goes
// through that writable connection). Cheap when it was neither.
bool ReadWentStale();

// The current boot's id as used for volatile keys (the test override if set).
std::string CurrentBootId();
void SetBootIdOverride(std::string_view boot_id);

// Resets the statement when it goes out of scope.
class ScopedStmt {
 public:
  explicit ScopedStmt(sqlite3_stmt* s) : s_(s) {}
  ~ScopedStmt() {
    if (s_) sqlite3_reset(s_);
  }
  ScopedStmt(const ScopedStmt&) = delete;
  ScopedStmt& operator=(const ScopedStmt&) = delete;
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_;
};

// BEGIN IMMEDIATE ... COMMIT; rolls back when not committed. The hive's
// change counter is bumped once the write lock is held and again after the
// commit or rollback; the first transaction of a connection also removes
// the volatile keys of other boots. Begin is ERROR_RETRY when the process's
// SQLite writes through an index that is no longer the one at the file's
// name (removed by hand, made again by another): the process's connections
// to the file reopen, and the write may be tried again once the calling
// store call has ended.
class WriteTxn {
 public:
  explicit WriteTxn(Conn* c) : c_(c) {}
  ~WriteTxn();
  WriteTxn(const WriteTxn&) = delete;
  WriteTxn& operator=(const WriteTxn&) = delete;
  [[nodiscard]] uint32_t Begin();
  [[nodiscard]] uint32_t Commit();

 private:
  Conn* c_;
  bool open_ = false;
  bool removing_stale_ = false;
};

// BEGIN (deferred, read) ... COMMIT for several reads that must agree.
class ReadTxn {
 public:
  explicit ReadTxn(Conn* c) : c_(c) {}
  ~ReadTxn();
  ReadTxn(const ReadTxn&) = delete;
  ReadTxn& operator=(const ReadTxn&) = delete;
  [[nodiscard]] uint32_t Begin();

 private:
  Conn* c_;
  bool open_ = false;
};

// The key rules of registry.cc, for the whole-key copies of
// registry_tree.cc. SplitKeyPath splits a key path into its names as every
// call of the store does; CreateKeyInTxn opens or makes the key `names`
// (with its missing parents, `options` as RegKey::Create) inside an open
// write transaction of `c`.
struct KeyRow {
  int64_t id = 0;
  int64_t parent = 0;
  std::string path;  // as stored
  bool is_volatile = false;
};
uint32_t SplitKeyPath(std::string_view path, std::vector<std::string_view>* names);
// ERROR_INVALID_PARAMETER when the key `names` would lie deeper or have a
// longer path than a key may; `bytes` is at least the joined path's length.
uint32_t CheckKeyBounds(const std::vector<std::string_view>& names, size_t bytes);
uint32_t CreateKeyInTxn(Conn* c, const std::vector<std::string_view>& names, uint32_t options,
                        KeyRow* key, bool* existed);
// Writes the value `name` of key `key` inside an open write transaction of
// `c`, with RegKey::SetValue's checks and results.
uint32_t SetValueInTxn(Conn* c, int64_t key, std::string_view name, uint32_t type, const void* data,
                       uint32_t size);

// Before a walk of the tree below key `id` (stored path `path`): ERROR_BADDB
// when its keys' parents form a cycle through it (the only cycle a walk down
// from it can meet) or lie deeper than a key may, else ERROR_SUCCESS. The
// walks themselves stop one level past the bound, so none runs for ever.
uint32_t CheckTreeBelow(Conn* c, int64_t id, std::string_view path);

inline void BindText(sqlite3_stmt* s, int i, std::string_view v) {
  // A null pointer would bind SQL NULL; an empty name is the empty text.
  sqlite3_bind_text(s, i, v.data() ? v.data() : "", static_cast<int>(v.size()), SQLITE_STATIC);
}
inline std::string_view ColumnText(sqlite3_stmt* s, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(s, i)))
           : std::string_view();
}

}  // namespace zb::os::regstore
