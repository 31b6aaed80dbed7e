// Listing the media agent's mount paths: getAllMagneticMountPaths over 1,000
// mount-path keys, under the instance's named mount-path lock, against the
// same store reads made directly without the lock. The difference is what
// the lock and the role object cost.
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
  }
};

BenchStore& Store() {
  static BenchStore store;
  return store;
}

void BM_ListMountPathsLocked(benchmark::State& state) {
  Store();
  ZBPI_FileSystemAgent agent;
  for (auto _ : state) {
    std::list<ZBPI_FileSystemAgent::SMountPath> mountPaths;
    if (agent.getAllMagneticMountPaths(&mountPaths) != 1 ||
        mountPaths.size() != static_cast<size_t>(kMountPaths))
      state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(mountPaths);
  }
}
BENCHMARK(BM_ListMountPathsLocked)->UseRealTime();

// The same values read one by one through the store, no lock, no record.
void BM_ListMountPathsDirect(benchmark::State& state) {
  Store();
  ZBPlatformInfo store(0, 0);
  for (auto _ : state) {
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
    if (read != static_cast<size_t>(kMountPaths)) state.SkipWithError("direct reads failed");
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_ListMountPathsDirect)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
