// Private to the registry: the per-process cache of value reads and the change
// counter that keeps it coherent across processes.
//
// Each hive file has a 64-bit change counter in a shared-memory segment of the
// kernel-object layer (in the process's object namespace). Every writer of the
// library bumps it after it takes the write lock and again after its commit
// (or rollback). A cached answer is valid while the counter still holds the
// value it was filled under; a fill is kept only when the counter did not move
// while the query ran, so a value read during a write is never cached. A
// writer that dies between its two bumps leaves at worst a value that the next
// write (its first bump) invalidates.
//
// Changes behind the library's back (the sqlite3 shell, a replaced file) are
// noticed by a check at most once per second per hive: SQLite's
// `PRAGMA data_version` on a private connection and the identity, size and
// times of the file and its log. The clock read that paces it is the vDSO's
// coarse monotonic clock, not a system call.
//
// Memory is bounded by SOLMIRA_REGISTRY_CACHE bytes (default 16 MiB, 0 turns
// the cache off); least-recently-used answers go first, and a value larger
// than 1/64 of the bound is not cached. Thread-safe; a forked child starts
// with an empty cache and attaches the counters afresh.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zb::os::regcache {

struct Hive;

// The cache state of hive file `file`, made on first use and kept for the
// process. Never null.
Hive* HiveFor(std::string_view file);

// False for the first read of `hive` in the process, true after. That read
// has nothing to find and goes straight to the store, so a process that reads
// one value (a tool, a script's helper) never makes the counter segment or the
// outside-change check's connection.
bool Warm(Hive* hive);

// Writers: `BeginWrite` once the write lock is held, `EndWrite` after the
// commit or rollback. Both bump the counter.
void BeginWrite(Hive* hive);
void EndWrite(Hive* hive);

// A cached answer of the fast read, handed out under the cache's lock.
struct Answer {
  uint32_t result;   // ERROR_SUCCESS or ERROR_FILE_NOT_FOUND
  bool key_missing;  // with ERROR_FILE_NOT_FOUND: the key itself is absent
  uint32_t type;
  const void* data;
  size_t size;
};
using Deliver = uint32_t (*)(void* ctx, const Answer& answer);

// On a valid entry for (path, name) as the caller spelt them, calls
// `deliver` and returns true with its result in *rc. `key_buffer` is the
// caller's scratch. No system call, and no allocation once the buffer is
// warm.
bool Lookup(Hive* hive, std::string* key_buffer, std::string_view path, std::string_view name,
            Deliver deliver, void* ctx, uint32_t* rc);

// Taken before the query of a miss; `Fill` keeps its answer only when nothing
// changed since.
struct Ticket {
  uint64_t counter = 0;
  uint64_t gen = 0;
  bool usable = false;
};
Ticket BeforeQuery(Hive* hive);
void Fill(Hive* hive, const Ticket& ticket, std::string_view path, std::string_view name,
          const Answer& answer);

// A number that moves whenever `hive` may have changed: a write of the library
// or a change behind its back that a check saw. Three relaxed loads.
uint64_t ChangeStamp(const Hive* hive);

// Closes the private connections of the outside-change checks (the store
// calls it when the process has no connection of its own left), so they
// never keep a hive's log from being emptied by its last closer. The next
// check opens again and counts as a change.
void CloseProbes();

// Forgets every answer of every hive (a new boot id for tests).
void ForgetAll();

struct Stats {
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t fills = 0;
  uint64_t entries = 0;
  uint64_t bytes = 0;
};
Stats GetStats();

}  // namespace zb::os::regcache
