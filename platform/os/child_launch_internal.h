// The split of a child from the caller, without copying the caller.
//
// The child is a clone that shares the caller's memory (CLONE_VM) on a stack
// of its own while the calling thread waits (CLONE_VFORK) until it has run
// exec or ended; so the start costs the same for a caller with a large heap
// as for a small one. Because the memory is shared, the child side only reads
// the plan, writes nothing but its own stack and makes raw system calls (no
// libc, no errno, no sanitizer hooks): a libc wrapper could take a lock, call
// the caller's signal handlers or, for the set-id calls, signal every thread
// of the caller.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zb::os::childlaunch {

// Everything the child needs, made ready by the caller.
struct Plan {
  const char* const* candidates = nullptr;  // files tried in order with execve
  size_t candidate_count = 0;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // Per standard handle: a descriptor, kNoHandle or kCallersHandle (child.h).
  int sources[3] = {-1, -1, -1};
  const char* directory = nullptr;  // null or empty: the caller's
  int nice = 0;
  bool new_session = false;
  bool set_user = false;
  uint32_t uid = 0;
  uint32_t gid = 0;
  const uint32_t* groups = nullptr;
  size_t group_count = 0;
  // Write end of a close-on-exec pipe: a failure before exec writes its
  // error number (an int) here; exec closes it.
  int report = -1;
};

// Starts the child and returns once it has run exec or ended. 0 with `*pid`
// and `*pidfd` (close-on-exec) set, or the error number of the split itself;
// a failure inside the child comes back through the plan's pipe.
int Launch(const Plan& plan, int32_t* pid, int* pidfd);

}  // namespace zb::os::childlaunch
