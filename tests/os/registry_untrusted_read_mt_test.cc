// Reading files other accounts write, under the loads those accounts put on
// them: root, the file's account and a stranger read a value that exists in
// root's store, in an account's store and in a loaded user hive's copy,
// while the file's account leaves it alone, writes every 20 ms, checkpoints
// its log, restores its store's folder, or cuts its shared index to
// nothing. Under the ordinary loads every read of the existing value must
// succeed with a value no older than the last write that returned before
// the read began. No reader may die of a signal under any load; while the
// account cuts the index under it, a call may fail or (the account owns
// what its file says) answer otherwise, but calls go on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/credentials.h"
#include "platform/os/registry.h"
#include "platform/os/registry_hives.h"
#include "support/account_child.h"
#include "support/profile_fixture.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uid_t kAccount = 65533;
constexpr uid_t kStranger = 65534;
constexpr auto kReadFor = std::chrono::milliseconds(700);

enum class File { kRootStore, kAccountStore, kHiveCopy };
enum class Load { kIdle, kWrites, kCheckpoints, kRestores, kIndexCut };

// What the processes of a row share: the last value whose write returned,
// and the reader's counts.
struct Shared {
  std::atomic<uint64_t> written{0};
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> reads{0};
  std::atomic<uint64_t> failed{0};
  std::atomic<uint64_t> stale{0};
  std::atomic<uint32_t> last_error{0};
  std::atomic<bool> load_done{false};
};

using zbtest::BecomeUser;
using zbtest::ReadX;
using zbtest::StartAs;
using zbtest::WaitChild;
using zbtest::WriteX;

struct Row {
  const char* name;
  File file;
  uid_t reader;
  Load load;
};

class RegistryUntrustedReadMtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "other accounts' files need root";
    void* at =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(at, MAP_FAILED);
    shared_ = new (at) Shared();
  }
  void TearDown() override {
    if (shared_ != nullptr) munmap(shared_, sizeof(Shared));
  }

  // Runs one row in a fresh test folder.
  void RunRow(const Row& row);

  Shared* shared_ = nullptr;
};

void RegistryUntrustedReadMtTest::RunRow(const Row& row) {
  zbtest::TestEnv env;
  new (shared_) Shared();
  ASSERT_EQ(chmod(env.dir().c_str(), 0755), 0);
  const uid_t owner = row.file == File::kRootStore ? 0 : kAccount;
  const std::string sid = zb::os::UserSid(kAccount);
  // A store lives in a folder of its owner's, which a restore exchanges
  // whole with a restored one beside it.
  const std::string live = env.Path("live"), store = live + "/store.db";
  std::string key = "Untrusted\\Read", file = store;
  if (row.file == File::kHiveCopy) {
    const std::string home = env.Path("profiles/user");
    fs::create_directories(home);
    zbtest::WriteUserHive(env, home + "/NTUSER.DAT", {{"Software\\Vendor", "Who", "user"}});
    ASSERT_EQ(0u, zb::os::RegLoadKey(HKEY_LOCAL_MACHINE, sid, home + "/NTUSER.DAT"));
    key = sid + "\\Software\\Vendor";
    file = env.registry() + ".hives/" + sid + ".hive";
  } else {
    ASSERT_EQ(mkdir(live.c_str(), 0755), 0);
    ASSERT_EQ(chown(live.c_str(), owner, owner), 0);
    ASSERT_EQ(chown(env.dir().c_str(), owner, owner), 0);
    env.SetEnv("SOLMIRA_REGISTRY", store);
  }
  // The value exists before any reader starts.
  ASSERT_EQ(0, WaitChild(StartAs(owner, [&] {
              const uint32_t rc = WriteX(key, 1);
              zb::os::RegCloseThreadConnections();
              return rc == ERROR_SUCCESS ? 0 : 10;
            })));
  shared_->written = 1;
  Shared* shared = shared_;

  // The owner's load.
  std::vector<pid_t> load;
  const auto until_stopped = [shared](auto&& step) {
    while (!shared->stop.load()) {
      if (!step()) return 1;
    }
    return 0;
  };
  if (row.load == Load::kWrites || row.load == Load::kCheckpoints) {
    load.push_back(StartAs(owner, [&] {
      uint64_t v = 1;
      return until_stopped([&] {
        if (WriteX(key, v + 1) != ERROR_SUCCESS) return false;
        shared->written = ++v;
        usleep(20000);
        return true;
      });
    }));
  }
  if (row.load == Load::kCheckpoints) {
    // A plain SQLite program of the owner's, checkpointing all the time.
    load.push_back(StartAs(owner, [&] {
      sqlite3* db = nullptr;
      if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return 2;
      sqlite3_busy_timeout(db, 5000);
      const int rc = until_stopped([&] {
        sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
        usleep(5000);
        return true;
      });
      sqlite3_close(db);
      return rc;
    }));
  }
  if (row.load == Load::kRestores) {
    // The owner brings back a newer copy of the whole folder, again and
    // again: built beside, then exchanged with the live one in one step.
    load.push_back(StartAs(owner, [&] {
      const std::string next = env.Path("next");
      uint64_t v = 1;
      return until_stopped([&] {
        std::error_code ec;
        fs::remove_all(next, ec);
        if (mkdir(next.c_str(), 0755) != 0) return false;
        setenv("SOLMIRA_REGISTRY", (next + "/store.db").c_str(), 1);
        const uint32_t rc = WriteX(key, v + 1);
        zb::os::RegCloseThreadConnections();
        if (rc != ERROR_SUCCESS) return false;
        if (renameat2(AT_FDCWD, next.c_str(), AT_FDCWD, live.c_str(), RENAME_EXCHANGE) != 0)
          return false;
        // Reads answered from memory learn of a folder exchanged on the way
        // within 50 us: what a read must see counts from then.
        usleep(100);
        shared->written = ++v;
        usleep(50000);
        return true;
      });
    }));
  }
  if (row.load == Load::kIndexCut) {
    // The owner's right over its own file.
    const std::string index = file + "-shm";
    load.push_back(StartAs(owner, [&] {
      return until_stopped([&] {
        truncate(index.c_str(), 0);
        usleep(200);
        return true;
      });
    }));
  }

  const pid_t reader = StartAs(row.reader, [&] {
    const auto end = Clock::now() + kReadFor;
    while (Clock::now() < end) {
      const uint64_t before = shared->written.load();
      uint64_t v = 0;
      const uint32_t rc = ReadX(key, &v);
      ++shared->reads;
      if (rc != ERROR_SUCCESS) {
        ++shared->failed;
        shared->last_error = rc;
      } else if (v < before) {
        ++shared->stale;
      }
    }
    return 0;
  });
  const int read_status = WaitChild(reader);
  shared_->stop = true;
  for (const pid_t pid : load) EXPECT_EQ(0, WaitChild(pid)) << "the owner's load failed";
  EXPECT_EQ(0, read_status) << "128 + 7: SIGBUS";
  EXPECT_GT(shared_->reads.load(), 0u);
  if (row.load == Load::kIndexCut) {
    EXPECT_LT(shared_->failed.load() + shared_->stale.load(), shared_->reads.load())
        << shared_->failed.load() << " failed (last error " << shared_->last_error.load() << "), "
        << shared_->stale.load() << " otherwise";
  } else {
    EXPECT_EQ(0u, shared_->failed.load()) << "last error " << shared_->last_error.load() << " of "
                                          << shared_->reads.load() << " reads";
    EXPECT_EQ(0u, shared_->stale.load()) << "of " << shared_->reads.load() << " reads";
  }
  if (row.file == File::kHiveCopy) {
    zb::os::RegCloseThreadConnections();
    EXPECT_EQ(0u, zb::os::RegUnLoadKey(HKEY_LOCAL_MACHINE, sid));
  }
}

TEST_F(RegistryUntrustedReadMtTest, ExistingValuesReadUnderEveryLoadItsAccountPuts) {
  const Row rows[] = {
      {"root's store, root reads, idle", File::kRootStore, 0, Load::kIdle},
      {"root's store, root reads, writes", File::kRootStore, 0, Load::kWrites},
      {"root's store, account reads, writes", File::kRootStore, kAccount, Load::kWrites},
      {"root's store, stranger reads, writes", File::kRootStore, kStranger, Load::kWrites},
      {"root's store, stranger reads, checkpoints", File::kRootStore, kStranger,
       Load::kCheckpoints},
      {"root's store, root reads, restores", File::kRootStore, 0, Load::kRestores},
      {"root's store, stranger reads, restores", File::kRootStore, kStranger, Load::kRestores},
      {"account's store, root reads, idle", File::kAccountStore, 0, Load::kIdle},
      {"account's store, root reads, writes", File::kAccountStore, 0, Load::kWrites},
      {"account's store, account reads, writes", File::kAccountStore, kAccount, Load::kWrites},
      {"account's store, stranger reads, writes", File::kAccountStore, kStranger, Load::kWrites},
      {"account's store, root reads, checkpoints", File::kAccountStore, 0, Load::kCheckpoints},
      {"account's store, stranger reads, checkpoints", File::kAccountStore, kStranger,
       Load::kCheckpoints},
      {"account's store, root reads, restores", File::kAccountStore, 0, Load::kRestores},
      {"account's store, stranger reads, restores", File::kAccountStore, kStranger,
       Load::kRestores},
      {"account's store, root reads, index cut", File::kAccountStore, 0, Load::kIndexCut},
      {"account's store, stranger reads, index cut", File::kAccountStore, kStranger,
       Load::kIndexCut},
      {"hive copy, root reads, idle", File::kHiveCopy, 0, Load::kIdle},
      {"hive copy, root reads, writes", File::kHiveCopy, 0, Load::kWrites},
      {"hive copy, account reads, writes", File::kHiveCopy, kAccount, Load::kWrites},
      {"hive copy, root reads, checkpoints", File::kHiveCopy, 0, Load::kCheckpoints},
      {"hive copy, root reads, index cut", File::kHiveCopy, 0, Load::kIndexCut},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunRow(row);
  }
}

// Root sets and reads a value of a loaded hive in a loop while the hive's
// account cuts its copy's shared index to nothing, again and again: root
// never dies of it (SIGBUS), and once the account stops, the hive serves as
// before.
TEST_F(RegistryUntrustedReadMtTest, RootWritesAndReadsALoadedHiveWhileItsAccountCutsTheIndex) {
  zbtest::TestEnv env;
  ASSERT_EQ(chmod(env.dir().c_str(), 0755), 0);
  const std::string sid = zb::os::UserSid(kAccount);
  const std::string home = env.Path("profiles/user");
  fs::create_directories(home);
  zbtest::WriteUserHive(env, home + "/NTUSER.DAT", {{"Software\\Vendor", "Who", "user"}});
  ASSERT_EQ(0u, zb::os::RegLoadKey(HKEY_LOCAL_MACHINE, sid, home + "/NTUSER.DAT"));
  const std::string key = sid + "\\Software\\Vendor";
  const std::string index = env.registry() + ".hives/" + sid + ".hive-shm";
  Shared* shared = shared_;
  std::atomic<bool>& cut_done = shared->load_done;
  const pid_t cutter = StartAs(kAccount, [&] {
    while (!shared->stop.load()) {
      truncate(index.c_str(), 0);
      usleep(1000);
    }
    cut_done = true;
    return 0;
  });
  const pid_t root = StartAs(0, [&] {
    const auto end = Clock::now() + std::chrono::milliseconds(1500);
    uint64_t v = 1;
    for (; Clock::now() < end; ++v) {
      const uint32_t set = WriteX(key, v);
      uint64_t got = 0;
      const uint32_t rc = ReadX(key, &got);
      ++shared->reads;
      if (set != ERROR_SUCCESS || rc != ERROR_SUCCESS) {
        ++shared->failed;
        shared->last_error = set != ERROR_SUCCESS ? set : rc;
      } else if (got != v) {
        ++shared->stale;
      }
    }
    // Once the account stops, the hive serves as before.
    shared->stop = true;
    while (!cut_done.load()) usleep(1000);
    uint64_t got = 0;
    if (WriteX(key, v) != ERROR_SUCCESS || ReadX(key, &got) != ERROR_SUCCESS) return 20;
    return got == v ? 0 : 21;
  });
  const int status = WaitChild(root);
  shared_->stop = true;
  EXPECT_EQ(0, WaitChild(cutter));
  EXPECT_EQ(0, status) << "128 + 7: SIGBUS; 20, 21: the hive failed after the cuts";
  EXPECT_GT(shared_->reads.load(), 0u);
  // What the calls met on the way, for the record: a call that met a cut may
  // fail, or answer what the cut left of the account's file.
  RecordProperty("calls", static_cast<int>(shared_->reads.load()));
  RecordProperty("failed", static_cast<int>(shared_->failed.load()));
  RecordProperty("answered_otherwise", static_cast<int>(shared_->stale.load()));
  zb::os::RegCloseThreadConnections();
  EXPECT_EQ(0u, zb::os::RegUnLoadKey(HKEY_LOCAL_MACHINE, sid));
}

// The store's log and index removed by hand, then another process writes:
// a reader that had the store open answers the new value at once, not
// after its next periodic look.
TEST_F(RegistryUntrustedReadMtTest, ARemovedIndexIsFoundBeforeTheNextAnswer) {
  for (const bool cache_off : {true, false}) {
    SCOPED_TRACE(cache_off ? "cache off" : "cache on");
    zbtest::TestEnv env;
    const std::string key = "Removed\\Index";
    ASSERT_EQ(ERROR_SUCCESS, WriteX(key, 1));
    zb::os::RegCloseThreadConnections();
    int asked[2], told[2];
    ASSERT_EQ(pipe(asked), 0);
    ASSERT_EQ(pipe(told), 0);
    const pid_t reader = StartAs(0, [&] {
      if (cache_off) setenv("SOLMIRA_REGISTRY_CACHE", "0", 1);
      uint64_t v = 0;
      for (int i = 0; i < 20; ++i) {
        if (ReadX(key, &v) != ERROR_SUCCESS || v != 1) return 1;
      }
      char c = 'r';
      if (write(told[1], &c, 1) != 1 || read(asked[0], &c, 1) != 1) return 2;
      // Right after the write returned.
      if (ReadX(key, &v) != ERROR_SUCCESS) return 3;
      return v == 2 ? 0 : 4;
    });
    char c = 0;
    ASSERT_EQ(read(told[0], &c, 1), 1);
    // Everything in the file first, so the removal loses nothing.
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(env.registry().c_str(), &db));
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    ASSERT_EQ(0, unlink((env.registry() + "-wal").c_str()));
    ASSERT_EQ(0, unlink((env.registry() + "-shm").c_str()));
    // The plain handle keeps the removed index too; it closes without a
    // checkpoint of the removed log.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_close(db);
    ASSERT_EQ(0, WaitChild(StartAs(0, [&] { return WriteX(key, 2) == ERROR_SUCCESS ? 0 : 1; })));
    ASSERT_EQ(write(asked[1], &c, 1), 1);
    EXPECT_EQ(0, WaitChild(reader)) << "4: the old value after the write returned";
    for (const int fd : {asked[0], asked[1], told[0], told[1]}) close(fd);
  }
}

}  // namespace
