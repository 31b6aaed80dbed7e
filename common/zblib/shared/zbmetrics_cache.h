// The per-thread cache that lets value operations reach an observation
// without the metrics lock or a map search. Inline: it is the hot path.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "shared/zblib/zbmetrics.h"

namespace zbmetrics_internal {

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
  ~ThreadCache();
};

// Null until the thread remembers its first observation. Constant
// initialised, so reading it needs no initialisation check. (Not in the
// static TLS block: a library loaded at run time may find that full.)
extern constinit thread_local ThreadCache* t_cache;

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

// The observation a thread has used before under this key, when it is still
// in its map; null otherwise. `owner` is a ZbMetrics serial for the members,
// 0 for the collector's (module, instance) forms. Takes no lock.
[[gnu::always_inline]] inline ZbStat* CachedStat(uint64_t owner, const std::string& module,
                                                 const std::string& instance,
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

// Remembers `stat` under the key for this thread. The lock is held.
void RememberStat(uint64_t owner, const std::string& module, const std::string& instance,
                  const std::string& name, ZbStat* stat);

}  // namespace zbmetrics_internal
