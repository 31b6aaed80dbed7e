// A rollback journal left hot by a writer killed in the middle of its
// transaction: a read by one who may write the store plays it back, as his
// next write would, and answers the committed value, whether his connection
// was opened before the writer died or after; one who may not write the
// store is refused (5), as his write would be, and the journal stays.
#include <signal.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/os/registry.h"
#include "platform/os/winerror.h"
#include "support/account_child.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

constexpr char kKey[] = "HotJournal";

// The store in rollback mode, holding x = 1, and no connection of this
// process on it.
void RollbackStoreWithOne(const zbtest::TestEnv& env) {
  ASSERT_EQ(zbtest::RunInChild([] { return zbtest::WriteX(kKey, 1) == ERROR_SUCCESS ? 0 : 1; }), 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(env.registry().c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  ASSERT_FALSE(fs::exists(env.registry() + "-wal"));
}

// A writer that sets x = 2, its pages already in the file, and is killed
// before it commits.
void KilledWriter(const zbtest::TestEnv& env) {
  const int status = zbtest::RunInChild([&] {
    sqlite3* db = nullptr;
    if (sqlite3_open(env.registry().c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db, "BEGIN; UPDATE vals SET data=x'0200000000000000' WHERE fold='X'", nullptr,
                     nullptr, nullptr) != SQLITE_OK ||
        sqlite3_db_cacheflush(db) != SQLITE_OK)
      return 1;
    raise(SIGKILL);
    return 2;
  });
  ASSERT_EQ(status, 128 + SIGKILL);
  ASSERT_GT(fs::file_size(env.registry() + "-journal"), 0u);
}

TEST(RegistryHotJournalTest, AReadDoesWhatTheNextWriteWould) {
  struct Row {
    const char* what;
    uid_t reader;
    bool open_before;  // the reader's connection was open when the writer died
    uint32_t result;
  };
  const Row rows[] = {
      {"root, fresh connection", 0, false, ERROR_SUCCESS},
      {"root, connection open before", 0, true, ERROR_SUCCESS},
      {"one who may not write the store", 65534, false, ERROR_ACCESS_DENIED},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    zbtest::TestEnv env;
    ASSERT_NO_FATAL_FAILURE(RollbackStoreWithOne(env));
    if (row.reader != 0) {
      ASSERT_NO_FATAL_FAILURE(KilledWriter(env));
      const pid_t reader = zbtest::StartAs(row.reader, [] {
        uint64_t x = 0;
        return static_cast<int>(zbtest::ReadX(kKey, &x));
      });
      EXPECT_EQ(static_cast<uint32_t>(zbtest::WaitChild(reader)), row.result);
      EXPECT_TRUE(fs::exists(env.registry() + "-journal"));
      continue;
    }
    uint64_t x = 0;
    if (row.open_before) {
      ASSERT_EQ(zbtest::ReadX(kKey, &x), ERROR_SUCCESS);
    }
    ASSERT_NO_FATAL_FAILURE(KilledWriter(env));
    x = 0;
    EXPECT_EQ(zbtest::ReadX(kKey, &x), row.result);
    EXPECT_EQ(x, 1u);
    EXPECT_FALSE(fs::exists(env.registry() + "-journal"));
    zb::os::RegCloseThreadConnections();
  }
}

}  // namespace
