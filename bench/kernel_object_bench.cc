// Kernel objects against the raw facility beneath them: a round trip between
// two processes through two named auto-reset events, against the same round
// trip on a bare futex word in shared memory; and an uncontended named mutex
// against a bare process-shared robust pthread mutex, apart and paired (blocks
// of each alternating in one loop, bench/paired_run.h).
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <string>

#include "benchmark/benchmark.h"
#include "paired_run.h"
#include "platform/os/kernel_object.h"

namespace {

using namespace zb::os;

// Each run gets its own object namespace.
void UseOwnNamespace() {
  static const std::string ns = "kobjbench" + std::to_string(getpid());
  setenv("SOLMIRA_OBJECTS", ns.c_str(), 1);
}

void BM_NamedEventPingPong(benchmark::State& state) {
  UseOwnNamespace();
  Handle ping, pong, flag;
  if (CreateEventObject("bench_ping", false, false, 0600, &ping, nullptr) != 0 ||
      CreateEventObject("bench_pong", false, false, 0600, &pong, nullptr) != 0 ||
      CreateSharedMemory("bench_stop", sizeof(uint32_t), 0600, &flag, nullptr) != 0) {
    state.SkipWithError("cannot create the objects");
    return;
  }
  auto* stop = static_cast<std::atomic<uint32_t>*>(SharedMemoryAddress(flag));
  pid_t child = fork();
  if (child == 0) {
    Handle cping, cpong;
    if (OpenEventObject("bench_ping", &cping) != 0 || OpenEventObject("bench_pong", &cpong) != 0)
      _exit(1);
    for (;;) {
      if (WaitForObject(cping, kInfinite) != kWaitObject0) _exit(2);
      if (stop->load() != 0) _exit(0);
      if (SetEventObject(cpong) != 0) _exit(3);
    }
  }
  for (auto _ : state) {
    (void)SetEventObject(ping);
    if (WaitForObject(pong, kInfinite) != kWaitObject0) {
      state.SkipWithError("wait failed");
      break;
    }
  }
  stop->store(1);
  (void)SetEventObject(ping);
  waitpid(child, nullptr, 0);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NamedEventPingPong)->UseRealTime();

long Futex(uint32_t* addr, int op, uint32_t val) {
  return syscall(SYS_futex, addr, op, val, nullptr, nullptr, 0);
}

// Waits until the word holds `want`.
void WaitFor(uint32_t* word, uint32_t want) {
  for (;;) {
    uint32_t now = std::atomic_ref<uint32_t>(*word).load();
    if (now == want) return;
    Futex(word, FUTEX_WAIT, now);
  }
}

void Post(uint32_t* word, uint32_t value) {
  std::atomic_ref<uint32_t>(*word).store(value);
  Futex(word, FUTEX_WAKE, INT_MAX);
}

void BM_RawFutexPingPong(benchmark::State& state) {
  // word: 0 idle, 1 ping, 2 pong, 3 stop.
  auto* word = static_cast<uint32_t*>(
      mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  *word = 0;
  pid_t child = fork();
  if (child == 0) {
    for (;;) {
      uint32_t now = std::atomic_ref<uint32_t>(*word).load();
      if (now == 3) _exit(0);
      if (now == 1) {
        Post(word, 2);
        continue;
      }
      Futex(word, FUTEX_WAIT, now);
    }
  }
  for (auto _ : state) {
    Post(word, 1);
    WaitFor(word, 2);
  }
  Post(word, 3);
  waitpid(child, nullptr, 0);
  munmap(word, 4096);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawFutexPingPong)->UseRealTime();

void BM_NamedMutexUncontended(benchmark::State& state) {
  UseOwnNamespace();
  Handle m;
  if (CreateMutexObject("bench_mutex", false, 0600, &m, nullptr) != 0) {
    state.SkipWithError("cannot create the mutex");
    return;
  }
  for (auto _ : state) {
    (void)WaitForObject(m, kInfinite);
    (void)ReleaseMutexObject(m);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NamedMutexUncontended);

// A robust, recursive pthread mutex in memory shared with other processes:
// the peer of the named mutex.
pthread_mutex_t* NewSharedPthreadMutex() {
  auto* mu = static_cast<pthread_mutex_t*>(
      mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(mu, &attr);
  pthread_mutexattr_destroy(&attr);
  return mu;
}

void BM_RobustPthreadMutexUncontended(benchmark::State& state) {
  pthread_mutex_t* mu = NewSharedPthreadMutex();
  for (auto _ : state) {
    pthread_mutex_lock(mu);
    pthread_mutex_unlock(mu);
  }
  pthread_mutex_destroy(mu);
  munmap(mu, 4096);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RobustPthreadMutexUncontended);

// The two above in one loop: the counter "ratio" is the named mutex's time
// per take and release over the bare mutex's (median of the pairs).
void BM_NamedMutexPaired(benchmark::State& state) {
  UseOwnNamespace();
  Handle m;
  if (CreateMutexObject("bench_mutex_paired", false, 0600, &m, nullptr) != 0) {
    state.SkipWithError("cannot create the mutex");
    return;
  }
  pthread_mutex_t* mu = NewSharedPthreadMutex();
  pairedrun::Run(
      state,
      [&] {
        if (WaitForObject(m, kInfinite) != kWaitObject0 || ReleaseMutexObject(m) != 0) std::abort();
      },
      [&] {
        if (pthread_mutex_lock(mu) != 0 || pthread_mutex_unlock(mu) != 0) std::abort();
      },
      1000);
  pthread_mutex_destroy(mu);
  munmap(mu, 4096);
}
BENCHMARK(BM_NamedMutexPaired)->UseRealTime()->MinTime(1.0);

}  // namespace

// The machine's price of entering the kernel, for reading the figures above
// against another machine's.
void BM_TrivialSystemCall(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(syscall(SYS_getppid));
}
BENCHMARK(BM_TrivialSystemCall);

BENCHMARK_MAIN();
