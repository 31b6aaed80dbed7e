/*
 * Forks a child tied to the test by two pipes and passes fixed-size values over them.
 */
#include "support/piped_child.h"

#include <sys/wait.h>
#include <unistd.h>

namespace zbtest {
namespace {

void CloseEnd(int* fd) {
  // -1 marks a closed end, so closing again does nothing.
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

}  // namespace

bool BecomeAccount(uid_t uid) {
  // The group goes first, as the right to change it is lost with root.
  return uid == 0 || (setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0);
}

PipedChild::~PipedChild() {
  for (int* fd : {&ask_[0], &ask_[1], &told_[0], &told_[1]}) CloseEnd(fd);
}

bool PipedChild::Start(uid_t uid, const std::function<int(PipedChild&)>& body) {
  if (pipe(ask_) != 0 || pipe(told_) != 0) return false;
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    // Otherwise the child would hold the asking end open itself and never read its end.
    CloseEnd(&ask_[1]);
    CloseEnd(&told_[0]);
    if (!BecomeAccount(uid)) _exit(10);
    _exit(body(*this));
  }
  CloseEnd(&ask_[0]);
  CloseEnd(&told_[1]);
  return true;
}

void PipedChild::EndAsking() { CloseEnd(&ask_[1]); }

int PipedChild::Wait() {
  int status = 0;
  return waitpid(pid_, &status, 0) == pid_ ? status : -1;
}

bool PipedChild::Write(int fd, const void* data, size_t size) {
  // A partial transfer counts as failure and is not resumed.
  return write(fd, data, size) == static_cast<ssize_t>(size);
}

bool PipedChild::Read(int fd, void* data, size_t size) {
  return read(fd, data, size) == static_cast<ssize_t>(size);
}

}  // namespace zbtest
