// The SIGBUS handler of mapping_guard.h and its table. The handler may run in
// any thread at any moment, so the table is a fixed array of atomic words and
// the handler calls nothing but mmap and sigaction. Its mmap is the system
// call itself: a sanitizer's wrapper would count the swap of pages as a write
// racing every thread that reads the mapping, which it is not (the pages
// change at once, as the cut already changed them).
#include "platform/os/mapping_guard.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

namespace zb::os {
namespace {

struct Slot {
  std::atomic<uintptr_t> start{0};  // 0: free
  std::atomic<size_t> length{0};
  std::atomic<bool> writable{false};
  std::atomic<std::atomic<bool>*> cut{nullptr};
  // A page of its own mapping, held for the swap: given up first, it makes
  // room for the replacement even when the process is at its limit of
  // mappings. A shared anonymous mapping never merges with its
  // neighbours, so giving it up never splits one.
  std::atomic<uintptr_t> spare{0};
};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

Slot g_slots[kMaxGuardedMappings];
struct sigaction g_previous;
size_t g_page = 4096;

void DropSpare(Slot& slot) {
  if (const uintptr_t spare = slot.spare.exchange(0, std::memory_order_acq_rel))
    syscall(SYS_munmap, spare, g_page);
}

void PassOn(int sig, siginfo_t* info, void* context) {
  if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
    g_previous.sa_sigaction(sig, info, context);
    return;
  }
  if (g_previous.sa_handler == SIG_DFL || g_previous.sa_handler == SIG_IGN) {
    // The access runs again on return and faults under the default action.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGBUS, &dfl, nullptr);
    return;
  }
  g_previous.sa_handler(sig);
}

void OnBusError(int sig, siginfo_t* info, void* context) {
  const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
  for (Slot& slot : g_slots) {
    const uintptr_t start = slot.start.load(std::memory_order_acquire);
    const size_t length = slot.length.load(std::memory_order_relaxed);
    if (start == 0 || address < start || address - start >= length) continue;
    const int saved = errno;
    DropSpare(slot);
    const int prot =
        slot.writable.load(std::memory_order_relaxed) ? PROT_READ | PROT_WRITE : PROT_READ;
    const long got =
        syscall(SYS_mmap, start, length, prot, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    errno = saved;
    if (got != -1) {
      if (std::atomic<bool>* cut = slot.cut.load(std::memory_order_relaxed))
        cut->store(true, std::memory_order_release);
      return;
    }
    break;
  }
  PassOn(sig, info, context);
}

void InstallHandler() {
  if (const long page = sysconf(_SC_PAGESIZE); page > 0) g_page = static_cast<size_t>(page);
  struct sigaction action = {};
  action.sa_sigaction = OnBusError;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, &g_previous);
}

}  // namespace

static_assert(sizeof(SignalMask) >= sizeof(sigset_t) && alignof(SignalMask) >= alignof(sigset_t));

void BlockAllButFaultSignals(SignalMask* old) {
  sigset_t set;
  sigfillset(&set);
  for (const int fault : {SIGBUS, SIGSEGV, SIGILL, SIGFPE, SIGTRAP, SIGSYS}) sigdelset(&set, fault);
  pthread_sigmask(SIG_SETMASK, &set, old == nullptr ? nullptr : reinterpret_cast<sigset_t*>(old));
}

void SetSignalMask(const SignalMask& mask) {
  pthread_sigmask(SIG_SETMASK, reinterpret_cast<const sigset_t*>(&mask), nullptr);
}

bool GuardMapping(void* start, size_t length, bool writable, std::atomic<bool>* cut) {
  static std::once_flag once;
  std::call_once(once, InstallHandler);
  void* spare = mmap(nullptr, g_page, PROT_NONE, MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (spare == MAP_FAILED) return false;
  for (Slot& slot : g_slots) {
    uintptr_t expected = 0;
    if (slot.start.load(std::memory_order_relaxed) != 0) continue;
    // Claimed with a marker first, so the handler never pairs a start with a
    // length from another registration.
    if (!slot.start.compare_exchange_strong(expected, UINTPTR_MAX, std::memory_order_acquire)) {
      continue;
    }
    slot.length.store(length, std::memory_order_relaxed);
    slot.writable.store(writable, std::memory_order_relaxed);
    slot.cut.store(cut, std::memory_order_relaxed);
    slot.spare.store(reinterpret_cast<uintptr_t>(spare), std::memory_order_relaxed);
    slot.start.store(reinterpret_cast<uintptr_t>(start), std::memory_order_release);
    return true;
  }
  munmap(spare, g_page);
  return false;
}

void UnguardMapping(void* start) {
  const auto address = reinterpret_cast<uintptr_t>(start);
  for (Slot& slot : g_slots) {
    uintptr_t expected = address;
    if (slot.start.load(std::memory_order_relaxed) != address) continue;
    // The spare goes before the slot is free for another registration.
    DropSpare(slot);
    if (slot.start.compare_exchange_strong(expected, 0, std::memory_order_release)) return;
  }
}

}  // namespace zb::os
