// A pruning decision against the same decision made from the raw store reads.
//
// PruningDecision: ZBPI_FileSystemAgent::isPruningAllowed on a media agent
// with three operation windows (none holding now) and a mount path switch:
// one take of the named lock (made and removed again each call, as no other
// opener keeps it), the listing, the count, three window texts and the switch.
// DirectDecision: the same reads through one store handle and the same window
// check, without the lock: the peer.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <list>
#include <string>

#include "bench_store.h"
#include "platform/os/registry.h"
#include "shared/zblib/zbpi_agent.h"
#include "shared/zblib/zbpi_pruning.h"

namespace {

constexpr const char* kWindows = "Machines\\ma1\\PruningControl\\DuderOzidoPruningOperationWindow";
constexpr const char* kGroup = "Machines\\ma1\\PruningControl\\DuderOzidoPruningOperationWindow\\g";
constexpr const char* kSwitch = "Machines\\ma1\\PruningControl\\MountPathPruning\\12";

struct BenchStore {
  zbbench::TempStore temp{"zbprunebench"};
  BenchStore() {
    ZBPlatformInfo store(0, 0);
    // Weekdays only at night, and weekends in a past year: never now.
    if (!store.setNumber("Base", "nPLATTYPE", 2) ||
        !store.setString("", "sPhysicalNodeName", "ma1") ||
        !store.setNumber(kGroup, "NoOfPruningSchdule", 3) ||
        !store.setString(kGroup, "OpWindow_1",
                         "daysOfWeek=62,startDate=0,endDate=0,startTime=86398,endTime=86399") ||
        !store.setString(kGroup, "OpWindow_2",
                         "daysOfWeek=65,startDate=0,endDate=946684800,startTime=0,endTime=86399") ||
        !store.setString(kGroup, "OpWindow_3",
                         "daysOfWeek=0,startDate=0,endDate=0,startTime=0,endTime=86399") ||
        !store.setNumber(kSwitch, "bDisablePruning", 0))
      std::abort();
  }
};

BenchStore& Store() {
  static BenchStore store;
  return store;
}

void BM_PruningDecision(benchmark::State& state) {
  Store();
  ZBPI_FileSystemAgent agent;
  for (auto _ : state) {
    bool allowed = false;
    int32_t by = 0;
    if (agent.isPruningAllowed(12, allowed, by) != 0 || !allowed) state.SkipWithError("answer");
    benchmark::DoNotOptimize(allowed);
  }
}
BENCHMARK(BM_PruningDecision);

void BM_DirectDecision(benchmark::State& state) {
  Store();
  ZBPlatformInfo store(0, 0);
  for (auto _ : state) {
    const ZbPruningNow now = ZbPruningNow::Current();
    bool allowed = true;
    std::list<std::string> groups;
    store.getSubKeys(kWindows, &groups);
    for (const std::string& group : groups) {
      const std::string section = std::string(kWindows) + "\\" + group;
      uint32_t count = 0;
      store.getNumber(section.c_str(), "NoOfPruningSchdule", &count);
      for (uint32_t w = 1; w <= count && allowed; ++w) {
        std::string text;
        store.getString(section.c_str(), ("OpWindow_" + std::to_string(w)).c_str(), &text);
        allowed = MatchOperationWindow(text, now) != ZbWindowMatch::kInside;
      }
    }
    uint32_t disabled = 0;
    if (allowed) store.getNumber(kSwitch, "bDisablePruning", &disabled);
    allowed = allowed && disabled != 1;
    if (!allowed) state.SkipWithError("answer");
    benchmark::DoNotOptimize(allowed);
  }
}
BENCHMARK(BM_DirectDecision);

}  // namespace

BENCHMARK_MAIN();
