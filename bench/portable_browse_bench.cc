// Listing a folder of 100,000 entries with their size, time and kind:
// PortableDirectory against readdir(3) with an lstat of each name.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "shared/zblib/portablemachine.h"

namespace {

// Times two ways of walking one flat folder of empty files, where a benchmark iteration is one
// complete listing. Both benchmarks call Folder() ahead of their timed loop, so whichever runs
// first creates the files outside the measurement and the other finds them ready. Each adds sizes
// and modification times into a total given to DoNotOptimize, which keeps the per-entry work from
// being optimised away.
constexpr int kEntries = 100000;

// The folder, made once per run under $TMPDIR and removed at exit.
const std::string& Folder() {
  static const std::string folder = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                       "/portable_browse_bench.XXXXXX";
    // mkdtemp replaces the X's in place, so it needs the writable buffer from data(); afterwards
    // base holds the real folder name.
    if (mkdtemp(base.data()) == nullptr) std::abort();
    for (int i = 0; i < kEntries; ++i) {
      const std::string name = base + "/entry " + std::to_string(i);
      const int fd = open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0) std::abort();
      close(fd);
    }
    std::atexit([] { std::filesystem::remove_all(Folder()); });
    return base;
  }();
  return folder;
}

void BM_PortableDirectory(benchmark::State& state) {
  const std::string& folder = Folder();
  for (auto _ : state) {
    PortableDirectory dir;
    dir.initGettingChildInfos(const_cast<char*>(folder.c_str()), false);
    char name[1024];
    int64_t size = 0, modified = 0, total = 0;
    bool directory = false, end = false;
    int attributes = 0;
    while (dir.getNextChildInfo(name, &size, &modified, &directory, &attributes, &end)) {
      total += size + modified;
    }
    dir.closeGettingChildInfos();
    benchmark::DoNotOptimize(total);
  }
  // Items are entries, not listings: 5 iterations count as 500,000 items.
  state.SetItemsProcessed(state.iterations() * kEntries);
}

void BM_ReaddirLstat(benchmark::State& state) {
  const std::string& folder = Folder();
  for (auto _ : state) {
    DIR* dir = opendir(folder.c_str());
    int64_t total = 0;
    std::string path;
    while (dirent* entry = readdir(dir)) {
      // d_name is a bare name, so lstat needs the folder in front of it.
      path = folder + "/" + entry->d_name;
      struct stat st;
      if (lstat(path.c_str(), &st) == 0) total += st.st_size + st.st_mtime;
    }
    closedir(dir);
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

BENCHMARK(BM_PortableDirectory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaddirLstat)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
