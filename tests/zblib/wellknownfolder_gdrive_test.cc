// Google Drive and iCloud Drive folders of every profile: the Drive database
// is preferred to the DriveFS one, the long-path prefix goes, profiles keep
// their order, and one user's damaged or hostile database is logged and
// skipped while the others' folders are still found.
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/zblib/wellknownfolder.h"
#include "support/folder_fixture.h"
#include "support/line_catcher.h"
#include "support/store_test.h"

namespace {

using zbtest::GoogleDriveDb;
using zbtest::MakeGoogleDriveDb;

// Checks which drive folders WellKnownFolderImpl derives from a map of monikers to user folders.
// The Google Drive tests build SQLite files below each local application data folder, pass the map
// to GetGoogleDrivePath and compare the paths in map order; files that cannot be used must give a
// log line and no error. The iCloud Drive test needs no database, only a folder of the right name
// below a home folder.
class CloudDrivesTest : public zbtest::StoreTest {};

TEST_F(CloudDrivesTest, GoogleDriveFolderOfEachProfileInOrder) {
  struct Profile {
    const char* name;
    const char* drive;    // sync_config.db's folder; null: no database
    const char* driveFs;  // root_preference_sqlite.db's folder; null: no database
    bool withRow;
  };
  const Profile profiles[] = {
      {"ann", "/home/ann/Google Drive", nullptr, true},
      {"bob", nullptr, "\\\\?\\/home/bob/My Drive", true},
      {"cid", "/home/cid/Drive", "/home/cid/DriveFS", true},  // Drive wins
      {"dan", nullptr, nullptr, false},                       // no Google Drive
      {"eve", nullptr, "/home/eve/none", false},              // no row
  };
  NoCaseStringMultimap results;
  for (const Profile& p : profiles) {
    const std::string local = env_.Path(std::string(p.name) + "/.local/share");
    zbtest::MakeFolders(local);
    // A null folder means no database at all, while withRow false still creates the file but
    // without the row, as for eve.
    if (p.drive)
      MakeGoogleDriveDb(local, GoogleDriveDb::kSyncConfig, p.withRow ? p.drive : nullptr);
    if (p.driveFs)
      MakeGoogleDriveDb(local, GoogleDriveDb::kDriveFs, p.withRow ? p.driveFs : nullptr);
    // The lower-case moniker must compare equal to the others; as a different key it would sort
    // after them, and bob's folder would come out behind cid's.
    results.emplace(p.name[0] == 'b' ? "%localappdata%" : "%LOCALAPPDATA%", local);
    results.emplace("%APPDATA%", local);  // another moniker: not looked at
  }
  WellKnownFolderImpl folders;
  // The finder appends, so the entry already there stays in front.
  std::vector<std::string> paths{"/earlier"};
  const CHxError error = folders.GetGoogleDrivePath(results, paths);
  ASSERT_FALSE(error.IsError()) << error.AsString();
  EXPECT_EQ((std::vector<std::string>{"/earlier", "/home/ann/Google Drive", "/home/bob/My Drive",
                                      "/home/cid/Drive"}),
            paths);
}

TEST_F(CloudDrivesTest, DamagedGoogleDriveDatabaseIsLoggedAndSkipped) {
  const std::string first = env_.Path("first"), second = env_.Path("second"),
                    third = env_.Path("third");
  MakeGoogleDriveDb(first, GoogleDriveDb::kSyncConfig, "/home/first/Drive");
  MakeGoogleDriveDb(third, GoogleDriveDb::kDriveFs, "/home/third/Drive");
  struct Case {
    const char* what;
    void (*make)(const std::string& local);
  };
  const Case cases[] = {
      {"garbage",
       [](const std::string& local) {
         zbtest::WriteTextFile(zbtest::GoogleDriveDbPath(local, GoogleDriveDb::kSyncConfig),
                               std::string(8192, 'z'));
       }},
      {"link to another user's database",
       [](const std::string& local) {
         // The target is the first user's intact database, so following the link would list
         // /home/first/Drive twice.
         const std::string target = local + "/../first/Google/Drive/user_default/sync_config.db";
         const std::string link = zbtest::GoogleDriveDbPath(local, GoogleDriveDb::kSyncConfig);
         zbtest::MakeFolders(link.substr(0, link.rfind('/')));
         ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
       }},
      {"no such table",
       [](const std::string& local) {
         // The DriveFS database is sound and holds /x, but the result lacks /x: once
         // sync_config.db exists and fails, the other database is not used instead. An empty file
         // opens as an empty SQLite database, so the failure comes from the query.
         MakeGoogleDriveDb(local, GoogleDriveDb::kDriveFs, "/x");
         zbtest::WriteTextFile(local + "/Google/Drive/user_default/sync_config.db", "");
       }},
  };
  for (const Case& c : cases) {
    // Clears the previous case; remove_all deletes a link itself and not its target, so the first
    // user's database survives.
    std::filesystem::remove_all(second);
    zbtest::MakeFolders(second);
    c.make(second);
    const NoCaseStringMultimap results{
        {"%LOCALAPPDATA%", first}, {"%LOCALAPPDATA%", second}, {"%LOCALAPPDATA%", third}};
    zbtest::LineCatcher log(0);
    WellKnownFolderImpl folders;
    std::vector<std::string> paths;
    const CHxError error = folders.GetGoogleDrivePath(results, paths);
    EXPECT_FALSE(error.IsError()) << c.what << ": " << error.AsString();
    EXPECT_EQ((std::vector<std::string>{"/home/first/Drive", "/home/third/Drive"}), paths)
        << c.what;
    EXPECT_TRUE(
        log.Saw("-1 WellKnownFolderImpl::GetGoogleDrivePath: Skipping Google Drive "
                "database [" +
                second + "/Google/Drive/user_default/sync_config.db]"))
        << c.what;
  }
}

TEST_F(CloudDrivesTest, HostileGoogleDriveDatabaseEndsAndIsSkipped) {
  // A view in place of the table: one that never ends, one that calls a
  // function a reader refuses.
  const char* const views[] = {
      "CREATE VIEW data AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c)"
      " SELECT 'local_sync_root_path' AS entry_key, (SELECT max(x) FROM c) AS data_value;",
      "CREATE VIEW data AS SELECT 'local_sync_root_path' AS entry_key,"
      " fts3_tokenizer('simple') AS data_value;",
  };
  for (const char* view : views) {
    const std::string local = env_.Path("hostile");
    // A file left from the previous round already has a view called data, and creating it again
    // would fail.
    std::filesystem::remove_all(local);
    const std::string file = zbtest::GoogleDriveDbPath(local, GoogleDriveDb::kSyncConfig);
    zbtest::MakeFolders(file.substr(0, file.rfind('/')));
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(file.c_str(), &db));
    // Creating a view only stores its text, so the endless query does not run until the finder
    // reads from it.
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, view, nullptr, nullptr, nullptr)) << sqlite3_errmsg(db);
    sqlite3_close(db);
    zbtest::LineCatcher log(0);
    WellKnownFolderImpl folders;
    std::vector<std::string> paths;
    // Returning at all is part of the check: the first view never finishes counting, so the finder
    // has to break the query off itself.
    EXPECT_FALSE(folders.GetGoogleDrivePath({{"%LOCALAPPDATA%", local}}, paths).IsError());
    EXPECT_TRUE(paths.empty()) << view;
    EXPECT_TRUE(log.Saw("Skipping Google Drive database")) << view;
  }
}

TEST_F(CloudDrivesTest, ICloudDriveFolderOfEachHomeThatHasOne) {
  const std::string with = env_.Path("with"), without = env_.Path("without");
  zbtest::MakeFolders(with + "/iCloudDrive");
  zbtest::MakeFolders(without + "/icloudDrive");  // another name: case counts
  // The folder behind the two other monikers also holds iCloudDrive, so a single result shows that
  // those monikers are not searched.
  const NoCaseStringMultimap results{
      {"%Home%", without}, {"%HOME%", with}, {"%LOCALAPPDATA%", with}, {"%Desktop%", with}};
  WellKnownFolderImpl folders;
  zbtest::LineCatcher log(9);
  std::vector<std::string> paths;
  folders.GetICloudDrivePath(results, paths);
  EXPECT_EQ(std::vector<std::string>{with + "/iCloudDrive"}, paths);
  paths.clear();
  folders.GetICloudDrivePath({{"%Desktop%", with}}, paths);  // no home folders
  EXPECT_TRUE(paths.empty());
  // Even at level 9 nothing is logged: a home without the folder is an ordinary case.
  EXPECT_TRUE(log.Take().empty());
}

}  // namespace
