#include "platform/os/drives.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/os/error.h"
#include "platform/os/file.h"
#include "platform/os/scoped_handle.h"
#include "platform/os/settings.h"
#include "platform/os/trusted_file.h"
#include "platform/os/winerror.h"

namespace zb::os {
namespace {

constexpr char kSourceName[] = "zbimdisk";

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

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string Unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

bool ReadMountInfo(std::string* text) {
  ScopedFd fd(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  char buffer[16384];
  for (;;) {
    const ssize_t got = read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    text->append(buffer, static_cast<size_t>(got));
  }
}

// Bit per letter whose folder under `root` is a mount point.
uint32_t MountedLetters(const std::string& root) {
  if (root.empty()) return 0;
  std::string info;
  if (!ReadMountInfo(&info)) return 0;
  uint32_t mask = 0;
  size_t line = 0;
  while (line < info.size()) {
    size_t end = info.find('\n', line);
    if (end == std::string::npos) end = info.size();
    const std::string_view row(info.data() + line, end - line);
    line = end + 1;
    // Fields: id, parent, major:minor, root, mount point, ...
    size_t start = 0;
    for (int field = 0; field < 4 && start != std::string_view::npos; ++field) {
      start = row.find(' ', start);
      if (start != std::string_view::npos) ++start;
    }
    if (start == std::string_view::npos) continue;
    const size_t stop = row.find(' ', start);
    const std::string point =
        Unescape(row.substr(start, stop == std::string_view::npos ? row.npos : stop - start));
    if (point.size() != root.size() + 2 || point.compare(0, root.size(), root) != 0 ||
        point[root.size()] != '/') {
      continue;
    }
    const char letter = point[root.size() + 1];
    if (letter >= 'A' && letter <= 'Z') mask |= 1u << (letter - 'A');
  }
  return mask;
}

bool Present(char letter) { return (LogicalDrives() >> (Upper(letter) - 'A')) & 1u; }

// Whether mount `id` is a memory drive this layer mounted on `point`: a
// tmpfs whose source is the driver's name. A bind mount or anything else
// someone put on the letter's folder is not.
bool IsOurDrive(uint64_t id, const std::string& point) {
  std::string info;
  if (!ReadMountInfo(&info)) return false;
  size_t line = 0;
  while (line < info.size()) {
    size_t end = info.find('\n', line);
    if (end == std::string::npos) end = info.size();
    const std::string_view row(info.data() + line, end - line);
    line = end + 1;
    // Fields: id, parent, major:minor, root, mount point, options, [optional...] - type source ...
    const size_t first = row.find(' ');
    if (first == std::string_view::npos || row.substr(0, first) != std::to_string(id)) continue;
    size_t start = 0;
    for (int field = 0; field < 4 && start != std::string_view::npos; ++field) {
      start = row.find(' ', start);
      if (start != std::string_view::npos) ++start;
    }
    if (start == std::string_view::npos) return false;
    const size_t stop = row.find(' ', start);
    if (stop == std::string_view::npos || Unescape(row.substr(start, stop - start)) != point) {
      return false;
    }
    const size_t dash = row.find(" - ", stop);
    if (dash == std::string_view::npos) return false;
    const std::string_view tail = row.substr(dash + 3);
    const std::string expected = std::string("tmpfs ") + kSourceName + " ";
    return tail.substr(0, expected.size()) == expected;
  }
  return false;
}

// The drives folder, opened under the trust rule (a link planted in its
// place leads only into folders that pass it too).
uint32_t OpenDrivesFolder(bool make, ScopedFd* folder) {
  const std::string root(SettingValue(Setting::kDrives));
  if (make) {
    MakeFoldersOptions options;
    options.mode = 0755;
    if (const int err = MakeFolders(root, options); err != 0) return Win32FromErrno(Errno(err));
  }
  return OpenTrustedFolder(root.c_str(), folder, nullptr);
}

}  // namespace

std::string DriveMountPoint(char letter) {
  if (!IsLetter(letter)) return {};
  std::string point(SettingValue(Setting::kDrives));
  point.push_back('/');
  point.push_back(Upper(letter));
  return point;
}

uint32_t LogicalDrives() { return MountedLetters(ResolvedRoot()); }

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
