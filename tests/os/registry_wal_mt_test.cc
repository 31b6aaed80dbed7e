// The store's write-ahead log under writers and readers that never pause:
// it stays bounded while they run and is small again once they end.
//
// ZB_WAL_LOAD="processes threads seconds" runs a heavier load than the
// default (for measuring; the figure is printed).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/registry.h"
#include "support/object_holder.h"
#include "support/test_env.h"

namespace {

constexpr int64_t kMaxWalBytes = 64 << 20;
// What the last closer may leave.
constexpr int64_t kSmallWalBytes = 4 << 20;

struct Load {
  int processes = 4;
  int writers = 3;  // per process; each process also runs as many readers
  double seconds = 3;
};

Load LoadFromEnv() {
  Load load;
  if (const char* text = std::getenv("ZB_WAL_LOAD")) {
    std::sscanf(text, "%d %d %lf", &load.processes, &load.writers, &load.seconds);
  }
  return load;
}

int64_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// One process: writers rewrite their values, readers read without a pause.
int RunProcess(int p, const Load& load) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(load.seconds);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < load.writers; ++t) {
    threads.emplace_back([&, t] {
      const std::string data(600, static_cast<char>('a' + t));
      const std::string path = "Wal\\P" + std::to_string(p) + "\\T" + std::to_string(t);
      for (uint32_t i = 0; std::chrono::steady_clock::now() < until; ++i) {
        const std::string name = "v" + std::to_string(i % 64);
        if (zb::os::RegSetPathValue(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS, name, REG_BINARY,
                                    data.data(), static_cast<uint32_t>(data.size()),
                                    nullptr) != ERROR_SUCCESS)
          failures.fetch_add(1);
      }
      zb::os::RegCloseThreadConnections();
    });
    threads.emplace_back([&, t] {
      char buf[1024];
      const std::string path = "Wal\\P" + std::to_string(p) + "\\T" + std::to_string(t);
      for (uint32_t i = 0; std::chrono::steady_clock::now() < until; ++i) {
        uint32_t size = sizeof(buf);
        const uint32_t rc =
            zb::os::RegQueryPathValue(HKEY_LOCAL_MACHINE, path, KEY_READ,
                                      "v" + std::to_string(i % 64), nullptr, buf, &size, nullptr);
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) failures.fetch_add(1);
      }
      zb::os::RegCloseThreadConnections();
    });
  }
  for (std::thread& t : threads) t.join();
  return failures.load() == 0 ? 0 : 1;
}

TEST(RegistryWalTest, LogStaysBoundedUnderReadersThatNeverPause) {
  zbtest::TestEnv env;
  const Load load = LoadFromEnv();
  // The store exists before the load starts.
  ASSERT_EQ(zb::os::RegSetPathValue(HKEY_LOCAL_MACHINE, "Wal", KEY_ALL_ACCESS, "made", REG_DWORD,
                                    "\1\0\0\0", 4, nullptr),
            ERROR_SUCCESS);
  zb::os::RegCloseThreadConnections();

  std::vector<pid_t> children;
  for (int p = 0; p < load.processes; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(RunProcess(p, load));
    children.push_back(pid);
  }
  const std::string wal = env.registry() + "-wal";
  int64_t peak = 0;
  size_t running = children.size();
  while (running > 0) {
    peak = std::max(peak, FileSize(wal));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    running = 0;
    for (pid_t& pid : children) {
      int status = 0;
      if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a store call failed";
        pid = 0;
      }
      running += pid > 0 ? 1 : 0;
    }
  }
  // Only a connection that may write empties the log when it closes last,
  // and processes that close at the same moment can each see the other still
  // open: whoever writes and closes last afterwards empties it. One short
  // write here is that last closer.
  ASSERT_EQ(zb::os::RegSetPathValue(HKEY_LOCAL_MACHINE, "Wal", KEY_ALL_ACCESS, "made", REG_DWORD,
                                    "\2\0\0\0", 4, nullptr),
            ERROR_SUCCESS);
  zb::os::RegCloseThreadConnections();
  const int64_t after = FileSize(wal);
  std::printf("WAL peak %.1f MB, after the load %.1f MB, store %.1f MB\n", peak / 1048576.0,
              after / 1048576.0, FileSize(env.registry()) / 1048576.0);
  EXPECT_LE(peak, kMaxWalBytes);
  EXPECT_LE(after, kSmallWalBytes);
}

// Another program holds the checkpoint for a long time (a slow copy, a
// descheduled process): no commit can empty the log meanwhile. Writers past
// the hold mark wait for it instead of making the log grow for as long as
// it lasts. The marks count bytes: a store of large pages (one another
// program made) stays as far below the bound at which others judge its log
// damaged.
TEST(RegistryWalTest, WritersWaitForASlowCheckpointInsteadOfGrowingTheLog) {
  for (const int page_size : {0, 16384}) {
    SCOPED_TRACE(page_size == 0 ? "the store's own pages" : "16 KiB pages");
    zbtest::TestEnv env;
    if (page_size != 0) {
      sqlite3* db = nullptr;
      ASSERT_EQ(SQLITE_OK, sqlite3_open(env.registry().c_str(), &db));
      const std::string sql =
          "PRAGMA page_size=" + std::to_string(page_size) + "; PRAGMA journal_mode=WAL;";
      EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr));
      sqlite3_close(db);
    }
    ASSERT_EQ(zb::os::RegSetPathValue(HKEY_LOCAL_MACHINE, "Wal", KEY_ALL_ACCESS, "made", REG_DWORD,
                                      "\1\0\0\0", 4, nullptr),
              ERROR_SUCCESS);
    const std::string shm = env.registry() + "-shm";
    // The checkpoint's lock byte in the index (SQLite's unix locking).
    zbtest::ObjectHolder checkpointer(0, [&] {
      const int fd = open(shm.c_str(), O_RDWR);
      struct flock lock = {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      lock.l_start = 121;
      lock.l_len = 1;
      return fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0;
    });
    ASSERT_TRUE(checkpointer.ready());
    std::atomic<bool> held{true};
    std::thread releaser([&] {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      held = false;
      checkpointer.LetGo();
    });
    const std::string data(600, 'w');
    const std::string wal = env.registry() + "-wal";
    int64_t peak = 0;
    uint32_t failed = 0;
    for (uint32_t i = 0; held || i < 1000; ++i) {
      if (zb::os::RegSetPathValue(HKEY_LOCAL_MACHINE, "Wal\\Slow", KEY_ALL_ACCESS,
                                  "v" + std::to_string(i % 512), REG_BINARY, data.data(),
                                  static_cast<uint32_t>(data.size()), nullptr) != ERROR_SUCCESS)
        ++failed;
      peak = std::max(peak, FileSize(wal));
    }
    releaser.join();
    zb::os::RegCloseThreadConnections();
    std::printf("WAL peak %.1f MB\n", peak / 1048576.0);
    EXPECT_EQ(failed, 0u);
    // The hold mark and one commit past it.
    EXPECT_LE(peak, int64_t{40} << 20);
  }
}

}  // namespace
