// A forked child, as root or as another account, that talks with the test
// over two pipes: the test asks on one, the child tells on the other.
//
// Start forks; each side keeps only its own ends, so a child reading its
// asks sees the end once the test calls EndAsking (or the PipedChild goes),
// and the test sees the end of the tells once the child is gone. The
// destructor closes the test's ends and does not wait for the child.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>

namespace zbtest {

// In a forked child: becomes the account `uid` (its group the same number);
// 0 stays root. False when the switch failed.
bool BecomeAccount(uid_t uid);

class PipedChild {
 public:
  PipedChild() = default;
  ~PipedChild();
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  // Forks a child that becomes the account `uid` (exit 10 when it cannot) and
  // exits with what `body` returns, never returning into the test. False in
  // the test when a pipe or the fork failed.
  [[nodiscard]] bool Start(uid_t uid, const std::function<int(PipedChild&)>& body);
  pid_t pid() const { return pid_; }

  // The test's side: one value whole, or false.
  template <typename T>
  bool Ask(const T& value) const {
    return Write(ask_[1], &value, sizeof value);
  }
  template <typename T>
  bool Heard(T* value) const {
    return Read(told_[0], value, sizeof *value);
  }
  // Closes the asking end: the child's next read of an ask fails.
  void EndAsking();
  // Waits for the child: its wait status, -1 when waitpid failed.
  int Wait();

  // The child's side.
  template <typename T>
  bool Asked(T* value) const {
    return Read(ask_[0], value, sizeof *value);
  }
  template <typename T>
  bool Tell(const T& value) const {
    return Write(told_[1], &value, sizeof value);
  }

 private:
  static bool Write(int fd, const void* data, size_t size);
  static bool Read(int fd, void* data, size_t size);

  pid_t pid_ = -1;
  int ask_[2] = {-1, -1};   // [1] the test writes, [0] the child reads
  int told_[2] = {-1, -1};  // [1] the child writes, [0] the test reads
};

}  // namespace zbtest
