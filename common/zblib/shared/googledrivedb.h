// The settings database of Google Drive under a user's local application-data
// folder, read for the folder the drive syncs.
#pragma once

#include <string>

#include "platform/hxsqlite/hx_sqlite.h"
#include "platform/hxutils/hx_error.h"

class CGoogleDriveDB : public FX::CDatabaseWithStorage {
 public:
  // `name` is the database file ("sync_config.db" of Drive,
  // "root_preference_sqlite.db" of DriveFS), `folder` where it lies.
  CGoogleDriveDB(const std::string& name, const std::string& folder);
  ~CGoogleDriveDB() override;

  // Sets `path` to the synced folder the database records (the first row,
  // without a leading "\\?\"); leaves it unchanged when there is none.
  CHxError GetGoogleDrivePathFromDB(std::string& path);

  static constexpr const char* kSyncConfigDb = "sync_config.db";
  static constexpr const char* kDriveFsDb = "root_preference_sqlite.db";
};
