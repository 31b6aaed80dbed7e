// Kernel objects against the raw facility beneath them: a round trip between
// two processes through two named auto-reset events, against the same round
// trip on a bare futex word in shared memory; an uncontended named mutex
// against a bare process-shared robust pthread mutex, apart and paired (blocks
// of each alternating in one loop, bench/paired_run.h); and the two under
// contention, 4 processes x 4 threads, in alternating rounds.
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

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
void InitSharedPthreadMutex(pthread_mutex_t* mu) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(mu, &attr);
  pthread_mutexattr_destroy(&attr);
}

pthread_mutex_t* NewSharedPthreadMutex() {
  auto* mu = static_cast<pthread_mutex_t*>(
      mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  InitSharedPthreadMutex(mu);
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

// One round of contention: `processes` x `threads` take the lock, count one
// and let go until `seconds` pass. The increments made, and the CPU time the
// takers used (user + system, from the reaped children).
struct Contended {
  double increments = 0;
  double cpu_seconds = 0;
};

struct ContendedShared {
  std::atomic<uint32_t> stop;
  int64_t counter;
  pthread_mutex_t peer;
};

double ChildrenCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

template <typename Lock, typename Unlock>
Contended RunContended(ContendedShared* shared, int processes, int threads, double seconds,
                       const std::function<void()>& open, Lock lock, Unlock unlock) {
  shared->stop.store(0);
  shared->counter = 0;
  const double cpu_before = ChildrenCpuSeconds();
  std::vector<pid_t> kids;
  for (int p = 0; p < processes; ++p) {
    const pid_t pid = fork();
    if (pid == 0) {
      open();
      std::vector<std::thread> workers;
      for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
          while (shared->stop.load(std::memory_order_relaxed) == 0) {
            lock();
            ++shared->counter;
            unlock();
          }
        });
      }
      for (auto& w : workers) w.join();
      _exit(0);
    }
    kids.push_back(pid);
  }
  usleep(static_cast<useconds_t>(seconds * 1e6));
  shared->stop.store(1);
  for (pid_t pid : kids) waitpid(pid, nullptr, 0);
  return {static_cast<double>(shared->counter), ChildrenCpuSeconds() - cpu_before};
}

// The named mutex and the robust pthread mutex under the same contention,
// in alternating rounds: increments per second and CPU seconds per million
// increments for each; "ratio" is ours over the peer's throughput (median
// of the rounds' ratios).
void BM_NamedMutexContended(benchmark::State& state) {
  UseOwnNamespace();
  constexpr int kProcesses = 4;
  constexpr int kThreads = 4;
  constexpr double kSeconds = 1.5;
  constexpr int kRounds = 3;
  Handle m;
  if (CreateMutexObject("bench_contended", false, 0600, &m, nullptr) != 0) {
    state.SkipWithError("cannot create the mutex");
    return;
  }
  auto* shared = static_cast<ContendedShared*>(
      mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  InitSharedPthreadMutex(&shared->peer);
  std::vector<double> ratios;
  Contended ours_total, peer_total;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      Handle* child_handle = nullptr;
      const Contended ours = RunContended(
          shared, kProcesses, kThreads, kSeconds,
          [&] {
            child_handle = new Handle();
            if (OpenMutexObject("bench_contended", child_handle) != 0) _exit(1);
          },
          [&] {
            if (WaitForObject(*child_handle, kInfinite) != kWaitObject0) std::abort();
          },
          [&] {
            if (ReleaseMutexObject(*child_handle) != 0) std::abort();
          });
      const Contended peer = RunContended(
          shared, kProcesses, kThreads, kSeconds, [] {},
          [&] {
            if (pthread_mutex_lock(&shared->peer) != 0) std::abort();
          },
          [&] { pthread_mutex_unlock(&shared->peer); });
      ratios.push_back(peer.increments > 0 ? ours.increments / peer.increments : 0);
      ours_total.increments += ours.increments;
      ours_total.cpu_seconds += ours.cpu_seconds;
      peer_total.increments += peer.increments;
      peer_total.cpu_seconds += peer.cpu_seconds;
    }
  }
  const double wall = kSeconds * kRounds * static_cast<double>(state.iterations());
  state.counters["ours_per_s"] = ours_total.increments / wall;
  state.counters["peer_per_s"] = peer_total.increments / wall;
  state.counters["ours_cpu_s_per_M"] = ours_total.cpu_seconds / (ours_total.increments / 1e6);
  state.counters["peer_cpu_s_per_M"] = peer_total.cpu_seconds / (peer_total.increments / 1e6);
  state.counters["ratio"] = pairedrun::Median(ratios);
  std::sort(ratios.begin(), ratios.end());
  state.counters["ratio_min"] = ratios.front();
  state.counters["ratio_max"] = ratios.back();
  pthread_mutex_destroy(&shared->peer);
  munmap(shared, 4096);
}
BENCHMARK(BM_NamedMutexContended)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

// The machine's price of entering the kernel, for reading the figures above
// against another machine's.
void BM_TrivialSystemCall(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(syscall(SYS_getppid));
}
BENCHMARK(BM_TrivialSystemCall);

BENCHMARK_MAIN();
