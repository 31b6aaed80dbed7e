// Pruning a backup's folder list (every path that repeats a kept one or
// lies inside it dropped) against two peers: a sort with "/" ordered first
// and one scan against the last kept path, and the plain walk of every
// kept path against every later one (run on fewer paths: it is quadratic).
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/zblib/shared/wellknownfolder_paths_internal.h"

namespace {

// Profile folders of many users as resolution gathers them: homes, their
// shell folders (most inside the home, some moved elsewhere), repeats from
// several monikers, and case twins on shared disks.
std::vector<std::string> MakePaths(size_t count) {
  const char* const folders[] = {"Desktop",  "Documents", "Downloads", "Music",
                                 "Pictures", "Videos",    ".config",   ".local/share"};
  std::mt19937 random(50000);
  std::vector<std::string> paths;
  paths.reserve(count);
  for (size_t user = 0; paths.size() < count; ++user) {
    const std::string home = "/home/user" + std::to_string(user);
    if (random() % 2 == 0) paths.push_back(home);
    for (const char* folder : folders) {
      if (paths.size() >= count) break;
      switch (random() % 4) {
        case 0:
          paths.push_back("/srv/redirected/user" + std::to_string(user) + "/" + folder);
          break;
        case 1:
          paths.push_back("/srv/Redirected/USER" + std::to_string(user) + "/" + folder + "/");
          break;
        default:
          paths.push_back(home + "/" + folder);
      }
    }
    if (paths.size() < count && random() % 3 == 0) paths.push_back(home);
  }
  std::shuffle(paths.begin(), paths.end(), random);
  return paths;
}

int Rank(char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; }

// A tree's paths sort together right after its root when "/" comes first.
std::vector<std::string> SortAndScan(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return Rank(x) < Rank(y); });
  });
  std::vector<std::string> kept;
  for (std::string& path : paths) {
    if (path.empty()) continue;
    if (!kept.empty() && wkf_paths::IsSameOrNestedPath(kept.back(), path)) continue;
    kept.push_back(std::move(path));
  }
  return kept;
}

std::vector<std::string> PairwiseWalk(std::vector<std::string> paths) {
  std::stable_sort(paths.begin(), paths.end(),
                   [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  std::vector<std::string> kept;
  for (std::string& path : paths) {
    if (path.empty()) continue;
    bool covered = false;
    for (const std::string& k : kept) {
      if (wkf_paths::IsSameOrNestedPath(k, path)) {
        covered = true;
        break;
      }
    }
    if (!covered) kept.push_back(std::move(path));
  }
  return kept;
}

template <std::vector<std::string> (*Prune)(std::vector<std::string>)>
void Run(benchmark::State& state) {
  const std::vector<std::string> paths = MakePaths(static_cast<size_t>(state.range(0)));
  size_t kept = 0;
  for (auto _ : state) {
    std::vector<std::string> result = Prune(paths);  // the copy in is part of every side
    kept = result.size();
    benchmark::DoNotOptimize(result.data());
  }
  state.counters["kept"] = static_cast<double>(kept);
}

void BM_PrunePaths(benchmark::State& state) { Run<wkf_paths::PrunePaths>(state); }
BENCHMARK(BM_PrunePaths)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_SortAndScan(benchmark::State& state) { Run<SortAndScan>(state); }
BENCHMARK(BM_SortAndScan)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_PairwiseWalk(benchmark::State& state) { Run<PairwiseWalk>(state); }
BENCHMARK(BM_PairwiseWalk)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
