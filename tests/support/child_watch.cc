/*
 * Tells a forked child stuck in the AddressSanitizer runtime from one stuck elsewhere by sampling
 * where it executes. The parent records the runtime's executable address ranges, and the child
 * inherits them through fork. The child then starts a timer whose SIGALRM handler compares each
 * interrupted address with those ranges. With no ranges recorded no look matches, so the child can
 * only run out of looks.
 */
#include "support/child_watch.h"

#include <signal.h>
#include <sys/time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

// A function of the AddressSanitizer runtime's public interface; null in a
// build without it.
extern "C" void __asan_poison_memory_region(void const volatile* addr, size_t size)
    __attribute__((weak));

namespace zbtest {
namespace {

// The runtime's code: read by the signal handler, so plain words, written
// before any fork.
constexpr int kMaxRanges = 8;
struct Range {
  uintptr_t begin;
  uintptr_t end;
};
Range g_ranges[kMaxRanges];
std::atomic<int> g_range_count{0};

constexpr int kLooksInRuntime = 3;
volatile sig_atomic_t g_looks_left = 0;
volatile sig_atomic_t g_in_runtime = 0;

uintptr_t InterruptedPc(const void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

bool InRuntime(uintptr_t pc) {
  const int n = g_range_count.load(std::memory_order_relaxed);
  for (int i = 0; i < n; ++i) {
    if (pc >= g_ranges[i].begin && pc < g_ranges[i].end) return true;
  }
  return false;
}

void OnLook(int, siginfo_t*, void* context) {
  // A single look outside the runtime starts the count again: in, in, out, in gives 1, 2, 0, 1, so
  // a child that is merely busy allocating has a chance to go on.
  g_in_runtime = InRuntime(InterruptedPc(context)) ? g_in_runtime + 1 : 0;
  // Checked before the looks run out, so this status wins when the last look is also the third in
  // a row. _exit is safe in a signal handler and runs no exit handlers, which might need the lock
  // the child waits for.
  if (g_in_runtime >= kLooksInRuntime) _exit(kChildInSanitizer);
  g_looks_left = g_looks_left - 1;
  if (g_looks_left <= 0) {
    // Ends the child as SIGALRM does, once this handler returns.
    signal(SIGALRM, SIG_DFL);
    // SIGALRM is blocked while its handler runs, so this one stays pending until the return.
    raise(SIGALRM);
  }
}

struct Mapping {
  uintptr_t begin;
  uintptr_t end;
  bool executable;
  std::string path;
};

std::vector<Mapping> ReadMaps() {
  std::vector<Mapping> out;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long begin = 0, end = 0;
    char perms[8] = {};
    int path_at = 0;
    // %n stores the offset at which the path starts and is not counted in the result, so a full
    // match gives 3.
    if (std::sscanf(line.c_str(), "%lx-%lx %7s %*s %*s %*s %n", &begin, &end, perms, &path_at) <
            3 ||
        path_at == 0) {
      continue;
    }
    out.push_back(Mapping{begin, end, std::strchr(perms, 'x') != nullptr,
                          line.substr(static_cast<size_t>(path_at))});
  }
  return out;
}

// The file mapped at `code`, as /proc/self/maps names it ("" when none).
std::string FileAt(const std::vector<Mapping>& maps, const void* code) {
  const auto at = reinterpret_cast<uintptr_t>(code);
  for (const Mapping& m : maps) {
    if (at >= m.begin && at < m.end) return m.path;
  }
  return "";
}

}  // namespace

bool NoteSanitizerRuntime() {
  if (&__asan_poison_memory_region == nullptr) return false;
  if (g_range_count.load() != 0) return true;
  const std::vector<Mapping> maps = ReadMaps();
  const std::string runtime =
      FileAt(maps, reinterpret_cast<const void*>(&__asan_poison_memory_region));
  // A runtime linked into the program cannot be told from the program's code.
  if (runtime.empty() ||
      runtime == FileAt(maps, reinterpret_cast<const void*>(&NoteSanitizerRuntime))) {
    return false;
  }
  int n = 0;
  for (const Mapping& m : maps) {
    if (n < kMaxRanges && m.executable && m.path == runtime) g_ranges[n++] = Range{m.begin, m.end};
  }
  // Stored after the ranges are filled, so a nonzero count means they are ready; later calls then
  // return early.
  g_range_count.store(n);
  return n > 0;
}

void WatchChild(int seconds) {
  // There is one look a second, so `seconds` is also the number of looks; 0 still gives one.
  g_looks_left = seconds;
  g_in_runtime = 0;
  struct sigaction action {};
  action.sa_sigaction = OnLook;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, nullptr);
  const itimerval every_second{{1, 0}, {1, 0}};
  // A forked child does not inherit interval timers, so this has to run in the child itself.
  setitimer(ITIMER_REAL, &every_second, nullptr);
}

}  // namespace zbtest
