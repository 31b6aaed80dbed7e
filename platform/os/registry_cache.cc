#include "platform/os/registry_cache_internal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/os/file.h"
#include "platform/os/fork.h"
#include "platform/os/mutex.h"
#include "platform/os/registry_store.h"
#include "platform/os/registry_way_watch.h"
#include "platform/os/scoped_handle.h"
#include "platform/os/settings.h"
#include "platform/os/sqlite_beside_files.h"
#include "platform/os/system_log.h"
#include "platform/os/winerror.h"

namespace zb::os::regcache {
namespace {

constexpr size_t kShards = 16;
constexpr int64_t kCheckPeriodNs = 1'000'000'000;
// Bookkeeping of one entry beyond its key and bytes (node, links, map slot).
constexpr size_t kEntryOverhead = 128;
constexpr uint64_t kDefaultBound = 16u << 20;
// More than any settings store needs; a larger bound is taken as this.
constexpr uint64_t kMaxBound = uint64_t{1} << 30;
// How often a reader without SQLite's header looks for it again.
constexpr int64_t kAttachPeriodNs = 20'000'000;

// What the once-per-second check compares: the file's identity, size and
// times, its log's, and SQLite's data version.
struct Fingerprint {
  uint64_t dev = 0, ino = 0;
  int64_t size = -1, mtime_ns = 0, ctime_ns = 0;
  int64_t wal_size = -1, wal_mtime_ns = 0, wal_ctime_ns = 0;
  uint64_t shm_dev = 0, shm_ino = 0;
  int64_t data_version = -1;
  bool operator==(const Fingerprint&) const = default;
};

int64_t Nanos(const struct timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

// The vDSO answers this without entering the kernel.
int64_t CoarseNowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return Nanos(ts);
}

}  // namespace

struct OpenIndex {
  uint64_t dev, ino;
  int fd;
  const uint32_t* header;  // its first page once mapped, else null
  bool held = false;       // see HoldIndex
};

struct Hive {
  std::string file;
  // The first page of SQLite's shared index of the file ("<real path>-shm"),
  // mapped read-only; null while there is none we trust. A page once
  // published is never unmapped: a reader on another thread may be reading it
  // (at exit too), and the file's first page always stays backed (SQLite cuts
  // the index to 3 bytes, never 0, when it rebuilds it). An index removed
  // gives its page back (see RetireIndexes): zeros (no stamp) until a later
  // index of the same hive is mapped at the same address.
  std::atomic<const uint32_t*> header{nullptr};
  // Only the thread that set `attaching` touches these.
  std::atomic<bool> attaching{false};
  // The file's folder as its last attach found it, and who may write the
  // file: what stands beside it is looked at there, and opened through the
  // judgement the store's VFS makes (sqlite_beside_files.h).
  BesideOwner beside;
  std::vector<OpenIndex> indexes;            // see IndexDescriptor
  std::vector<const uint32_t*> spare_pages;  // pages of removed indexes
  std::atomic<int64_t> next_attach_ns{0};
  // Bumped when the check sees a change behind the library's back, or the
  // header was mapped afresh.
  std::atomic<uint64_t> gen{0};
  std::atomic<int64_t> next_check_ns{0};
  // The same on the time-stamp counter, which a hit reads anyway (0: go by
  // the coarse clock). A hit goes by the coarse clock also while
  // `next_check_ns` is 0 (a check asked for at once).
  std::atomic<uint64_t> next_check_ticks{0};
  std::atomic<bool> checking{false};
  // Only the thread that set `checking` touches these.
  Fingerprint seen;
  sqlite3* version_db = nullptr;
  uint64_t version_ino = 0;
  // Set by the first read of the process: see Warm.
  std::atomic<bool> warm{false};

  // While the index is mapped, a connection of the process's own holds the
  // file (`keeper`, see OpenKeeper): no last closer elsewhere then removes
  // the log and index, which needs the file to itself, so the mapped header
  // stays the one every writer commits through. A store nobody has open has
  // no index: a process that may write the file makes it through the keeper;
  // any other watches the file and its folder (`quiet_fd`, inotify): every
  // writer makes or writes the log, or writes the file, before its call
  // returns, and the kernel queues the event before that, so a read that
  // finds no event pending finds the file as its answers were filled.
  // Only the thread that set `attaching` changes these; the descriptor is
  // never closed (a reader may be asking it), only made again after a fork.
  sqlite3* keeper = nullptr;
  uint64_t keeper_dev = 0, keeper_ino = 0;  // the index it holds
  std::atomic<int> quiet_fd{-1};
  int quiet_file_wd = -1;
  int quiet_folder_wd = -1;
  std::string quiet_base;  // its own name in its folder
  // The way to the file, watched on every road that answers from memory:
  // each folder looked up while the name is resolved, with the name looked
  // up in it. Any of those names made, removed or renamed (the folder
  // restored, a parent renamed, a link turned, the file replaced) may lead
  // the name to another file: every answer retires, the keeper and mapping
  // go, and the way is watched afresh. On the mapped road the file's log and
  // index names are steps too: removed or replaced by hand, the mapped index
  // is no longer the one writers commit through. On the quiet road the way
  // is watched on `quiet_fd` (`way` lists its watches), which each hit asks
  // anyway; on the mapped road by the process's way watcher, which disarms
  // `way_word` (see registry_way_watch.h), so a hit makes no system call.
  struct Step {
    int wd;
    std::string name;
  };
  std::vector<Step> way;
  way::Word way_word{0};
  bool way_on_watcher = false;  // by the thread that set `attaching`
  // The mapped road's way is on `quiet_fd`, asked per hit: no watcher
  // thread could take it.
  std::atomic<bool> way_polled{false};
  // Set while the watch is the road to go by (no trusted index mapped).
  std::atomic<bool> quiet_armed{false};
  // Set while a thread takes events off the watch: nobody answers from
  // memory until it has retired what they name.
  std::atomic<bool> draining{false};
  // Set while the file has a log whose index somebody holds (see LogInUse):
  // a commit then becomes visible when its writer rewrites the mapped index,
  // which no event shows (the log's own events come before it), so the watch
  // vouches for nothing.
  std::atomic<bool> quiet_log{false};
};

namespace {

// What an entry answers: one value of a key, or the listing of its sub-keys.
enum class Kind : uint8_t { kValue, kSubKeys };
// The name of a listing's entry: empty, but never a null pointer to hash.
constexpr std::string_view kNoName("", 0);

struct Entry {
  std::string path;
  std::string name;
  const Hive* hive = nullptr;
  Kind kind = Kind::kValue;
  uint64_t hash = 0;
  uint64_t stamp = 0;
  uint64_t gen = 0;
  uint32_t result = 0;
  bool key_missing = false;
  uint32_t type = 0;
  std::vector<uint8_t> data;
  size_t text_length = 0;
  size_t cost = 0;
  Entry* prev = nullptr;  // towards the most recently used
  Entry* next = nullptr;
};

struct Key;
Key KeyOf(const Entry* e);

// A map key with its hash computed once for the shard and the map: the hive,
// then the path and the value name as the caller spelt them (a hit needs no
// folding; another spelling is another entry of the same answer). A look-up
// builds nothing: its views point at the caller's text.
struct Key {
  uint64_t hash;
  const Hive* hive;
  Kind kind;
  std::string_view path;
  std::string_view name;
  bool operator==(const Key& o) const {
    return hash == o.hash && hive == o.hive && kind == o.kind && path == o.path && name == o.name;
  }
};
struct KeyHash {
  size_t operator()(const Key& k) const { return static_cast<size_t>(k.hash); }
};

Key KeyOf(const Entry* e) { return Key{e->hash, e->hive, e->kind, e->path, e->name}; }

struct Shard {
  Mutex mu;
  std::unordered_map<Key, Entry*, KeyHash> map ZB_GUARDED_BY(mu);
  uint64_t hits ZB_GUARDED_BY(mu) = 0;
  uint64_t misses ZB_GUARDED_BY(mu) = 0;
  uint64_t fills ZB_GUARDED_BY(mu) = 0;
  Entry* head ZB_GUARDED_BY(mu) = nullptr;  // most recently used
  Entry* tail ZB_GUARDED_BY(mu) = nullptr;
  size_t bytes ZB_GUARDED_BY(mu) = 0;

  void Unlink(Entry* e) ZB_REQUIRES(mu) {
    (e->prev ? e->prev->next : head) = e->next;
    (e->next ? e->next->prev : tail) = e->prev;
    e->prev = e->next = nullptr;
  }
  void PushFront(Entry* e) ZB_REQUIRES(mu) {
    e->next = head;
    e->prev = nullptr;
    (head ? head->prev : tail) = e;
    head = e;
  }
  void Remove(Entry* e) ZB_REQUIRES(mu) {
    map.erase(KeyOf(e));
    Unlink(e);
    bytes -= e->cost;
    delete e;
  }
  void Clear() ZB_REQUIRES(mu) {
    while (tail) Remove(tail);
  }
};

struct Front;

struct Cache {
  Shard shards[kShards];
  Mutex hives_mu;
  std::vector<Hive*> hives ZB_GUARDED_BY(hives_mu);  // never freed
  // Every live thread's front cache, for the hit count; the hits of threads
  // that ended are added to `front_hits_gone`.
  std::vector<Front*> fronts ZB_GUARDED_BY(hives_mu);
  uint64_t front_hits_gone ZB_GUARDED_BY(hives_mu) = 0;
};

void ForkPrepare();
void ForkParent();
void ForkChild();

Cache& TheCache() {
  static Cache* cache = [] {
    auto* c = new Cache();
    AddForkHandlers(ForkPrepare, ForkParent, ForkChild);
    // Registered after the cache's: its prepare runs first, waiting for the
    // store's calls before the cache's locks are taken.
    regstore::AddStoreForkHandlers();
    return c;
  }();
  return *cache;
}

// A fork waits for no reader: a shard's lock is held while a hit hands its
// answer to the caller's copy-out, which may wait on anything (a lock the
// forking thread holds, say). The hives' lock is only ever held for a few
// steps, so the forking thread holds it across the fork and the child finds
// it free. The shards the child inherits may be held, or halfway through a
// change, by threads it does not have: it leaves their entries as they are,
// never freed, and starts empty shards.
void ForkPrepare() ZB_NO_THREAD_SAFETY_ANALYSIS {
  Cache& c = TheCache();
  c.hives_mu.Lock();
  way::ForkPrepare();
}
void ForkParent() ZB_NO_THREAD_SAFETY_ANALYSIS {
  Cache& c = TheCache();
  way::ForkParent();
  c.hives_mu.Unlock();
}
void ForkChild() ZB_NO_THREAD_SAFETY_ANALYSIS {
  Cache& c = TheCache();
  way::ForkChild();
  // Each inherited map's bytes are kept as they are (what it points to stays
  // reachable, never walked or freed); the shard starts over, with a lock of
  // its own.
  using Map = std::unordered_map<Key, Entry*, KeyHash>;
  static auto* kept = new std::vector<unsigned char*>();
  for (Shard& s : c.shards) {
    auto* bytes = new unsigned char[sizeof(Map)];
    std::memcpy(bytes, reinterpret_cast<const unsigned char*>(&s.map), sizeof(Map));
    kept->push_back(bytes);
    new (&s.mu) Mutex();
    new (&s.map) Map();
    s.head = s.tail = nullptr;
    s.bytes = 0;
  }
  // A check that another thread was making never ends in the child; its
  // connection belongs to the parent and is left open, never used.
  for (Hive* h : c.hives) {
    h->checking.store(false, std::memory_order_relaxed);
    h->attaching.store(false, std::memory_order_relaxed);
    h->version_db = nullptr;
    h->next_check_ns.store(0, std::memory_order_relaxed);
    // The parent's keeper is the parent's (its locks stay with the parent),
    // so the index it held is mapped again behind a keeper of this process's
    // own; the watch's queue is shared with the parent, which would take
    // events this process must see.
    h->keeper = nullptr;
    h->header.store(nullptr, std::memory_order_relaxed);
    // The index descriptors share their open files, and so the holds on
    // them, with the parent: the child neither trusts nor lets go of those,
    // and opens its own (it holds no lock a close could drop; the mappings
    // stay, as every published one does).
    for (const OpenIndex& o : h->indexes) close(o.fd);
    h->indexes.clear();
    const int qfd = h->quiet_fd.exchange(-1, std::memory_order_relaxed);
    if (qfd >= 0) close(qfd);
    h->way.clear();
    h->quiet_file_wd = h->quiet_folder_wd = -1;
    way::Disarm(&h->way_word);
    h->way_on_watcher = false;
    h->way_polled.store(false, std::memory_order_relaxed);
    h->quiet_armed.store(false, std::memory_order_relaxed);
    h->draining.store(false, std::memory_order_relaxed);
    h->gen.fetch_add(1, std::memory_order_relaxed);
  }
  c.hives_mu.Unlock();
}

// The bound of SOLMIRA_REGISTRY_CACHE: a count of bytes. Anything else is
// reported once and the default taken; a bound past kMaxBound is capped.
uint64_t Bound() {
  const std::string_view text = SettingValue(Setting::kRegistryCache);
  bool valid = false;
  const uint64_t bound = BoundFromText(text, &valid);
  if (!valid) {
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) {
      char line[160];
      snprintf(line, sizeof(line),
               "SOLMIRA_REGISTRY_CACHE=\"%.*s\" is not a count of bytes; using %llu",
               static_cast<int>(text.size() > 64 ? 64 : text.size()), text.data(),
               static_cast<unsigned long long>(kDefaultBound));
      WriteSystemLog(SystemLogPriority::kWarning, line);
      fprintf(stderr, "%s\n", line);
    }
  }
  return bound;
}

// Loads one word of SQLite's header as SQLite's own readers do: each word
// whole, in order.
uint32_t Word(const uint32_t* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }

// The stamp of the file's committed state in SQLite's shared index, which
// every commit of every writer changes before it returns. SQLite writes the
// header's second copy, then the first; both are read the other way round,
// and only equal copies give a stamp. 0: no stamp now (a writer between its
// copies, or an index not yet built).
inline __attribute__((always_inline)) uint64_t HeaderStamp(const uint32_t* h) {
  // The change count (word 2), last frame (4) and the checksum over the whole
  // header (10, 11: salts, page count and frame checksums included) of the
  // first copy, then the same of the second copy, 48 bytes on. Acquire
  // loads: the second copy is read after the first.
  const uint32_t change = __atomic_load_n(h + 2, __ATOMIC_ACQUIRE);
  const uint32_t frame = __atomic_load_n(h + 4, __ATOMIC_ACQUIRE);
  const uint32_t sum1 = __atomic_load_n(h + 10, __ATOMIC_ACQUIRE);
  const uint32_t sum2 = __atomic_load_n(h + 11, __ATOMIC_ACQUIRE);
  if (((Word(h + 14) ^ change) | (Word(h + 16) ^ frame) | (Word(h + 22) ^ sum1) |
       (Word(h + 23) ^ sum2)) != 0)
    return 0;
  if ((sum1 | sum2) == 0) return 0;  // an index not yet built
  const uint64_t s = (change | (uint64_t{frame} << 32)) * 0x9E3779B97F4A7C15ull ^
                     (sum1 | (uint64_t{sum2} << 32)) * 0xBF58476D1CE4E5B9ull;
  return s | 1;
}

// The name of `hive`'s index in its folder.
std::string IndexLeaf(const Hive* hive) { return hive->beside.leaf + "-shm"; }

// Whether `a` and `b` are one file.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// SQLite's unix VFS opens and closes a file's index holding this lock: while
// it is held, no descriptor of SQLite's on any index comes or goes.
class SqliteFilesHeld {
 public:
  SqliteFilesHeld() : mu_(sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_VFS1)) {
    sqlite3_mutex_enter(mu_);
  }
  ~SqliteFilesHeld() { sqlite3_mutex_leave(mu_); }
  SqliteFilesHeld(const SqliteFilesHeld&) = delete;
  SqliteFilesHeld& operator=(const SqliteFilesHeld&) = delete;

 private:
  sqlite3_mutex* const mu_;
};

// Whether no descriptor of the process but `fd` leads to `fd`'s file.
bool OnlyDescriptorOf(int fd) {
  struct stat mine;
  if (fstat(fd, &mine) != 0) return false;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  bool only = true;
  const int listing = dirfd(dir);
  for (const dirent* e; only && (e = readdir(dir)) != nullptr;) {
    char* end = nullptr;
    const long n = strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || n == fd || n == listing) continue;
    struct stat other;
    if (fstatat(listing, e->d_name, &other, 0) == 0 && SameFile(other, mine)) only = false;
  }
  closedir(dir);
  return only;
}

// Closes `fd`, a descriptor of an index, when that drops no lock of
// SQLite's: closing any descriptor of a file drops every POSIX lock the
// process holds on it, SQLite's on its index among them (another process
// would then rebuild the index under this process's connections). True
// when it was closed; else SQLite has the file open, and the descriptor
// is let go after SQLite's.
bool CloseUnlessSqliteHas(int fd) {
  const SqliteFilesHeld held;
  if (!OnlyDescriptorOf(fd)) return false;
  close(fd);
  return true;
}

// A descriptor of the index `st` names (the entry at the index's name in
// the file's folder, as last looked at), opened once per index through the
// store's judgement of what stands there, so another account's file is
// never opened (nor, through a link, a file elsewhere); -1 when it is
// refused or another file stands there now. Only descriptors of the index
// at the name, or of one mapped, are kept (see RetireIndexes).
int IndexDescriptor(Hive* hive, const struct stat& st) {
  for (const OpenIndex& o : hive->indexes) {
    if (o.dev == st.st_dev && o.ino == st.st_ino) return o.fd;
  }
  bool made = false;
  const int fd = OpenBeside(hive->beside, IndexLeaf(hive).c_str(), O_RDONLY, 0, &made);
  if (fd < 0) return -1;
  struct stat fst {};
  const bool same = fstat(fd, &fst) == 0 && S_ISREG(fst.st_mode) && SameFile(fst, st);
  if (!same && CloseUnlessSqliteHas(fd)) return -1;
  hive->indexes.push_back(
      {static_cast<uint64_t>(fst.st_dev), static_cast<uint64_t>(fst.st_ino), fd, nullptr});
  return same ? fd : -1;
}

// SQLite's lock byte that says "this index is built and in use": whoever
// opens an index nobody holds rebuilds it from the log, into the same bytes
// for every empty log, so a header seen before may come back after writes.
constexpr off_t kIndexInUseByte = 128;

// A lock of `type` on the in-use byte.
struct flock InUseByte(short type) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = kIndexInUseByte;
  lock.l_len = 1;
  return lock;
}

// The lock another holder has on the in-use byte of the index open as
// `index` (any holder's, this process's own SQLite connections' too, but
// not the descriptor's own): F_UNLCK when none; F_WRLCK when unknown.
short OtherHolder(const OpenIndex& index) {
  struct flock seen = InUseByte(F_WRLCK);
  if (fcntl(index.fd, F_OFD_GETLK, &seen) != 0) return F_WRLCK;
  return seen.l_type;
}

// Whether no process, this one included, holds SQLite's in-use byte of the
// index mapped at `header`.
bool NobodyHolds(Hive* hive, const uint32_t* header) {
  for (const OpenIndex& o : hive->indexes) {
    if (o.header == header) return !o.held && OtherHolder(o) == F_UNLCK;
  }
  return false;
}

// Whether the index mapped at `header` can no longer be rebuilt under the
// process: it holds a read lock of its own on SQLite's in-use byte (on its
// own open file, so no close of another descriptor drops it), taken only
// while another holder vouches that the index is built, as SQLite's own
// readers join one. Kept until the keeper goes (LetIndexGo).
bool HoldIndex(Hive* hive, const uint32_t* header) {
  for (OpenIndex& o : hive->indexes) {
    if (o.header != header) continue;
    if (o.held) return true;
    if (OtherHolder(o) != F_RDLCK) return false;
    struct flock mine = InUseByte(F_RDLCK);
    o.held = fcntl(o.fd, F_OFD_SETLK, &mine) == 0;
    return o.held;
  }
  return false;
}

// The events of a quiet watch that may mean a change of the file: any of the
// file itself, and those of its own name, its log, index and journal in its
// folder (others in the folder are let go).
constexpr uint32_t kQuietFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                        IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF |
                                        IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t kQuietFileEvents = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

bool QuietNameMatters(const Hive* hive, std::string_view name) {
  const std::string_view base = hive->quiet_base;
  if (name.substr(0, base.size()) != base) return false;
  const std::string_view rest = name.substr(base.size());
  return rest.empty() || rest == "-wal" || rest == "-shm" || rest == "-journal";
}

// Resolves `hive`'s name, watching each folder a name is looked up in, on
// `fd` (the quiet road's) or else by the way watcher; *real gets the file's
// real path; with `beside`, the log's and index's names beside it too (the
// keeper keeps both in place, so only a hand removes or replaces them).
// False when a folder cannot be watched or the name leads nowhere.
bool WatchWay(Hive* hive, int fd, bool beside, std::string* real) {
  const auto step = [hive, fd](const std::string& folder, const std::string& name) {
    if (fd < 0) return way::Watch(&hive->way_word, folder, name);
    const int wd = inotify_add_watch(fd, folder.c_str(), way::kWayEvents | IN_MASK_ADD);
    if (wd < 0) return false;
    hive->way.push_back({wd, name});
    return true;
  };
  if (!regstore::WalkWay(hive->file, step, real)) return false;
  if (!beside) return true;
  const size_t slash = real->rfind('/');
  const std::string folder = slash == 0 ? "/" : real->substr(0, slash);
  const std::string base = real->substr(slash + 1);
  return step(folder, base + "-wal") && step(folder, base + "-shm");
}

// Makes `hive`'s watches afresh: the way to its file, and, when `quiet`,
// the file and its folder as the quiet road needs. By the thread that set
// `attaching`. False when the kernel will not watch them or the name moved
// meanwhile (then nothing is answered from memory).
bool Rewatch(Hive* hive, bool quiet) {
  const uint64_t since = way::Disarm(&hive->way_word);
  int fd = hive->quiet_fd.load(std::memory_order_relaxed);
  if (fd < 0 && quiet) {
    fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return false;
    hive->quiet_fd.store(fd, std::memory_order_release);
  }
  // A folder's watch is one for all its roles: removed once, the rest fail.
  if (fd >= 0) {
    for (const Hive::Step& step : hive->way) inotify_rm_watch(fd, step.wd);
    for (const int wd : {hive->quiet_folder_wd, hive->quiet_file_wd}) {
      if (wd >= 0) inotify_rm_watch(fd, wd);
    }
  }
  way::Forget(&hive->way_word);
  hive->way.clear();
  hive->quiet_folder_wd = hive->quiet_file_wd = -1;
  hive->way_on_watcher = !quiet;
  hive->way_polled.store(false, std::memory_order_relaxed);
  std::string real;
  bool on_way = WatchWay(hive, quiet ? fd : -1, !quiet, &real);
  if (!on_way && !quiet) {
    // No watcher here: the way goes on the hive's own descriptor.
    way::Forget(&hive->way_word);
    if (fd < 0) {
      fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      if (fd < 0) return false;
      hive->quiet_fd.store(fd, std::memory_order_release);
    }
    hive->way_on_watcher = false;
    hive->way_polled.store(true, std::memory_order_relaxed);
    on_way = WatchWay(hive, fd, true, &real);
  }
  if (!on_way) return false;
  const size_t slash = real.rfind('/');
  hive->quiet_base = real.substr(slash + 1);
  if (quiet) {
    const std::string folder = slash == 0 ? "/" : real.substr(0, slash);
    hive->quiet_folder_wd = inotify_add_watch(fd, folder.c_str(), kQuietFolderEvents | IN_MASK_ADD);
    hive->quiet_file_wd = inotify_add_watch(fd, real.c_str(), kQuietFileEvents | IN_DONT_FOLLOW);
    if (hive->quiet_folder_wd < 0 || hive->quiet_file_wd < 0) return false;
  }
  // The name leads to the file watched: a move before the watches were in
  // place is not missed.
  struct stat named, watched;
  if (stat(hive->file.c_str(), &named) != 0 || lstat(real.c_str(), &watched) != 0 ||
      named.st_dev != watched.st_dev || named.st_ino != watched.st_ino)
    return false;
  // Not when the watcher saw the way move since the watches began.
  return way::Arm(&hive->way_word, since);
}

// Closes the keeper of `hive` (by the thread that set `attaching`).
void DropKeeper(Hive* hive);

// The name may lead to another file now: nothing known of the old one
// stands (by the thread that set `attaching`). The next attach looks again.
void Moved(Hive* hive) {
  way::Disarm(&hive->way_word);
  hive->quiet_armed.store(false, std::memory_order_release);
  DropKeeper(hive);
  hive->header.store(nullptr, std::memory_order_release);
  hive->gen.fetch_add(1, std::memory_order_acq_rel);
  hive->next_attach_ns.store(0, std::memory_order_relaxed);
}

// Whether the file's log may take a commit that no event shows: it has one
// and somebody holds its index (a commit lands in the mapped index after
// its log's events). A log whose index nobody holds is still: a writer
// that comes rebuilds the index first, truncating it (an event), as one
// that makes it. By the thread that set `attaching`.
bool LogInUse(Hive* hive) {
  const int folder = hive->beside.folder;
  if (folder < 0) return true;
  struct stat st;
  if (fstatat(folder, (hive->beside.leaf + "-wal").c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno != ENOENT;
  if (fstatat(folder, IndexLeaf(hive).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno != ENOENT;
  const int fd = S_ISREG(st.st_mode) ? IndexDescriptor(hive, st) : -1;
  for (const OpenIndex& o : hive->indexes) {
    if (o.fd == fd) return o.held || OtherHolder(o) != F_UNLCK;
  }
  return true;
}

// Lets go of the hold on the index (see HoldIndex) as the keeper goes: a
// process that no longer keeps the store keeps nobody from rebuilding its
// index (a file restored beside an old index needs that). By the thread
// that set `attaching`.
void LetIndexGo(Hive* hive) {
  for (OpenIndex& o : hive->indexes) {
    if (!o.held) continue;
    // Nothing answered by the header outlives the hold.
    hive->gen.fetch_add(1, std::memory_order_acq_rel);
    struct flock lock = InUseByte(F_UNLCK);
    fcntl(o.fd, F_OFD_SETLK, &lock);
    o.held = false;
  }
}

// Takes every pending event off the watch, retiring `hive`'s answers when
// one may mean a change. By the thread that set `attaching`. True when the
// name may lead elsewhere now (see Moved, which it called).
bool DrainQuiet(Hive* hive) {
  // The way watcher saw the way of a mapped index move.
  if (hive->way_on_watcher && hive->header.load(std::memory_order_relaxed) != nullptr &&
      !way::Holds(&hive->way_word)) {
    Moved(hive);
    return true;
  }
  const int fd = hive->quiet_fd.load(std::memory_order_relaxed);
  if (fd < 0) return false;
  hive->draining.store(true, std::memory_order_seq_cst);
  bool changed = false, moved = false;
  constexpr uint32_t kGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      const std::string_view name =
          ev->len != 0 ? std::string_view(ev->name, strnlen(ev->name, ev->len)) : "";
      if ((ev->mask & IN_Q_OVERFLOW) != 0) moved = true;
      // Events of watches made before the last Rewatch are let go.
      for (const Hive::Step& step : hive->way) {
        if (ev->wd == step.wd && ((ev->mask & kGone) != 0 || name == step.name)) moved = true;
      }
      if (ev->wd == hive->quiet_file_wd) {
        if ((ev->mask & kGone) != 0) moved = true;
        changed = true;
      } else if (ev->wd == hive->quiet_folder_wd && QuietNameMatters(hive, name)) {
        changed = true;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  // After the events: a log made or an index taken since has an event
  // pending.
  hive->quiet_log.store(LogInUse(hive), std::memory_order_release);
  if (moved) {
    Moved(hive);
  } else if (changed) {
    hive->gen.fetch_add(1, std::memory_order_acq_rel);
  }
  hive->draining.store(false, std::memory_order_release);
  return moved;
}

// Closes the keeper of `hive` (by the thread that set `attaching`).
void DropKeeper(Hive* hive) {
  LetIndexGo(hive);
  if (hive->keeper == nullptr) return;
  regstore::CloseBare(hive->keeper);
  hive->keeper = nullptr;
  hive->keeper_dev = hive->keeper_ino = 0;
}

// The first page of the index `st` names, when it may be trusted: a
// regular file owned by root or the hive's owner, writable by neither group
// nor others. Mapped once per index, never unmapped.
const uint32_t* MapIndex(Hive* hive, struct stat st) {
  const int fd = IndexDescriptor(hive, st);
  // What was opened is what counts (the name may have moved meanwhile).
  if (fd < 0 || fstat(fd, &st) != 0 || st.st_size < 96) return nullptr;
  // Never an index another account owns or may write (a store its group
  // may write, say): it could cut it under the mapping, and the next hit
  // would die of SIGBUS. Such a store is read on the store's road, whose
  // connections map it guarded.
  const bool owner_ok = st.st_uid == 0 || st.st_uid == geteuid();
  if (!owner_ok || (st.st_mode & 0022) != 0) return nullptr;
  for (OpenIndex& o : hive->indexes) {
    if (o.fd != fd) continue;
    if (o.header == nullptr) {
      // A removed index's page is taken again: a reader still holding its
      // address reads this hive's current index there.
      void* spare =
          hive->spare_pages.empty() ? nullptr : const_cast<uint32_t*>(hive->spare_pages.back());
      void* at = mmap(spare, 4096, PROT_READ, MAP_SHARED | (spare ? MAP_FIXED : 0), fd, 0);
      if (at != MAP_FAILED) {
        o.header = static_cast<const uint32_t*>(at);
        if (spare != nullptr) hive->spare_pages.pop_back();
      }
    }
    return o.header;
  }
  return nullptr;
}

// Gives back what `hive` holds of indexes other than the one at the name
// and the one published: each page is turned to zeros in place (a
// reader on another thread may still be reading it) and kept for the next
// index mapped; each descriptor is closed once that drops no lock (see
// CloseUnlessSqliteHas), else looked at again at the next attach, so the
// process holds no more of them than SQLite has open. By the thread that
// set `attaching`.
void RetireIndexes(Hive* hive) {
  const uint32_t* published = hive->header.load(std::memory_order_relaxed);
  if (hive->indexes.empty() || (hive->indexes.size() == 1 && published != nullptr)) return;
  uint64_t keep_dev = 0, keep_ino = 0;
  struct stat st;
  if (hive->beside.folder >= 0 &&
      fstatat(hive->beside.folder, IndexLeaf(hive).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    keep_dev = st.st_dev;
    keep_ino = st.st_ino;
  }
  std::erase_if(hive->indexes, [&](OpenIndex& o) {
    if ((o.dev == keep_dev && o.ino == keep_ino) || (o.header != nullptr && o.header == published))
      return false;
    if (o.header != nullptr) {
      void* page = const_cast<uint32_t*>(o.header);
      if (mmap(page, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED)
        return false;
      hive->spare_pages.push_back(o.header);
      o.header = nullptr;
    }
    return CloseUnlessSqliteHas(o.fd);
  });
}

// Maps SQLite's shared index of `hive`'s file behind a keeper: every writer
// of the file (ours, the sqlite3 shell, any process under any spelling of
// the file) commits through it, so it is the one counter all readers of the
// file share. A store without one is given one when this process may write
// it, else watched.
void AttachNow(Hive* hive) {
  char* real_c = realpath(hive->file.c_str(), nullptr);
  if (real_c == nullptr) return;
  const std::string real(real_c);
  free(real_c);
  struct stat db_st;
  if (stat(real.c_str(), &db_st) != 0) return;
  // What stands beside the file is looked at in its folder, found afresh.
  ForgetBesideOwner(&hive->beside);
  if (KnowBesideOwner(real.c_str(), &db_st, &hive->beside) != 0) return;
  const std::string index = IndexLeaf(hive);
  struct stat st;
  const auto index_now = [&] {
    return fstatat(hive->beside.folder, index.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(st.st_mode);
  };
  bool have_index = index_now();
  // A keeper that holds another index than the one there (removed, perhaps
  // made again by another) holds nothing anybody commits through, nor do the
  // store's connections, which share it in SQLite: they reopen, and a keeper
  // comes back at the next attach, after them (opened now, it would share
  // the removed index with them).
  bool replaced = false;
  if (hive->keeper != nullptr &&
      (!have_index || st.st_dev != hive->keeper_dev || st.st_ino != hive->keeper_ino)) {
    regstore::ReopenConnections(db_st.st_dev, db_st.st_ino);  // first: the keeper closes as one
    DropKeeper(hive);
    replaced = true;
  }
  const bool may_keep =
      hive->keeper == nullptr && !replaced && db_st.st_size > 0 && regstore::MayKeep(hive->file);
  // A writable keeper opened now holds SQLite's lock on the index SQLite
  // gives it: when that is not the one at the name, SQLite shares with it an
  // index the process's older handles hold, removed since.
  bool writable_keeper = false;
  if (hive->keeper == nullptr && !replaced && db_st.st_size > 0 && (have_index || may_keep)) {
    const uint64_t dev = have_index ? st.st_dev : 0, ino = have_index ? st.st_ino : 0;
    hive->keeper = regstore::OpenKeeper(hive->file, may_keep);
    // The index it holds: the one seen before, or the one it made.
    writable_keeper = may_keep && hive->keeper != nullptr;
    if (hive->keeper != nullptr && index_now() &&
        (!have_index || (st.st_dev == dev && st.st_ino == ino))) {
      hive->keeper_dev = st.st_dev;
      hive->keeper_ino = st.st_ino;
      have_index = true;
    } else {
      if (writable_keeper) regstore::ReopenConnections(db_st.st_dev, db_st.st_ino);
      DropKeeper(hive);
      have_index = false;
    }
  }
  const uint32_t* at = have_index && hive->keeper != nullptr ? MapIndex(hive, st) : nullptr;
  // An index nobody else holds may be rebuilt, its header repeating one
  // seen before: not trusted (the keeper of a reader that may not write the
  // index holds no lock on it then).
  if (at != nullptr && !HoldIndex(hive, at)) {
    if (writable_keeper && NobodyHolds(hive, at))
      regstore::ReopenConnections(db_st.st_dev, db_st.st_ino);
    at = nullptr;
  }
  if (at == nullptr) {
    // No index to trust (none, one not held, one made afresh by someone
    // else): cache nothing more under the old one, and go by the watch.
    DropKeeper(hive);
    if (hive->header.exchange(nullptr, std::memory_order_acq_rel) != nullptr)
      hive->gen.fetch_add(1, std::memory_order_acq_rel);
    if (!hive->quiet_armed.load(std::memory_order_relaxed) && Rewatch(hive, true) &&
        !DrainQuiet(hive)) {
      // Answers filled before the watch was there are not vouched for.
      hive->gen.fetch_add(1, std::memory_order_acq_rel);
      hive->quiet_armed.store(true, std::memory_order_release);
    }
    return;
  }
  if (at == hive->header.load(std::memory_order_relaxed) &&
      (hive->way_on_watcher || hive->way_polled.load(std::memory_order_relaxed)) &&
      way::Holds(&hive->way_word))
    return;
  // The way is watched before the mapping answers (without the quiet
  // road's own watches, which every write would wake).
  if (!Rewatch(hive, false) || DrainQuiet(hive)) {
    DropKeeper(hive);
    if (hive->header.exchange(nullptr, std::memory_order_acq_rel) != nullptr)
      hive->gen.fetch_add(1, std::memory_order_acq_rel);
    return;
  }
  // An earlier mapping stays: another thread may be reading it.
  hive->header.store(at, std::memory_order_release);
  hive->gen.fetch_add(1, std::memory_order_acq_rel);
  hive->quiet_armed.store(false, std::memory_order_release);
}

// Maps the header when due, by one thread at a time.
void TryAttach(Hive* hive, int64_t now, bool force) {
  if (!force && now < hive->next_attach_ns.load(std::memory_order_relaxed)) return;
  regstore::StoreCall call;  // the keeper is a handle of the store's
  if (hive->attaching.exchange(true, std::memory_order_acquire)) return;
  hive->next_attach_ns.store(now + kAttachPeriodNs, std::memory_order_relaxed);
  AttachNow(hive);
  RetireIndexes(hive);
  hive->attaching.store(false, std::memory_order_release);
}

// The size, times and identity of `name` in the open folder `folder` (the
// current folder with AT_FDCWD), as fstatat with `flags` finds it; size -1
// when there is none.
void StatInto(int folder, const std::string& name, int flags, int64_t* size, int64_t* mtime,
              int64_t* ctime, uint64_t* dev = nullptr, uint64_t* ino = nullptr) {
  struct stat st;
  if (folder == -1 || fstatat(folder, name.c_str(), &st, flags) != 0) {
    *size = -1;
    *mtime = *ctime = 0;
    if (dev) *dev = *ino = 0;
    return;
  }
  *size = st.st_size;
  *mtime = Nanos(st.st_mtim);
  *ctime = Nanos(st.st_ctim);
  if (dev) {
    *dev = st.st_dev;
    *ino = st.st_ino;
  }
}

// SQLite's count of commits by other connections, on a connection of the
// check's own. Opened only while the file has its log: opening a WAL file
// without one would leave files behind.
int64_t DataVersion(Hive* hive, const Fingerprint& fp) {
  if (hive->version_db != nullptr && hive->version_ino != fp.ino) {
    regstore::CloseBare(hive->version_db);
    hive->version_db = nullptr;
  }
  if (fp.size <= 0 || fp.wal_size < 0) return -1;
  if (hive->version_db == nullptr) {
    hive->version_db = regstore::OpenProbe(hive->file);
    if (hive->version_db == nullptr) return -1;
    hive->version_ino = fp.ino;
  }
  sqlite3_stmt* s = nullptr;
  int64_t v = -1;
  if (sqlite3_prepare_v2(hive->version_db, "PRAGMA data_version", -1, &s, nullptr) == SQLITE_OK &&
      sqlite3_step(s) == SQLITE_ROW)
    v = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  return v;
}

// The once-per-second look for changes made behind the library's back.
void CheckOutside(Hive* hive, int64_t now) {
  regstore::StoreCall call;  // the probe is a handle of the store's
  if (hive->checking.exchange(true, std::memory_order_acquire)) return;  // another thread is
  if (now >= hive->next_check_ns.load(std::memory_order_relaxed)) {
    Fingerprint fp;
    StatInto(AT_FDCWD, hive->file, 0, &fp.size, &fp.mtime_ns, &fp.ctime_ns, &fp.dev, &fp.ino);
    // The log and index lie beside the file's real path: looked at in its
    // folder.
    char* real = realpath(hive->file.c_str(), nullptr);
    const std::string base = real != nullptr ? std::string(real) : hive->file;
    free(real);
    ScopedFd folder;
    std::string leaf;
    const int at = OpenFolderOf(base, &folder, &leaf) == 0 ? folder.get() : -1;
    StatInto(at, leaf + "-wal", AT_SYMLINK_NOFOLLOW, &fp.wal_size, &fp.wal_mtime_ns,
             &fp.wal_ctime_ns);
    int64_t size, mtime, ctime;
    StatInto(at, leaf + "-shm", AT_SYMLINK_NOFOLLOW, &size, &mtime, &ctime, &fp.shm_dev,
             &fp.shm_ino);
    // Another index than the one seen: the probe, sharing the old one in
    // SQLite, closes and is opened at the next check, after the store's
    // connections reopened.
    if (hive->version_db != nullptr &&
        (fp.shm_dev != hive->seen.shm_dev || fp.shm_ino != hive->seen.shm_ino)) {
      regstore::CloseBare(hive->version_db, /*index_gone=*/true);
      hive->version_db = nullptr;
    } else {
      fp.data_version = DataVersion(hive, fp);
    }
    if (!(fp == hive->seen)) {
      hive->seen = fp;
      hive->gen.fetch_add(1, std::memory_order_acq_rel);
      // A new index (the file replaced, or its index removed and made again)
      // is mapped afresh.
      TryAttach(hive, now, true);
    }
    hive->next_check_ns.store(CoarseNowNs() + kCheckPeriodNs, std::memory_order_relaxed);
    const uint64_t window = way::g_hit.window_ticks.load(std::memory_order_relaxed);
    hive->next_check_ticks.store(
        window == 0 ? 0 : way::Ticks() + window * (kCheckPeriodNs / way::kCaughtUpForNs),
        std::memory_order_relaxed);
  }
  hive->checking.store(false, std::memory_order_release);
}

// Sixteen bytes a round in two independent lanes (a hit hashes the whole
// key path, so the chain of multiplies is kept short).
uint64_t HashBytes(std::string_view k, uint64_t seed) {
  constexpr uint64_t kM1 = 0xBF58476D1CE4E5B9ull;
  constexpr uint64_t kM2 = 0x94D049BB133111EBull;
  uint64_t a = 0x9E3779B97F4A7C15ull ^ k.size() ^ seed;
  uint64_t b = 0xD6E8FEB86659FD93ull;
  size_t i = 0;
  for (; i + 16 <= k.size(); i += 16) {
    uint64_t w1, w2;
    std::memcpy(&w1, k.data() + i, 8);
    std::memcpy(&w2, k.data() + i + 8, 8);
    a = (a ^ w1) * kM1;
    b = (b ^ w2) * kM2;
    a ^= a >> 29;
    b ^= b >> 31;
  }
  uint64_t t1 = 0, t2 = 0;
  const size_t rest = k.size() - i;
  std::memcpy(&t1, k.data() + i, rest < 8 ? rest : 8);
  if (rest > 8) std::memcpy(&t2, k.data() + i + 8, rest - 8);
  a = (a ^ t1) * kM1;
  b = (b ^ t2) * kM2;
  uint64_t h = (a ^ (b >> 27) ^ (b << 37)) * kM2;
  return h ^ (h >> 31);
}

uint64_t HashOf(const Hive* hive, std::string_view path, std::string_view name,
                Kind kind = Kind::kValue) {
  const uint64_t h =
      HashBytes(path, reinterpret_cast<uintptr_t>(hive) ^ static_cast<uint64_t>(kind));
  return HashBytes(name, h * 0x9E3779B97F4A7C15ull);
}

Shard& ShardOf(uint64_t hash) { return TheCache().shards[(hash >> 40) % kShards]; }

// The stamp of a store that is watched, not counted: even, so never a
// header's.
constexpr uint64_t kQuietStamp = 2;

// Whether the quiet road's watch of the way and the file saw nothing since
// the answers were filled: no event pending, none being taken off. One
// question to the kernel.
inline __attribute__((always_inline)) bool WayHolds(const Hive* hive) {
  if (!way::Holds(&hive->way_word)) return false;
  int pending = 0;
  if (ioctl(hive->quiet_fd.load(std::memory_order_relaxed), FIONREAD, &pending) != 0 ||
      pending != 0)
    return false;
  return !hive->draining.load(std::memory_order_seq_cst);
}

// Whether the way watcher saw nothing of the way of a mapped index since
// the answers were filled, and has applied what was queued 40 µs before
// `at`, the read's start: a few loads (see way::CaughtUp), and a question
// to the kernel when nobody asked in the last 40 µs (at every hit where no
// watcher could take the way).
inline __attribute__((always_inline)) bool MappedWayHolds(const Hive* hive, way::HitTime at) {
  if (__builtin_expect(hive->way_polled.load(std::memory_order_relaxed), 0)) return WayHolds(hive);
  return way::Holds(&hive->way_word) && way::CaughtUp(at) && way::Holds(&hive->way_word);
}

bool QuietHolds(const Hive* hive) {
  return hive->quiet_armed.load(std::memory_order_acquire) && WayHolds(hive) &&
         !hive->quiet_log.load(std::memory_order_acquire);
}

// Takes pending events off the watch when no other thread does. A store
// call: it may close the keeper, and a terminate must not end the thread
// while it holds `attaching` (reading the watch is a cancellation point).
__attribute__((noinline)) void DrainPending(Hive* hive) {
  regstore::StoreCall call;
  if (hive->attaching.exchange(true, std::memory_order_acquire)) return;
  DrainQuiet(hive);
  hive->attaching.store(false, std::memory_order_release);
}

// The stamp and generation of a watched store's answers, when the watch
// vouches for them now.
inline __attribute__((always_inline)) bool QuietAnswers(const Hive* hive, uint64_t* stamp,
                                                        uint64_t* gen) {
  if (!QuietHolds(hive)) return false;
  *gen = hive->gen.load(std::memory_order_acquire);
  *stamp = kQuietStamp;
  return true;
}

// The stamp of `hive` now; 0 when there is none to trust.
inline __attribute__((always_inline)) uint64_t StampNow(const Hive* hive,
                                                        way::HitTime at = way::HitNow()) {
  const uint32_t* h = hive->header.load(std::memory_order_acquire);
  if (h != nullptr) return MappedWayHolds(hive, at) ? HeaderStamp(h) : 0;
  return QuietHolds(hive) ? kQuietStamp : 0;
}

// The quiet road of CurrentState: answers stand while the watch saw
// nothing; pending events are taken off (and the answers they name retired)
// by one thread, and the read goes to the store meanwhile.
__attribute__((noinline)) bool QuietState(Hive* hive, uint64_t* stamp, uint64_t* gen) {
  if (!hive->quiet_armed.load(std::memory_order_acquire)) return false;
  if (QuietAnswers(hive, stamp, gen)) return true;
  DrainPending(hive);
  return false;
}

// A thread's own copies of the answers it last took from the shards: a hit
// here takes no lock and hashes only a few words of the key. A copy is valid
// under the same rule as a shard entry (the stamp and generation it was
// filled under), so it retires with the entry. Only small answers are kept;
// the copies live outside the bound of SOLMIRA_REGISTRY_CACHE (about 8 KiB a
// thread).
constexpr size_t kFrontSlots = 32;
constexpr size_t kFrontBytes = 200;

struct FrontSlot {
  const Hive* hive = nullptr;  // null: empty
  uint64_t stamp = 0;
  uint64_t gen = 0;
  uint32_t result = 0;
  uint32_t type = 0;
  bool key_missing = false;
  uint16_t path_size = 0;
  uint8_t name_size = 0;
  uint8_t data_size = 0;
  uint8_t text_length = 0;
  char bytes[kFrontBytes];  // the path, the name, the data
};

struct Front {
  FrontSlot slots[kFrontSlots];
  std::atomic<uint64_t> hits{0};  // written by its thread only
};

inline __attribute__((always_inline)) size_t FrontIndex(const Hive* hive, std::string_view path,
                                                        std::string_view name) {
  uint64_t tail = 0;
  uint64_t head = 0;
  // One load each for the usual lengths; a short text byte by byte.
  if (path.size() >= 8) {
    std::memcpy(&tail, path.data() + path.size() - 8, 8);
  } else {
    for (const char c : path) tail = tail << 8 | static_cast<unsigned char>(c);
  }
  if (name.size() >= 8) {
    std::memcpy(&head, name.data(), 8);
  } else {
    for (const char c : name) head = head << 8 | static_cast<unsigned char>(c);
  }
  uint64_t h =
      (tail ^ (path.size() << 48) ^ reinterpret_cast<uintptr_t>(hive)) * 0x9E3779B97F4A7C15ull;
  h = (h ^ head ^ (name.size() << 56)) * 0xBF58476D1CE4E5B9ull;
  return static_cast<size_t>(h >> 59) % kFrontSlots;
}

// The front cache lives as long as its thread; `t_front` (initial-exec: a hit
// reads it with one load, no call into the dynamic linker) points at it.
struct FrontOwner {
  Front* front = nullptr;
  ~FrontOwner();
};
thread_local FrontOwner t_front_owner;
thread_local Front* t_front __attribute__((tls_model("initial-exec"))) = nullptr;
thread_local bool t_front_gone __attribute__((tls_model("initial-exec"))) = false;

FrontOwner::~FrontOwner() {
  if (front == nullptr) return;
  t_front_gone = true;
  t_front = nullptr;
  Cache& c = TheCache();
  {
    MutexHold hold(&c.hives_mu);
    c.front_hits_gone += front->hits.load(std::memory_order_relaxed);
    std::erase(c.fronts, front);
  }
  delete front;
}

// The calling thread's front cache, made on first use; null while its
// thread is ending.
Front* MyFront() {
  Front* f = t_front;
  if (f != nullptr || t_front_gone) return f;
  f = new Front();
  Cache& c = TheCache();
  {
    MutexHold hold(&c.hives_mu);
    c.fronts.push_back(f);
  }
  t_front_owner.front = f;
  t_front = f;
  return f;
}

// Keeps a copy of an answer valid under (stamp, gen) in front `f` (made
// before any shard lock is taken: making one takes the hives' lock).
void FrontKeep(Front* f, const Hive* hive, uint64_t stamp, uint64_t gen, std::string_view path,
               std::string_view name, uint32_t result, bool key_missing, uint32_t type,
               const void* data, size_t size, size_t text_length) {
  if (path.size() + name.size() + size > kFrontBytes || name.size() > UINT8_MAX || size > UINT8_MAX)
    return;
  if (f == nullptr) return;
  FrontSlot& slot = f->slots[FrontIndex(hive, path, name)];
  slot.hive = hive;
  slot.stamp = stamp;
  slot.gen = gen;
  slot.result = result;
  slot.type = type;
  slot.key_missing = key_missing;
  slot.path_size = static_cast<uint16_t>(path.size());
  slot.name_size = static_cast<uint8_t>(name.size());
  slot.data_size = static_cast<uint8_t>(size);
  slot.text_length = static_cast<uint8_t>(text_length);
  char* at = slot.bytes;
  if (!path.empty()) std::memcpy(at, path.data(), path.size());
  at += path.size();
  if (!name.empty()) std::memcpy(at, name.data(), name.size());
  at += name.size();
  if (size != 0) std::memcpy(at, data, size);
}

// memcmp for the short texts of a key, inline (no call).
inline __attribute__((always_inline)) bool SameBytes(const char* a, const char* b, size_t n) {
  const auto word = [](const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  };
  if (n < 8) {
    uint64_t x = 0, y = 0;
    std::memcpy(&x, a, n);
    std::memcpy(&y, b, n);
    return x == y;
  }
  if (n < 16) return ((word(a) ^ word(b)) | (word(a + n - 8) ^ word(b + n - 8))) == 0;
  // Pairs of words, then the last sixteen bytes (overlapping): no byte loop.
  uint64_t diff = (word(a + n - 16) ^ word(b + n - 16)) | (word(a + n - 8) ^ word(b + n - 8));
  for (size_t i = 0; i + 16 <= n; i += 16)
    diff |= (word(a + i) ^ word(b + i)) | (word(a + i + 8) ^ word(b + i + 8));
  return diff == 0;
}

// A valid copy of the answer for (path, name) in the thread's front, or null.
const FrontSlot* FrontFind(const Hive* hive, uint64_t stamp, uint64_t gen, std::string_view path,
                           std::string_view name) {
  Front* f = t_front;
  if (f == nullptr) return nullptr;
  const FrontSlot& slot = f->slots[FrontIndex(hive, path, name)];
  if (slot.hive != hive || slot.stamp != stamp || slot.gen != gen ||
      slot.path_size != path.size() || slot.name_size != name.size())
    return nullptr;
  if (!SameBytes(slot.bytes, path.data(), path.size()) ||
      !SameBytes(slot.bytes + path.size(), name.data(), name.size()))
    return nullptr;
  f->hits.store(f->hits.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  return &slot;
}

struct Memo {
  uint32_t fork_gen = UINT32_MAX;
  std::string file;
  Hive* hive = nullptr;
};
thread_local Memo t_memo;

}  // namespace

bool Warm(Hive* hive) {
  return hive->warm.load(std::memory_order_relaxed) ||
         hive->warm.exchange(true, std::memory_order_relaxed);
}

Hive* HiveFor(std::string_view file) {
  Memo& memo = t_memo;
  const uint32_t gen = ForkGeneration();
  if (memo.hive != nullptr && memo.fork_gen == gen && memo.file == file) return memo.hive;
  Cache& c = TheCache();
  Hive* found = nullptr;
  {
    MutexHold hold(&c.hives_mu);
    for (Hive* h : c.hives) {
      if (h->file == file) found = h;
    }
    if (found == nullptr) {
      found = new Hive();
      found->file = std::string(file);
      c.hives.push_back(found);
    }
  }
  memo.fork_gen = gen;
  memo.file.assign(file);
  memo.hive = found;
  return found;
}

void GiveBackLargeBuffer(std::vector<uint8_t>* buffer) {
  // Below this a buffer is kept whatever the bound, even with the cache off.
  constexpr size_t kAlwaysKept = 64 << 10;
  if (buffer->capacity() <= kAlwaysKept || buffer->capacity() <= Bound() / 64) return;
  std::vector<uint8_t>().swap(*buffer);
}

uint64_t BoundFromText(std::string_view text, bool* valid) {
  uint64_t n = 0;
  *valid = text.empty();  // unset
  if (text.empty()) return kDefaultBound;
  for (const char ch : text) {
    if (ch < '0' || ch > '9') return kDefaultBound;
    if (n > kMaxBound) continue;  // capped below; digits still checked
    n = n * 10 + static_cast<uint64_t>(ch - '0');
  }
  *valid = true;
  return n > kMaxBound ? kMaxBound : n;
}

uint64_t ChangeStamp(Hive* hive) {
  const uint32_t* h = hive->header.load(std::memory_order_acquire);
  if (h == nullptr) {
    // No index to read: the paced look for one, and for outside changes.
    const int64_t now = CoarseNowNs();
    TryAttach(hive, now, false);
    if (now >= hive->next_check_ns.load(std::memory_order_relaxed)) CheckOutside(hive, now);
    h = hive->header.load(std::memory_order_acquire);
    // A watched store: what the watch saw moves the generation.
    uint64_t quiet_stamp = 0, quiet_gen = 0;
    if (h == nullptr) QuietState(hive, &quiet_stamp, &quiet_gen);
  } else if (!MappedWayHolds(hive, way::HitNow())) {
    // The name may have moved: what the watch saw moves the generation.
    DrainPending(hive);
    h = hive->header.load(std::memory_order_acquire);
  }
  // The first copy's change count, last frame and checksum: every commit
  // moves them (a writer between its copies included). Only "moved or not"
  // is asked here, so the copies are not compared.
  const uint64_t stamp = h == nullptr ? 0
                                      : (Word(h + 2) | uint64_t{Word(h + 4)} << 32) ^
                                            (uint64_t{Word(h + 10)} * 0x9E3779B97F4A7C15ull);
  return stamp + hive->gen.load(std::memory_order_relaxed);
}

void NoteCommit(Hive* hive) { hive->gen.fetch_add(1, std::memory_order_acq_rel); }

namespace {

// The stamp and generation an answer of `hive` must carry now; false when
// nothing may be answered from memory.
inline __attribute__((always_inline)) bool CurrentState(Hive* hive, uint64_t* stamp,
                                                        uint64_t* gen) {
  if (hive->header.load(std::memory_order_relaxed) == nullptr) {
    // While the watch vouches for a quiet store there is no index to look
    // for (a writer would make its log first): one question to the kernel,
    // no clock read.
    if (QuietAnswers(hive, stamp, gen)) return true;
    TryAttach(hive, CoarseNowNs(), false);
    if (hive->header.load(std::memory_order_relaxed) == nullptr)
      return QuietState(hive, stamp, gen);
  }
  // The read's start, on the counter or else the monotonic clock (one read
  // of either): it paces the outside check, and the way's vouch is judged
  // by it.
  const way::HitTime at = way::HitNow();
  if (at.ticks == 0 || at.ticks >= hive->next_check_ticks.load(std::memory_order_relaxed) ||
      hive->next_check_ns.load(std::memory_order_relaxed) == 0) {
    const int64_t now = at.ticks == 0 ? at.ns : CoarseNowNs();
    if (now >= hive->next_check_ns.load(std::memory_order_relaxed)) CheckOutside(hive, now);
  }
  *stamp = StampNow(hive, at);
  if (*stamp == 0) {
    // Events of the way are taken off (perhaps the name moved).
    DrainPending(hive);
    return false;
  }
  *gen = hive->gen.load(std::memory_order_acquire);
  return true;
}

// The shard's valid entry for `key`, moved to the front, or null (a stale
// one is dropped).
Entry* ShardFind(Shard& shard, const Key& key, uint64_t stamp, uint64_t gen) ZB_REQUIRES(shard.mu) {
  const auto it = shard.map.find(key);
  if (it == shard.map.end()) {
    ++shard.misses;
    return nullptr;
  }
  Entry* e = it->second;
  if (e->stamp != stamp || e->gen != gen) {
    shard.Remove(e);
    ++shard.misses;
    return nullptr;
  }
  if (shard.head != e) {
    shard.Unlink(e);
    shard.PushFront(e);
  }
  ++shard.hits;
  return e;
}

// Keeps `answer` for `key` when the stamp did not move since `ticket`; true
// when it was kept.
bool ShardFill(Hive* hive, const Ticket& ticket, Kind kind, std::string_view path,
               std::string_view name, const Answer& answer) {
  if (!ticket.usable) return false;
  // The query's reads come before this second look at the header (a
  // read-modify-write orders them): when the stamp did not move, the query
  // saw the state the stamp names.
  static std::atomic<uint32_t> order{0};
  order.fetch_add(0, std::memory_order_acq_rel);
  if (StampNow(hive) != ticket.stamp || hive->gen.load(std::memory_order_acquire) != ticket.gen)
    return false;  // a write came while the query ran
  const uint64_t bound = Bound();
  const size_t cost = kEntryOverhead + sizeof(Hive*) + 4 + path.size() + name.size() + answer.size;
  if (bound == 0 || cost > bound / 64) return false;
  auto e = std::make_unique<Entry>();
  e->hive = hive;
  e->kind = kind;
  e->path.assign(path);
  e->name.assign(name);
  e->hash = HashOf(hive, path, name, kind);
  e->stamp = ticket.stamp;
  e->gen = ticket.gen;
  e->result = answer.result;
  e->key_missing = answer.key_missing;
  e->type = answer.type;
  e->text_length = answer.text_length;
  if (answer.size != 0) {
    const auto* p = static_cast<const uint8_t*>(answer.data);
    e->data.assign(p, p + answer.size);
  }
  e->cost = cost;
  Shard& shard = ShardOf(e->hash);
  const size_t shard_bound = bound / kShards;
  MutexHold hold(&shard.mu);
  if (const auto it = shard.map.find(KeyOf(e.get())); it != shard.map.end())
    shard.Remove(it->second);
  while (shard.tail != nullptr && shard.bytes + cost > shard_bound) shard.Remove(shard.tail);
  if (shard.bytes + cost > shard_bound) return false;
  Entry* raw = e.release();
  shard.map.emplace(KeyOf(raw), raw);
  shard.PushFront(raw);
  shard.bytes += cost;
  ++shard.fills;
  return true;
}

}  // namespace

namespace {

// A cached answer to the reader: a value to its copy-out, "not found" with
// whether the key is missing.
inline __attribute__((always_inline)) uint32_t Hand(uint32_t result, bool missing, uint32_t type,
                                                    const void* data, size_t size,
                                                    size_t text_length, RegValueSink sink,
                                                    void* ctx, bool* key_missing) {
  if (result == ERROR_SUCCESS) return sink(ctx, type, data, size, text_length);
  if (key_missing != nullptr) *key_missing = missing;
  return result;
}

// The shards' part of Lookup, apart so that a hit of the thread's own copies
// stays a short call.
__attribute__((noinline)) bool ShardLookup(Hive* hive, uint64_t stamp, uint64_t gen,
                                           std::string_view path, std::string_view name,
                                           RegValueSink sink, void* ctx, bool* key_missing,
                                           uint32_t* rc) {
  Front* front = MyFront();
  const Key key{HashOf(hive, path, name), hive, Kind::kValue, path, name};
  Shard& shard = ShardOf(key.hash);
  MutexHold hold(&shard.mu);
  const Entry* e = ShardFind(shard, key, stamp, gen);
  if (e == nullptr) return false;
  *rc = Hand(e->result, e->key_missing, e->type, e->data.data(), e->data.size(), e->text_length,
             sink, ctx, key_missing);
  FrontKeep(front, hive, stamp, gen, path, name, e->result, e->key_missing, e->type, e->data.data(),
            e->data.size(), e->text_length);
  return true;
}

}  // namespace

bool Lookup(Hive* hive, std::string_view path, std::string_view name, RegValueSink sink, void* ctx,
            bool* key_missing, uint32_t* rc) {
  uint64_t stamp = 0, gen = 0;
  if (!CurrentState(hive, &stamp, &gen)) return false;
  if (const FrontSlot* slot = FrontFind(hive, stamp, gen, path, name)) {
    *rc = Hand(slot->result, slot->key_missing, slot->type,
               slot->bytes + slot->path_size + slot->name_size, slot->data_size, slot->text_length,
               sink, ctx, key_missing);
    return true;
  }
  return ShardLookup(hive, stamp, gen, path, name, sink, ctx, key_missing, rc);
}

bool LookupSubKeys(Hive* hive, std::string_view path, Deliver deliver, void* ctx, uint32_t* rc) {
  uint64_t stamp = 0, gen = 0;
  if (!CurrentState(hive, &stamp, &gen)) return false;
  const Key key{HashOf(hive, path, kNoName, Kind::kSubKeys), hive, Kind::kSubKeys, path, kNoName};
  Shard& shard = ShardOf(key.hash);
  MutexHold hold(&shard.mu);
  const Entry* e = ShardFind(shard, key, stamp, gen);
  if (e == nullptr) return false;
  *rc = deliver(ctx, Answer{e->result, e->key_missing, e->type, e->data.data(), e->data.size(),
                            e->text_length});
  return true;
}

Ticket BeforeQuery(Hive* hive) {
  Ticket t;
  if (hive->header.load(std::memory_order_relaxed) == nullptr &&
      !hive->quiet_armed.load(std::memory_order_acquire))
    return t;
  t.gen = hive->gen.load(std::memory_order_acquire);
  t.stamp = StampNow(hive);
  t.usable = t.stamp != 0;
  return t;
}

void Fill(Hive* hive, const Ticket& ticket, std::string_view path, std::string_view name,
          const Answer& answer) {
  // Made before any shard lock is taken: making one takes the hives' lock.
  Front* front = ticket.usable ? MyFront() : nullptr;
  if (!ShardFill(hive, ticket, Kind::kValue, path, name, answer)) return;
  FrontKeep(front, hive, ticket.stamp, ticket.gen, path, name, answer.result, answer.key_missing,
            answer.type, answer.data, answer.size, answer.text_length);
}

void FillSubKeys(Hive* hive, const Ticket& ticket, std::string_view path, const Answer& answer) {
  ShardFill(hive, ticket, Kind::kSubKeys, path, kNoName, answer);
}

void Start() { (void)TheCache(); }

void CloseProbes() {
  regstore::StoreCall call;
  Cache& c = TheCache();
  std::vector<Hive*> hives;
  {
    MutexHold hold(&c.hives_mu);
    hives = c.hives;
  }
  for (Hive* h : hives) {
    // Each handle under its own flag: a check in progress (perhaps the very
    // caller, waiting for the keeper of a file replaced under its name to
    // go before its probe opens on the new one) leaves the keeper to go.
    if (!h->checking.exchange(true, std::memory_order_acquire)) {
      if (h->version_db != nullptr) {
        regstore::CloseBare(h->version_db);
        h->version_db = nullptr;
      }
      h->checking.store(false, std::memory_order_release);
    }
    if (h->attaching.exchange(true, std::memory_order_acquire)) continue;
    // Without a connection of the process the mapped index may go with the
    // last closer elsewhere: the next read maps it again behind a keeper.
    if (h->keeper != nullptr || h->header.load(std::memory_order_relaxed) != nullptr) {
      DropKeeper(h);
      if (h->header.exchange(nullptr, std::memory_order_acq_rel) != nullptr)
        h->gen.fetch_add(1, std::memory_order_acq_rel);
      h->next_attach_ns.store(0, std::memory_order_relaxed);
    }
    h->attaching.store(false, std::memory_order_release);
  }
}

void ForgetAll() {
  Cache& c = TheCache();
  for (Shard& s : c.shards) {
    MutexHold hold(&s.mu);
    s.Clear();
  }
  // The threads' front copies retire with their generation.
  MutexHold hold(&c.hives_mu);
  for (Hive* h : c.hives) h->gen.fetch_add(1, std::memory_order_acq_rel);
}

Stats GetStats() {
  Cache& c = TheCache();
  Stats st;
  for (Shard& s : c.shards) {
    MutexHold hold(&s.mu);
    st.hits += s.hits;
    st.misses += s.misses;
    st.fills += s.fills;
    st.entries += s.map.size();
    st.bytes += s.bytes;
  }
  MutexHold hold(&c.hives_mu);
  st.hits += c.front_hits_gone;
  for (const Front* f : c.fronts) st.hits += f->hits.load(std::memory_order_relaxed);
  return st;
}

}  // namespace zb::os::regcache
