// Listing the media agent's mount paths: getAllMagneticMountPaths over 1,000
// mount-path keys, under the instance's named mount-path lock, against the
// same store reads made directly without the lock. The difference is what
// the lock and the role object cost.
//
// Both sides read through the per-process read cache, which the set-up fills
// once: otherwise whichever benchmark ran first would pay for filling it (a
// run of one iteration then showed a cold listing against a warm one). The
// "AfterWrite" pair measures the cold case on purpose: an unrelated write
// before every listing moves the store's change counter, so each of the
// 11,001 reads goes to the file, on both sides alike.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <list>
#include <string>

#include "bench_store.h"
#include "platform/os/registry.h"
#include "shared/zblib/zbpi_filesystemagent.h"

namespace {

constexpr int kMountPaths = 1000;

// The values getAllMagneticMountPaths reads, one by one through the store, no
// lock, no record; the number of entries read whole.
size_t ReadDirect(ZBPlatformInfo& store) {
  uint32_t count = 0;
  store.getNumber("FileSystemAgent", "nNumberOfMagMountPaths", &count);
  size_t read = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const std::string key = "DuderOzido\\" + std::to_string(i);
    std::string text;
    int32_t number = 0;
    bool ok = true;
    for (const char* name : {"Path", "User", "Pass", "MPExProps"})
      ok = store.getString(key.c_str(), name, &text) != 0 && ok;
    for (const char* name :
         {"Id", "MPType", "DeviceType", "DeviceAccessType", "Attributes", "OrigMPId", "OrigTCId"})
      ok = store.getNumber(key.c_str(), name, &number) != 0 && ok;
    read += ok ? 1 : 0;
  }
  return read;
}

struct BenchStore {
  zbbench::TempStore temp{"zbpimpbench"};
  BenchStore() {
    ZBPI_FileSystemAgent agent;
    for (int i = 0; i < kMountPaths; ++i) {
      const std::string path = "/srv/mp" + std::to_string(i) + "/Folder/ZB_MAGNETIC";
      if (agent.setMagneticMountPath(i, i, path.c_str(), "user", "", 2, i, 1, 2, 3, 0, "") != 1)
        std::abort();
    }
    if (agent.setMagneticMountPathCount(kMountPaths) != 1) std::abort();
    // A process's first named lock makes the lock-tracing family key in a new
    // store (a write); after that, both sides spell the keys alike, so one
    // pass warms the cache for both.
    std::list<ZBPI_FileSystemAgent::SMountPath> mountPaths;
    if (agent.getAllMagneticMountPaths(&mountPaths) != 1) std::abort();
    ZBPlatformInfo store(0, 0);
    if (ReadDirect(store) != static_cast<size_t>(kMountPaths)) std::abort();
  }
};

BenchStore& Store() {
  static BenchStore store;
  return store;
}

// A write to a value neither side reads, outside the timing.
void WriteElsewhere(benchmark::State& state, ZBPlatformInfo& store, uint32_t* n) {
  state.PauseTiming();
  if (!store.setNumber("BenchScratch", "nWrites", ++*n)) state.SkipWithError("write failed");
  state.ResumeTiming();
}

void ListLocked(benchmark::State& state, bool afterWrite) {
  Store();
  ZBPI_FileSystemAgent agent;
  ZBPlatformInfo writer(0, 0);
  uint32_t writes = 0;
  for (auto _ : state) {
    if (afterWrite) WriteElsewhere(state, writer, &writes);
    std::list<ZBPI_FileSystemAgent::SMountPath> mountPaths;
    if (agent.getAllMagneticMountPaths(&mountPaths) != 1 ||
        mountPaths.size() != static_cast<size_t>(kMountPaths))
      state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(mountPaths);
  }
}

void ListDirect(benchmark::State& state, bool afterWrite) {
  Store();
  ZBPlatformInfo store(0, 0);
  ZBPlatformInfo writer(0, 0);
  uint32_t writes = 0;
  for (auto _ : state) {
    if (afterWrite) WriteElsewhere(state, writer, &writes);
    const size_t read = ReadDirect(store);
    if (read != static_cast<size_t>(kMountPaths)) state.SkipWithError("direct reads failed");
    benchmark::DoNotOptimize(read);
  }
}

void BM_ListMountPathsLocked(benchmark::State& state) { ListLocked(state, false); }
BENCHMARK(BM_ListMountPathsLocked)->UseRealTime();

void BM_ListMountPathsDirect(benchmark::State& state) { ListDirect(state, false); }
BENCHMARK(BM_ListMountPathsDirect)->UseRealTime();

void BM_ListMountPathsLockedAfterWrite(benchmark::State& state) { ListLocked(state, true); }
BENCHMARK(BM_ListMountPathsLockedAfterWrite)->UseRealTime();

void BM_ListMountPathsDirectAfterWrite(benchmark::State& state) { ListDirect(state, true); }
BENCHMARK(BM_ListMountPathsDirectAfterWrite)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
