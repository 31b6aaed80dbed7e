// The store's VFSes come into use while other threads of the process are
// inside SQLite's own unix VFS: their opens and ownership changes (which go
// through the system calls the store's VFSes replace) keep working, and the
// replacement is published to them as a whole. The program's one test sees
// the first use.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/sqlite_guarded_vfs.h"
#include "support/test_env.h"

namespace {

bool Exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

TEST(SqliteVfsFirstUse, PlainConnectionsOpenTheirJournalsAcrossTheRegistration) {
  zbtest::TestEnv env;
  constexpr int kThreads = 4;
  constexpr int kRows = 40;
  // No ordering on purpose: the replacement must not rely on one between
  // the registering thread and SQLite's other users.
  std::atomic<bool> registered{false};
  std::atomic<int> ready{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> users;
  for (int t = 0; t < kThreads; ++t) {
    users.emplace_back([&, t] {
      const std::string path = env.Path("plain" + std::to_string(t) + ".db");
      sqlite3* db = nullptr;
      bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                nullptr) == SQLITE_OK &&
                Exec(db, "PRAGMA journal_mode=DELETE") && Exec(db, "CREATE TABLE t(v)");
      ready.fetch_add(1, std::memory_order_relaxed);
      // Every insert opens and removes a rollback journal by name.
      for (int i = 0; ok && i < kRows; ++i) {
        if (i == kRows / 2)
          while (!registered.load(std::memory_order_relaxed)) std::this_thread::yield();
        ok = Exec(db, "INSERT INTO t VALUES (1)");
      }
      sqlite3_stmt* st = nullptr;
      ok = ok && sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &st, nullptr) == SQLITE_OK &&
           sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int(st, 0) == kRows;
      sqlite3_finalize(st);
      sqlite3_close(db);
      if (!ok) failures.fetch_add(1, std::memory_order_relaxed);
    });
  }
  while (ready.load(std::memory_order_relaxed) < kThreads) std::this_thread::yield();
  const char* guarded = zb::os::GuardedIndexVfs();
  registered.store(true, std::memory_order_relaxed);
  for (std::thread& u : users) u.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_NE(guarded, nullptr);

  // The store's own VFS works beside them.
  sqlite3* db = nullptr;
  const std::string path = env.Path("store.db");
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            zb::os::PlainStoreVfs()),
            SQLITE_OK);
  EXPECT_TRUE(Exec(db, "CREATE TABLE t(v)") && Exec(db, "INSERT INTO t VALUES (1)"));
  sqlite3_close(db);
}

}  // namespace
