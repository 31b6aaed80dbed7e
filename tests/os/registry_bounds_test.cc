// The settings store's bounds: how deep a key lies and how long its path is,
// hives that break them (deep rows, parent cycles made behind the store's
// back), and the memory a large read leaves behind.
#include <malloc.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/registry.h"
#include "platform/os/registry_hives.h"
#include "platform/os/winerror.h"
#include "support/profile_fixture.h"
#include "support/test_env.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's own count of live heap bytes (its runtime has it; the
// header is not always installed).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#define ZBTEST_SANITIZED 1
#elif defined(__SANITIZE_THREAD__)
#define ZBTEST_SANITIZED 1
#endif

namespace {

using zb::os::RegApplyWrites;
using zb::os::RegCopyTree;
using zb::os::RegKey;
using zb::os::RegTreeMode;
using zb::os::RegWrite;

constexpr size_t kMaxDepth = 512;

// `count` names `name` joined by "\".
std::string Chain(const std::string& name, size_t count) {
  std::string path;
  for (size_t i = 0; i < count; ++i) path += (i ? "\\" : "") + name;
  return path;
}

uint32_t Create(const std::string& path) {
  RegKey key;
  return key.Create(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS, REG_OPTION_NON_VOLATILE, nullptr);
}

// A connection of the test's own to the hive file, behind the store's back.
class RawHive {
 public:
  explicit RawHive(const std::string& file) {
    EXPECT_EQ(SQLITE_OK, sqlite3_open(file.c_str(), &db_));
    sqlite3_busy_timeout(db_, 10000);
  }
  ~RawHive() { sqlite3_close(db_); }
  RawHive(const RawHive&) = delete;
  RawHive& operator=(const RawHive&) = delete;

  void Exec(const std::string& sql) {
    char* msg = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg))
        << sql << ": " << msg;
    sqlite3_free(msg);
  }
  int64_t Number(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    int64_t n = -1;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
      n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return n;
  }
  int64_t IdOf(const std::string& path) {
    return Number("SELECT id FROM keys WHERE path='" + path + "'");
  }
  // Hangs `count` keys below key `top`, each the parent of the next, with
  // short paths that say nothing of their depth.
  void HangChain(int64_t top, int count) {
    Exec("BEGIN");
    int64_t parent = top;
    for (int i = 0; i < count; ++i) {
      const std::string n = std::to_string(i);
      Exec("INSERT INTO keys(parent, name, fold, full_fold, path, boot, mtime) VALUES(" +
           std::to_string(parent) + ", 'c" + n + "', 'C" + n + "', 'CHAIN" + n + "', 'Chain" + n +
           "', NULL, 0)");
      parent = sqlite3_last_insert_rowid(db_);
    }
    Exec("COMMIT");
  }
  // Whether another writer may take the hive's write lock now.
  bool WriteLockFree() {
    sqlite3_busy_timeout(db_, 5000);
    const bool free = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (free) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_busy_timeout(db_, 10000);
    return free;
  }

 private:
  sqlite3* db_ = nullptr;
};

class RegistryBoundsTest : public ::testing::Test {
 protected:
  void TearDown() override { zb::os::RegCloseThreadConnections(); }
  zbtest::TestEnv env_;
};

TEST_F(RegistryBoundsTest, KeysDeeperOrLongerThanTheBoundsAreRefusedOnEveryRoad) {
  const std::string deepest = Chain("k", kMaxDepth);
  const std::string too_deep = deepest + "\\k";
  // 128 names of 255 characters fill a path of 32,767 exactly; a character
  // beyond the basic plane counts two, as in UTF-16.
  const std::string long_name(255, 'n');
  const std::string longest = Chain(long_name, 128);
  const std::string one_past =
      Chain(long_name, 127) + "\\" + std::string(127, 'a') + "\\" + std::string(128, 'b');
  std::string wide_name;  // 255 units in 510 bytes
  for (int i = 0; i < 255; ++i) wide_name += "\xC3\xA9";
  std::string emoji_name;  // 126 units and a surrogate pair
  for (int i = 0; i < 126; ++i) emoji_name += "\xC3\xA9";
  emoji_name += "\xF0\x9F\x98\x80";
  const std::string wide_prefix = Chain(wide_name, 127) + "\\" + emoji_name + "\\";
  struct Case {
    const char* label;
    std::string path;
    uint32_t rc;
  };
  const Case cases[] = {
      {"512 levels", deepest, ERROR_SUCCESS},
      {"513 levels", too_deep, ERROR_INVALID_PARAMETER},
      {"32,767 characters", longest, ERROR_SUCCESS},
      {"32,768 characters", one_past, ERROR_INVALID_PARAMETER},
      {"UTF-16 units, not bytes", Chain(wide_name, 128), ERROR_SUCCESS},
      {"32,767 units with a surrogate pair", wide_prefix + std::string(126, 'x'), ERROR_SUCCESS},
      {"32,768 units with a surrogate pair", wide_prefix + std::string(127, 'x'),
       ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.rc, Create(c.path));
    EXPECT_EQ(c.rc, zb::os::RegSetPathValue(HKEY_LOCAL_MACHINE, c.path, KEY_ALL_ACCESS, "v",
                                            REG_BINARY, "x", 1, nullptr));
    RegWrite w;
    w.path = c.path;
    EXPECT_EQ(c.rc, RegApplyWrites({w}, nullptr));
    // Reads of a path no key may have say so, as for a name too long.
    RegKey key;
    EXPECT_EQ(c.rc, key.Open(HKEY_LOCAL_MACHINE, c.path, KEY_READ));
    char buf[4];
    uint32_t size = sizeof(buf);
    EXPECT_EQ(c.rc, zb::os::RegQueryPathValue(HKEY_LOCAL_MACHINE, c.path, KEY_READ, "v", nullptr,
                                              buf, &size, nullptr));
  }

  // Paths made of a key and a sub-key, and copies, are bounded as a whole.
  RegKey mid;
  ASSERT_EQ(ERROR_SUCCESS, mid.Open(HKEY_LOCAL_MACHINE, Chain("k", 500), KEY_ALL_ACCESS));
  RegKey sub;
  EXPECT_EQ(ERROR_SUCCESS, sub.Open(mid, Chain("k", 12), KEY_READ));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, sub.Open(mid, Chain("k", 13), KEY_READ));
  EXPECT_EQ(ERROR_SUCCESS,
            sub.Create(mid, Chain("j", 12), KEY_ALL_ACCESS, REG_OPTION_NON_VOLATILE, nullptr));
  EXPECT_EQ(ERROR_INVALID_PARAMETER,
            sub.Create(mid, Chain("j", 13), KEY_ALL_ACCESS, REG_OPTION_NON_VOLATILE, nullptr));
  zb::os::RegTreeFailure failure;
  EXPECT_EQ(ERROR_INVALID_PARAMETER,
            RegCopyTree(HKEY_LOCAL_MACHINE, "k", "a\\b", RegTreeMode::kCopy, &failure));
  EXPECT_EQ(zb::os::RegTreeStep::kDestination, failure.step);
  RegKey none;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, none.Open(HKEY_LOCAL_MACHINE, "a", KEY_READ));
  EXPECT_EQ(ERROR_INVALID_PARAMETER,
            RegCopyTree(HKEY_LOCAL_MACHINE, Chain(long_name, 2), Chain(long_name, 127) + "\\z",
                        RegTreeMode::kCopy, &failure));
}

// A user's hive file that holds a row no key may be is damaged: its load is
// refused whole, and quickly.
TEST_F(RegistryBoundsTest, LoadRefusesAHiveWithARowPastTheBounds) {
  if (geteuid() != 0) GTEST_SKIP() << "loading a hive needs root";
  constexpr char kSid[] = "S-1-5-21-10-20-30-7002";
  const std::string home = env_.Path("profiles/user2");
  std::filesystem::create_directories(home);
  const std::string hive = home + "/NTUSER.DAT";
  struct Case {
    const char* label;
    std::string path;
  };
  const Case cases[] = {
      {"deeper than 512 levels", Chain("d", 600)},
      {"longer than 32,767 characters", Chain(std::string(250, 'l'), 140)},
      // Loaded under its SID, a row at the deepest level would be one deeper.
      {"512 levels below the SID", Chain("d", 512)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(hive);
    zbtest::WriteUserHive(env_, hive, {{"Software\\Sound", "v", "kept"}});
    {
      RawHive raw(hive);
      raw.Exec(
          "INSERT INTO keys(parent, name, fold, full_fold, path, boot, mtime) "
          "VALUES(1, 'deep', 'DEEP', '" +
          c.path + "', '" + c.path + "', NULL, 0)");
    }
    EXPECT_EQ(ERROR_BADDB, zb::os::RegLoadKey(HKEY_LOCAL_MACHINE, kSid, hive));
    RegKey key;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              key.Open(HKEY_LOCAL_MACHINE, std::string(kSid) + "\\Software\\Sound", KEY_READ))
        << "nothing stays loaded";
  }
}

// Runs `op` in a child that may take a minute at most (a walk that never
// ends is ended there, and never takes the machine's memory): 0 when it gave
// ERROR_BADDB, 1 for another result, 128 + signal when killed.
int BadDbInChild(const std::function<uint32_t()>& op) {
  return zbtest::RunInChild([&] {
    alarm(60);
#if !defined(ZBTEST_SANITIZED)
    const rlimit memory{1ull << 31, 1ull << 31};
    setrlimit(RLIMIT_AS, &memory);
#endif
    const uint32_t rc = op();
    if (rc != ERROR_BADDB) fprintf(stderr, "result %u\n", rc);
    return rc == ERROR_BADDB ? 0 : 1;
  });
}

// Keys whose parents form a cycle, or a chain deeper than a key may lie,
// made behind the store's back: every walk of the tree stops at the depth
// bound and says the hive is damaged, changes nothing and leaves the hive to
// the next writer.
TEST_F(RegistryBoundsTest, WalksOfADamagedTreeEndWithBadDb) {
  ASSERT_EQ(ERROR_SUCCESS, Create("A\\B\\C\\D"));
  ASSERT_EQ(ERROR_SUCCESS, Create("Self\\Under"));
  ASSERT_EQ(ERROR_SUCCESS, Create("Deep"));
  ASSERT_EQ(ERROR_SUCCESS, Create("Fine\\Below"));
  zb::os::RegCloseThreadConnections();
  RawHive raw(env_.registry());
  // B is C's child and C is B's: a cycle of two below A.
  raw.Exec("UPDATE keys SET parent=" + std::to_string(raw.IdOf("A\\B\\C")) + " WHERE path='A\\B'");
  raw.Exec("UPDATE keys SET parent=id WHERE path='Self'");
  raw.HangChain(raw.IdOf("Deep"), 600);
  const int64_t keys = raw.Number("SELECT count(*) FROM keys");

  const char* const tops[] = {"A\\B", "A\\B\\C", "Self", "Deep"};
  for (const char* top : tops) {
    const std::string path = top;
    std::string other_case = path;  // the key's own name spelt anew
    other_case.back() = static_cast<char>(other_case.back() ^ 0x20);
    struct Op {
      const char* label;
      std::function<uint32_t()> run;
    };
    const Op ops[] = {
        {"delete tree from above",
         [&] {
           RegKey root;
           uint32_t rc = root.Open(HKEY_LOCAL_MACHINE, "", KEY_ALL_ACCESS);
           return rc == ERROR_SUCCESS ? root.DeleteTree(path) : rc;
         }},
        {"emptying the key",
         [&] {
           RegKey key;
           uint32_t rc = key.Open(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS);
           return rc == ERROR_SUCCESS ? key.DeleteTree("") : rc;
         }},
        {"copy",
         [&] {
           return RegCopyTree(HKEY_LOCAL_MACHINE, path, "Copy", RegTreeMode::kCopy, nullptr);
         }},
        {"move",
         [&] {
           return RegCopyTree(HKEY_LOCAL_MACHINE, path, "Moved", RegTreeMode::kMove, nullptr);
         }},
        {"move to another spelling",
         [&] {
           return RegCopyTree(HKEY_LOCAL_MACHINE, path, other_case, RegTreeMode::kMove, nullptr);
         }},
    };
    for (const Op& op : ops) {
      SCOPED_TRACE(path + ": " + op.label);
      EXPECT_EQ(0, BadDbInChild(op.run));
      EXPECT_EQ(keys, raw.Number("SELECT count(*) FROM keys"));
      EXPECT_TRUE(raw.WriteLockFree());
    }
  }
  // A sound tree of the same hive is still deleted as ever.
  RegKey root;
  ASSERT_EQ(ERROR_SUCCESS, root.Open(HKEY_LOCAL_MACHINE, "", KEY_ALL_ACCESS));
  EXPECT_EQ(ERROR_SUCCESS, root.DeleteTree("Fine"));
  EXPECT_EQ(keys - 2, raw.Number("SELECT count(*) FROM keys"));
}

// The live bytes of the heap: what malloc handed out and was not freed.
size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// A value larger than any the cache keeps is read through the thread's own
// buffer; the buffer does not keep its size after the read.
TEST_F(RegistryBoundsTest, ALargeReadLeavesNoLargeBufferBehind) {
  constexpr size_t kLarge = 64u << 20;
  {
    std::vector<uint8_t> big(kLarge, 0x5A);
    ASSERT_EQ(ERROR_SUCCESS,
              zb::os::RegSetPathValue(HKEY_LOCAL_MACHINE, "Big", KEY_ALL_ACCESS, "blob", REG_BINARY,
                                      big.data(), static_cast<uint32_t>(big.size()), nullptr));
  }
  zb::os::RegCloseThreadConnections();
  const size_t before = HeapInUse();
  {
    std::vector<uint8_t> out(kLarge);
    uint32_t size = static_cast<uint32_t>(out.size());
    // The first read of a process goes straight to the store; the next ones
    // come through the cache's road.
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(ERROR_SUCCESS,
                zb::os::RegQueryPathValue(HKEY_LOCAL_MACHINE, "Big", KEY_READ, "blob", nullptr,
                                          out.data(), &size, nullptr));
      ASSERT_EQ(kLarge, size);
      ASSERT_EQ(0x5A, out[kLarge - 1]);
    }
  }
  zb::os::RegCloseThreadConnections();
  const size_t after = HeapInUse();
  EXPECT_LT(after, before + (8u << 20)) << "bytes still held after the read: " << after - before;
}

}  // namespace
