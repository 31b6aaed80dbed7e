// Monikers expanded into the folders of every profile: the rules of each
// moniker, the user settings entry, what the plain lookup accepts (folders
// reached without a link), and the hives loaded on the way.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/registry.h"
#include "platform/os/registry_hives.h"
#include "shared/zblib/wellknownfolder.h"
#include "support/folders_standin.h"
#include "support/profile_fixture.h"
#include "support/store_test.h"

namespace {

// Key inside a user's own hive where Windows keeps the folder locations of that user. SetUp writes
// a "Personal" value under it.
constexpr char kUsf[] =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
using zbtest::kSid1;
using zbtest::kSid2;
using Folders = zbtest::TableFolders;

// Gathers everything stored under one key. An unknown key gives an empty vector, so a row that
// expects {} says that no entry exists at all, not that an entry with an empty path does.
std::vector<std::string> Values(const NoCaseStringMultimap& map, const std::string& key) {
  std::vector<std::string> out;
  for (auto [it, end] = map.equal_range(key); it != end; ++it) out.push_back(it->second);
  return out;
}

// Builds three profiles on disk, two users and the system account, that differ in just the points
// the rules look at: a redirected folder, a linked folder and a profile outside the profiles
// folder.
class UserFoldersTest : public zbtest::StoreTest {
 protected:
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running, so the bodies may rely on
    // everything below.
    if (geteuid() != 0) GTEST_SKIP() << "loading a hive needs root";
    u1_ = env_.Path("Users/user1");
    u2_ = env_.Path("Users/user2");
    sys_ = env_.Path("sys");
    // No Favorites folder and no .config are made for user1, though later rows expect those paths:
    // these monikers are answered without the folder being present.
    for (const auto& d : {u1_ + "/Desktop", u1_ + "/Downloads", u2_ + "/Real", sys_ + "/Desktop",
                          env_.Path("svc/.config")})
      std::filesystem::create_directories(d);
    // user2's Desktop is a link the user could point anywhere.
    std::filesystem::create_directory_symlink(u2_ + "/Real", u2_ + "/Desktop");
    // "Personal" expands to user1's folder plus /Missing, which is never created, so %Documents%
    // has to come out empty. Desktop and Downloads get no value here and are still found under the
    // profile. The wallpaper value feeds %WALLPAPER%.
    zbtest::WriteUserHive(env_, u1_ + "/NTUSER.DAT",
                          {{kUsf, "Personal", "%USERPROFILE%/Missing"},
                           {"Control Panel\\Desktop", "Wallpaper", "/pics/w.png"}});
    // The profiles folder is given as "USERS" while the profiles lie under "Users", so %Home% is
    // found only if the comparison ignores case. The system profile lies outside it and gets no
    // %Home%.
    zbtest::StoreProfileList(env_.Path("USERS"), {{kSid1, u1_}, {kSid2, u2_}, {"S-1-5-18", sys_}});
    // Gives the process a home of its own, different from every profile, so that a path built from
    // HOME instead of the profile would show up as wrong.
    env_.SetEnv("HOME", env_.Path("svc"));
    systemSettings_ = env_.dir() + "/Config/HT_SYSTEM";
  }
  std::string u1_, u2_, sys_, systemSettings_;
};

// Runs the complete moniker table over all three profiles in one call, then reads the outcome from
// both maps.
TEST_F(UserFoldersTest, EveryMonikerOfEveryProfile) {
  Folders f;
  NoCaseStringMultimap results, tokens;
  ASSERT_FALSE(f.EnumUserFolders(f.Private().m_monikerToRegValueMap, results, tokens).IsError());
  struct Case {
    const char* token;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"HQ\\user1\\%Desktop%", {u1_ + "/Desktop"}},
      {"HQ\\user1\\%Downloads%", {u1_ + "/Downloads"}},
      {"HQ\\user1\\%Documents%", {}},  // names a missing folder
      {"HQ\\user1\\%Home%", {u1_}},    // under the profiles folder, case aside
      {"HQ\\user1\\%SYSTEM%", {systemSettings_}},
      {"HQ\\user1\\%PROGRAMDATA%", {"/var/lib"}},
      {"HQ\\user1\\%FAVORITES%", {u1_ + "/Favorites"}},
      {"HQ\\user1\\%APPDATA%", {u1_ + "/.config"}},
      {"HQ\\user1\\%LOCALAPPDATA%", {u1_ + "/.local/share"}},
      {"HQ\\user1\\%NTUSER%", {u1_ + "/user1_NTUSER.DAT"}},
      {"HQ\\user1\\%WALLPAPER%", {"/pics/w.png"}},
      {"HQ\\user1\\%SCRSAVER%", {}},
      {"HQ\\user2\\%Desktop%", {}},  // a link: never followed
      {"NT AUTHORITY\\SYSTEM\\%Desktop%", {sys_ + "/Desktop"}},
      {"NT AUTHORITY\\SYSTEM\\%Home%", {}},  // not under the profiles folder
      {"NT AUTHORITY\\SYSTEM\\%PROGRAMDATA%", {"/var/lib"}},
      {"NT AUTHORITY\\SYSTEM\\%SYSTEM%", {}},
      {"NT AUTHORITY\\SYSTEM\\%FAVORITES%", {}},
      {"NT AUTHORITY\\SYSTEM\\%APPDATA%", {}},
      {"NT AUTHORITY\\SYSTEM\\%NTUSER%", {}},
      {"NT AUTHORITY\\SYSTEM\\%UserSettings%", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.paths, Values(tokens, c.token)) << c.token;
  // Equal paths are not merged: /var/lib is found once for each of the three profiles and so is
  // stored three times.
  EXPECT_EQ(3u, Values(results, "%PROGRAMDATA%").size());

  const auto settings = Values(tokens, "HQ\\user1\\%UserSettings%");
  // Exactly one joined entry for the profile; the assertion also guards the access to settings[0]
  // below.
  ASSERT_EQ(1u, settings.size());
  const std::string& joined = settings[0];
  EXPECT_EQ(0u, joined.find(u1_ + "::PATH::")) << "the profile comes first";
  // The separator is searched together with the part, so each must begin a piece of its own. Their
  // order is left open. The first two pieces extend the %APPDATA% and %LOCALAPPDATA% folders of
  // user1.
  for (const std::string& part :
       {u1_ + "/.config/Microsoft/Network", u1_ + "/.local/share/Google/Chrome",
        std::string("/var/lib/Zembrik/Holmtide/WlanSettings"), systemSettings_,
        std::string("/pics/w.png")})
    EXPECT_NE(std::string::npos, joined.find("::PATH::" + part)) << part;

  // Every hive loaded on the way was unloaded.
  for (const char* sid : {kSid1, kSid2, "S-1-5-18"})
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, zb::os::RegUnLoadKey(HKEY_LOCAL_MACHINE, sid)) << sid;
}

TEST_F(UserFoldersTest, RulesMatchMonikersWithCaseAndResultsOnlyGrow) {
  Folders f;
  // Leaves only user1, so the counts below come from one profile and two calls.
  f.SetListOfProfilesToBackup({"HQ\\user1"});
  // The special rules need the exact upper-case spelling. "%desktop%" works in any case because it
  // goes by its value name, but "%ntuser%" misses its rule, is looked up as a plain value called
  // NTUSER and finds nothing.
  const NoCaseStringMap monikers{{"%FAVORITES%", "FAVORITES"},
                                 {"%SYSTEM%", "SYSTEM"},
                                 {"%desktop%", "Desktop"},
                                 {"%ntuser%", "NTUSER"}};
  NoCaseStringMultimap results, tokens;
  ASSERT_FALSE(f.EnumUserFolders(monikers, results, tokens).IsError());
  // The same call on the same maps, which are not cleared first: each entry of the first run is
  // kept and a second one joins it.
  ASSERT_FALSE(f.EnumUserFolders(monikers, results, tokens).IsError());
  // The entry is joined only from what was asked for, so here it starts with Favorites rather than
  // the profile path. The Desktop folder is found too but does not enter it.
  const std::string settings = u1_ + "/Favorites::PATH::" + systemSettings_;
  EXPECT_EQ((std::vector<std::string>{settings, settings}),
            Values(tokens, "HQ\\user1\\%UserSettings%"));
  EXPECT_EQ((std::vector<std::string>{u1_ + "/Desktop", u1_ + "/Desktop"}),
            Values(results, "%desktop%"));
  EXPECT_TRUE(Values(results, "%ntuser%").empty()) << "no rule, and no such value";
  EXPECT_TRUE(Values(tokens, "HQ\\user2\\%FAVORITES%").empty()) << "not listed";
}

// Kept apart from UserFoldersTest because splitting a string needs no hive, so this test runs
// without root.
class DelimitedPathsTest : public zbtest::StoreTest {};

TEST_F(DelimitedPathsTest, JoinsEachPieceToTheBase) {
  Folders f;
  // Starts with one element to show that new paths are appended and existing ones stay in front.
  std::list<std::string> out{"kept"};
  // The four pieces give three paths: the empty one between the two commas is dropped instead of
  // yielding the bare base, and the backslash in the second becomes a slash. Input order is kept.
  EXPECT_FALSE(
      f.AddDelimiterSeperatedPathToList("a,Microsoft\\Network,,b", "/base", ",", out).IsError());
  EXPECT_EQ((std::list<std::string>{"kept", "/base/a", "/base/Microsoft/Network", "/base/b"}), out);
}

}  // namespace
