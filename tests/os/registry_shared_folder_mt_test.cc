// Root's store in a folder every account may write (root's own, sticky, as
// /tmp is) while nobody has it open: another account plants a log of his own
// frames and an index beside it, keeps both open and cuts the index again and
// again while root reads and writes. Root never answers his value, never
// copies it into its file, and never dies of his cuts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/os/registry.h"
#include "support/piped_child.h"
#include "support/store_dump.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kStranger = 65534;
constexpr uint64_t kHisValue = 666;
const char* const kKey = "Shared\\Folder";

uint32_t WriteU64(const char* name, uint64_t v) {
  return zb::os::RegSetPathValue(HKEY_LOCAL_MACHINE, kKey, KEY_ALL_ACCESS, name, REG_QWORD, &v,
                                 sizeof(v), nullptr);
}

uint32_t ReadU64(const char* name, uint64_t* v) {
  uint32_t size = sizeof(*v);
  return zb::os::RegQueryPathValue(HKEY_LOCAL_MACHINE, kKey, KEY_READ, name, nullptr, v, &size,
                                   nullptr);
}

// Makes `path` (new, O_EXCL) holding `bytes`; its descriptor, or -1.
int Plant(const std::string& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return -1;
  return fd;
}

TEST(RegistrySharedFolderMtTest, AnotherAccountsLogAndIndexBesideRootsStoreAreNeverUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "another account's files need root";
  struct Row {
    const char* what;
    bool cuts;  // he cuts his index while root works
  };
  const Row rows[] = {{"planted, held open", false}, {"planted, held open, index cut", true}};
  auto* stop = static_cast<std::atomic<bool>*>(mmap(nullptr, sizeof(std::atomic<bool>),
                                                    PROT_READ | PROT_WRITE,
                                                    MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(stop, MAP_FAILED);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    new (stop) std::atomic<bool>(false);
    zbtest::TestEnv env;
    ASSERT_EQ(chmod(env.dir().c_str(), 0755), 0);
    const std::string shared = env.Path("shared"), his = env.Path("his");
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(mkdir(his.c_str(), 0755), 0);
    ASSERT_EQ(chown(his.c_str(), kStranger, kStranger), 0);
    const std::string store = shared + "/store.db";
    env.SetEnv("SOLMIRA_REGISTRY", store);
    ASSERT_EQ(WriteU64("x", 1), 0u);
    ASSERT_EQ(WriteU64("y", 1), 0u);
    // Quiet: a plain program closed last, taking the log and index away.
    zb::os::RegCloseThreadConnections();
    {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
      EXPECT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr),
                SQLITE_OK);
      sqlite3_close(db);
    }
    ASSERT_FALSE(fs::exists(store + "-wal"));
    ASSERT_FALSE(fs::exists(store + "-shm"));

    // He copies root's file, commits his value in the copy's log, plants
    // that log and its index beside root's file and keeps both open.
    zbtest::PipedChild him;
    ASSERT_TRUE(him.Start(kStranger, [&](zbtest::PipedChild& me) {
      const std::string copy = his + "/copy.db";
      std::error_code ec;
      if (!fs::copy_file(store, copy, ec)) return 1;
      sqlite3* db = nullptr;
      if (sqlite3_open(copy.c_str(), &db) != SQLITE_OK) return 2;
      const std::string forge =
          "PRAGMA wal_autocheckpoint=0; UPDATE vals SET data=x'9a02000000000000' WHERE fold='X'";
      if (sqlite3_exec(db, forge.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return 3;
      const int log = Plant(store + "-wal", zbtest::ReadWholeFile(copy + "-wal"));
      const int index = Plant(store + "-shm", zbtest::ReadWholeFile(copy + "-shm"));
      if (log < 0 || index < 0) return 4;
      if (!me.Tell('p')) return 5;
      while (!stop->load()) {
        if (!row.cuts) {
          usleep(1000);
          continue;
        }
        if (ftruncate(index, 0) != 0) return 6;
        usleep(200);
        if (ftruncate(index, 32768) != 0) return 7;
        usleep(200);
      }
      return 0;
    }));
    char planted = 0;
    ASSERT_TRUE(him.Heard(&planted));

    // Root reads and writes in a child of its own, which a cut could kill.
    const int status = zbtest::RunInChild([&] {
      int his_value = 0;
      for (uint64_t i = 2; i < 300; ++i) {
        uint64_t x = 0;
        if (ReadU64("x", &x) == 0 && x == kHisValue) ++his_value;
        if (WriteU64("y", i) != 0) return 20;
        if (i % 50 == 0) zb::os::RegCloseThreadConnections();
      }
      zb::os::RegCloseThreadConnections();
      return his_value == 0 ? 0 : 21;
    });
    stop->store(true);
    EXPECT_EQ(him.Wait() >> 8, 0);
    EXPECT_EQ(status, 0) << "21: root answered his value; over 128: root died of a signal";
    // Root's closes copied nothing of his into root's file, and what root
    // wrote stands.
    EXPECT_EQ(zbtest::ValueInStoreFile(store, "X"), 1u) << "his value was copied into root's file";
    uint64_t y = 0;
    EXPECT_EQ(ReadU64("y", &y), 0u);
    EXPECT_EQ(y, 299u);
    zb::os::RegCloseThreadConnections();
  }
  munmap(stop, sizeof(std::atomic<bool>));
}

}  // namespace
