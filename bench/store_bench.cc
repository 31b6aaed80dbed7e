// The settings store handle against SQLite used directly on the same file.
//
// GetString/SetString go through ZBPlatformInfo (section expansion, key
// open, typed read or write). The Direct* peers run one prepared statement on
// the same file with the same journal settings. Goal: a read costs at most
// 1.5x the direct point query.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_store.h"
#include "paired_run.h"
#include "platform/os/registry.h"
#include "platform/os/settings.h"
#include "shared/zblib/zbplatforminfo.h"

namespace {

constexpr const char* kPath = "SOFTWARE\\Zembrik Systems\\Solmira\\Instance001\\EventManager";
constexpr const char* kFold = "SOFTWARE\\ZEMBRIK SYSTEMS\\SOLMIRA\\INSTANCE001\\EVENTMANAGER";
constexpr const char* kText = "/var/log/solmira/Instance001/logs";

void Fill() {
  ZBPlatformInfo store(0, 0);
  for (int i = 0; i < 40; ++i) {
    const std::string name = "dVALUE" + std::to_string(i);
    if (!store.setString("EventManager", name.c_str(), kText)) std::abort();
  }
}

struct BenchStore {
  zbbench::TempStore temp{"zbstorebench"};
  BenchStore() { Fill(); }
};

// A store nobody has open, as the machine has it after a start or once its
// last program closed it without keeping the log (the sqlite3 shell does
// so): filled by another process, its log copied in and removed with its
// index. Readable by all, in a folder others may read.
struct QuietBenchStore {
  zbbench::TempStore temp{"zbquietbench"};
  QuietBenchStore() {
    const pid_t pid = fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
      Fill();
      zb::os::RegCloseThreadConnections();
      _exit(0);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || status != 0) std::abort();
    sqlite3* db = nullptr;
    if (sqlite3_open(temp.file().c_str(), &db) != SQLITE_OK) std::abort();
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_close(db);  // the last closer: log and index go
    for (const char* suffix : {"-wal", "-shm"}) unlink((temp.file() + suffix).c_str());
    const std::string dir = temp.file().substr(0, temp.file().rfind('/'));
    if (chmod(dir.c_str(), 0755) != 0) std::abort();
  }
};

// The prepared point query of the store's read on a quiet store: a snapshot
// connection, which makes no file (a read-write one would make the log and
// index, and the store would no longer be quiet).
class SnapshotQuery {
 public:
  explicit SnapshotQuery(const std::string& file) {
    if (sqlite3_open_v2(("file:" + file + "?immutable=1").c_str(), &db_,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
      std::abort();
    sqlite3_prepare_v3(db_,
                       "SELECT type, data FROM vals WHERE "
                       "key=(SELECT id FROM keys WHERE full_fold=?) AND fold=?",
                       -1, SQLITE_PREPARE_PERSISTENT, &st_, nullptr);
  }
  ~SnapshotQuery() {
    sqlite3_finalize(st_);
    sqlite3_close(db_);
  }
  SnapshotQuery(const SnapshotQuery&) = delete;
  SnapshotQuery& operator=(const SnapshotQuery&) = delete;
  bool read(std::string* out) {
    sqlite3_bind_text(st_, 1, kFold, -1, SQLITE_STATIC);
    sqlite3_bind_text(st_, 2, "DVALUE17", -1, SQLITE_STATIC);
    const bool ok = sqlite3_step(st_) == SQLITE_ROW;
    if (ok) out->assign(static_cast<const char*>(sqlite3_column_blob(st_, 1)));
    sqlite3_reset(st_);
    return ok;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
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
class BareCache {
 public:
  BareCache() {
    for (int i = 0; i < 40; ++i) {
      map_.emplace(std::string(kPath) + "\\dVALUE" + std::to_string(i), kText);
    }
  }
  // False when the entry moved or is missing.
  bool read(std::string* out) {
    if (counter_.load(std::memory_order_acquire) != 7) return false;
    const auto it = map_.find(key_);
    if (it == map_.end()) return false;
    *out = it->second;
    return true;
  }

 private:
  std::unordered_map<std::string, std::string> map_;
  std::atomic<uint64_t> counter_{7};
  const std::string key_ = std::string(kPath) + "\\dVALUE17";
};

void BM_BareCachedLookup(benchmark::State& state) {
  BareCache cache;
  std::string out;
  for (auto _ : state) {
    if (!cache.read(&out)) state.SkipWithError("missing");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_BareCachedLookup);

// getString of the store the process names against `peer_read(&out)` in one
// loop, blocks of 256 alternating: the ratio counters are the figures to read.
template <typename PeerRead>
void GetStringAgainst(benchmark::State& state, PeerRead peer_read) {
  ZBPlatformInfo store(0, 0);
  std::string ours_out;
  std::string peer_out;
  pairedrun::Run(
      state,
      [&] {
        if (!store.getString("EventManager", "dVALUE17", &ours_out)) std::abort();
        benchmark::DoNotOptimize(ours_out.data());
      },
      [&] {
        if (!peer_read(&peer_out)) std::abort();
        benchmark::DoNotOptimize(peer_out.data());
      },
      256);
}

// The two reads above.
void BM_GetStringPaired(benchmark::State& state) {
  BenchStore s;
  BareCache cache;
  GetStringAgainst(state, [&](std::string* out) { return cache.read(out); });
}
BENCHMARK(BM_GetStringPaired)->MinTime(2.0);

// The cache's hit itself, without the handle's section expansion: the value
// read by the key path getString expands the section to, its text copied
// into the caller's string as getString's hit does, against the bare
// look-up.
uint32_t TakeText(void* ctx, uint32_t, const void* data, size_t, size_t text_length) {
  auto* out = static_cast<std::string*>(ctx);
  out->resize(text_length);
  if (text_length != 0) std::memcpy(out->data(), data, text_length);
  return 0;
}

void BM_QueryPathValuePaired(benchmark::State& state) {
  BenchStore s;
  BareCache cache;
  std::string ours_out;
  std::string peer_out;
  pairedrun::Run(
      state,
      [&] {
        if (zb::os::RegQueryPathValueTo(HKEY_LOCAL_MACHINE, kPath, KEY_READ, "dVALUE17", &TakeText,
                                        &ours_out, nullptr) != 0)
          std::abort();
        benchmark::DoNotOptimize(ours_out.data());
      },
      [&] {
        if (!cache.read(&peer_out)) std::abort();
        benchmark::DoNotOptimize(peer_out.data());
      },
      256);
}
BENCHMARK(BM_QueryPathValuePaired)->MinTime(2.0);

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

// The peer writer: one prepared UPDATE of the value by its key path, on a
// connection of its own to `file`.
class DirectWriter {
 public:
  explicit DirectWriter(const std::string& file, const char* name = "DVALUE17")
      : db_(OpenDirect(file)), name_(name) {
    sqlite3_prepare_v3(db_,
                       "UPDATE vals SET type=1, data=? WHERE "
                       "key=(SELECT id FROM keys WHERE full_fold=?) AND fold=?",
                       -1, SQLITE_PREPARE_PERSISTENT, &st_, nullptr);
  }
  ~DirectWriter() {
    sqlite3_finalize(st_);
    sqlite3_close(db_);
  }
  DirectWriter(const DirectWriter&) = delete;
  DirectWriter& operator=(const DirectWriter&) = delete;
  // `text` is as long as kText.
  bool write(const char* text) {
    sqlite3_bind_blob(st_, 1, text, len_, SQLITE_STATIC);
    sqlite3_bind_text(st_, 2, kFold, -1, SQLITE_STATIC);
    sqlite3_bind_text(st_, 3, name_, -1, SQLITE_STATIC);
    const bool done = sqlite3_step(st_) == SQLITE_DONE;
    sqlite3_reset(st_);
    return done;
  }

 private:
  sqlite3* db_;
  const char* name_;
  sqlite3_stmt* st_ = nullptr;
  const int len_ = static_cast<int>(strlen(kText) + 1);
};

void BM_DirectSingleRowWrite(benchmark::State& state) {
  BenchStore s;
  DirectWriter writer(s.temp.file());
  size_t i = 0;
  for (auto _ : state) {
    if (!writer.write(kTexts[++i & 1])) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_DirectSingleRowWrite)->UseRealTime();

// The two writers above in one loop, blocks of 32 writes alternating, each on
// a store file of its own (a commit through one connection would empty the
// other's page cache). The ratio counters are the figures to read.
void BM_SetStringPaired(benchmark::State& state) {
  BenchStore peer_store;
  BenchStore ours_store;  // last made: the store the process writes to
  ZBPlatformInfo store(0, 0);
  DirectWriter writer(peer_store.temp.file());
  size_t i = 0, j = 0;
  pairedrun::Run(
      state,
      [&] {
        if (!store.setString("EventManager", "dVALUE17", kTexts[++i & 1])) std::abort();
      },
      [&] {
        if (!writer.write(kTexts[++j & 1])) std::abort();
      },
      32);
}
BENCHMARK(BM_SetStringPaired)->UseRealTime()->MinTime(2.0);

// getString on a quiet store against the prepared point query on the same
// file, blocks of 256 alternating. The process may write the store.
void BM_QuietGetStringPaired(benchmark::State& state) {
  QuietBenchStore s;
  SnapshotQuery raw(s.temp.file());
  GetStringAgainst(state, [&](std::string* out) { return raw.read(out); });
}
BENCHMARK(BM_QuietGetStringPaired)->MinTime(2.0);

// getString on a quiet store against getString on a store in use (another
// connection holds it open in WAL mode), blocks of 256 alternating; the
// store read is chosen by the setting before each call.
void BM_QuietVsInUseGetStringPaired(benchmark::State& state) {
  BenchStore in_use;
  sqlite3* holder = OpenDirect(in_use.temp.file());
  sqlite3_exec(holder, "SELECT count(*) FROM keys", nullptr, nullptr, nullptr);
  QuietBenchStore quiet;
  ZBPlatformInfo store(0, 0);
  const std::string quiet_file = quiet.temp.file();
  const std::string in_use_file = in_use.temp.file();
  const std::string* current = nullptr;
  const auto use = [&](const std::string& file) {
    if (current == &file) return;
    zb::os::SetSettingForTesting(zb::os::Setting::kRegistry, file);
    current = &file;
  };
  std::string ours_out, peer_out;
  pairedrun::Run(
      state,
      [&] {
        use(quiet_file);
        if (!store.getString("EventManager", "dVALUE17", &ours_out)) std::abort();
        benchmark::DoNotOptimize(ours_out.data());
      },
      [&] {
        use(in_use_file);
        if (!store.getString("EventManager", "dVALUE17", &peer_out)) std::abort();
        benchmark::DoNotOptimize(peer_out.data());
      },
      256);
  zb::os::SetSettingForTesting(zb::os::Setting::kRegistry, std::nullopt);
  sqlite3_close(holder);
}
BENCHMARK(BM_QuietVsInUseGetStringPaired)->MinTime(2.0);

// What happens to a quiet store while a reader runs, done by the parent
// (which has no connection of its own to the store).
enum class Disturb {
  kNone,
  // Three visits of another program, 100 ms apart: it opens the store in WAL
  // mode (making the log and index), writes a value the reader does not
  // read, and closes; when it is the last closer it empties and removes both
  // (a reader's keeper, once it has one, keeps them).
  kVisits,
  // The log and index unlinked as an admin would, then one visit makes them
  // again.
  kUnlinkThenVisit,
};

void Visit(const std::string& file, int round) {
  DirectWriter writer(file, "DVALUE39");
  if (!writer.write(kTexts[round & 1])) std::abort();
}

void DisturbStore(const std::string& file, Disturb disturb) {
  if (disturb == Disturb::kUnlinkThenVisit) {
    for (const char* suffix : {"-wal", "-shm"}) unlink((file + suffix).c_str());
    Visit(file, 0);
  } else if (disturb == Disturb::kVisits) {
    for (int round = 0; round < 3; ++round) {
      Visit(file, round);
      usleep(100'000);
    }
  }
}

// getString on the quiet store `s` against a peer, in a child reader: as root
// (it may write the store) against getString on a store in WAL use, or as
// uid 65534 (it may not write the store or its folder) against the prepared
// point query. Once the reader has read, the parent does `disturb` while the
// reader keeps reading; the reader reads on for 1.5 s (past the
// once-per-second check), then pairs run for 2 s. The counters are the
// child's medians (one iteration).
void QuietReaderRow(benchmark::State& state, const QuietBenchStore& s, bool may_write,
                    Disturb disturb) {
  // The in-use peer is made before the fork, its connections closed: the
  // child opens its own.
  std::optional<BenchStore> in_use;
  if (may_write) {
    in_use.emplace();
    zb::os::RegCloseThreadConnections();
  }
  const std::string quiet_file = s.temp.file();
  int out[2], settled[2], go[2];
  if (pipe(out) != 0 || pipe(settled) != 0 || pipe(go) != 0) std::abort();
  const pid_t pid = fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    if (!may_write && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0))
      _exit(10);
    ZBPlatformInfo store(0, 0);
    std::optional<SnapshotQuery> raw;
    sqlite3* holder = nullptr;
    if (may_write) {
      holder = OpenDirect(in_use->temp.file());
      sqlite3_exec(holder, "SELECT count(*) FROM keys", nullptr, nullptr, nullptr);
    } else {
      raw.emplace(quiet_file);
    }
    const std::string* current = nullptr;
    const auto use = [&](const std::string& file) {
      if (current == &file) return;
      zb::os::SetSettingForTesting(zb::os::Setting::kRegistry, file);
      current = &file;
    };
    std::string ours_out, peer_out;
    const auto ours = [&] {
      if (may_write) use(quiet_file);
      if (!store.getString("EventManager", "dVALUE17", &ours_out)) _exit(11);
    };
    const auto peer = [&] {
      if (may_write) {
        use(in_use->temp.file());
        if (!store.getString("EventManager", "dVALUE17", &peer_out)) _exit(12);
      } else if (!raw->read(&peer_out)) {
        _exit(12);
      }
    };
    ours();
    peer();
    if (write(settled[1], "s", 1) != 1) _exit(13);
    // Reading on while the parent disturbs the store.
    fcntl(go[0], F_SETFL, O_NONBLOCK);
    char byte = 0;
    while (read(go[0], &byte, 1) != 1) {
      for (int i = 0; i < 256; ++i) ours();
    }
    if (disturb != Disturb::kNone) {
      const int64_t settle = pairedrun::Now(CLOCK_MONOTONIC) + 1'500'000'000;
      while (pairedrun::Now(CLOCK_MONOTONIC) < settle) ours();
    }
    pairedrun::Pairs pairs;
    const int64_t until = pairedrun::Now(CLOCK_MONOTONIC) + 2'000'000'000;
    while (pairedrun::Now(CLOCK_MONOTONIC) < until) pairs.Add(ours, peer, 256);
    double figures[pairedrun::Pairs::kFigures];
    pairs.Medians(figures);
    _exit(write(out[1], figures, sizeof(figures)) == sizeof(figures) ? 0 : 14);
  }
  close(out[1]);
  close(settled[1]);
  close(go[0]);
  char byte = 0;
  const bool ready = read(settled[0], &byte, 1) == 1;
  if (ready) DisturbStore(quiet_file, disturb);
  if (write(go[1], "g", 1) != 1) std::abort();
  double figures[pairedrun::Pairs::kFigures] = {};
  const bool got = ready && read(out[0], figures, sizeof(figures)) == sizeof(figures);
  for (const int fd : {out[0], settled[0], go[1]}) close(fd);
  int status = 0;
  waitpid(pid, &status, 0);
  for (auto _ : state) {
    if (!got || status != 0) state.SkipWithError("the reader failed");
  }
  pairedrun::SetCounters(state, figures);
}

// As BM_QuietGetStringPaired, read by a process of an ordinary account
// (uid 65534), which may read the store but not write it or its folder.
void BM_QuietGetStringNoWritePaired(benchmark::State& state) {
  QuietBenchStore s;
  QuietReaderRow(state, s, false, Disturb::kNone);
}
BENCHMARK(BM_QuietGetStringNoWritePaired)->Iterations(1);

// As BM_QuietGetStringNoWritePaired, on the store as the library leaves it
// after its last close: the log and index in place, nobody holding them.
void BM_LeftGetStringNoWritePaired(benchmark::State& state) {
  QuietBenchStore s;
  sqlite3* db = nullptr;
  if (sqlite3_open(s.temp.file().c_str(), &db) != SQLITE_OK) std::abort();
  int persist = 1;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  if (sqlite3_exec(db, "SELECT count(*) FROM keys", nullptr, nullptr, nullptr) != SQLITE_OK)
    std::abort();
  sqlite3_close(db);
  QuietReaderRow(state, s, false, Disturb::kNone);
}
BENCHMARK(BM_LeftGetStringNoWritePaired)->Iterations(1);

// A reader that may write the store, against a store in WAL use, after the
// store's log and index went and came back while it read (argument: 1 the
// visits of another program, 2 unlinked by an admin and made again).
void BM_QuietRemadeGetStringPaired(benchmark::State& state) {
  QuietBenchStore s;
  QuietReaderRow(state, s, true, static_cast<Disturb>(state.range(0)));
}
BENCHMARK(BM_QuietRemadeGetStringPaired)->Arg(1)->Arg(2)->Iterations(1);

// The same for a reader that may not write the store, against the point query.
void BM_QuietRemadeGetStringNoWritePaired(benchmark::State& state) {
  QuietBenchStore s;
  QuietReaderRow(state, s, false, static_cast<Disturb>(state.range(0)));
}
BENCHMARK(BM_QuietRemadeGetStringNoWritePaired)->Arg(1)->Arg(2)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
