// Profiles for the folder tests: accounts with homes under the test's folder
// (added to the fake account database, see fake_accounts.h), their XDG files,
// user hive files and ProfileList keys in the test's own store.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zbtest {

class TestEnv;

struct FixtureProfile {
  std::string name;  // account name
  uint32_t uid = 0;
  std::string sid;
  std::string home;  // made, below the test's folder
};

// Adds `count` accounts "<prefix>1".. with uids from `first_uid` and homes
// "<test folder>/<home_parent>/<name>" to the fake account database. Only
// inside ZB_RUN_WITH_FAKE_ACCOUNTS.
std::vector<FixtureProfile> AddFakeProfiles(TestEnv& env, int count, uint32_t first_uid = 7001,
                                            const std::string& prefix = "user",
                                            const std::string& home_parent = "home");

// A profile folder "<test folder>/<relative>" with no account (for stored
// ProfileList keys).
FixtureProfile MakeProfileFolder(TestEnv& env, const std::string& relative, const std::string& sid);

// Writes `text` to "<home>/.config/user-dirs.dirs".
void WriteUserDirs(const std::string& home, const std::string& text);

// One string value of a hive or store fixture.
struct FixtureValue {
  std::string key;  // "SOFTWARE\\..."
  std::string name;
  std::string text;  // stored as REG_SZ
};
// Writes a user hive file at `file` holding `values` (in the store's format).
void WriteUserHive(TestEnv& env, const std::string& file, const std::vector<FixtureValue>& values);
// Writes `values` under HKEY_USERS of the test's store.
void WriteUsersValues(const std::vector<FixtureValue>& values);

// Stores HKLM ProfileList with "ProfilesDirectory" = `directory` and one
// sub-key per (SID, "ProfileImagePath") pair.
void StoreProfileList(const std::string& directory,
                      const std::vector<std::pair<std::string, std::string>>& profiles);

}  // namespace zbtest
