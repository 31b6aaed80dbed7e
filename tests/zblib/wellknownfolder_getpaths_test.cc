// Path results over real profiles: two accounts with stored profile folders,
// the log folders of two instances, a Google Drive database per user (one
// damaged), an endpoint sync folder and an iCloud Drive folder, through both
// forms of GetPaths, expandMonikers and the moniker mapping file.
#include <unistd.h>

#include <filesystem>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/credentials.h"
#include "platform/os/registry.h"
#include "shared/zblib/wellknownfolder.h"
#include "shared/zblib/zbplatforminfo.h"
#include "support/fake_accounts.h"
#include "support/folder_fixture.h"
#include "support/line_catcher.h"
#include "support/log_lines.h"
#include "support/profile_fixture.h"
#include "support/store_test.h"

namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;
using Labelled = std::vector<std::pair<std::string, std::string>>;

Labelled Pairs(const std::list<CWellKnownFolderInfo>& list) {
  Labelled out;
  for (const CWellKnownFolderInfo& info : list) out.emplace_back(info.m_path, info.m_label);
  return out;
}

class GetPathsTest : public zbtest::StoreTest {
 protected:
  // Two profiles in the stored list; the first in SID order has the longer
  // folders, so the results come out reordered by length.
  void MakeProfiles() {
    longUser_ = zbtest::AddFakeProfiles(env_, 1, 7001, "longuser", "Users")[0];
    user_ = zbtest::AddFakeProfiles(env_, 1, 7002, "user", "Users")[0];
    for (const zbtest::FixtureProfile* p : {&longUser_, &user_})
      fs::create_directories(p->home + "/Desktop");
    zbtest::StoreProfileList(env_.Path("Users"),
                             {{longUser_.sid, longUser_.home}, {user_.sid, user_.home}});
    env_.SetEnv("HOME", env_.Path("svc"));
  }
  std::string Account(const zbtest::FixtureProfile& p) {
    return zb::os::MachineName() + "\\" + p.name;
  }
  zbtest::FixtureProfile longUser_, user_;
};

// Each content against the same machine, through both forms: the vector
// form adds the endpoint drive and the cloud folders, the list form only
// what profile resolution gives, each with its label.
TEST_F(GetPathsTest, BothFormsForEachContent) {
  ZB_RUN_WITH_FAKE_ACCOUNTS();
  MakeProfiles();
  const std::string& u = user_.home;
  const std::string& l = longUser_.home;
  const std::string log1 = env_.Path("log1"), log2 = env_.Path("log2");
  SetText("EventManager", "dEVLOGDIR", log1);
  ZBPlatformInfo second;
  ASSERT_EQ(1, second.setFocus("Instance002"));
  ASSERT_EQ(1, second.setString("EventManager", "dEVLOGDIR", log2));
  zbtest::MakeGoogleDriveDb(u + "/.local/share", zbtest::GoogleDriveDb::kSyncConfig,
                            "/gdrive/user1");
  // The other user's database is damaged: skipped, not fatal.
  zbtest::WriteTextFile(
      zbtest::GoogleDriveDbPath(l + "/.local/share", zbtest::GoogleDriveDb::kSyncConfig),
      std::string(8192, 'z'));
  zbtest::AddSyncFolder("12", "3", "/srv/sync/work");
  fs::create_directories(u + "/iCloudDrive");

  struct Case {
    std::vector<std::string> content;
    Paths vector;
    Labelled list;
    const char* logged;  // a line the vector form writes, or null
  };
  const Case cases[] = {
      {{"%Desktop%"},
       {u + "/Desktop", l + "/Desktop"},
       {{u + "/Desktop", "%Desktop%(user1)"}, {l + "/Desktop", "%Desktop%(longuser1)"}},
       nullptr},
      {{"%Home%", "%Desktop%"}, {u, l}, {{u, "%Home%(Users)"}, {l, "%Home%(Users)"}}, nullptr},
      {{"%LogFiles%"}, {log1, log2}, {{log1, "%LogFiles%"}, {log2, "%LogFiles%"}}, nullptr},
      {{"%GoogleDrive%", "%Desktop%"},
       {"/gdrive/user1", u + "/Desktop", l + "/Desktop"},
       {{u + "/Desktop", "%Desktop%(user1)"}, {l + "/Desktop", "%Desktop%(longuser1)"}},
       "-1 WellKnownFolderImpl::GetGoogleDrivePath: Skipping Google Drive database ["},
      {{"%LINTORDRIVE%"}, {"/srv/sync/work"}, {}, nullptr},
      {{"%iCloudDrive%"}, {u + "/iCloudDrive"}, {}, nullptr},
  };
  for (const Case& c : cases) {
    const std::string what = c.content[0];
    WellKnownFolderImpl folders;
    Paths rejected;
    ASSERT_TRUE(folders.AddContent(c.content, &rejected)) << what;
    zbtest::LineCatcher log(0);
    Paths paths;
    EXPECT_EQ(c.vector.size(), folders.GetPaths(paths)) << what;
    EXPECT_EQ(c.vector, paths) << what;
    if (c.logged) {
      EXPECT_TRUE(log.Saw(c.logged)) << what;
    }
    std::list<CWellKnownFolderInfo> list;
    EXPECT_EQ(c.list.size(), folders.GetPaths(list)) << what;
    EXPECT_EQ(c.list, Pairs(list)) << what;
  }
}

TEST_F(GetPathsTest, VectorIsReplacedOnlyWhenFoundAndListIsAppendedTo) {
  ZB_RUN_WITH_FAKE_ACCOUNTS();
  MakeProfiles();
  const std::string desktops[] = {user_.home + "/Desktop", longUser_.home + "/Desktop"};

  WellKnownFolderImpl nothing;
  ASSERT_TRUE(nothing.AddContent(std::string("%Downloads%")));  // no such folders
  Paths kept = {"/old1", "/old2"};
  EXPECT_EQ(2u, nothing.GetPaths(kept));
  EXPECT_EQ((Paths{"/old1", "/old2"}), kept);

  WellKnownFolderImpl folders;
  ASSERT_TRUE(folders.AddContent(std::string("%Desktop%")));
  Paths replaced = {"/old1", "/old2", "/old3"};
  EXPECT_EQ(2u, folders.GetPaths(replaced));
  EXPECT_EQ((Paths{desktops[0], desktops[1]}), replaced);

  // Elements already there stay and do not prune the new ones.
  std::list<CWellKnownFolderInfo> list = {{"/", "root"}, {user_.home, "home"}};
  EXPECT_EQ(4u, folders.GetPaths(list));
  EXPECT_EQ((Labelled{{"/", "root"},
                      {user_.home, "home"},
                      {desktops[0], "%Desktop%(user1)"},
                      {desktops[1], "%Desktop%(longuser1)"}}),
            Pairs(list));
}

TEST_F(GetPathsTest, ExpandMonikersGivesOtherItemsThenTheDesktops) {
  ZB_RUN_WITH_FAKE_ACCOUNTS();
  MakeProfiles();
  const Paths items = {"/data", "%Desktop%", "%Pets%"};
  const Paths expected = {"/data", "%Pets%", user_.home + "/Desktop", longUser_.home + "/Desktop"};
  EXPECT_EQ(expected, WellKnownFolder::expandMonikers(items));
  const std::list<std::string> listed =
      WellKnownFolder::expandMonikers(std::list<std::string>(items.begin(), items.end()));
  EXPECT_EQ(expected, Paths(listed.begin(), listed.end()));
}

TEST_F(GetPathsTest, FailedResolutionLeavesResultsAloneAndWritesNoFile) {
  // A profile list without its "ProfilesDirectory" value cannot be read.
  zb::os::RegKey key;
  ASSERT_EQ(0u, key.Create(zb::os::RegHive::kLocalMachine,
                           "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\S-1-5-18",
                           KEY_ALL_ACCESS, REG_OPTION_NON_VOLATILE, nullptr));
  WellKnownFolderImpl folders;
  ASSERT_TRUE(folders.AddContent(std::string("%Desktop%")));
  Paths paths = {"/old"};
  EXPECT_EQ(0u, folders.GetPaths(paths));
  EXPECT_EQ(Paths{"/old"}, paths);
  std::list<CWellKnownFolderInfo> list = {{"/old", "old"}};
  EXPECT_EQ(0u, folders.GetPaths(list));
  EXPECT_EQ((Labelled{{"/old", "old"}}), Pairs(list));
  EXPECT_EQ(0u, WellKnownFolder::expandMonikers(Paths{"%Desktop%"}).size());

  NoCaseStringMultimap tokens = {{"caller", "/kept"}};
  const CHxError error = folders.GetUserTokenToPathsMapForMapFile(tokens);
  ASSERT_TRUE(error.IsError());
  EXPECT_NE(std::string::npos, error.AsString().find("EnumUserFolders failed"));
  EXPECT_EQ((NoCaseStringMultimap{{"caller", "/kept"}}), tokens);

  const std::string file = env_.Path("map.zbf");
  zbtest::LineCatcher log(-1);
  EXPECT_FALSE(folders.GenerateUserMonikerToActualMapping(file));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(
      log.Saw("-1 WellKnownFolderImpl::GenerateUserMonikerToActualMapping: "
              "WriteMonikerMapping failed with error ["));
}

// The mapping lines of one profile for `monikers` (map order), each `times`
// over; the user settings line is matched by its start.
Paths ProfileLines(const std::string& account, const zbtest::FixtureProfile& p,
                   const std::string& root, const std::vector<std::string>& monikers, int times) {
  Paths lines;
  for (const std::string& moniker : monikers) {
    std::string path;
    if (moniker == "%APPDATA%") path = p.home + "/.config";
    if (moniker == "%Desktop%") path = p.home + "/Desktop";
    if (moniker == "%FAVORITES%") path = p.home + "/Favorites";
    if (moniker == "%Home%") path = p.home;
    if (moniker == "%LOCALAPPDATA%") path = p.home + "/.local/share";
    if (moniker == "%NTUSER%") path = p.home + "/" + p.name + "_NTUSER.DAT";
    if (moniker == "%PROGRAMDATA%") path = "/var/lib";
    if (moniker == "%SYSTEM%") path = root + "/Config/HT_SYSTEM";
    if (moniker == "%UserSettings%") path = p.home + "::PATH::...";
    for (int i = 0; i < times; ++i)
      lines.push_back("|" + account + "\\" + moniker + "|" + path + "|");
  }
  return lines;
}

// The file's lines, with each user settings path (covered by the profile
// folder tests) cut after its first piece.
Paths FileLines(const std::string& text) {
  Paths lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = text.substr(start, end - start);
    const size_t cut = line.find("::PATH::");
    if (line.find("\\%UserSettings%|") != std::string::npos && cut != std::string::npos &&
        line.back() == '|')
      line = line.substr(0, cut) + "::PATH::...|";
    lines.push_back(line);
  }
  EXPECT_EQ(text.size(), start) << "the file ends with a whole line";
  return lines;
}

TEST_F(GetPathsTest, MappingFileOfTheContentAndTheNonDefaultMonikers) {
  ZB_RUN_WITH_FAKE_ACCOUNTS();
  MakeProfiles();
  const std::vector<std::string> nonDefault = {"%APPDATA%",     "%FAVORITES%",   "%LOCALAPPDATA%",
                                               "%NTUSER%",      "%PROGRAMDATA%", "%SYSTEM%",
                                               "%UserSettings%"};
  const std::string file = env_.Path("map.zbf");
  auto both = [&](const std::vector<std::string>& monikers, int times) {
    Paths lines = ProfileLines(Account(longUser_), longUser_, env_.dir(), monikers, times);
    for (std::string& line : ProfileLines(Account(user_), user_, env_.dir(), monikers, times))
      lines.push_back(std::move(line));
    return lines;
  };

  // Only log folders in the content: the file still maps the eight.
  WellKnownFolderImpl logsOnly;
  ASSERT_TRUE(logsOnly.AddContent(std::string("%LogFiles%")));
  ASSERT_TRUE(logsOnly.GenerateUserMonikerToActualMapping(file));
  EXPECT_EQ(both(nonDefault, 1), FileLines(zbtest::ReadFile(file)));

  // After GetPaths the lines cover the whole value-name table; a file
  // written then holds both resolutions.
  WellKnownFolderImpl folders;
  ASSERT_TRUE(folders.AddContent(std::string("%Desktop%")));
  Paths paths;
  ASSERT_EQ(2u, folders.GetPaths(paths));
  Paths lines;
  ASSERT_TRUE(folders.GenerateUserMonikerToActualMapping(lines));
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  const std::vector<std::string> resolved = {"%APPDATA%",     "%Desktop%",      "%FAVORITES%",
                                             "%Home%",        "%LOCALAPPDATA%", "%NTUSER%",
                                             "%PROGRAMDATA%", "%SYSTEM%",       "%UserSettings%"};
  EXPECT_EQ(both(resolved, 1), FileLines(text));

  ASSERT_TRUE(folders.GenerateUserMonikerToActualMapping(file));
  Paths twice;
  for (const zbtest::FixtureProfile* p : {&longUser_, &user_}) {
    for (const std::string& moniker : resolved) {
      const int times = moniker == "%Home%" ? 1 : 2;  // %Home% is not asked for the file
      for (std::string& line : ProfileLines(Account(*p), *p, env_.dir(), {moniker}, times))
        twice.push_back(std::move(line));
    }
  }
  EXPECT_EQ(twice, FileLines(zbtest::ReadFile(file)));
}

}  // namespace
