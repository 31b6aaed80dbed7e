/*
 * Starts child processes, waits for them, and waits for or receives data on descriptors. Both
 * public spawns lead to Spawn, which first collects what the child must do before its program runs
 * and then launches it under the process's own identity. A child's end is either awaited with
 * WaitChild, which also reaps it, or watched through a pidfd from OpenChildEndFd that can stand
 * among the descriptors of WaitAnyReadable. The poll waits share PollRestarting. Results are
 * written to the output arguments only on success.
 */
#include "platform/os/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/os/credentials.h"
#include "platform/os/error.h"
#include "platform/os/poll_internal.h"

extern char** environ;

namespace zb::os {
namespace {

uint32_t Fail(int err) { return SetLastErrorFromErrno(Errno(err)); }

// Owns a posix_spawn file-actions list.
class FileActions {
 public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

// Pairs init with destroy as FileActions does: after a failed init ok() is false and nothing is
// destroyed.
class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttributes() {
    if (ok_) posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

}  // namespace

// Both ends are close-on-exec from birth, so a child started meanwhile by another thread does not
// keep one open across its exec.
uint32_t CreatePipe(ScopedFd* read_end, ScopedFd* write_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(errno);
  read_end->reset(fds[0]);
  write_end->reset(fds[1]);
  return ERROR_SUCCESS;
}

namespace {

// The posix_spawn calls return their error rather than set errno, so `rc` carries the first
// failure and the steps after it are skipped. `handles` counts only when `detached` is false.
uint32_t Spawn(const char* program, const std::vector<const char*>& argv,
               const ChildHandles& handles, bool detached, const char* folder,
               ScopedChild* child_out) {
  if (program == nullptr || *program == '\0') return Fail(ENOENT);
  std::vector<char*> args;
  // Room for the two entries that may be added: the program's name when `argv` is empty, and the
  // null that ends the list.
  args.reserve(argv.size() + 2);
  for (const char* arg : argv) args.push_back(const_cast<char*>(arg));
  if (args.empty()) args.push_back(const_cast<char*>(program));
  args.push_back(nullptr);

  FileActions actions;
  SpawnAttributes attributes;
  if (!actions.ok() || !attributes.ok()) return Fail(ENOMEM);
  int rc = 0;
  // The child starts with the default signal handling and an empty mask,
  // whatever the caller ignores or blocks (SIGPIPE above all).
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  rc = posix_spawnattr_setsigdefault(attributes.get(), &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(attributes.get(), &none);
  if (detached) {
    flags |= POSIX_SPAWN_SETSID;
    for (int target = 0; target < 3 && rc == 0; ++target) {
      rc = posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null",
                                            target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    // Nothing else of ours goes along, inheritable or not.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  } else {
    const int sources[3] = {handles.std_input, handles.std_output, handles.std_error};
    // A negative source adds no action, so the child keeps the caller's descriptor of that number.
    for (int target = 0; target < 3 && rc == 0; ++target) {
      // dup2 onto the standard number clears close-on-exec there.
      if (sources[target] >= 0) {
        rc = posix_spawn_file_actions_adddup2(actions.get(), sources[target], target);
      }
    }
  }
  if (rc == 0 && folder != nullptr)
    rc = posix_spawn_file_actions_addchdir_np(actions.get(), folder);
  // The signal sets and the new session take effect only through these flags; without them the
  // stored sets would be ignored.
  if (rc == 0) rc = posix_spawnattr_setflags(attributes.get(), flags);
  if (rc != 0) return Fail(rc);

  pid_t child = 0;
  {
    // A child is the process's, as on Windows, never the impersonated user
    // with root's real and saved ids beside, which it could take back.
    AsProcessIdentity asProcess;
    if (const uint32_t refused = asProcess.error()) {
      SetLastError(refused);
      return refused;
    }
    // With a folder the program is a full path: the plain spawn never searches.
    rc = folder != nullptr
             ? posix_spawn(&child, program, actions.get(), attributes.get(), args.data(), environ)
             : posix_spawnp(&child, program, actions.get(), attributes.get(), args.data(), environ);
    // Restore is called by hand so that its result is known while the child's pid is still at
    // hand.
    if (const uint32_t lost = asProcess.Restore(); lost != 0 && rc == 0) {
      // The caller would go on as the process believing it is the user: no
      // child, and the error.
      kill(child, SIGKILL);
      // The killed child is reaped here, as `child_out` never learns its pid and it would stay a
      // zombie.
      while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
      SetLastError(lost);
      return lost;
    }
  }
  if (rc != 0) return Fail(rc);
  child_out->reset(static_cast<int32_t>(child));
  return ERROR_SUCCESS;
}

}  // namespace

uint32_t SpawnProcess(const char* program, const std::vector<const char*>& argv,
                      const ChildHandles& handles, bool detached, ScopedChild* child_out) {
  return Spawn(program, argv, handles, detached, nullptr, child_out);
}

uint32_t SpawnProcessInFolder(const char* program, const std::vector<const char*>& argv,
                              const char* folder, ScopedChild* child_out) {
  // The child changes folder before it runs the program, so a relative program path would be
  // looked up from `folder` and not from the caller's folder.
  if (program == nullptr || program[0] != '/' || folder == nullptr) return Fail(ENOENT);
  return Spawn(program, argv, ChildHandles{}, false, folder, child_out);
}

// The descriptor polls readable once the process has ended, but does not reap it. Call this before
// the child is reaped: afterwards its pid may belong to another process.
uint32_t OpenChildEndFd(int32_t pid, ScopedFd* out) {
  const long fd = syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0) return Fail(errno);
  // A pidfd is close-on-exec from birth.
  out->reset(static_cast<int>(fd));
  return ERROR_SUCCESS;
}

// Sets bit i of `*ready` for entry i, hence the limit of 32: entries 0 and 2 ready give 1 + 4 = 5.
// When the time runs out the call still succeeds, with a mask of 0.
uint32_t WaitAnyReadable(const int* fds, uint32_t count, uint32_t timeout_ms, uint32_t* ready) {
  if (count == 0 || count > 32) return Fail(EINVAL);
  std::vector<struct pollfd> entries(count);
  for (uint32_t i = 0; i < count; ++i) {
    entries[i].fd = fds[i];
    entries[i].events = POLLIN;
  }
  if (PollRestarting(entries.data(), count, PollTimeout(timeout_ms)) < 0) return Fail(errno);
  uint32_t mask = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // A descriptor that is not open fails the whole call; a negative one is passed over by poll
    // and never shows as ready.
    if (entries[i].revents & POLLNVAL) return Fail(EBADF);
    // A hang-up or an error counts as ready too, so the caller meets it when it reads.
    if (entries[i].revents != 0) mask |= 1u << i;
  }
  *ready = mask;
  return ERROR_SUCCESS;
}

// Blocks without limit and reaps the child, so it succeeds once per child. A child ended by signal
// 9 gives 128 + 9 = 137, the same as one that exits with 137.
uint32_t WaitChild(int32_t pid, uint32_t* exit_code) {
  int status = 0;
  pid_t got;
  do {
    got = waitpid(static_cast<pid_t>(pid), &status, 0);
  } while (got < 0 && errno == EINTR);
  // ECHILD means the pid is no child of this process or was reaped already; it is reported as a
  // bad handle would be.
  if (got < 0) return Fail(errno == ECHILD ? EBADF : errno);
  if (WIFEXITED(status)) {
    *exit_code = static_cast<uint32_t>(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    *exit_code = 128u + static_cast<uint32_t>(WTERMSIG(status));
  } else {
    *exit_code = 1;
  }
  return ERROR_SUCCESS;
}

// Unlike WaitAnyReadable, running out of time is a result of its own here, WAIT_TIMEOUT.
uint32_t WaitReadable(int socket, uint32_t seconds) {
  struct pollfd entry = {};
  entry.fd = socket;
  entry.events = POLLIN;
  // Multiplied in 64 bits, as 4294968 seconds would wrap to 704 ms in 32. The cap below is about
  // 24.8 days, and no value means an unlimited wait.
  const int64_t limit_ms = static_cast<int64_t>(seconds) * 1000;
  const int timeout = limit_ms > INT32_MAX ? INT32_MAX : static_cast<int>(limit_ms);
  const int rc = PollRestarting(&entry, 1, timeout);
  if (rc < 0) return Fail(errno);
  if (rc == 0) {
    SetLastError(WAIT_TIMEOUT);
    return WAIT_TIMEOUT;
  }
  if (entry.revents & POLLNVAL) return Fail(EBADF);
  return ERROR_SUCCESS;
}

// Without the cap a large value would turn negative in the cast, which poll takes as no limit:
// 3000000000 becomes 2147483647.
int PollTimeout(uint32_t timeout_ms) {
  return timeout_ms == 0xFFFFFFFFu ? -1
                                   : static_cast<int>(std::min<uint32_t>(timeout_ms, INT32_MAX));
}

int PollRestarting(struct pollfd* entries, size_t count, int timeout) {
  int rc;
  do {
    rc = poll(entries, count, timeout);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

// May deliver fewer than `count` bytes. On a stream socket, success with `*done` 0 for a nonzero
// `count` means the peer has closed its side.
uint32_t Receive(int socket, void* buffer, uint32_t count, int flags, uint32_t* done) {
  ssize_t n;
  do {
    n = recv(socket, buffer, count, flags | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(errno);
  *done = static_cast<uint32_t>(n);
  return ERROR_SUCCESS;
}

}  // namespace zb::os
