#include "platform/os/drives.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/os/error.h"
#include "platform/os/file.h"
#include "platform/os/mountinfo.h"
#include "platform/os/scoped_handle.h"
#include "platform/os/settings.h"
#include "platform/os/trusted_file.h"
#include "platform/os/winerror.h"

namespace zb::os {
namespace {

constexpr char kSourceName[] = "zbimdisk";
constexpr char kOwnTable[] = "/proc/self/mountinfo";

bool IsLetter(char letter) {
  return (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z');
}

char Upper(char letter) { return letter >= 'a' ? static_cast<char>(letter - 'a' + 'A') : letter; }

// The drives folder with its links resolved, as mountinfo spells it; empty
// when it does not exist (then no drive is present).
std::string ResolvedRoot() {
  const std::string root(SettingValue(Setting::kDrives));
  char resolved[PATH_MAX];
  if (realpath(root.c_str(), resolved) == nullptr) return {};
  return resolved;
}

bool Present(char letter) { return (LogicalDrives() >> (Upper(letter) - 'A')) & 1u; }

// Whether mount `id` is a memory drive this layer mounted on `point`: a
// tmpfs whose source is the driver's name. A bind mount or anything else
// someone put on the letter's folder is not.
bool IsOurDrive(uint64_t id, const std::string& point) {
  std::vector<MountInfoRow> mounts;
  if (!ReadMountInfo(kOwnTable, &mounts)) return false;
  const std::string wanted = std::to_string(id);
  for (const MountInfoRow& mount : mounts) {
    if (mount.id != wanted) continue;
    return mount.point == point && mount.type == "tmpfs" && mount.source == kSourceName;
  }
  return false;
}

// The drives folder, walked as given under the trust rule before anything
// is made in it or mounted on it: a link in its place counts only when it
// lies in a folder that passed.
uint32_t OpenDrivesFolder(bool make, ScopedFd* folder) {
  const std::string root(SettingValue(Setting::kDrives));
  return OpenTrustedFolderAsGiven(root.c_str(), make ? 0755 : 0, folder, nullptr);
}

}  // namespace

std::string DriveMountPoint(char letter) {
  if (!IsLetter(letter)) return {};
  std::string point(SettingValue(Setting::kDrives));
  point.push_back('/');
  point.push_back(Upper(letter));
  return point;
}

bool DrivesInMountTable(const char* table, uint32_t* drives) {
  *drives = 0;
  std::vector<MountInfoRow> mounts;
  if (!ReadMountInfo(table, &mounts)) return false;
  const std::string root = ResolvedRoot();
  if (root.empty()) return true;  // no folder, so nothing mounted on its letters
  for (const MountInfoRow& mount : mounts) {
    const std::string& point = mount.point;
    if (point.size() != root.size() + 2 || point.compare(0, root.size(), root) != 0 ||
        point[root.size()] != '/') {
      continue;
    }
    const char letter = point[root.size() + 1];
    if (letter >= 'A' && letter <= 'Z') *drives |= 1u << (letter - 'A');
  }
  return true;
}

uint32_t LogicalDrives() {
  uint32_t drives = 0;
  return DrivesInMountTable(kOwnTable, &drives) ? drives : 0;
}

uint32_t MountMemoryDrive(char letter, uint32_t size_mb) {
  if (!IsLetter(letter) || size_mb == 0) return ERROR_INVALID_PARAMETER;
  if (Present(letter)) return ERROR_ALREADY_EXISTS;
  ScopedFd root;
  if (const uint32_t opened = OpenDrivesFolder(true, &root); opened != ERROR_SUCCESS) return opened;
  const char name[2] = {Upper(letter), '\0'};
  if (mkdirat(root.get(), name, 0755) != 0 && errno != EEXIST) return Win32FromErrno(Errno(errno));
  // Mount on the folder that was checked, never on what a link planted in
  // its place would lead to.
  ScopedFd folder(openat(root.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) {
    return errno == ENOTDIR || errno == ELOOP ? ERROR_ACCESS_DENIED : Win32FromErrno(Errno(errno));
  }
  struct stat st;
  if (fstat(folder.get(), &st) != 0) return Win32FromErrno(Errno(errno));
  const uid_t self = geteuid();
  if (!S_ISDIR(st.st_mode) || (st.st_uid != self && st.st_uid != 0) || (st.st_mode & 022) != 0) {
    return ERROR_ACCESS_DENIED;
  }
  char target[64];
  std::snprintf(target, sizeof target, "/proc/self/fd/%d", folder.get());
  char data[128];
  std::snprintf(data, sizeof data, "size=%um,mode=0755,uid=%u,gid=%u", size_mb,
                static_cast<unsigned>(self), static_cast<unsigned>(getegid()));
  if (mount(kSourceName, target, "tmpfs", MS_NOSUID | MS_NODEV, data) != 0) {
    return Win32FromErrno(Errno(errno));
  }
  return ERROR_SUCCESS;
}

uint32_t UnmountMemoryDrive(char letter, bool force) {
  if (!IsLetter(letter)) return ERROR_INVALID_PARAMETER;
  if (!Present(letter)) return ERROR_FILE_NOT_FOUND;
  ScopedFd root;
  if (const uint32_t opened = OpenDrivesFolder(false, &root); opened != ERROR_SUCCESS) {
    return opened == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : opened;
  }
  const char name[2] = {Upper(letter), '\0'};
  // The drive is what is mounted on the folder now: opened and checked, then
  // unmounted by its name in the opened drives folder (an opening of the
  // drive itself would keep it busy).
  ScopedFd drive(openat(root.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!drive.valid()) {
    return errno == ENOTDIR || errno == ELOOP ? ERROR_ACCESS_DENIED : Win32FromErrno(Errno(errno));
  }
  struct statx sx;
  if (statx(drive.get(), "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0 ||
      (sx.stx_mask & STATX_MNT_ID) == 0) {
    return ERROR_ACCESS_DENIED;
  }
  if (!IsOurDrive(sx.stx_mnt_id, ResolvedRoot() + "/" + name)) return ERROR_ACCESS_DENIED;
  drive.reset();
  char target[64];
  std::snprintf(target, sizeof target, "/proc/self/fd/%d/%s", root.get(), name);
  if (umount2(target, UMOUNT_NOFOLLOW | (force ? MNT_DETACH : 0)) != 0) {
    return Win32FromErrno(Errno(errno));
  }
  unlinkat(root.get(), name, AT_REMOVEDIR);  // a folder someone filled meanwhile stays
  return ERROR_SUCCESS;
}

}  // namespace zb::os
