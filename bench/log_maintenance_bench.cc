// Log maintenance. Compressing 100 MB of rotated logs (ten 10 MB files of
// generated log lines) into one archive per file through C7zip beside the
// `zip -6` command on the same files (time, and the archives' total size as
// the counter "bytes_out"); and one pruning pass and one folder clean-up pass
// over a log folder of 10,000 files (100 families of a current file and 99
// rotated ones, nothing old enough to go), beside a bare listing with lstat of
// the same folder as the floor. Files live in a mkdtemp folder under /tmp.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "log_bench_folder.h"

#include "platform/hxutils/hx_7zip.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/evdebug_maintenance.h"
#include "shared/zblib/zbplatforminfo.h"

namespace {

namespace fs = std::filesystem;

// Everything the benchmarks write hangs off this one folder: the rotated logs and their archives,
// the store's file and the 10,000 small files. It is made on the first call and removed at exit.
const std::string& Folder() { return logbench::Folder("log_maintenance_bench"); }

// Ten rotated logs of 10 MB of lines shaped like the logger's.
const std::vector<std::string>& RotatedLogs() {
  // Built on the first call and then shared, so both compression benchmarks read the same bytes.
  // Each asks for the list before its loop, which keeps the 100 MB of writing out of the measured
  // time.
  static const std::vector<std::string> files = [] {
    std::vector<std::string> made;
    const std::string dir = Folder() + "/rotated";
    fs::create_directories(dir);
    // A fixed seed gives the same lines in every run, so archive sizes can be compared between
    // runs. It must not be zero: the shifts and xors below would then yield zero forever.
    uint64_t seed = 88172645463325252ull;
    const auto next = [&seed] {
      seed ^= seed << 13;
      seed ^= seed >> 7;
      seed ^= seed << 17;
      return seed;
    };
    const char* functions[] = {"ZbThreadPool::run", "ZBPlatformInfo::getString", "CVolume::Backup",
                               "JobControl::Phase", "Session::Send"};
    for (int f = 0; f < 10; ++f) {
      char name[64];
      std::snprintf(name, sizeof name, "/bench_202301%02d120000.log", f + 1);
      std::string path = dir + name;
      std::ofstream out(path, std::ios::binary);
      size_t written = 0;
      char line[512];
      // The size is checked before each line, so a file ends up to one line past 10 MB.
      while (written < 10u * 1024 * 1024) {
        // One draw supplies all the varying fields through different shifts and remainders. The
        // status, for example, is "retrying" only when bits 4 and 5 are both clear, about one line
        // in four.
        const uint64_t r = next();
        const int n = std::snprintf(
            line, sizeof line,
            "%5u %5u 01/%02u %02u:%02u:%02u %8llu %-26s processed chunk %llu of volume [%c:] "
            "offset 0x%llx, %u files, status %s\n",
            static_cast<unsigned>(4000 + r % 7), static_cast<unsigned>(r >> 20) % 60000,
            static_cast<unsigned>(f + 1), static_cast<unsigned>(r >> 8) % 24,
            static_cast<unsigned>(r >> 13) % 60, static_cast<unsigned>(r >> 19) % 60,
            static_cast<unsigned long long>(r >> 40), functions[(r >> 3) % 5],
            static_cast<unsigned long long>((r >> 24) % 100000), static_cast<char>('C' + r % 4),
            static_cast<unsigned long long>(r >> 16), static_cast<unsigned>(r % 977),
            (r & 0x30) ? "ok" : "retrying");
        // snprintf returns the length the full text needs, even when it cuts it. The buffer must
        // therefore stay larger than the longest line, or this write would read past its end.
        out.write(line, n);
        written += static_cast<size_t>(n);
      }
      made.push_back(path);
    }
    return made;
  }();
  return files;
}

// Adds up the archives and deletes them, so the next pass, or the other benchmark using the same
// names, creates its archives afresh instead of updating old ones. file_size throws if an archive
// is missing.
uint64_t ArchiveBytes() {
  uint64_t total = 0;
  for (const auto& file : RotatedLogs()) {
    total += fs::file_size(file + ".zip");
    fs::remove(file + ".zip");
  }
  return total;
}

void BM_Compress100MB_C7zip(benchmark::State& state) {
  const auto& files = RotatedLogs();
  C7zip zip("", C7zip::kFormatZip);
  if (zip.Initialize().IsError()) {
    state.SkipWithError("archive module missing");
    return;
  }
  uint64_t out = 0;
  for (auto _ : state) {
    for (const auto& file : files) {
      std::map<std::wstring, std::wstring> failures;
      if (zip.AddFilesToArchive(file + ".zip", {file}, failures).IsError()) abort();
    }
    // Sizing and deleting the archives is not part of compressing, so the clock stands still for
    // it.
    state.PauseTiming();
    out = ArchiveBytes();
    state.ResumeTiming();
  }
  state.counters["bytes_out"] = static_cast<double>(out);
  state.SetBytesProcessed(state.iterations() * 100ll * 1024 * 1024);
}
BENCHMARK(BM_Compress100MB_C7zip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_Compress100MB_ZipCommand(benchmark::State& state) {
  const auto& files = RotatedLogs();
  uint64_t out = 0;
  for (auto _ : state) {
    for (const auto& file : files) {
      // With -j the archive holds the bare file name without its folders. The measured time
      // includes starting a shell and a zip process for each file.
      const std::string command = "zip -6 -q -j '" + file + ".zip' '" + file + "'";
      if (std::system(command.c_str()) != 0) abort();
    }
    state.PauseTiming();
    out = ArchiveBytes();
    state.ResumeTiming();
  }
  state.counters["bytes_out"] = static_cast<double>(out);
  state.SetBytesProcessed(state.iterations() * 100ll * 1024 * 1024);
}
// The work happens in child processes, whose CPU time is not this process's own, so wall time is
// the figure to compare.
BENCHMARK(BM_Compress100MB_ZipCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// A store of our own and a log folder of 10,000 files, made once.
const std::string& TenThousand() {
  static const std::string dir = [] {
    const std::string logs = Folder() + "/logs";
    fs::create_directories(logs);
    // The environment is set before the store object below is made, and stays set for the rest of
    // the process.
    setenv("SOLMIRA_REGISTRY", (Folder() + "/registry.db").c_str(), 1);
    setenv("SOLMIRA_FOCUS", "Instance001", 1);
    setenv("SOLMIRA_LOG_ROOT", (Folder() + "/machine").c_str(), 1);
    ZBPlatformInfo store(0, 0);
    store.setString("EventManager", "dEVLOGDIR", logs.c_str());
    store.setNumber("EventManager", "TurnOffLogCompress", 1);
    // About ten years, so that no pass removes files and every iteration meets the same 10,000.
    store.setNumber("EventManager", "All_RetainLogsInDays", 3650);
    for (int family = 0; family < 100; ++family) {
      const std::string base = logs + "/Module" + std::to_string(family);
      std::ofstream(base + ".log") << "current\n";
      for (int r = 0; r < 99; ++r) {
        char stamp[32];
        // Day and hour come from r and the minute from the family, so the 99 names in a family
        // differ. Family 7 with r = 50 gives day 1 + 2 = 3 and hour 2: "_20230103020700.log".
        std::snprintf(stamp, sizeof stamp, "_202301%02d%02d%02d00.log", 1 + r / 24, r % 24,
                      family % 60);
        std::ofstream(base + stamp) << "rotated\n";
      }
    }
    return logs;
  }();
  return dir;
}

void BM_PruneLogFiles_10000Files(benchmark::State& state) {
  std::string folder = TenThousand();
  for (auto _ : state) {
    if (EvDebug::PruneLogFiles(folder).IsError()) abort();
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_PruneLogFiles_10000Files)->Unit(benchmark::kMillisecond)->UseRealTime();

// The clean-up call takes no folder, so TenThousand() is called just for its effects: the
// environment, the settings and the files.
void BM_CleanFolders_10000Files(benchmark::State& state) {
  (void)TenThousand();
  for (auto _ : state) benchmark::DoNotOptimize(CleanDebugLogSubFolder_OnTimer());
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_CleanFolders_10000Files)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListAndLstat_10000Files(benchmark::State& state) {
  const std::string folder = TenThousand();
  for (auto _ : state) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(folder)) {
      struct stat st;
      // lstat describes a link itself rather than its target. The count is kept only to give the
      // loop a result that is used.
      if (lstat(e.path().c_str(), &st) == 0) ++n;
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ListAndLstat_10000Files)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
