#include "platform/os/sqlite_beside_files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/os/accounts.h"
#include "platform/os/file.h"
#include "platform/os/scoped_handle.h"

namespace zb::os {
namespace {

// How often a name is judged again before the call gives up (EBUSY): each
// round needs another account to put something there again in between.
constexpr int kRounds = 8;

bool SelfInGroup(gid_t gid) {
  if (getegid() == gid) return true;
  const int n = getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  const int got = getgroups(n, groups.data());
  return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

enum class Member { kNo, kYes, kUnknown };

Member LookUpInGroup(uid_t uid, gid_t gid) {
  AccountCredentials account;
  if (!AccountCredentialsOf(uid, &account)) return Member::kUnknown;
  return std::find(account.groups.begin(), account.groups.end(), gid) != account.groups.end()
             ? Member::kYes
             : Member::kNo;
}

// The members looked up ahead of a WithoutLookUps open, and the first one
// it lacked.
struct Verdicts {
  static constexpr int kMax = 4;
  uid_t uid[kMax] = {};
  Member member[kMax] = {};
  int n = 0;
  bool noted = false;
  uid_t noted_uid = 0;

  Member Of(uid_t who) {
    if (!noted) {
      for (int i = 0; i < n; ++i)
        if (uid[i] == who) return member[i];
      noted = true;
      noted_uid = who;
    }
    return Member::kUnknown;
  }
};

// This thread's verdicts while it is inside WithoutLookUps, else null.
thread_local Verdicts* t_verdicts __attribute__((tls_model("initial-exec"))) = nullptr;

bool LookUpNoted() { return t_verdicts != nullptr && t_verdicts->noted; }

// Whether `uid` is a member of `gid`; unknown when the account database
// cannot tell (no entry for it, or none readable), or when no look-up may
// be made here and no verdict was taken ahead.
Member InGroup(uid_t uid, gid_t gid) {
  if (uid == geteuid()) return SelfInGroup(gid) ? Member::kYes : Member::kNo;
  if (t_verdicts != nullptr) return t_verdicts->Of(uid);
  return LookUpInGroup(uid, gid);
}

// Whether `uid` may write the database of `db`.
Member Writer(uid_t uid, const BesideOwner& db) {
  if (uid == 0 || uid == db.uid || (db.mode & S_IWOTH) != 0) return Member::kYes;
  return (db.mode & S_IWGRP) != 0 ? InGroup(uid, db.gid) : Member::kNo;
}

enum class Verdict { kUse, kBusy, kRemove };

// SQLite's lock byte of an index that says "in use": every connection that
// maps the index holds it, shared, for as long as it does.
constexpr uint64_t kIndexInUseByte = 128;

// Whether any process holds a lock over the in-use byte of the index
// `ino`, as the kernel's list of locks shows. Never asked through a
// descriptor of the file: closing one would drop every lock this process
// holds on it. Matched by inode alone (some file systems list another
// device number than stat gives). Unknown counts as held.
bool IndexHeld(uint64_t ino) {
  int fd = -1;
  if (OpenRegularFile("/proc/locks", false, &fd) != 0) return true;
  std::string text;
  char buf[16384];
  for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0 && text.size() < (8u << 20);)
    text.append(buf, static_cast<size_t>(n));
  close(fd);
  // "N: POSIX  ADVISORY  READ <pid> <maj>:<min>:<inode> <start> <end>"; a
  // waiter's line has "->" after the number.
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::vector<std::string> f;
    for (size_t p = start; p < end;) {
      const size_t q = std::min(text.find(' ', p), end);
      if (q > p) f.push_back(text.substr(p, q - p));
      p = q + 1;
    }
    start = end + 1;
    if (f.size() != 8) continue;
    const size_t colon = f[5].rfind(':');
    if (colon == std::string::npos || std::strtoull(f[5].c_str() + colon + 1, nullptr, 10) != ino)
      continue;
    const uint64_t from = std::strtoull(f[6].c_str(), nullptr, 10);
    const uint64_t to = f[7] == "EOF" ? UINT64_MAX : std::strtoull(f[7].c_str(), nullptr, 10);
    if (from <= kIndexInUseByte && kIndexInUseByte <= to) return true;
  }
  return false;
}

bool EndsWith(const std::string& s, const char* tail) {
  const size_t t = std::strlen(tail);
  return s.size() >= t && s.compare(s.size() - t, t, tail) == 0;
}

// Whether the file `st` at `leaf` beside `db` may hold what a writer
// committed or be in use by one: a log or journal with anything in it, or
// any of them while somebody maps the store's index.
bool MayHoldCommits(const struct stat& st, const BesideOwner& db, const std::string& leaf) {
  if (!EndsWith(leaf, "-shm") && st.st_size > 0) return true;
  struct stat index;
  const std::string name = db.leaf + "-shm";
  if (fstatat(db.folder, name.c_str(), &index, AT_SYMLINK_NOFOLLOW) != 0) return errno != ENOENT;
  return S_ISREG(index.st_mode) && IndexHeld(index.st_ino);
}

Verdict Judge(const struct stat& st, const BesideOwner& db, const std::string& leaf) {
  const Member writer = Writer(st.st_uid, db);
  if (writer == Member::kYes && S_ISREG(st.st_mode) && st.st_nlink == 1) return Verdict::kUse;
  // Never moved: it may be in use by one who may write the store (or one
  // the account database cannot tell from a stranger).
  if (writer != Member::kNo && S_ISREG(st.st_mode)) return Verdict::kBusy;
  // A file of the store's group where the group may write the store: its
  // owner may run with the group though the account database does not list
  // him (a service started with it, `sg`, a member removed while his
  // programs run), and may have committed into it. Kept, and refused.
  if (S_ISREG(st.st_mode) && (db.mode & S_IWGRP) != 0 && st.st_gid == db.gid &&
      MayHoldCommits(st, db, leaf))
    return Verdict::kBusy;
  // A stranger's entry, or one SQLite never makes.
  return Verdict::kRemove;
}

bool Same(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int RemoveOne(int folder, const char* name, const struct stat& st) {
  return unlinkat(folder, name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0 ? 0 : errno;
}

// A name for a moment's file beside `leaf`.
std::string TempName(const char* leaf, const char* what) {
  uint64_t tag = 0;
  if (getrandom(&tag, sizeof(tag), GRND_NONBLOCK) != sizeof(tag))
    tag = reinterpret_cast<uintptr_t>(&tag);
  char name[64];
  std::snprintf(name, sizeof(name), ".%s-%016llx", what, static_cast<unsigned long long>(tag));
  return leaf + std::string(name);
}

// Removes the entry `name` (moved off its beside name already), seen as
// `st`. A folder that cannot be removed (he left something in it) stays
// where it is, under the store's own name: the beside name is free, and
// the call goes on. 0 or errno.
int RemoveMoved(int folder, const char* name, const struct stat& st) {
  const int err = RemoveOne(folder, name, st);
  return S_ISDIR(st.st_mode) && (err == ENOTEMPTY || err == EEXIST) ? 0 : err;
}

// Removes the entry `leaf`, judged as `seen`. It is moved aside first, so
// that what goes is what was judged: anything usable moved in meanwhile
// goes back (EAGAIN). Whatever was moved aside is removed (or, a folder
// with entries, left aside), or goes back. 0 or errno.
int RemoveEntry(int folder, const char* leaf, const struct stat& seen, const BesideOwner& db) {
  const std::string aside_name = TempName(leaf, "aside");
  const char* aside = aside_name.c_str();
  if (const int err = RenameAt(folder, leaf, aside, false); err != 0)
    return err == ENOENT ? EAGAIN : err;
  struct stat moved;
  if (fstatat(folder, aside, &moved, AT_SYMLINK_NOFOLLOW) != 0) return EAGAIN;
  if (!Same(moved, seen) && Judge(moved, db, leaf) != Verdict::kRemove) {
    (void)RenameAt(folder, aside, leaf, false);
    return EAGAIN;
  }
  const int err = RemoveMoved(folder, aside, moved);
  if (err != 0) (void)RenameAt(folder, aside, leaf, false);
  return err;
}

int Refusal(int err) { return err == EAGAIN || err == EBUSY ? err : EACCES; }

// Puts a new file of this process (`access`, `mode`) in the place of the
// entry `leaf`, judged as `seen`, in one step (his next plant cannot come
// between), then removes what stood there. *fd: the new file. 0, EAGAIN
// (judge the name again) or errno.
int ReplaceEntry(int folder, const char* leaf, const struct stat& seen, const BesideOwner& db,
                 int access, int mode, int* fd) {
  const std::string tmp = TempName(leaf, "new");
  const int made =
      openat(folder, tmp.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
             static_cast<mode_t>(mode));
  if (made < 0) return errno;
  if (renameat2(folder, tmp.c_str(), folder, leaf, RENAME_EXCHANGE) != 0) {
    const int err = errno;
    (void)unlinkat(folder, tmp.c_str(), 0);
    close(made);
    return err == ENOENT ? EAGAIN : err;
  }
  struct stat old;
  if (fstatat(folder, tmp.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) {
    *fd = made;  // he took his away meanwhile
    return 0;
  }
  const bool usable = !Same(old, seen) && Judge(old, db, leaf) != Verdict::kRemove;
  if (!usable && RemoveMoved(folder, tmp.c_str(), old) == 0) {
    // A folder left aside keeps a name that says so.
    if (S_ISDIR(old.st_mode))
      (void)RenameAt(folder, tmp.c_str(), TempName(leaf, "aside").c_str(), false);
    *fd = made;
    return 0;
  }
  // A usable file put there meanwhile, or what cannot be removed (a mount
  // point), goes back.
  if (renameat2(folder, tmp.c_str(), folder, leaf, RENAME_EXCHANGE) == 0)
    (void)unlinkat(folder, tmp.c_str(), 0);
  close(made);
  return usable ? EAGAIN : EACCES;
}

// Acts on a verdict other than kUse for the entry seen as `st`: 0 when it
// was removed (judge the name again), else the errno to fail with.
int Settle(const BesideOwner& owner, const char* leaf, const struct stat& st, Verdict v) {
  if (v == Verdict::kBusy) return EBUSY;
  // Only one who may write the store clears its names.
  if (!MayWriteStore(geteuid(), owner)) return EACCES;
  const int err = RemoveEntry(owner.folder, leaf, st, owner);
  return err == 0 || err == EAGAIN ? 0 : Refusal(err);
}

}  // namespace

bool MayWriteStore(uid_t uid, const BesideOwner& db) { return Writer(uid, db) == Member::kYes; }

int KnowBesideOwner(const char* path, const struct stat* db, BesideOwner* owner) {
  ScopedFd folder;
  std::string leaf;
  if (const int err = OpenFolderOf(path, &folder, &leaf); err != 0) return err;
  struct stat st;
  if (fstatat(folder.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (db != nullptr && !Same(st, *db)) return EBUSY;  // moved while it was opened
  ForgetBesideOwner(owner);
  owner->folder = folder.release();
  owner->uid = st.st_uid;
  owner->gid = st.st_gid;
  owner->mode = st.st_mode;
  owner->leaf = std::move(leaf);
  return 0;
}

void ForgetBesideOwner(BesideOwner* owner) {
  if (owner->folder >= 0) close(owner->folder);
  owner->folder = -1;
}

int OpenBeside(const BesideOwner& owner, const char* leaf, int flags, int mode, bool* made) {
  *made = false;
  if (owner.folder < 0) {
    errno = EACCES;
    return -1;
  }
  const int access = flags & O_ACCMODE;
  for (int round = 0; round < kRounds; ++round) {
    // A verdict was lacking: nothing is acted on before it is taken.
    if (LookUpNoted()) {
      errno = EAGAIN;
      return -1;
    }
    // What stands there is typed before it is opened (a device acts on its
    // open, a FIFO blocks it), never through a link.
    const ScopedFd at(openat(owner.folder, leaf, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!at.valid()) {
      if (errno != ENOENT || (flags & O_CREAT) == 0) return -1;
      if (!MayWriteStore(geteuid(), owner)) {
        errno = EACCES;
        return -1;
      }
      const int fd =
          openat(owner.folder, leaf, access | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                 static_cast<mode_t>(mode));
      if (fd >= 0) {
        *made = true;
        return fd;
      }
      if (errno == EEXIST) continue;
      return -1;
    }
    struct stat st;
    if (fstat(at.get(), &st) != 0) return -1;
    const Verdict v = Judge(st, owner, leaf);
    if (LookUpNoted()) continue;
    if (v == Verdict::kUse && S_ISREG(st.st_mode)) {
      // This very file, opened as asked (its permissions judged as ever).
      const int fd =
          open(OpenedFolderName(at.get()).c_str(), access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd >= 0) (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    if (v == Verdict::kRemove && (flags & O_CREAT) != 0 && MayWriteStore(geteuid(), owner)) {
      int fd = -1;
      const int err = ReplaceEntry(owner.folder, leaf, st, owner, access, mode, &fd);
      if (err == 0) {
        *made = true;
        return fd;
      }
      if (err == EAGAIN) continue;
      errno = Refusal(err);
      return -1;
    }
    if (const int err = Settle(owner, leaf, st, v); err != 0) {
      if (err == EAGAIN) continue;
      errno = err;
      return -1;
    }
  }
  errno = LookUpNoted() ? EAGAIN : EBUSY;
  return -1;
}

int BesideExists(const BesideOwner& owner, const char* leaf, bool* exists) {
  *exists = false;
  if (owner.folder < 0) return EACCES;
  struct stat st;
  if (fstatat(owner.folder, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? 0 : errno;
  const Verdict v = Judge(st, owner, leaf);
  if (v == Verdict::kUse) {
    *exists = true;
    return 0;
  }
  // What a stranger put there is never the store's: once cleared, the
  // answer is none, even if he puts it back (its open is judged again).
  const int err = Settle(owner, leaf, st, v);
  return err == EAGAIN ? 0 : err;
}

int WithoutLookUps(const BesideOwner& owner, int (*run)(void*), void* arg) {
  // Restores the thread's verdicts however `run` ends.
  struct InForce {
    Verdicts* const was = t_verdicts;
    explicit InForce(Verdicts* v) { t_verdicts = v; }
    ~InForce() { t_verdicts = was; }
  };
  Verdicts verdicts;
  for (;;) {
    int rc;
    {
      const InForce in_force(&verdicts);
      rc = run(arg);
    }
    if (!verdicts.noted || verdicts.n == Verdicts::kMax) return rc;
    verdicts.uid[verdicts.n] = verdicts.noted_uid;
    verdicts.member[verdicts.n] = LookUpInGroup(verdicts.noted_uid, owner.gid);
    ++verdicts.n;
    verdicts.noted = false;
  }
}

}  // namespace zb::os
