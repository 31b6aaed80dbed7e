#include "platform/os/registry_cache_internal.h"

#include <fcntl.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/os/fork.h"
#include "platform/os/kernel_object.h"
#include "platform/os/kernel_object_impl.h"
#include "platform/os/mutex.h"
#include "platform/os/registry_store.h"
#include "platform/os/settings.h"

namespace zb::os::regcache {
namespace {

constexpr size_t kShards = 16;
constexpr int64_t kCheckPeriodNs = 1'000'000'000;
// Bookkeeping of one entry beyond its key and bytes (node, links, map slot).
constexpr size_t kEntryOverhead = 128;
constexpr uint64_t kDefaultBound = 16u << 20;

// What the once-per-second check compares: the file's identity, size and
// times, its log's, and SQLite's data version.
struct Fingerprint {
  uint64_t dev = 0, ino = 0;
  int64_t size = -1, mtime_ns = 0, ctime_ns = 0;
  int64_t wal_size = -1, wal_mtime_ns = 0, wal_ctime_ns = 0;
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

uint64_t Fnv1a64(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (const unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

struct Hive {
  std::string file;
  // In the counter segment; a private word when no segment could be had
  // (the cache is then off for this hive, but writers still bump something).
  std::atomic<uint64_t> private_counter{0};
  std::atomic<std::atomic<uint64_t>*> counter{&private_counter};
  // `counter` is the segment's: answers may be cached.
  std::atomic<bool> shared{false};
  Handle segment;
  // The fork generation the counter was attached in (none yet: UINT32_MAX),
  // set last; `attaching` is held by the thread that attaches. Not a mutex:
  // attaching takes the kernel-object layer's locks, which a fork takes
  // first, and a forked child simply drops the flag.
  std::atomic<uint32_t> fork_gen{UINT32_MAX};
  std::atomic<bool> attaching{false};
  // Bumped when the check sees a change behind the library's back, or the
  // counter was attached afresh.
  std::atomic<uint64_t> gen{0};
  std::atomic<int64_t> next_check_ns{0};
  std::atomic<bool> checking{false};
  // Only the thread that set `checking` touches these.
  Fingerprint seen;
  sqlite3* version_db = nullptr;
  uint64_t version_ino = 0;
  // Set by the first read of the process: see Warm.
  std::atomic<bool> warm{false};
};

namespace {

struct Entry {
  std::string key;
  uint64_t hash = 0;
  uint64_t counter = 0;
  uint64_t gen = 0;
  uint32_t result = 0;
  bool key_missing = false;
  uint32_t type = 0;
  std::vector<uint8_t> data;
  size_t cost = 0;
  Entry* prev = nullptr;  // towards the most recently used
  Entry* next = nullptr;
};

// A map key with its hash computed once for the shard and the map.
struct Key {
  uint64_t hash;
  std::string_view bytes;
  bool operator==(const Key& o) const { return hash == o.hash && bytes == o.bytes; }
};
struct KeyHash {
  size_t operator()(const Key& k) const { return static_cast<size_t>(k.hash); }
};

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
    map.erase(Key{e->hash, e->key});
    Unlink(e);
    bytes -= e->cost;
    delete e;
  }
  void Clear() ZB_REQUIRES(mu) {
    while (tail) Remove(tail);
  }
};

struct Cache {
  Shard shards[kShards];
  Mutex hives_mu;
  std::vector<Hive*> hives ZB_GUARDED_BY(hives_mu);  // never freed
};

void ForkPrepare();
void ForkParent();
void ForkChild();

void CloseSegments();

// At exit the counter segments are closed, so the last process of a
// namespace leaves nothing in /dev/shm.
struct ExitCloser {
  ~ExitCloser() { CloseSegments(); }
};

Cache& TheCache() {
  static Cache* cache = [] {
    auto* c = new Cache();
    AddForkHandlers(ForkPrepare, ForkParent, ForkChild);
    return c;
  }();
  static ExitCloser closer;
  return *cache;
}

// No lock may be held across fork by another thread, or the child would
// find it taken for ever.
void ForkPrepare() ZB_NO_THREAD_SAFETY_ANALYSIS {
  Cache& c = TheCache();
  c.hives_mu.Lock();
  for (Shard& s : c.shards) s.mu.Lock();
}
void ForkParent() ZB_NO_THREAD_SAFETY_ANALYSIS {
  Cache& c = TheCache();
  for (Shard& s : c.shards) s.mu.Unlock();
  c.hives_mu.Unlock();
}
void ForkChild() ZB_NO_THREAD_SAFETY_ANALYSIS {
  Cache& c = TheCache();
  for (Shard& s : c.shards) s.mu.Unlock();
  // A check that another thread was making never ends in the child; its
  // connection belongs to the parent and is left open, never used.
  for (Hive* h : c.hives) {
    h->checking.store(false, std::memory_order_relaxed);
    h->attaching.store(false, std::memory_order_relaxed);
    h->version_db = nullptr;
    h->next_check_ns.store(0, std::memory_order_relaxed);
  }
  c.hives_mu.Unlock();
}

void CloseSegments() {
  Cache& c = TheCache();
  std::vector<Hive*> hives;
  {
    MutexHold hold(&c.hives_mu);
    hives = c.hives;
  }
  const uint32_t gen = ForkGeneration();
  for (Hive* h : hives) {
    // A handle inherited through fork holds the parent's opener entry.
    if (h->fork_gen.load() != gen || h->attaching.exchange(true)) continue;
    if (h->segment.valid()) {
      h->shared.store(false);
      h->counter.store(&h->private_counter);
      h->segment.Close();
    }
    h->attaching.store(false);
  }
}

uint64_t Bound() {
  const std::string_view v = SettingValue(Setting::kRegistryCache);
  uint64_t n = 0;
  for (const char ch : v) {
    if (ch < '0' || ch > '9') return kDefaultBound;
    if (n > (UINT64_MAX - 9) / 10) return kDefaultBound;
    n = n * 10 + static_cast<uint64_t>(ch - '0');
  }
  return n;
}

// The segment's name: one per hive path in the process's object namespace.
std::string SegmentName(std::string_view file) {
  char buf[48];
  snprintf(buf, sizeof(buf), "zbregcache-%016llx", static_cast<unsigned long long>(Fnv1a64(file)));
  return buf;
}

// A counter is trusted for caching only when the hive's writers and nobody
// else may move it: owned by root or the file's owner (by this user while
// there is no file yet), and writable by no one who may not write the file.
bool SegmentTrusted(const KernelObjectImpl* impl, const struct stat* file_st) {
  struct stat st;
  const std::string path = impl->file[0] == '/' ? impl->file : "/dev/shm/" + impl->file;
  if (stat(path.c_str(), &st) != 0 || st.st_ino != impl->ino) return false;
  const bool owner_ok = st.st_uid == 0 || (file_st != nullptr ? st.st_uid == file_st->st_uid
                                                              : st.st_uid == geteuid());
  const mode_t file_mode = file_st != nullptr ? (file_st->st_mode & 0022) : 0;
  return owner_ok && (st.st_mode & 0022 & ~file_mode) == 0;
}

// Attaches `hive` to its counter segment. Who may write the hive file makes
// the segment when missing, with the file's mode; a reader who may not only
// opens it (and goes without the cache when it cannot). Writers bump any
// counter they could map; readers cache only under a trusted one.
void AttachNow(Hive* hive) {
  hive->shared.store(false);
  hive->counter.store(&hive->private_counter);
  if (hive->segment.valid()) {
    // The parent's handle: its opener entry is the parent's, so the child
    // keeps it, never closes it.
    new Handle(std::move(hive->segment));
  }
  struct stat file_st;
  const bool have_file = stat(hive->file.c_str(), &file_st) == 0;
  const bool may_write =
      !have_file || faccessat(AT_FDCWD, hive->file.c_str(), W_OK, AT_EACCESS) == 0;
  const uint32_t mode = have_file ? ((file_st.st_mode & 0666) | 0600) : 0644;
  Handle h;
  bool existed = false;
  const std::string name = SegmentName(hive->file);
  const uint32_t rc =
      may_write ? CreateSharedMemory(name.c_str(), sizeof(uint64_t) * 8, mode, &h, &existed)
                : OpenSharedMemory(name.c_str(), &h);
  void* at = rc == 0 ? SharedMemoryAddress(h) : nullptr;
  if (at == nullptr) return;
  // The segment's bytes are zero-filled and page-aligned; the word is only
  // ever used atomically.
  static_assert(sizeof(std::atomic<uint64_t>) == sizeof(uint64_t));
  hive->counter.store(static_cast<std::atomic<uint64_t>*>(at));
  const bool trusted = SegmentTrusted(h.impl(), have_file ? &file_st : nullptr);
  hive->segment = std::move(h);
  hive->shared.store(trusted);
  hive->gen.fetch_add(1, std::memory_order_acq_rel);
}

// Attaches `hive` unless it already is in this process (fork generation).
void Attach(Hive* hive, uint32_t fork_gen) {
  if (hive->fork_gen.load(std::memory_order_acquire) == fork_gen) return;
  while (hive->attaching.exchange(true, std::memory_order_acquire)) sched_yield();
  if (hive->fork_gen.load(std::memory_order_acquire) != fork_gen) {
    AttachNow(hive);
    hive->fork_gen.store(fork_gen, std::memory_order_release);
  }
  hive->attaching.store(false, std::memory_order_release);
}

void StatInto(const std::string& path, int64_t* size, int64_t* mtime, int64_t* ctime,
              uint64_t* dev = nullptr, uint64_t* ino = nullptr) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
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
    sqlite3_close(hive->version_db);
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
  if (hive->checking.exchange(true, std::memory_order_acquire)) return;  // another thread is
  if (now >= hive->next_check_ns.load(std::memory_order_relaxed)) {
    Fingerprint fp;
    StatInto(hive->file, &fp.size, &fp.mtime_ns, &fp.ctime_ns, &fp.dev, &fp.ino);
    StatInto(hive->file + "-wal", &fp.wal_size, &fp.wal_mtime_ns, &fp.wal_ctime_ns);
    fp.data_version = DataVersion(hive, fp);
    if (!(fp == hive->seen)) {
      hive->seen = fp;
      hive->gen.fetch_add(1, std::memory_order_acq_rel);
    }
    hive->next_check_ns.store(CoarseNowNs() + kCheckPeriodNs, std::memory_order_relaxed);
  }
  hive->checking.store(false, std::memory_order_release);
}

// The map key: the hive, then the path with its length, then the value
// name, as the caller spelt them (a hit needs no folding; another spelling is
// another entry of the same answer).
void BuildKey(const Hive* hive, std::string_view path, std::string_view name, std::string* key) {
  key->clear();
  key->append(reinterpret_cast<const char*>(&hive), sizeof(hive));
  const auto len = static_cast<uint32_t>(path.size());
  key->append(reinterpret_cast<const char*>(&len), sizeof(len));
  key->append(path);
  key->append(name);
}

// Sixteen bytes a round in two independent lanes (a hit hashes the whole
// key path, so the chain of multiplies is kept short).
uint64_t HashKey(std::string_view k) {
  constexpr uint64_t kM1 = 0xBF58476D1CE4E5B9ull;
  constexpr uint64_t kM2 = 0x94D049BB133111EBull;
  uint64_t a = 0x9E3779B97F4A7C15ull ^ k.size();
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

Shard& ShardOf(uint64_t hash) { return TheCache().shards[(hash >> 40) % kShards]; }

std::atomic<uint64_t>* Counter(Hive* hive) { return hive->counter.load(std::memory_order_acquire); }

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
  Attach(found, gen);
  memo.fork_gen = gen;
  memo.file.assign(file);
  memo.hive = found;
  return found;
}

uint64_t ChangeStamp(const Hive* hive) {
  return hive->counter.load(std::memory_order_relaxed)->load(std::memory_order_relaxed) +
         hive->gen.load(std::memory_order_relaxed);
}

void BeginWrite(Hive* hive) { Counter(hive)->fetch_add(1, std::memory_order_seq_cst); }

void EndWrite(Hive* hive) { Counter(hive)->fetch_add(1, std::memory_order_seq_cst); }

bool Lookup(Hive* hive, std::string* key_buffer, std::string_view path, std::string_view name,
            Deliver deliver, void* ctx, uint32_t* rc) {
  if (!hive->shared.load(std::memory_order_relaxed)) return false;
  const int64_t now = CoarseNowNs();
  if (now >= hive->next_check_ns.load(std::memory_order_relaxed)) CheckOutside(hive, now);
  BuildKey(hive, path, name, key_buffer);
  const Key key{HashKey(*key_buffer), *key_buffer};
  Shard& shard = ShardOf(key.hash);
  MutexHold hold(&shard.mu);
  const auto it = shard.map.find(key);
  if (it == shard.map.end()) {
    ++shard.misses;
    return false;
  }
  Entry* e = it->second;
  if (e->counter != Counter(hive)->load(std::memory_order_acquire) ||
      e->gen != hive->gen.load(std::memory_order_acquire)) {
    shard.Remove(e);
    ++shard.misses;
    return false;
  }
  if (shard.head != e) {
    shard.Unlink(e);
    shard.PushFront(e);
  }
  const Answer a{e->result, e->key_missing, e->type, e->data.data(), e->data.size()};
  *rc = deliver(ctx, a);
  ++shard.hits;
  return true;
}

Ticket BeforeQuery(Hive* hive) {
  Ticket t;
  if (!hive->shared.load(std::memory_order_relaxed)) return t;
  t.gen = hive->gen.load(std::memory_order_acquire);
  t.counter = Counter(hive)->load(std::memory_order_acquire);
  t.usable = true;
  return t;
}

void Fill(Hive* hive, const Ticket& ticket, std::string_view path, std::string_view name,
          const Answer& answer) {
  if (!ticket.usable) return;
  // A read-modify-write with release order: the query's reads come before
  // this look at the counter.
  if (Counter(hive)->fetch_add(0, std::memory_order_acq_rel) != ticket.counter ||
      hive->gen.load(std::memory_order_acquire) != ticket.gen)
    return;  // a write came while the query ran
  const uint64_t bound = Bound();
  const size_t cost = kEntryOverhead + sizeof(Hive*) + 4 + path.size() + name.size() + answer.size;
  if (bound == 0 || cost > bound / 64) return;
  auto e = std::make_unique<Entry>();
  BuildKey(hive, path, name, &e->key);
  e->hash = HashKey(e->key);
  e->counter = ticket.counter;
  e->gen = ticket.gen;
  e->result = answer.result;
  e->key_missing = answer.key_missing;
  e->type = answer.type;
  if (answer.size != 0) {
    const auto* p = static_cast<const uint8_t*>(answer.data);
    e->data.assign(p, p + answer.size);
  }
  e->cost = cost;
  Shard& shard = ShardOf(e->hash);
  const size_t shard_bound = bound / kShards;
  MutexHold hold(&shard.mu);
  if (const auto it = shard.map.find(Key{e->hash, e->key}); it != shard.map.end())
    shard.Remove(it->second);
  while (shard.tail != nullptr && shard.bytes + cost > shard_bound) shard.Remove(shard.tail);
  if (shard.bytes + cost > shard_bound) return;
  Entry* raw = e.release();
  shard.map.emplace(Key{raw->hash, raw->key}, raw);
  shard.PushFront(raw);
  shard.bytes += cost;
  ++shard.fills;
}

void CloseProbes() {
  Cache& c = TheCache();
  std::vector<Hive*> hives;
  {
    MutexHold hold(&c.hives_mu);
    hives = c.hives;
  }
  for (Hive* h : hives) {
    if (h->checking.exchange(true, std::memory_order_acquire)) continue;
    if (h->version_db != nullptr) {
      sqlite3_close(h->version_db);
      h->version_db = nullptr;
    }
    h->checking.store(false, std::memory_order_release);
  }
}

void ForgetAll() {
  Cache& c = TheCache();
  for (Shard& s : c.shards) {
    MutexHold hold(&s.mu);
    s.Clear();
  }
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
  return st;
}

}  // namespace zb::os::regcache
