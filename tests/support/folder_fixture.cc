/*
 * Lays out on disk, and in the settings store, what the folder tests work on: library XML, a
 * Dropbox host.db, Google Drive SQLite databases and sync-folder values. The file makers build a
 * path from the folder they are given, have its parent folders made first and hand the path back.
 * Problems surface as test failures here; a failed ASSERT leaves only the helper it stands in, so
 * the caller runs on.
 */
#include "support/folder_fixture.h"

#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/hxutils/hx_base64.h"
#include "shared/zblib/zbplatforminfo.h"

namespace zbtest {

void MakeFolders(const std::string& path) {
  std::error_code ec;
  // Folders that already exist give no error, so makers may share a parent.
  std::filesystem::create_directories(path, ec);
  ASSERT_FALSE(ec) << path << ": " << ec.message();
}

void WriteTextFile(const std::string& path, const std::string& content) {
  MakeFolders(std::filesystem::path(path).parent_path().string());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

std::string LibraryXml(const std::vector<std::string>& urls) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<libraryDescription xmlns=\"http://schemas.microsoft.com/windows/2009/library\">\n"
      "  <name>@shell32.dll,-34575</name>\n"
      "  <isLibraryPinned>true</isLibraryPinned>\n"
      "  <searchConnectorDescriptionList>\n";
  for (const std::string& url : urls) {
    // `url` goes in as it stands, so a caller with "&" or "<" in it must escape it first. Every
    // connector is marked as the default save location, also when there are several.
    xml +=
        "    <searchConnectorDescription>\n"
        "      <isDefaultSaveLocation>true</isDefaultSaveLocation>\n"
        "      <simpleLocation>\n"
        "        <url>" +
        url +
        "</url>\n"
        "      </simpleLocation>\n"
        "    </searchConnectorDescription>\n";
  }
  xml +=
      "  </searchConnectorDescriptionList>\n"
      "</libraryDescription>\n";
  return xml;
}

std::string WriteLibrary(const std::string& folder, const std::string& name,
                         const std::vector<std::string>& urls) {
  const std::string path = folder + "/" + name + ".library-ms";
  WriteTextFile(path, LibraryXml(urls));
  return path;
}

std::string MakeDropBoxHostDb(const std::string& appData, const std::string& lastLine) {
  const std::string path = appData + "/DropBox/host.db";
  // `lastLine` ends the file without a line feed unless it carries its own.
  WriteTextFile(path, "0123456789abcdef0123456789abcdef01234567\n" + lastLine);
  return path;
}

std::string DropBoxLine(const std::string& folder) { return HxBase64::Encode(folder); }

std::string GoogleDriveDbPath(const std::string& localAppData, GoogleDriveDb kind) {
  return kind == GoogleDriveDb::kSyncConfig
             ? localAppData + "/Google/Drive/user_default/sync_config.db"
             : localAppData + "/Google/DriveFS/root_preference_sqlite.db";
}

std::string MakeGoogleDriveDb(const std::string& localAppData, GoogleDriveDb kind,
                              const char* syncRoot) {
  const std::string path = GoogleDriveDbPath(localAppData, kind);
  MakeFolders(std::filesystem::path(path).parent_path().string());
  // An earlier database at this path would make CREATE TABLE fail. The result is ignored because
  // the file is usually not there.
  std::remove(path.c_str());
  sqlite3* db = nullptr;
  // EXPECT, not ASSERT, since ASSERT needs a function that returns void.
  EXPECT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db)) << path;
  const bool sync = kind == GoogleDriveDb::kSyncConfig;
  // Both schemas start with a row that is not the drive's folder (a rate setting, or a root with
  // is_my_drive 0), so a reader has to select by key or flag, and a null `syncRoot` still leaves a
  // table that is not empty.
  const char* schema =
      sync ? "CREATE TABLE data (entry_key TEXT, data_key TEXT, data_value TEXT);"
             "INSERT INTO data VALUES ('max_upload_rate', 'value', '0');"
           : "CREATE TABLE roots (id INTEGER PRIMARY KEY, last_seen_absolute_path TEXT,"
             " is_my_drive INTEGER);"
             "INSERT INTO roots VALUES (1, '/media/usb', 0);";
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, schema, nullptr, nullptr, nullptr)) << sqlite3_errmsg(db);
  if (syncRoot) {
    sqlite3_stmt* insert = nullptr;
    const char* sql = sync ? "INSERT INTO data VALUES ('local_sync_root_path', 'value', ?1);"
                           : "INSERT INTO roots VALUES (2, ?1, 1);";
    // The folder is bound as a parameter, so a quote in its name cannot break the SQL.
    EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, sql, -1, &insert, nullptr));
    sqlite3_bind_text(insert, 1, syncRoot, -1, SQLITE_TRANSIENT);
    EXPECT_EQ(SQLITE_DONE, sqlite3_step(insert));
    // sqlite3_close refuses with SQLITE_BUSY while a statement is still open.
    sqlite3_finalize(insert);
  }
  sqlite3_close(db);
  return path;
}

void AddSyncFolder(const std::string& subclient, const std::string& folder,
                   const std::string& localPath, const char* disabled) {
  // Subclient "7" and folder "12" give SyncFolders\7\12.
  const std::string section = "SyncFolders\\" + subclient + "\\" + folder;
  ZBPlatformInfo store;
  ASSERT_EQ(1, store.setString(section.c_str(), "sLocalPath", localPath.c_str(), 0)) << section;
  // Null leaves "sDisabled" unwritten, which differs from writing "0" or "".
  if (disabled) {
    ASSERT_EQ(1, store.setString(section.c_str(), "sDisabled", disabled, 0)) << section;
  }
}

}  // namespace zbtest
