// The per-thread observation cache: filling it and letting it go.

#include <memory>

#include "zbmetrics_cache.h"
#include "zbmetrics_internal.h"

namespace zbmetrics_internal {

constinit thread_local ThreadCache* t_cache = nullptr;

namespace {

// Frees the thread's cache at its exit.
thread_local std::unique_ptr<ThreadCache> t_cacheOwner;

}  // namespace

ThreadCache::~ThreadCache() {
  // An observation from a later exit handler of this thread starts afresh.
  if (t_cache == this) t_cache = nullptr;
  for (auto& set : entries) {
    for (Entry& e : set) {
      if (e.stat != nullptr) Release(e.stat);
    }
  }
}

void Release(ZbStat* stat) {
  if (stat->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete stat;
}

void Retire(ZbStat* stat) {
  stat->detached_.store(true, std::memory_order_relaxed);
  Release(stat);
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
