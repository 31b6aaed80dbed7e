// The settings store handle against SQLite used directly on the same file.
//
// GetString/SetString go through ZBPlatformInfo (section expansion, key
// open, typed read or write). The Direct* peers run one prepared statement on
// the same file with the same journal settings. Goal: a read costs at most
// 1.5x the direct point query.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <unordered_map>

#include "bench_store.h"
#include "paired_run.h"
#include "platform/os/registry.h"
#include "platform/os/settings.h"
#include "shared/zblib/zbplatforminfo.h"

namespace {

constexpr const char* kPath = "SOFTWARE\\Zembrik Systems\\Solmira\\Instance001\\EventManager";
constexpr const char* kFold = "SOFTWARE\\ZEMBRIK SYSTEMS\\SOLMIRA\\INSTANCE001\\EVENTMANAGER";
constexpr const char* kText = "/var/log/solmira/Instance001/logs";

struct BenchStore {
  zbbench::TempStore temp{"zbstorebench"};
  BenchStore() {
    ZBPlatformInfo store(0, 0);
    for (int i = 0; i < 40; ++i) {
      const std::string name = "dVALUE" + std::to_string(i);
      if (!store.setString("EventManager", name.c_str(), kText)) std::abort();
    }
  }
};

sqlite3* OpenDirect(const std::string& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK)
    std::abort();
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr,
               nullptr);
  return db;
}

void BM_GetString(benchmark::State& state) {
  BenchStore s;
  ZBPlatformInfo store(0, 0);
  std::string out;
  for (auto _ : state) {
    if (!store.getString("EventManager", "dVALUE17", &out)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_GetString);

// The floor a process-local cache can reach: one hash look-up of the value's
// full name in a map, validated by one load of a change counter, the text
// copied out. The key is the text the store's cache hashes and compares: the
// section's key path and the value name as the caller spelt them.
void BM_BareCachedLookup(benchmark::State& state) {
  std::unordered_map<std::string, std::string> map;
  for (int i = 0; i < 40; ++i) {
    map.emplace(std::string(kPath) + "\\dVALUE" + std::to_string(i), kText);
  }
  std::atomic<uint64_t> counter{7};
  const std::string key = std::string(kPath) + "\\dVALUE17";
  std::string out;
  for (auto _ : state) {
    if (counter.load(std::memory_order_acquire) != 7) state.SkipWithError("moved");
    const auto it = map.find(key);
    if (it == map.end()) state.SkipWithError("missing");
    out = it->second;
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_BareCachedLookup);

// The two reads above in one loop, blocks of 256 alternating: the ratio
// counters are the figures to read.
void BM_GetStringPaired(benchmark::State& state) {
  BenchStore s;
  ZBPlatformInfo store(0, 0);
  std::unordered_map<std::string, std::string> map;
  for (int i = 0; i < 40; ++i) {
    map.emplace(std::string(kPath) + "\\dVALUE" + std::to_string(i), kText);
  }
  std::atomic<uint64_t> counter{7};
  const std::string key = std::string(kPath) + "\\dVALUE17";
  std::string ours_out;
  std::string peer_out;
  pairedrun::Run(
      state,
      [&] {
        if (!store.getString("EventManager", "dVALUE17", &ours_out)) std::abort();
        benchmark::DoNotOptimize(ours_out.data());
      },
      [&] {
        if (counter.load(std::memory_order_acquire) != 7) std::abort();
        const auto it = map.find(key);
        if (it == map.end()) std::abort();
        peer_out = it->second;
        benchmark::DoNotOptimize(peer_out.data());
      },
      256);
}
BENCHMARK(BM_GetStringPaired)->MinTime(2.0);

void BM_DirectPointQuery(benchmark::State& state) {
  BenchStore s;
  sqlite3* db = OpenDirect(s.temp.file());
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v3(db,
                     "SELECT type, data FROM vals WHERE "
                     "key=(SELECT id FROM keys WHERE full_fold=?) AND fold=?",
                     -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
  std::string out;
  for (auto _ : state) {
    sqlite3_bind_text(st, 1, kFold, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, "DVALUE17", -1, SQLITE_STATIC);
    if (sqlite3_step(st) != SQLITE_ROW) state.SkipWithError("read failed");
    out.assign(static_cast<const char*>(sqlite3_column_blob(st, 1)));
    sqlite3_reset(st);
    benchmark::DoNotOptimize(out.data());
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
}
BENCHMARK(BM_DirectPointQuery);

// Both writers alternate between two texts of one length: SQLite writes no
// page for an UPDATE that leaves a row as it was, so a write of the same text
// again would measure the statement without its commit.
constexpr const char* kTexts[2] = {kText, "/var/log/solmira/Instance001/logz"};

void BM_SetString(benchmark::State& state) {
  BenchStore s;
  ZBPlatformInfo store(0, 0);
  size_t i = 0;
  for (auto _ : state) {
    if (!store.setString("EventManager", "dVALUE17", kTexts[++i & 1]))
      state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_SetString)->UseRealTime();

void BM_DirectSingleRowWrite(benchmark::State& state) {
  BenchStore s;
  sqlite3* db = OpenDirect(s.temp.file());
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v3(db,
                     "UPDATE vals SET type=1, data=? WHERE "
                     "key=(SELECT id FROM keys WHERE full_fold=?) AND fold=?",
                     -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
  const size_t len = strlen(kText) + 1;
  size_t i = 0;
  for (auto _ : state) {
    sqlite3_bind_blob(st, 1, kTexts[++i & 1], static_cast<int>(len), SQLITE_STATIC);
    sqlite3_bind_text(st, 2, kFold, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 3, "DVALUE17", -1, SQLITE_STATIC);
    if (sqlite3_step(st) != SQLITE_DONE) state.SkipWithError("write failed");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
}
BENCHMARK(BM_DirectSingleRowWrite)->UseRealTime();

// The two writers above in one loop, blocks of 32 writes alternating, each on
// a store file of its own (a commit through one connection would empty the
// other's page cache). The ratio counters are the figures to read.
void BM_SetStringPaired(benchmark::State& state) {
  BenchStore peer_store;
  BenchStore ours_store;  // last made: the store the process writes to
  ZBPlatformInfo store(0, 0);
  sqlite3* db = OpenDirect(peer_store.temp.file());
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v3(db,
                     "UPDATE vals SET type=1, data=? WHERE "
                     "key=(SELECT id FROM keys WHERE full_fold=?) AND fold=?",
                     -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
  const int len = static_cast<int>(strlen(kText) + 1);
  size_t i = 0, j = 0;
  pairedrun::Run(
      state,
      [&] {
        if (!store.setString("EventManager", "dVALUE17", kTexts[++i & 1])) std::abort();
      },
      [&] {
        sqlite3_bind_blob(st, 1, kTexts[++j & 1], len, SQLITE_STATIC);
        sqlite3_bind_text(st, 2, kFold, -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 3, "DVALUE17", -1, SQLITE_STATIC);
        if (sqlite3_step(st) != SQLITE_DONE) std::abort();
        sqlite3_reset(st);
      },
      32);
  sqlite3_finalize(st);
  sqlite3_close(db);
}
BENCHMARK(BM_SetStringPaired)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
