// Job status against the store calls it is made of.
//
// ProgressUpdate: one Laptop2JobStatus::reportAbsProgress (reads the totals,
// checks the record and its job, writes percent, files and bytes), against
// ProgressRawWrites: the three value writes alone through ZBPlatformInfo.
// Goal: at most 1.3x.
// StatusList: ZBPI_Jobinfo::getClientsInfo over 100 applications with running
// jobs, against StatusListRawReads: the same 27 reads per application read
// by prepared point queries on the same file. Goal: at most 0.1x (from the
// read cache). The *AfterWrite pair writes one value before each list, so
// the list starts from a cache the write made stale.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <string>
#include <vector>

#include "bench_store.h"
#include "paired_run.h"
#include "shared/zblib/laptop2jobstatus.h"
#include "shared/zblib/zbpi_jobinfo.h"
#include "shared/zblib/zbplatforminfo.h"

namespace {

constexpr int32_t kApps = 100;

const char* const kListedValues[] = {
    "sDisplayName", "nLastBackupStartTime", "nLastSuccessfulBackupTime", "nNextBackupTime",
    "nPhaseStartTime", "nServerElapsedTime", "nBackupJobState", "nRunningJobId",
    "nBackupJobStartedStatus", "nNojobReason", "nLastBackupSuccessFiles", "nLastBackupFailedFiles",
    "nLastBackupBytes", "nLastBackupJobId", "nLastBackupJobStatus", "nRunningJobPid",
    "nRunningJobProcessName", "nPerfctrJobPhase", "nPerfctrJobPerf", "nPerfctrPercent",
    "nPerfctrFilesCount", "nPerfctrFilesCountTot", "nPerfctrBytesCount", "nPerfctrBytesCountTot",
    "sPerfctrCurrFile",
    // getBackupJobStartedStatus, the running job id of its own, getPerfctrs' getJob.
    "nRunningJobId", "nRunningJobId"};

struct BenchStore {
  zbbench::TempStore temp{"zbjobinfobench"};
  BenchStore() {
    ZBPI_Jobinfo info(0, 0);
    for (int32_t app = 1; app <= kApps; ++app) {
      if (!info.addApp(app, ("Application " + std::to_string(app)).c_str(), 1700000000) ||
          !info.addJob(app, 9000 + app, 4000 + app, "laptopjob") ||
          !info.setPerfctrs(app, 2, 10, 40, 100, 1000, 1 << 20, 1 << 30, 0x7f) ||
          !info.setCurrFile(app, "/home/user/Documents/report.odt")) {
        std::abort();
      }
    }
  }
};

BenchStore& Store() {
  static BenchStore store;
  return store;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The peer: prepared point queries on the store's file, as store_bench does.
class RawReader {
 public:
  explicit RawReader(const std::string& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
      std::abort();
    }
    sqlite3_prepare_v3(db_,
                       "SELECT type, data FROM vals WHERE "
                       "key=(SELECT id FROM keys WHERE full_fold=?) AND fold=?",
                       -1, SQLITE_PREPARE_PERSISTENT, &st_, nullptr);
    for (int32_t app = 1; app <= kApps; ++app) {
      keys_.push_back("SOFTWARE\\ZEMBRIK SYSTEMS\\SOLMIRA\\INSTANCE001\\JOBINFO\\" +
                      std::to_string(app));
    }
    for (const char* name : kListedValues) names_.push_back(Upper(name));
  }
  ~RawReader() {
    sqlite3_finalize(st_);
    sqlite3_close(db_);
  }

  // Every listed value of every application; false when one is missing.
  bool ReadAll(std::string& out) {
    for (const std::string& key : keys_) {
      for (const std::string& name : names_) {
        sqlite3_bind_text(st_, 1, key.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(st_, 2, name.c_str(), -1, SQLITE_STATIC);
        if (sqlite3_step(st_) != SQLITE_ROW) {
          sqlite3_reset(st_);
          return false;
        }
        out.assign(static_cast<const char*>(sqlite3_column_blob(st_, 1)),
                   sqlite3_column_bytes(st_, 1));
        sqlite3_reset(st_);
      }
    }
    return true;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
  std::vector<std::string> keys_;
  std::vector<std::string> names_;
};

void BM_ProgressUpdate(benchmark::State& state) {
  Store();
  uint64_t n = 0;
  for (auto _ : state) {
    ++n;
    if (!Laptop2JobStatus::reportAbsProgress(1, n, n << 10, true)) {
      state.SkipWithError("update failed");
    }
  }
}
BENCHMARK(BM_ProgressUpdate)->UseRealTime();

void BM_ProgressRawWrites(benchmark::State& state) {
  Store();
  ZBPlatformInfo store(0, 0);
  uint64_t n = 0;
  for (auto _ : state) {
    ++n;
    if (!store.setRegInt("~/Jobinfo/1", "nPerfctrPercent", static_cast<int32_t>(n % 100)) ||
        !store.setLongLong("Jobinfo/1", "nPerfctrFilesCount", n) ||
        !store.setLongLong("Jobinfo/1", "nPerfctrBytesCount", n << 10)) {
      state.SkipWithError("write failed");
    }
  }
}
BENCHMARK(BM_ProgressRawWrites)->UseRealTime();

// The two above in one loop, blocks of 16 alternating on the one store: the
// ratio counters are the figures to read.
void BM_ProgressUpdatePaired(benchmark::State& state) {
  Store();
  ZBPlatformInfo store(0, 0);
  uint64_t n = 0;
  uint64_t m = 0;
  pairedrun::Run(
      state,
      [&] {
        ++n;
        if (!Laptop2JobStatus::reportAbsProgress(1, n, n << 10, true)) std::abort();
      },
      [&] {
        ++m;
        if (!store.setRegInt("~/Jobinfo/1", "nPerfctrPercent", static_cast<int32_t>(m % 100)) ||
            !store.setLongLong("Jobinfo/1", "nPerfctrFilesCount", m) ||
            !store.setLongLong("Jobinfo/1", "nPerfctrBytesCount", m << 10)) {
          std::abort();
        }
      },
      16);
}
BENCHMARK(BM_ProgressUpdatePaired)->UseRealTime()->MinTime(2.0);

void BM_StatusList(benchmark::State& state) {
  Store();
  for (auto _ : state) {
    ZBPI_Jobinfo info(0, 0);
    std::list<zbpiAppInfo> apps;
    if (!info.getClientsInfo(apps) || apps.size() != kApps) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(apps.back().perfctrBytesCount);
  }
}
BENCHMARK(BM_StatusList);

// The part of a list that is no value read: enumerating the records.
void BM_AppList(benchmark::State& state) {
  Store();
  for (auto _ : state) {
    ZBPI_Jobinfo info(0, 0);
    std::list<int32_t> ids;
    if (!info.getAppList(ids) || ids.size() != kApps) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(ids.back());
  }
}
BENCHMARK(BM_AppList);

void BM_StatusListRawReads(benchmark::State& state) {
  RawReader reader(Store().temp.file());
  std::string out;
  for (auto _ : state) {
    if (!reader.ReadAll(out)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_StatusListRawReads);

void BM_StatusListAfterWrite(benchmark::State& state) {
  Store();
  ZBPlatformInfo store(0, 0);
  uint64_t n = 0;
  for (auto _ : state) {
    if (!store.setLongLong("Jobinfo/50", "nPerfctrFilesCount", ++n)) state.SkipWithError("write");
    ZBPI_Jobinfo info(0, 0);
    std::list<zbpiAppInfo> apps;
    if (!info.getClientsInfo(apps) || apps.size() != kApps) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(apps.back().perfctrBytesCount);
  }
}
BENCHMARK(BM_StatusListAfterWrite)->UseRealTime();

void BM_StatusListRawReadsAfterWrite(benchmark::State& state) {
  RawReader reader(Store().temp.file());
  ZBPlatformInfo store(0, 0);
  std::string out;
  uint64_t n = 0;
  for (auto _ : state) {
    if (!store.setLongLong("Jobinfo/50", "nPerfctrFilesCount", ++n)) state.SkipWithError("write");
    if (!reader.ReadAll(out)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_StatusListRawReadsAfterWrite)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
