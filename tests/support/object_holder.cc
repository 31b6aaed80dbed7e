/*
 * Forks a child that runs `make`, reports 'y' or 'n' over one pipe, then blocks on the other until
 * the parent closes its end.
 */
#include "support/object_holder.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace zbtest {

ObjectHolder::ObjectHolder(uint32_t uid, const std::function<bool()>& make,
                           const std::function<void()>& release) {
  int ready[2];
  int go[2];
  if (pipe(ready) != 0) return;
  if (pipe(go) != 0) {
    close(ready[0]);
    close(ready[1]);
    return;
  }
  // Buffered output would otherwise be copied into the child and could appear twice.
  fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    close(ready[0]);
    // With its own copy of the writing end open, the child would never see the end of `go`.
    close(go[1]);
    // Raw calls: glibc's wrappers would change every thread, and the child
    // has only this one anyway.
    if (uid != 0 && (syscall(SYS_setgroups, 0, nullptr) != 0 ||
                     syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
                     syscall(SYS_setresuid, uid, uid, uid) != 0)) {
      _exit(2);
    }
    const char made = make() ? 'y' : 'n';
    if (write(ready[1], &made, 1) != 1) _exit(3);
    char byte = 0;
    while (read(go[0], &byte, 1) > 0) {
    }
    if (release) release();
    _exit(0);
  }
  // Lets the read below end, not hang, if the child dies before reporting.
  close(ready[1]);
  close(go[0]);
  go_ = go[1];
  char made = 0;
  ready_ = pid_ > 0 && read(ready[0], &made, 1) == 1 && made == 'y';
  close(ready[0]);
}

int ObjectHolder::LetGo() {
  // Makes a second call, such as the destructor's after LetGo, return -1.
  if (pid_ <= 0) return -1;
  close(go_);
  go_ = -1;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0) {
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

ObjectHolder::~ObjectHolder() { LetGo(); }

}  // namespace zbtest
