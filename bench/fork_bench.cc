// fork() + _exit in a program linked with the library: the fork's own cost
// and what the library adds to it. A process that never uses the library's
// fork service registers no fork callback, so its forks copy and fault no
// more than a program without the library; one that does pays the callbacks'
// pages (BM_ForkExitAfterUse). The parent waits for each child, which calls
// nothing but _exit.
//
//   BM_ForkExit/busy:0   idle parent
//   BM_ForkExit/busy:4   four threads of the parent spinning in plain code
//                        (a fork waits only for the library's steps under
//                        way, never for them)
//   BM_ForkExitAfterUse  the same, after a critical section and a fork
//                        generation were used (the service is registered)
//
// Compare a build with another by running this program from each, pinned,
// in alternation: the figure is per fork, wall time.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/os/fork.h"
#include "shared/zblib/zbsync.h"

namespace {

void ForkAndReap() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
}

void Forks(benchmark::State& state) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int64_t i = 0; i < state.range(0); ++i) {
    busy.emplace_back([&] {
      uint64_t x = 1;
      while (!stop.load(std::memory_order_relaxed)) x = x * 6364136223846793005u + 1;
      benchmark::DoNotOptimize(x);
    });
  }
  for (auto _ : state) ForkAndReap();
  stop = true;
  for (std::thread& t : busy) t.join();
}

void BM_ForkExit(benchmark::State& state) { Forks(state); }
BENCHMARK(BM_ForkExit)->ArgName("busy")->Arg(0)->Arg(4)->UseRealTime();

void BM_ForkExitAfterUse(benchmark::State& state) {
  static ZbCriticalSection section;
  { ZbCriticalSectionLock hold(&section); }
  benchmark::DoNotOptimize(zb::os::ForkGeneration());
  Forks(state);
}
// Last: once used, the service stays registered for the rest of the run.
BENCHMARK(BM_ForkExitAfterUse)->ArgName("busy")->Arg(0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
