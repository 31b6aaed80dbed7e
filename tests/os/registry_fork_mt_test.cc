// fork() never waits for another thread's store call: not for a reader's
// copy-out that waits on the forking thread, nor for a write waiting behind
// another program's write lock. The child reads and writes the store
// afterwards, and so do the parent's threads, cache on and off.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/os/registry.h"
#include "support/test_env.h"

namespace {

constexpr char kKey[] = "Fork";

uint32_t SetU64(const char* name, uint64_t v) {
  return zb::os::RegSetPathValue(HKEY_LOCAL_MACHINE, kKey, KEY_ALL_ACCESS, name, REG_QWORD, &v,
                                 sizeof v, nullptr);
}

uint64_t GetU64(const char* name) {
  uint64_t v = 0;
  uint32_t size = sizeof v;
  uint32_t type = 0;
  bool missing = false;
  const uint32_t rc = zb::os::RegQueryPathValue(HKEY_LOCAL_MACHINE, kKey, KEY_READ, name, &type, &v,
                                                &size, &missing);
  return rc == 0 && size == sizeof v ? v : UINT64_MAX;
}

// A copy-out that waits for a lock the forking thread holds.
std::mutex g_forker_holds;
std::atomic<int> g_in_sink{0};
uint32_t SinkWaitingOnTheForker(void*, uint32_t, const void*, size_t, size_t) {
  g_in_sink.fetch_add(1);
  std::lock_guard<std::mutex> hold(g_forker_holds);
  return 0;
}

// The exit status of `pid` as RunInChild gives it.
int StatusOf(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs `fn` in a child that ends itself after 40 s: a fork that waits for
// the other thread fails the case instead of hanging the test.
int Case(bool cache_off, const std::function<int()>& fn) {
  return zbtest::RunInChild([&] {
    alarm(40);
    if (cache_off) setenv("SOLMIRA_REGISTRY_CACHE", "0", 1);
    return fn();
  });
}

class RegistryForkTest : public ::testing::TestWithParam<bool> {
 protected:
  zbtest::TestEnv env_;
};

// A reader whose copy-out waits for a lock the forking thread holds: on a
// value the cache answers, one it does not, and with the cache off.
TEST_P(RegistryForkTest, ForkReturnsWhileAReadersCopyOutWaitsOnTheForker) {
  for (const bool cached : {true, false}) {
    SCOPED_TRACE(cached ? "a value read before" : "a value not read before");
    ASSERT_EQ(0u, SetU64("x", 1));
    ASSERT_EQ(0u, SetU64("z", 9));
    EXPECT_EQ(0, Case(GetParam(), [&] {
                if (cached && GetU64("z") != 9) return 1;
                std::unique_lock<std::mutex> held(g_forker_holds);
                std::thread reader([] {
                  bool missing = false;
                  (void)zb::os::RegQueryPathValueTo(HKEY_LOCAL_MACHINE, kKey, KEY_READ, "z",
                                                    SinkWaitingOnTheForker, nullptr, &missing);
                });
                while (g_in_sink.load() == 0) usleep(1000);
                const pid_t child = fork();
                if (child == 0) {
                  if (GetU64("x") != 1) _exit(11);
                  if (SetU64("y", 7) != 0) _exit(12);
                  _exit(GetU64("y") == 7 ? 0 : 13);
                }
                const int status = child > 0 ? StatusOf(child) : 2;
                held.unlock();
                reader.join();
                if (status != 0) return status;
                // The parent goes on, and sees the child's write.
                if (GetU64("y") != 7) return 3;
                return SetU64("x", 2) == 0 && GetU64("x") == 2 ? 0 : 4;
              }));
  }
}

// A thread whose write waits behind another program's write lock: the fork
// returns at once; the child reads, and writes once the lock is let go, as
// does the parent's thread.
TEST_P(RegistryForkTest, ForkReturnsWhileAWriteWaitsForAnotherProgramsLock) {
  ASSERT_EQ(0u, SetU64("x", 1));
  EXPECT_EQ(0, Case(GetParam(), [&] {
              // Another program, a plain SQLite one, holds the write lock
              // until told.
              int held[2], release[2];
              if (pipe(held) != 0 || pipe(release) != 0) return 1;
              const pid_t other = fork();
              if (other == 0) {
                alarm(40);  // never outlives a case that failed
                close(release[1]);
                sqlite3* db = nullptr;
                char c = 0;
                if (sqlite3_open(env_.registry().c_str(), &db) != SQLITE_OK) _exit(1);
                sqlite3_busy_timeout(db, 10000);
                if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
                  _exit(2);
                if (write(held[1], "h", 1) != 1 || read(release[0], &c, 1) != 1) _exit(3);
                sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
                sqlite3_close(db);
                _exit(0);
              }
              char h = 0;
              if (other < 0 || read(held[0], &h, 1) != 1) return 2;
              std::atomic<uint32_t> wrote{~0u};
              std::thread writer([&] { wrote = SetU64("w", 5); });
              // Long enough for the write to reach its wait on a loaded
              // machine; a fork before that proves nothing, but fails nothing.
              std::this_thread::sleep_for(std::chrono::milliseconds(300));
              int ready[2], go[2];
              if (pipe(ready) != 0 || pipe(go) != 0) return 3;
              const pid_t child = fork();
              if (child == 0) {
                alarm(40);
                close(go[1]);
                char c = 0;
                if (GetU64("x") != 1) _exit(11);
                if (write(ready[1], "r", 1) != 1 || read(go[0], &c, 1) != 1) _exit(12);
                if (SetU64("y", 7) != 0) _exit(13);
                _exit(GetU64("y") == 7 ? 0 : 14);
              }
              char c = 0;
              if (child < 0 || read(ready[0], &c, 1) != 1) return 4;
              if (write(release[1], "r", 1) != 1 || StatusOf(other) != 0) return 5;
              if (write(go[1], "g", 1) != 1) return 5;
              const int status = StatusOf(child);
              writer.join();
              if (status != 0) return status;
              if (wrote.load() != 0) return 6;
              return GetU64("w") == 5 && GetU64("y") == 7 ? 0 : 7;
            }));
}

INSTANTIATE_TEST_SUITE_P(CacheOnAndOff, RegistryForkTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "CacheOff" : "CacheOn"; });

}  // namespace
