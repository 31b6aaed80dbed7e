// Private to the registry: the per-process cache of value reads and the change
// counter that keeps it coherent across processes.
//
// The change counter is SQLite's own: the header of the file's shared index
// ("<real path of the file>-shm"), which every commit of every writer (this
// library in any process, under any spelling of the file, the sqlite3 shell)
// rewrites before the commit returns, and which lives as long as the file's
// log. Each process maps its first page read-only and reads the header's
// change count, last frame, salts and checksum as a stamp. A cached answer is
// valid while the stamp is the one it was filled under; a fill is kept only
// when the stamp did not move while the query ran, so a value read during a
// write is never cached. A writer killed at any instant leaves either its old
// header (its commit is not visible to anyone) or the new one (every entry
// retires), and a header caught between its two copies gives no stamp at all.
// The index is trusted only when owned by root or the file's owner and
// writable by nobody who may not write the file; without one (no log yet, a
// reader who may not read it) the process does not cache.
//
// Changes no commit shows (the file replaced, its log removed, another
// journal mode) are noticed by a check at most once per second per hive:
// SQLite's `PRAGMA data_version` on a private connection and the identity,
// size and times of the file, its log and its index. It is paced by the
// clock the hit reads anyway (the time-stamp counter or the vDSO's
// monotonic clock, see registry_way_watch.h), never a system call.
//
// Memory is bounded by SOLMIRA_REGISTRY_CACHE bytes (default 16 MiB, 0 turns
// the cache off, at most 1 GiB; a value that is not a count of bytes is
// reported once and the default used); least-recently-used answers go first,
// and a value larger than 1/64 of the bound is not cached. Thread-safe; a
// forked child keeps its entries and mappings. Nothing is unmapped at exit,
// so threads still reading while the process ends read valid memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/os/registry.h"

namespace zb::os::regcache {

struct Hive;

// Makes the cache's state and registers its fork handlers, then the
// store's (regstore::AddStoreForkHandlers). Cheap after the first call.
void Start();

// The cache state of hive file `file`, made on first use and kept for the
// process. Never null.
Hive* HiveFor(std::string_view file);

// False for the first read of `hive` in the process, true after. That read
// has nothing to find and goes straight to the store, so a process that reads
// one value (a tool, a script's helper) never maps the index or opens the
// outside-change check's connection.
bool Warm(Hive* hive);

// Told by this process's writers after each commit: its answers of `hive`
// cached before retire even when the file was replaced under the process
// (its index then is another file than the one mapped).
void NoteCommit(Hive* hive);

// A cached answer of the fast read, handed out under the cache's lock.
struct Answer {
  uint32_t result;   // ERROR_SUCCESS or ERROR_FILE_NOT_FOUND
  bool key_missing;  // with ERROR_FILE_NOT_FOUND: the key itself is absent
  uint32_t type;
  const void* data;
  size_t size;
  size_t text_length;  // the bytes before the first zero byte; `size` when none
};
using Deliver = uint32_t (*)(void* ctx, const Answer& answer);

// On a valid entry for (path, name) as the caller spelt them, returns true
// with the read's result in *rc: `sink`'s result for a value, else "not
// found" with *key_missing set. No system call and no allocation: a hash of
// the two texts, one shard lock, a few compares.
bool Lookup(Hive* hive, std::string_view path, std::string_view name, RegValueSink sink, void* ctx,
            bool* key_missing, uint32_t* rc);

// Taken before the query of a miss; `Fill` keeps its answer only when nothing
// changed since.
struct Ticket {
  uint64_t stamp = 0;
  uint64_t gen = 0;
  bool usable = false;
};
Ticket BeforeQuery(Hive* hive);
void Fill(Hive* hive, const Ticket& ticket, std::string_view path, std::string_view name,
          const Answer& answer);

// The listing of a key's sub-keys, cached beside the values under the same
// rules: keyed by the key's path as the caller spelt it, valid while the
// stamp it was filled under holds. The answer's data is the caller's own
// encoding of the names.
bool LookupSubKeys(Hive* hive, std::string_view path, Deliver deliver, void* ctx, uint32_t* rc);
void FillSubKeys(Hive* hive, const Ticket& ticket, std::string_view path, const Answer& answer);

// A number that moves whenever `hive` may have changed: a commit of any
// writer, or a change behind the library's back that a check saw. A few
// relaxed loads; in a process that cannot map the index it moves with the
// once-per-second check, which it then makes itself (a vDSO clock read).
uint64_t ChangeStamp(Hive* hive);

// Closes the private connections of the outside-change checks (the store
// calls it when the process has no connection of its own left), so they
// never keep a hive's log from being emptied by its last closer. The next
// check opens again and counts as a change.
void CloseProbes();

// After a read through a thread's own buffer: frees the buffer when it grew
// past the largest answer the cache keeps, so one large value read does not
// stay resident for the thread's life.
void GiveBackLargeBuffer(std::vector<uint8_t>* buffer);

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

// The bound that SOLMIRA_REGISTRY_CACHE's text gives; *valid is false (and the
// default returned) when it is not a count of bytes. Capped at 1 GiB.
uint64_t BoundFromText(std::string_view text, bool* valid);

}  // namespace zb::os::regcache
