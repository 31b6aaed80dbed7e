// Another account's hold on the shared index of a file root reads and
// writes (its store, or a loaded hive's copy it owns): the account keeps the
// index's write lock and every read mark, and may cut the index every
// 200 ms. Each of root's calls ends within the store's busy time-out (a
// generous bound here: the calls once ran for hours), a lock held is
// reported busy, never a damaged file, and a fork of root does not wait for
// a thread whose read waits on those locks. An index whose header claims
// more regions than a bounded log needs is a damaged file: root maps no
// more than the bound, never grows the account's file, and survives its
// cut.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/os/credentials.h"
#include "platform/os/registry.h"
#include "platform/os/registry_hives.h"
#include "platform/os/registry_store.h"
#include "platform/os/sqlite_guarded_vfs.h"
#include "support/account_child.h"
#include "support/profile_fixture.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uid_t kAccount = 65533;
// A call may wait for the whole busy time-out, and a little past it for the
// step it was in.
constexpr int64_t kCallBoundMs = zb::os::regstore::kBusyTimeoutMs + 40000;

// What the processes of a test share.
struct Shared {
  std::atomic<int> holders_ready{0};
  std::atomic<bool> stop{false};
  struct Call {
    std::atomic<int64_t> ms{-1};
    std::atomic<uint32_t> rc{0};
  } calls[8];
  // Root's mappings of the claiming index at their most, and the steps of
  // a claim's cut.
  std::atomic<int> regions_mapped{-1};
  std::atomic<bool> first_read_done{false};
  std::atomic<bool> cut_done{false};
};

using zbtest::BecomeUser;
using zbtest::ReadX;
using zbtest::StartAs;
using zbtest::WaitChild;
using zbtest::WriteX;

// As `account`: takes the write lock and every read mark of `index`
// (SQLite's lock bytes 120 and 123 to 127), and, when `cut`, cuts the index
// to nothing every 200 ms, until told to stop.
pid_t HoldIndex(Shared* shared, uid_t account, const std::string& index, bool cut) {
  return StartAs(account, [=] {
    alarm(600);
    const int fd = open(index.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return 2;
    for (const auto& [start, length] : {std::pair{120, 1}, std::pair{123, 5}}) {
      struct flock lock = {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      lock.l_start = start;
      lock.l_len = length;
      if (fcntl(fd, F_SETLKW, &lock) != 0) return 3;
    }
    ++shared->holders_ready;
    while (!shared->stop.load()) {
      if (cut && ftruncate(fd, 0) != 0) return 4;
      usleep(200000);
    }
    return 0;
  });
}

// The store `store` of the account in a folder of its own, holding x = 1
// under `key`.
void MakeAccountStore(const std::string& store, const std::string& key) {
  const std::string folder = fs::path(store).parent_path();
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(chown(folder.c_str(), kAccount, kAccount), 0);
  ASSERT_EQ(0, WaitChild(StartAs(kAccount, [&] {
              setenv("SOLMIRA_REGISTRY", store.c_str(), 1);
              const uint32_t rc = WriteX(key, 1);
              zb::os::RegCloseThreadConnections();
              return rc == ERROR_SUCCESS ? 0 : 10;
            })));
}

class RegistryHeldIndexMtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "other accounts' files need root";
    void* at =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(at, MAP_FAILED);
    shared_ = new (at) Shared();
    ASSERT_EQ(chmod(env_.dir().c_str(), 0755), 0);
  }
  void TearDown() override {
    if (shared_ != nullptr) munmap(shared_, sizeof(Shared));
  }

  zbtest::TestEnv env_;
  Shared* shared_ = nullptr;
};

// Every row at once, each call in a child of its own (they would take the
// busy time-out one after the other): a read and a write of root's on each
// file, while the account holds the index's locks, with and without cuts.
TEST_F(RegistryHeldIndexMtTest, EachCallEndsWithinTheBusyTimeOutAndAHeldLockIsBusy) {
  const std::string key = "Held\\Index";
  struct Row {
    const char* name;
    uid_t account;
    std::string file;  // empty: the account's hive, loaded
    bool cut;
    bool writes;  // root writes it too (not another account's own store)
  };
  const std::vector<Row> rows = {
      {"account's store, locks held", kAccount, env_.Path("a/store.db"), false, false},
      {"account's store, locks held, cut every 200 ms", kAccount, env_.Path("b/store.db"), true,
       false},
      {"hive copy, locks held", kAccount, "", false, true},
      {"hive copy, locks held, cut every 200 ms", kAccount - 1, "", true, true},
  };
  std::vector<std::string> keys, sids;
  for (const Row& row : rows) {
    if (!row.file.empty()) {
      MakeAccountStore(row.file, key);
      keys.push_back(key);
      continue;
    }
    const std::string sid = zb::os::UserSid(row.account);
    const std::string home = env_.Path("profiles/" + std::to_string(row.account));
    fs::create_directories(home);
    zbtest::WriteUserHive(env_, home + "/NTUSER.DAT", {{"Software\\Vendor", "x", "user"}});
    ASSERT_EQ(0u, zb::os::RegLoadKey(HKEY_LOCAL_MACHINE, sid, home + "/NTUSER.DAT"));
    keys.push_back(sid + "\\Software\\Vendor");
    ASSERT_EQ(0u, WriteX(keys.back(), 1));
    sids.push_back(sid);
  }
  zb::os::RegCloseThreadConnections();
  std::vector<pid_t> holders, callers;
  std::vector<size_t> caller_at;  // the call slot of each caller
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string file =
        rows[i].file.empty()
            ? env_.registry() + ".hives/" + keys[i].substr(0, keys[i].find('\\')) + ".hive"
            : rows[i].file;
    holders.push_back(HoldIndex(shared_, rows[i].account, file + "-shm", rows[i].cut));
  }
  while (shared_->holders_ready.load() < static_cast<int>(rows.size()) &&
         shared_->stop.load() == false) {
    usleep(1000);
    for (const pid_t pid : holders) ASSERT_EQ(0, waitpid(pid, nullptr, WNOHANG));
  }
  Shared* shared = shared_;
  for (size_t i = 0; i < rows.size(); ++i) {
    for (const bool write : {false, true}) {
      if (write && !rows[i].writes) continue;
      Shared::Call* call = &shared->calls[2 * i + (write ? 1 : 0)];
      const Row row = rows[i];
      const std::string row_key = keys[i];
      caller_at.push_back(2 * i + (write ? 1 : 0));
      callers.push_back(StartAs(0, [=] {
        alarm(static_cast<unsigned>(2 * kCallBoundMs / 1000));  // hung: 128 + SIGALRM
        if (!row.file.empty()) setenv("SOLMIRA_REGISTRY", row.file.c_str(), 1);
        const auto start = Clock::now();
        uint64_t v = 0;
        call->rc = write ? WriteX(row_key, 2) : ReadX(row_key, &v);
        call->ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        return 0;
      }));
    }
  }
  std::vector<int> status(2 * rows.size(), 0);
  for (size_t i = 0; i < callers.size(); ++i) status[caller_at[i]] = WaitChild(callers[i]);
  shared_->stop = true;
  for (const pid_t pid : holders) EXPECT_EQ(0, WaitChild(pid)) << "the account's hold failed";
  for (size_t i = 0; i < rows.size(); ++i) {
    for (const bool write : {false, true}) {
      if (write && !rows[i].writes) continue;
      SCOPED_TRACE(std::string(rows[i].name) + (write ? ", write" : ", read"));
      const size_t at = 2 * i + (write ? 1 : 0);
      const Shared::Call& call = shared_->calls[at];
      EXPECT_EQ(0, status[at]) << "128 + 14: still running after " << 2 * kCallBoundMs << " ms";
      EXPECT_GE(call.ms.load(), 0);
      EXPECT_LT(call.ms.load(), kCallBoundMs);
      // A lock held is busy; a cut may fail a call otherwise, but never
      // as a damaged file.
      if (!rows[i].cut) {
        EXPECT_EQ(ERROR_BUSY, call.rc.load());
      }
      EXPECT_NE(ERROR_BADDB, call.rc.load());
      std::printf("%s: %u after %lld ms\n", rows[i].name, call.rc.load(),
                  static_cast<long long>(call.ms.load()));
    }
  }
  for (const std::string& sid : sids) EXPECT_EQ(0u, zb::os::RegUnLoadKey(HKEY_LOCAL_MACHINE, sid));
}

// A thread of root reads the account's store while the account holds its
// index's locks: SQLite's own retries for them (seconds of pauses inside
// one step) are pauses a fork does not wait for.
TEST_F(RegistryHeldIndexMtTest, AForkDoesNotWaitForAReadThatWaitsOnTheIndexLocks) {
  const std::string store = env_.Path("a/store.db");
  const std::string key = "Held\\Index";
  MakeAccountStore(store, key);
  const pid_t holder = HoldIndex(shared_, kAccount, store + "-shm", false);
  while (shared_->holders_ready.load() < 1) {
    usleep(1000);
    ASSERT_EQ(0, waitpid(holder, nullptr, WNOHANG));
  }
  Shared* shared = shared_;
  const int status = zbtest::RunInChild([&] {
    alarm(300);
    setenv("SOLMIRA_REGISTRY", store.c_str(), 1);
    std::thread reader([&] {
      while (!shared->stop.load()) {
        uint64_t v = 0;
        ReadX(key, &v);
      }
    });
    int result = 0;
    for (int i = 0; i < 5 && result == 0; ++i) {
      usleep(300000);  // the reader well inside its wait
      const auto start = Clock::now();
      const pid_t child = fork();
      if (child == 0) _exit(0);
      const auto took = Clock::now() - start;
      waitpid(child, nullptr, 0);
      if (took > std::chrono::seconds(5)) result = 1;
    }
    shared->stop = true;
    reader.join();
    return result;
  });
  shared_->stop = true;
  EXPECT_EQ(0, WaitChild(holder));
  EXPECT_EQ(0, status) << "1: a fork waited for the reader";
}

// As `account`, once `store` (its own, or a hive copy handed to it) has a
// sound index: makes the index's header claim the frames of `regions` + 1
// regions and grows the file to hold them (sparse). Told so, cuts it to its
// first region, which keeps the claim.
pid_t ClaimRegions(Shared* shared, uid_t account, const std::string& store, uint32_t regions) {
  return StartAs(account, [=] {
    alarm(600);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return 2;
    // Frames in the log, which stays with its index when the account closes.
    int persist = 1;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    if (sqlite3_exec(db, "UPDATE keys SET mtime=mtime", nullptr, nullptr, nullptr) != SQLITE_OK)
      return 8;
    const std::string index = store + "-shm";
    const int fd = open(index.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return 3;
    constexpr size_t kRegion = 32768;
    void* at = mmap(nullptr, kRegion, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (at == MAP_FAILED) return 4;
    uint32_t h[12];
    std::memcpy(h, at, sizeof h);
    auto* bytes = reinterpret_cast<unsigned char*>(h);
    if (h[0] != 3007000 || bytes[12] != 1 || bytes[13] != 0) return 5;  // little-endian only
    h[2] += 1;                                                          // a change
    h[4] = 4062 + (regions - 1) * 4096 + 1;  // the last frame, in region `regions`
    uint32_t s1 = 0, s2 = 0;
    for (int i = 0; i < 10; i += 2) {
      s1 += h[i] + s2;
      s2 += h[i + 1] + s1;
    }
    h[10] = s1;
    h[11] = s2;
    std::memcpy(static_cast<char*>(at) + 48, h, sizeof h);
    std::memcpy(at, h, sizeof h);
    munmap(at, kRegion);
    sqlite3_close(db);
    // As a live user of the index does, so the next opener keeps it as it
    // is (SQLite's lock byte 128, taken once nothing else closes the file).
    struct flock live = {};
    live.l_type = F_RDLCK;
    live.l_whence = SEEK_SET;
    live.l_start = 128;
    live.l_len = 1;
    if (fcntl(fd, F_SETLK, &live) != 0) return 9;
    if (ftruncate(fd, static_cast<off_t>((regions + 1) * kRegion)) != 0) return 6;
    ++shared->holders_ready;
    while (!shared->stop.load() && !shared->first_read_done.load()) usleep(1000);
    if (ftruncate(fd, kRegion) != 0) return 7;
    shared->cut_done = true;
    while (!shared->stop.load()) usleep(1000);
    return 0;
  });
}

// The mappings of this process of the file `path`.
int MappingsOf(const std::string& path) {
  FILE* maps = std::fopen("/proc/self/maps", "r");
  if (maps == nullptr) return -1;
  int n = 0;
  char line[4096];
  while (std::fgets(line, sizeof line, maps) != nullptr)
    n += std::strstr(line, path.c_str()) != nullptr;
  std::fclose(maps);
  return n;
}

// Another account's index claims more regions than any log within the
// bounds needs, past the guard's table too: root's read fails as a damaged
// file with no more than the bound mapped, and when the account then cuts
// the index under the regions it claimed, root lives on, its call failing.
TEST_F(RegistryHeldIndexMtTest, AnIndexClaimingRegionsPastTheBoundIsDamagedAndItsCutIsSurvived) {
  const std::string key = "Held\\Index";
  struct Row {
    const char* name;
    bool hive;
    uint32_t regions;
  };
  const Row rows[] = {
      {"account's store, 40 regions", false, 40},
      {"account's store, 17,000 regions (past the guard's table)", false, 17000},
      {"hive copy, 17,000 regions (past the guard's table)", true, 17000},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    new (shared_) Shared();
    std::string store = env_.Path("s" + std::to_string(++n) + "/store.db"), read_key = key;
    std::string sid;
    if (row.hive) {
      sid = zb::os::UserSid(kAccount);
      const std::string home = env_.Path("profiles/user");
      fs::create_directories(home);
      zbtest::WriteUserHive(env_, home + "/NTUSER.DAT", {{"Software\\Vendor", "x", "user"}});
      ASSERT_EQ(0u, zb::os::RegLoadKey(HKEY_LOCAL_MACHINE, sid, home + "/NTUSER.DAT"));
      read_key = sid + "\\Software\\Vendor";
      ASSERT_EQ(0u, WriteX(read_key, 1));
      zb::os::RegCloseThreadConnections();
      store = env_.registry() + ".hives/" + sid + ".hive";
    } else {
      MakeAccountStore(store, key);
    }
    const pid_t account = ClaimRegions(shared_, kAccount, store, row.regions);
    while (shared_->holders_ready.load() < 1) {
      usleep(1000);
      ASSERT_EQ(0, waitpid(account, nullptr, WNOHANG)) << "the account's claim failed";
    }
    Shared* shared = shared_;
    const pid_t root = StartAs(0, [&] {
      alarm(300);
      if (!row.hive) setenv("SOLMIRA_REGISTRY", store.c_str(), 1);
      // Each read goes to the file (an answer kept in memory would spare
      // the second one the index).
      setenv("SOLMIRA_REGISTRY_CACHE", "0", 1);
      uint64_t v = 0;
      shared->calls[0].rc = ReadX(read_key, &v);
      shared->regions_mapped = MappingsOf(store + "-shm");
      shared->first_read_done = true;
      while (!shared->cut_done.load()) usleep(1000);
      shared->calls[1].rc = ReadX(read_key, &v);
      return 0;
    });
    const int status = WaitChild(root);
    shared_->stop = true;
    EXPECT_EQ(0, WaitChild(account));
    EXPECT_EQ(0, status) << "128 + 7: SIGBUS";
    EXPECT_EQ(ERROR_BADDB, shared_->calls[0].rc.load());
    EXPECT_LE(shared_->regions_mapped.load(), zb::os::kMaxGuardedIndexRegions) << "regions mapped";
    EXPECT_EQ(ERROR_BADDB, shared_->calls[1].rc.load()) << "after the cut";
    if (row.hive) {
      EXPECT_EQ(0u, zb::os::RegUnLoadKey(HKEY_LOCAL_MACHINE, sid));
    }
  }
}

// Root writes and reads a loaded hive while its account, again and again,
// makes the copy's index header claim a random number of frames, past any
// bound (with its checksum, so SQLite takes it; a rollback of root's restores
// such a header too): root lives on, and never maps or grows the account's
// index past the bound.
TEST_F(RegistryHeldIndexMtTest, AHeaderFlippedDuringRootsWritesNeverGrowsTheIndex) {
  const std::string sid = zb::os::UserSid(kAccount);
  const std::string home = env_.Path("profiles/user");
  fs::create_directories(home);
  zbtest::WriteUserHive(env_, home + "/NTUSER.DAT", {{"Software\\Vendor", "x", "user"}});
  ASSERT_EQ(0u, zb::os::RegLoadKey(HKEY_LOCAL_MACHINE, sid, home + "/NTUSER.DAT"));
  const std::string key = sid + "\\Software\\Vendor";
  ASSERT_EQ(0u, WriteX(key, 1));
  zb::os::RegCloseThreadConnections();
  const std::string index = env_.registry() + ".hives/" + sid + ".hive-shm";
  Shared* shared = shared_;
  const pid_t account = StartAs(kAccount, [&] {
    alarm(300);
    const int fd = open(index.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return 2;
    uint32_t seed = 12345;
    while (!shared->stop.load()) {
      uint32_t h[12];
      if (pread(fd, h, sizeof h, 0) == static_cast<ssize_t>(sizeof h) && h[0] == 3007000) {
        seed = seed * 1103515245u + 12345u;
        h[2] += 1;
        h[4] = 200000 + seed % 80000000;  // frames of 48 to 19,500 regions
        uint32_t s1 = 0, s2 = 0;
        for (int i = 0; i < 10; i += 2) {
          s1 += h[i] + s2;
          s2 += h[i + 1] + s1;
        }
        h[10] = s1;
        h[11] = s2;
        if (pwrite(fd, h, sizeof h, 48) < 0 || pwrite(fd, h, sizeof h, 0) < 0) return 3;
      }
      usleep(500);
    }
    return 0;
  });
  const pid_t root = StartAs(0, [&] {
    alarm(300);
    const auto end = Clock::now() + std::chrono::milliseconds(1500);
    int most = 0;
    for (uint64_t v = 2; Clock::now() < end; ++v) {
      uint64_t got = 0;
      // Calls may fail (the claim is a damaged index, a header that keeps
      // changing a busy one): root must only live on.
      WriteX(key, v);
      ReadX(key, &got);
      most = std::max(most, MappingsOf(index));
    }
    shared->regions_mapped = most;
    return 0;
  });
  const int status = WaitChild(root);
  shared_->stop = true;
  EXPECT_EQ(0, WaitChild(account));
  EXPECT_EQ(0, status) << "128 + 7: SIGBUS";
  EXPECT_LE(shared_->regions_mapped.load(), zb::os::kMaxGuardedIndexRegions) << "regions mapped";
  struct stat st;
  ASSERT_EQ(0, stat(index.c_str(), &st));
  EXPECT_LE(st.st_size, int64_t{zb::os::kMaxGuardedIndexRegions} * 32768) << "the index grew";
  EXPECT_EQ(0u, zb::os::RegUnLoadKey(HKEY_LOCAL_MACHINE, sid));
}

}  // namespace
