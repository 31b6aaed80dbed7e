// HxSQLite: other programs' databases are only read: a missing file is not
// made, a link is not followed, nothing is written beside the file (not even
// for a WAL database), statements that write are refused, parameters are
// bound, a statement that runs away is stopped, and below an anchor folder no
// name on the way may be a link.
#include "platform/hxsqlite/hx_sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/folder_fixture.h"
#include "support/test_env.h"

namespace {

void Exec(const std::string& file, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(file.c_str(), &db));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, sql, nullptr, nullptr, nullptr)) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class HxSqliteTest : public ::testing::Test {
 protected:
  zbtest::TestEnv env_;
};

TEST_F(HxSqliteTest, ReadsWithoutWritingBesideTheFile) {
  const std::string folder = env_.Path("db");
  zbtest::MakeFolders(folder);
  const std::string file = folder + "/t.db";
  Exec(file,
       "PRAGMA journal_mode=WAL; CREATE TABLE t (k TEXT, v TEXT);"
       "INSERT INTO t VALUES ('a', 'one'), ('b', NULL);");
  ASSERT_EQ(std::vector<std::string>{"t.db"}, Names(folder));

  FX::CDatabaseWithStorage db(0);
  db.SetDatabasePath(folder);
  db.SetDatabaseName("t.db");
  ASSERT_FALSE(db.OpenDatabase().IsError());
  boost::shared_ptr<FX::CSQLite3Query> query;
  CHxError error = db.Query("SELECT v AS value FROM t WHERE k = ?1;", query, {"a' OR '1'='1"});
  ASSERT_FALSE(error.IsError()) << error.AsString();
  EXPECT_TRUE(query->Eof());
  error = db.Query("SELECT v AS value FROM t WHERE k >= ?1 ORDER BY k;", query, {"a"});
  ASSERT_FALSE(error.IsError()) << error.AsString();
  const int column = query->FieldIndex("VALUE");
  EXPECT_EQ(0, column);
  EXPECT_EQ(-1, query->FieldIndex("missing"));
  EXPECT_EQ("one", query->GetStringField(column, "?"));
  ASSERT_FALSE(query->NextRow().IsError());
  EXPECT_EQ("?", query->GetStringField(column, "?"));  // NULL
  ASSERT_FALSE(query->NextRow().IsError());
  EXPECT_TRUE(query->Eof());

  // Writing statements are refused and change nothing.
  for (const char* sql : {"DELETE FROM t;", "CREATE TABLE x (y);", "PRAGMA journal_mode=DELETE;"}) {
    error = db.Query(sql, query);
    EXPECT_TRUE(error.IsError()) << sql;
  }
  // A query outlives the closed database.
  ASSERT_FALSE(db.Query("SELECT k FROM t;", query).IsError());
  EXPECT_FALSE(db.CloseDatabase().IsError());
  EXPECT_EQ("a", query->GetStringField(0));
  query.reset();
  EXPECT_EQ(std::vector<std::string>{"t.db"}, Names(folder));
}

TEST_F(HxSqliteTest, OpensOnlyAnExistingPlainDatabase) {
  const std::string folder = env_.Path("db");
  zbtest::MakeFolders(folder);
  Exec(folder + "/real.db", "CREATE TABLE t (k);");
  zbtest::WriteTextFile(folder + "/text.db", std::string(4096, 'x'));
  ASSERT_EQ(0, symlink((folder + "/real.db").c_str(), (folder + "/link.db").c_str()));
  struct Case {
    const char* name;
    uint32_t code;
  };
  const Case cases[] = {{"missing.db", 2}, {"link.db", 161}, {"text.db", 13}};
  for (const Case& c : cases) {
    FX::CDatabaseWithStorage db(0);
    db.SetDatabasePath(folder);
    db.SetDatabaseName(c.name);
    const CHxError error = db.OpenDatabase();
    EXPECT_TRUE(FXErrorUtil::IsWin32(error, c.code)) << c.name << ": " << error.AsString();
    EXPECT_FALSE(db.IsOpen());
  }
  EXPECT_EQ((std::vector<std::string>{"link.db", "real.db", "text.db"}), Names(folder));
}

TEST_F(HxSqliteTest, AnchoredDatabaseIsReachedWithoutALink) {
  // "user" holds a link "sub" to a folder with a database of its own; below
  // the anchor a link on the way is no folder, without one only the last
  // name may not be a link.
  const std::string user = env_.Path("user"), other = env_.Path("other");
  zbtest::MakeFolders(user + "/real");
  zbtest::MakeFolders(other);
  Exec(other + "/t.db", "CREATE TABLE t (k);");
  Exec(user + "/real/t.db", "CREATE TABLE t (k);");
  ASSERT_EQ(0, symlink(other.c_str(), (user + "/sub").c_str()));
  struct Case {
    const char* folder;
    bool anchored;
    uint32_t code;  // 0: opens
  };
  const Case cases[] = {
      {"/real", true, 0}, {"/sub", true, 3}, {"/sub", false, 0}, {"/real", false, 0}};
  for (const Case& c : cases) {
    FX::CDatabaseWithStorage db(0);
    db.SetDatabasePath(user + c.folder);
    db.SetDatabaseName("t.db");
    if (c.anchored) db.SetDatabaseAnchor(user);
    const CHxError error = db.OpenDatabase();
    if (c.code == 0) {
      EXPECT_FALSE(error.IsError()) << c.folder << ": " << error.AsString();
    } else {
      EXPECT_TRUE(FXErrorUtil::IsWin32(error, c.code)) << c.folder << ": " << error.AsString();
    }
  }
}

TEST_F(HxSqliteTest, RunawayStatementIsStopped) {
  const std::string file = env_.Path("loop.db");
  Exec(file, "CREATE TABLE t (k);");
  FX::CDatabaseWithStorage db(0);
  db.SetDatabasePath(env_.dir());
  db.SetDatabaseName("loop.db");
  ASSERT_FALSE(db.OpenDatabase().IsError());
  boost::shared_ptr<FX::CSQLite3Query> query;
  const CHxError error = db.Query(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT max(x) FROM c;",
      query);
  EXPECT_TRUE(FXErrorUtil::IsWin32(error, 1460)) << error.AsString();
  // The bound is per statement: the next one runs.
  EXPECT_FALSE(db.Query("SELECT count(*) FROM t;", query).IsError());
}

// The most memory the process has held so far, in KiB.
long PeakKib() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Makes `file` grow by `bytes` (sparse) at the first read of it, after its
// size was seen: the kernel holds each read until this watcher allows it.
// For the life of the process.
bool GrowAtFirstRead(const std::string& file, off_t bytes) {
  const int watch = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDWR);
  if (watch < 0 || fanotify_mark(watch, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, file.c_str()) != 0)
    return false;
  std::thread([watch, bytes] {
    bool grown = false;
    alignas(struct fanotify_event_metadata) char buffer[4096];
    for (;;) {
      ssize_t n = read(watch, buffer, sizeof buffer);
      if (n <= 0) return;
      auto* event = reinterpret_cast<struct fanotify_event_metadata*>(buffer);
      for (; FAN_EVENT_OK(event, n); event = FAN_EVENT_NEXT(event, n)) {
        if (event->fd < 0) continue;
        struct stat st {};
        if (!grown && fstat(event->fd, &st) == 0)
          grown = ftruncate(event->fd, st.st_size + bytes) == 0;
        const struct fanotify_response allow = {event->fd, FAN_ALLOW};
        (void)!write(watch, &allow, sizeof allow);
        close(event->fd);
      }
    }
  }).detach();
  return true;
}

TEST_F(HxSqliteTest, ReadsNoMoreThanTheSizeSeen) {
  const std::string sparse = env_.Path("sparse.db");
  Exec(sparse, "CREATE TABLE t (k); INSERT INTO t VALUES ('kept');");
  ASSERT_EQ(0, truncate(sparse.c_str(), FX::CDatabaseBase::kMaxDatabaseBytes));
  Exec(env_.Path("growing.db"), "CREATE TABLE t (k); INSERT INTO t VALUES ('kept');");
  struct Case {
    const char* what;
    const char* name;
    bool grows;
    uint32_t code;  // 0: opens and reads
    long peak_kib;  // the most the open may add to the peak
  };
  const long image_kib = static_cast<long>(FX::CDatabaseBase::kMaxDatabaseBytes / 1024);
  const Case cases[] = {
      {"sparse file at the limit", "sparse.db", false, 0, image_kib + image_kib / 2},
      {"file growing while read", "growing.db", true, 170, 64 * 1024},
  };
  for (const Case& c : cases) {
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
      if (c.grows && !GrowAtFirstRead(env_.Path(c.name), 200 << 20)) _exit(8);
      const long before = PeakKib();
      FX::CDatabaseWithStorage db(0);
      db.SetDatabasePath(env_.dir());
      db.SetDatabaseName(c.name);
      const CHxError error = db.OpenDatabase();
      const long added = PeakKib() - before;
      int rc = 0;
      if (c.code == 0) {
        boost::shared_ptr<FX::CSQLite3Query> query;
        if (error.IsError() || db.Query("SELECT k FROM t;", query).IsError() ||
            query->GetStringField(0) != "kept") {
          rc |= 1;
        }
      } else if (!FXErrorUtil::IsWin32(error, c.code)) {
        rc |= 2;
      }
      if (added > c.peak_kib) rc |= 4;
      std::fprintf(stderr, "%s: %s; peak grew by %ld KiB\n", c.what,
                   error.IsError() ? error.AsString().c_str() : "opened", added);
      _exit(rc);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status)) << c.what;
    if (WEXITSTATUS(status) == 8) {
      GTEST_SKIP() << c.what << ": this machine gives no right to watch reads (fanotify)";
    }
    EXPECT_EQ(0, WEXITSTATUS(status)) << c.what << " (1: not read, 2: not refused, 4: memory)";
  }
}

}  // namespace
