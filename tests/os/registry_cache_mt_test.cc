// The cache's promise across threads and processes: a value written by any
// thread or process is seen by every read that starts after the write
// returned, whoever cached what before, and a writer killed in the middle of
// its write never leaves a stale answer behind a later write.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/registry.h"
#include "support/test_env.h"

extern char** environ;

namespace {

using zb::os::RegQueryPathValue;
using zb::os::RegSetPathValue;

constexpr auto kRunFor = std::chrono::milliseconds(1500);

bool WriteU64(const char* name, uint64_t v) {
  return RegSetPathValue(HKEY_LOCAL_MACHINE, "Mt\\Cache", KEY_ALL_ACCESS, name, REG_QWORD, &v,
                         sizeof(v), nullptr) == ERROR_SUCCESS;
}

// The value, 0 when missing, UINT64_MAX on a failure.
uint64_t ReadU64(const char* name) {
  uint64_t v = 0;
  uint32_t size = sizeof(v);
  const uint32_t rc = RegQueryPathValue(HKEY_LOCAL_MACHINE, "Mt\\Cache", KEY_READ, name, nullptr,
                                        &v, &size, nullptr);
  if (rc == ERROR_FILE_NOT_FOUND) return 0;
  return rc == ERROR_SUCCESS && size == sizeof(v) ? v : UINT64_MAX;
}

// What the file itself holds, read by SQLite alone.
uint64_t ReadU64Raw(const std::string& file, const char* fold) {
  sqlite3* db = nullptr;
  uint64_t v = UINT64_MAX;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT data FROM vals WHERE fold=?1", -1, &s, nullptr);
    sqlite3_bind_text(s, 1, fold, -1, SQLITE_STATIC);
    if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_bytes(s, 0) == 8)
      std::memcpy(&v, sqlite3_column_blob(s, 0), 8);
    else
      v = 0;
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return v;
}

// Words shared with forked children.
struct Shared {
  std::atomic<uint64_t> published{0};  // the last value whose write returned
  std::atomic<uint32_t> done{0};
  std::atomic<uint32_t> started{0};
};

Shared* MapShared() {
  void* p =
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  return new (p) Shared();
}

// Reads until `done`: every read must show at least what was published
// before it started. Returns the number of reads that did not.
int ReadAndCheck(Shared* sh) {
  int bad = 0;
  while (sh->done.load(std::memory_order_acquire) == 0) {
    const uint64_t before = sh->published.load(std::memory_order_acquire);
    const uint64_t got = ReadU64("n");
    if (got == UINT64_MAX || got < before) ++bad;
  }
  return bad;
}

void WriteSequence(Shared* sh) {
  const auto end = std::chrono::steady_clock::now() + kRunFor;
  for (uint64_t i = 1; std::chrono::steady_clock::now() < end; ++i) {
    if (!WriteU64("n", i)) break;
    sh->published.store(i, std::memory_order_release);
  }
  sh->done.store(1, std::memory_order_release);
}

TEST(RegistryCacheMtTest, ThreadsSeeEveryReturnedWrite) {
  zbtest::TestEnv env;
  ASSERT_TRUE(WriteU64("n", 0));
  Shared sh;
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) readers.emplace_back([&] { bad += ReadAndCheck(&sh); });
  WriteSequence(&sh);
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(zb::os::RegCacheStatsForTesting().hits, 0u);
}

// Readers in this process and in children, each with its own cache, while a
// forked child writes.
TEST(RegistryCacheMtTest, ProcessesSeeEveryReturnedWrite) {
  zbtest::TestEnv env;
  ASSERT_TRUE(WriteU64("n", 0));
  ASSERT_EQ(ReadU64("n"), 0u);  // cached here before the children start
  Shared* sh = MapShared();
  ASSERT_NE(sh, nullptr);
  std::vector<pid_t> kids;
  for (int k = 0; k < 3; ++k) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (k == 0) {
        WriteSequence(sh);
        _exit(0);
      }
      _exit(std::min(ReadAndCheck(sh), 100));
    }
    kids.push_back(pid);
  }
  const int bad_here = ReadAndCheck(sh);
  EXPECT_EQ(bad_here, 0);
  for (const pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_GT(sh->published.load(), 0u);
  munmap(sh, sizeof(Shared));
}

// A separate program (zbreg) writes; the read right after it exits sees it.
TEST(RegistryCacheMtTest, SpawnedWriterIsSeenAtOnce) {
  zbtest::TestEnv env;
  ASSERT_TRUE(WriteU64("n", 0));
  for (int i = 1; i <= 3; ++i) {
    char buf[64] = {};
    uint32_t size = sizeof(buf);
    // Cached before the writer runs.
    for (int r = 0; r < 2; ++r) {
      size = sizeof(buf);
      ASSERT_EQ(RegQueryPathValue(HKEY_LOCAL_MACHINE, "Mt\\Spawned", KEY_READ, "s", nullptr, buf,
                                  &size, nullptr) == ERROR_SUCCESS,
                i > 1);
    }
    const std::string text = "value" + std::to_string(i);
    std::vector<std::string> args = {ZBREG_BINARY, "add", "HKLM\\Mt\\Spawned", "/v", "s", "/d",
                                     text,         "/f"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, ZBREG_BINARY, nullptr, nullptr, argv.data(), environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    size = sizeof(buf);
    ASSERT_EQ(RegQueryPathValue(HKEY_LOCAL_MACHINE, "Mt\\Spawned", KEY_READ, "s", nullptr, buf,
                                &size, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(std::string(buf), text);
  }
}

// A child writes in a loop and is killed at a random moment, perhaps between
// its commit and its second bump; once a later write returned, every read
// agrees with the file.
TEST(RegistryCacheMtTest, KilledWriterLeavesNoStaleAnswerAfterALaterWrite) {
  zbtest::TestEnv env;
  ASSERT_TRUE(WriteU64("k", 0));
  Shared* sh = MapShared();
  ASSERT_NE(sh, nullptr);
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 12; ++round) {
    sh->started.store(0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (uint64_t i = 1;; ++i) {
        if (!WriteU64("k", i)) _exit(3);
        sh->started.store(1, std::memory_order_release);
      }
    }
    while (sh->started.load(std::memory_order_acquire) == 0) std::this_thread::yield();
    // Reads meanwhile fill the cache with whatever they see.
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(rng));
    while (std::chrono::steady_clock::now() < until) (void)ReadU64("k");
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    (void)ReadU64("k");
    ASSERT_TRUE(WriteU64("other", static_cast<uint64_t>(round)));
    EXPECT_EQ(ReadU64("k"), ReadU64Raw(env.registry(), "K")) << "round " << round;
    const uint64_t mine = 1000000 + static_cast<uint64_t>(round);
    ASSERT_TRUE(WriteU64("k", mine));
    EXPECT_EQ(ReadU64("k"), mine);
  }
  munmap(sh, sizeof(Shared));
}

// A reader who may not write the hive goes without a counter it could trust,
// and still sees every write that returned before its read.
TEST(RegistryCacheMtTest, ReaderWhoMayNotWriteSeesEveryReturnedWrite) {
  zbtest::TestEnv env;
  ASSERT_EQ(chmod(env.dir().c_str(), 0755), 0);
  ASSERT_TRUE(WriteU64("n", 1));
  int ask[2], told[2];
  ASSERT_EQ(pipe(ask), 0);
  ASSERT_EQ(pipe(told), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setresuid(65534, 65534, 65534) != 0) _exit(10);
    for (uint64_t want = 1; want <= 5; ++want) {
      char c;
      if (read(ask[0], &c, 1) != 1) _exit(11);
      // Twice: the second read would be the cached one.
      if (ReadU64("n") != want || ReadU64("n") != want) _exit(static_cast<int>(20 + want));
      if (write(told[1], &c, 1) != 1) _exit(12);
    }
    _exit(0);
  }
  for (uint64_t v = 1; v <= 5; ++v) {
    if (v > 1) {
      ASSERT_TRUE(WriteU64("n", v));
    }
    char c = 'r';
    ASSERT_EQ(write(ask[1], &c, 1), 1);
    if (read(told[0], &c, 1) != 1) break;
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int fd : {ask[0], ask[1], told[0], told[1]}) close(fd);
}

}  // namespace
