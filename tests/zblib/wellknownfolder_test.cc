// Folder monikers: the content list (known monikers with case, one leading
// separator), the moniker tables and display names looked up without case,
// the account filter, the User Shell Folders lookup mode read from the
// store, and copies that share their private part.
#include "shared/zblib/wellknownfolder.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/folders_standin.h"
#include "support/line_catcher.h"
#include "support/store_test.h"

namespace {

using Folders = zbtest::OpenFolders;

// Adds nothing to the store fixture. Only the lookup-mode test writes settings itself, through
// SetNumber and Delete; the others work on Folders objects they build themselves. Each such object
// starts with a private part and a content set of its own, so what one test adds cannot show up in
// the next.
class WellKnownFolderTest : public zbtest::StoreTest {};

// Acceptance follows neither table: %Dropbox% and %UserSettings% have display names yet are
// refused as content, while %LogFiles% is accepted though it has no display name and no value
// name.
TEST_F(WellKnownFolderTest, ContentItemsAcceptedOnlyAsKnownMonikersWithCase) {
  struct Case {
    const char* item;
    bool accepted;
  };
  const Case cases[] = {
      {"%Desktop%", true},     {"\\%Desktop%", true},     {"\\\\%Desktop%", false},
      {"%desktop%", false},    {"%DESKTOP%", false},      {"", false},
      {"\\", false},           {"%LogFiles%", true},      {"%iCloudDrive%", true},
      {"%Dropbox%", false},    {"%UserSettings%", false}, {"C:\\Users", false},
      {"%Desktop%\\x", false}, {"%Home%|x\r\n", false},
  };
  for (const Case& c : cases) {
    // A new object for each row, because "%Desktop%" and "\\%Desktop%" stand for the same content
    // entry and a shared object would carry the first into the second.
    Folders folders;
    EXPECT_EQ(c.accepted, folders.IsWellKnownFolder(c.item)) << c.item;
    EXPECT_EQ(c.accepted, folders.AddContent(std::string(c.item))) << c.item;
    std::vector<std::string> rejected;
    // False for every row, but for two reasons. An accepted item was already added by the call
    // above, so nothing grows and nothing is rejected; an unknown item is refused and lands in the
    // list. "%Desktop%" gives false with 0 rejected, "%desktop%" gives false with 1. The
    // single-item call must therefore stay first.
    EXPECT_FALSE(folders.AddContent(std::vector<std::string>{c.item}, &rejected)) << c.item;
    EXPECT_EQ(c.accepted ? 0u : 1u, rejected.size()) << c.item;
  }
}

TEST_F(WellKnownFolderTest, VectorFormTellsWhetherContentGrewAndRejectsTheRest) {
  Folders folders;
  std::vector<std::string> rejected;
  EXPECT_TRUE(folders.AddContent({"\\%Desktop%", "%Music%"}, &rejected));
  EXPECT_TRUE(rejected.empty());

  // All already present (one spelled with the separator): no growth.
  EXPECT_FALSE(folders.AddContent({"%Desktop%", "\\%Music%"}, &rejected));
  EXPECT_TRUE(rejected.empty());

  // One new item is enough for true, even between two refused ones. Refused items come back in
  // input order and exactly as spelled, with both separators still on "\\\\%Home%".
  EXPECT_TRUE(folders.AddContent({"%desktop%", "%Home%", "\\\\%Home%"}, &rejected));
  EXPECT_EQ((std::vector<std::string>{"%desktop%", "\\\\%Home%"}), rejected);

  // A null rejected list is allowed.
  EXPECT_FALSE(folders.AddContent({"bogus"}, nullptr));
}

// The maps are read straight from the private part, so a change in their comparison or contents
// shows here before any folder is resolved.
TEST_F(WellKnownFolderTest, TablesFindMonikersWithoutCase) {
  Folders folders;
  const auto& values = folders.Private().m_monikerToRegValueMap;
  const auto& names = folders.Private().m_monikerToDisplayNameMap;
  // The sizes pin the whole tables while the rows below only sample them, so adding or dropping a
  // moniker means changing these numbers too.
  EXPECT_EQ(16u, values.size());
  EXPECT_EQ(23u, names.size());

  // The left column varies the case on purpose, the right column is compared exactly. A value name
  // need not resemble its moniker: %Videos% leads to "My Video" and %home% to "ProfileImagePath".
  const char* const valueRows[][2] = {
      {"%desktop%", "Desktop"},
      {"%DOWNLOADS%", "{374DE290-123F-4565-9164-39C4925E467B}"},
      {"%documents%", "Personal"},
      {"%Videos%", "My Video"},
      {"%home%", "ProfileImagePath"},
      {"%libraries%", "{1B3EA5DC-B587-4786-B4EF-BD1DC332AEAE}"},
      {"%LocalAppData%", "LOCAL_APPDATA"},
  };
  for (const auto& row : valueRows) {
    auto it = values.find(row[0]);
    // Stops the test on a miss, since the next check reads through the iterator and must not do so
    // at end().
    ASSERT_NE(values.end(), it) << row[0];
    EXPECT_EQ(row[1], it->second) << row[0];
  }
  // Only the comparison ignores case. The stored key keeps its own spelling, so a search for
  // "%desktop%" still hands back "%Desktop%".
  EXPECT_EQ("%Desktop%", values.find("%desktop%")->first);
  // Handled by later steps, not through value names.
  for (const char* absent : {"%GoogleDrive%", "%iCloudDrive%", "%LogFiles%", "%LINTORDRIVE%"})
    EXPECT_EQ(values.end(), values.find(absent)) << absent;

  const char* const nameRows[][2] = {
      {"%DESKTOP%", "Desktop"},          {"%lintordrive%", "Lintor Drive"},
      {"%icloudDRIVE%", "iCloud Drive"}, {"%nfs_objstore%", "NFS OBJSTORE"},
      {"%scrsaver%", "Screensaver"},     {"%usersettings%", "User Settings"},
      {"%Dropbox%", "Dropbox"},          {"%localappdata%", "Local AppData"},
  };
  for (const auto& row : nameRows) {
    auto it = names.find(row[0]);
    ASSERT_NE(names.end(), it) << row[0];
    EXPECT_EQ(row[1], it->second) << row[0];
  }
}

// Success is shown by an error object for which IsError() is false, with the name in the out
// parameter. A moniker without a table entry gives error 1168 and leaves that parameter as it was.
TEST_F(WellKnownFolderTest, DisplayNameForMonikerInAnyCase) {
  Folders folders;
  const char* const rows[][2] = {
      {"%lintordrive%", "Lintor Drive"},
      {"%LINTORDRIVE%", "Lintor Drive"},
      {"%UserSettings%", "User Settings"},
      {"%onedrive%", "OneDrive"},
  };
  for (const auto& row : rows) {
    std::string name;
    EXPECT_FALSE(folders.GetDisplayNameForMoniker(row[0], name).IsError()) << row[0];
    EXPECT_EQ(row[1], name) << row[0];
  }
  // Near misses count as unknown: "%Desktop" lacks its closing percent sign, and "%LogFiles%" is
  // valid content but has no display name.
  for (const char* unknown : {"%Nowhere%", "", "%LogFiles%", "%Desktop"}) {
    std::string name = "kept";
    CHxError error = folders.GetDisplayNameForMoniker(unknown, name);
    EXPECT_TRUE(error.Is(1168)) << unknown;
    EXPECT_EQ("kept", name) << unknown;
  }
}

TEST_F(WellKnownFolderTest, NormalUsersAndAccountFilter) {
  Folders folders;
  struct SidCase {
    const char* sid;
    bool normal;
  };
  // The SID is searched for the marker anywhere in the text, with case: "X-S-1-5-21-7" passes
  // although the marker is not at the start, and "s-1-5-21-1" fails because of its small s. Both
  // S-1-5-21 and S-1-12-1 accounts count as normal, the service accounts S-1-5-18 and S-1-5-19 do
  // not.
  const SidCase sids[] = {
      {"S-1-5-21-1004336348-1177238915-682003330-1001", true},
      {"S-1-12-1-2233445566-1122334455-3344556677-4455667788", true},
      {"X-S-1-5-21-7", true},
      {"S-1-5-18", false},
      {"S-1-5-19", false},
      {"s-1-5-21-1", false},
      {"", false},
  };
  for (const SidCase& c : sids) EXPECT_EQ(c.normal, folders.IsNormalUser(c.sid)) << c.sid;

  // An empty list means no filter, so every account is admitted.
  EXPECT_TRUE(folders.ShouldProfileBeBackedUp("HQ\\anyone", {}));
  EXPECT_TRUE(folders.ShouldProfileBeBackedUp("hq\\USER1", {"HQ\\user1"}));
  EXPECT_FALSE(folders.ShouldProfileBeBackedUp("HQ\\user2", {"HQ\\user1"}));
  EXPECT_FALSE(folders.ShouldProfileBeBackedUp("HQ\\user", {"HQ\\user1"}));
  // Any listed account admits the profile, whatever its place in the list.
  EXPECT_TRUE(folders.ShouldProfileBeBackedUp("HQ\\user2", {"HQ\\user1", "hq\\user2"}));
  EXPECT_TRUE(folders.ShouldProfileBeBackedUp("HQ\\user1", {"HQ\\user1", "HQ\\user2"}));
  EXPECT_FALSE(folders.ShouldProfileBeBackedUp("HQ\\user3", {"HQ\\user1", "HQ\\user2"}));
}

// The mode decides per SID: 1 admits the normal user only, 2 admits the system account as well, 0
// admits neither.
TEST_F(WellKnownFolderTest, LookupModeReadFromStoreAndLogged) {
  const std::string normal = "S-1-5-21-1-2-3-1001";
  const std::string system = "S-1-5-18";
  struct Case {
    bool present;
    uint32_t value;
    int32_t mode;
    bool normalLooked, systemLooked;
    const char* line;  // null: none
  };
  // A missing setting behaves like a stored 1, with the same mode and the same line. An unknown
  // value such as 5 is kept in the field as it is, yet enables the lookup for nobody and writes no
  // line.
  const Case cases[] = {
      {false, 0, 1, true, false, "User Shell Folders lookup is enabled only for normal users."},
      {true, 0, 0, false, false, "User Shell Folders lookup is not enabled."},
      {true, 1, 1, true, false, "User Shell Folders lookup is enabled only for normal users."},
      {true, 2, 2, true, true, "User Shell Folders lookup is enabled for all users."},
      {true, 5, 5, false, false, nullptr},
  };
  zbtest::LineCatcher catcher(1);
  for (const Case& c : cases) {
    if (c.present)
      SetNumber("FileSystemAgent", "nEnableUserShellFolderLookup", c.value);
    else
      Delete("FileSystemAgent", "nEnableUserShellFolderLookup");
    // Throws away whatever was caught so far, so that the Take() at the end of the round sees only
    // lines written after the store was changed.
    catcher.Take();
    // Built after the store change, because the mode is already expected in the private part right
    // after construction.
    Folders folders;
    EXPECT_EQ(c.mode, folders.Private().m_userShellFolderLookup) << c.value;
    EXPECT_EQ(c.normalLooked, folders.IsUserShellFolderLookupEnabled(normal)) << c.value;
    EXPECT_EQ(c.systemLooked, folders.IsUserShellFolderLookupEnabled(system)) << c.value;
    std::vector<std::string> expected;
    if (c.line)
      expected.push_back(std::string("1 WellKnownFolderImpl::LoadUserShellFolderLookupSetting: ") +
                         c.line);
    EXPECT_EQ(expected, catcher.Take()) << c.value;
  }
  // Below level 1 the mode line is not written.
  catcher.SetLevel(0);
  Folders quiet;
  EXPECT_TRUE(catcher.Take().empty());
}

// A change made through either copy must reach the other when it concerns the private part, and
// must stay local when it concerns content.
TEST_F(WellKnownFolderTest, CopiesShareThePrivatePartButNotTheContent) {
  Folders first;
  Folders second;
  // Separate objects start with separate private parts; without this check the sharing shown after
  // the assignment would prove nothing.
  EXPECT_NE(&first.Private(), &second.Private());
  first.SetSubclientId(7);
  // The assignment makes second drop its own private part and refer to that of first, which is why
  // the id set one line earlier is visible through it.
  second = first;
  EXPECT_EQ(&first.Private(), &second.Private());
  EXPECT_EQ(7u, second.Private().m_subclientId);

  second.SetListOfProfilesToBackup({"HQ\\user1"});
  EXPECT_EQ((std::list<std::string>{"HQ\\user1"}), first.Private().m_listOfProfilesToBackup);
  // Goes the other way from the profile list above: written through first, read through second.
  // The map ignores case in its keys, so the small s finds the same entry instead of creating an
  // empty one.
  first.GetSidToUserNameMap()["S-1-5-21-9"] = "HQ\\user9";
  EXPECT_EQ("HQ\\user9", second.GetSidToUserNameMap()["s-1-5-21-9"]);

  EXPECT_TRUE(first.AddContent(std::string("%Desktop%")));
  EXPECT_TRUE(second.AddContent(std::string("%Music%")));
  // Takes over the content of first at this moment, which is %Desktop% alone. The %Music% added to
  // second is not in it, although all three objects share one private part.
  Folders third(first);
  EXPECT_EQ(&first.Private(), &third.Private());
  // Content sets are copied, not shared: each keeps what was added to it.
  EXPECT_FALSE(third.AddContent({"%Desktop%"}, nullptr));
  EXPECT_TRUE(third.AddContent({"%Music%"}, nullptr));
  // False because second added %Music% itself earlier. The next line is true because %Desktop%
  // went only into first and from there into third.
  EXPECT_FALSE(second.AddContent({"%Music%"}, nullptr));
  EXPECT_TRUE(second.AddContent({"%Desktop%"}, nullptr));
}

// A result of 0 paths must leave the caller's list untouched, so an entry put in beforehand is
// still there afterwards.
TEST_F(WellKnownFolderTest, UnbuiltResolutionReportsFailureAndLeavesListsAlone) {
  Folders folders;
  folders.Initialize();
  std::list<CWellKnownFolderInfo> infos{{"/home/u", "%Home%(home)"}};
  EXPECT_EQ(0u, folders.WellKnownFolder::GetPaths(infos));
  EXPECT_EQ(1u, infos.size());
  EXPECT_EQ(0u, folders.GetPaths(infos));
  std::vector<std::string> paths{"/x"};
  EXPECT_EQ(0u, folders.GetPaths(paths));
  EXPECT_EQ(1u, paths.size());
  std::string account = "unchanged";
  // A failed account lookup reports through the returned error only; the name passed in keeps its
  // old text.
  CHxError error = folders.GetAccountNameFromSid("S-1-5-21-1", account);
  EXPECT_TRUE(error.Is(1337)) << "no account of this machine";
  EXPECT_EQ("unchanged", account);
}

}  // namespace
