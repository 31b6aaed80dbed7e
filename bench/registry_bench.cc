// The settings store against SQLite used directly.
//
// ReadPath* compare RegQueryPathValue with the plain prepared point query it
// stands on (target: at most ~1.5x). Write* compare journal settings for
// single-value writes, each in its own BEGIN IMMEDIATE ... COMMIT.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/os/registry.h"
#include "platform/os/settings.h"

namespace {

// Measures single-value reads and writes through the store's path calls, and the same kind of work
// done with prepared SQLite statements. The two read benchmarks use stores filled by the same
// MakeStore, so they look up the same row among the same neighbours. The journal variants share
// WriteDirect, which works on a small table in a file of its own. Each benchmark makes a temporary
// folder first and closes its database connections before that folder is removed.
constexpr const char* kPath = "SOFTWARE\\Zembrik Systems\\Solmira\\Instance001\\EventManager";

// Owns a new temporary folder for the length of one benchmark. It is the first local in each of
// them, so its destructor runs after the explicit closing calls at the end of the function.
struct BenchDir {
  std::string dir;
  BenchDir() {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/zbregbench.XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
  }
  ~BenchDir() { std::filesystem::remove_all(dir); }
};

// A store with the job-status shape: one key with a few dozen values.
std::string MakeStore(const BenchDir& d) {
  const std::string file = d.dir + "/registry.db";
  setenv("SOLMIRA_REGISTRY", file.c_str(), 1);
  zb::os::NoteEnvironmentChanged();  // the store resolves its file again
  // Value0 to Value39 hold their own index, so Value17, the one read later, holds 17.
  for (int i = 0; i < 40; ++i) {
    const uint32_t v = static_cast<uint32_t>(i);
    bool at_create = false;
    if (zb::os::RegSetPathValue(HKEY_LOCAL_MACHINE, kPath, KEY_ALL_ACCESS,
                                "Value" + std::to_string(i), REG_DWORD, &v, 4, &at_create) != 0)
      std::abort();
  }
  return file;
}

void BM_ReadPathStore(benchmark::State& state) {
  BenchDir d;
  MakeStore(d);
  uint32_t type = 0, data = 0, size = 4;
  bool missing = false;
  for (auto _ : state) {
    // The size goes in by address, so it is set back to the buffer's 4 bytes before each call.
    size = 4;
    if (zb::os::RegQueryPathValue(HKEY_LOCAL_MACHINE, kPath, KEY_READ, "Value17", &type, &data,
                                  &size, &missing) != 0)
      state.SkipWithError("read failed");
    benchmark::DoNotOptimize(data);
  }
  zb::os::RegCloseThreadConnections();
}
BENCHMARK(BM_ReadPathStore);

void BM_ReadPathDirectSqlite(benchmark::State& state) {
  BenchDir d;
  const std::string file = MakeStore(d);
  // Closes the store's connection, leaving the direct one below as this thread's only connection
  // to the file.
  zb::os::RegCloseThreadConnections();
  sqlite3* db = nullptr;
  // NOMUTEX drops SQLite's per-connection locking, which is fine while a single thread uses db.
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_stmt* s = nullptr;
  // The inner select turns the folded path into a key id, and the outer one finds the value by
  // that id and its folded name.
  sqlite3_prepare_v3(db,
                     "SELECT data FROM vals WHERE key=(SELECT id FROM keys WHERE full_fold=?) "
                     "AND fold=?",
                     -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  // Must stay the upper-case form of kPath, because the SQL comparison is exact; VALUE17 below
  // stands for Value17 in the same way.
  const std::string fold = "SOFTWARE\\ZEMBRIK SYSTEMS\\SOLMIRA\\INSTANCE001\\EVENTMANAGER";
  uint32_t data = 0;
  for (auto _ : state) {
    sqlite3_bind_text(s, 1, fold.data(), static_cast<int>(fold.size()), SQLITE_STATIC);
    sqlite3_bind_text(s, 2, "VALUE17", 7, SQLITE_STATIC);
    if (sqlite3_step(s) != SQLITE_ROW) state.SkipWithError("read failed");
    // The blob pointer is valid only until the statement is stepped or reset, so the bytes are
    // copied out first.
    memcpy(&data, sqlite3_column_blob(s, 0), 4);
    // Ends this execution and its read transaction. Without it the next binds would be refused,
    // and the lookup would not start afresh.
    sqlite3_reset(s);
    benchmark::DoNotOptimize(data);
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
}
BENCHMARK(BM_ReadPathDirectSqlite);

void BM_WritePathStore(benchmark::State& state) {
  BenchDir d;
  MakeStore(d);
  uint32_t v = 0;
  bool at_create = false;
  for (auto _ : state) {
    // A new number each time, so no write repeats the value already stored.
    ++v;
    if (zb::os::RegSetPathValue(HKEY_LOCAL_MACHINE, kPath, KEY_ALL_ACCESS, "Value17", REG_DWORD, &v,
                                4, &at_create) != 0)
      state.SkipWithError("write failed");
  }
  zb::os::RegCloseThreadConnections();
}
// Wall time is used because waiting for the disk does not show up as CPU time.
BENCHMARK(BM_WritePathStore)->UseRealTime();

// One value upserted per transaction under a journal mode and sync level.
void WriteDirect(benchmark::State& state, const char* journal, const char* sync) {
  BenchDir d;
  const std::string file = d.dir + "/direct.db";
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  const std::string pragmas =
      std::string("PRAGMA journal_mode=") + journal + ";PRAGMA synchronous=" + sync +
      ";CREATE TABLE vals(key INTEGER, fold TEXT, data BLOB, UNIQUE(key, fold));";
  sqlite3_exec(db, pragmas.c_str(), nullptr, nullptr, nullptr);
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* put = nullptr;
  sqlite3_stmt* commit = nullptr;
  sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin, nullptr);
  // The first iteration inserts the row and later ones update it, so the table stays at one row
  // however long the run is.
  sqlite3_prepare_v2(db,
                     "INSERT INTO vals VALUES(1, 'VALUE17', ?1) ON CONFLICT(key, fold) DO "
                     "UPDATE SET data=excluded.data",
                     -1, &put, nullptr);
  sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
  uint32_t v = 0;
  for (auto _ : state) {
    ++v;
    sqlite3_step(begin);
    sqlite3_reset(begin);
    // SQLITE_STATIC makes SQLite keep a pointer to v, which is sound here because v outlives the
    // loop and changes only between steps.
    sqlite3_bind_blob(put, 1, &v, 4, SQLITE_STATIC);
    sqlite3_step(put);
    sqlite3_reset(put);
    // The sync level takes effect here, so this step carries most of the difference between the
    // variants.
    if (sqlite3_step(commit) != SQLITE_DONE) state.SkipWithError("commit failed");
    sqlite3_reset(commit);
  }
  // Statements are finalized before the close, since sqlite3_close refuses a connection that still
  // has any.
  sqlite3_finalize(begin);
  sqlite3_finalize(put);
  sqlite3_finalize(commit);
  sqlite3_close(db);
}

// In WAL mode, NORMAL does not sync the log on each commit while FULL does; DELETE with FULL
// creates, syncs and removes a rollback journal for each transaction.
void BM_WriteWalNormal(benchmark::State& state) { WriteDirect(state, "WAL", "NORMAL"); }
void BM_WriteWalFull(benchmark::State& state) { WriteDirect(state, "WAL", "FULL"); }
void BM_WriteDeleteFull(benchmark::State& state) { WriteDirect(state, "DELETE", "FULL"); }
BENCHMARK(BM_WriteWalNormal)->UseRealTime();
BENCHMARK(BM_WriteWalFull)->UseRealTime();
BENCHMARK(BM_WriteDeleteFull)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
