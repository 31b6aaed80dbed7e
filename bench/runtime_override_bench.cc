// An override hit of ZBRuntimePlatformInfo against a store read of the same
// value through ZBPlatformInfo::getString, on one store file in one run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/os/registry.h"
#include "platform/os/settings.h"
#include "platform/zbfocus/zbpi_focus.h"
#include "shared/zblib/zbplatforminfo.h"
#include "shared/zblib/zbruntimeplatforminfo.h"

namespace {

constexpr const char* kText = "/var/log/solmira/Instance001/logs";

struct BenchStore {
  std::string dir;
  BenchStore() {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/zboverridebench.XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    setenv("SOLMIRA_REGISTRY", (dir + "/registry.db").c_str(), 1);
    zb::os::NoteEnvironmentChanged();  // the store resolves its file again
    ZBPI_Focus::setFocus("Instance001");
    if (!ZBPlatformInfo(0, 0).setString("~EventManager", "dLOGDIR", kText)) std::abort();
  }
  ~BenchStore() {
    ZBRuntimePlatformInfo::clear();
    zb::os::RegCloseThreadConnections();
    std::filesystem::remove_all(dir);
  }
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
  std::string out;
  for (auto _ : state) {
    if (store.getString("~EventManager", "dLOGDIR", &out) != 1) std::abort();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_StoreGetString);

}  // namespace

BENCHMARK_MAIN();
