// The settings table: every SOLMIRA_* variable once, read afresh on each call,
// with its default and the in-process override of tests.
#include "platform/os/settings.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/os/registry.h"
#include "support/test_env.h"

namespace {

using zb::os::Setting;
using zb::os::SettingValue;

// Reads settings through the lookup calls and checks which source wins. An override set by a test
// comes first, then the environment variable, then the fallback from the table, and an empty text
// counts as not set. Values go in through TestEnv or SetSettingForTesting, and later steps of a
// test rely on what earlier ones left set.
TEST(SettingsTest, TableNamesEverySettingOnceInEnumOrder) {
  std::set<std::string> names;
  size_t index = 0;
  for (const zb::os::SettingSpec& spec : zb::os::AllSettings()) {
    // The id doubles as the row's position, so a new enum value needs its row at the same place in
    // the table.
    EXPECT_EQ(index++, static_cast<size_t>(spec.id));
    // With position 0, rfind can match only at the very start, which makes this a prefix check.
    EXPECT_EQ(0u, std::string(spec.name).rfind("SOLMIRA_", 0)) << spec.name;
    EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
    EXPECT_NE(std::string(spec.about), "") << spec.name;
  }
  EXPECT_EQ(13u, names.size());
  EXPECT_STREQ("/var/lib/solmira/registry.db", zb::os::SettingInfo(Setting::kRegistry).fallback);
  EXPECT_STREQ("solmira", zb::os::SettingInfo(Setting::kObjects).fallback);
}

// Tests switch stores by setting the environment: the next read sees it.
TEST(SettingsTest, EnvironmentIsReadOnEveryCallAndEmptyMeansDefault) {
  zbtest::TestEnv env;
  env.SetEnv("SOLMIRA_LOG_ROOT", env.Path("a"));
  EXPECT_EQ(env.Path("a"), SettingValue(Setting::kLogRoot));
  EXPECT_TRUE(zb::os::SettingIsSet(Setting::kLogRoot));
  env.SetEnv("SOLMIRA_LOG_ROOT", env.Path("b"));
  EXPECT_EQ(env.Path("b"), SettingValue(Setting::kLogRoot));
  env.SetEnv("SOLMIRA_LOG_ROOT", "");
  EXPECT_EQ("/var/log/solmira", SettingValue(Setting::kLogRoot));
  EXPECT_FALSE(zb::os::SettingIsSet(Setting::kLogRoot));

  env.SetEnv("SOLMIRA_REGISTRY", env.Path("other.db"));
  EXPECT_EQ(env.Path("other.db"), zb::os::RegHiveFile(zb::os::RegHive::kLocalMachine));
}

TEST(SettingsTest, OverrideWinsOverTheEnvironmentUntilCleared) {
  zbtest::TestEnv env;
  env.SetEnv("SOLMIRA_KXDEBUG_DIR", env.Path("from-env"));
  zb::os::SetSettingForTesting(Setting::kKxDebugDir, env.Path("override"));
  EXPECT_EQ(env.Path("override"), SettingValue(Setting::kKxDebugDir));
  // An empty override stands for an empty variable: the default.
  zb::os::SetSettingForTesting(Setting::kKxDebugDir, "");
  // The variable still holds the from-env path here, so an empty override hides it instead of
  // letting it through.
  EXPECT_EQ("", SettingValue(Setting::kKxDebugDir));
  EXPECT_FALSE(zb::os::SettingIsSet(Setting::kKxDebugDir));
  // nullopt removes the override itself, so the variable set at the top shows again.
  zb::os::SetSettingForTesting(Setting::kKxDebugDir, std::nullopt);
  EXPECT_EQ(env.Path("from-env"), SettingValue(Setting::kKxDebugDir));
}

TEST(SettingsTest, OutsideVariables) {
  zbtest::TestEnv env;
  // An empty TMPDIR counts as unset too, not as an empty path.
  env.SetEnv("TMPDIR", "");
  EXPECT_EQ("/tmp", zb::os::TempFolder());
  env.SetEnv("TMPDIR", env.dir());
  EXPECT_EQ(env.dir(), zb::os::TempFolder());
  env.SetEnv("HOME", env.Path("home"));
  EXPECT_EQ(env.Path("home"), zb::os::HomeFolder());
  env.SetEnv("XDG_RUNTIME_DIR", env.Path("run"));
  EXPECT_EQ(env.Path("run"), zb::os::RuntimeFolder());
}

}  // namespace
