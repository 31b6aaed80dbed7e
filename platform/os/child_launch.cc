#include "platform/os/child_launch_internal.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os/child.h"

// glibc's own clone entry: the plain name is taken over by thread
// sanitizers, which would redo their fork bookkeeping in a child that shares
// our memory.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);

namespace zb::os::childlaunch {
namespace {

// The child side is kept out of every instrumentation: a coverage counter,
// profile counter or sanitizer hook would write into the caller's memory (or
// call into a runtime) from the child.
#if defined(__clang__)
// Without it clang's thread sanitizer still enters every function.
#if __has_attribute(disable_sanitizer_instrumentation)
#define CHILD_NO_SANITIZER_ENTRY __attribute__((disable_sanitizer_instrumentation))
#else
#define CHILD_NO_SANITIZER_ENTRY
#endif
#define CHILD_UNINSTRUMENTED                                                                  \
  __attribute__((no_sanitize("address", "thread", "undefined", "memory", "coverage"),         \
                 no_profile_instrument_function, no_instrument_function, no_stack_protector)) \
  CHILD_NO_SANITIZER_ENTRY
#else
#define CHILD_UNINSTRUMENTED                                                          \
  __attribute__((no_sanitize("address", "thread", "undefined"), no_sanitize_coverage, \
                 no_profile_instrument_function, no_instrument_function, no_stack_protector))
#endif
#define CHILD_SIDE CHILD_UNINSTRUMENTED __attribute__((always_inline)) inline

// A system call without libc: the result, or -errno.
CHILD_SIDE long Sys(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
#if defined(__x86_64__)
  long ret;
  register long r10 __asm__("r10") = d;
  __asm__ volatile("syscall"
                   : "=a"(ret)
                   : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
                   : "rcx", "r11", "memory");
  return ret;
#elif defined(__aarch64__)
  register long x8 __asm__("x8") = number;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
  return x0;
#else
#error "raw system calls are written for x86-64 and AArch64 only"
#endif
}

template <typename T>
CHILD_SIDE long Arg(T* pointer) {
  return reinterpret_cast<long>(pointer);
}

// The kernel's struct sigaction (not libc's).
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};

[[noreturn]] CHILD_SIDE void Die(int report, int err) {
  (void)Sys(SYS_write, report, Arg(&err), sizeof(err));
  for (;;) (void)Sys(SYS_exit_group, 127);
}

CHILD_SIDE int MoveAboveStandard(int fd, int report) {
  if (fd < 0 || fd > 2) return fd;
  const long lifted = Sys(SYS_fcntl, fd, F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) Die(report, static_cast<int>(-lifted));
  return static_cast<int>(lifted);
}

// Runs in the child, on its own stack, until exec.
CHILD_UNINSTRUMENTED __attribute__((noinline)) int ChildMain(void* arg) {
  const Plan& plan = *static_cast<const Plan*>(arg);
  int report = plan.report;

  // Every signal to its default before any is let through: a handler of the
  // caller must never run here, in the caller's memory.
  KernelSigaction dfl;
  dfl.handler = SIG_DFL;
  dfl.flags = 0;
  dfl.restorer = nullptr;
  dfl.mask = 0;
  for (long s = 1; s <= 64; ++s) {
    if (s != SIGKILL && s != SIGSTOP) (void)Sys(SYS_rt_sigaction, s, Arg(&dfl), 0, 8);
  }
  uint64_t none = 0;
  (void)Sys(SYS_rt_sigprocmask, SIG_SETMASK, Arg(&none), 0, 8);

  // Lift the report and the sources above 2 first, so that mapping one
  // cannot overwrite another still to be used.
  report = MoveAboveStandard(report, report);
  int sources[3];
  for (int target = 0; target < 3; ++target) {
    sources[target] = MoveAboveStandard(plan.sources[target], report);
  }
  for (long target = 0; target < 3; ++target) {
    long source = sources[target];
    if (source == kCallersHandle) continue;
    if (source < 0) {
      // None: an empty input, output thrown away.
      source = Sys(SYS_openat, AT_FDCWD, Arg("/dev/null"), target == 0 ? O_RDONLY : O_WRONLY);
      if (source < 0) Die(report, static_cast<int>(-source));
      if (source == target) continue;
    }
    // dup3 onto the standard number leaves close-on-exec clear there.
    const long rc = Sys(SYS_dup3, source, target, 0);
    if (rc < 0) Die(report, static_cast<int>(-rc));
    if (sources[target] < 0) (void)Sys(SYS_close, source);
  }
  // Nothing else goes along: the report moves to 3, all above it closes.
  if (report > 3 && Sys(SYS_dup3, report, 3, O_CLOEXEC) == 3) report = 3;
  if (Sys(SYS_close_range, report + 1, ~0U, 0) != 0) {
    for (long fd = report + 1; fd < 1024; ++fd) (void)Sys(SYS_close, fd);
  }
  for (long fd = 3; fd < report; ++fd) (void)Sys(SYS_close, fd);

  if (plan.new_session) {
    const long rc = Sys(SYS_setsid);
    if (rc < 0) Die(report, static_cast<int>(-rc));
  }
  if (plan.nice != 0) (void)Sys(SYS_setpriority, PRIO_PROCESS, 0, plan.nice);
  if (plan.set_user) {
    // Groups, then gid, then uid, so that nothing of the caller's ids stays;
    // the calls change this task alone.
    long rc = Sys(SYS_setgroups, static_cast<long>(plan.group_count), Arg(plan.groups));
    if (rc == 0) rc = Sys(SYS_setresgid, plan.gid, plan.gid, plan.gid);
    if (rc == 0) rc = Sys(SYS_setresuid, plan.uid, plan.uid, plan.uid);
    if (rc != 0) Die(report, static_cast<int>(-rc));
  }
  if (plan.directory != nullptr && *plan.directory != '\0') {
    const long rc = Sys(SYS_chdir, Arg(plan.directory));
    if (rc != 0) Die(report, static_cast<int>(-rc));
  }
  long err = -ENOENT;
  for (size_t i = 0; i < plan.candidate_count; ++i) {
    const long rc = Sys(SYS_execve, Arg(plan.candidates[i]), Arg(plan.argv), Arg(plan.envp));
    // Keep looking after a miss; report the first refusal if nothing runs.
    if (rc != -ENOENT && rc != -ENOTDIR && err == -ENOENT) err = rc;
  }
  Die(report, static_cast<int>(-err));
}

// The whole signal mask, set and put back without libc, which keeps a few
// signals of its own out of reach of pthread_sigmask.
void SetMask(const uint64_t* mask, uint64_t* old) {
  (void)syscall(SYS_rt_sigprocmask, SIG_SETMASK, mask, old, sizeof(*mask));
}

// The child's stack: small (the child only makes system calls), with a
// guard page below it.
constexpr size_t kStackSize = 64 * 1024;
constexpr size_t kGuardSize = 4096;

}  // namespace

int Launch(const Plan& plan, int32_t* pid, int* pidfd) {
  const size_t size = kStackSize + kGuardSize;
  void* const stack = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (stack == MAP_FAILED) return errno;
  if (mprotect(stack, kGuardSize, PROT_NONE) != 0) {
    const int err = errno;
    munmap(stack, size);
    return err;
  }
  // Every signal blocked until the child has set all handlers to default.
  const uint64_t all = ~uint64_t{0};
  uint64_t old = 0;
  SetMask(&all, &old);
  int fd = -1;
  const int child =
      __clone(&ChildMain, static_cast<char*>(stack) + size,
              CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, const_cast<Plan*>(&plan), &fd);
  const int err = errno;
  SetMask(&old, nullptr);
  munmap(stack, size);
  if (child < 0) return err;
  *pid = child;
  *pidfd = fd;
  return 0;
}

}  // namespace zb::os::childlaunch
