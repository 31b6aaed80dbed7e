// The per-thread cache that lets value operations reach an observation
// without the metrics lock or a map search.

#include <cstring>
#include <memory>

#include "zbmetrics_internal.h"

namespace zbmetrics_internal {

namespace {

struct Entry {
  uint64_t hash = 0;
  uint64_t owner = 0;
  ZbStat* stat = nullptr;  // holds a reference
  std::string module;
  std::string instance;
  std::string name;
};

// Two-way set associative, so that a pair of names that share a set do not
// push each other out on every call.
constexpr size_t kSets = 64;

struct ThreadCache {
  Entry entries[kSets][2];
  ~ThreadCache() {
    for (auto& set : entries) {
      for (Entry& e : set) {
        if (e.stat != nullptr) Release(e.stat);
      }
    }
  }
};

// The hot path reads the plain pointer; the owner frees the cache at thread
// exit.
thread_local ThreadCache* t_cache = nullptr;
thread_local std::unique_ptr<ThreadCache> t_cacheOwner;

// A cheap mix of the length and three of the bytes: the entry compares the
// whole key anyway, so a collision only costs a slow call.
inline uint64_t Mix(uint64_t h, const std::string& s) {
  const size_t n = s.size();
  uint64_t bytes = n;
  if (n != 0) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    bytes |= uint64_t{p[0]} << 32 | uint64_t{p[n / 2]} << 40 | uint64_t{p[n - 1]} << 48;
  }
  h = (h ^ bytes) * 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 32);
}

inline uint64_t Hash(uint64_t owner, const std::string& module, const std::string& instance,
                     const std::string& name) {
  uint64_t h = owner * 0xFF51AFD7ED558CCDull;
  h = Mix(h, name);
  if (owner == 0) h = Mix(Mix(h, module), instance);
  return h;
}

template <typename W>
inline bool SameWord(const char* p, const char* q) {
  W x, y;
  std::memcpy(&x, p, sizeof x);
  std::memcpy(&y, q, sizeof y);
  return x == y;
}

// Short names are the rule: overlapping word compares, no library call.
inline bool Same(const std::string& a, const std::string& b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) {
      if (!SameWord<uint64_t>(p + i, q + i)) return false;
    }
    return SameWord<uint64_t>(p + n - 8, q + n - 8);
  }
  if (n >= 4) return SameWord<uint32_t>(p, q) && SameWord<uint32_t>(p + n - 4, q + n - 4);
  return n == 0 || (p[0] == q[0] && p[n / 2] == q[n / 2] && p[n - 1] == q[n - 1]);
}

inline bool Matches(const Entry& e, uint64_t hash, uint64_t owner, const std::string& module,
                    const std::string& instance, const std::string& name) {
  return e.hash == hash && e.owner == owner && e.stat != nullptr && Same(e.name, name) &&
         (owner != 0 || (Same(e.instance, instance) && Same(e.module, module)));
}

}  // namespace

void Release(ZbStat* stat) {
  if (stat->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete stat;
}

void Retire(ZbStat* stat) {
  stat->detached_.store(true, std::memory_order_relaxed);
  Release(stat);
}

ZbStat* CachedStat(uint64_t owner, const std::string& module, const std::string& instance,
                   const std::string& name) {
  ThreadCache* cache = t_cache;
  if (cache == nullptr) return nullptr;
  const uint64_t hash = Hash(owner, module, instance, name);
  Entry* set = cache->entries[hash % kSets];
  for (int way = 0; way < 2; ++way) {
    Entry& e = set[way];
    if (!Matches(e, hash, owner, module, instance, name)) continue;
    // A detached observation stays valid through this entry's reference; an
    // observation racing with its removal counts as made just before it.
    if (e.stat->detached_.load(std::memory_order_relaxed)) return nullptr;
    return e.stat;
  }
  return nullptr;
}

void RememberStat(uint64_t owner, const std::string& module, const std::string& instance,
                  const std::string& name, ZbStat* stat) {
  if (stat->detached_.load(std::memory_order_relaxed)) return;
  if (t_cache == nullptr) {
    t_cacheOwner = std::make_unique<ThreadCache>();
    t_cache = t_cacheOwner.get();
  }
  const uint64_t hash = Hash(owner, module, instance, name);
  Entry* set = t_cache->entries[hash % kSets];
  // Reuse the entry of this key, else an empty or stale one, else the first
  // way after moving it to the second.
  Entry* slot = nullptr;
  for (int way = 0; way < 2 && slot == nullptr; ++way) {
    Entry& e = set[way];
    if (e.stat == nullptr || e.stat->detached_.load(std::memory_order_relaxed) ||
        Matches(e, hash, owner, module, instance, name)) {
      slot = &e;
    }
  }
  if (slot == nullptr) {
    std::swap(set[0], set[1]);
    slot = &set[0];
  }
  stat->refs_.fetch_add(1, std::memory_order_relaxed);
  if (slot->stat != nullptr) Release(slot->stat);
  slot->hash = hash;
  slot->owner = owner;
  slot->stat = stat;
  slot->module = owner == 0 ? module : std::string();
  slot->instance = owner == 0 ? instance : std::string();
  slot->name = name;
}

}  // namespace zbmetrics_internal
