// An override hit of ZBRuntimePlatformInfo against a store read of the same
// value through ZBPlatformInfo::getString, on one store file in one run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_store.h"
#include "platform/os/registry.h"
#include "platform/os/settings.h"
#include "shared/zblib/zbplatforminfo.h"
#include "shared/zblib/zbruntimeplatforminfo.h"

namespace {

// Both benchmarks return this same text, so their times differ by the look-up path and not by the
// length copied.
constexpr const char* kText = "/var/log/solmira/Instance001/logs";

struct BenchStore {
  zbbench::TempStore temp{"zboverridebench"};
  BenchStore() {
    // `temp` is a member, so it is constructed before this body runs and the write comes after the
    // temporary store is set up.
    if (!ZBPlatformInfo(0, 0).setString("~EventManager", "dLOGDIR", kText)) std::abort();
  }
  // Overrides are set through a static call and belong to no object here, so they are dropped
  // before the next benchmark runs.
  ~BenchStore() { ZBRuntimePlatformInfo::clear(); }
};

void BM_OverrideHit(benchmark::State& state) {
  BenchStore s;
  ZBRuntimePlatformInfo::overrideString("~EventManager", "dLOGDIR", kText);
  ZBRuntimePlatformInfo rpi;
  std::string out;
  for (auto _ : state) {
    if (rpi.getString("~EventManager", "dLOGDIR", out) != 1) std::abort();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_OverrideHit);

void BM_StoreGetString(benchmark::State& state) {
  BenchStore s;
  ZBPlatformInfo store(0, 0);
  // Declared outside the loop so that its buffer can be reused between iterations.
  std::string out;
  for (auto _ : state) {
    if (store.getString("~EventManager", "dLOGDIR", &out) != 1) std::abort();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_StoreGetString);

}  // namespace

BENCHMARK_MAIN();
