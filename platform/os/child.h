// Child processes with Windows process-handle semantics: started from an
// argument vector (never a shell), with their own environment, standard
// handles, folder, priority and user; waited for with a time limit through a
// pidfd, ended, and their exit code read as often as wanted.
//
// The child is split off without copying the caller (child_launch_internal.h),
// so a caller with a large heap starts one as fast as a small one. Everything
// it needs is prepared before the split; from there to exec it only makes
// system calls: standard handles, no other descriptor (every descriptor above
// 2 is closed), default signal handling and an empty signal mask, a new
// session when asked, the priority, the folder, and last the user (groups,
// then gid, then uid, so nothing of root remains). A failure there is
// reported back (through a close-on-exec pipe) as the start's error number.
//
// Calls return a Windows error number (0 on success) and set the thread's last
// error. A Child is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/os/accounts.h"

namespace zb::os {

// A standard handle of the child that is none of our descriptors: none at all
// (an empty input, output thrown away: /dev/null), or the caller's own.
constexpr int kNoHandle = -1;
constexpr int kCallersHandle = -2;

struct ChildSpec {
  // The program file. With `search_path` and no "/" in it, it is looked for
  // in the folders of PATH only (never the current folder).
  std::string program;
  bool search_path = false;
  std::vector<std::string> argv;  // argv[0] included
  // "NAME=value" entries; null: the caller's own environment.
  const std::vector<std::string>* environment = nullptr;
  // Descriptors that become the child's standard handles, or kNoHandle (any
  // other negative number counts as it) or kCallersHandle.
  int std_input = kNoHandle;
  int std_output = kNoHandle;
  int std_error = kNoHandle;
  const char* directory = nullptr;           // null: the caller's
  int nice = 0;                              // raising priority (< 0) needs privilege; else ignored
  bool new_session = false;                  // a session (and process group) of its own
  const AccountCredentials* user = nullptr;  // null: the caller's user
};

class Child {
 public:
  Child() = default;
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool valid() const { return pidfd_ >= 0; }
  int32_t pid() const { return pid_; }
  // Waits at most `timeout_ms` (kInfinite from kernel_object.h: no limit)
  // for the end: 0 when it has ended, WAIT_TIMEOUT when not yet.
  [[nodiscard]] uint32_t Wait(uint32_t timeout_ms);
  // After a successful Wait: the exit status, or 128 + the signal that ended
  // it.
  uint32_t exit_code() const { return exit_code_; }
  // Ends the child at once (SIGKILL). 0 also when it had ended already.
  [[nodiscard]] uint32_t Terminate();
  // A new descriptor of the child's pidfd (inheritable), owned by the caller.
  [[nodiscard]] uint32_t Duplicate(int* descriptor) const;
  // Lets go of the child; one that still runs is reaped later, at a later
  // start or close, so it leaves no zombie behind for long.
  void Close();

 private:
  friend uint32_t StartChild(const ChildSpec& spec, Child* out);
  int32_t pid_ = -1;
  int pidfd_ = -1;
  bool reaped_ = false;
  uint32_t exit_code_ = 0;
};

// Starts the child. Refused before anything starts: a user whose uid, gid or
// a group is 0xFFFFFFFF (ERROR_INVALID_PARAMETER: the set-id calls would
// leave the caller's ids), a standard-handle source that is not an open
// descriptor (ERROR_INVALID_HANDLE), and a calling thread that cannot act
// wholly as the process, real, effective and saved ids and groups
// (ERROR_PRIVILEGE_NOT_HELD): the child always starts as the process, and
// takes the user it asks for itself. When the thread's impersonation cannot
// be put back afterwards, the child is ended and that error returned.
[[nodiscard]] uint32_t StartChild(const ChildSpec& spec, Child* out);

// Reads both pipes at once until each reports its end (or a read fails),
// appending every byte read to `*out` and `*err`, so a writer that fills one
// pipe while the other is read never blocks. Each text keeps at most `limit`
// bytes; what comes after is read and dropped, so a writer that never stops
// cannot exhaust the reader's memory. True when something was dropped.
bool DrainPipes(int out_fd, int err_fd, std::string* out, std::string* err,
                size_t limit = SIZE_MAX);

// The caller's environment as "NAME=value" entries.
std::vector<std::string> CurrentEnvironment();

}  // namespace zb::os
