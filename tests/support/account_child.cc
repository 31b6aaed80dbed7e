/*
 * Runs a test's callback in a forked child under another account and reduces its end to one
 * number; the registry helpers work on one shared value.
 */
#include "support/account_child.h"

#include <sys/wait.h>
#include <unistd.h>

#include "platform/os/registry.h"

namespace zbtest {

bool BecomeUser(uid_t uid) {
  // The group goes first: once setresuid has given up root, changing to another group would be
  // refused.
  return uid == 0 || (setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0);
}

pid_t StartAs(uid_t uid, const std::function<int()>& fn) {
  const pid_t pid = fork();
  // _exit skips the exit handlers and the flush of buffered output that the child inherited.
  if (pid == 0) _exit(BecomeUser(uid) ? fn() : 100);
  return pid;
}

int WaitChild(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

uint32_t WriteX(const std::string& key, uint64_t v) {
  return zb::os::RegSetPathValue(HKEY_LOCAL_MACHINE, key, KEY_ALL_ACCESS, "x", REG_QWORD, &v,
                                 sizeof(v), nullptr);
}

uint32_t ReadX(const std::string& key, uint64_t* v) {
  uint32_t size = sizeof(*v);
  return zb::os::RegQueryPathValue(HKEY_LOCAL_MACHINE, key, KEY_READ, "x", nullptr, v, &size,
                                   nullptr);
}

}  // namespace zbtest
