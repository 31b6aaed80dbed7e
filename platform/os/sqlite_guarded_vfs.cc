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

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>
#include <vector>

#include "platform/os/fork.h"
#include "platform/os/mapping_guard.h"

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

struct GuardedFile {
  sqlite3_file base;
  IndexRecord* record;  // set while this file has its index mapped
  sqlite3_file* real;   // the unix VFS's file, right behind this one
};

constexpr size_t kRealOffset = (sizeof(GuardedFile) + 15) & ~size_t{15};

sqlite3_vfs* g_unix = nullptr;
sqlite3_vfs g_vfs;
sqlite3_vfs g_plain;
std::atomic<int (*)(int)> g_sleep{nullptr};
sqlite3_io_methods g_methods;

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<GuardedFile*>(f)->real; }

int Close(sqlite3_file* f) {
  sqlite3_file* real = Real(f);
  return real->pMethods != nullptr ? real->pMethods->xClose(real) : SQLITE_OK;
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
int FileControl(sqlite3_file* f, int op, void* arg) {
  // The database file is never mapped: its owner could cut it under the
  // mapping too.
  if (op == SQLITE_FCNTL_MMAP_SIZE) {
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

int ShmMap(sqlite3_file* f, int index, int size, int extend, void volatile** out) {
  auto* g = reinterpret_cast<GuardedFile*>(f);
  *out = nullptr;
  if (Cut(f)) return SQLITE_IOERR_SHMMAP;
  // Checked before the unix VFS maps (it maps every region up to `index`
  // at once) or grows the file: whatever number the index or a rollback
  // claims.
  if (index < 0 || index >= kMaxGuardedIndexRegions) return SQLITE_CORRUPT;
  void volatile* region = nullptr;
  const int rc = g->real->pMethods->xShmMap(g->real, index, size, extend, &region);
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

// Pages are never handed out mapped: SQLite reads them instead.
int Fetch(sqlite3_file*, sqlite3_int64, int, void** out) {
  *out = nullptr;
  return SQLITE_OK;
}
int Unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) {
  return Real(f)->pMethods->xUnfetch(Real(f), at, p);
}

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* g = reinterpret_cast<GuardedFile*>(f);
  g->base.pMethods = nullptr;
  g->record = nullptr;
  g->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kRealOffset);
  g->real->pMethods = nullptr;
  const int rc = g_unix->xOpen(g_unix, name, g->real, flags, out_flags);
  // A file the unix VFS opened is closed through these methods, even when
  // the open failed after that.
  if (g->real->pMethods != nullptr) g->base.pMethods = &g_methods;
  return rc;
}

int Delete(sqlite3_vfs*, const char* name, int sync) { return g_unix->xDelete(g_unix, name, sync); }
int Access(sqlite3_vfs*, const char* name, int flags, int* out) {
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
  if (g_unix == nullptr || g_unix->iVersion < 2) return;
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
  g_vfs.xOpen = Open;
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
  g_plain = *g_unix;
  g_plain.pNext = nullptr;
  g_plain.zName = "zb-store";
  g_plain.xSleep = Sleep;
  AddForkHandlers(nullptr, nullptr, ForgetRecordsInChild);
  sqlite3_vfs_register(&g_vfs, 0);
  sqlite3_vfs_register(&g_plain, 0);
}

}  // namespace

const char* GuardedIndexVfs() {
  static std::once_flag once;
  std::call_once(once, Register);
  return g_unix != nullptr && g_unix->iVersion >= 2 ? g_vfs.zName : nullptr;
}

const char* PlainStoreVfs() { return GuardedIndexVfs() != nullptr ? g_plain.zName : nullptr; }

void SetVfsSleep(int (*sleep)(int us)) { g_sleep.store(sleep, std::memory_order_release); }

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
