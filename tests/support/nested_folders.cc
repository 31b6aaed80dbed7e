// Deep folder chains for the tests of walks through others' folders: made
// and removed through descriptors, never by a path longer than PATH_MAX.
#include "support/nested_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/mount_namespace.h"

namespace zbtest {

bool MakeNestedFolders(const std::string& top, int levels, const std::string& leaf) {
  int at = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(at, 0) << top;
  if (at < 0) return false;
  for (int i = 0; i < levels; ++i) {
    const int next =
        mkdirat(at, "d", 0755) == 0 ? openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    close(at);
    EXPECT_GE(next, 0) << "level " << i;
    if (next < 0) return false;
    at = next;
  }
  const int file = openat(at, leaf.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  EXPECT_GE(file, 0);
  if (file >= 0) close(file);
  close(at);
  return file >= 0;
}

// Empties the open folder `at` of everything but the folder "d".
void RemoveAllBut(int at) {
  const int listed = dup(at);
  DIR* dir = listed < 0 ? nullptr : fdopendir(listed);
  if (dir == nullptr) {
    if (listed >= 0) close(listed);
    return;
  }
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name == "d") continue;
    if (unlinkat(at, name.c_str(), 0) != 0) (void)unlinkat(at, name.c_str(), AT_REMOVEDIR);
  }
  closedir(dir);
}

void RemoveNestedFolders(const std::string& top) {
  // Each round empties "d" but for its own "d", which then takes its place:
  // never more than two names deep (a removal from the bottom up is much
  // slower on a journalled disk).
  const int at = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) return;
  constexpr char kSpare[] = ".nested-up";
  for (;;) {
    const int level = openat(at, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (level < 0) break;
    RemoveAllBut(level);
    const bool deeper = renameat(level, "d", at, kSpare) == 0;
    close(level);
    (void)unlinkat(at, "d", AT_REMOVEDIR);
    if (!deeper || renameat(at, kSpare, at, "d") != 0) break;
  }
  close(at);
}

bool UseMemoryDiskAt(const std::string& folder) {
  return EnterPrivateMountNamespace() == 0 &&
         mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0;
}

bool RaiseDescriptorLimit(unsigned long count) {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= count) return true;
  limit.rlim_cur = count;
  if (limit.rlim_max < count) limit.rlim_max = count;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

}  // namespace zbtest
