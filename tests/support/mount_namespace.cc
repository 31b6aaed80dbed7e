#include "support/mount_namespace.h"

#include <sched.h>
#include <sys/mount.h>

namespace zbtest {

int EnterPrivateMountNamespace() {
  if (unshare(CLONE_NEWNS) != 0) return kNoMountRights;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kNoMountRights;
  return 0;
}

int RerunWithMounts(const std::string& library_folder) {
  std::vector<std::pair<std::string, std::string>> vars;
  if (!library_folder.empty()) vars.push_back(LibraryPathFirst(library_folder));
  return RerunCurrentTest(vars, EnterPrivateMountNamespace);
}

}  // namespace zbtest
