// The files SQLite keeps beside a store's database: its log ("-wal"), index
// ("-shm") and rollback journal ("-journal"). SQLite opens them by name and
// takes whatever stands there (and, as root, gives it the database's owner),
// so in a folder others may write anybody could hand it a log of forged
// frames, a journal it plays back into the file, or a FIFO it blocks on.
// The store's VFSes (sqlite_guarded_vfs.h) open and make every one of them
// here instead: in the database's folder's descriptor, made with O_EXCL,
// or typed through an O_PATH descriptor (never following a link) and
// judged there before it is opened through it and SQLite sees it.
//
// What is used: a regular file with one link whose owner may write the
// database itself (its owner, root, a member of its group when the group
// may write it, anyone when all may). What cannot hold a writer's commit (a
// stranger's file where no group may write, a link, a FIFO, a folder, a
// device) is removed when this process may write the store and remove it,
// else refused (EACCES); a folder with entries is left aside under a name
// of the store's own ("<leaf>.aside-<hex>"), so nothing once gone leaves a
// refusal behind. A regular file of one who may write the store that
// cannot be used (a hard link) is never moved or removed, it may hold
// commits: refused (EBUSY) while it stays. So is a file carrying the
// store's group where the group may write the store, whoever owns it (he
// may run with the group without the account database listing him), while
// it may hold commits: a log or journal with anything in it, or any of
// them while somebody maps the store's index (SQLite's in-use lock). A
// process that may not write the store never makes one.
//
// A log's size bound (SetBesideLogBound in sqlite_guarded_vfs.h) is
// measured on the descriptor judged here, never on the name.
#pragma once

#include <cstdint>
#include <string>

struct stat;

namespace zb::os {

// A database as its VFS opened it.
struct BesideOwner {
  int folder = -1;  // O_PATH descriptor of the folder it lies in (or -1)
  // The database file as opened: who may write it.
  uint32_t uid = 0, gid = 0, mode = 0;
  std::string leaf;  // its last name
};

// Fills `owner` for the database SQLite opened as `path`, found as `db`
// (null: the file at the name): its folder is opened and must hold that
// very file under its name. 0 or errno.
int KnowBesideOwner(const char* path, const struct stat* db, BesideOwner* owner);
void ForgetBesideOwner(BesideOwner* owner);

// The descriptor of `owner`'s beside file `leaf`, opened as open(2) would
// with `flags` and `mode` after the judgement above; -1 with errno.
// *made: the file was made by this call (only those are given the
// database's owner).
int OpenBeside(const BesideOwner& owner, const char* leaf, int flags, int mode, bool* made);

// Whether a beside file SQLite may use stands at `leaf` (what stands there
// is judged, and a stranger's removed, as OpenBeside does). 0 or errno.
int BesideExists(const BesideOwner& owner, const char* leaf, bool* exists);

// Whether `uid` may write `owner`'s database (its mode, owner and group).
bool MayWriteStore(uint32_t uid, const BesideOwner& owner);

// Runs `run` (SQLite's map of a store's index, which opens the index
// holding the unix VFS's global lock) with no account looked up inside it:
// a fork takes that lock too (so that the child finds it free), and a
// look-up of a group's members there could wait for ever on a lock the
// forking thread took first (an NSS module's own fork handler). A member a
// judgement of OpenBeside lacks there fails that open and every later one
// (EAGAIN) before anything is acted on; he is looked up outside, and `run`
// runs again with his verdict (at most four accounts). Returns what `run`
// last returned.
int WithoutLookUps(const BesideOwner& owner, int (*run)(void*), void* arg);
template <typename Run>
int WithoutLookUps(const BesideOwner& owner, Run run) {
  return WithoutLookUps(
      owner, [](void* f) { return (*static_cast<Run*>(f))(); }, &run);
}

}  // namespace zb::os
