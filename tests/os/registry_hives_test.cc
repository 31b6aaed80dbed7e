// Users' hives loaded under HKEY_LOCAL_MACHINE: the hive's own values and the
// presented XDG folders, counted loads seen by other processes, and the hive
// files a user may have made hostile.
#include "platform/os/registry_hives.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/credentials.h"
#include "platform/os/lock_file.h"
#include "platform/os/registry.h"
#include "platform/os/scoped_handle.h"
#include "support/profile_fixture.h"
#include "support/test_env.h"

namespace {

using zbtest::FixtureValue;

constexpr char kSid[] = "S-1-5-21-10-20-30-7001";
constexpr char kUsf[] =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
constexpr char kSf[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

// The text of HKLM\<path>/<name>; "" with the error code in *rc otherwise.
std::string Read(const std::string& path, const std::string& name, uint32_t* rc = nullptr) {
  char buffer[1024] = {};
  uint32_t size = sizeof buffer - 1;
  uint32_t type = 0;
  bool missing = false;
  const uint32_t err = zb::os::RegQueryPathValue(HKEY_LOCAL_MACHINE, path, KEY_READ, name, &type,
                                                 buffer, &size, &missing);
  if (rc) *rc = err;
  return err == 0 ? std::string(buffer) : std::string();
}

uint32_t SetText(const std::string& path, const std::string& name, const std::string& text) {
  return zb::os::RegSetPathValue(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS, name, REG_SZ,
                                 text.c_str(), static_cast<uint32_t>(text.size() + 1), nullptr);
}

// Runs `sql` on the database file `file` (made when missing); false on
// any failure.
bool RunSql(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open(file.c_str(), &db) == SQLITE_OK;
  sqlite3_busy_timeout(db, 10000);
  ok = ok && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// The SQL texts of the hive `file`'s schema, as the store made them.
std::vector<std::string> SchemaOf(const std::string& file) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_open(file.c_str(), &db) == SQLITE_OK &&
      sqlite3_prepare_v2(db,
                         "SELECT sql FROM sqlite_schema WHERE sql IS NOT NULL AND "
                         "name<>'sqlite_sequence' ORDER BY rowid",
                         -1, &s, nullptr) == SQLITE_OK) {
    while (sqlite3_step(s) == SQLITE_ROW)
      out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return out;
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A query that never ends, for a view or a trigger.
constexpr char kEndless[] =
    "WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r) "
    "SELECT x, x, 'a', 'a', 1, x'00', 0 FROM r WHERE x < 0";

// Runs `fn` in a child that ends itself after 60 s (status 128 + SIGALRM):
// a call that never returns fails the test instead of hanging it.
int RunInChildWithAlarm(const std::function<int()>& fn) {
  return zbtest::RunInChild([&] {
    alarm(60);
    return fn();
  });
}

class RegistryHivesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "loading a hive needs root";
    home_ = env_.Path("profiles/user1");
    std::filesystem::create_directories(home_);
    hive_ = home_ + "/NTUSER.DAT";
  }
  zbtest::TestEnv env_;
  std::string home_;
  std::string hive_;
};

TEST_F(RegistryHivesTest, HiveValuesWinOverPresentedFoldersUntilTheLastUnload) {
  zbtest::WriteUserHive(env_, hive_,
                        {{kUsf, "Desktop", "%USERPROFILE%\\Work"},
                         {"Control Panel\\Desktop", "Wallpaper", "/pics/sea.png"}});
  zbtest::WriteUserDirs(home_, "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
  const std::string root = std::string(kSid) + "\\";
  uint32_t rc = 0;
  Read(root + kUsf, "Desktop", &rc);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, rc);

  ASSERT_EQ(0u, zb::os::RegLoadKey(HKEY_LOCAL_MACHINE, kSid, hive_));
  EXPECT_EQ("%USERPROFILE%\\Work", Read(root + kUsf, "Desktop"));
  EXPECT_EQ(home_ + "/Papers", Read(root + kUsf, "Personal"));
  EXPECT_EQ(home_ + "/Desktop", Read(root + kSf, "Desktop"));
  EXPECT_EQ(home_ + "/.local/share", Read(root + kSf, "Local AppData"));
  EXPECT_EQ("/pics/sea.png", Read(root + "Control Panel\\Desktop", "Wallpaper"));
  // The SID is matched without regard to case, as every key name.
  EXPECT_EQ("/pics/sea.png", Read("s-1-5-21-10-20-30-7001\\Control Panel\\Desktop", "Wallpaper"));

  // A second load only counts; another process sees the hive while loaded.
  ASSERT_EQ(0u, zb::os::RegLoadKey(HKEY_LOCAL_MACHINE, kSid, env_.Path("elsewhere")));
  ASSERT_EQ(0u, zb::os::RegUnLoadKey(HKEY_LOCAL_MACHINE, kSid));
  EXPECT_EQ(0, zbtest::RunInChild([&] {
              return Read(root + "Control Panel\\Desktop", "Wallpaper") == "/pics/sea.png" ? 0 : 1;
            }));
  zb::os::RegKey key;
  ASSERT_EQ(0u, key.Open(HKEY_LOCAL_MACHINE, root + kUsf, KEY_READ));
  ASSERT_EQ(0u, zb::os::RegUnLoadKey(HKEY_LOCAL_MACHINE, kSid));
  Read(root + kUsf, "Desktop", &rc);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, rc);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, zb::os::RegUnLoadKey(HKEY_LOCAL_MACHINE, kSid));
  // Nothing of the user's hive reached the machine hive, and it is unchanged.
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, key.Open(HKEY_LOCAL_MACHINE, "SOFTWARE", KEY_READ));
}

TEST_F(RegistryHivesTest, UserWithoutHiveFileGetsThePresentedFoldersOnly) {
  ASSERT_EQ(0u, zb::os::RegLoadKey(HKEY_LOCAL_MACHINE, kSid, hive_));
  const std::string usf = std::string(kSid) + "\\" + kUsf;
  EXPECT_EQ(home_ + "/Desktop", Read(usf, "Desktop"));
  EXPECT_EQ(home_ + "/Documents", Read(usf, "Personal"));
  EXPECT_EQ(home_ + "/.config", Read(usf, "AppData"));
  EXPECT_FALSE(std::filesystem::exists(hive_)) << "the user's hive is never made";
  EXPECT_EQ(0u, zb::os::RegUnLoadKey(HKEY_LOCAL_MACHINE, kSid));
}

TEST_F(RegistryHivesTest, RefusesBadNamesDamagedHivesAndLinks) {
  EXPECT_EQ(ERROR_INVALID_PARAMETER, zb::os::RegLoadKey(HKEY_LOCAL_MACHINE, "Users1", hive_));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, zb::os::RegLoadKey(HKEY_USERS, kSid, hive_));
  EXPECT_EQ(ERROR_INVALID_PARAMETER,
            zb::os::RegLoadKey(HKEY_LOCAL_MACHINE, "S-1-5-21-1/../x", hive_));

  struct Case {
    const char* what;
    uint32_t rc;
  };
  const Case cases[] = {{"garbage", ERROR_BADDB},
                        {"cut", ERROR_BADDB},
                        {"link", ERROR_ACCESS_DENIED},
                        {"link on the way to another's profile", ERROR_ACCESS_DENIED},
                        {"folder", ERROR_ACCESS_DENIED},
                        {"log past the load's bound", ERROR_BADDB}};
  const std::string sound = env_.Path("sound.dat");
  zbtest::WriteUserHive(env_, sound, {{kUsf, "Desktop", "x"}});
  const std::string another = env_.Path("profiles/user2");
  std::filesystem::create_directories(another);
  std::filesystem::copy_file(sound, another + "/NTUSER.DAT");
  for (const Case& c : cases) {
    std::filesystem::remove_all(hive_);
    std::filesystem::remove(hive_ + "-wal");
    const std::string what = c.what;
    std::string file = hive_;
    if (what == "log past the load's bound") {
      std::filesystem::copy_file(sound, hive_);
      std::ofstream(hive_ + "-wal").close();
      std::filesystem::resize_file(hive_ + "-wal", (64u << 20) + 1);
    } else if (what == "garbage") {
      std::ofstream(hive_) << std::string(8192, 'x');
    } else if (what == "cut") {
      std::filesystem::copy_file(sound, hive_);
      std::filesystem::resize_file(hive_, std::filesystem::file_size(sound) / 2);
    } else if (what == "link") {
      std::filesystem::create_symlink(sound, hive_);
    } else if (what == "link on the way to another's profile") {
      std::filesystem::remove(home_ + "/linked");
      std::filesystem::create_symlink(another, home_ + "/linked");
      file = home_ + "/linked/NTUSER.DAT";
    } else {
      std::filesystem::create_directory(hive_);
    }
    EXPECT_EQ(c.rc, zb::os::RegLoadKey(HKEY_LOCAL_MACHINE, kSid, file)) << c.what;
    uint32_t rc = 0;
    Read(std::string(kSid) + "\\" + kUsf, "Desktop", &rc);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, rc) << c.what << ": nothing stays loaded";
  }
  // Loading needs root, as it needs the backup privilege on Windows.
  EXPECT_EQ(0, zbtest::RunInChild([&] {
              if (setresuid(65534, 65534, 65534) != 0) return 2;
              return zb::os::RegLoadKey(HKEY_LOCAL_MACHINE, kSid, sound) == ERROR_PRIVILEGE_NOT_HELD
                         ? 0
                         : 1;
            }));
}

// Reads, writes, deletes, copies and batches below HKLM\<SID> work on the
// loaded hive, never on the machine hive's keys of the same names.
TEST_F(RegistryHivesTest, EveryRoadWorksOnTheHiveItsPathNames) {
  const std::string sid = kSid;
  const std::string vendor = sid + "\\Software\\Vendor";
  ASSERT_EQ(0u, SetText(vendor, "Who", "machine"));
  ASSERT_EQ(0u, SetText("Software\\Vendor", "Who", "machine, plain"));
  zbtest::WriteUserHive(
      env_, hive_, {{"Software\\Vendor", "Who", "user"}, {"Software\\Vendor\\Sub", "Who", "sub"}});
  ASSERT_EQ(0u, zb::os::RegLoadKey(HKEY_LOCAL_MACHINE, kSid, hive_));

  zb::os::RegKey root;
  ASSERT_EQ(0u, root.Open(HKEY_LOCAL_MACHINE, "", KEY_ALL_ACCESS));
  zb::os::RegKey sub;
  ASSERT_EQ(0u, sub.Open(root, vendor + "\\Sub", KEY_READ));
  EXPECT_EQ(vendor + "\\Sub", sub.path());
  char who[32] = {};
  uint32_t size = sizeof who - 1;
  EXPECT_EQ(0u, sub.QueryValue("Who", nullptr, who, &size));
  EXPECT_STREQ("sub", who);

  EXPECT_EQ(0u, zb::os::RegCopyTree(HKEY_LOCAL_MACHINE, vendor, sid + "\\Software\\Copy",
                                    zb::os::RegTreeMode::kCopy, nullptr));
  EXPECT_EQ("user", Read(sid + "\\Software\\Copy", "Who"));
  EXPECT_EQ(ERROR_NOT_SUPPORTED, zb::os::RegCopyTree(HKEY_LOCAL_MACHINE, vendor, "Elsewhere",
                                                     zb::os::RegTreeMode::kCopy, nullptr));
  std::vector<zb::os::RegWrite> writes(1);
  writes[0].path = sid + "\\Imported";
  writes[0].set_value = true;
  writes[0].name = "v";
  writes[0].type = REG_SZ;
  writes[0].data = {'x', 0};
  EXPECT_EQ(0u, zb::os::RegApplyWrites(writes, nullptr));
  EXPECT_EQ("x", Read(sid + "\\Imported", "v"));

  EXPECT_EQ(ERROR_ACCESS_DENIED, root.DeleteTree(sid)) << "a hive's root goes with its unload";
  EXPECT_EQ(0u, root.DeleteTree(vendor));
  uint32_t rc = 0;
  Read(vendor, "Who", &rc);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, rc);

  ASSERT_EQ(0u, zb::os::RegUnLoadKey(HKEY_LOCAL_MACHINE, kSid));
  EXPECT_EQ("machine", Read(vendor, "Who"));
  EXPECT_EQ("machine, plain", Read("Software\\Vendor", "Who"));
  for (const std::string& path :
       {sid + "\\Imported", sid + "\\Software\\Copy", std::string("Elsewhere")}) {
    Read(path, "Who", &rc);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, rc) << path << " reached the machine hive";
  }
}

// Root and the account the name stands for read a loaded hive; any other
// process is refused, and never reads the machine hive's keys of that name.
TEST_F(RegistryHivesTest, OnlyRootAndTheHivesOwnAccountReadIt) {
  const std::string own = zb::os::UserSid(65534);
  const std::string other = kSid;
  ASSERT_EQ(0u, SetText(other + "\\Software\\Vendor", "Who", "machine"));
  zbtest::WriteUserHive(env_, hive_, {{"Software\\Vendor", "Who", "user"}});
  ASSERT_EQ(0u, zb::os::RegLoadKey(HKEY_LOCAL_MACHINE, other, hive_));
  ASSERT_EQ(0u, zb::os::RegLoadKey(HKEY_LOCAL_MACHINE, own, hive_));
  ASSERT_EQ(0, chmod(env_.dir().c_str(), 0755));
  const auto as_nobody = [&] {
    return zbtest::RunInChild([&] {
      if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) return 100;
      uint32_t rc = 0;
      Read(other + "\\Software\\Vendor", "Who", &rc);
      if (rc != ERROR_ACCESS_DENIED) return 1;
      zb::os::RegKey key;
      if (key.Open(HKEY_LOCAL_MACHINE, other + "\\Software", KEY_READ) != ERROR_ACCESS_DENIED)
        return 2;
      if (Read(own + "\\Software\\Vendor", "Who") != "user") return 3;
      if (SetText(own + "\\Software\\Vendor", "Mine", "yes") != 0) return 4;
      return 0;
    });
  };
  EXPECT_EQ(0, as_nobody());
  EXPECT_EQ("yes", Read(own + "\\Software\\Vendor", "Mine"));
  // A process that cannot tell whether a name is loaded is refused (its own
  // hive is out of its reach then too).
  ASSERT_EQ(0, chmod((env_.registry() + ".hives").c_str(), 0700));
  EXPECT_EQ(3, as_nobody());
  ASSERT_EQ(0u, zb::os::RegUnLoadKey(HKEY_LOCAL_MACHINE, other));
  ASSERT_EQ(0u, zb::os::RegUnLoadKey(HKEY_LOCAL_MACHINE, own));
}

// A user process keeps its last writes in the hive's log while it has the
// hive open: a load sees them, up to the last commit the log proves whole.
TEST_F(RegistryHivesTest, LoadReadsTheCommittedWritesOfTheHivesLog) {
  zbtest::WriteUserHive(env_, hive_, {{"Software\\Vendor", "Who", "old"}});
  env_.SetEnv("SOLMIRA_REGISTRY_USERS", hive_);
  const auto set = [](const std::string& path, const std::string& name, const std::string& text) {
    return zb::os::RegSetPathValue(HKEY_USERS, path, KEY_ALL_ACCESS, name, REG_SZ, text.c_str(),
                                   static_cast<uint32_t>(text.size() + 1), nullptr);
  };
  ASSERT_EQ(0u, set("Software\\Vendor", "Who", "new"));
  ASSERT_EQ(0u, set("Software\\Later", "When", "now"));
  // The same files with the log's last frame torn.
  const std::string torn = env_.Path("torn");
  std::filesystem::create_directories(torn);
  std::filesystem::copy_file(hive_, torn + "/NTUSER.DAT");
  std::filesystem::copy_file(hive_ + "-wal", torn + "/NTUSER.DAT-wal");
  ASSERT_GT(std::filesystem::file_size(torn + "/NTUSER.DAT-wal"), 32u) << "the log holds frames";
  {
    std::fstream wal(torn + "/NTUSER.DAT-wal", std::ios::in | std::ios::out | std::ios::binary);
    wal.seekp(-1, std::ios::end);
    wal.put('\x5a');
  }

  ASSERT_EQ(0u, zb::os::RegLoadKey(HKEY_LOCAL_MACHINE, kSid, hive_));
  const std::string root = std::string(kSid) + "\\Software\\";
  EXPECT_EQ("new", Read(root + "Vendor", "Who"));
  EXPECT_EQ("now", Read(root + "Later", "When"));
  ASSERT_EQ(0u, zb::os::RegUnLoadKey(HKEY_LOCAL_MACHINE, kSid));

  ASSERT_EQ(0u, zb::os::RegLoadKey(HKEY_LOCAL_MACHINE, kSid, torn + "/NTUSER.DAT"));
  EXPECT_EQ("new", Read(root + "Vendor", "Who"));
  uint32_t rc = 0;
  Read(root + "Later", "When", &rc);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, rc) << "a commit whose frame is torn never happened";
  ASSERT_EQ(0u, zb::os::RegUnLoadKey(HKEY_LOCAL_MACHINE, kSid));
  zb::os::RegCloseThreadConnections();
}

// A user's hive file is read only in the store's own form: a schema with
// anything else in it (a generated column that makes each row huge, a view,
// a trigger, another table) is a damaged hive, refused without running it,
// within the load's memory bound (an address-space limit where the build
// allows one) and time.
TEST_F(RegistryHivesTest, RefusesHiveFilesNotOfTheStoresOwnForm) {
  const std::string sound = env_.Path("sound.dat");
  zbtest::WriteUserHive(env_, sound, {{"Software\\Vendor", "Who", "user"}});
  const std::vector<std::string> schema = SchemaOf(sound);
  ASSERT_GE(schema.size(), 5u);
  const std::string keys_rows =
      "INSERT INTO keys(parent, name, fold, full_fold, path, boot, mtime) VALUES"
      "(NULL, '', '', '', '', NULL, 0), (1, 'A', 'a', 'a', 'A', NULL, 0);"
      "INSERT INTO vals(key, ord, name, fold, type, data) VALUES(2, 1, 'v', 'v', 1, x'00');";
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> edit;  // of each schema text
    std::string extra;                                    // after the schema
    std::string rows;
  };
  const Case cases[] = {
      {"a generated key path",
       [](const std::string& sql) {
         return Replaced(sql, "path TEXT NOT NULL",
                         "path TEXT GENERATED ALWAYS AS (hex(zeroblob(20000000))) VIRTUAL");
       },
       "",
       // 20 rows of 40 MB each from a file of a few pages.
       "INSERT INTO keys(parent, name, fold, full_fold, mtime) WITH RECURSIVE r(x) AS "
       "(SELECT 1 UNION ALL SELECT x + 1 FROM r WHERE x < 20) "
       "SELECT x - 1, 'k' || x, 'k' || x, 'k' || x, 0 FROM r;"},
      {"a view for the values",
       [](const std::string& sql) {
         return Replaced(Replaced(sql, "CREATE TABLE vals(", "CREATE TABLE vals_data("), "ON vals(",
                         "ON vals_data(");
       },
       std::string("CREATE VIEW vals(key, ord, name, fold, type, data, mtime) AS ") + kEndless,
       "INSERT INTO keys(parent, name, fold, full_fold, path, boot, mtime) VALUES"
       "(NULL, '', '', '', '', NULL, 0), (1, 'A', 'a', 'a', 'A', NULL, 0);"},
      {"a trigger", [](const std::string& sql) { return sql; },
       "CREATE TRIGGER t AFTER INSERT ON vals BEGIN SELECT 1; END;", keys_rows},
      {"another table", [](const std::string& sql) { return sql; }, "CREATE TABLE more(x);",
       keys_rows},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(hive_);
    std::string sql;
    for (const std::string& text : schema) sql += c.edit(text) + ";";
    ASSERT_TRUE(RunSql(hive_, sql + c.extra + ";" + c.rows)) << c.what;
    EXPECT_EQ(0, RunInChildWithAlarm([&] {
#if !defined(__SANITIZE_ADDRESS__)
                const rlimit limit{700ull << 20, 700ull << 20};
                if (setrlimit(RLIMIT_AS, &limit) != 0) return 100;
#endif
                const uint32_t rc = zb::os::RegLoadKey(HKEY_LOCAL_MACHINE, kSid, hive_);
                return rc == ERROR_BADDB ? 0 : rc == ERROR_SUCCESS ? 1 : 2;
              }))
        << c.what;
    uint32_t rc = 0;
    Read(std::string(kSid) + "\\A", "v", &rc);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, rc) << c.what << ": nothing stays loaded";
  }
}

// The loaded copy is its account's file: a trigger or view it plants there
// never runs in root's readers and writers (the copy is refused as damaged),
// and while a load fills the copy it is root's alone, so the account holds
// no load or unload of anyone.
TEST_F(RegistryHivesTest, AnAccountsPlantsInItsCopyNeverRunInRoot) {
  const std::string sid = zb::os::UserSid(65533);
  const std::string copy = env_.registry() + ".hives/" + sid + ".hive";
  const std::string vendor = sid + "\\Software\\Vendor";
  ASSERT_EQ(0, chmod(env_.dir().c_str(), 0755));
  const auto as_account = [&](const std::string& sql) {
    return zbtest::RunInChild([&] {
      if (setresgid(65533, 65533, 65533) != 0 || setresuid(65533, 65533, 65533) != 0) return 100;
      return RunSql(copy, sql) ? 0 : 1;
    });
  };
  struct Case {
    const char* what;
    std::string plant;
  };
  const Case cases[] = {
      {"a trigger on the values",
       std::string("CREATE TRIGGER t BEFORE UPDATE ON vals BEGIN SELECT count(*) FROM (") +
           kEndless +
           "); END; CREATE TRIGGER u BEFORE INSERT ON vals BEGIN SELECT count(*) FROM (" +
           kEndless + "); END;"},
      {"a view for the values",
       std::string("ALTER TABLE vals RENAME TO vals_data; CREATE VIEW vals(key, ord, name, fold, "
                   "type, data, mtime) AS ") +
           kEndless},
  };
  for (const Case& c : cases) {
    zbtest::WriteUserHive(env_, hive_, {{"Software\\Vendor", "Who", "user"}});
    ASSERT_EQ(0u, zb::os::RegLoadKey(HKEY_LOCAL_MACHINE, sid, hive_)) << c.what;
    ASSERT_EQ(0, as_account(c.plant)) << c.what;
    // Root's writer and reader, in a fresh process each time.
    EXPECT_EQ(0, RunInChildWithAlarm([&] {
                if (SetText(vendor, "Who", "root") != ERROR_BADDB) return 1;
                uint32_t rc = 0;
                Read(vendor, "Who", &rc);
                return rc == ERROR_BADDB ? 0 : 2;
              }))
        << c.what;
    ASSERT_EQ(0u, zb::os::RegUnLoadKey(HKEY_LOCAL_MACHINE, sid));
  }

  // The account tries to plant a trigger in its copy while its hive loads
  // again and again: a load or unload never waits on it.
  std::vector<FixtureValue> many;
  for (int i = 0; i < 300; ++i)
    many.push_back({"Software\\Key" + std::to_string(i), "v", std::to_string(i)});
  zbtest::WriteUserHive(env_, hive_, many);
  const pid_t planter = fork();
  ASSERT_GE(planter, 0);
  if (planter == 0) {
    alarm(120);
    if (setresgid(65533, 65533, 65533) != 0 || setresuid(65533, 65533, 65533) != 0) _exit(100);
    for (;;)
      RunSql(copy, std::string("CREATE TRIGGER IF NOT EXISTS t BEFORE INSERT ON vals BEGIN "
                               "SELECT count(*) FROM (") +
                       kEndless + "); END;");
  }
  EXPECT_EQ(0, RunInChildWithAlarm([&] {
              for (int i = 0; i < 10; ++i) {
                if (zb::os::RegLoadKey(HKEY_LOCAL_MACHINE, sid, hive_) != 0) return 1;
                if (zb::os::RegUnLoadKey(HKEY_LOCAL_MACHINE, sid) != 0) return 2;
              }
              return 0;
            }));
  kill(planter, SIGKILL);
  waitpid(planter, nullptr, 0);
}

// A handle belongs to the load it was opened in: once its hive is unloaded
// every call on it is ERROR_KEY_DELETED, also after the name is loaded again
// and a new key is made there, which it never reads or writes; and no call
// makes a file at the copy's name.
TEST_F(RegistryHivesTest, AHandleOfAnUnloadedHiveIsDeletedForGood) {
  const std::string sid = kSid;
  const std::string copy = env_.registry() + ".hives/" + sid + ".hive";
  ASSERT_EQ(0u, zb::os::RegLoadKey(HKEY_LOCAL_MACHINE, sid, hive_));
  zb::os::RegKey one;
  ASSERT_EQ(0u, one.Create(HKEY_LOCAL_MACHINE, sid + "\\One", KEY_ALL_ACCESS,
                           REG_OPTION_NON_VOLATILE, nullptr));
  ASSERT_EQ(0u, one.SetValue("v", REG_SZ, "one", 4));
  zb::os::RegKey root;
  ASSERT_EQ(0u, root.Open(HKEY_LOCAL_MACHINE, sid, KEY_ALL_ACCESS));

  using Call = std::function<uint32_t(zb::os::RegKey&)>;
  const std::vector<std::pair<const char*, Call>> calls = {
      {"QueryValue",
       [](zb::os::RegKey& k) {
         char b[16];
         uint32_t size = sizeof b;
         return k.QueryValue("v", nullptr, b, &size);
       }},
      {"SetValue", [](zb::os::RegKey& k) { return k.SetValue("v", REG_SZ, "bad", 4); }},
      {"DeleteValue", [](zb::os::RegKey& k) { return k.DeleteValue("v"); }},
      {"EnumKey",
       [](zb::os::RegKey& k) {
         std::string n;
         return k.EnumKey(0, &n);
       }},
      {"EnumValue",
       [](zb::os::RegKey& k) {
         std::string n;
         return k.EnumValue(0, &n, nullptr, nullptr);
       }},
      {"QueryInfo",
       [](zb::os::RegKey& k) {
         zb::os::RegKeyInfo info;
         return k.QueryInfo(&info);
       }},
      {"Open",
       [](zb::os::RegKey& k) {
         zb::os::RegKey sub;
         return sub.Open(k, "Two", KEY_READ);
       }},
      {"Create",
       [](zb::os::RegKey& k) {
         zb::os::RegKey sub;
         return sub.Create(k, "Three", KEY_ALL_ACCESS, REG_OPTION_NON_VOLATILE, nullptr);
       }},
      {"DeleteKey", [](zb::os::RegKey& k) { return k.DeleteKey("Two"); }},
      {"DeleteTree", [](zb::os::RegKey& k) { return k.DeleteTree(""); }},
      {"DeleteSelf", [](zb::os::RegKey& k) { return k.DeleteSelf(); }},
  };
  const auto all_deleted = [&](const char* when) {
    for (zb::os::RegKey* key : {&one, &root}) {
      for (const auto& [name, call] : calls)
        EXPECT_EQ(ERROR_KEY_DELETED, call(*key)) << name << " on " << key->path() << " " << when;
    }
  };
  ASSERT_EQ(0u, zb::os::RegUnLoadKey(HKEY_LOCAL_MACHINE, sid));
  all_deleted("after the unload");
  EXPECT_FALSE(std::filesystem::exists(copy)) << "a call made a file at the copy's name";

  ASSERT_EQ(0u, zb::os::RegLoadKey(HKEY_LOCAL_MACHINE, sid, hive_));
  ASSERT_EQ(0u, SetText(sid + "\\Two", "v", "two"));
  all_deleted("after a new load");
  EXPECT_EQ("two", Read(sid + "\\Two", "v"));
  ASSERT_EQ(0u, zb::os::RegUnLoadKey(HKEY_LOCAL_MACHINE, sid));
}

volatile sig_atomic_t g_file_too_large = 0;

// What a load builds of a user's hive is bounded by what the hive holds: a
// hive whose rows name deep paths without their parents (each row a chain of
// hundreds of keys, each with its whole path) is refused as damaged before
// its copy outgrows a few times the hive, while sound hives of many keys or
// long names load. Each load runs under a file size limit of that bound:
// a copy that grew past it would meet the limit (SIGXFSZ).
TEST_F(RegistryHivesTest, ACopyIsBoundedByWhatItsHiveHolds) {
  const std::string sound = env_.Path("sound.dat");
  zbtest::WriteUserHive(env_, sound, {{"Software\\Vendor", "Who", "user"}});
  const std::vector<std::string> schema = SchemaOf(sound);
  ASSERT_GE(schema.size(), 5u);
  // `rows` keys below the root, key x named by `path(x)` (SQL over x).
  const auto keys = [](int rows, const std::string& path) {
    return "INSERT INTO keys(parent, name, fold, full_fold, path, boot, mtime) VALUES"
           "(NULL, '', '', '', '', NULL, 0);"
           "INSERT INTO keys(parent, name, fold, full_fold, path, boot, mtime) WITH RECURSIVE "
           "r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r WHERE x < " +
           std::to_string(rows) + ") SELECT 1, 'k', 'k', " + path + ", " + path +
           ", NULL, 0 FROM r;";
  };
  const std::string level = "substr(hex(zeroblob(128)), 1, 255)";  // a name of 255 letters
  struct Case {
    const char* what;
    std::string rows;
    uint32_t expected;
  };
  const Case cases[] = {
      {"deep chains: 900 rows of 511 levels each, no parents",
       keys(900, "printf('k%04d', x) || replace(hex(zeroblob(510)), '00', '\\a')"), ERROR_BADDB},
      {"long names: 300 rows of 60 levels of 255 letters, no parents",
       keys(300, "printf('k%04d', x) || replace(hex(zeroblob(59)), '00', '\\' || " + level + ")"),
       ERROR_BADDB},
      {"long paths: 3 rows of 511 levels of 63 letters, no parents",
       keys(3,
            "printf('k%04d', x) || replace(hex(zeroblob(510)), '00', '\\' || "
            "substr(hex(zeroblob(32)), 1, 63))"),
       ERROR_BADDB},
      {"many keys: 60,000 siblings with a value each",
       keys(60000, "printf('k%06d', x)") +
           "INSERT INTO vals(key, ord, name, fold, type, data) SELECT id, 1, 'v', 'v', 1, "
           "x'7800' FROM keys WHERE path<>'';",
       ERROR_SUCCESS},
      {"long names: a chain of 60 levels of 255 letters, with its parents",
       keys(60, "(SELECT group_concat(" + level + ", '\\') FROM r AS q WHERE q.x <= r.x)"),
       ERROR_SUCCESS},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(hive_);
    std::string sql;
    for (const std::string& text : schema) sql += text + ";";
    ASSERT_TRUE(RunSql(hive_, sql + c.rows)) << c.what;
    const uint64_t input = std::filesystem::file_size(hive_);
    const uint64_t bound = 4 * input + (8ull << 20);
    EXPECT_EQ(0, RunInChildWithAlarm([&] {
                signal(SIGXFSZ, [](int) { g_file_too_large = 1; });
                const rlimit limit{bound + (1u << 20), bound + (1u << 20)};
                if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 100;
                const uint32_t rc = zb::os::RegLoadKey(HKEY_LOCAL_MACHINE, kSid, hive_);
                if (g_file_too_large) return 101;  // the copy outgrew the bound
                return rc == c.expected ? 0 : static_cast<int>(1 + (rc & 0x7F));
              }))
        << c.what << " (" << input << " bytes)";
    uint32_t rc = 0;
    if (c.expected == ERROR_SUCCESS) {
      EXPECT_EQ(0u, zb::os::RegUnLoadKey(HKEY_LOCAL_MACHINE, kSid)) << c.what;
    } else {
      Read(std::string(kSid) + "\\k0001", "v", &rc);
      EXPECT_EQ(ERROR_FILE_NOT_FOUND, rc) << c.what << ": nothing stays loaded";
    }
    // Nothing of the load stays behind but what a loaded name keeps.
    for (const auto& e : std::filesystem::directory_iterator(env_.registry() + ".hives"))
      EXPECT_EQ(std::string::npos, e.path().filename().string().find(".fill"))
          << c.what << ": " << e.path();
  }
}

// A load fills its copy without the hives folder's lock, which every load
// and unload of every account takes: with that lock held here the whole
// time, a large hive's copy is filled all the same (its private file made,
// written and closed), and the load ends once the lock is let go.
TEST_F(RegistryHivesTest, AFillHoldsNoLoadOfAnotherAccount) {
  std::vector<FixtureValue> many;
  for (int i = 0; i < 3000; ++i)
    many.push_back({"Software\\Key" + std::to_string(i), "v", std::to_string(i)});
  zbtest::WriteUserHive(env_, hive_, many);
  // The folder and its lock file, as a first load leaves them.
  const std::string other = zb::os::UserSid(65533);
  ASSERT_EQ(0u, zb::os::RegLoadKey(HKEY_LOCAL_MACHINE, other, hive_));
  ASSERT_EQ(0u, zb::os::RegUnLoadKey(HKEY_LOCAL_MACHINE, other));
  const std::string folder = env_.registry() + ".hives";
  zb::os::ScopedFd lock;
  std::string why;
  ASSERT_EQ(0u, zb::os::OpenLockFileBeside((folder + "/.lock").c_str(), "", &lock, &why)) << why;
  ASSERT_EQ(0, zb::os::LockWholeFile(lock.get()));

  uint32_t loaded = ~0u;
  std::thread load([&] { loaded = zb::os::RegLoadKey(HKEY_LOCAL_MACHINE, kSid, hive_); });
  // The fill is done when its file has its rows and its log is empty: the
  // one transaction committed and checkpointed.
  const std::string prefix = kSid;
  bool filled = false;
  for (int waited_ms = 0; !filled && waited_ms < 60000; waited_ms += 5) {
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      const std::string name = e.path().filename().string();
      const auto ends = [&](const char* end) {
        return name.size() > 4 && name.compare(name.size() - 4, 4, end) == 0;
      };
      if (name.rfind(prefix, 0) != 0 || ends("-wal") || ends("-shm")) continue;
      std::error_code ec, wal_ec;
      const uint64_t size = std::filesystem::file_size(e.path(), ec);
      const uint64_t wal = std::filesystem::file_size(e.path().string() + "-wal", wal_ec);
      const bool done = !ec && size > (64u << 10) && (wal_ec || wal == 0);
      if (done && !filled) {
        // Held by its loader all along: a sweep by another load leaves it.
        zb::os::ScopedFd fill(open(e.path().c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fill.valid());
        EXPECT_NE(0, flock(fill.get(), LOCK_EX | LOCK_NB)) << e.path();
      }
      filled = filled || done;
    }
    if (!filled) usleep(5000);
  }
  EXPECT_TRUE(filled) << "the copy was not filled while the hives folder was locked";
  EXPECT_FALSE(std::filesystem::exists(folder + "/" + prefix + ".refs"));
  ASSERT_EQ(0, zb::os::UnlockWholeFile(lock.get()));
  load.join();
  EXPECT_EQ(0u, loaded);
  EXPECT_EQ("2999", Read(std::string(kSid) + "\\Software\\Key2999", "v"));
  EXPECT_EQ(0u, zb::os::RegUnLoadKey(HKEY_LOCAL_MACHINE, kSid));
}

// A load whose loader was killed while it filled its copy leaves the fill
// behind; the next load removes it, its log, index and journal, and nothing
// that may still be a live load's: a fill someone holds, or one changed
// within the last minute (its loader may be about to take hold of it).
TEST_F(RegistryHivesTest, ALoadRemovesTheFillsOfLoadsThatDied) {
  zbtest::WriteUserHive(env_, hive_, {{"Software\\K", "v", "1"}});
  const std::string other = zb::os::UserSid(65533);
  ASSERT_EQ(0u, zb::os::RegLoadKey(HKEY_LOCAL_MACHINE, other, hive_));
  ASSERT_EQ(0u, zb::os::RegUnLoadKey(HKEY_LOCAL_MACHINE, other));
  const std::string folder = env_.registry() + ".hives/";
  const std::string base = folder + kSid;
  struct Fill {
    const char* what;
    std::string name;
    std::vector<const char*> files;  // suffixes made
    bool old;
    bool held;
    bool stays;
  };
  const std::vector<Fill> fills = {
      {"dead", base + ".fill-00000000000000a1", {"", "-wal", "-shm"}, true, false, false},
      {"held", base + ".fill-00000000000000a2", {"", "-wal"}, true, true, true},
      {"fresh", base + ".fill-00000000000000a3", {""}, false, false, true},
      {"log and index alone",
       base + ".fill-00000000000000a4",
       {"-wal", "-shm"},
       true,
       false,
       false},
      {"not a fill's name", base + ".fill-a5", {""}, true, false, true},
      {"dead, with its journal",
       base + ".fill-00000000000000a6",
       {"", "-journal"},
       true,
       false,
       false},
      {"journal alone", base + ".fill-00000000000000a7", {"-journal"}, true, false, false},
      {"held, with its journal",
       base + ".fill-00000000000000a8",
       {"", "-journal"},
       true,
       true,
       true},
  };
  std::vector<zb::os::ScopedFd> holds;
  for (const Fill& f : fills) {
    for (const char* suffix : f.files) {
      const std::string path = f.name + suffix;
      std::ofstream(path) << "left";
      if (f.old) {
        const timespec times[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0)) << path;
      }
    }
    if (f.held) {
      holds.emplace_back(open(f.name.c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_EQ(0, flock(holds.back().get(), LOCK_EX | LOCK_NB));
    }
  }
  ASSERT_EQ(0u, zb::os::RegLoadKey(HKEY_LOCAL_MACHINE, kSid, hive_));
  EXPECT_EQ("1", Read(std::string(kSid) + "\\Software\\K", "v"));
  for (const Fill& f : fills) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      const bool made =
          std::find(f.files.begin(), f.files.end(), std::string_view(suffix)) != f.files.end();
      EXPECT_EQ(made && f.stays, std::filesystem::exists(f.name + suffix))
          << f.what << ": " << f.name << suffix;
    }
  }
  EXPECT_EQ(0u, zb::os::RegUnLoadKey(HKEY_LOCAL_MACHINE, kSid));
}

}  // namespace
