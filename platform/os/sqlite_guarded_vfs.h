// SQLite VFSes for the store's files. Both open and make every file beside a
// database (its log, index and journal) as sqlite_beside_files.h says, in
// the database's folder, never by a name SQLite looked at earlier.
//
// The guarded one is for database files another account may change: SQLite's own
// unix VFS, with every mapping of a file's shared index (-shm) registered
// with the mapping guard (mapping_guard.h), and no mapping of the database
// file itself (its pages are read with read(2), so a file cut short gives a
// short read, an error).
//
// The index's owner may cut it under every process that maps it; touching a
// page past its new end raises SIGBUS. Under this VFS that fault swaps the
// index's mapping in this process for private zeros and sets a mark, so the
// statement goes on (reading an index that says nothing) instead of ending
// the process. From then on that process's view of the index is its own,
// not shared: every connection of the process to the file must be closed
// before one opens on it again (SQLite keeps one mapping per file for the
// whole process). IndexWasCut tells the store when that is due; the call
// that met the cut is then failed or done again on fresh connections.
#pragma once

#include <cstdint>

struct sqlite3;

namespace zb::os {

// The index regions (32 KiB each, 4096 log frames) a guarded file may map
// when others may write its index (another account's store, or one its
// group may write): enough for a log of 64 MiB of the smallest pages. An
// index that claims more (its header, or a rollback that restores one) is
// damaged: the call fails with SQLITE_CORRUPT before anything past the
// bound is mapped or the file grown; a writer's own log growing past it
// fails with SQLITE_FULL (TookOwnLogPastBound). An index only its owner
// and root may write is not bounded.
inline constexpr int kMaxGuardedIndexRegions = 32;

// Whether this thread's last SQLITE_FULL came from its own log growing
// past kMaxGuardedIndexRegions (asking clears it).
bool TookOwnLogPastBound();

// Bounds the log a connection `db` of these VFSes opens beside its
// database from now on to `bytes` (0: none): a larger one, measured on the
// descriptor its judgement opened (never by its name), fails the statement
// as damaged (SQLITE_CORRUPT). False for a connection of another VFS.
bool SetBesideLogBound(sqlite3* db, int64_t bytes);

// The VFS's name for sqlite3_open_v2, registered on first use (never the
// default VFS).
const char* GuardedIndexVfs();

// SQLite's unix VFS as it is, but for its sleeps (below) and the files
// beside a database: for files nobody else may cut. Null when SQLite has no
// unix VFS (or one whose system calls cannot be replaced).
const char* PlainStoreVfs();

// SQLite's VFS of databases held in memory ("memdb", which
// sqlite3_deserialize puts an image in): for a connection that reads an
// image or builds in memory, and never opens a file beside one. Null when
// SQLite has none.
const char* MemoryImageVfs();

// SQLite's own pauses inside a statement (its retries for the index's
// locks, seconds of them when another process holds those) are taken by
// `sleep(us)` on both VFSes, which returns the microseconds it slept: its
// caller may cut them short and let a fork go on meanwhile. Set before the
// first open through them.
void SetVfsSleep(int (*sleep)(int us));

// Whether the shared index that the main file of `db` maps has been cut
// under this process's mapping. False for a connection of another VFS, or
// one that has not mapped its index yet. Cheap: one file control and one
// atomic load.
bool IndexWasCut(sqlite3* db);

}  // namespace zb::os
