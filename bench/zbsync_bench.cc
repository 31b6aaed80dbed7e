// ZbCriticalSection against std::mutex, side by side: one thread alone, and
// eight threads on one lock. Also the monitor and the reference counts, whose
// every operation passes through such a lock.
//
//   build with -DTARROWBY_BUILD_BENCH=ON, then: bench/zbsync_bench

#include <benchmark/benchmark.h>

#include <mutex>

#include "shared/zblib/zbsp.h"
#include "shared/zblib/zbsync.h"

namespace {

// Alone, a run is timed on the thread's CPU clock (the machine may be busy);
// with eight threads, on the wall clock, which is what waiting costs.

// A little work under the lock, the same for every contender.
int64_t g_guarded = 0;

void BM_CriticalSection(benchmark::State& state) {
  static ZbCriticalSection section;
  for (auto _ : state) {
    section.enter(true);
    benchmark::DoNotOptimize(++g_guarded);
    section.leave();
  }
}
BENCHMARK(BM_CriticalSection);
BENCHMARK(BM_CriticalSection)->Threads(8)->UseRealTime();

void BM_CriticalSectionLock(benchmark::State& state) {
  static ZbCriticalSection section;
  for (auto _ : state) {
    ZbCriticalSectionLock hold(&section);
    benchmark::DoNotOptimize(++g_guarded);
  }
}
BENCHMARK(BM_CriticalSectionLock);
BENCHMARK(BM_CriticalSectionLock)->Threads(8)->UseRealTime();

void BM_StdMutex(benchmark::State& state) {
  static std::mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    benchmark::DoNotOptimize(++g_guarded);
    mutex.unlock();
  }
}
BENCHMARK(BM_StdMutex);
BENCHMARK(BM_StdMutex)->Threads(8)->UseRealTime();

void BM_StdRecursiveMutex(benchmark::State& state) {
  static std::recursive_mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    benchmark::DoNotOptimize(++g_guarded);
    mutex.unlock();
  }
}
BENCHMARK(BM_StdRecursiveMutex);
BENCHMARK(BM_StdRecursiveMutex)->Threads(8)->UseRealTime();

void BM_Monitor(benchmark::State& state) {
  static ZbMonitor monitor;
  for (auto _ : state) {
    monitor.enter();
    benchmark::DoNotOptimize(++g_guarded);
    monitor.leave();
  }
}
BENCHMARK(BM_Monitor);
BENCHMARK(BM_Monitor)->Threads(8)->UseRealTime();

// One reference taken and dropped: every thread through the one count lock.
void BM_SPBaseCopy(benchmark::State& state) {
  struct Object : SPEnabled {};
  static SPBase shared(new Object);
  for (auto _ : state) {
    SPBase copy(shared);
    benchmark::DoNotOptimize(copy.get());
  }
}
BENCHMARK(BM_SPBaseCopy);
BENCHMARK(BM_SPBaseCopy)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
