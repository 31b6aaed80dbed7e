// Child programs, anonymous pipes and socket waits.
//
// A child is started with posix_spawn from an argument vector, never through
// a shell, so every argument reaches it exactly as given (blanks, quotes and
// all). Pipe ends are close-on-exec: a child inherits only the ends mapped
// onto its standard handles. Calls return a Windows error number (0 on
// success) and set the thread's last error on failure; outputs are untouched
// on failure.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/os/scoped_handle.h"

namespace zb::os {

// An anonymous pipe: `*read_end` reads what is written into `*write_end`.
// Both ends are owned by the caller (closed when the owners end).
[[nodiscard]] uint32_t CreatePipe(ScopedFd* read_end, ScopedFd* write_end);

// What the child's standard handles are: a descriptor of ours, or -1 for the
// caller's own.
struct ChildHandles {
  int std_input = -1;
  int std_output = -1;
  int std_error = -1;
};

// Starts `program` (searched in PATH when it holds no "/") with `argv`
// (argv[0] included) and the caller's environment and folder. With
// `detached` the child gets a session of its own, /dev/null as its standard
// handles and no other descriptor; `handles` is then ignored.
// ERROR_FILE_NOT_FOUND when there is no such program, ERROR_ACCESS_DENIED
// when it may not be run. `*child` owns the child: dropping it waits for the
// child's end; release() its id to wait later with WaitChild (or never, for a
// detached child).
[[nodiscard]] uint32_t SpawnProcess(const char* program, const std::vector<const char*>& argv,
                                    const ChildHandles& handles, bool detached, ScopedChild* child);

// SpawnProcess for a program given by its full path (never searched in
// PATH: ERROR_FILE_NOT_FOUND for a relative `program`), with the caller's
// standard handles and `folder` as the child's current folder.
[[nodiscard]] uint32_t SpawnProcessInFolder(const char* program,
                                            const std::vector<const char*>& argv,
                                            const char* folder, ScopedChild* child);

// A descriptor that becomes readable when the child `pid` ends (a pidfd); the
// child is not reaped by it.
[[nodiscard]] uint32_t OpenChildEndFd(int32_t pid, ScopedFd* out);

// Waits at most `timeout_ms` (kInfinite from kernel_object.h: no limit) until
// one of `count` (at most 32) descriptors is readable or hung up. `*ready`
// gets bit i set for each descriptor i that is: 0 when the time ran out.
[[nodiscard]] uint32_t WaitAnyReadable(const int* fds, uint32_t count, uint32_t timeout_ms,
                                       uint32_t* ready);

// Waits without limit for the child to end and reaps it. `*exit_code` is its
// exit status, or 128 + the signal number that ended it.
[[nodiscard]] uint32_t WaitChild(int32_t pid, uint32_t* exit_code);

// Waits until `socket` has data (or its peer closed) for at most `seconds`.
// ERROR_SUCCESS when readable, WAIT_TIMEOUT when the time ran out.
[[nodiscard]] uint32_t WaitReadable(int socket, uint32_t seconds);

// One receive: 0 bytes when the peer closed. Never raises SIGPIPE.
[[nodiscard]] uint32_t Receive(int socket, void* buffer, uint32_t count, int flags, uint32_t* done);

}  // namespace zb::os
