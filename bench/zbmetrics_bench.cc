// One metrics observation against an uncontended std::atomic add, alone and
// with eight threads on the same observation (and the same atomic). The
// collector is called as the thread pools call it, with literal names; the
// member form is called on the registered instance.
//
//   build with -DTARROWBY_BUILD_BENCH=ON, then: bench/zbmetrics_bench

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "bench_store.h"
#include "shared/zblib/zbmetrics.h"

namespace {

// A fresh store: metrics are on unless the store turns them off.
struct Setup {
  zbbench::TempStore store{"zbmetrics_bench"};
  Setup() {
    ZbMetricsCollector::Initialize();
    ZbMetricsCollector::AddObservation("Bench", "inst", "Count", StatDelta, LogOnDemand, ResetNever,
                                       0);
  }
};

Setup& Once() {
  static Setup setup;
  return setup;
}

void BM_MetricsIncrement(benchmark::State& state) {
  Once();
  for (auto _ : state) ZbMetricsCollector::IncrementByOne("Bench", "inst", "Count");
}
BENCHMARK(BM_MetricsIncrement);
BENCHMARK(BM_MetricsIncrement)->Threads(8)->UseRealTime();

void BM_MetricsMemberIncrement(benchmark::State& state) {
  static ZbMetrics* metrics = (Once(), ZbMetricsCollector::RegisterInstance("Bench", "inst"));
  const std::string name = "Count";
  for (auto _ : state) metrics->IncrementByOne(name);
}
BENCHMARK(BM_MetricsMemberIncrement);
BENCHMARK(BM_MetricsMemberIncrement)->Threads(8)->UseRealTime();

std::atomic<int32_t> g_counter{0};

void BM_AtomicAdd(benchmark::State& state) {
  for (auto _ : state) g_counter.fetch_add(1, std::memory_order_relaxed);
}
BENCHMARK(BM_AtomicAdd);
BENCHMARK(BM_AtomicAdd)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
