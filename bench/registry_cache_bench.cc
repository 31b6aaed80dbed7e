// The settings store's cached reads, and its writes and tree copy, against
// SQLite used directly on the same file.
//
// - CachedRead vs RawPointQuery: an unchanged value read again (goal: at
//   most 0.1x).
// - ReadAfterOtherWrite vs RawReadAfterOtherWrite: the read right after
//   another process's write returned (only the read is timed).
// - EightReaders vs EightRawReaders: 8 processes reading at once; items per
//   second is the aggregate of reads.
// - EightWriters vs EightRawWriters: 8 processes each writing its own value,
//   one transaction per write, WAL + synchronous=NORMAL on both sides.
// - CopyTree vs InsertSelect: ZBPlatformInfo::copyRegKey of a tree of 10,000
//   values against one INSERT ... SELECT of the same rows.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/os/registry.h"
#include "platform/os/settings.h"
#include "platform/zbfocus/zbpi_focus.h"
#include "shared/zblib/zbplatforminfo.h"

namespace {

// Compares the store with raw SQLite in pairs of benchmarks, each starting from a new Store that
// points the environment at its own file. Raw opens that same file with a second connection, so
// both sides work on the same tables. Work by other processes comes from fork: WriterChild is one
// helper driven in step over two pipes, and InProcesses starts a group and waits for it.
// Connections need care around these forks, because an open SQLite connection must not be carried
// into a child; the raw ones are opened after the fork, by the process that uses them.
constexpr const char* kPath = "SOFTWARE\\Zembrik Systems\\Solmira\\Instance001\\EventManager";
// The upper-case form of kPath, as kept in full_fold. The two have to change together, or the raw
// queries find no key.
constexpr const char* kFold = "SOFTWARE\\ZEMBRIK SYSTEMS\\SOLMIRA\\INSTANCE001\\EVENTMANAGER";
constexpr int kProcesses = 8;

// A store of its own with the job-status shape: one key, a few dozen values.
struct Store {
  std::string dir;
  std::string file;
  Store() {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/zbcachebench.XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    file = dir + "/registry.db";
    setenv("SOLMIRA_REGISTRY", file.c_str(), 1);
    // The name carries the parent's process id and is set before any fork, so children inherit the
    // same value instead of making one from their own id.
    setenv("SOLMIRA_OBJECTS", ("zbcachebench" + std::to_string(getpid())).c_str(), 1);
    zb::os::NoteEnvironmentChanged();  // the store resolves its file again
    for (int i = 0; i < 40; ++i) Put("Value" + std::to_string(i), static_cast<uint32_t>(i));
  }
  // The connections are closed while the files still exist; the folder goes afterwards.
  ~Store() {
    zb::os::RegCloseThreadConnections();
    std::filesystem::remove_all(dir);
  }
  // Static and without use of dir or file: the target is whatever file the environment names. That
  // lets the writer child call it without a Store at hand.
  static void Put(const std::string& name, uint32_t v) {
    if (zb::os::RegSetPathValue(HKEY_LOCAL_MACHINE, kPath, KEY_ALL_ACCESS, name, REG_DWORD, &v, 4,
                                nullptr) != ERROR_SUCCESS)
      std::abort();
  }
};

// Both optional outputs, the type and the missing flag, are passed as null, so only the data and
// its size come back.
bool CachedRead(uint32_t* out) {
  uint32_t size = 4;
  return zb::os::RegQueryPathValue(HKEY_LOCAL_MACHINE, kPath, KEY_READ, "Value17", nullptr, out,
                                   &size, nullptr) == ERROR_SUCCESS;
}

// The prepared point query the store's read stands on, on its own connection.
struct Raw {
  sqlite3* db = nullptr;
  sqlite3_stmt* query = nullptr;
  explicit Raw(const std::string& file) {
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK)
      std::abort();
    // Waits up to 60 seconds for a lock instead of failing at once with SQLITE_BUSY, which the
    // eight competing writers rely on.
    sqlite3_busy_timeout(db, 60000);
    // The sync level belongs to the connection and is not stored in the file, so each Raw has to
    // set it.
    sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    sqlite3_prepare_v3(db,
                       "SELECT data FROM vals WHERE key=(SELECT id FROM keys WHERE full_fold=?1) "
                       "AND fold=?2",
                       -1, SQLITE_PREPARE_PERSISTENT, &query, nullptr);
  }
  ~Raw() {
    sqlite3_finalize(query);
    sqlite3_close(db);
  }
  bool Read(uint32_t* out) {
    sqlite3_bind_text(query, 1, kFold, -1, SQLITE_STATIC);
    sqlite3_bind_text(query, 2, "VALUE17", 7, SQLITE_STATIC);
    // The four bytes are copied before the reset that invalidates them, and the reset also runs
    // when no row was found, leaving the statement ready for the next call.
    const bool ok = sqlite3_step(query) == SQLITE_ROW;
    if (ok) std::memcpy(out, sqlite3_column_blob(query, 0), 4);
    sqlite3_reset(query);
    return ok;
  }
};

void BM_CachedRead(benchmark::State& state) {
  Store s;
  uint32_t v = 0;
  for (auto _ : state) {
    if (!CachedRead(&v)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_CachedRead);

void BM_RawPointQuery(benchmark::State& state) {
  Store s;
  Raw raw(s.file);
  uint32_t v = 0;
  for (auto _ : state) {
    if (!raw.Read(&v)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_RawPointQuery);

// A child that writes Value17 each time it is asked: a byte on `ask`, the
// answer on `done` once the write returned.
struct WriterChild {
  pid_t pid = -1;
  int ask = -1;
  int done = -1;
  template <typename Write>
  explicit WriterChild(Write write) {
    // a carries requests from parent to child, and d carries the answers back.
    int a[2], d[2];
    if (pipe(a) != 0 || pipe(d) != 0) std::abort();
    pid = fork();
    if (pid == 0) {
      // The child must drop its own copy of the request pipe's write end. Otherwise its read would
      // never see end of file after the parent closes, and the destructor would wait forever.
      close(a[1]);
      close(d[0]);
      char c;
      // The first value written is 1001, above the 0 to 39 the store is filled with, and each
      // later one differs from the last.
      uint32_t v = 1000;
      while (read(a[0], &c, 1) == 1) {
        write(++v);
        // The scope operator is needed because the constructor's parameter is also called write.
        if (::write(d[1], &c, 1) != 1) break;
      }
      // Leaves without exit handlers or a flush of inherited stdio buffers, and never returns into
      // the benchmark, where ~Store would delete the folder the parent still uses.
      _exit(0);
    }
    close(a[0]);
    close(d[1]);
    ask = a[1];
    done = d[0];
  }
  // Blocks until the answer arrives, so the write has returned by the time the caller goes on. If
  // the child ended without answering, the read gets end of file and the program aborts.
  void WriteOnce() const {
    char c = 'w';
    if (write(ask, &c, 1) != 1 || read(done, &c, 1) != 1) std::abort();
  }
  ~WriterChild() {
    // Closing the request pipe ends the child's loop, so this has to come before waitpid.
    close(ask);
    close(done);
    int status = 0;
    waitpid(pid, &status, 0);
  }
};

// The request and the other process's write happen before the clock starts, so only the read
// counts. The time is handed over with SetIterationTime, which takes effect because the callers
// register with UseManualTime.
template <typename ReadFn>
void TimedReadsAfterWrites(benchmark::State& state, const WriterChild& child, ReadFn read) {
  uint32_t v = 0;
  for (auto _ : state) {
    child.WriteOnce();
    const auto start = std::chrono::steady_clock::now();
    if (!read(&v)) state.SkipWithError("read failed");
    const auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(v);
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
}

void BM_ReadAfterOtherWrite(benchmark::State& state) {
  Store s;
  uint32_t v = 0;
  // One read before the child exists, so even the first timed read follows an earlier read of the
  // same value.
  CachedRead(&v);
  WriterChild child([](uint32_t n) { Store::Put("Value17", n); });
  TimedReadsAfterWrites(state, child, CachedRead);
}
BENCHMARK(BM_ReadAfterOtherWrite)->UseManualTime();

void BM_RawReadAfterOtherWrite(benchmark::State& state) {
  Store s;
  zb::os::RegCloseThreadConnections();
  WriterChild child([&](uint32_t n) {
    // Runs only in the child. The static opens the connection at the first request, hence after
    // the fork, and keeps it for later ones; it is left to process exit.
    static Raw* w = new Raw(s.file);
    sqlite3_stmt* put = nullptr;
    sqlite3_prepare_v2(w->db,
                       "UPDATE vals SET data=?1 WHERE key=(SELECT id FROM keys WHERE "
                       "full_fold=?2) AND fold='VALUE17'",
                       -1, &put, nullptr);
    sqlite3_bind_blob(put, 1, &n, 4, SQLITE_STATIC);
    sqlite3_bind_text(put, 2, kFold, -1, SQLITE_STATIC);
    // With no explicit BEGIN the UPDATE commits by itself, so SQLITE_DONE means the new value is
    // visible before the answer byte is sent.
    if (sqlite3_step(put) != SQLITE_DONE) std::abort();
    sqlite3_finalize(put);
  });
  // Opened after the child was forked, so the child holds no copy of this connection.
  Raw raw(s.file);
  TimedReadsAfterWrites(state, child, [&](uint32_t* out) { return raw.Read(out); });
}
BENCHMARK(BM_RawReadAfterOtherWrite)->UseManualTime();

// Runs `body(index)` in kProcesses children at once; false when any failed.
template <typename Body>
bool InProcesses(Body body) {
  std::vector<pid_t> kids;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = fork();
    if (pid < 0) std::abort();
    // The body returns before _exit runs, so objects inside it, such as a Raw, are destroyed
    // properly; its result becomes the exit code.
    if (pid == 0) _exit(body(i) ? 0 : 1);
    kids.push_back(pid);
  }
  bool ok = true;
  for (const pid_t pid : kids) {
    int status = 0;
    // Sits ahead of the test on ok, so every child is reaped even after one has failed. A child
    // killed by a signal counts as failed too.
    waitpid(pid, &status, 0);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return ok;
}

constexpr int kReadsPerProcess = 20000;

void BM_EightReaders(benchmark::State& state) {
  Store s;
  // Closed before the forks, so that each child opens a connection of its own.
  zb::os::RegCloseThreadConnections();
  for (auto _ : state) {
    const bool ok = InProcesses([](int) {
      uint32_t v = 0;
      for (int i = 0; i < kReadsPerProcess; ++i) {
        if (!CachedRead(&v)) return false;
      }
      return true;
    });
    if (!ok) state.SkipWithError("read failed");
  }
  // One iteration is 8 x 20,000 = 160,000 reads, and its time includes starting the processes and
  // waiting for them.
  state.SetItemsProcessed(state.iterations() * kProcesses * kReadsPerProcess);
}
BENCHMARK(BM_EightReaders)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_EightRawReaders(benchmark::State& state) {
  Store s;
  zb::os::RegCloseThreadConnections();
  for (auto _ : state) {
    const bool ok = InProcesses([&](int) {
      // Built inside the child, so opening the connection and preparing the query are part of the
      // measured time.
      Raw raw(s.file);
      uint32_t v = 0;
      for (int i = 0; i < kReadsPerProcess; ++i) {
        if (!raw.Read(&v)) return false;
      }
      return true;
    });
    if (!ok) state.SkipWithError("read failed");
  }
  state.SetItemsProcessed(state.iterations() * kProcesses * kReadsPerProcess);
}
BENCHMARK(BM_EightRawReaders)->UseRealTime()->Unit(benchmark::kMillisecond);

constexpr int kWritesPerProcess = 300;

void BM_EightWriters(benchmark::State& state) {
  Store s;
  zb::os::RegCloseThreadConnections();
  for (auto _ : state) {
    const bool ok = InProcesses([](int p) {
      // Each process has its own value, Writer0 to Writer7, so they compete for the write lock but
      // never for a row.
      const std::string name = "Writer" + std::to_string(p);
      for (uint32_t i = 0; i < kWritesPerProcess; ++i) {
        if (zb::os::RegSetPathValue(HKEY_LOCAL_MACHINE, kPath, KEY_ALL_ACCESS, name, REG_DWORD, &i,
                                    4, nullptr) != ERROR_SUCCESS)
          return false;
      }
      return true;
    });
    if (!ok) state.SkipWithError("write failed");
  }
  // 8 x 300 = 2,400 transactions for each iteration.
  state.SetItemsProcessed(state.iterations() * kProcesses * kWritesPerProcess);
}
BENCHMARK(BM_EightWriters)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_EightRawWriters(benchmark::State& state) {
  Store s;
  zb::os::RegCloseThreadConnections();
  for (auto _ : state) {
    const bool ok = InProcesses([&](int p) {
      Raw raw(s.file);
      const std::string name = "Writer" + std::to_string(p);
      sqlite3_stmt* put = nullptr;
      // Process 3 gets ord 103, name Writer3 and fold WRITER3; type 4 is REG_DWORD. Only the first
      // write of a name inserts, and later ones meet the conflict and replace the data alone.
      sqlite3_prepare_v2(raw.db,
                         "INSERT INTO vals(key, ord, name, fold, type, data) VALUES((SELECT id "
                         "FROM keys WHERE full_fold=?1), 100 + ?2, ?3, upper(?3), 4, ?4) "
                         "ON CONFLICT(key, fold) DO UPDATE SET data=excluded.data",
                         -1, &put, nullptr);
      for (uint32_t i = 0; i < kWritesPerProcess; ++i) {
        // IMMEDIATE takes the write lock at the start, where the busy timeout can wait for it,
        // instead of upgrading a read lock halfway through.
        if (sqlite3_exec(raw.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
          return false;
        sqlite3_bind_text(put, 1, kFold, -1, SQLITE_STATIC);
        sqlite3_bind_int(put, 2, p);
        sqlite3_bind_text(put, 3, name.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_blob(put, 4, &i, 4, SQLITE_STATIC);
        const int rc = sqlite3_step(put);
        // Resets before COMMIT so the statement is no longer active and can be bound again; rc
        // keeps the step's result for the test below.
        sqlite3_reset(put);
        if (rc != SQLITE_DONE ||
            sqlite3_exec(raw.db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
          return false;
      }
      sqlite3_finalize(put);
      return true;
    });
    if (!ok) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations() * kProcesses * kWritesPerProcess);
}
BENCHMARK(BM_EightRawWriters)->UseRealTime()->Unit(benchmark::kMillisecond);

// A tree of 10,000 values under the section "Src": 12 levels, a sibling key
// on each.
void BuildTree() {
  std::vector<zb::os::RegWrite> writes;
  std::string path = "SOFTWARE\\Zembrik Systems\\Solmira\\Instance001\\Src";
  for (int level = 0; level < 12; ++level) {
    // 10000 / 12 is 833 with 4 left over, so levels 0 to 3 get 834 values and the other eight 833:
    // 3,336 + 6,664 = 10,000.
    for (int i = 0; i < 10000 / 12 + (level < 10000 % 12 ? 1 : 0); ++i) {
      zb::os::RegWrite w;
      w.path = path;
      w.set_value = true;
      w.name = "v" + std::to_string(i);
      w.type = REG_SZ;
      const std::string text = "value " + std::to_string(i * level);
      w.data.assign(text.begin(), text.end() + 1);
      writes.push_back(std::move(w));
    }
    zb::os::RegWrite side;
    side.path = path + "\\Side" + std::to_string(level);
    writes.push_back(std::move(side));
    // Goes one level deeper after the sibling is added, so Side0 lies beside L0 under Src. The
    // last step appends L11, which no write uses.
    path += "\\L" + std::to_string(level);
  }
  if (zb::os::RegApplyWrites(writes, nullptr) != ERROR_SUCCESS) std::abort();
}

void BM_CopyTree(benchmark::State& state) {
  Store s;
  // BuildTree writes under Instance001, so the focus names the same instance for ~Src to reach
  // that tree.
  ZBPI_Focus::setFocus("Instance001");
  BuildTree();
  ZBPlatformInfo pi(0, 0);
  for (auto _ : state) {
    if (!pi.copyRegKey("~Src", "~Dst")) state.SkipWithError("copy failed");
    // The delete is not timed, and it lets each copy start without a destination left from the
    // round before.
    state.PauseTiming();
    if (!pi.delRegKey("~Dst")) state.SkipWithError("delete failed");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_CopyTree)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_InsertSelect(benchmark::State& state) {
  Store s;
  ZBPI_Focus::setFocus("Instance001");
  BuildTree();
  zb::os::RegCloseThreadConnections();
  Raw raw(s.file);
  // Collects the ids of Src and all keys below it once, outside the timing. The backslash before
  // the % keeps out siblings whose names merely begin with SRC.
  const char* setup =
      "CREATE TEMP TABLE src AS SELECT id FROM keys WHERE full_fold = "
      "'SOFTWARE\\ZEMBRIK SYSTEMS\\SOLMIRA\\INSTANCE001\\SRC' OR full_fold LIKE "
      "'SOFTWARE\\ZEMBRIK SYSTEMS\\SOLMIRA\\INSTANCE001\\SRC\\%';"
      "CREATE TABLE copy(key INTEGER, ord INTEGER, name TEXT, fold TEXT, type INTEGER, data BLOB, "
      "UNIQUE(key, fold));";
  if (sqlite3_exec(raw.db, setup, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  for (auto _ : state) {
    // Adding a constant to the key gives the copies ids of their own while rows of one key stay
    // together.
    const int rc =
        sqlite3_exec(raw.db,
                     "BEGIN IMMEDIATE; INSERT INTO copy SELECT key + 1000000, ord, name, "
                     "fold, type, data FROM vals WHERE key IN (SELECT id FROM src); "
                     "COMMIT",
                     nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) state.SkipWithError("copy failed");
    state.PauseTiming();
    // Empties the table so the next round does not break UNIQUE(key, fold) with the same rows.
    sqlite3_exec(raw.db, "DELETE FROM copy", nullptr, nullptr, nullptr);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_InsertSelect)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
