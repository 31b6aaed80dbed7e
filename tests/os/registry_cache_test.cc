// The cache of fast reads: answers come from memory until anything that
// could change them happens, in this process, another one, or behind the
// library's back; its memory stays within the bound.
#include <grp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/registry.h"
#include "platform/os/settings.h"
#include "support/eventually.h"
#include "support/test_env.h"

namespace {

using zb::os::RegCacheStatsForTesting;
using zb::os::RegKey;
using zb::os::RegQueryPathValue;
using zb::os::RegSetPathValue;

// A value read through the fast road: its text, or "<missing key>" and
// "<missing value>".
std::string Read(const std::string& path, const std::string& name) {
  char buf[256] = {};
  uint32_t size = sizeof(buf);
  uint32_t type = 0;
  bool key_missing = false;
  const uint32_t rc =
      RegQueryPathValue(HKEY_LOCAL_MACHINE, path, KEY_READ, name, &type, buf, &size, &key_missing);
  if (rc == ERROR_FILE_NOT_FOUND) return key_missing ? "<missing key>" : "<missing value>";
  if (rc != ERROR_SUCCESS) return "<error " + std::to_string(rc) + ">";
  return std::string(buf, size);
}

void Write(const std::string& path, const std::string& name, const std::string& text) {
  ASSERT_EQ(RegSetPathValue(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS, name, REG_BINARY, text.data(),
                            static_cast<uint32_t>(text.size()), nullptr),
            ERROR_SUCCESS);
}

// Polls `read` until it gives `want` or a few seconds pass.
bool SeenWithin(const std::function<std::string()>& read, const std::string& want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (read() == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return read() == want;
}

// Reads until one read is answered from memory, every answer `want`. A
// loaded machine may keep the cache from setting itself up for a while (it
// tries again at a pace), and reads pass it by meanwhile.
bool HitWithin(const std::function<std::string()>& read, const std::string& want) {
  const uint64_t from = RegCacheStatsForTesting().hits;
  bool right = true;
  const bool done = zbtest::Eventually(
      [&] {
        right = read() == want;
        return !right || RegCacheStatsForTesting().hits > from;
      },
      std::chrono::seconds(20));
  return done && right;
}

class RegistryCacheTest : public ::testing::Test {
 protected:
  zbtest::TestEnv env_;
};

// A store its group or others may write has an index they may cut short
// under any mapping of it: an account that truncates it while root reads
// through the cache ends no read, and reads go on answering what the store
// holds.
TEST_F(RegistryCacheTest, IndexCutByAnotherAccountEndsNoRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root and another account";
  constexpr uid_t kOther = 65534;
  struct Row {
    const char* what;
    gid_t group;  // of the store's files
    mode_t mode;
  };
  const Row rows[] = {{"a member of its group", 65534, 0664}, {"anyone", 0, 0666}};
  ASSERT_EQ(chmod(env_.dir().c_str(), 0755), 0);
  const std::string index = env_.registry() + "-shm";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::filesystem::remove(env_.registry());
    const int status = zbtest::RunInChild([&] {
      Write("Shared", "v", "one");
      for (const std::string& f : {env_.registry(), env_.registry() + "-wal", index}) {
        if (chown(f.c_str(), 0, row.group) != 0 || chmod(f.c_str(), row.mode) != 0) return 10;
      }
      zb::os::RegCloseThreadConnections();
      // Reads until the cache had every chance to set itself up.
      for (int i = 0; i < 200; ++i) {
        if (Read("Shared", "v") != "one") return 11;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      const int cut = zbtest::RunInChild([&] {
        if (setgroups(0, nullptr) != 0 || setresgid(kOther, kOther, kOther) != 0 ||
            setresuid(kOther, kOther, kOther) != 0)
          return 1;
        return truncate(index.c_str(), 0) == 0 ? 0 : 2;
      });
      if (cut != 0) return 20 + cut;
      for (int i = 0; i < 50; ++i) {
        if (Read("Shared", "v") != "one") return 12;
      }
      Write("Shared", "v", "two");
      return SeenWithin([] { return Read("Shared", "v"); }, "two") ? 0 : 13;
    });
    EXPECT_EQ(status, 0) << "128 + signal when a read met the cut";
  }
}

TEST_F(RegistryCacheTest, SecondReadIsAHitWithTheSameAnswer) {
  Write("App", "v", "one");
  // A process's first read of a hive goes straight to the store: a process
  // that reads one value never sets up the cache.
  const zb::os::RegCacheStats before = RegCacheStatsForTesting();
  EXPECT_EQ(Read("App", "v"), "one");
  EXPECT_EQ(RegCacheStatsForTesting().misses, before.misses);
  EXPECT_EQ(RegCacheStatsForTesting().fills, before.fills);
  struct Case {
    const char* path;
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"App", "v", "one"},
      {"app\\", "V", "one"},  // case and a trailing separator fold to one entry
      {"App", "absent", "<missing value>"},
      {"App\\Absent", "v", "<missing key>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Read(c.path, c.name), c.want) << c.path << " " << c.name;
    EXPECT_TRUE(HitWithin([&] { return Read(c.path, c.name); }, c.want)) << c.path << " " << c.name;
  }
}

// A thread answers repeated reads from copies of its own; they follow every
// change as the shared entries do: keys that share one copy slot, another
// process's write, and another boot hiding a volatile key.
TEST_F(RegistryCacheTest, ThreadsOwnCopiesFollowEveryChange) {
  // Same length, same last bytes, same value name: one slot between them.
  Write("A1\\Settings", "v", "a");
  Write("B1\\Settings", "v", "b");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Read("A1\\Settings", "v"), "a");
    EXPECT_EQ(Read("A1\\Settings", "v"), "a");
    EXPECT_EQ(Read("B1\\Settings", "v"), "b");
    EXPECT_EQ(Read("B1\\Settings", "v"), "b");
  }
  EXPECT_TRUE(HitWithin([] { return Read("A1\\Settings", "v"); }, "a"));
  EXPECT_TRUE(HitWithin([] { return Read("B1\\Settings", "v"); }, "b"));

  // Another process writes; the next read here is the new value.
  EXPECT_EQ(zbtest::RunInChild([] {
              zb::os::RegCloseThreadConnections();
              const char text[] = "from the child";
              return RegSetPathValue(HKEY_LOCAL_MACHINE, "A1\\Settings", KEY_ALL_ACCESS, "v",
                                     REG_BINARY, text, sizeof(text) - 1, nullptr) == ERROR_SUCCESS
                         ? 0
                         : 1;
            }),
            0);
  EXPECT_EQ(Read("A1\\Settings", "v"), "from the child");

  RegKey vol;
  ASSERT_EQ(vol.Create(HKEY_LOCAL_MACHINE, "Vol", KEY_ALL_ACCESS, REG_OPTION_VOLATILE, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(vol.SetValue("v", REG_BINARY, "up", 2), ERROR_SUCCESS);
  EXPECT_EQ(Read("Vol", "v"), "up");
  EXPECT_EQ(Read("Vol", "v"), "up");
  zb::os::RegSetBootIdForTesting("another boot");
  EXPECT_EQ(Read("Vol", "v"), "<missing key>");
  zb::os::RegSetBootIdForTesting("");
  EXPECT_EQ(Read("Vol", "v"), "up");
}

TEST_F(RegistryCacheTest, CachedAnswerKeepsTheSizeRules) {
  Write("App", "v", "0123456789");
  (void)Read("App", "v");
  char small[4];
  uint32_t size = sizeof(small);
  uint32_t type = 0;
  EXPECT_EQ(
      RegQueryPathValue(HKEY_LOCAL_MACHINE, "App", KEY_READ, "v", &type, small, &size, nullptr),
      ERROR_MORE_DATA);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(type, static_cast<uint32_t>(REG_BINARY));
  size = 0;
  EXPECT_EQ(
      RegQueryPathValue(HKEY_LOCAL_MACHINE, "App", KEY_READ, "v", nullptr, nullptr, &size, nullptr),
      ERROR_SUCCESS);
  EXPECT_EQ(size, 10u);
  // A read without the right to query is refused, cached or not.
  EXPECT_EQ(RegQueryPathValue(HKEY_LOCAL_MACHINE, "App", KEY_SET_VALUE & ~KEY_QUERY_VALUE, "v",
                              nullptr, nullptr, &size, nullptr),
            ERROR_ACCESS_DENIED);
}

// Every write road invalidates what a read cached before it.
TEST_F(RegistryCacheTest, EveryWriteRoadIsSeenByTheNextRead) {
  struct Case {
    const char* what;
    std::function<void()> change;
    const char* path;
    const char* name;
    const char* want;
  };
  const auto open = [](const char* path) {
    RegKey k;
    EXPECT_EQ(k.Open(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS), ERROR_SUCCESS);
    return k;
  };
  const Case cases[] = {
      {"set path value", [] { Write("A", "v", "two"); }, "A", "v", "two"},
      {"key set value",
       [&] { ASSERT_EQ(open("A").SetValue("v", REG_BINARY, "three", 5), ERROR_SUCCESS); }, "A", "v",
       "three"},
      {"delete value", [&] { ASSERT_EQ(open("A").DeleteValue("v"), ERROR_SUCCESS); }, "A", "v",
       "<missing value>"},
      {"create key",
       [] {
         RegKey k;
         ASSERT_EQ(k.Create(HKEY_LOCAL_MACHINE, "A\\New", KEY_ALL_ACCESS, 0, nullptr),
                   ERROR_SUCCESS);
       },
       "A\\New", "v", "<missing value>"},
      {"delete key", [&] { ASSERT_EQ(open("A").DeleteKey("New"), ERROR_SUCCESS); }, "A\\New", "v",
       "<missing key>"},
      {"apply writes",
       [] {
         zb::os::RegWrite w;
         w.path = "A\\Batch";
         w.set_value = true;
         w.name = "v";
         w.type = REG_BINARY;
         w.data = {'b', 'a', 't'};
         ASSERT_EQ(zb::os::RegApplyWrites({w}, nullptr), ERROR_SUCCESS);
       },
       "A\\Batch", "v", "bat"},
      {"delete tree", [&] { ASSERT_EQ(open("A").DeleteTree(""), ERROR_SUCCESS); }, "A\\Batch", "v",
       "<missing key>"},
  };
  Write("A", "v", "one");
  for (const Case& c : cases) {
    // Cache what the read sees now, then change it.
    (void)Read(c.path, c.name);
    (void)Read(c.path, c.name);
    c.change();
    EXPECT_EQ(Read(c.path, c.name), c.want) << c.what;
  }
}

// Another test's store never answers, though paths and names are the same.
// Creating a key that is already there only opens it: no write, so no
// process's cache of the hive starts over. A key made anew is a write.
TEST_F(RegistryCacheTest, CreatingAnExistingKeyWritesNothing) {
  Write("Made\\Here", "v", "one");
  ASSERT_EQ(Read("Made\\Here", "v"), "one");
  // The once-a-second look for outside changes may move the stamp once on
  // its own; a write would move it on every try.
  uint64_t before = 0;
  bool unchanged = false;
  for (int attempt = 0; attempt < 3 && !unchanged; ++attempt) {
    before = RegChangeStamp(HKEY_LOCAL_MACHINE);
    for (const char* path : {"Made\\Here", "made\\HERE", "Made"}) {
      RegKey key;
      bool existed = false;
      ASSERT_EQ(
          key.Create(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS, REG_OPTION_NON_VOLATILE, &existed),
          ERROR_SUCCESS);
      EXPECT_TRUE(existed) << path;
      RegKey child;
      ASSERT_EQ(child.Create(key, "", KEY_READ, REG_OPTION_VOLATILE, &existed), ERROR_SUCCESS);
      EXPECT_TRUE(existed) << path;
    }
    unchanged = RegChangeStamp(HKEY_LOCAL_MACHINE) == before;
  }
  EXPECT_TRUE(unchanged);
  RegKey fresh;
  bool existed = true;
  ASSERT_EQ(fresh.Create(HKEY_LOCAL_MACHINE, "Made\\New", KEY_ALL_ACCESS, REG_OPTION_NON_VOLATILE,
                         &existed),
            ERROR_SUCCESS);
  EXPECT_FALSE(existed);
  EXPECT_NE(RegChangeStamp(HKEY_LOCAL_MACHINE), before);
}

TEST_F(RegistryCacheTest, NeverAnswersForAnotherStore) {
  Write("Same", "v", "first store");
  EXPECT_EQ(Read("Same", "v"), "first store");
  {
    zbtest::TestEnv other;
    EXPECT_EQ(Read("Same", "v"), "<missing key>");  // no store file yet
    Write("Same", "v", "second store");
    EXPECT_EQ(Read("Same", "v"), "second store");
  }
  EXPECT_EQ(Read("Same", "v"), "first store");
  // The file removed and made again by the library under the same name.
  zb::os::RegCloseThreadConnections();
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(env_.registry() + suffix);
  Write("Same", "v", "made again");
  EXPECT_EQ(Read("Same", "v"), "made again");
}

// The sqlite3 shell, or anyone else, changing the file behind the library's
// back is seen within about a second.
TEST_F(RegistryCacheTest, OutsideChangeIsSeenWithinASecond) {
  Write("Out", "v", "before");
  EXPECT_EQ(Read("Out", "v"), "before");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(env_.registry().c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  ASSERT_EQ(sqlite3_exec(db, "UPDATE vals SET data=CAST('after' AS BLOB) WHERE fold='V'", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  EXPECT_TRUE(SeenWithin([] { return Read("Out", "v"); }, "after"));

  // A file put in place of the hive.
  {
    zbtest::TestEnv other;
    Write("Out", "v", "replacement");
    zb::os::RegCloseThreadConnections();
    sqlite3* src = nullptr;
    ASSERT_EQ(sqlite3_open(other.registry().c_str(), &src), SQLITE_OK);
    const std::string copy = env_.Path("copy.db");
    ASSERT_EQ(sqlite3_exec(src, ("VACUUM INTO '" + copy + "'").c_str(), nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(src);
    // As an operator would: the old log goes with the old file.
    for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(env_.registry() + suffix);
    ASSERT_EQ(rename(copy.c_str(), env_.registry().c_str()), 0);
  }
  EXPECT_TRUE(SeenWithin([] { return Read("Out", "v"); }, "replacement")) << Read("Out", "v");
}

// Many values larger than the cache can hold: the bytes kept stay within
// the bound, and a value above its share is simply not kept.
TEST_F(RegistryCacheTest, MemoryStaysWithinTheBound) {
  constexpr uint64_t kBound = 1 << 20;
  zb::os::SetSettingForTesting(zb::os::Setting::kRegistryCache, std::to_string(kBound));
  const std::string big(12 * 1024, 'x');
  for (int i = 0; i < 300; ++i) Write("Big", "v" + std::to_string(i), big);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 300; ++i) {
      uint32_t size = 0;
      ASSERT_EQ(RegQueryPathValue(HKEY_LOCAL_MACHINE, "Big", KEY_READ, "v" + std::to_string(i),
                                  nullptr, nullptr, &size, nullptr),
                ERROR_SUCCESS);
      ASSERT_EQ(size, big.size());
    }
  }
  const zb::os::RegCacheStats st = RegCacheStatsForTesting();
  EXPECT_LE(st.bytes, kBound);
  EXPECT_GT(st.entries, 10u);
  EXPECT_LT(st.entries, 300u);

  Write("Big", "huge", std::string(kBound / 32, 'h'));
  const uint64_t fills = RegCacheStatsForTesting().fills;
  EXPECT_EQ(Read("Big", "huge"), "<error 234>");  // larger than the buffer
  (void)Read("Big", "huge");
  EXPECT_EQ(RegCacheStatsForTesting().fills, fills);

  // Zero turns the cache off.
  zb::os::SetSettingForTesting(zb::os::Setting::kRegistryCache, "0");
  Write("Off", "v", "x");
  (void)Read("Off", "v");
  EXPECT_EQ(RegCacheStatsForTesting().fills, fills);
  zb::os::SetSettingForTesting(zb::os::Setting::kRegistryCache, std::nullopt);
}

// A walk over a key's values continues from where the last call stopped,
// but only while nothing was written: an index always means the same value
// as a fresh enumeration would give.
TEST_F(RegistryCacheTest, ValueEnumerationByIndexStaysExactAcrossWrites) {
  for (int i = 0; i < 6; ++i) Write("Enum", "v" + std::to_string(i), std::to_string(i));
  RegKey k;
  ASSERT_EQ(k.Open(HKEY_LOCAL_MACHINE, "Enum", KEY_ALL_ACCESS), ERROR_SUCCESS);
  const auto name_at = [&](uint32_t index) {
    std::string name;
    const uint32_t rc = k.EnumValue(index, &name, nullptr, nullptr);
    return rc == ERROR_SUCCESS ? name : "<" + std::to_string(rc) + ">";
  };
  EXPECT_EQ(name_at(0), "v0");
  EXPECT_EQ(name_at(1), "v1");
  EXPECT_EQ(name_at(2), "v2");
  ASSERT_EQ(k.DeleteValue("v0"), ERROR_SUCCESS);
  EXPECT_EQ(name_at(3), "v4");     // index 3 of v1..v5
  Write("Enum", "v1", "changed");  // an overwrite keeps its place
  EXPECT_EQ(name_at(4), "v5");
  EXPECT_EQ(name_at(5), "<259>");
  // Another handle moved onto this object starts afresh.
  RegKey other;
  ASSERT_EQ(other.Create(HKEY_LOCAL_MACHINE, "Enum2", KEY_ALL_ACCESS, 0, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(other.SetValue("only", REG_SZ, "", 1), ERROR_SUCCESS);
  EXPECT_EQ(name_at(0), "v1");
  k = std::move(other);
  EXPECT_EQ(name_at(1), "<259>");
  EXPECT_EQ(name_at(0), "only");
}

// A key's sub-key listing comes from memory while nothing changed and
// follows every change: another process adding or removing a sub-key, this
// process's writes, another boot hiding a volatile key.
TEST_F(RegistryCacheTest, SubKeyListingsFollowEveryChange) {
  const auto list = [](const std::string& path, uint32_t access = KEY_READ) {
    std::vector<std::string> names = {"untouched"};
    const uint32_t rc = zb::os::RegListSubKeys(HKEY_LOCAL_MACHINE, path, access, &names);
    if (rc != ERROR_SUCCESS) return "<" + std::to_string(rc) + ">";
    std::string joined;
    for (const std::string& n : names) joined += n + ";";
    return joined;
  };
  const auto in_child = [](std::function<uint32_t()> change) {
    return zbtest::RunInChild([&] {
      zb::os::RegCloseThreadConnections();
      return change() == ERROR_SUCCESS ? 0 : 1;
    });
  };
  Write("List\\b", "v", "1");
  Write("List\\A", "v", "1");
  Write("List", "", "default");
  EXPECT_EQ(list("List"), "A;b;");  // the process's first read: no cache yet
  EXPECT_EQ(list("List"), "A;b;");
  EXPECT_TRUE(HitWithin([&] { return list("List"); }, "A;b;"));
  // The key's default value and its listing are two answers.
  EXPECT_EQ(Read("List", ""), "default");
  EXPECT_EQ(Read("List", ""), "default");
  EXPECT_EQ(list("list\\"), "A;b;");
  EXPECT_EQ(list("List", KEY_QUERY_VALUE), "<5>");  // no right to enumerate

  EXPECT_EQ(in_child([] {
              RegKey k;
              return k.Create(HKEY_LOCAL_MACHINE, "List\\c", KEY_ALL_ACCESS, 0, nullptr);
            }),
            0);
  EXPECT_EQ(list("List"), "A;b;c;");
  EXPECT_EQ(in_child([] {
              RegKey k;
              const uint32_t rc = k.Open(HKEY_LOCAL_MACHINE, "List", KEY_ALL_ACCESS);
              return rc != ERROR_SUCCESS ? rc : k.DeleteTree("A");
            }),
            0);
  EXPECT_EQ(list("List"), "b;c;");

  EXPECT_EQ(list("Later"), "<2>");
  EXPECT_EQ(list("Later"), "<2>");
  EXPECT_EQ(in_child([] {
              RegKey k;
              return k.Create(HKEY_LOCAL_MACHINE, "Later\\x", KEY_ALL_ACCESS, 0, nullptr);
            }),
            0);
  EXPECT_EQ(list("Later"), "x;");
  zb::os::RegTreeFailure failure;
  ASSERT_EQ(zb::os::RegCopyTree(HKEY_LOCAL_MACHINE, "Later\\x", "Later\\y",
                                zb::os::RegTreeMode::kMove, &failure),
            ERROR_SUCCESS);
  EXPECT_EQ(list("Later"), "y;");

  RegKey vol;
  ASSERT_EQ(
      vol.Create(HKEY_LOCAL_MACHINE, "List\\Vol", KEY_ALL_ACCESS, REG_OPTION_VOLATILE, nullptr),
      ERROR_SUCCESS);
  EXPECT_EQ(list("List"), "b;c;Vol;");
  zb::os::RegSetBootIdForTesting("another boot");
  EXPECT_EQ(list("List"), "b;c;");
  zb::os::RegSetBootIdForTesting("");
  EXPECT_EQ(list("List"), "b;c;Vol;");
}

}  // namespace
