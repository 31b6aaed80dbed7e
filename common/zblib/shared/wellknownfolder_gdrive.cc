// Google Drive and iCloud Drive folders of every profile, found from the
// local application-data and home folders EnumUserFolders resolved.
#include "googledrivedb.h"
#include "platform/hxutils/fx_file.h"
#include "platform/hxutils/fx_string.h"
#include "platform/hxutils/hx_logwriter.h"
#include "platform/os/file.h"
#include "platform/os/profiles.h"
#include "shared/zblib/wellknownfolder.h"

namespace {

std::string Join(const std::string& folder, const char* name) {
  std::string path = folder;
  (void)FXPath::Append(path, name, 0);
  return path;
}

}  // namespace

CHxError WellKnownFolderImpl::GetGoogleDrivePath(const NoCaseStringMultimap& results,
                                                 std::vector<std::string>& paths) {
  static const char* const kFunction = "WellKnownFolderImpl::GetGoogleDrivePath";
  std::vector<std::string> homes;
  for (const auto& [moniker, home] : results) {
    if (FXString::EqualsNoCase(moniker, "%Home%")) homes.push_back(home);
  }
  for (const auto& [moniker, localAppData] : results) {
    if (!FXString::EqualsNoCase(moniker, "%LOCALAPPDATA%")) continue;
    std::string folder = Join(localAppData, "Google/Drive/user_default");
    const char* name = CGoogleDriveDB::kSyncConfigDb;
    if (!FXPath::DoesPathExist(Join(folder, name))) {
      folder = Join(localAppData, "Google/DriveFS");
      name = CGoogleDriveDB::kDriveFsDb;
      if (!FXPath::DoesPathExist(Join(folder, name))) continue;
    }
    std::string path;
    CGoogleDriveDB db(name, folder);
    // Every folder below the user's home is the user's to swap (".local"
    // included): none may be a link, and the file must be a regular one.
    db.SetDatabaseAnchor(zb::os::HomeAnchorOf(localAppData, homes));
    CHxError error = db.GetGoogleDrivePathFromDB(path);
    if (error.IsError()) {
      // The database is the user's: one damaged or hostile file costs that
      // user's drive folder, not the other users' ones.
      error.Push(FX_CODE_LOCATION(kFunction));
      if (auto writer = g_ptrLogWriter.load())
        writer->Log(-1, kFunction, __LINE__, 0, nullptr,
                    "Skipping Google Drive database [%s], Error [%s]", db.GetDatabaseFile().c_str(),
                    error.AsString(eErrorOutputShort).c_str());
      continue;
    }
    if (!path.empty()) paths.push_back(std::move(path));
  }
  return CHxError::Success();
}

void WellKnownFolderImpl::GetICloudDrivePath(const NoCaseStringMultimap& results,
                                             std::vector<std::string>& paths) {
  for (const auto& [moniker, home] : results) {
    if (!FXString::EqualsNoCase(moniker, "%Home%")) continue;
    std::string path = Join(home, "iCloudDrive");
    // Only a real folder of the home counts: a link or a file named so is
    // the user's to plant.
    if (zb::os::IsFolderNoFollow(home, path)) paths.push_back(std::move(path));
  }
}
