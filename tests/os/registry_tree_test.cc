// Whole-key copies and moves of the settings store over a real hive file.
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/registry.h"
#include "platform/os/winerror.h"
#include "support/eventually.h"
#include "support/store_dump.h"
#include "support/test_env.h"

namespace {

using zb::os::RegCopyTree;
using zb::os::RegKey;
using zb::os::RegTreeFailure;
using zb::os::RegTreeMode;
using zb::os::RegTreeStep;

class RegistryTreeTest : public ::testing::Test {
 protected:
  void TearDown() override { zb::os::RegCloseThreadConnections(); }

  RegKey MustCreate(const std::string& path, uint32_t options = REG_OPTION_NON_VOLATILE) {
    RegKey key;
    EXPECT_EQ(ERROR_SUCCESS, key.Create(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS, options, nullptr))
        << path;
    return key;
  }

  static void Set(RegKey& key, const std::string& name, uint32_t type, const std::string& bytes) {
    EXPECT_EQ(ERROR_SUCCESS,
              key.SetValue(name, type, bytes.data(), static_cast<uint32_t>(bytes.size())))
        << name;
  }

  // "App\Src": values of every kind in an order that is not their names',
  // a sub-tree, and a volatile branch.
  void BuildSource() {
    RegKey src = MustCreate("App\\Src");
    Set(src, "zeta", REG_SZ, std::string("last made first\0", 16));
    Set(src, "", REG_SZ, std::string("default\0", 8));
    Set(src, "Alpha", REG_BINARY, std::string("\0\x01\xff", 3));
    Set(src, "empty", REG_BINARY, "");
    Set(src, "n", REG_DWORD, std::string("\x07\0\0\0", 4));
    RegKey deep = MustCreate("App\\Src\\Mid\\Deep");
    Set(deep, "v", REG_MULTI_SZ, std::string("a\0b\0\0", 5));
    RegKey vol = MustCreate("App\\Src\\Vol", REG_OPTION_VOLATILE);
    Set(vol, "w", REG_SZ, std::string("gone at boot\0", 13));
  }

  zbtest::TestEnv env_;
};

// A non-volatile key cannot be made under `path` when `path` is volatile.
bool IsVolatile(const std::string& path) {
  RegKey key;
  return key.Create(HKEY_LOCAL_MACHINE, path + "\\probe", KEY_ALL_ACCESS, REG_OPTION_NON_VOLATILE,
                    nullptr) == ERROR_CHILD_MUST_BE_VOLATILE;
}

TEST_F(RegistryTreeTest, CopyAndMoveTakeKeysValuesOrderAndVolatileFlags) {
  BuildSource();
  const std::string source = zbtest::DumpStoreKey("App\\Src");
  // Missing parents of the destination are made.
  ASSERT_EQ(ERROR_SUCCESS, RegCopyTree(HKEY_LOCAL_MACHINE, "App\\Src", "Other\\New\\Copy",
                                       RegTreeMode::kCopy, nullptr));
  EXPECT_EQ(source, zbtest::DumpStoreKey("Other\\New\\Copy"));
  EXPECT_EQ(source, zbtest::DumpStoreKey("App\\Src"));
  EXPECT_TRUE(IsVolatile("Other\\New\\Copy\\Vol"));
  EXPECT_FALSE(IsVolatile("Other\\New\\Copy\\Mid"));

  // A copy into its own tree takes the tree as it was.
  ASSERT_EQ(ERROR_SUCCESS, RegCopyTree(HKEY_LOCAL_MACHINE, "App\\Src", "App\\Src\\Mid\\Again",
                                       RegTreeMode::kCopy, nullptr));
  EXPECT_EQ(source, zbtest::DumpStoreKey("App\\Src\\Mid\\Again"));

  const std::string grown = zbtest::DumpStoreKey("App\\Src");
  ASSERT_EQ(ERROR_SUCCESS,
            RegCopyTree(HKEY_LOCAL_MACHINE, "App/Src", "Moved", RegTreeMode::kMove, nullptr));
  EXPECT_EQ(grown, zbtest::DumpStoreKey("Moved"));
  RegKey gone;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, gone.Open(HKEY_LOCAL_MACHINE, "App\\Src", KEY_READ));
  EXPECT_EQ(ERROR_SUCCESS, gone.Open(HKEY_LOCAL_MACHINE, "App", KEY_READ));

  // The volatile branch of the copies goes at the next boot like its source.
  zb::os::RegSetBootIdForTesting("another boot");
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, gone.Open(HKEY_LOCAL_MACHINE, "Moved\\Vol", KEY_READ));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, gone.Open(HKEY_LOCAL_MACHINE, "Other\\New\\Copy\\Vol", KEY_READ));
  EXPECT_EQ(ERROR_SUCCESS, gone.Open(HKEY_LOCAL_MACHINE, "Moved\\Mid\\Deep", KEY_READ));
  zb::os::RegSetBootIdForTesting("");
}

// Two spellings of one key: the move spells the key anew in place, so its
// handles stay good and nothing goes through another key.
TEST_F(RegistryTreeTest, MoveByCaseRespellsTheKeyInPlace) {
  BuildSource();
  const std::string source = zbtest::DumpStoreKey("App\\Src");
  RegKey held;
  ASSERT_EQ(ERROR_SUCCESS, held.Open(HKEY_LOCAL_MACHINE, "App\\Src\\Mid", KEY_READ));
  ASSERT_EQ(ERROR_SUCCESS,
            RegCopyTree(HKEY_LOCAL_MACHINE, "app\\src", "APP\\sRC", RegTreeMode::kMove, nullptr));
  RegKey app;
  ASSERT_EQ(ERROR_SUCCESS, app.Open(HKEY_LOCAL_MACHINE, "App", KEY_READ));
  std::string name;
  ASSERT_EQ(ERROR_SUCCESS, app.EnumKey(0, &name));
  EXPECT_EQ("sRC", name);  // the parent keeps its own spelling
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, app.EnumKey(1, &name));
  EXPECT_EQ(source, zbtest::DumpStoreKey("App\\Src"));
  RegKey deep;
  ASSERT_EQ(ERROR_SUCCESS, deep.Open(HKEY_LOCAL_MACHINE, "app\\src\\mid\\deep", KEY_READ));
  EXPECT_EQ("App\\sRC\\Mid\\Deep", deep.path());
  ASSERT_EQ(ERROR_SUCCESS, held.EnumKey(0, &name));
  EXPECT_EQ("Deep", name);
  // A copy onto itself is a copy onto an existing key.
  RegTreeFailure failure;
  EXPECT_EQ(ERROR_ALREADY_EXISTS,
            RegCopyTree(HKEY_LOCAL_MACHINE, "App\\sRC", "App\\src", RegTreeMode::kCopy, &failure));
  EXPECT_EQ(RegTreeStep::kDestination, failure.step);
}

TEST_F(RegistryTreeTest, FailuresChangeNothingAndSayWhere) {
  BuildSource();
  MustCreate("Taken");
  MustCreate("VolParent", REG_OPTION_VOLATILE);
  const std::string long_name(256, 'k');
  struct Case {
    const char* label;
    const char* from;
    const char* to;
    RegTreeMode mode;
    uint32_t rc;
    RegTreeStep step;
  };
  const Case cases[] = {
      {"missing source", "App\\None", "New", RegTreeMode::kCopy, ERROR_FILE_NOT_FOUND,
       RegTreeStep::kSource},
      {"existing destination", "App\\Src", "taken", RegTreeMode::kMove, ERROR_ALREADY_EXISTS,
       RegTreeStep::kDestination},
      {"destination is the root", "App\\Src", "", RegTreeMode::kCopy, ERROR_ALREADY_EXISTS,
       RegTreeStep::kDestination},
      {"non-volatile under volatile", "App\\Src", "VolParent\\Copy", RegTreeMode::kMove,
       ERROR_CHILD_MUST_BE_VOLATILE, RegTreeStep::kDestination},
      {"move into its own tree", "App\\Src", "app\\SRC\\Mid\\X", RegTreeMode::kMove,
       ERROR_INVALID_PARAMETER, RegTreeStep::kDestination},
      {"move of the root", "", "Root", RegTreeMode::kMove, ERROR_INVALID_PARAMETER,
       RegTreeStep::kDestination},
      {"leading separator", "\\App\\Src", "New", RegTreeMode::kCopy, ERROR_BAD_PATHNAME,
       RegTreeStep::kSource},
      {"name too long", "App\\Src", long_name.c_str(), RegTreeMode::kCopy, ERROR_INVALID_PARAMETER,
       RegTreeStep::kDestination},
  };
  const std::string before = zbtest::DumpStoreKey("");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RegTreeFailure failure;
    EXPECT_EQ(c.rc, RegCopyTree(HKEY_LOCAL_MACHINE, c.from, c.to, c.mode, &failure));
    EXPECT_EQ(static_cast<int>(c.step), static_cast<int>(failure.step));
    EXPECT_EQ(before, zbtest::DumpStoreKey(""));
  }
}

TEST_F(RegistryTreeTest, MissingHiveFileIsAMissingSourceAndStaysMissing) {
  env_.SetEnv("SOLMIRA_REGISTRY", env_.Path("none.db"));
  RegTreeFailure failure;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND,
            RegCopyTree(HKEY_LOCAL_MACHINE, "A", "B", RegTreeMode::kMove, &failure));
  EXPECT_EQ(RegTreeStep::kSource, failure.step);
  struct stat st;
  EXPECT_NE(0, stat(env_.Path("none.db").c_str(), &st));
}

// Cached reads of this process see the move at once, as after any write.
TEST_F(RegistryTreeTest, CachedReadsSeeTheMove) {
  BuildSource();
  const auto read = [](const char* path, std::string* text, bool* key_missing) {
    char buf[64] = {};
    uint32_t size = sizeof(buf);
    const uint32_t rc = zb::os::RegQueryPathValue(HKEY_LOCAL_MACHINE, path, KEY_READ, "zeta",
                                                  nullptr, buf, &size, key_missing);
    if (rc == ERROR_SUCCESS) text->assign(buf, size);
    return rc;
  };
  std::string text;
  bool key_missing = false;
  const uint64_t hits = zb::os::RegCacheStatsForTesting().hits;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(ERROR_SUCCESS, read("App\\Src", &text, &key_missing));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, read("Moved", &text, &key_missing));
  }
  // The cache may pass a read by on a loaded machine (a watcher not yet
  // caught up): read again until one is answered from it.
  ASSERT_TRUE(zbtest::Eventually([&] {
    EXPECT_EQ(ERROR_SUCCESS, read("App\\Src", &text, &key_missing));
    return zb::os::RegCacheStatsForTesting().hits > hits;
  })) << "nothing was read from the cache";

  ASSERT_EQ(ERROR_SUCCESS,
            RegCopyTree(HKEY_LOCAL_MACHINE, "App\\Src", "Moved", RegTreeMode::kMove, nullptr));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, read("App\\Src", &text, &key_missing));
  EXPECT_TRUE(key_missing);
  text.clear();
  EXPECT_EQ(ERROR_SUCCESS, read("Moved", &text, &key_missing));
  EXPECT_EQ(std::string("last made first\0", 16), text);
}

}  // namespace
