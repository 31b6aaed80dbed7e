// Profiles, accounts and shell-folder keys of WellKnownFolderImpl: the stored
// profile list and the one presented from the account database, the account
// filter, and a user's folder keys read under HKEY_USERS or from the hive
// loaded for them.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/hxutils/fx_string.h"
#include "platform/os/credentials.h"
#include "platform/os/registry_hives.h"
#include "shared/zblib/wellknownfolder.h"
#include "support/fake_accounts.h"
#include "support/folders_standin.h"
#include "support/line_catcher.h"
#include "support/profile_fixture.h"
#include "support/store_test.h"

namespace {

// A value here takes precedence over the one in Shell Folders, which is consulted when this one is
// missing or empty. Both paths are relative to a user's own key.
constexpr char kUsf[] =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
constexpr char kSf[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
using zbtest::kSid1;
using zbtest::kSid2;
using Folders = zbtest::TableFolders;

// Reads `name` as EnumUserFolders does: 1024 wide characters, 1024 bytes.
std::string Query(Folders& f, auto_reg_key& sf, auto_reg_key& usf, const char* name,
                  const std::string& profile) {
  wchar_t buffer[1024] = {};
  // Widened one character at a time, which is enough for the ASCII value names used here.
  const std::wstring wide(name, name + strlen(name));
  if (!f.QueryUserProfileFolderPath(sf, usf, wide, profile, buffer, 1024)) return "<none>";
  return FXString::ToString(buffer);
}

class ProfilesTest : public zbtest::StoreTest {
 protected:
  // A member, so it is listening before a test builds its first Folders object; tests call Take()
  // to drop the lines they do not check.
  zbtest::LineCatcher catcher_{1};
};

TEST_F(ProfilesTest, StoredListIsExpandedFilteredAndSkipsWhatItCannotName) {
  // The stored paths below contain this variable, so the expected "/srv/Users/user1" appears only
  // if it is expanded.
  env_.SetEnv("ZBTEST_DRIVE", "/srv");
  zbtest::StoreProfileList("%ZBTEST_DRIVE%/Users", {{kSid1, "%ZBTEST_DRIVE%/Users/user1"},
                                                    {kSid2, "/data/user2"},
                                                    {std::string(kSid1) + ".bak", "/old/user1"},
                                                    {"S-1-5-18", "/root"}});
  Folders all;
  catcher_.Take();  // the lookup mode's line
  NoCaseStringMap paths, accounts;
  ASSERT_FALSE(all.EnumUserProfilePathsRegistry(paths, accounts).IsError());
  // Three of the four stored profiles remain: the SID ending in ".bak" has no account name and is
  // skipped.
  const NoCaseStringMap wantPaths{
      {kSid1, "/srv/Users/user1"}, {kSid2, "/data/user2"}, {"S-1-5-18", "/root"}};
  EXPECT_EQ(wantPaths, paths);
  EXPECT_EQ("HQ\\user2", accounts[kSid2]);
  EXPECT_EQ("/srv/Users", all.Private().m_profilesDirectory);
  const auto lines = catcher_.Take();
  // Exactly one line, so the profiles that could be named log nothing. Only the start is compared,
  // as the error number after it is left open.
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(0u, lines[0].find("1 WellKnownFolderImpl::EnumUserProfilePathsRegistry: "
                              "GetAccountNameFromSid failed, unable to obtain user name, "
                              "SID=[S-1-5-21-1-2-3-1001.bak], error="));

  // One listed account (any case): only its profile; each other one line.
  Folders one;
  one.SetListOfProfilesToBackup({"hq\\USER2"});
  catcher_.Take();
  NoCaseStringMap p2, a2;
  ASSERT_FALSE(one.EnumUserProfilePathsRegistry(p2, a2).IsError());
  EXPECT_EQ((NoCaseStringMap{{kSid2, "/data/user2"}}), p2);
  EXPECT_EQ((NoCaseStringMap{{kSid2, "HQ\\user2"}}), a2);
  const auto filtered = catcher_.Take();
  EXPECT_EQ(3u, filtered.size());  // the .bak line and two filtered profiles
  // Searched for rather than taken by position, because the order of the three lines is not part
  // of the check.
  EXPECT_NE(std::find(filtered.begin(), filtered.end(),
                      "0 WellKnownFolderImpl::EnumUserProfilePathsRegistry: The user [HQ\\user1] "
                      "with SID [S-1-5-21-1-2-3-1001] doesnt have privileges to backup "
                      "[/srv/Users/user1]"),
            filtered.end());

  std::string path = "kept";
  // An empty SID gives 87 and an unknown one gives 2; in both cases the caller's path keeps its
  // value.
  EXPECT_TRUE(one.GetUserProfileFolderReg("", path).Is(87));
  EXPECT_TRUE(one.GetUserProfileFolderReg("S-1-5-21-9", path).Is(2));
  EXPECT_EQ("kept", path);

  // Without "ProfilesDirectory" the call fails and the maps stay as they were.
  zb::os::RegKey list;
  // Full access is asked for because the value is deleted through this handle.
  ASSERT_EQ(0u, list.Open(HKEY_LOCAL_MACHINE,
                          "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList",
                          KEY_ALL_ACCESS));
  ASSERT_EQ(0u, list.DeleteValue("ProfilesDirectory"));
  // The maps still hold the one profile from the filtered run, so a size of 1 shows that the
  // failed call neither cleared nor extended them.
  EXPECT_TRUE(one.EnumUserProfilePathsRegistry(p2, a2).Is(2));
  EXPECT_EQ(1u, p2.size());
}

// No profile list is stored here, so the profiles have to come from the accounts, with the machine
// name in place of a domain.
TEST_F(ProfilesTest, WithoutStoredListTheAccountDatabaseGivesTheProfiles) {
  ZB_RUN_WITH_FAKE_ACCOUNTS();
  const auto made = zbtest::AddFakeProfiles(env_, 2);
  WellKnownFolderImpl folders;
  NoCaseStringMap paths, accounts;
  ASSERT_FALSE(folders.EnumUserProfilePathsRegistry(paths, accounts).IsError());
  for (const auto& p : made) {
    // A missing profile is caught as well: looking it up with [] creates an empty entry, which
    // differs from the expected home.
    EXPECT_EQ(p.home, paths[p.sid]) << p.name;
    EXPECT_EQ(zb::os::MachineName() + "\\" + p.name, accounts[p.sid]);
  }
  EXPECT_EQ("/home/alice", paths[zb::os::UserSid(zbtest::kAlice)]);
  EXPECT_EQ("NT AUTHORITY\\SYSTEM", accounts["S-1-5-18"]);
  EXPECT_EQ("/root", paths["S-1-5-18"]);
  // Checked with count() because [] would add the entry that must not exist.
  EXPECT_EQ(0u, paths.count(zb::os::UserSid(65534))) << "not a login account";
  EXPECT_EQ("/home", folders.Private().m_profilesDirectory);  // most homes lie there
  std::string home;
  // The lookup of a single profile has to use the account database too.
  ASSERT_FALSE(folders.GetUserProfileFolderReg(made[1].sid, home).IsError());
  EXPECT_EQ(made[1].home, home);
}

TEST_F(ProfilesTest, LoggedOnUserIsReadUnderUsersWithoutLoadingAHive) {
  const auto profile = zbtest::MakeProfileFolder(env_, "Users/user1", kSid1);
  // Values under the user's SID in HKEY_USERS stand for a user who is logged on, so both keys can
  // be opened there directly.
  zbtest::WriteUsersValues({{std::string(kSid1) + "\\" + kSf, "Desktop", "/live/Desktop"},
                            {std::string(kSid1) + "\\" + kUsf, "Desktop", ""}});
  Folders f;
  bool loaded = false;
  auto_reg_key sf, usf;
  ASSERT_EQ(0u, f.LoadUserProfileFoldersRegistryHandles(kSid1, profile.home, "HQ\\user1", loaded,
                                                        sf, usf));
  // A false flag tells the caller that there is no hive to unload later.
  EXPECT_FALSE(loaded);
  // An empty User Shell Folders value falls back to Shell Folders.
  EXPECT_EQ("/live/Desktop", Query(f, sf, usf, "Desktop", profile.home));
}

// Follows a hive from loading, through the queries, to unloading, and then repeats the load with
// the other lookup mode.
TEST_F(ProfilesTest, UserNotLoggedOnIsReadFromOneHiveLoad) {
  if (geteuid() != 0) GTEST_SKIP() << "loading a hive needs root";
  const auto profile = zbtest::MakeProfileFolder(env_, "Users/user1", kSid1);
  const std::string usf = kUsf, sf = kSf;
  // Each value reaches a different case of the query. "Personal" is empty in the first key and set
  // in the second, and the 600 characters of "Long" take at least 1200 bytes in wide form, more
  // than the limit of 1024.
  zbtest::WriteUserHive(env_, profile.home + "/NTUSER.DAT",
                        {{usf, "Desktop", "%USERPROFILE%/Work"},
                         {usf, "My Music", "%SystemDrive%/Music"},
                         {usf, "Personal", ""},
                         {sf, "Personal", "/docs"},
                         {usf, "Long", std::string(600, 'a')}});
  Folders f;
  bool loaded = false;
  auto_reg_key shell, user;
  ASSERT_EQ(0u, f.LoadUserProfileFoldersRegistryHandles(kSid1, profile.home, "HQ\\user1", loaded,
                                                        shell, user));
  // A true flag makes the caller responsible for unloading the hive once both keys are closed.
  EXPECT_TRUE(loaded);
  struct Case {
    const char* name;
    std::string want;
  };
  // "Desktop" shows the profile folder put in place of %USERPROFILE%, and "Personal" shows the
  // fall back to Shell Folders. "Cookies" is set in neither key.
  const Case cases[] = {
      {"Desktop", profile.home + "/Work"},
      {"Personal", "/docs"},
      {"My Music", "%SystemDrive%/Music"},          // only %USERPROFILE% is expanded
      {"My Pictures", profile.home + "/Pictures"},  // presented from XDG
      {"Long", "<none>"},                           // does not fit 1024 bytes
      {"Cookies", "<none>"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.want, Query(f, shell, user, c.name, profile.home)) << c.name;

  // Both keys shared the one load: one unload takes the hive away.
  shell.reset();
  // Both handles have to be closed before the unload, since the registry refuses to unload a hive
  // that still has open keys.
  user.reset();
  ASSERT_EQ(0u, zb::os::RegUnLoadKey(HKEY_LOCAL_MACHINE, kSid1));
  zb::os::RegKey gone;
  // Had the hive been loaded twice, a key would still be found here after the single unload.
  EXPECT_EQ(ERROR_FILE_NOT_FOUND,
            gone.Open(HKEY_LOCAL_MACHINE, std::string(kSid1) + "\\" + sf, KEY_READ));

  // Lookup mode 0: only Shell Folders is opened, and it decides.
  SetNumber("FileSystemAgent", "nEnableUserShellFolderLookup", 0);
  // A new object is built after the setting changes, because the lookup mode is reported when an
  // object is created and `f` was made under the earlier setting.
  Folders off;
  loaded = false;
  EXPECT_EQ(0u, off.LoadUserProfileFoldersRegistryHandles(kSid1, profile.home, "HQ\\user1", loaded,
                                                          shell, user));
  EXPECT_TRUE(shell.valid());
  EXPECT_FALSE(user.valid());
  // The hive still holds "%USERPROFILE%/Work" for Desktop in User Shell Folders. Getting
  // "/Desktop" instead shows that this key was not consulted.
  EXPECT_EQ(profile.home + "/Desktop", Query(off, shell, user, "Desktop", profile.home));
  // The second load needs its own unload, again after closing the one key that was opened.
  shell.reset();
  ASSERT_EQ(0u, zb::os::RegUnLoadKey(HKEY_LOCAL_MACHINE, kSid1));
}

TEST_F(ProfilesTest, HiveThatCannotLoadIsLoggedAndSkipsTheProfile) {
  if (geteuid() != 0) GTEST_SKIP() << "loading a hive needs root";
  const auto profile = zbtest::MakeProfileFolder(env_, "Users/user1", kSid1);
  zbtest::WriteUserDirs(profile.home, "");
  FILE* bad = fopen((profile.home + "/NTUSER.DAT").c_str(), "w");
  // The file exists and can be read but is not a hive, so it is the load that fails and not the
  // search for the file.
  fputs(std::string(4096, 'z').c_str(), bad);
  fclose(bad);
  Folders f;
  catcher_.Take();
  bool loaded = false;
  auto_reg_key sf, usf;
  // The error of the load is returned as it is; the same value appears as 1009 in the logged line.
  EXPECT_EQ(ERROR_BADDB, f.LoadUserProfileFoldersRegistryHandles(kSid1, profile.home, "HQ\\user1",
                                                                 loaded, sf, usf));
  // Nothing was loaded, so the caller must not try to unload.
  EXPECT_FALSE(loaded);
  const auto lines = catcher_.Take();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ("-1 WellKnownFolderImpl::OpenUserProfileFolders: RegLoadKeyW failed, SID=" +
                std::string(kSid1) + ", Path=" + profile.home + ", error=1009",
            lines[0]);
}

TEST_F(ProfilesTest, ExpandedPathMustFitTheBuffer) {
  Folders f;
  catcher_.Take();
  // The unexpanded text has 15 characters and fills the 16 places exactly with its terminating
  // zero. "/a/long/profile/x" needs 17 characters plus the zero, so it cannot fit.
  wchar_t buffer[16] = L"%USERPROFILE%/x";
  EXPECT_FALSE(f.ExpandUserProfilePath("/a/long/profile", buffer, 16));
  EXPECT_EQ(std::vector<std::string>{"-1 WellKnownFolderImpl::ExpandUserProfilePath: Expanded "
                                     "user profile path [/a/long/profile/x] is too big."},
            catcher_.Take());
  // Works on the same buffer without refilling it, so it also shows that the failed call left the
  // variable in place.
  EXPECT_TRUE(f.ExpandUserProfilePath("/p", buffer, 16));
  EXPECT_EQ(L"/p/x", std::wstring(buffer));
}

}  // namespace
