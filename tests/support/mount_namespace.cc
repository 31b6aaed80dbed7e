#include "support/mount_namespace.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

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

namespace {

// In the forked child of RerunCurrentTest: returns in the new namespace's
// process 1 (which then runs the test); the child itself waits for it and
// ends with its status.
int EnterPrivateMachine() {
  if (unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) return kNoMountRights;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kNoMountRights;
  const pid_t first = fork();
  if (first < 0) return kNoMountRights;
  if (first == 0) {
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
      _exit(kNoMountRights);
    }
    return 0;
  }
  int status = 0;
  while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

}  // namespace

int RerunAsMachine(const std::string& library_folder) {
  std::vector<std::pair<std::string, std::string>> vars;
  if (!library_folder.empty()) vars.push_back(LibraryPathFirst(library_folder));
  return RerunCurrentTest(vars, EnterPrivateMachine);
}

}  // namespace zbtest
