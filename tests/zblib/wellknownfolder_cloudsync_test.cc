// Dropbox, OneDrive and wallet finders of WellKnownFolderImpl over stored
// profiles: users read under HKEY_USERS and users whose hive is loaded for
// the walk and unloaded after it.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/registry_hives.h"
#include "shared/zblib/wellknownfolder.h"
#include "support/folder_fixture.h"
#include "support/folders_standin.h"
#include "support/line_catcher.h"
#include "support/profile_fixture.h"
#include "support/store_test.h"

namespace {

// Runs the three finders of WellKnownFolderImpl over made-up users and compares the path lists,
// log lines and hive state they leave. Profiles stores the profile list first, since the finders
// start from it; values written under HKEY_USERS then stand for users who are logged on, and an
// NTUSER.DAT file for one who is not. Each finder is called with a stale entry in its output, so a
// list that is not replaced fails the test. ExpectUnloaded checks afterwards that the hive loaded
// for the walk is gone.
constexpr char kSf[] = "\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

std::string Sid(int n) { return "S-1-5-21-1-2-3-100" + std::to_string(n); }

// Every SID of the tests has an account; the account database stays out.
class Folders : public zbtest::OpenFolders {
 public:
  CHxError GetAccountNameFromSid(const std::string& sid, std::string& account) override {
    account = "HQ\\" + sid;
    return CHxError::Success();
  }
};

class CloudSyncTest : public zbtest::StoreTest {
 protected:
  // Profiles 1..count under "<test folder>/Users", stored in ProfileList.
  std::vector<zbtest::FixtureProfile> Profiles(int count) {
    std::vector<zbtest::FixtureProfile> made;
    std::vector<std::pair<std::string, std::string>> list;
    for (int i = 1; i <= count; ++i) {
      made.push_back(zbtest::MakeProfileFolder(env_, "Users/user" + std::to_string(i), Sid(i)));
      list.emplace_back(made.back().sid, made.back().home);
    }
    zbtest::StoreProfileList(env_.Path("Users"), list);
    return made;
  }

  std::vector<std::string> Lines(const std::string& prefix) {
    return catcher_.TakeStartingWith(prefix);
  }

  // Unloads the hive once more by hand: file not found means that no key of this SID is loaded any
  // longer, whereas a hive left behind would make the call succeed.
  static void ExpectUnloaded(const std::string& sid) {
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, zb::os::RegUnLoadKey(HKEY_LOCAL_MACHINE, sid)) << sid;
  }

  // Log lines begin with their level, and 0 lets through the levels -1 and 0 that the tests look
  // for.
  zbtest::LineCatcher catcher_{0};
};

TEST_F(CloudSyncTest, DropBoxHostDbLastLineIsDecoded) {
  const std::string appData = env_.Path("AppData");
  struct Case {
    const char* what;
    std::string lastLine;
    bool ok;
    std::string want;
  };
  // The zero byte case passes the length 4 because a plain C string would end at that byte; after
  // decoding, the byte is left out and "/ab" remains. A line end after otherwise good text is
  // enough to make the call fail.
  const Case cases[] = {
      {"clean line", zbtest::DropBoxLine("/data/Dropbox"), true, "/data/Dropbox"},
      {"line end", zbtest::DropBoxLine("/data/Dropbox") + "\n", false, ""},
      {"not Base64", "L2RhdGE*", false, ""},
      {"short rest", zbtest::DropBoxLine("/data/Dropbox") + "QQ", false, ""},
      {"zero bytes dropped", zbtest::DropBoxLine(std::string("/a\0b", 4)), true, "/ab"},
      {"first line last, with its end", "", false, ""},
  };
  for (const Case& c : cases) {
    zbtest::MakeDropBoxHostDb(appData, c.lastLine);
    std::string path = "stale";
    EXPECT_EQ(c.ok, GetDropBoxDataPath(appData.c_str(), path)) << c.what;
    EXPECT_EQ(c.want, path) << c.what;
  }
  zbtest::WriteTextFile(appData + "/DropBox/host.db", "");
  std::string path = "stale";
  // An empty file counts as success with an empty path, so the return value alone does not tell
  // that a folder was found.
  EXPECT_TRUE(GetDropBoxDataPath(appData.c_str(), path));
  EXPECT_EQ("", path);
  EXPECT_TRUE(Lines("-1").empty());

  // A missing Dropbox folder is quiet; a folder without host.db is logged.
  const std::string none = env_.Path("NoDropBox");
  zbtest::MakeFolders(none);
  EXPECT_FALSE(GetDropBoxDataPath(none.c_str(), path));
  EXPECT_TRUE(Lines("-1").empty());
  zbtest::MakeFolders(none + "/DropBox");
  EXPECT_FALSE(GetDropBoxDataPath(none.c_str(), path));
  EXPECT_EQ(std::vector<std::string>{"-1 GetDropBoxDataPath: fopen failed, FileName=[" + none +
                                     "/DropBox/host.db], error=2"},
            Lines("-1"));

  // A host.db reached through a link is not read.
  const std::string linked = env_.Path("Linked");
  zbtest::MakeFolders(linked);
  std::filesystem::create_directory_symlink(appData + "/DropBox", linked + "/DropBox");
  // The host.db behind the link is empty by now and gave true when read directly, so false can
  // only come from the link.
  EXPECT_FALSE(GetDropBoxDataPath(linked.c_str(), path));
}

TEST_F(CloudSyncTest, DropBoxesOfEveryProfileOnceEach) {
  if (geteuid() != 0) GTEST_SKIP() << "loading a hive needs root";
  const auto p = Profiles(5);
  auto appDataOf = [](const zbtest::FixtureProfile& profile) {
    return profile.home + "/AppData/Roaming";
  };
  std::vector<zbtest::FixtureValue> live;
  // The indexes start at 0 while the user numbers start at 1: leaving out 2 leaves user 3 without
  // live values, so the walk has to load that hive.
  for (int i : {0, 1, 3, 4}) {
    zbtest::MakeFolders(appDataOf(p[i]));
    live.push_back({p[i].sid + kSf, "AppData", appDataOf(p[i])});
  }
  zbtest::WriteUsersValues(live);
  // 1 and 2 report the same folder; 3 is not logged on (its hive presents
  // ~/.config as AppData); 4's host.db is damaged; 5's folder is a link.
  zbtest::MakeDropBoxHostDb(appDataOf(p[0]), zbtest::DropBoxLine("/data/Dropbox"));
  zbtest::MakeDropBoxHostDb(appDataOf(p[1]), zbtest::DropBoxLine("/data/Dropbox"));
  zbtest::MakeDropBoxHostDb(p[2].home + "/.config", zbtest::DropBoxLine("/srv/box3"));
  zbtest::MakeDropBoxHostDb(appDataOf(p[3]), "@@@@");
  zbtest::MakeDropBoxHostDb(env_.Path("elsewhere"), zbtest::DropBoxLine("/srv/box5"));
  std::filesystem::remove(appDataOf(p[4]));
  std::filesystem::create_directory_symlink(env_.Path("elsewhere"), appDataOf(p[4]));

  Folders f;
  std::vector<std::string> paths{"stale"};
  ASSERT_FALSE(f.FindDropBoxes(paths).IsError());
  // Five databases give two paths: the shared folder appears once, and the damaged file and the
  // linked folder add nothing without failing the walk.
  EXPECT_EQ((std::vector<std::string>{"/data/Dropbox", "/srv/box3"}), paths);
  EXPECT_EQ(std::vector<std::string>{"0 WellKnownFolderImpl::FindDropBoxes: Adding drop box path "
                                     "[/srv/box3], UserKey=[" +
                                     p[2].sid + kSf + "], Buffer=[" + p[2].home + "/.config]"},
            Lines("0 WellKnownFolderImpl::FindDropBoxes: Adding drop box path [/srv"));
  ExpectUnloaded(p[2].sid);
}

TEST_F(CloudSyncTest, OneDriveKeysInOrderWithTheirAccounts) {
  if (geteuid() != 0) GTEST_SKIP() << "loading a hive needs root";
  const auto p = Profiles(5);
  // The cases below count skyDrive as the first key, oneDrive as the second and lastKey as the
  // third, which is not the order of these lines.
  const std::string oneDrive = "\\SOFTWARE\\Microsoft\\OneDrive";
  const std::string skyDrive = "\\SOFTWARE\\Microsoft\\SkyDrive";
  const std::string lastKey = "\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\SkyDrive";
  zbtest::WriteUsersValues({
      // 1: no first key; personal folder and two accounts, one the same.
      {p[0].sid + oneDrive, "UserFolder", "/od/personal"},
      {p[0].sid + oneDrive + "\\Accounts\\Personal", "UserFolder", "/od/personal"},
      {p[0].sid + oneDrive + "\\Accounts\\Business1", "UserFolder", "/od/business"},
      // 2: a first key without folder or accounts, then the third key.
      {p[1].sid + skyDrive, "Other", "x"},
      {p[1].sid + lastKey, "UserFolder", "/od/third"},
      // 3: the first key found ends the search.
      {p[2].sid + skyDrive, "UserFolder", "/od/first"},
      {p[2].sid + oneDrive, "UserFolder", "/od/second"},
  });
  // 4 is not logged on: its hive holds the second key. 5 has nothing.
  zbtest::WriteUserHive(env_, p[3].home + "/NTUSER.DAT",
                        {{oneDrive.substr(1), "UserFolder", "/od/hive"},
                         {oneDrive.substr(1) + "\\Accounts\\Business1", "UserFolder", "/od/hb"}});
  Folders f;
  std::vector<std::string> paths{"stale"};
  ASSERT_FALSE(f.FindOneDrivePaths(paths).IsError());
  // User 1 names /od/personal both as its folder and in an account, yet it is listed once. User
  // 2's first key has no UserFolder, so the search goes on to the third key; user 3 stops at the
  // first, so /od/second is absent.
  EXPECT_EQ((std::vector<std::string>{"/od/personal", "/od/business", "/od/third", "/od/first",
                                      "/od/hive", "/od/hb"}),
            paths);
  ExpectUnloaded(p[3].sid);

  std::vector<std::string> accounts{"stale"};
  EXPECT_EQ(0, f.ReadOneDriveAllAccountsKeys(HKEY_USERS, p[0].sid + oneDrive, accounts));
  std::sort(accounts.begin(), accounts.end());
  EXPECT_EQ((std::vector<std::string>{p[0].sid + oneDrive + "\\Accounts\\Business1",
                                      p[0].sid + oneDrive + "\\Accounts\\Personal"}),
            accounts);
  // A user without any of the keys gives an error code here, while the walk over all users above
  // still succeeded with user 5 among them.
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, f.ReadOneDriveRegistry(HKEY_USERS, p[4].sid, paths));
}

TEST_F(CloudSyncTest, WalletPatternOnlyForAnExistingDataFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "loading a hive needs root";
  const auto p = Profiles(5);
  const std::string key = "\\SOFTWARE\\Bitcoin\\Bitcoin-Qt";
  const std::string data1 = p[0].home + "/.bitcoin", data4 = p[3].home + "/coins";
  zbtest::MakeFolders(data1);
  zbtest::MakeFolders(data4);
  zbtest::MakeFolders(env_.Path("real"));
  // The link leads to a folder that exists, so its absence from the result is due to the link and
  // not to a missing target.
  std::filesystem::create_directory_symlink(env_.Path("real"), p[4].home + "/linked");
  zbtest::WriteUsersValues({
      {p[0].sid + key, "strDataDir", data1},
      {p[1].sid + key, "strDataDir", p[1].home + "/missing"},
      {p[2].sid + key, "strDataDir", ""},
      {p[4].sid + key, "strDataDir", p[4].home + "/linked"},
  });
  // substr(1) drops the leading backslash: under HKEY_USERS the key follows the SID, but inside a
  // hive file the key paths start at the user's own root.
  zbtest::WriteUserHive(env_, p[3].home + "/NTUSER.DAT", {{key.substr(1), "strDataDir", data4}});
  Folders f;
  std::vector<std::string> paths{"stale"};
  ASSERT_FALSE(f.FindCryptoWalletPaths(paths).IsError());
  // No wallet.dat is created here; the pattern depends on the data folder alone.
  EXPECT_EQ((std::vector<std::string>{data1 + "/**/wallet.dat", data4 + "/**/wallet.dat"}), paths);
  ExpectUnloaded(p[3].sid);
  EXPECT_EQ(2u, Lines("0 WellKnownFolderImpl::GetCryptoWalletPathForUser: Added").size());
}

TEST_F(CloudSyncTest, UnreadableProfileListGivesNothing) {
  zbtest::StoreProfileList("/srv/Users", {{Sid(1), "/srv/Users/user1"}});
  zb::os::RegKey list;
  ASSERT_EQ(0u, list.Open(HKEY_LOCAL_MACHINE,
                          "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList",
                          KEY_ALL_ACCESS));
  // Without this one value the whole list is unreadable, even though the entry for user 1 is still
  // stored.
  ASSERT_EQ(0u, list.DeleteValue("ProfilesDirectory"));
  Folders f;
  for (auto find : {&WellKnownFolderImpl::FindDropBoxes, &WellKnownFolderImpl::FindOneDrivePaths,
                    &WellKnownFolderImpl::FindCryptoWalletPaths}) {
    std::vector<std::string> paths{"stale"};
    // The finders report success even now; the failure shows only in the log.
    EXPECT_FALSE((f.*find)(paths).IsError());
    EXPECT_TRUE(paths.empty());
  }
  EXPECT_EQ(1u, Lines("0 WellKnownFolderImpl::FindCryptoWalletPaths: Error in getting user "
                      "profiles, Error [")
                    .size());
}

}  // namespace
