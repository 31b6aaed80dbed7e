// Endpoint drive sync folders: the settings under "SyncFolders" give the
// local folders of the enabled sync folders of every subclient; each folder
// answers with its own path and flag even when its id is used by another
// subclient too; look-ups by folder id read the settings afresh.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/zblib/lintorregistryutils.h"
#include "shared/zblib/wellknownfolder.h"
#include "support/folder_fixture.h"
#include "support/line_catcher.h"
#include "support/store_test.h"

namespace {

using LintorRegistryUtils::LintorRegistryHelper;
using LintorRegistryUtils::SyncFolderItem;
using zbtest::AddSyncFolder;

class EndpointDriveTest : public zbtest::StoreTest {
 protected:
  std::vector<std::string> Paths(CHxError* error = nullptr) {
    WellKnownFolderImpl folders;
    std::vector<std::string> paths;
    const CHxError result = folders.GetLintorDrivePaths(paths);
    if (error) *error = result;
    EXPECT_FALSE(result.IsError()) << result.AsString();
    return paths;
  }
};

TEST_F(EndpointDriveTest, EnabledFoldersWithAPathAreTheDrive) {
  struct Case {
    const char* folder;
    const char* path;
    const char* disabled;  // null: no value
    bool returned;
  };
  const Case cases[] = {
      {"3", "/data/Work", nullptr, true}, {"4", "/data/Off", "1", false},
      {"5", "", nullptr, false},          {"6", "/data/Zero", "01", false},
      {"8", "/data/Yes", "yes", true},    {"9", "/data/Two", "2", true},
      {"10", "/data/Empty", "", true},    {"11", "/data/work", "0", true},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    AddSyncFolder("12", c.folder, c.path, c.disabled);
    if (c.returned) expected.push_back(c.path);
  }
  // A subclient whose folders are all disabled adds nothing and no error.
  AddSyncFolder("20", "1", "/data/Other", "1");

  zbtest::LineCatcher log(3);
  std::vector<std::string> paths = Paths();
  std::sort(paths.begin(), paths.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, paths);
  EXPECT_TRUE(log.Saw("0 ReadSyncFolderItemsEx: SyncFolderID with key [4] is disabled"));
  EXPECT_TRUE(
      log.Saw("-1 ReadSyncFolderItemsEx: sLocalPath registry key is empty for SyncFolderID[5]"));
  EXPECT_TRUE(log.Saw("3 ReadSyncFolderItemsEx: FolderID=[3], Local Path=[/data/Work]"));
  EXPECT_TRUE(
      log.Saw("3 LintorRegistryUtils::LintorRegistryHelper::_populateSubClientList: "
              "Key[~SyncFolders]->Subkey[12]"));
  EXPECT_TRUE(
      log.Saw("0 WellKnownFolderImpl::GetLintorDrivePaths: Sync folder [3] represents "
              "LintorDrive, LocalPath=[/data/Work]"));
}

TEST_F(EndpointDriveTest, NoSettingsNoFolders) {
  EXPECT_TRUE(Paths().empty());
  zbtest::StoreTest::SetText("SyncFolders\\12\\3", "sDisabled", "1");  // no path, disabled
  EXPECT_TRUE(Paths().empty());
}

TEST_F(EndpointDriveTest, EachFolderUsesItsOwnPathAndFlag) {
  // Folder id 7 under two subclients, both enabled: both folders.
  AddSyncFolder("1", "7", "/one/seven");
  AddSyncFolder("2", "7", "/two/seven");
  std::vector<std::string> paths = Paths();
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ((std::vector<std::string>{"/one/seven", "/two/seven"}), paths);

  // Disabled under 2 only: subclient 1's folder stays.
  AddSyncFolder("2", "7", "/two/seven", "1");
  EXPECT_EQ(std::vector<std::string>{"/one/seven"}, Paths());
}

TEST_F(EndpointDriveTest, LookupsByFolderIdReadTheSettingsAfresh) {
  AddSyncFolder("1", "7", "/one/seven");
  AddSyncFolder("2", "7", "/two/seven", "1");
  AddSyncFolder("2", "8", "/two/eight");
  LintorRegistryHelper helper;
  // The first load leaves disabled folders out.
  ASSERT_EQ(2u, helper.m_subclients.size());
  EXPECT_EQ(1u, helper.getSubclient(2)->m_syncFolders.size());
  EXPECT_FALSE(helper.getSubclient(3));

  EXPECT_TRUE(helper.IsLintorDriveDisabled(7));                 // disabled under 2
  EXPECT_EQ(2u, helper.getSubclient(2)->m_syncFolders.size());  // reloaded with disabled ones
  EXPECT_FALSE(helper.IsLintorDriveDisabled(8));
  EXPECT_FALSE(helper.IsLintorDriveDisabled(99));

  SyncFolderItem item{"untouched", "x"};
  int subclient = -5;
  EXPECT_EQ(0, helper.findSyncFolder(7, item, subclient));
  EXPECT_EQ((SyncFolderItem{"/one/seven", "7"}), item);
  EXPECT_EQ(1, subclient);
  item = {"untouched", "x"};
  EXPECT_EQ(-1, helper.findSyncFolder(99, item, subclient));
  EXPECT_EQ((SyncFolderItem{"untouched", "x"}), item);
  EXPECT_EQ(1, subclient);

  // A change made after construction is seen by the next look-up.
  AddSyncFolder("2", "8", "/two/eight-moved", "1");
  EXPECT_TRUE(helper.IsLintorDriveDisabled(8));
  EXPECT_EQ("/two/eight-moved", helper.getSyncFolderPath(8));
  EXPECT_EQ("", helper.getSyncFolderPath(99));
}

}  // namespace
