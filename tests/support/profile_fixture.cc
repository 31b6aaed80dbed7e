/*
 * Makes accounts, home folders and registry strings for tests that resolve user folders. Registry
 * strings go through one helper, which opens the key and writes a single value in the hive it is
 * given. Which file stands behind the users hive depends on SOLMIRA_REGISTRY_USERS at that moment,
 * so the TestEnv has to exist before a store is written.
 */
#include "support/profile_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <utility>

#include <gtest/gtest.h>

#include "platform/os/credentials.h"
#include "platform/os/registry.h"
#include "support/test_env.h"

namespace zbtest {
namespace {

// A failed ASSERT leaves this helper only: the loops that call it go on with their next value. The
// stored size counts the closing null, so "abc" is written as 4 bytes.
void SetText(zb::os::RegHive hive, const FixtureValue& v) {
  zb::os::RegKey key;
  ASSERT_EQ(0u, key.Create(hive, v.key, KEY_ALL_ACCESS, REG_OPTION_NON_VOLATILE, nullptr)) << v.key;
  ASSERT_EQ(0u,
            key.SetValue(v.name, REG_SZ, v.text.c_str(), static_cast<uint32_t>(v.text.size() + 1)))
      << v.name;
}

}  // namespace

std::vector<FixtureProfile> AddFakeProfiles(TestEnv& env, int count, uint32_t first_uid,
                                            const std::string& prefix,
                                            const std::string& home_parent) {
  const char* passwd = getenv("NSS_WRAPPER_PASSWD");
  EXPECT_NE(nullptr, passwd) << "only with the fake accounts";
  std::vector<FixtureProfile> out;
  // EXPECT records the failure without returning, so the missing database has to end the call
  // here.
  if (passwd == nullptr) return out;
  // Appending keeps the accounts that are already in the file.
  std::ofstream file(passwd, std::ios::app);
  for (int i = 0; i < count; ++i) {
    FixtureProfile p;
    p.name = prefix + std::to_string(i + 1);
    p.uid = first_uid + static_cast<uint32_t>(i);
    p.sid = zb::os::UserSid(p.uid);
    p.home = env.Path(home_parent + "/" + p.name);
    std::filesystem::create_directories(p.home);
    chown(p.home.c_str(), p.uid, p.uid);
    // Group id equals user id and the comment field stays empty. With the defaults the first line
    // is "user1:x:7001:7001::<test folder>/home/user1:/bin/false". The stream is only sure to have
    // written its lines once it closes on return.
    file << p.name << ":x:" << p.uid << ":" << p.uid << "::" << p.home << ":/bin/false\n";
    out.push_back(std::move(p));
  }
  return out;
}

FixtureProfile MakeProfileFolder(TestEnv& env, const std::string& relative,
                                 const std::string& sid) {
  FixtureProfile p;
  // "homes/old" gives "old". Without a slash, npos + 1 wraps to 0 and the whole text is the name.
  p.name = relative.substr(relative.find_last_of('/') + 1);
  p.sid = sid;
  p.home = env.Path(relative);
  std::filesystem::create_directories(p.home);
  return p;
}

void WriteUserDirs(const std::string& home, const std::string& text) {
  std::filesystem::create_directories(home + "/.config");
  std::ofstream(home + "/.config/user-dirs.dirs", std::ios::trunc) << text;
}

void WriteUserHive(TestEnv& env, const std::string& file, const std::vector<FixtureValue>& values) {
  // The store writes a hive file through HKEY_USERS' setting; the test's
  // own users hive comes back after.
  env.SetEnv("SOLMIRA_REGISTRY_USERS", file);
  for (const auto& v : values) SetText(zb::os::RegHive::kUsers, v);
  zb::os::RegCloseThreadConnections();
  // Goes back to the path the TestEnv constructor chose, not to a value a test set in between.
  env.SetEnv("SOLMIRA_REGISTRY_USERS", env.Path("users.db"));
}

void WriteUsersValues(const std::vector<FixtureValue>& values) {
  for (const auto& v : values) SetText(zb::os::RegHive::kUsers, v);
}

void StoreProfileList(const std::string& directory,
                      const std::vector<std::pair<std::string, std::string>>& profiles) {
  const std::string list = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
  SetText(zb::os::RegHive::kLocalMachine, {list, "ProfilesDirectory", directory});
  for (const auto& [sid, path] : profiles)
    SetText(zb::os::RegHive::kLocalMachine, {list + "\\" + sid, "ProfileImagePath", path});
}

}  // namespace zbtest
