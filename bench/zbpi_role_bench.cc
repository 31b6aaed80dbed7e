// Role getters against a direct store read of the same value, and the cost of
// building a role object.
//
// CachedPort: ZBPI_Session::getZBDPort on one object (a read, then the cache).
// UncachedSwitch: ZBPI_Session::IsPortCachingEnabled, a store read per call.
// DirectRead: ZBPlatformInfo::getNumber of that value, the peer of both.
// Construct: a ZBPI_Session and a ZBPI_ToviClient built and dropped, against
// the bare store handle they embed.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "bench_store.h"
#include "platform/os/registry.h"
#include "shared/zblib/zbpi_client.h"
#include "shared/zblib/zbpi_session.h"

namespace {

struct BenchStore {
  zbbench::TempStore temp{"zbpirolebench"};
  BenchStore() {
    ZBPlatformInfo store(0, 0);
    if (!store.setNumber("Session", "nZBDPORT", 8401) ||
        !store.setNumber("Session", "nEnablePortCaching", 1) ||
        !store.setNumber("Base", "nPLATTYPE", 4))
      std::abort();
  }
};

BenchStore& Store() {
  static BenchStore store;
  return store;
}

void BM_CachedPort(benchmark::State& state) {
  Store();
  ZBPI_Session session(0, 0);
  for (auto _ : state) benchmark::DoNotOptimize(session.getZBDPort());
}
BENCHMARK(BM_CachedPort);

void BM_UncachedSwitch(benchmark::State& state) {
  Store();
  ZBPI_Session session(0, 0);
  for (auto _ : state) benchmark::DoNotOptimize(session.IsPortCachingEnabled());
}
BENCHMARK(BM_UncachedSwitch);

void BM_DirectRead(benchmark::State& state) {
  Store();
  ZBPlatformInfo store(0, 0);
  for (auto _ : state) {
    uint32_t value = 0;
    benchmark::DoNotOptimize(store.getNumber("Session", "nEnablePortCaching", &value));
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_DirectRead);

void BM_ConstructSession(benchmark::State& state) {
  Store();
  for (auto _ : state) {
    ZBPI_Session session(0, 0);
    benchmark::DoNotOptimize(&session);
  }
}
BENCHMARK(BM_ConstructSession);

void BM_ConstructClient(benchmark::State& state) {
  Store();
  for (auto _ : state) {
    ZBPI_ToviClient client;
    benchmark::DoNotOptimize(&client);
  }
}
BENCHMARK(BM_ConstructClient);

void BM_ConstructStore(benchmark::State& state) {
  Store();
  for (auto _ : state) {
    ZBPlatformInfo store(0, 0);
    benchmark::DoNotOptimize(&store);
  }
}
BENCHMARK(BM_ConstructStore);

}  // namespace

BENCHMARK_MAIN();
