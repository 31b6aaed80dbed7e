// The read cache as its users meet it from outside: writers killed at any
// instant, one store named by several spellings, a store owned by an ordinary
// user that root reads, programs that end while their threads still read, and
// a program that moves SOLMIRA_REGISTRY with setenv. The rule throughout: a
// read that starts after a write is in the file never returns an older value.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/registry.h"
#include "platform/os/registry_cache_internal.h"
#include "platform/os/registry_way_watch.h"
#include "platform/os/settings.h"
#include "support/piped_child.h"
#include "support/sanitizers.h"
#include "support/test_env.h"

namespace {

using zb::os::RegQueryPathValue;
using zb::os::RegSetPathValue;

constexpr int kWriters = 4;
constexpr int kReaderProcesses = 4;
constexpr int kReaderThreads = 2;

std::string Name(int writer) { return "w" + std::to_string(writer); }

bool WriteU64(const std::string& name, uint64_t v) {
  return RegSetPathValue(HKEY_LOCAL_MACHINE, "Kill\\Cache", KEY_ALL_ACCESS, name, REG_QWORD, &v,
                         sizeof(v), nullptr) == ERROR_SUCCESS;
}

// The value, 0 when missing, UINT64_MAX on a failure.
uint64_t ReadU64(const std::string& name) {
  uint64_t v = 0;
  uint32_t size = sizeof(v);
  const uint32_t rc = RegQueryPathValue(HKEY_LOCAL_MACHINE, "Kill\\Cache", KEY_READ, name, nullptr,
                                        &v, &size, nullptr);
  if (rc == ERROR_FILE_NOT_FOUND) return 0;
  return rc == ERROR_SUCCESS && size == sizeof(v) ? v : UINT64_MAX;
}

// Reads `name` until `hits` more reads were answered from memory, each
// `value`. The cache may pass reads by while a loaded machine keeps it from
// setting itself up, so the bound is wide.
bool HitReads(const std::string& name, uint64_t hits, uint64_t value,
              std::chrono::seconds limit = std::chrono::seconds(20)) {
  const uint64_t from = zb::os::regcache::GetStats().hits;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (zb::os::regcache::GetStats().hits - from < hits) {
    if (ReadU64(name) != value) return false;
    if (std::chrono::steady_clock::now() > deadline) return false;
  }
  return true;
}

// What the file holds, read by SQLite alone (value names fold to upper case).
uint64_t ReadU64Raw(const std::string& file, const std::string& name) {
  std::string fold = name;
  for (char& c : fold) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  sqlite3* db = nullptr;
  uint64_t v = UINT64_MAX;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT data FROM vals WHERE fold=?1", -1, &s, nullptr);
    sqlite3_bind_text(s, 1, fold.c_str(), -1, SQLITE_STATIC);
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW && sqlite3_column_bytes(s, 0) == 8)
      std::memcpy(&v, sqlite3_column_blob(s, 0), 8);
    else if (rc == SQLITE_DONE)
      v = 0;
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return v;
}

// Words shared with forked children.
struct Shared {
  // Per writer: a value no read that starts now may undercut (what a
  // returned write gave, or what the file held once its writer died).
  std::atomic<uint64_t> floor[kWriters];
  std::atomic<uint32_t> done;
  std::atomic<uint32_t> ready;
  std::atomic<uint64_t> reads;
  std::atomic<uint64_t> stale;
};

Shared* MapShared() {
  void* p =
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : new (p) Shared();
}

void RaiseFloor(std::atomic<uint64_t>* floor, uint64_t v) {
  uint64_t seen = floor->load();
  while (seen < v && !floor->compare_exchange_weak(seen, v)) {
  }
}

[[noreturn]] void WriterLoop(Shared* sh, int w, uint64_t from) {
  for (uint64_t i = from;; ++i) {
    if (!WriteU64(Name(w), i)) _exit(3);
    RaiseFloor(&sh->floor[w], i);
  }
}

int ReaderLoop(Shared* sh) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kReaderThreads; ++t) {
    threads.emplace_back([sh, t] {
      std::mt19937 rng(static_cast<uint32_t>(getpid() * 31 + t));
      uint64_t reads = 0, stale = 0;
      while (sh->done.load(std::memory_order_acquire) == 0) {
        const int w = static_cast<int>(rng() % kWriters);
        const uint64_t floor = sh->floor[w].load(std::memory_order_acquire);
        const uint64_t got = ReadU64(Name(w));
        ++reads;
        if (got == UINT64_MAX || got < floor) ++stale;
      }
      sh->reads += reads;
      sh->stale += stale;
    });
  }
  for (std::thread& t : threads) t.join();
  return 0;
}

// Makes the store quiet, as it is when nobody has it open and the last
// closer took its log and index away (the sqlite3 shell does): the log
// copied into the file by that closer, which then removes both.
void MakeQuiet(const std::string& file) {
  zb::os::RegCloseThreadConnections();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 10000);
  EXPECT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  ASSERT_FALSE(std::filesystem::exists(file + "-wal")) << "the store is still open somewhere";
  ASSERT_FALSE(std::filesystem::exists(file + "-shm"));
}

// A program that used SQLite alone and died holding the store open: it ran
// `sql`, leaving the log and index in place, and nobody holds them now.
void LeaveLog(const std::string& file, const std::string& sql) {
  ASSERT_EQ(zbtest::RunInChild([&] {
              sqlite3* db = nullptr;
              if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return 1;
              sqlite3_busy_timeout(db, 10000);
              return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : 2;
            }),
            0);
  ASSERT_TRUE(std::filesystem::exists(file + "-shm"));
}

// Writers in their own processes, killed at random moments (perhaps between
// their commit and its return) while readers in other processes read through
// their caches. After each kill nobody writes for a while: an answer cached
// during the dead writer's last write must not outlive it. Each round starts
// with fresh readers; from a quiet store, the first writer of a round comes
// to readers that found no log and no index.
TEST(RegistryCacheCoherenceMtTest, KilledWritersNeverLeaveAStaleRead) {
  struct Row {
    const char* what;
    bool quiet;
    uid_t reader;           // 0: readers may write the store
    bool log_left = false;  // each round starts with a log and index nobody holds
  };
  const Row rows[] = {
      {"store in use", false, 0},
      {"quiet store, readers who may write it", true, 0},
      {"quiet store, readers who may not write it", true, 65534},
      {"log left without a holder, readers who may not write it", true, 65534, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    zbtest::TestEnv env;
    ASSERT_EQ(chmod(env.dir().c_str(), 0755), 0);
    for (int w = 0; w < kWriters; ++w) ASSERT_TRUE(WriteU64(Name(w), 1));
    Shared* sh = MapShared();
    ASSERT_NE(sh, nullptr);
    for (int w = 0; w < kWriters; ++w) sh->floor[w] = 1;
    std::mt19937 rng(std::random_device{}());
    uint64_t next[kWriters];
    for (uint64_t& n : next) n = 2;
    int kills = 0;
    for (int round = 0; round < 4; ++round) {
      if (row.quiet) {
        ASSERT_NO_FATAL_FAILURE(MakeQuiet(env.registry()));
      }
      if (row.log_left) {
        ASSERT_NO_FATAL_FAILURE(LeaveLog(env.registry(), "SELECT count(*) FROM keys"));
      }
      sh->done = 0;
      sh->ready = 0;
      std::vector<pid_t> readers;
      for (int r = 0; r < kReaderProcesses; ++r) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
          if (!zbtest::BecomeAccount(row.reader)) _exit(10);
          // Settled on the store as it is before the first writer comes.
          for (int i = 0; i < 50; ++i) (void)ReadU64(Name(i % kWriters));
          ++sh->ready;
          _exit(ReaderLoop(sh));
        }
        readers.push_back(pid);
      }
      while (sh->ready.load() < static_cast<uint32_t>(kReaderProcesses))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (std::chrono::steady_clock::now() < end) {
        const int w = kills % kWriters;
        const pid_t writer = fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) WriterLoop(sh, w, next[w]);
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<int>(2000, 30000)(rng)));
        kill(writer, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(writer, &status, 0), writer);
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer " << w << " ended by itself: " << status;
        ++kills;
        // Whatever the dead writer left in the file is now the floor.
        const uint64_t in_file = ReadU64Raw(env.registry(), Name(w));
        ASSERT_NE(in_file, UINT64_MAX);
        RaiseFloor(&sh->floor[w], in_file);
        next[w] = in_file + 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      sh->done = 1;
      for (pid_t pid : readers) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      }
    }
    printf("%s: %llu reads, %llu stale, %d kills\n", row.what,
           static_cast<unsigned long long>(sh->reads.load()),
           static_cast<unsigned long long>(sh->stale.load()), kills);
    EXPECT_GT(sh->reads.load(), 1000u);
    EXPECT_EQ(sh->stale.load(), 0u) << "of " << sh->reads.load() << " reads, " << kills << " kills";
    munmap(sh, sizeof(Shared));
  }
}

// A store nobody has open is read from memory too: a reader who may write
// it makes its log and index, as the store's writers do; one who may not
// makes nothing. Another process then writes while the reader runs: a visit
// as the sqlite3 shell makes it (it opens the store, making the log and
// index, writes, and takes both away when it closes last), several times, or
// after an admin unlinked the log and index. The next read sees a visit's
// write (one after an unlinked index within the outside-change check's
// second), and the reads are answered from memory again afterwards.
TEST(RegistryCacheCoherenceMtTest, QuietStoreIsReadFromMemory) {
  struct Row {
    uid_t reader;  // 0: the reader may write the store
    int visits;
    bool unlink_first;
  };
  const Row rows[] = {{0, 1, false},     {65534, 1, false}, {0, 3, false},
                      {65534, 3, false}, {0, 1, true},      {65534, 1, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.reader == 0 ? "reader may write" : "reader may not write") + ", " +
                 std::to_string(row.visits) + " visits" +
                 (row.unlink_first ? ", log and index unlinked first" : ""));
    zbtest::TestEnv env;
    ASSERT_EQ(chmod(env.dir().c_str(), 0755), 0);
    ASSERT_TRUE(WriteU64("q", 1));
    ASSERT_NO_FATAL_FAILURE(MakeQuiet(env.registry()));
    zbtest::PipedChild reader;
    ASSERT_TRUE(reader.Start(row.reader, [&](zbtest::PipedChild& me) {
      if (!HitReads("q", 1000, 1)) return 11;
      for (uint64_t v = 2; v < 2 + static_cast<uint64_t>(row.visits); ++v) {
        // Another process writes; the next read sees it.
        char c = 'r';
        if (!me.Tell(c) || !me.Asked(&c)) return 13;
        if (row.unlink_first) {
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
          while (ReadU64("q") != v) {
            if (std::chrono::steady_clock::now() > deadline) return 14;
          }
        } else if (ReadU64("q") != v) {
          return 14;
        }
      }
      if (!HitReads("q", 1000, 1 + static_cast<uint64_t>(row.visits))) return 15;
      zb::os::RegCloseThreadConnections();
      return 0;
    }));
    for (int v = 2; v < 2 + row.visits; ++v) {
      char c;
      ASSERT_TRUE(reader.Heard(&c));
      if (v == 2) {
        const bool log_while_reading = std::filesystem::exists(env.registry() + "-shm");
        EXPECT_EQ(log_while_reading, row.reader == 0);
      }
      if (row.unlink_first) {
        for (const char* suffix : {"-wal", "-shm"}) unlink((env.registry() + suffix).c_str());
      }
      // The writer comes and goes in a process of its own, as the sqlite3
      // shell would.
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(env.registry().c_str(), &db), SQLITE_OK);
      sqlite3_busy_timeout(db, 10000);
      const std::string update =
          "UPDATE vals SET data=X'0" + std::to_string(v) + "00000000000000' WHERE fold='Q'";
      ASSERT_EQ(sqlite3_exec(db, update.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
      ASSERT_TRUE(reader.Ask(c));
    }
    const int status = reader.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// A writer in one process and a reader in another, each naming the store its
// own way: the reader's second read (the cached one) sees each write that
// returned before it began.
TEST(RegistryCacheCoherenceMtTest, EverySpellingOfOneStoreSharesOneCounter) {
  zbtest::TestEnv env;
  ASSERT_TRUE(WriteU64("s", 1));  // makes the file
  const std::string real = env.registry();
  const std::string dir = env.dir();
  const std::string base = real.substr(dir.size() + 1);
  std::filesystem::create_directory_symlink(dir, env.Path("dirlink"));
  std::filesystem::create_symlink(real, env.Path("filelink.db"));
  const std::filesystem::path was = std::filesystem::current_path();
  ASSERT_EQ(chdir(dir.c_str()), 0);
  struct Case {
    const char* what;
    std::string reader, writer, reader_objects;
  };
  const Case cases[] = {
      {"doubled separator", dir + "//" + base, real, ""},
      {"link to the file", env.Path("filelink.db"), real, ""},
      {"link to the folder", env.Path("dirlink") + "/" + base, real, ""},
      {"relative path", base, env.Path("filelink.db"), ""},
      {"another object namespace", real, real, "other-namespace"},
  };
  uint64_t next = 10;
  for (const Case& c : cases) {
    zbtest::PipedChild reader;
    ASSERT_TRUE(reader.Start(0, [&](zbtest::PipedChild& me) {
      setenv("SOLMIRA_REGISTRY", c.reader.c_str(), 1);
      if (!c.reader_objects.empty()) setenv("SOLMIRA_OBJECTS", c.reader_objects.c_str(), 1);
      for (uint64_t want = 0; me.Asked(&want);) {
        // Twice: the second would be the cached one.
        const uint64_t a = ReadU64("s"), b = ReadU64("s");
        const uint64_t worst = (a == UINT64_MAX || b == UINT64_MAX) ? 0 : std::min(a, b);
        if (!me.Tell(worst)) return 1;
      }
      return 0;
    }));
    setenv("SOLMIRA_REGISTRY", c.writer.c_str(), 1);
    for (int round = 0; round < 20; ++round, ++next) {
      ASSERT_TRUE(WriteU64("s", next));
      ASSERT_TRUE(reader.Ask(next));
      uint64_t got = 0;
      ASSERT_TRUE(reader.Heard(&got));
      ASSERT_EQ(got, next) << c.what << ", round " << round;
    }
    reader.EndAsking();
    reader.Wait();
  }
  setenv("SOLMIRA_REGISTRY", real.c_str(), 1);
  std::filesystem::current_path(was);
}

// A store of an ordinary user that root read first: the user's writes are
// seen by root's next read at once, and root's change stamp moves with them;
// the same the other way round.
TEST(RegistryCacheCoherenceMtTest, StoreOfAnOrdinaryUserReadByRoot) {
  zbtest::TestEnv env;
  constexpr uid_t kUser = 65534;
  ASSERT_EQ(chown(env.dir().c_str(), kUser, kUser), 0);
  ASSERT_EQ(chmod(env.dir().c_str(), 0755), 0);
  zbtest::PipedChild user;
  ASSERT_TRUE(user.Start(kUser, [](zbtest::PipedChild& me) {
    for (uint64_t v = 1;; ++v) {
      char c;
      if (!me.Asked(&c)) return 0;
      if (!WriteU64("u", v)) return 11;
      if (!me.Tell(v)) return 12;
    }
  }));
  // Root looks first, before the user's store exists.
  EXPECT_EQ(ReadU64("u"), 0u);
  EXPECT_EQ(ReadU64("u"), 0u);
  uint64_t stamp = 0;
  for (int round = 0; round < 10; ++round) {
    ASSERT_TRUE(user.Ask('w'));
    uint64_t written = 0;
    ASSERT_TRUE(user.Heard(&written));
    if (round > 0) {
      EXPECT_NE(zb::os::RegChangeStamp(HKEY_LOCAL_MACHINE), stamp) << "round " << round;
    }
    EXPECT_EQ(ReadU64("u"), written) << "round " << round;
    EXPECT_EQ(ReadU64("u"), written) << "round " << round;
    stamp = zb::os::RegChangeStamp(HKEY_LOCAL_MACHINE);
  }
  user.EndAsking();
  const int status = user.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  struct stat st;
  ASSERT_EQ(stat(env.registry().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
}

// A process that may read the store but not write it still sees its change
// stamp move when root writes.
TEST(RegistryCacheCoherenceMtTest, ChangeStampMovesForAReaderWhoMayNotWrite) {
  zbtest::TestEnv env;
  ASSERT_EQ(chmod(env.dir().c_str(), 0755), 0);
  ASSERT_TRUE(WriteU64("r", 1));
  zbtest::PipedChild reader;
  ASSERT_TRUE(reader.Start(0, [](zbtest::PipedChild& me) {
    if (setresuid(65534, 65534, 65534) != 0) return 10;  // its group stays root's
    for (int i = 0; i < 3; ++i) (void)ReadU64("r");
    for (int round = 0; round < 5; ++round) {
      const uint64_t before = zb::os::RegChangeStamp(HKEY_LOCAL_MACHINE);
      char c = 'r';
      if (!me.Tell(c) || !me.Asked(&c)) return 11;
      if (zb::os::RegChangeStamp(HKEY_LOCAL_MACHINE) == before) return 20 + round;
      if (ReadU64("r") != static_cast<uint64_t>(round) + 2) return 30 + round;
    }
    return 0;
  }));
  for (int round = 0; round < 5; ++round) {
    char c;
    ASSERT_TRUE(reader.Heard(&c));
    ASSERT_TRUE(WriteU64("r", static_cast<uint64_t>(round) + 2));
    ASSERT_TRUE(reader.Ask(c));
  }
  const int status = reader.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Programs whose threads still read settings while main returns end cleanly:
// nothing the reads use is torn down under them at exit.
TEST(RegistryCacheCoherenceMtTest, ExitWhileThreadsReadIsClean) {
  zbtest::TestEnv env;
  ASSERT_TRUE(WriteU64("x", 7));
  // Under a sanitizer each exit also runs the sanitizer's own exit work (a
  // leak check stopping every thread): fewer rounds keep the test's time.
  constexpr int kRuns = zbtest::kSanitized ? 20 : 200;
  int crashed = 0;
  for (int run = 0; run < kRuns; ++run) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::atomic<int> started{0};
      for (int t = 0; t < 4; ++t) {
        std::thread([&started] {
          started.fetch_add(1);
          for (;;) (void)ReadU64("x");
        }).detach();
      }
      while (started.load() < 4) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::microseconds(run % 7 * 100));
      exit(0);  // static destructors and exit handlers run under the readers
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (!WIFEXITED(status)) ++crashed;
  }
  EXPECT_EQ(crashed, 0);
}

// A program that moves SOLMIRA_REGISTRY with setenv (and nothing else): every
// thread, one that wrote before among them, writes and reads the new store.
TEST(RegistryCacheCoherenceMtTest, ThreadsFollowSetenvOfTheStore) {
  zbtest::TestEnv env;
  const std::string first = env.registry();
  const std::string second = env.Path("second.db");
  ASSERT_TRUE(WriteU64("e", 1));
  // Nobody is inside the library while setenv runs (POSIX gives no thread
  // safety between setenv and readers of the environment); each thread's
  // next call after it must follow.
  std::atomic<int> phase{0};
  std::atomic<int> warm{0};
  std::atomic<uint64_t> seen{0};
  std::thread writer([&] {
    (void)WriteU64("e", 2);  // warm on the first store
    warm.fetch_add(1);
    while (phase.load() != 2) std::this_thread::yield();
    (void)WriteU64("e", 3);
    phase = 3;
  });
  std::thread reader([&] {
    (void)ReadU64("e");
    (void)ReadU64("e");
    warm.fetch_add(1);
    while (phase.load() != 3) std::this_thread::yield();
    seen = ReadU64("e");
  });
  while (warm.load() != 2) std::this_thread::yield();
  ASSERT_EQ(setenv("SOLMIRA_REGISTRY", second.c_str(), 1), 0);
  phase = 2;
  writer.join();
  reader.join();
  EXPECT_EQ(seen.load(), 3u);
  EXPECT_EQ(ReadU64Raw(second, "e"), 3u);
  EXPECT_EQ(ReadU64Raw(first, "e"), 2u);
  ASSERT_EQ(setenv("SOLMIRA_REGISTRY", first.c_str(), 1), 0);
}

// A rename on the way to the store is seen by the next read that starts
// after it, however late the process's watcher thread takes the event off
// (held here, as a machine with no free processor would leave it).
TEST(RegistryCacheCoherenceMtTest, ARenameOnTheWayIsSeenWhileTheWatcherLags) {
  zbtest::TestEnv env;
  namespace fs = std::filesystem;
  fs::create_directories(env.Path("p/hive"));
  const std::string real = env.Path("p/hive/registry.db");
  env.SetEnv("SOLMIRA_REGISTRY", real);
  ASSERT_TRUE(WriteU64("x", 1));
  for (int i = 0; i < 20; ++i) ASSERT_EQ(ReadU64("x"), 1u);  // answered from memory
  const std::string backup = env.Path("backup.db");
  zb::os::RegCloseThreadConnections();
  fs::copy_file(real, backup);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(ReadU64("x"), 1u);
  zb::os::regcache::way::HoldWatcherForTesting(true);
  struct Release {
    ~Release() { zb::os::regcache::way::HoldWatcherForTesting(false); }
  } release;
  for (const char* form : {"folder restored", "parent renamed"}) {
    SCOPED_TRACE(form);
    const bool parent = std::string_view(form) == "parent renamed";
    const std::string aside = env.Path(parent ? "p.old" : "p/hive.old");
    fs::remove_all(aside);
    fs::rename(env.Path(parent ? "p" : "p/hive"), aside);
    fs::create_directories(env.Path("p/hive"));
    fs::copy_file(backup, real);
    const uint64_t want = parent ? 3 : 2;
    ASSERT_EQ(zbtest::RunInChild([&] { return WriteU64("x", want) ? 0 : 1; }), 0);
    EXPECT_EQ(ReadU64("x"), want);
    EXPECT_EQ(ReadU64("x"), want);
  }
}

// A write made right after a change on the way, the file's restore or its
// index's removal goes where the name leads now, whether or not the
// process's watcher has taken the change's event off yet (its writes skip
// their looks at the names while the watch vouches nothing moved).
TEST(RegistryCacheCoherenceMtTest, AWriteRightAfterAChangeOnTheWayGoesWhereTheNameLeads) {
  zbtest::TestEnv env;
  namespace fs = std::filesystem;
  const std::string real = env.Path("p/hive/registry.db");
  env.SetEnv("SOLMIRA_REGISTRY", real);
  const std::string backup = env.Path("backup.db");
  enum class Change { kFileRestored, kFolderRestored, kParentRenamed, kIndexRemoved };
  const struct {
    const char* label;
    Change change;
  } changes[] = {{"file restored", Change::kFileRestored},
                 {"folder restored", Change::kFolderRestored},
                 {"parent renamed", Change::kParentRenamed},
                 {"index removed", Change::kIndexRemoved}};
  struct Release {
    ~Release() { zb::os::regcache::way::HoldWatcherForTesting(false); }
  } release;
  uint64_t want = 10;
  for (const bool held : {false, true}) {
    for (const auto& row : changes) {
      SCOPED_TRACE(std::string(row.label) + (held ? ", watcher held" : ", watcher running"));
      zb::os::RegCloseThreadConnections();
      fs::remove_all(env.Path("p"));
      fs::remove_all(env.Path("p.old"));
      fs::create_directories(env.Path("p/hive"));
      ASSERT_TRUE(WriteU64("x", 1));
      zb::os::RegCloseThreadConnections();
      fs::remove(backup);
      fs::copy_file(real, backup);
      // Writes that find all well arm the connection's watch.
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(WriteU64("x", 2));
      zb::os::regcache::way::HoldWatcherForTesting(held);
      switch (row.change) {
        case Change::kFileRestored:
          fs::copy_file(backup, env.Path("p/hive/new.db"));
          fs::rename(env.Path("p/hive/new.db"), real);
          break;
        case Change::kFolderRestored:
        case Change::kParentRenamed: {
          const bool parent = row.change == Change::kParentRenamed;
          fs::rename(env.Path(parent ? "p" : "p/hive"), env.Path(parent ? "p.old" : "p/hive.old"));
          fs::create_directories(env.Path("p/hive"));
          fs::copy_file(backup, real);
          break;
        }
        case Change::kIndexRemoved:
          ASSERT_EQ(unlink((real + "-shm").c_str()), 0);
          break;
      }
      ++want;
      ASSERT_TRUE(WriteU64("x", want));
      zb::os::regcache::way::HoldWatcherForTesting(false);
      EXPECT_EQ(ReadU64Raw(real, "x"), want);
      // A write through the removed index would have left none at the name.
      struct stat st;
      EXPECT_EQ(lstat((real + "-shm").c_str(), &st), 0);
    }
  }
  zb::os::RegCloseThreadConnections();
}

// The bound itself: with the watcher held, a folder restored on the way is
// seen by a read that starts just past the bound (a sleep only lasts
// longer), right after a stream of reads answered from memory kept the
// process's last look fresh. The stream runs long enough for the reads'
// clock to have learnt its rate.
TEST(RegistryCacheCoherenceMtTest, AReadJustPastTheBoundSeesARestoredFolder) {
  zbtest::TestEnv env;
  namespace fs = std::filesystem;
  fs::create_directories(env.Path("p/hive"));
  const std::string real = env.Path("p/hive/registry.db");
  env.SetEnv("SOLMIRA_REGISTRY", real);
  ASSERT_TRUE(WriteU64("x", 1));
  const struct {
    const char* pause;
    std::chrono::microseconds length;
  } rows[] = {{"100 us", std::chrono::microseconds(100)},
              {"1 ms", std::chrono::microseconds(1000)},
              {"100 us again", std::chrono::microseconds(100)}};
  uint64_t now = 1;
  int round = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.pause);
    // The copy to restore, made and left by another process (no log, no
    // index), holding the next value.
    const std::string staged = env.Path("staged" + std::to_string(round));
    fs::create_directories(staged);
    ASSERT_EQ(zbtest::RunInChild([&] {
                setenv("SOLMIRA_REGISTRY", (staged + "/registry.db").c_str(), 1);
                return WriteU64("x", now + 1) ? 0 : 1;
              }),
              0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
    while (std::chrono::steady_clock::now() < until) ASSERT_TRUE(HitReads("x", 1000, now));
    SCOPED_TRACE(zb::os::regcache::way::g_hit.window_ticks.load() != 0 ? "time-stamp counter"
                                                                       : "monotonic clock");
    struct Release {
      ~Release() { zb::os::regcache::way::HoldWatcherForTesting(false); }
    } release;
    // A hold that lands while the watcher is part-way through a look of its
    // own keeps hits from being vouched for: let it finish and hold again.
    bool held_hits = false;
    for (int attempt = 0; attempt < 10 && !held_hits; ++attempt) {
      zb::os::regcache::way::HoldWatcherForTesting(false);
      ASSERT_TRUE(HitReads("x", 1000, now));
      zb::os::regcache::way::HoldWatcherForTesting(true);
      held_hits = HitReads("x", 100, now, std::chrono::seconds(2));
    }
    ASSERT_TRUE(held_hits);
    fs::rename(env.Path("p/hive"), env.Path("p/old" + std::to_string(round)));
    fs::rename(staged, env.Path("p/hive"));
    std::this_thread::sleep_for(row.length);
    ++now;
    EXPECT_EQ(ReadU64("x"), now);
    ++round;
  }
}

// The hits' clock learns the counter's rate from the looks' readings and
// gives it up for good when the counter is no steady clock. Readings of a
// 2.6 GHz counter every 2 ms, each between two clock readings 1 µs apart;
// `bend` changes reading k. A window once known never spans more than
// 40 µs at the true rate.
TEST(RegistryCacheCoherenceMtTest, TheCountersRateIsLearntOrGivenUp) {
  using Reading = zb::os::regcache::way::TickRate::Reading;
  constexpr double kRate = 2.6;  // ticks per ns
  constexpr int64_t kStall = 400'000;
  struct Case {
    const char* what;
    int readings;
    void (*bend)(int k, Reading* r);
    bool known;
  };
  const Case cases[] = {
      {"steady over 22 ms", 12, nullptr, true},
      {"steady over 20 ms less a bracket", 11, nullptr, false},
      {"goes back once known", 16,
       [](int k, Reading* r) {
         if (k >= 13) r->ticks -= static_cast<uint64_t>(kRate * 2'100'000);
       },
       false},
      {"stalls 400 us once known", 16,
       [](int k, Reading* r) {
         if (k >= 13) r->ticks -= static_cast<uint64_t>(kRate * kStall);
       },
       false},
      {"runs 400 us ahead once known", 16,
       [](int k, Reading* r) {
         if (k >= 13) r->ticks += static_cast<uint64_t>(kRate * kStall);
       },
       false},
      {"stalls 400 us before known", 16,
       [](int k, Reading* r) {
         if (k >= 5) r->ticks -= static_cast<uint64_t>(kRate * kStall);
       },
       true},
      {"a wide bracket is passed by", 16,
       [](int k, Reading* r) {
         if (k == 13) {
           r->ns_after += 10'000;
           r->ticks -= static_cast<uint64_t>(kRate * kStall);
         }
       },
       true},
      {"a reading older than the last is passed by", 16,
       [](int k, Reading* r) {
         if (k == 13) {
           r->ns_before -= 3'000'000;
           r->ns_after -= 3'000'000;
           r->ticks -= static_cast<uint64_t>(kRate * 3'000'000);
         }
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zb::os::regcache::way::TickRate rate;
    uint64_t window = 0;
    for (int k = 0; k < c.readings; ++k) {
      const int64_t at = 5'000'000'000 + int64_t{k} * 2'000'000;
      Reading r{static_cast<uint64_t>(1e12 + kRate * static_cast<double>(at + 500)), at, at + 1000};
      if (c.bend != nullptr) c.bend(k, &r);
      window = rate.Take(r);
    }
    const double full = kRate * zb::os::regcache::way::kCaughtUpForNs;
    if (c.known) {
      EXPECT_LE(static_cast<double>(window), full);
      EXPECT_GT(static_cast<double>(window), full * 0.9);
    } else {
      EXPECT_EQ(window, 0u);
    }
  }
}

TEST(RegistryCacheCoherenceMtTest, CacheBoundText) {
  constexpr uint64_t kDefault = 16u << 20;
  struct Case {
    const char* text;
    bool valid;
    uint64_t bound;
  };
  const Case cases[] = {
      {"", true, kDefault},
      {"0", true, 0},
      {"4096", true, 4096},
      {"1073741824", true, uint64_t{1} << 30},
      {"1073741825", true, uint64_t{1} << 30},  // capped
      {"18446744073709551615", true, uint64_t{1} << 30},
      {"99999999999999999999999999", true, uint64_t{1} << 30},
      {"16M", false, kDefault},
      {"-1", false, kDefault},
      {" 100", false, kDefault},
      {"1e9", false, kDefault},
  };
  for (const Case& c : cases) {
    bool valid = !c.valid;
    EXPECT_EQ(zb::os::regcache::BoundFromText(c.text, &valid), c.bound) << c.text;
    EXPECT_EQ(valid, c.valid) << c.text;
  }
}

}  // namespace

namespace {

// One visit of a program that uses SQLite alone and closes last: it copies
// the log into the file and removes the log and index, as the sqlite3 shell
// does. `sql` is run first (empty: none).
void PlainVisit(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 10000);
  ASSERT_EQ(sqlite3_exec(db, sql.empty() ? "SELECT count(*) FROM keys" : sql.c_str(), nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
}

std::string SetRawSql(const char* name, uint64_t v) {
  char hex[17];
  std::snprintf(hex, sizeof(hex), "%016llx",
                static_cast<unsigned long long>(__builtin_bswap64(v)));  // little-endian bytes
  std::string fold = name;
  for (char& c : fold) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return std::string("UPDATE vals SET data=X'") + hex + "' WHERE fold='" + fold + "'";
}

}  // namespace

// Read-after-write as the store meets it from outside: a reader (one that
// may write it or not; a process, or a child forked by a process that then
// ended) reads X from the store in some state; the test makes an event
// happen to the store, a writer (another process, or another thread of the
// reader's) sets X and returns, and only then is the reader told: its next
// read must give the new X. A reader that may write then sets Y, and
// afterwards the file holds both: nothing another process wrote is lost.
TEST(RegistryCacheCoherenceMtTest, ReadAfterWriteAcrossTheStoresEvents) {
  enum class Writer {
    kLibrary,
    kPlain,              // SQLite alone, in WAL mode, closing last
    kPlainDelete,        // SQLite alone, turning the file to journal_mode DELETE
    kPlainTruncate,      // the same, journal_mode TRUNCATE
    kPlainExclusive,     // SQLite alone with locking_mode=EXCLUSIVE
    kOwnThread,          // the library, on another thread of the reader's process
    kKilledThenLibrary,  // a library writer killed mid-write, then a fresh one
  };
  // The store as the reader first finds it.
  enum class State {
    kAsLeft,          // as its last library writer left it
    kQuiet,           // no log and no index
    kInUse,           // another process holds it open
    kLogLeft,         // log and index left by a program that died; nobody holds them
    kLogLeftRebuilt,  // the same, its index rebuilt from an empty log
  };
  enum class Event {
    kNone,
    kPlainLastCloser,  // a plain program closed last: log and index gone
    kFileReplaced,     // a restored copy renamed over the file
    kFolderRestored,   // the folder moved aside, a restored copy in its place
    kParentRenamed,    // the folder's parent moved aside, a restored copy in its place
    kLinkTurned,       // the store's name is a link, turned to a restored copy
    kRemovedByHand,    // log and index unlinked
    kIndexRebuilt,     // after the write: a TRUNCATE checkpoint, then an opener rebuilt the index
  };
  struct Row {
    const char* what = "";
    uid_t reader = 0;
    bool forked_child = false;  // the reader is a child whose parent read, forked and ended
    Event event = Event::kNone;
    Writer writer = Writer::kLibrary;
    bool cache_off = false;
    bool idle_thread = false;  // another thread of the reader read once and sleeps
    State state = State::kAsLeft;
    bool write_first = false;  // once told, the reader writes Y before it reads X
  };
  const Row rows[] = {
      {"process, may write, library writer", 0, false, Event::kNone, Writer::kLibrary},
      {"process, may not write, plain writer", 65534, false, Event::kNone, Writer::kPlain},
      {"forked child, may write, plain last closer, plain writer", 0, true, Event::kPlainLastCloser,
       Writer::kPlain},
      {"forked child, may write, plain last closer, library writer", 0, true,
       Event::kPlainLastCloser, Writer::kLibrary},
      {"forked child, may write, plain last closer, cache off", 0, true, Event::kPlainLastCloser,
       Writer::kPlain, true},
      {"forked child, may not write, plain last closer", 65534, true, Event::kPlainLastCloser,
       Writer::kPlain},
      {"may write, file replaced", 0, false, Event::kFileReplaced, Writer::kLibrary},
      {"may not write, file replaced", 65534, false, Event::kFileReplaced, Writer::kLibrary},
      {"may write, folder restored", 0, false, Event::kFolderRestored, Writer::kLibrary},
      {"may not write, folder restored", 65534, false, Event::kFolderRestored, Writer::kLibrary},
      {"may not write, folder restored, cache off", 65534, false, Event::kFolderRestored,
       Writer::kLibrary, true},
      {"may write, folder restored, cache off", 0, false, Event::kFolderRestored, Writer::kLibrary,
       true},
      {"may write, parent renamed", 0, false, Event::kParentRenamed, Writer::kLibrary},
      {"may not write, parent renamed", 65534, false, Event::kParentRenamed, Writer::kLibrary},
      {"may write, parent renamed, plain writer", 0, false, Event::kParentRenamed, Writer::kPlain},
      {"may write, link turned", 0, false, Event::kLinkTurned, Writer::kLibrary},
      {"may not write, link turned", 65534, false, Event::kLinkTurned, Writer::kLibrary},
      {"may write, link turned, cache off", 0, false, Event::kLinkTurned, Writer::kLibrary, true},
      {"may write, removed by hand, idle thread", 0, false, Event::kRemovedByHand, Writer::kPlain,
       false, true},
      {"may write, removed by hand, idle thread, cache off", 0, false, Event::kRemovedByHand,
       Writer::kPlain, true, true},
      {"removed by hand, library writer", 0, false, Event::kRemovedByHand, Writer::kLibrary},
      {"removed by hand, library writer, idle thread", 0, false, Event::kRemovedByHand,
       Writer::kLibrary, false, true},
      {"removed by hand, library writer, cache off", 0, false, Event::kRemovedByHand,
       Writer::kLibrary, true},
      {"removed by hand, library writer, idle thread, cache off", 0, false, Event::kRemovedByHand,
       Writer::kLibrary, true, true},
      {.what = "may write, removed by hand, writes at once",
       .event = Event::kRemovedByHand,
       .writer = Writer::kPlain,
       .write_first = true},
      {.what = "may not write, log left, index rebuilt",
       .reader = 65534,
       .event = Event::kIndexRebuilt,
       .writer = Writer::kPlain,
       .state = State::kLogLeftRebuilt},
      {.what = "may write, log left, index rebuilt",
       .event = Event::kIndexRebuilt,
       .writer = Writer::kPlain,
       .state = State::kLogLeftRebuilt},
      {.what = "may not write, in use, index rebuilt",
       .reader = 65534,
       .event = Event::kIndexRebuilt,
       .writer = Writer::kPlain,
       .state = State::kInUse},
      {.what = "may not write, log left, plain writer",
       .reader = 65534,
       .writer = Writer::kPlain,
       .state = State::kLogLeft},
      {.what = "may not write, log left, library writer",
       .reader = 65534,
       .state = State::kLogLeft},
      {.what = "may write, log left, plain writer",
       .writer = Writer::kPlain,
       .state = State::kLogLeft},
      {.what = "forked child, may not write, log left",
       .reader = 65534,
       .forked_child = true,
       .writer = Writer::kPlain,
       .state = State::kLogLeft},
      {.what = "thread of the writer's process", .writer = Writer::kOwnThread},
      {.what = "thread of the writer's process, quiet",
       .writer = Writer::kOwnThread,
       .state = State::kQuiet},
      {.what = "thread of the writer's process, in use",
       .writer = Writer::kOwnThread,
       .state = State::kInUse},
      {.what = "thread of the writer's process, log left, index rebuilt",
       .event = Event::kIndexRebuilt,
       .writer = Writer::kOwnThread,
       .state = State::kLogLeftRebuilt},
      {.what = "may write, in use, plain writer", .writer = Writer::kPlain, .state = State::kInUse},
      {.what = "may not write, in use, library writer", .reader = 65534, .state = State::kInUse},
      {.what = "may not write, quiet, plain writer",
       .reader = 65534,
       .writer = Writer::kPlain,
       .state = State::kQuiet},
      {.what = "may write, quiet, plain writer", .writer = Writer::kPlain, .state = State::kQuiet},
      {.what = "may not write, quiet, plain writer in DELETE mode",
       .reader = 65534,
       .writer = Writer::kPlainDelete,
       .state = State::kQuiet},
      {.what = "may not write, quiet, plain writer in TRUNCATE mode",
       .reader = 65534,
       .writer = Writer::kPlainTruncate,
       .state = State::kQuiet},
      {.what = "may not write, quiet, plain writer with exclusive locking",
       .reader = 65534,
       .writer = Writer::kPlainExclusive,
       .state = State::kQuiet},
      {.what = "may not write, quiet, DELETE mode, cache off",
       .reader = 65534,
       .writer = Writer::kPlainDelete,
       .cache_off = true,
       .state = State::kQuiet},
      {.what = "may write, killed writer", .writer = Writer::kKilledThenLibrary},
      {.what = "may not write, killed writer",
       .reader = 65534,
       .writer = Writer::kKilledThenLibrary},
      {.what = "may not write, quiet, killed writer",
       .reader = 65534,
       .writer = Writer::kKilledThenLibrary,
       .state = State::kQuiet},
  };
  // A forked reader whose parent ended becomes this process's child.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    zbtest::TestEnv env;
    ASSERT_EQ(chmod(env.dir().c_str(), 0755), 0);
    // The store lies two folders down, so that they can be moved; a link
    // names it in the link rows.
    namespace fs = std::filesystem;
    const auto make_folder = [](const std::string& path) {
      fs::create_directories(path);
      fs::permissions(path, fs::perms(0755));
      fs::permissions(fs::path(path).parent_path(), fs::perms(0755));
    };
    make_folder(env.Path("p/hive"));
    const std::string real = env.Path("p/hive/registry.db");
    const std::string file = row.event == Event::kLinkTurned ? env.Path("current.db") : real;
    // Writers name the file itself (the store writes through no link).
    std::string writer_file = real;
    env.SetEnv("SOLMIRA_REGISTRY", real);
    ASSERT_TRUE(WriteU64("x", 1));
    ASSERT_TRUE(WriteU64("y", 1));
    zb::os::RegCloseThreadConnections();
    if (row.event == Event::kLinkTurned) fs::create_symlink("p/hive/registry.db", file);
    env.SetEnv("SOLMIRA_REGISTRY", file);
    // The backup a restore brings back: the file alone, as it was now.
    const std::string backup = env.Path("backup.db");
    fs::copy_file(real, backup);
    const auto restore_at = [&](const std::string& folder) {
      make_folder(folder);
      fs::copy_file(backup, folder + "/registry.db.new");
      fs::rename(folder + "/registry.db.new", folder + "/registry.db");
    };
    // A process that holds the store open for the row (killed at its end).
    struct Holder {
      pid_t pid = -1;
      int pipe[2] = {-1, -1};
      ~Holder() {
        if (pid > 0) {
          kill(pid, SIGKILL);
          waitpid(pid, nullptr, 0);
        }
        for (const int fd : pipe) {
          if (fd >= 0) close(fd);
        }
      }
    } holder;
    switch (row.state) {
      case State::kAsLeft:
        break;
      case State::kQuiet:
        ASSERT_NO_FATAL_FAILURE(MakeQuiet(real));
        break;
      case State::kInUse:
        ASSERT_EQ(pipe(holder.pipe), 0);
        holder.pid = fork();
        ASSERT_GE(holder.pid, 0);
        if (holder.pid == 0) {
          sqlite3* db = nullptr;
          if (sqlite3_open(real.c_str(), &db) != SQLITE_OK ||
              sqlite3_exec(db, "SELECT count(*) FROM keys", nullptr, nullptr, nullptr) != SQLITE_OK)
            _exit(1);
          char c = 'h';
          if (write(holder.pipe[1], &c, 1) != 1) _exit(2);
          for (;;) pause();
        }
        {
          char c;
          ASSERT_EQ(read(holder.pipe[0], &c, 1), 1);
        }
        break;
      case State::kLogLeft:
        ASSERT_NO_FATAL_FAILURE(LeaveLog(real, "SELECT count(*) FROM keys"));
        break;
      case State::kLogLeftRebuilt:
        // Left once after emptying the log, then rebuilt from the empty log.
        ASSERT_NO_FATAL_FAILURE(LeaveLog(real, "PRAGMA wal_checkpoint(TRUNCATE)"));
        ASSERT_NO_FATAL_FAILURE(LeaveLog(real, "SELECT count(*) FROM keys"));
        break;
    }
    zbtest::PipedChild reading;
    ASSERT_TRUE(reading.Start(row.reader, [&](zbtest::PipedChild& me) {
      if (row.cache_off) setenv("SOLMIRA_REGISTRY_CACHE", "0", 1);
      if (row.idle_thread) {
        std::thread([] {
          (void)ReadU64("y");
          for (;;) pause();
        }).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      for (int i = 0; i < 20; ++i) {
        if (ReadU64("x") != 1) return 11;
      }
      if (row.forked_child) {
        // A second thread read too and is idle at the fork: its connections
        // are out of the child's reach. It sleeps for good before the fork
        // (a thread allocating at the fork could leave the child stuck on
        // the sanitizers' allocator lock).
        std::atomic<bool> read_once{false};
        std::thread idle([&read_once] {
          (void)ReadU64("y");
          read_once.store(true);
          for (;;) pause();
        });
        while (!read_once.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const pid_t child = fork();
        if (child != 0) {
          // The parent ends at once, as a program turning into a service does.
          _exit(child > 0 ? 0 : 12);
        }
        idle.detach();
        // The child works with the store before the event.
        if (ReadU64("x") != 1) return 13;
      }
      char c = 'r';
      if (!me.Tell(getpid()) || !me.Asked(&c)) return 14;
      if (row.writer == Writer::kOwnThread) {
        bool wrote = false;
        std::thread([&] { wrote = WriteU64("x", 2); }).join();
        if (!wrote) return 18;
      }
      if (row.write_first && !WriteU64("y", 5)) return 16;
      const uint64_t x = ReadU64("x");
      // The write comes whatever was read: it must not undo another's.
      if (row.reader == 0 && !row.write_first && !WriteU64("y", 5)) return 16;
      if (x != 2) return 15;
      if (ReadU64("x") != 2) return 17;
      return 0;
    }));
    pid_t reader = 0;
    ASSERT_TRUE(reading.Heard(&reader));
    if (row.forked_child) {
      // The forked reader is this process's to wait for once its parent ended.
      const int status = reading.Wait();
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    switch (row.event) {
      case Event::kNone:
      case Event::kIndexRebuilt:
        break;
      case Event::kPlainLastCloser:
        ASSERT_NO_FATAL_FAILURE(PlainVisit(file, ""));
        break;
      case Event::kFileReplaced:
        fs::copy_file(backup, real + ".new");
        fs::rename(real + ".new", real);
        break;
      case Event::kFolderRestored:
        fs::rename(env.Path("p/hive"), env.Path("p/hive.old"));
        restore_at(env.Path("p/hive"));
        break;
      case Event::kParentRenamed:
        fs::rename(env.Path("p"), env.Path("p.old"));
        restore_at(env.Path("p/hive"));
        break;
      case Event::kRemovedByHand:
        for (const char* suffix : {"-wal", "-shm"}) unlink((real + suffix).c_str());
        break;
      case Event::kLinkTurned:
        restore_at(env.Path("q/hive"));
        fs::create_symlink("q/hive/registry.db", file + ".new");
        fs::rename(file + ".new", file);
        writer_file = env.Path("q/hive/registry.db");
        break;
    }
    const auto library_writes = [&](const char* name, uint64_t v) {
      ASSERT_EQ(zbtest::RunInChild([&] {
                  setenv("SOLMIRA_REGISTRY", writer_file.c_str(), 1);
                  return WriteU64(name, v) ? 0 : 1;
                }),
                0);
    };
    switch (row.writer) {
      case Writer::kLibrary:
        ASSERT_NO_FATAL_FAILURE(library_writes("x", 2));
        break;
      case Writer::kPlain:
        ASSERT_NO_FATAL_FAILURE(PlainVisit(writer_file, SetRawSql("x", 2)));
        break;
      case Writer::kPlainDelete:
      case Writer::kPlainTruncate:
      case Writer::kPlainExclusive: {
        const char* mode = row.writer == Writer::kPlainDelete     ? "journal_mode=DELETE"
                           : row.writer == Writer::kPlainTruncate ? "journal_mode=TRUNCATE"
                                                                  : "locking_mode=EXCLUSIVE";
        ASSERT_NO_FATAL_FAILURE(
            PlainVisit(writer_file, std::string("PRAGMA ") + mode + ";" + SetRawSql("x", 2)));
        break;
      }
      case Writer::kOwnThread:
        break;  // the reader's own thread writes once told
      case Writer::kKilledThenLibrary: {
        const pid_t killed = fork();
        ASSERT_GE(killed, 0);
        if (killed == 0) {
          setenv("SOLMIRA_REGISTRY", writer_file.c_str(), 1);
          for (uint64_t i = 1;; ++i) {
            if (!WriteU64("z", i)) _exit(1);
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        kill(killed, SIGKILL);
        int killed_status = 0;
        ASSERT_EQ(waitpid(killed, &killed_status, 0), killed);
        ASSERT_TRUE(WIFSIGNALED(killed_status)) << killed_status;
        ASSERT_NO_FATAL_FAILURE(library_writes("x", 2));
        break;
      }
    }
    if (row.event == Event::kIndexRebuilt) {
      // The log emptied, then another program opened the store and built
      // its index afresh (as it does when nobody holds it).
      ASSERT_NO_FATAL_FAILURE(PlainVisit(writer_file, "PRAGMA wal_checkpoint(TRUNCATE)"));
      ASSERT_NO_FATAL_FAILURE(PlainVisit(writer_file, ""));
    }
    ASSERT_TRUE(reading.Ask('w'));
    int status = 0;
    ASSERT_EQ(waitpid(reader, &status, 0), reader);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "reader: exit " << WEXITSTATUS(status) << ", signal " << WTERMSIG(status);
    EXPECT_EQ(ReadU64Raw(writer_file, "x"), 2u) << "another process's write was lost";
    EXPECT_EQ(ReadU64Raw(writer_file, "y"), row.reader == 0 ? 5u : 1u);
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// Root reads a quiet store through a name that another account may change
// (a link in that account's folder): it makes no log or index beside what
// the name leads to, since the link could be turned to another file between
// the judgment and the open. Through a name only root may change it keeps
// one, as before.
TEST(RegistryCacheCoherenceMtTest, RootKeepsNoIndexThroughANameAnotherAccountMayChange) {
  namespace fs = std::filesystem;
  struct Row {
    const char* what;
    uid_t link_folder_owner;
    bool index_made;
  };
  const Row rows[] = {{"link in root's folder", 0, true},
                      {"link in another account's folder", 65534, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    zbtest::TestEnv env;
    ASSERT_EQ(chmod(env.dir().c_str(), 0755), 0);
    ASSERT_TRUE(WriteU64("k", 1));
    ASSERT_NO_FATAL_FAILURE(MakeQuiet(env.registry()));
    const std::string folder = env.Path("links");
    fs::create_directory(folder);
    ASSERT_EQ(chown(folder.c_str(), row.link_folder_owner, row.link_folder_owner), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    fs::create_symlink(env.registry(), folder + "/store.db");
    const int status = zbtest::RunInChild([&] {
      setenv("SOLMIRA_REGISTRY", (folder + "/store.db").c_str(), 1);
      for (int i = 0; i < 200; ++i) {
        if (ReadU64("k") != 1) return 1;
      }
      return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(fs::exists(env.registry() + "-shm"), row.index_made);
  }
}

// Root reads a store another account owns while that account's process has
// it in use; the account then cuts the store's index to nothing. Root's
// reader never maps that index (cache on or off), so it lives on and reads
// what the account wrote.
TEST(RegistryCacheCoherenceMtTest, RootSurvivesTheOwnerCuttingTheIndex) {
  constexpr uid_t kUser = 65534;
  for (const bool cache_off : {false, true}) {
    SCOPED_TRACE(cache_off ? "cache off" : "cache on");
    zbtest::TestEnv env;
    ASSERT_EQ(chown(env.dir().c_str(), kUser, kUser), 0);
    ASSERT_EQ(chmod(env.dir().c_str(), 0755), 0);
    zbtest::PipedChild owner;
    ASSERT_TRUE(owner.Start(kUser, [&](zbtest::PipedChild& me) {
      // Writes and keeps the store in use (its log and index in place).
      uint64_t v = 1;
      if (!WriteU64("c", v)) return 11;
      for (char c; me.Asked(&c);) {
        if (c == 'w' && !WriteU64("c", ++v)) return 12;
        if (c == 'c') {
          // The owner's right over its own file.
          if (truncate((env.registry() + "-shm").c_str(), 0) != 0) return 13;
        }
        if (!me.Tell(v)) return 14;
      }
      return 0;
    }));
    uint64_t v = 0;
    const auto ask_owner = [&](char what) {
      ASSERT_TRUE(owner.Ask(what));
      ASSERT_TRUE(owner.Heard(&v));
    };
    ASSERT_NO_FATAL_FAILURE(ask_owner('w'));
    const int status = zbtest::RunInChild([&] {
      if (cache_off) setenv("SOLMIRA_REGISTRY_CACHE", "0", 1);
      for (int i = 0; i < 50; ++i) {
        if (ReadU64("c") != v) return 20;
      }
      ask_owner('c');
      // The owner's own process would die on its next write now (as any
      // SQLite program with the index mapped): only root's reads go on.
      for (int i = 0; i < 50; ++i) {
        if (ReadU64("c") != v) return 21;
      }
      return 0;
    });
    EXPECT_EQ(status, 0) << "128 + 7: SIGBUS";
    owner.EndAsking();
    owner.Wait();
  }
}

// A process holds a store's index only while it keeps the store: once it
// let the store go (its connections closed), nobody holds the index, so the
// next opener rebuilds it (as one must after a file was restored beside an
// old index).
TEST(RegistryCacheCoherenceMtTest, AProcessThatLetTheStoreGoHoldsNoIndex) {
  for (const uid_t reader : {0u, 65534u}) {
    SCOPED_TRACE(reader == 0 ? "may write" : "may not write");
    zbtest::TestEnv env;
    ASSERT_EQ(chmod(env.dir().c_str(), 0755), 0);
    ASSERT_TRUE(WriteU64("x", 1));
    zb::os::RegCloseThreadConnections();
    const std::string index = env.registry() + "-shm";
    // Whether anybody holds the index's in-use byte (SQLite's, offset 128).
    // Asked by this process, which has no connection to the store.
    const auto held = [&index] {
      const int fd = open(index.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return false;
      struct flock lock = {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      lock.l_start = 128;
      lock.l_len = 1;
      const bool any = fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
      close(fd);
      return any;
    };
    // Each child waits for a byte it is asked and answers with one.
    const auto answer = [](zbtest::PipedChild& me) {
      char c = 'a';
      return me.Tell(c) && me.Asked(&c);
    };
    char c = 0;
    // A plain program keeps the store open: a reader that may not write
    // joins its index.
    zbtest::PipedChild holder, reading;
    ASSERT_TRUE(holder.Start(0, [&](zbtest::PipedChild& me) {
      sqlite3* db = nullptr;
      if (sqlite3_open(env.registry().c_str(), &db) != SQLITE_OK ||
          sqlite3_exec(db, "SELECT count(*) FROM keys", nullptr, nullptr, nullptr) != SQLITE_OK)
        return 1;
      if (!answer(me)) return 2;
      sqlite3_close(db);
      return 0;
    }));
    ASSERT_TRUE(holder.Heard(&c));
    ASSERT_TRUE(reading.Start(reader, [&](zbtest::PipedChild& me) {
      if (!HitReads("x", 100, 1)) return 12;  // read from memory
      if (!answer(me)) return 13;
      zb::os::RegCloseThreadConnections();
      return answer(me) ? 0 : 14;
    }));
    ASSERT_TRUE(reading.Heard(&c));
    // The holder goes; the reader still keeps the store.
    ASSERT_TRUE(holder.Ask('g'));
    EXPECT_EQ(holder.Wait(), 0);
    EXPECT_TRUE(held()) << "the reader keeps the store but holds nothing";
    ASSERT_TRUE(reading.Ask('c'));
    ASSERT_TRUE(reading.Heard(&c));
    EXPECT_FALSE(held()) << "the reader let the store go but holds its index";
    ASSERT_TRUE(reading.Ask('e'));
    const int status = reading.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}
