// HxSQLite: other programs' databases are only read: a missing file is not
// made, a link is not followed, nothing is written beside the file (not even
// for a WAL database), statements that write are refused, parameters are
// bound, a statement that runs away is stopped, and below an anchor folder no
// name on the way may be a link.
#include "platform/hxsqlite/hx_sqlite.h"

#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>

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

}  // namespace
