// The log and index beside a store whose folder others may write: SQLite
// opens both by name and takes whatever stands there, so another account
// could plant a log of its own frames (read as the store's values, and
// checkpointed into the file by its next writer) and an index it cuts under
// every mapping. Only files of the store's owner stand there when SQLite
// opens them: anything else is moved aside and removed under the folder's
// descriptor, and the opener makes what it needs itself. Once the owner's
// files stand at the names, nobody else may move them in a sticky folder;
// the store's connections keep them (they persist the log).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "platform/os/error.h"
#include "platform/os/file.h"
#include "platform/os/registry_store.h"
#include "platform/os/scoped_handle.h"
#include "platform/os/winerror.h"

namespace zb::os::regstore {
namespace {

uint32_t WinFromErrno(int err) { return Win32FromErrno(Errno(err)); }

// How often a name is taken back before the call gives up: each round
// needs the other account to plant a file again in between.
constexpr int kRounds = 8;

bool Foreign(const struct stat& st, const struct stat& db) {
  return !S_ISREG(st.st_mode) || st.st_uid != db.st_uid || st.st_nlink != 1;
}

// Moves the entry `name`, found as `seen`, aside and removes it. When what
// was moved is not what was seen (the owner's file made there meanwhile), it
// goes back. 0 or errno.
int RemoveForeign(int folder, const std::string& name, const struct stat& seen,
                  const struct stat& db) {
  static std::atomic<uint32_t> serial{0};
  for (int n = 0; n < kRounds; ++n) {
    const std::string aside = name + ".aside-" + std::to_string(getpid()) + "-" +
                              std::to_string(serial.fetch_add(1, std::memory_order_relaxed));
    const int err = RenameAt(folder, name.c_str(), aside.c_str(), false);
    if (err == EEXIST) continue;
    if (err != 0) return err;
    struct stat moved;
    if (fstatat(folder, aside.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0 &&
        (moved.st_dev != seen.st_dev || moved.st_ino != seen.st_ino) && !Foreign(moved, db)) {
      (void)RenameAt(folder, aside.c_str(), name.c_str(), false);
      return EAGAIN;
    }
    (void)UnlinkAt(folder, aside.c_str());
    return 0;
  }
  return EEXIST;
}

// Leaves at `name` nothing but a file of the store's owner, made when
// `make` and missing. *present: whether one stands there now.
uint32_t ClaimOne(int folder, const std::string& name, const struct stat& db, bool make,
                  bool* present) {
  *present = false;
  for (int round = 0; round < kRounds; ++round) {
    struct stat st;
    if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!Foreign(st, db)) {
        *present = true;
        return ERROR_SUCCESS;
      }
      const int err = RemoveForeign(folder, name, st, db);
      if (err == EACCES || err == EPERM || err == EROFS) return ERROR_ACCESS_DENIED;
      continue;
    }
    if (errno != ENOENT) return WinFromErrno(errno);
    if (!make) return ERROR_SUCCESS;
    // As SQLite makes them: the file's mode and owner.
    const ScopedFd fd(
        openat(folder, name.c_str(),
               O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
               db.st_mode & 0666));
    if (!fd.valid()) {
      if (errno == EEXIST) continue;
      // One who may not make it leaves it to SQLite, which fails as it would.
      return ERROR_SUCCESS;
    }
    if (fchmod(fd.get(), db.st_mode & 0666) != 0 ||
        (geteuid() == 0 && fchown(fd.get(), db.st_uid, db.st_gid) != 0))
      return WinFromErrno(errno);
    *present = true;
    return ERROR_SUCCESS;
  }
  return ERROR_BUSY;
}

}  // namespace

uint32_t ClaimLogAndIndex(const std::string& wal, const std::string& index, const struct stat& db,
                          bool for_write, bool* open_folder) {
  *open_folder = false;
  ScopedFd folder;
  std::string wal_name;
  if (const int err = OpenFolderOf(wal, &folder, &wal_name); err != 0) return WinFromErrno(err);
  struct stat fst;
  if (fstat(folder.get(), &fst) != 0) return WinFromErrno(errno);
  if ((fst.st_mode & 0022) == 0 && (fst.st_uid == 0 || fst.st_uid == geteuid()))
    return ERROR_SUCCESS;
  *open_folder = true;
  const std::string index_name = index.substr(index.rfind('/') + 1);
  // A writer makes both; a reader uses them only when the log is there
  // (else it reads the file alone).
  bool have_wal = false, have_index = false;
  uint32_t err = ClaimOne(folder.get(), wal_name, db, for_write, &have_wal);
  if (err == ERROR_SUCCESS) err = ClaimOne(folder.get(), index_name, db, have_wal, &have_index);
  return err;
}

}  // namespace zb::os::regstore
