// The line sort against GNU sort (same memory budget, run as a child), and
// the line reader against getline(3).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "shared/zblib/batchsort.h"
#include "shared/zblib/kxfileutility.h"

namespace {

constexpr size_t kInputBytes = 100u << 20;
constexpr int kBudget = 8 << 20;

const std::string& Folder() {
  static const std::string folder = [] {
    char tmpl[] = "/tmp/batchsort_bench.XXXXXX";
    const char* dir = mkdtemp(tmpl);
    return std::string(dir != nullptr ? dir : ".");
  }();
  return folder;
}

const std::string& Input() {
  static const std::string path = [] {
    const std::string p = Folder() + "/input";
    FILE* f = std::fopen(p.c_str(), "wb");
    std::mt19937_64 rng(1);
    std::string line;
    size_t written = 0;
    while (f != nullptr && written < kInputBytes) {
      line.clear();
      const size_t len = rng() % 80;
      for (size_t k = 0; k < len; ++k) line.push_back(static_cast<char>(' ' + rng() % 95));
      line.push_back('\n');
      std::fwrite(line.data(), 1, line.size(), f);
      written += line.size();
    }
    if (f != nullptr) std::fclose(f);
    return p;
  }();
  return path;
}

void BM_BatchSort(benchmark::State& state) {
  const std::string& in = Input();
  for (auto _ : state) {
    BatchSort sorter;
    if (sorter.init(in.c_str(), (Folder() + "/ours").c_str(), Folder().c_str(), 1, 1, 0, kBudget) !=
            0 ||
        sorter.sort() != 0) {
      state.SkipWithError(sorter.getLastError());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kInputBytes);
}
BENCHMARK(BM_BatchSort)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_GnuSort(benchmark::State& state) {
  const std::string& in = Input();
  const std::string cmd = "LC_ALL=C sort --parallel=" + std::to_string(state.range(0)) + " -S " +
                          std::to_string(kBudget) + "b -T '" + Folder() + "' -o '" + Folder() +
                          "/gnu' '" + in + "'";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("sort failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kInputBytes);
}
BENCHMARK(BM_GnuSort)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_LineReader(benchmark::State& state) {
  const std::string& in = Input();
  for (auto _ : state) {
    FILE* f = std::fopen(in.c_str(), "rb");
    LineReader reader(f);
    std::string_view line;
    size_t n = 0;
    while (reader.Next(&line)) n += line.size();
    benchmark::DoNotOptimize(n);
    std::fclose(f);
  }
  state.SetBytesProcessed(state.iterations() * kInputBytes);
}
BENCHMARK(BM_LineReader)->Unit(benchmark::kMillisecond);

void BM_Getline(benchmark::State& state) {
  const std::string& in = Input();
  for (auto _ : state) {
    FILE* f = std::fopen(in.c_str(), "rb");
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t len;
    size_t n = 0;
    while ((len = getline(&buf, &cap, f)) >= 0) n += static_cast<size_t>(len);
    benchmark::DoNotOptimize(n);
    std::free(buf);
    std::fclose(f);
  }
  state.SetBytesProcessed(state.iterations() * kInputBytes);
}
BENCHMARK(BM_Getline)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  ZBTDebuggable::setDebugFolder(Folder().c_str());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::system(("rm -rf '" + Folder() + "'").c_str());
  return 0;
}
