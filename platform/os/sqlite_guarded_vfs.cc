// The guarded VFS of sqlite_guarded_vfs.h: a thin layer over SQLite's unix
// VFS. Its file object holds the unix file right behind its own fields and
// hands every call on; only the shared-memory calls, the page fetches and
// the mapping size are its own.
//
// SQLite's unix VFS keeps one set of index mappings per file for the whole
// process, shared by every connection to it. This layer keeps a record of
// its own per such set (known by the address of its first region), counting
// the connections of this VFS that use it; the record's regions are guarded
// while any of them does, and given up before the last one unmaps.
#include "platform/os/sqlite_guarded_vfs.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/fork.h"
#include "platform/os/mapping_guard.h"
#include "platform/os/sqlite_beside_files.h"

namespace zb::os {
namespace {

// One set of index mappings of the unix VFS. Records are reused, never
// freed: the guard's handler may still hold the address of `cut`.
struct IndexRecord {
  void* first = nullptr;  // the first region: which set this is
  int users = 0;
  std::vector<void*> regions;
  std::atomic<bool> cut{false};
};

std::mutex g_records_mu;
std::vector<IndexRecord*>* g_records = new std::vector<IndexRecord*>();

// A forked child never works through the SQLite state it inherited, so it
// starts a table of its own (another thread may have held the lock or been
// changing the table as the fork was made). The parent's records stay
// allocated: the guard may still set their marks.
// The tables a forked child set aside, each kept reachable from the next.
struct SetAside {
  std::vector<IndexRecord*>* table;
  SetAside* earlier;
};
SetAside* g_set_aside = nullptr;

void ForgetRecordsInChild() {
  new (&g_records_mu) std::mutex();
  g_set_aside = new SetAside{g_records, g_set_aside};
  g_records = new std::vector<IndexRecord*>();
}

// What a database file opened through these VFSes knows of the files
// beside it (sqlite_beside_files.h).
struct MainFile {
  BesideOwner owner;
  std::string index_path;  // as SQLite's unix VFS names it
  std::string index_leaf;
  // Others may write its index (another account's store, or one its group
  // or all may write): the regions mapped are bounded.
  bool bounded = false;
  // The most bytes a log opened beside it may hold (0: no bound); measured
  // on the log's judged descriptor as it is opened (SetBesideLogBound).
  int64_t log_bound = 0;
};

struct GuardedFile {
  sqlite3_file base;
  IndexRecord* record;  // set while this file has its index mapped
  sqlite3_file* real;   // the unix VFS's file, right behind this one
  MainFile* main;       // for a database file: its beside files' owner
  bool guard;           // opened through the guarded VFS
};

// The open SQLite's unix VFS is about to make on this thread, while one of
// ours is inside its xOpen or xShmMap: the unix VFS's `open` and `fchown`
// (its system calls, replaced by ours below) act on `path` alone.
struct OpenScope {
  const char* path = nullptr;
  const MainFile* main = nullptr;  // null: the database itself is opened
  const char* leaf = nullptr;
  struct stat opened {};  // the database as opened
  bool seen = false;
  int made_fd = -1;  // a beside file this open made
};
thread_local OpenScope* t_scope __attribute__((tls_model("initial-exec"))) = nullptr;
thread_local bool t_past_bound __attribute__((tls_model("initial-exec"))) = false;

using OpenFn = int (*)(const char*, int, int);
using FchownFn = int (*)(int, uid_t, gid_t);
using UnlinkFn = int (*)(const char*);
// SQLite's own: set before ours replace them in its table, which other
// threads read with no lock, so they are published with release and read
// with acquire.
std::atomic<OpenFn> g_open{nullptr};
std::atomic<FchownFn> g_fchown{nullptr};
std::atomic<UnlinkFn> g_unlink{nullptr};

int ScopedOpen(const char* path, int flags, int mode) {
  const OpenFn sys_open = g_open.load(std::memory_order_acquire);
  OpenScope* s = t_scope;
  if (s == nullptr || path == nullptr || std::strcmp(path, s->path) != 0)
    return sys_open(path, flags, mode);
  if (s->main == nullptr) {
    const int fd = sys_open(path, flags, mode);
    if (fd >= 0) s->seen = fstat(fd, &s->opened) == 0;
    return fd;
  }
  bool made = false;
  const int fd = OpenBeside(s->main->owner, s->leaf, flags, mode, &made);
  if (made) s->made_fd = fd;
  return fd;
}

// SQLite, as root, gives every log, journal and index it opens the
// database's owner: only one this process made gets it.
int ScopedFchown(int fd, uid_t uid, gid_t gid) {
  const FchownFn sys_fchown = g_fchown.load(std::memory_order_acquire);
  const OpenScope* s = t_scope;
  if (s == nullptr || s->main == nullptr) return sys_fchown(fd, uid, gid);
  if (fd != s->made_fd) return 0;
  return sys_fchown(fd, s->main->owner.uid, s->main->owner.gid);
}

// The unix VFS removes a database's index by name as its last connection
// unmaps it (a log that is not kept): inside our unmap, in the folder's
// descriptor.
int ScopedUnlink(const char* path) {
  const UnlinkFn sys_unlink = g_unlink.load(std::memory_order_acquire);
  const OpenScope* s = t_scope;
  if (s == nullptr || s->main == nullptr || path == nullptr || std::strcmp(path, s->path) != 0)
    return sys_unlink(path);
  if (s->main->owner.folder < 0) {
    errno = EACCES;
    return -1;
  }
  return unlinkat(s->main->owner.folder, s->leaf, 0);
}

class ScopeHold {
 public:
  explicit ScopeHold(OpenScope* s) : was_(t_scope) { t_scope = s; }
  ~ScopeHold() { t_scope = was_; }
  ScopeHold(const ScopeHold&) = delete;
  ScopeHold& operator=(const ScopeHold&) = delete;

 private:
  OpenScope* was_;
};

constexpr size_t kRealOffset = (sizeof(GuardedFile) + 15) & ~size_t{15};

sqlite3_vfs* g_unix = nullptr;
sqlite3_vfs g_vfs;
sqlite3_vfs g_plain;
std::atomic<int (*)(int)> g_sleep{nullptr};
sqlite3_io_methods g_methods;

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<GuardedFile*>(f)->real; }

int Close(sqlite3_file* f) {
  auto* g = reinterpret_cast<GuardedFile*>(f);
  sqlite3_file* real = Real(f);
  const int rc = real->pMethods != nullptr ? real->pMethods->xClose(real) : SQLITE_OK;
  if (g->main != nullptr) {
    ForgetBesideOwner(&g->main->owner);
    delete g->main;
    g->main = nullptr;
  }
  return rc;
}
int Read(sqlite3_file* f, void* p, int n, sqlite3_int64 at) {
  return Real(f)->pMethods->xRead(Real(f), p, n, at);
}
int Write(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
  return Real(f)->pMethods->xWrite(Real(f), p, n, at);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  return Real(f)->pMethods->xTruncate(Real(f), size);
}
int Sync(sqlite3_file* f, int flags) { return Real(f)->pMethods->xSync(Real(f), flags); }
int FileSize(sqlite3_file* f, sqlite3_int64* size) {
  return Real(f)->pMethods->xFileSize(Real(f), size);
}
int Lock(sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); }
int Unlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }
int CheckReservedLock(sqlite3_file* f, int* out) {
  return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
}
// A file control of ours: sets MainFile::log_bound.
constexpr int kSetLogBound = 0x5A420001;

int FileControl(sqlite3_file* f, int op, void* arg) {
  if (op == kSetLogBound) {
    MainFile* m = reinterpret_cast<GuardedFile*>(f)->main;
    if (m == nullptr) return SQLITE_NOTFOUND;
    m->log_bound = *static_cast<const int64_t*>(arg);
    return SQLITE_OK;
  }
  // The database file is never mapped: its owner could cut it under the
  // mapping too.
  if (op == SQLITE_FCNTL_MMAP_SIZE && reinterpret_cast<GuardedFile*>(f)->guard) {
    auto* size = static_cast<sqlite3_int64*>(arg);
    if (*size > 0) *size = 0;
  }
  return Real(f)->pMethods->xFileControl(Real(f), op, arg);
}
int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int DeviceCharacteristics(sqlite3_file* f) {
  return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
}
bool Cut(sqlite3_file* f) {
  const IndexRecord* r = reinterpret_cast<GuardedFile*>(f)->record;
  return r != nullptr && r->cut.load(std::memory_order_acquire);
}

// Once the index was cut, what the process sees of it is its own: no new
// lock is taken on it (SQLite would wait on an index nobody else sees, for
// seconds), so the statement fails at once. Locks are always let go.
int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
  if ((flags & SQLITE_SHM_LOCK) != 0 && Cut(f)) return SQLITE_IOERR_SHMLOCK;
  return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
}
void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }

// Guards `region` of the set that `g` maps, joining `g` to the set's record
// first. False when it could not be guarded.
bool Guard(GuardedFile* g, int index, int size, void* region, bool writable) {
  void* first = region;
  if (g->record == nullptr && index != 0) {
    // The unix VFS maps regions in order: the first is there already.
    void volatile* got = nullptr;
    const int rc = g->real->pMethods->xShmMap(g->real, 0, size, 0, &got);
    if ((rc != SQLITE_OK && (rc & 0xFF) != SQLITE_READONLY) || got == nullptr) return false;
    first = const_cast<void*>(got);
  }
  std::lock_guard<std::mutex> hold(g_records_mu);
  if (g->record == nullptr) {
    IndexRecord* spare = nullptr;
    for (IndexRecord* r : *g_records) {
      if (r->users > 0 && r->first == first) {
        g->record = r;
        break;
      }
      if (r->users == 0 && spare == nullptr) spare = r;
    }
    if (g->record == nullptr) {
      if (spare == nullptr) {
        spare = new IndexRecord();
        g_records->push_back(spare);
      }
      spare->first = first;
      spare->regions.clear();
      spare->cut.store(false, std::memory_order_relaxed);
      g->record = spare;
    }
    ++g->record->users;
  }
  IndexRecord* r = g->record;
  if (std::find(r->regions.begin(), r->regions.end(), region) != r->regions.end()) return true;
  if (!GuardMapping(region, static_cast<size_t>(size), writable, &r->cut)) return false;
  r->regions.push_back(region);
  return true;
}

// The unix VFS's map, which opens the index on its first call: under the
// judgement of the files beside the database. It opens it holding its
// global lock, where no account is looked up: one the judgement lacks is
// looked up here and the map made again.
int RealShmMap(GuardedFile* g, int index, int size, int extend, void volatile** out) {
  if (g->main == nullptr) return SQLITE_IOERR_SHMOPEN;
  OpenScope scope;
  scope.path = g->main->index_path.c_str();
  scope.main = g->main;
  scope.leaf = g->main->index_leaf.c_str();
  ScopeHold hold(&scope);
  return WithoutLookUps(g->main->owner, [&] {
    return g->real->pMethods->xShmMap(g->real, index, size, extend, out);
  });
}

int ShmMap(sqlite3_file* f, int index, int size, int extend, void volatile** out) {
  auto* g = reinterpret_cast<GuardedFile*>(f);
  if (!g->guard) return RealShmMap(g, index, size, extend, out);
  *out = nullptr;
  if (Cut(f)) return SQLITE_IOERR_SHMMAP;
  // Checked before the unix VFS maps (it maps every region up to `index`
  // at once) or grows the file: whatever number the index or a rollback
  // claims. A writer's own log past it is too large, not damaged.
  if (index < 0 || (index >= kMaxGuardedIndexRegions && g->main != nullptr && g->main->bounded)) {
    t_past_bound = extend != 0;
    return extend != 0 ? SQLITE_FULL : SQLITE_CORRUPT;
  }
  void volatile* region = nullptr;
  const int rc = RealShmMap(g, index, size, extend, &region);
  // SQLITE_READONLY comes with a region too: one this process may only read.
  const bool readonly = (rc & 0xFF) == SQLITE_READONLY;
  if ((rc != SQLITE_OK && !readonly) || region == nullptr) return rc;
  // A region the guard could not take is never handed out: SQLite never
  // touches it, so a cut of it cannot fault.
  if (!Guard(g, index, size, const_cast<void*>(region), !readonly)) return SQLITE_IOERR_SHMMAP;
  *out = region;
  return rc;
}

int ShmUnmap(sqlite3_file* f, int remove) {
  auto* g = reinterpret_cast<GuardedFile*>(f);
  // The index is removed (ScopedUnlink) in the folder it was judged in.
  OpenScope scope;
  if (remove != 0 && g->main != nullptr) {
    scope.path = g->main->index_path.c_str();
    scope.main = g->main;
    scope.leaf = g->main->index_leaf.c_str();
  }
  ScopeHold in_scope(scope.path != nullptr ? &scope : t_scope);
  if (g->record != nullptr) {
    std::lock_guard<std::mutex> hold(g_records_mu);
    // The last user of this VFS: the regions go unguarded before the unix
    // VFS may unmap them.
    if (--g->record->users == 0) {
      for (void* region : g->record->regions) UnguardMapping(region);
      g->record->regions.clear();
    }
    g->record = nullptr;
  }
  return g->real->pMethods->xShmUnmap(g->real, remove);
}

// A guarded file's pages are never handed out mapped: SQLite reads them
// instead.
int Fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
  if (!reinterpret_cast<GuardedFile*>(f)->guard)
    return Real(f)->pMethods->xFetch(Real(f), at, n, out);
  *out = nullptr;
  return SQLITE_OK;
}
int Unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) {
  return Real(f)->pMethods->xUnfetch(Real(f), at, p);
}

bool EndsWith(const char* s, const char* tail) {
  const size_t n = std::strlen(s), t = std::strlen(tail);
  return n >= t && std::memcmp(s + n - t, tail, t) == 0;
}

const char* Leaf(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// The database file whose log or journal SQLite names `name` (a name the
// pager made: SQLite finds the database from it), when opened by us.
const MainFile* MainOf(const char* name) {
  sqlite3_file* f = sqlite3_database_file_object(name);
  if (f == nullptr || f->pMethods != &g_methods) return nullptr;
  return reinterpret_cast<GuardedFile*>(f)->main;
}

MainFile* KnowMain(const char* name, const OpenScope& scope) {
  auto* m = new MainFile();
  // Without its folder nothing beside the file is opened (a snapshot needs
  // nothing there). A file the unix VFS took from a descriptor it kept is
  // the one at the name.
  (void)KnowBesideOwner(name, scope.seen ? &scope.opened : nullptr, &m->owner);
  m->index_path = std::string(name) + "-shm";
  m->index_leaf = Leaf(m->index_path.c_str());
  m->bounded = (m->owner.uid != geteuid() && m->owner.uid != 0) || (m->owner.mode & 022) != 0 ||
               m->owner.folder < 0;
  return m;
}

int OpenFile(sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags, bool guard) {
  auto* g = reinterpret_cast<GuardedFile*>(f);
  g->base.pMethods = nullptr;
  g->record = nullptr;
  g->main = nullptr;
  g->guard = guard;
  g->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kRealOffset);
  g->real->pMethods = nullptr;
  OpenScope scope;
  const bool main = name != nullptr && (flags & SQLITE_OPEN_MAIN_DB) != 0;
  if (main) {
    scope.path = name;
  } else if (name != nullptr && (flags & (SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL)) != 0) {
    scope.path = name;
    scope.main = MainOf(name);
    scope.leaf = Leaf(name);
    // Only a database of ours has its log or journal opened here.
    if (scope.main == nullptr) return SQLITE_CANTOPEN;
  }
  int rc;
  {
    ScopeHold hold(scope.path != nullptr ? &scope : t_scope);
    rc = g_unix->xOpen(g_unix, name, g->real, flags, out_flags);
  }
  // A log past its database's bound, measured on the descriptor its
  // judgement opened: the database is damaged (a log of ours never grows
  // so far).
  if (rc == SQLITE_OK && (flags & SQLITE_OPEN_WAL) != 0 && scope.main->log_bound > 0) {
    sqlite3_int64 size = 0;
    if (g->real->pMethods->xFileSize(g->real, &size) != SQLITE_OK || size > scope.main->log_bound) {
      g->real->pMethods->xClose(g->real);
      g->real->pMethods = nullptr;
      return SQLITE_CORRUPT;
    }
  }
  // A file the unix VFS opened is closed through these methods, even when
  // the open failed after that.
  if (g->real->pMethods != nullptr) g->base.pMethods = &g_methods;
  if (main && rc == SQLITE_OK) g->main = KnowMain(name, scope);
  return rc;
}

int OpenGuarded(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  return OpenFile(name, f, flags, out_flags, true);
}
int OpenPlain(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  return OpenFile(name, f, flags, out_flags, false);
}

// A log or journal of a database of ours goes from the folder it was judged
// in, by its last name.
int Delete(sqlite3_vfs*, const char* name, int sync) {
  if (EndsWith(name, "-journal") || EndsWith(name, "-wal")) {
    if (const MainFile* m = MainOf(name)) {
      if (m->owner.folder < 0 || unlinkat(m->owner.folder, Leaf(name), 0) != 0)
        return errno == ENOENT ? SQLITE_IOERR_DELETE_NOENT : SQLITE_IOERR_DELETE;
      if ((sync & 1) != 0) {
        const int dir = openat(m->owner.folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool synced = dir >= 0 && fsync(dir) == 0;
        if (dir >= 0) close(dir);
        if (!synced) return SQLITE_IOERR_DIR_FSYNC;
      }
      return SQLITE_OK;
    }
  }
  return g_unix->xDelete(g_unix, name, sync);
}
// Whether a log or journal stands beside a database: from the judgement its
// open makes (a stranger's journal is never played back).
int Access(sqlite3_vfs*, const char* name, int flags, int* out) {
  if (flags == SQLITE_ACCESS_EXISTS && (EndsWith(name, "-journal") || EndsWith(name, "-wal"))) {
    if (const MainFile* m = MainOf(name)) {
      bool exists = false;
      if (const int err = BesideExists(m->owner, Leaf(name), &exists); err != 0) {
        errno = err;
        return SQLITE_IOERR_ACCESS;
      }
      *out = exists ? 1 : 0;
      return SQLITE_OK;
    }
  }
  return g_unix->xAccess(g_unix, name, flags, out);
}
int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_unix->xFullPathname(g_unix, name, n, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) { return g_unix->xDlOpen(g_unix, name); }
void DlError(sqlite3_vfs*, int n, char* out) { g_unix->xDlError(g_unix, n, out); }
void (*DlSym(sqlite3_vfs*, void* lib, const char* sym))(void) {
  return g_unix->xDlSym(g_unix, lib, sym);
}
void DlClose(sqlite3_vfs*, void* lib) { g_unix->xDlClose(g_unix, lib); }
int Randomness(sqlite3_vfs*, int n, char* out) { return g_unix->xRandomness(g_unix, n, out); }
int Sleep(sqlite3_vfs*, int us) {
  if (int (*sleep)(int) = g_sleep.load(std::memory_order_acquire)) return sleep(us);
  return g_unix->xSleep(g_unix, us);
}
int CurrentTime(sqlite3_vfs*, double* out) { return g_unix->xCurrentTime(g_unix, out); }
int GetLastError(sqlite3_vfs*, int n, char* out) { return g_unix->xGetLastError(g_unix, n, out); }
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  return g_unix->xCurrentTimeInt64(g_unix, out);
}

void Register() {
  g_unix = sqlite3_vfs_find("unix");
  if (g_unix == nullptr || g_unix->iVersion < 3) {
    g_unix = nullptr;
    return;
  }
  // The unix VFS opens the index inside its own map call, by name: its
  // `open` (and the `fchown` it gives what it opened) become ours, acting
  // only inside one of our VFSes' opens and maps (ScopedOpen).
  const auto sys_open = reinterpret_cast<OpenFn>(g_unix->xGetSystemCall(g_unix, "open"));
  const auto sys_fchown = reinterpret_cast<FchownFn>(g_unix->xGetSystemCall(g_unix, "fchown"));
  const auto sys_unlink = reinterpret_cast<UnlinkFn>(g_unix->xGetSystemCall(g_unix, "unlink"));
  g_open.store(sys_open, std::memory_order_release);
  g_fchown.store(sys_fchown, std::memory_order_release);
  g_unlink.store(sys_unlink, std::memory_order_release);
  if (sys_open == nullptr || sys_fchown == nullptr || sys_unlink == nullptr ||
      g_unix->xSetSystemCall(g_unix, "open", reinterpret_cast<sqlite3_syscall_ptr>(ScopedOpen)) !=
          SQLITE_OK ||
      g_unix->xSetSystemCall(g_unix, "fchown",
                             reinterpret_cast<sqlite3_syscall_ptr>(ScopedFchown)) != SQLITE_OK ||
      g_unix->xSetSystemCall(g_unix, "unlink",
                             reinterpret_cast<sqlite3_syscall_ptr>(ScopedUnlink)) != SQLITE_OK) {
    g_unix = nullptr;
    return;
  }
  g_methods = sqlite3_io_methods{};
  g_methods.iVersion = 3;
  g_methods.xClose = Close;
  g_methods.xRead = Read;
  g_methods.xWrite = Write;
  g_methods.xTruncate = Truncate;
  g_methods.xSync = Sync;
  g_methods.xFileSize = FileSize;
  g_methods.xLock = Lock;
  g_methods.xUnlock = Unlock;
  g_methods.xCheckReservedLock = CheckReservedLock;
  g_methods.xFileControl = FileControl;
  g_methods.xSectorSize = SectorSize;
  g_methods.xDeviceCharacteristics = DeviceCharacteristics;
  g_methods.xShmMap = ShmMap;
  g_methods.xShmLock = ShmLock;
  g_methods.xShmBarrier = ShmBarrier;
  g_methods.xShmUnmap = ShmUnmap;
  g_methods.xFetch = Fetch;
  g_methods.xUnfetch = Unfetch;
  g_vfs = sqlite3_vfs{};
  g_vfs.iVersion = 2;
  g_vfs.szOsFile = static_cast<int>(kRealOffset) + g_unix->szOsFile;
  g_vfs.mxPathname = g_unix->mxPathname;
  g_vfs.zName = "zb-guarded-index";
  g_vfs.xOpen = OpenGuarded;
  g_vfs.xDelete = Delete;
  g_vfs.xAccess = Access;
  g_vfs.xFullPathname = FullPathname;
  g_vfs.xDlOpen = DlOpen;
  g_vfs.xDlError = DlError;
  g_vfs.xDlSym = DlSym;
  g_vfs.xDlClose = DlClose;
  g_vfs.xRandomness = Randomness;
  g_vfs.xSleep = Sleep;
  g_vfs.xCurrentTime = CurrentTime;
  g_vfs.xGetLastError = GetLastError;
  g_vfs.xCurrentTimeInt64 = CurrentTimeInt64;
  // The unix VFS's own functions, which know their files by the file
  // objects they fill, not by the VFS they were opened through.
  // The plain VFS: the same layer, with nothing guarded.
  g_plain = g_vfs;
  g_plain.zName = "zb-store";
  g_plain.xOpen = OpenPlain;
  AddForkHandlers(nullptr, nullptr, ForgetRecordsInChild);
  sqlite3_vfs_register(&g_vfs, 0);
  sqlite3_vfs_register(&g_plain, 0);
}

}  // namespace

const char* GuardedIndexVfs() {
  static std::once_flag once;
  std::call_once(once, Register);
  return g_unix != nullptr ? g_vfs.zName : nullptr;
}

const char* MemoryImageVfs() {
  static const char* const name = sqlite3_vfs_find("memdb") != nullptr ? "memdb" : nullptr;
  return name;
}

const char* PlainStoreVfs() { return GuardedIndexVfs() != nullptr ? g_plain.zName : nullptr; }

void SetVfsSleep(int (*sleep)(int us)) { g_sleep.store(sleep, std::memory_order_release); }

bool TookOwnLogPastBound() { return std::exchange(t_past_bound, false); }

bool SetBesideLogBound(sqlite3* db, int64_t bytes) {
  return sqlite3_file_control(db, "main", kSetLogBound, &bytes) == SQLITE_OK;
}

bool IndexWasCut(sqlite3* db) {
  sqlite3_file* f = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK ||
      f == nullptr || f->pMethods != &g_methods)
    return false;
  // The record is this file's own while it maps the index: nobody else
  // changes this field.
  const IndexRecord* r = reinterpret_cast<GuardedFile*>(f)->record;
  return r != nullptr && r->cut.load(std::memory_order_acquire);
}

}  // namespace zb::os
