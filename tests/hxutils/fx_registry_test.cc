/*
 * Checks opening, listing and deleting registry keys through FXRegistry. The fixture creates a
 * small key tree under HKEY_LOCAL_MACHINE before each test, so a test may delete keys without
 * preparing them again. Calls report through CHxError, which the tests decode to a Win32 code with
 * FXErrorUtil, and an opened key is held in an auto_reg_key. The checks also cover what happens to
 * output arguments when a call succeeds or fails.
 */
#include "platform/hxutils/fx_registry.h"

#include <gtest/gtest.h>

#include "platform/os/winerror.h"
#include "support/test_env.h"

namespace {

class FxRegistryTest : public testing::Test {
 protected:
  // The last path names only its leaf, so "deep" has to come into being as the parent of "deeper".
  // A failed ASSERT here makes gtest skip the test body.
  void SetUp() override {
    for (const char* path : {R"(SOFTWARE\Zembrik Systems\Solmira\Instance001\Base)",
                             R"(SOFTWARE\Zembrik Systems\Solmira\Instance001\EventManager)",
                             R"(SOFTWARE\Zembrik Systems\Solmira\Instance001\Base\deep\deeper)"}) {
      zb::os::RegKey key;
      ASSERT_EQ(
          key.Create(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS, REG_OPTION_NON_VOLATILE, nullptr),
          ERROR_SUCCESS);
    }
  }
  // As a member it is constructed before SetUp creates the keys and destroyed after the test ends.
  zbtest::TestEnv env_;
};

TEST_F(FxRegistryTest, OpenAndListKeys) {
  auto_reg_key key;
  ASSERT_FALSE(FXRegistry::ApiRegOpenKey(key, HKEY_LOCAL_MACHINE,
                                         L"SOFTWARE\\Zembrik Systems\\Solmira\\Instance001", 0,
                                         KEY_READ)
                   .IsError());
  EXPECT_TRUE(key.valid());
  // The seeded entry shows that a successful listing replaces the vector's contents instead of
  // appending to them.
  std::vector<std::wstring> names{L"stale"};
  ASSERT_FALSE(FXRegistry::GetRegKeys(key, names).IsError());
  // Only direct children are listed: "deep" lies below Base and must not show up here.
  EXPECT_EQ(names, (std::vector<std::wstring>{L"Base", L"EventManager"}));
  key.reset();
  EXPECT_FALSE(key.valid());

  ASSERT_FALSE(FXRegistry::GetRegKeys(HKEY_LOCAL_MACHINE,
                                      L"SOFTWARE\\Zembrik Systems\\Solmira\\Instance001\\Base",
                                      names, 0)
                   .IsError());
  EXPECT_EQ(names, std::vector<std::wstring>{L"deep"});
}

TEST_F(FxRegistryTest, MissingKeyIsFileNotFound) {
  auto_reg_key key;
  const CHxError e = FXRegistry::ApiRegOpenKey(key, HKEY_LOCAL_MACHINE,
                                               L"SOFTWARE\\Zembrik Systems\\Nothing", 0, KEY_READ);
  EXPECT_TRUE(FXErrorUtil::IsWin32(e, ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(FXErrorUtil::GetWin32(e), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(key.valid());
  EXPECT_FALSE(e.AsString(eErrorOutputShort).empty());

  // In contrast to a successful listing, a failed one leaves the caller's vector as it was.
  std::vector<std::wstring> names{L"kept"};
  EXPECT_TRUE(
      FXErrorUtil::IsWin32(FXRegistry::GetRegKeys(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Nothing", names),
                           ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(names, std::vector<std::wstring>{L"kept"});
  // The failed open above left key empty, so listing through it reports a bad handle, not a
  // missing key.
  EXPECT_TRUE(FXErrorUtil::IsWin32(FXRegistry::GetRegKeys(key, names), ERROR_INVALID_HANDLE));
}

TEST_F(FxRegistryTest, DeleteRegKeyRemovesTheTree) {
  const std::wstring base = L"SOFTWARE\\Zembrik Systems\\Solmira\\Instance001\\Base";
  // "deep" still has the child "deeper", so the delete has to work on the whole subtree.
  ASSERT_FALSE(FXRegistry::DeleteRegKey(HKEY_LOCAL_MACHINE, base + L"\\deep", 0).IsError());
  auto_reg_key key;
  EXPECT_TRUE(FXErrorUtil::IsWin32(
      FXRegistry::ApiRegOpenKey(key, HKEY_LOCAL_MACHINE, base + L"\\deep\\deeper", 0, KEY_READ),
      ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(FXRegistry::ApiRegOpenKey(key, HKEY_LOCAL_MACHINE, base, 0, KEY_READ).IsError());
  // Deleting a key that is already gone is an error, not a silent success.
  EXPECT_TRUE(FXErrorUtil::IsWin32(
      FXRegistry::DeleteRegKey(HKEY_LOCAL_MACHINE, base + L"\\deep", 0), ERROR_FILE_NOT_FOUND));
  // Trailing separators and "/" name the same key.
  ASSERT_FALSE(FXRegistry::DeleteRegKey(HKEY_LOCAL_MACHINE,
                                        L"SOFTWARE/Zembrik Systems/Solmira/Instance001/Base\\", 0)
                   .IsError());
  EXPECT_TRUE(FXRegistry::ApiRegOpenKey(key, HKEY_LOCAL_MACHINE, base, 0, KEY_READ).IsError());
}

}  // namespace
