#include "platform/os/kernel_object.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/os/cancel_guard.h"
#include "platform/os/error.h"
#include "platform/os/fork.h"
#include "platform/os/futex.h"
#include "platform/os/kernel_object_impl.h"
#include "platform/os/kernel_object_segment.h"
#include "platform/os/kernel_object_trust.h"
#include "platform/os/mapping_guard.h"
#include "platform/os/mutex.h"
#include "platform/os/scoped_handle.h"
#include "platform/os/system_log.h"

namespace zb::os {

using kobj::A;
using kobj::Segment;

namespace {

constexpr const char* kShmDir = "/dev/shm";

uint32_t Fail(uint32_t code) {
  SetLastError(code);
  return code;
}

uint32_t Ok() {
  SetLastError(ERROR_SUCCESS);
  return ERROR_SUCCESS;
}

// --- Process-wide table of named mappings ---------------------------------

struct MapKey {
  dev_t dev;
  ino_t ino;
  bool operator<(const MapKey& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

// The table of named mappings: one entry per object this process maps, so
// that every open of one object shares one mapping.
Mutex g_map_mu;
std::map<MapKey, KernelObjectImpl*>* g_map ZB_GUARDED_BY(g_map_mu) = nullptr;
std::vector<KernelObjectImpl*>* g_parked ZB_GUARDED_BY(g_map_mu) = nullptr;
std::atomic<int32_t> g_parked_count{0};

std::atomic<void (*)()> g_open_race_hook{nullptr};

// The fork handlers hold g_map_mu and the views' lock across fork(), taken in
// one callback and released in another: each is held for a few steps only,
// and a forked child finds both free. No other lock is taken by the named
// calls (the start-time and service-account caches take none).
void AtForkPrepare() ZB_NO_THREAD_SAFETY_ANALYSIS {
  g_map_mu.Lock();
  kobj::LockViewsForFork();
}
void AtForkParent() ZB_NO_THREAD_SAFETY_ANALYSIS {
  kobj::UnlockViewsForFork();
  g_map_mu.Unlock();
}
void AtForkChild() ZB_NO_THREAD_SAFETY_ANALYSIS {
  // The child's only thread holds nothing the parent's threads took: the
  // handles it inherited start with no holder here (the shared pair still
  // names the parent's holder, who releases it there). Its mappings stay in
  // its table, one per object as in any process: an open in the child
  // shares the inherited mapping and joins it with the child's own opener
  // entry (the ones it has are its parent's), and a join the parent had
  // under way is none of the child's. Parked mappings, held by nobody here
  // now, go at the next sweep.
  if (g_map != nullptr) {
    for (auto& [key, impl] : *g_map) {
      kobj::ForgetHoldersHere(impl);
      impl->joining.store(0, std::memory_order_relaxed);
      // Never taken for the child's own, even where its pid comes again.
      if (impl->pid != 0) impl->pid = KernelObjectImpl::kParentsEntry;
    }
  }
  if (g_parked != nullptr) {
    for (KernelObjectImpl* impl : *g_parked) kobj::ForgetHoldersHere(impl);
  }
  // The child's only thread is a thread of its own.
  kobj::ForgetSelfHolderWord();
  kobj::UnlockViewsForFork();
  g_map_mu.Unlock();
}

// Registered by the first create or open, before any mapping enters the table.
void EnsureForkHandlers() {
  static const bool added = AddForkHandlers(AtForkPrepare, AtForkParent, AtForkChild);
  (void)added;
}

std::map<MapKey, KernelObjectImpl*>& Map() ZB_REQUIRES(g_map_mu) {
  if (g_map == nullptr) {
    g_map = new std::map<MapKey, KernelObjectImpl*>();
    g_parked = new std::vector<KernelObjectImpl*>();
  }
  return *g_map;
}

// One more handle of a mapping in the table; a parked one is in use again.
void ShareLocked(KernelObjectImpl* impl) ZB_REQUIRES(g_map_mu) {
  ++impl->refs;
  if (impl->parked) {
    impl->parked = false;
    std::erase(*g_parked, impl);
    g_parked_count.fetch_sub(1);
  }
}

void Destroy(KernelObjectImpl* impl);
void Unref(KernelObjectImpl* impl);

// --- Segment set-up ---------------------------------------------------------

// Whether the name at `path` leads to the file `dev`/`ino` now: a segment's
// own header cannot say (others may write it).
bool NameLeadsTo(const std::string& path, dev_t dev, ino_t ino) {
  struct stat now;
  return lstat(path.c_str(), &now) == 0 && now.st_dev == dev && now.st_ino == ino;
}

// Removes the name of a segment whose users are all gone, unless it leads to
// another file by now (made under the name since): that one is not ours.
void RemoveNameOf(Segment* seg, const std::string& path, dev_t dev, ino_t ino) {
  A(seg->unlinked).store(1, std::memory_order_relaxed);
  if (NameLeadsTo(path, dev, ino)) unlink(path.c_str());
}

// The tie of a root-made object's file to the name it was made under: an
// extended attribute in the trusted namespace, which only a privileged
// process can set or read. A hard link another account makes shares it, so
// an alias under another name is told apart; the header, which every
// account allowed to open the file can write, cannot say.
constexpr const char* kTieAttribute = "trusted.solmira.name";

// Set once a tie could not be written although the capability was there (a
// user namespace's root has CAP_SYS_ADMIN there, but trusted attributes
// need it in the initial namespace): objects then keep the owner rule alone.
std::atomic<bool> g_ties_unwritable{false};

// Whether the calling thread makes and checks ties: root with the right to
// use trusted attributes (a container may withhold it; objects then keep the
// owner rule alone).
bool UsesTies() {
  if (geteuid() != 0 || g_ties_unwritable.load(std::memory_order_relaxed)) return false;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_SYS_ADMIN / 32].effective & (1u << (CAP_SYS_ADMIN % 32))) != 0;
}

enum class Tie { kMatches, kMissing, kOther };

Tie TieOf(int fd, const std::string& file) {
  char tie[256];
  const ssize_t n = fgetxattr(fd, kTieAttribute, tie, sizeof(tie));
  if (n < 0) return errno == ENODATA ? Tie::kMissing : Tie::kOther;
  return static_cast<size_t>(n) == file.size() && memcmp(tie, file.data(), file.size()) == 0
             ? Tie::kMatches
             : Tie::kOther;
}

struct InitParams {
  ObjectKind kind = ObjectKind::kNone;
  bool manual_reset = false;
  bool signalled = false;
  bool initial_owner = false;  // mutex: the creating thread holds it
  int32_t count = 0;
  int32_t maximum = 0;
  uint64_t data_size = 0;
  bool own_only = false;  // an existing object counts only when the caller made it
};

uint64_t RandomId() {
  uint64_t id = 0;
  if (getrandom(&id, sizeof(id), 0) != sizeof(id)) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    id = (static_cast<uint64_t>(ts.tv_sec) << 30) ^ static_cast<uint64_t>(ts.tv_nsec) ^
         (static_cast<uint64_t>(getpid()) << 48);
  }
  return id;
}

void InitSegment(Segment* seg, const InitParams& p, const std::string& name) {
  seg->version = kobj::kLayoutVersion;
  seg->kind = static_cast<uint8_t>(p.kind);
  seg->id = RandomId();
  seg->data_size = p.data_size;
  seg->data_offset = kobj::HeaderSize();
  seg->manual_reset = p.manual_reset ? 1 : 0;
  seg->signalled = p.signalled ? 1 : 0;
  seg->count = p.count;
  seg->maximum = p.maximum;
  seg->name_len = static_cast<uint32_t>(name.size());
  memcpy(seg->name, name.data(), name.size());
  // Taken before anyone else can see the object, so the creator's ownership
  // is never contested (NewImpl records it in this process).
  if (p.kind == ObjectKind::kMutex && p.initial_owner) seg->owner = kobj::SelfHolderWord();
}

size_t MapSize(uint64_t data_size) {
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return kobj::HeaderSize() + (data_size + page - 1) / page * page;
}

KernelObjectImpl* NewImpl(const InitParams& p, Segment* seg, size_t map_size) {
  auto* impl = new KernelObjectImpl();
  impl->kind = p.kind;
  impl->seg = seg;
  impl->map_size = map_size;
  impl->data_size = p.data_size;
  impl->pid = getpid();
  impl->owner_uid = static_cast<uint32_t>(geteuid());
  if (p.kind == ObjectKind::kMutex && p.initial_owner) {
    impl->holder.store(kobj::SelfHolderWord(), std::memory_order_relaxed);
    impl->holds = 1;
  }
  return impl;
}

uint32_t CreateUnnamed(const InitParams& p, KernelObjectImpl** out) {
  size_t size = MapSize(p.data_size);
  // The process's own: a forked child works on a copy. Shared memory stays
  // shared, as a read-only view maps its pages a second time, which Linux
  // does for shared mappings only. (The futex calls on these words name no
  // scope of their own: on private memory the kernel keys them per process.)
  const int sharing = p.kind == ObjectKind::kSharedMemory ? MAP_SHARED : MAP_PRIVATE;
  void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, sharing | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return Win32FromErrno(Errno(errno));
  ScopedMapping mapping(mem, size);
  auto* seg = static_cast<Segment*>(mem);
  InitSegment(seg, p, std::string());
  A(seg->magic).store(kobj::kMagic, std::memory_order_release);
  *out = NewImpl(p, seg, size);
  (void)mapping.release();
  return ERROR_SUCCESS;
}

enum class OpenResult { kOpened, kNotFound, kRetry, kError };

// Whether the segment is an object of `kind` made under `name` (two long
// names can share a file name): read once, as others may write it.
bool SegmentIs(Segment* seg, ObjectKind kind, const std::string& name) {
  const uint32_t name_len = kobj::Get(seg->name_len);
  return static_cast<ObjectKind>(kobj::Get(seg->kind)) == kind && name_len == name.size() &&
         memcmp(seg->name, name.data(), name.size()) == 0;
}

// The mapping of `key` in this process's table, shared by one more handle,
// or none (*impl null). *join tells the caller to add this process's opener
// entry for it: none has it yet and no other thread is adding it. Error 6
// for a mapping of another kind or name.
uint32_t ShareMappedLocked(const MapKey& key, ObjectKind kind, const std::string& name,
                           KernelObjectImpl** impl, bool* join) ZB_REQUIRES(g_map_mu) {
  *impl = nullptr;
  *join = false;
  auto& map = Map();
  auto it = map.find(key);
  if (it == map.end()) return ERROR_SUCCESS;
  KernelObjectImpl* found = it->second;
  if (found->kind != kind || found->name != name) return ERROR_INVALID_HANDLE;
  ShareLocked(found);
  if (found->pid != getpid() && found->joining.load(std::memory_order_relaxed) == 0) {
    found->joining.store(1, std::memory_order_relaxed);
    *join = true;
  }
  *impl = found;
  return ERROR_SUCCESS;
}

// Adds this process's opener entry for a mapping in its table (*entry), once
// the object is found to live on under the name. kRetry when its name leads
// elsewhere by now or its users are all gone.
OpenResult Join(KernelObjectImpl* impl, const std::string& path, uint64_t* entry, uint32_t* error) {
  Segment* seg = impl->seg;
  if (const uint32_t locked = kobj::LockSegment(seg); locked != ERROR_SUCCESS) {
    *error = locked;
    return OpenResult::kError;
  }
  const auto dev = static_cast<dev_t>(impl->dev);
  const auto ino = static_cast<ino_t>(impl->ino);
  // Its last user may have removed the name between the open and the lock.
  if (!NameLeadsTo(path, dev, ino)) {
    kobj::UnlockSegment(seg);
    return OpenResult::kRetry;
  }
  // Everybody who had it died: the object is gone, as it would be once its
  // last handle closed. Not for a forked child's inherited mapping: its
  // handles are users too.
  if (kobj::PruneOpeners(seg) == 0 && impl->pid != KernelObjectImpl::kParentsEntry) {
    RemoveNameOf(seg, path, dev, ino);
    kobj::UnlockSegment(seg);
    return OpenResult::kRetry;
  }
  uint32_t code = ERROR_SUCCESS;
  if (!SegmentIs(seg, impl->kind, impl->name)) {
    code = ERROR_INVALID_HANDLE;
  } else if ((*entry = kobj::AddOpener(seg)) == 0) {
    code = ERROR_TOO_MANY_OPEN_FILES;
  }
  kobj::UnlockSegment(seg);
  if (code != ERROR_SUCCESS) {
    *error = code;
    return OpenResult::kError;
  }
  return OpenResult::kOpened;
}

// Finishes an open that shares (or made) a mapping in the table: the thread
// told to join adds the entry, the others wait for it. A mapping that could
// not be joined loses this open's handle, and the open goes on as the join
// ended (another round looks again).
OpenResult JoinOrWait(KernelObjectImpl* impl, bool join, const std::string& path,
                      KernelObjectImpl** out, uint32_t* error) {
  OpenResult r = OpenResult::kOpened;
  uint32_t* word = FutexWordOf(&impl->joining);
  if (join) {
    uint64_t entry = 0;
    r = Join(impl, path, &entry, error);
    {
      MutexHold guard(&g_map_mu);
      if (r == OpenResult::kOpened) {
        impl->pid = getpid();
        impl->entry = entry;
      }
      impl->joining.store(0, std::memory_order_relaxed);
    }
    FutexWake(word, INT32_MAX, FutexScope::kPrivate);
  } else {
    while (impl->joining.load(std::memory_order_relaxed) != 0) {
      FutexWait(word, 1, FutexScope::kPrivate);
    }
    MutexHold guard(&g_map_mu);
    if (impl->pid != getpid()) r = OpenResult::kRetry;
  }
  if (r != OpenResult::kOpened) {
    Unref(impl);
    return r;
  }
  *out = impl;
  return OpenResult::kOpened;
}

// Opens and joins an existing segment. On kError `*error` says why.
OpenResult OpenExisting(const std::string& file, const std::string& name, ObjectKind kind,
                        bool global, bool own_only, KernelObjectImpl** out, uint32_t* error) {
  std::string path = std::string(kShmDir) + "/" + file;
  // The folder is shared: whatever another account put under the name is
  // typed before use, and neither a FIFO nor a terminal may hold the open.
  ScopedFd fd(open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    int err = errno;
    if (err == ENOENT) return OpenResult::kNotFound;
    *error = Win32FromErrno(Errno(err));
    return OpenResult::kError;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<size_t>(st.st_size) < kobj::HeaderSize()) {
    *error = ERROR_INVALID_HANDLE;
    return OpenResult::kError;
  }
  // Judged on every open, before anything of the file is mapped: the
  // caller's effective user may differ from the one that mapped it first (a
  // thread impersonating).
  if (const uint32_t refused = kobj::MayUse(global, static_cast<uint32_t>(st.st_uid), own_only);
      refused != ERROR_SUCCESS) {
    // What a dead stranger left behind is gone as for anyone else.
    struct stat now;
    if (kobj::NoLiveOpenerInFile(fd.get()) && lstat(path.c_str(), &now) == 0 &&
        now.st_dev == st.st_dev && now.st_ino == st.st_ino && unlink(path.c_str()) == 0) {
      return OpenResult::kRetry;
    }
    *error = refused;
    return OpenResult::kError;
  }

  // A file left by a build of another layout: reclaimed once no process
  // maps it (its opener table cannot be read here), else refused by name.
  if (uint32_t head[2] = {0, 0};
      pread(fd.get(), head, sizeof(head), 0) == static_cast<ssize_t>(sizeof(head)) &&
      head[0] == kobj::kMagic && static_cast<uint16_t>(head[1]) != kobj::kLayoutVersion) {
    if (kobj::NoProcessMaps(st.st_dev, st.st_ino) && NameLeadsTo(path, st.st_dev, st.st_ino) &&
        unlink(path.c_str()) == 0) {
      return OpenResult::kRetry;
    }
    kobj::RefuseFile(path);
    *error = ERROR_INVALID_HANDLE;
    return OpenResult::kError;
  }

  // An object of root or the service account has one name: a second link
  // is an alias another account made (a hard link needs no right on the
  // file's contents) and is refused while the object has users, tie or no
  // tie. Root's object where ties are kept must also carry the name it was
  // made under, or none (made where ties were not kept); one that names
  // another is refused the same way. Without users, either name is free
  // again. Checked before the table of this process's mappings, which knows
  // files, not names.
  const bool aliased = st.st_nlink > 1 && kobj::IsRootOrService(static_cast<uint32_t>(st.st_uid));
  const bool mistied = st.st_uid == 0 && UsesTies() && TieOf(fd.get(), file) == Tie::kOther;
  if (aliased || mistied) {
    if (kobj::NoLiveOpenerInFile(fd.get()) && NameLeadsTo(path, st.st_dev, st.st_ino) &&
        unlink(path.c_str()) == 0) {
      return OpenResult::kRetry;
    }
    kobj::RefuseFile(path);
    *error = ERROR_ACCESS_DENIED;
    return OpenResult::kError;
  }

  const MapKey key{st.st_dev, st.st_ino};
  // Already mapped in this process: share that mapping.
  {
    KernelObjectImpl* impl = nullptr;
    bool join = false;
    {
      MutexHold guard(&g_map_mu);
      if (const uint32_t code = ShareMappedLocked(key, kind, name, &impl, &join);
          code != ERROR_SUCCESS) {
        *error = code;
        return OpenResult::kError;
      }
    }
    if (impl != nullptr) return JoinOrWait(impl, join, path, out, error);
  }

  size_t size = static_cast<size_t>(st.st_size);
  void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  int map_err = errno;
  fd.reset();
  if (mem == MAP_FAILED) {
    *error = Win32FromErrno(Errno(map_err));
    return OpenResult::kError;
  }
  ScopedMapping mapping(mem, size);
  MappingGuardHold fault_guard(mem, size, true);
  if (!fault_guard.ok()) {
    // Unguarded, a cut file would end this process.
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return OpenResult::kError;
  }
  auto* seg = static_cast<Segment*>(mem);
  // Others can write the header at any time: what this process relies on
  // is read once, here, and kept in its own mapping's record.
  const uint64_t data_size = A(seg->data_size).load(std::memory_order_relaxed);
  if (A(seg->magic).load(std::memory_order_acquire) != kobj::kMagic ||
      seg->version != kobj::kLayoutVersion ||
      A(seg->data_offset).load(std::memory_order_relaxed) != kobj::HeaderSize() ||
      data_size > size - kobj::HeaderSize() || kobj::Get(seg->opener_high) > kobj::kMaxOpeners) {
    // Not ours, or damaged: trust nothing in it.
    *error = ERROR_INVALID_HANDLE;
    return OpenResult::kError;
  }
  // Another kind, or another long name with the same hash: not this one's.
  // Asked before the mapping enters the table, so a thread that opens the
  // object as what it is never finds a mapping of the wrong kind there (the
  // join asks again under the lock).
  if (!SegmentIs(seg, kind, name)) {
    *error = ERROR_INVALID_HANDLE;
    return OpenResult::kError;
  }

  (void)mapping.release();
  fault_guard.release();
  auto* impl = new KernelObjectImpl();
  impl->kind = kind;
  impl->named = true;
  impl->dev = st.st_dev;
  impl->ino = st.st_ino;
  impl->owner_uid = static_cast<uint32_t>(st.st_uid);
  impl->name = name;
  impl->file = file;
  impl->seg = seg;
  impl->map_size = size;
  impl->data_size = data_size;
  impl->joining.store(1, std::memory_order_relaxed);
  if (auto* hook = g_open_race_hook.load(std::memory_order_relaxed)) hook();
  // Another thread may have mapped the object meanwhile: one mapping per
  // object, so the later one gives its own back (it has no opener entry
  // yet) and shares the first.
  KernelObjectImpl* first = nullptr;
  bool join = true;
  uint32_t code = ERROR_SUCCESS;
  {
    MutexHold guard(&g_map_mu);
    auto [it, fresh] = Map().try_emplace(key, impl);
    if (!fresh) code = ShareMappedLocked(key, kind, name, &first, &join);
  }
  if (first != nullptr || code != ERROR_SUCCESS) {
    Destroy(impl);
    if (code != ERROR_SUCCESS) {
      *error = code;
      return OpenResult::kError;
    }
    impl = first;
  }
  return JoinOrWait(impl, join, path, out, error);
}

// Builds a segment under no name and links it in. kRetry when the name was
// taken meanwhile.
OpenResult BuildNamed(const std::string& file, const std::string& name, const InitParams& p,
                      uint32_t mode, KernelObjectImpl** out, uint32_t* error) {
  ScopedFd dirfd(open(kShmDir, O_DIRECTORY | O_RDONLY | O_CLOEXEC));
  if (!dirfd.valid()) {
    *error = Win32FromErrno(Errno(errno));
    return OpenResult::kError;
  }
  const mode_t perm = static_cast<mode_t>(mode & 0777);
  ScopedFd fd(openat(dirfd.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, perm));
  if (!fd.valid()) {
    *error = Win32FromErrno(Errno(errno));
    return OpenResult::kError;
  }
  size_t size = MapSize(p.data_size);
  void* mem = MAP_FAILED;
  // The umask must not narrow the mode the caller asked for.
  if (fchmod(fd.get(), perm) != 0 || ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
    *error = Win32FromErrno(Errno(errno));
    return OpenResult::kError;
  }
  // Every page is taken now, as Windows commits a mapping when it is made: a
  // page first touched on a full /dev/shm would fault, and the object would
  // go on as this process's private memory, shared with nobody.
  int taken;
  do {
    taken = fallocate(fd.get(), 0, 0, static_cast<off_t>(size));
  } while (taken != 0 && errno == EINTR);
  if (taken != 0 && errno != EOPNOTSUPP) {
    *error = errno == ENOSPC ? ERROR_NOT_ENOUGH_MEMORY : Win32FromErrno(Errno(errno));
    return OpenResult::kError;
  }
  if ((mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0)) == MAP_FAILED) {
    *error = Win32FromErrno(Errno(errno));
    return OpenResult::kError;
  }
  ScopedMapping mapping(mem, size);
  MappingGuardHold fault_guard(mem, size, true);
  if (!fault_guard.ok()) {
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return OpenResult::kError;
  }
  if (UsesTies() &&
      fsetxattr(fd.get(), kTieAttribute, file.data(), file.size(), XATTR_CREATE) != 0) {
    const int err = errno;
    if (err != EPERM && err != ENOTSUP) {
      *error = Win32FromErrno(Errno(err));
      return OpenResult::kError;
    }
    if (!g_ties_unwritable.exchange(true)) {
      WriteSystemLog(SystemLogPriority::kWarning,
                     "named objects: trusted attributes cannot be written here; root's objects "
                     "keep the owner and link rules alone");
    }
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) {
    *error = Win32FromErrno(Errno(errno));
    return OpenResult::kError;
  }
  auto* seg = static_cast<Segment*>(mem);
  InitSegment(seg, p, name);
  const uint64_t entry = kobj::AddOpener(seg);
  A(seg->magic).store(kobj::kMagic, std::memory_order_release);
  auto* impl = NewImpl(p, seg, size);
  impl->named = true;
  impl->entry = entry;
  impl->dev = st.st_dev;
  impl->ino = st.st_ino;
  impl->owner_uid = static_cast<uint32_t>(st.st_uid);
  impl->name = name;
  impl->file = file;
  // In this process's table before the name exists: a thread that opens
  // the name once it is linked shares this mapping, never makes a second.
  const MapKey key{st.st_dev, st.st_ino};
  {
    MutexHold guard(&g_map_mu);
    Map()[key] = impl;
  }

  int rc = linkat(fd.get(), "", dirfd.get(), file.c_str(), AT_EMPTY_PATH);
  if (rc != 0 && errno != EEXIST) {
    // AT_EMPTY_PATH needs CAP_DAC_READ_SEARCH; /proc works for everyone.
    char proc[64];
    snprintf(proc, sizeof(proc), "/proc/self/fd/%d", fd.get());
    rc = linkat(AT_FDCWD, proc, dirfd.get(), file.c_str(), AT_SYMLINK_FOLLOW);
  }
  const int link_err = errno;
  fd.reset();
  dirfd.reset();
  if (rc != 0) {
    {
      MutexHold guard(&g_map_mu);
      auto& map = Map();
      if (auto it = map.find(key); it != map.end() && it->second == impl) map.erase(it);
    }
    delete impl;  // the mapping goes with its owners here
    if (link_err == EEXIST) return OpenResult::kRetry;
    *error = Win32FromErrno(Errno(link_err));
    return OpenResult::kError;
  }
  (void)mapping.release();
  fault_guard.release();
  *out = impl;
  return OpenResult::kOpened;
}

// True while a live thread of this process holds the mutex.
bool HeldHere(KernelObjectImpl* impl) {
  return impl->kind == ObjectKind::kMutex && kobj::MutexHeldHere(impl);
}

// Leaves the opener table, removes the name when nobody is left, unmaps.
void Destroy(KernelObjectImpl* impl) {
  // A lock held for ever by whoever wrote the segment costs this process
  // its entry in the table, not its close.
  if (impl->named && impl->pid == getpid() && kobj::LockSegment(impl->seg) == ERROR_SUCCESS) {
    Segment* seg = impl->seg;
    kobj::RemoveOpener(seg, impl->entry);
    if (kobj::PruneOpeners(seg) == 0) {
      RemoveNameOf(seg, std::string(kShmDir) + "/" + impl->file, static_cast<dev_t>(impl->dev),
                   static_cast<ino_t>(impl->ino));
    }
    kobj::UnlockSegment(seg);
  }
  if (impl->named) UnguardMapping(impl->seg);
  munmap(impl->seg, impl->map_size);
  delete impl;
}

// Ends parked mappings whose hold has ended.
void SweepParked() {
  if (g_parked_count.load() == 0) return;
  std::vector<KernelObjectImpl*> done;
  {
    MutexHold guard(&g_map_mu);
    Map();
    for (auto it = g_parked->begin(); it != g_parked->end();) {
      KernelObjectImpl* impl = *it;
      if (HeldHere(impl)) {
        ++it;
        continue;
      }
      if (impl->named) {
        auto m = g_map->find(MapKey{impl->dev, impl->ino});
        if (m != g_map->end() && m->second == impl) g_map->erase(m);
      }
      done.push_back(impl);
      it = g_parked->erase(it);
      g_parked_count.fetch_sub(1);
    }
  }
  for (KernelObjectImpl* impl : done) Destroy(impl);
}

void Ref(KernelObjectImpl* impl) {
  MutexHold guard(&g_map_mu);
  ++impl->refs;
}

void Unref(KernelObjectImpl* impl) {
  {
    MutexHold guard(&g_map_mu);
    if (--impl->refs != 0) return;
    if (HeldHere(impl)) {
      impl->parked = true;
      Map();
      g_parked->push_back(impl);
      g_parked_count.fetch_add(1);
      return;
    }
    if (impl->named) {
      auto& map = Map();
      auto it = map.find(MapKey{impl->dev, impl->ino});
      if (it != map.end() && it->second == impl) map.erase(it);
    }
  }
  Destroy(impl);
  SweepParked();
}

// Where a named object lives: whether its name is global, the name without
// its prefix and the segment's file.
struct NamedSegment {
  bool global = false;
  std::string stripped;
  std::string file;
};

// The segment of `name` for a create or an open. ERROR_SUCCESS or the error
// to fail with.
uint32_t SegmentOf(const char* name, NamedSegment* out) {
  out->global = kobj::IsGlobalName(name);
  if (const uint32_t code = kobj::SegmentFileName(name, &out->stripped, &out->file);
      code != ERROR_SUCCESS) {
    return code;
  }
  // Every opener entry carries this process's start time, and an entry
  // without one counts as dead to others: a call that cannot learn it fails
  // (the next one reads again).
  errno = 0;
  if (kobj::SelfStartTicks() == 0) {
    return errno != 0 ? Win32FromErrno(Errno(errno)) : ERROR_INVALID_DATA;
  }
  return ERROR_SUCCESS;
}

// A semaphore's count within its maximum; shared memory of 1 byte to 1 TiB.
bool ParamsValid(const InitParams& p) {
  switch (p.kind) {
    case ObjectKind::kSemaphore:
      return p.maximum > 0 && p.count >= 0 && p.count <= p.maximum;
    case ObjectKind::kSharedMemory:
      return p.data_size != 0 && p.data_size <= (uint64_t{1} << 40);
    default:
      return true;
  }
}

// Create and Open run whole, terminates held off: one ended between a
// segment's open and its owner would leave the descriptors open. Each
// forgets an earlier refusal before it checks anything.
uint32_t Create(const char* name, const InitParams& p, uint32_t mode, Handle* out, bool* existed) {
  const CancelGuard no_terminate;
  EnsureForkHandlers();
  kobj::ClearRefusedOwner();
  if (existed != nullptr) *existed = false;
  if (out == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  out->Close();
  if (!ParamsValid(p)) return Fail(ERROR_INVALID_PARAMETER);
  KernelObjectImpl* impl = nullptr;
  if (name == nullptr || *name == '\0') {
    uint32_t code = CreateUnnamed(p, &impl);
    if (code != ERROR_SUCCESS) return Fail(code);
    *out = Handle(impl);
    return Ok();
  }
  NamedSegment segment;
  if (const uint32_t code = SegmentOf(name, &segment); code != ERROR_SUCCESS) return Fail(code);
  const auto& [global, stripped, file] = segment;
  // Each round either finishes or finds the name changed under it; a few
  // hundred rounds only pass under a storm of creators and closers.
  for (int round = 0; round < 1000; ++round) {
    uint32_t error = ERROR_SUCCESS;
    OpenResult r = OpenExisting(file, stripped, p.kind, global, p.own_only, &impl, &error);
    if (r == OpenResult::kOpened) {
      *out = Handle(impl);
      if (existed != nullptr) *existed = true;
      SetLastError(ERROR_ALREADY_EXISTS);
      return ERROR_SUCCESS;
    }
    if (r == OpenResult::kError) return Fail(error);
    if (r == OpenResult::kRetry) continue;
    if (const uint32_t refused = kobj::MayCreate(global); refused != ERROR_SUCCESS) {
      return Fail(refused);
    }
    r = BuildNamed(file, stripped, p, mode, &impl, &error);
    if (r == OpenResult::kOpened) {
      *out = Handle(impl);
      return Ok();
    }
    if (r == OpenResult::kError) return Fail(error);
  }
  return Fail(ERROR_BUSY);
}

uint32_t Open(const char* name, ObjectKind kind, Handle* out) {
  const CancelGuard no_terminate;
  EnsureForkHandlers();
  kobj::ClearRefusedOwner();
  if (out == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  out->Close();
  if (name == nullptr || *name == '\0') return Fail(ERROR_INVALID_PARAMETER);
  NamedSegment segment;
  if (const uint32_t code = SegmentOf(name, &segment); code != ERROR_SUCCESS) return Fail(code);
  const auto& [global, stripped, file] = segment;
  for (int round = 0; round < 1000; ++round) {
    KernelObjectImpl* impl = nullptr;
    uint32_t error = ERROR_SUCCESS;
    OpenResult r = OpenExisting(file, stripped, kind, global, false, &impl, &error);
    if (r == OpenResult::kOpened) {
      *out = Handle(impl);
      return Ok();
    }
    if (r == OpenResult::kNotFound) return Fail(ERROR_FILE_NOT_FOUND);
    if (r == OpenResult::kError) return Fail(error);
  }
  return Fail(ERROR_FILE_NOT_FOUND);
}

KernelObjectImpl* Checked(const Handle& h, ObjectKind kind) {
  KernelObjectImpl* impl = h.impl();
  if (impl == nullptr || impl->kind != kind) return nullptr;
  return impl;
}

}  // namespace

void EnsureKernelObjectForkHandlers() { EnsureForkHandlers(); }

void kobj::SetOpenRaceHookForTesting(void (*hook)()) {
  g_open_race_hook.store(hook, std::memory_order_relaxed);
}

// --- Handle -------------------------------------------------------------------

Handle::Handle() = default;

Handle::~Handle() { Close(); }

Handle::Handle(Handle&& other) noexcept : impl_(std::exchange(other.impl_, nullptr)) {}

Handle& Handle::operator=(Handle&& other) noexcept {
  if (this != &other) {
    Close();
    impl_ = std::exchange(other.impl_, nullptr);
  }
  return *this;
}

uint32_t Handle::Duplicate(Handle* out) const {
  if (out == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (impl_ == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (out == this) return Ok();
  out->Close();
  Ref(impl_);
  out->impl_ = impl_;
  return Ok();
}

ObjectKind Handle::kind() const { return impl_ == nullptr ? ObjectKind::kNone : impl_->kind; }

std::string Handle::name() const { return impl_ == nullptr ? std::string() : impl_->name; }

void Handle::Close() {
  if (impl_ != nullptr) Unref(std::exchange(impl_, nullptr));
}

// --- Mutex --------------------------------------------------------------------

uint32_t CreateMutexObject(const char* name, bool initial_owner, uint32_t mode, Handle* out,
                           bool* existed) {
  // As on Windows, the initial ownership is only for the creator: an existing
  // mutex is opened, not taken.
  InitParams p;
  p.kind = ObjectKind::kMutex;
  p.initial_owner = initial_owner;
  return Create(name, p, mode, out, existed);
}

uint32_t OpenMutexObject(const char* name, Handle* out) {
  return Open(name, ObjectKind::kMutex, out);
}

uint32_t GetObjectOwner(const Handle& object, uint32_t* uid) {
  KernelObjectImpl* impl = object.impl();
  if (impl == nullptr || uid == nullptr) return Fail(ERROR_INVALID_HANDLE);
  *uid = impl->owner_uid;
  return Ok();
}

uint32_t ReleaseMutexObject(const Handle& mutex) {
  KernelObjectImpl* impl = Checked(mutex, ObjectKind::kMutex);
  if (impl == nullptr) return Fail(ERROR_INVALID_HANDLE);
  Segment* seg = impl->seg;
  // The owner word changes by compare and swap alone: no segment lock.
  if (A(seg->magic).load(std::memory_order_relaxed) != kobj::kMagic) {
    return Fail(ERROR_INVALID_HANDLE);
  }
  bool freed = false;
  if (!kobj::GiveBackMutex(impl, &freed)) return Fail(ERROR_NOT_OWNER);
  if (freed) {
    // Only a sleeper that said so is woken (see Segment::contended).
    if (A(seg->contended).load(std::memory_order_seq_cst) != 0 &&
        A(seg->contended).exchange(0, std::memory_order_seq_cst) != 0) {
      kobj::Bump(seg, 1);
    }
    SweepParked();
  }
  return Ok();
}

// --- Event --------------------------------------------------------------------

namespace {

InitParams EventParams(bool manual_reset, bool initial_state) {
  InitParams p;
  p.kind = ObjectKind::kEvent;
  p.manual_reset = manual_reset;
  p.signalled = initial_state;
  return p;
}

}  // namespace

uint32_t CreateEventObject(const char* name, bool manual_reset, bool initial_state, uint32_t mode,
                           Handle* out, bool* existed) {
  return Create(name, EventParams(manual_reset, initial_state), mode, out, existed);
}

uint32_t CreateOwnEventObject(const char* name, bool manual_reset, bool initial_state,
                              uint32_t mode, Handle* out, bool* existed) {
  InitParams p = EventParams(manual_reset, initial_state);
  p.own_only = true;
  return Create(name, p, mode, out, existed);
}

uint32_t OpenEventObject(const char* name, Handle* out) {
  return Open(name, ObjectKind::kEvent, out);
}

uint32_t SetEventObject(const Handle& event) {
  KernelObjectImpl* impl = Checked(event, ObjectKind::kEvent);
  if (impl == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (const uint32_t locked = kobj::LockSegment(impl->seg); locked != ERROR_SUCCESS) {
    return Fail(locked);
  }
  kobj::Put(impl->seg->signalled, 1);
  kobj::UnlockSegment(impl->seg);
  kobj::Bump(impl->seg);
  return Ok();
}

uint32_t ResetEventObject(const Handle& event) {
  KernelObjectImpl* impl = Checked(event, ObjectKind::kEvent);
  if (impl == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (const uint32_t locked = kobj::LockSegment(impl->seg); locked != ERROR_SUCCESS) {
    return Fail(locked);
  }
  kobj::Put(impl->seg->signalled, 0);
  kobj::UnlockSegment(impl->seg);
  return Ok();
}

// --- Semaphore ----------------------------------------------------------------

uint32_t CreateSemaphoreObject(const char* name, int32_t initial, int32_t maximum, uint32_t mode,
                               Handle* out, bool* existed) {
  InitParams p;
  p.kind = ObjectKind::kSemaphore;
  p.count = initial;
  p.maximum = maximum;
  return Create(name, p, mode, out, existed);
}

uint32_t OpenSemaphoreObject(const char* name, Handle* out) {
  return Open(name, ObjectKind::kSemaphore, out);
}

uint32_t ReleaseSemaphoreObject(const Handle& semaphore, int32_t count, int32_t* previous) {
  KernelObjectImpl* impl = Checked(semaphore, ObjectKind::kSemaphore);
  if (impl == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (count <= 0) return Fail(ERROR_INVALID_PARAMETER);
  Segment* seg = impl->seg;
  if (const uint32_t locked = kobj::LockSegment(seg); locked != ERROR_SUCCESS) return Fail(locked);
  const int32_t before = kobj::SemaphoreCount(seg);
  if (before < 0) {
    kobj::UnlockSegment(seg);
    return Fail(ERROR_INVALID_HANDLE);
  }
  bool over = static_cast<int64_t>(before) + count > kobj::Get(seg->maximum);
  if (!over) {
    kobj::Put(seg->count, before + count);
    kobj::ForgetLockHolder(seg);
  }
  kobj::UnlockSegment(seg);
  if (over) return Fail(ERROR_TOO_MANY_POSTS);
  if (previous != nullptr) *previous = before;
  kobj::Bump(seg);
  return Ok();
}

// --- Shared memory ------------------------------------------------------------

uint32_t CreateSharedMemory(const char* name, uint64_t size, uint32_t mode, Handle* out,
                            bool* existed) {
  InitParams p;
  p.kind = ObjectKind::kSharedMemory;
  p.data_size = size;
  return Create(name, p, mode, out, existed);
}

uint32_t OpenSharedMemory(const char* name, Handle* out) {
  return Open(name, ObjectKind::kSharedMemory, out);
}

void* SharedMemoryAddress(const Handle& memory) {
  KernelObjectImpl* impl = Checked(memory, ObjectKind::kSharedMemory);
  if (impl == nullptr) return nullptr;
  return reinterpret_cast<char*>(impl->seg) + kobj::HeaderSize();
}

bool SharedMemoryIntact(const Handle& memory) {
  KernelObjectImpl* impl = Checked(memory, ObjectKind::kSharedMemory);
  // A cut file reads as zeros from the first touch on (mapping_guard.h).
  if (impl == nullptr || A(impl->seg->magic).load(std::memory_order_acquire) != kobj::kMagic) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return true;
}

uint64_t SharedMemorySize(const Handle& memory) {
  KernelObjectImpl* impl = Checked(memory, ObjectKind::kSharedMemory);
  return impl == nullptr ? 0 : impl->data_size;
}

}  // namespace zb::os
