// Fixtures of the folder tests: shell library descriptions, Google Drive
// settings databases and endpoint sync-folder keys. Each maker writes under a
// folder (or into the store) of the calling test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zbtest {

// Makes `path` and every folder above it.
void MakeFolders(const std::string& path);
// Writes `content` to `path` (replacing it), making the folders above it.
void WriteTextFile(const std::string& path, const std::string& content);

// The XML of a library description whose search connectors name `urls`.
std::string LibraryXml(const std::vector<std::string>& urls);
// Writes `folder`/`name`.library-ms listing `urls`; returns its path.
std::string WriteLibrary(const std::string& folder, const std::string& name,
                         const std::vector<std::string>& urls);

// Writes "<appData>/DropBox/host.db": a first line, then `lastLine` (the
// Base64 of a Dropbox folder, see DropBoxLine). Returns its path.
std::string MakeDropBoxHostDb(const std::string& appData, const std::string& lastLine);
// The Base64 of `folder`, as host.db records it.
std::string DropBoxLine(const std::string& folder);

// The two settings databases Google Drive keeps under a user's local
// application-data folder.
enum class GoogleDriveDb { kSyncConfig, kDriveFs };
// The database's path under `localAppData`.
std::string GoogleDriveDbPath(const std::string& localAppData, GoogleDriveDb kind);
// Makes the database recording `syncRoot` as the drive's folder (no row when
// `syncRoot` is null); returns its path.
std::string MakeGoogleDriveDb(const std::string& localAppData, GoogleDriveDb kind,
                              const char* syncRoot);

// Writes one sync folder of the endpoint drive into the test's store:
// "SyncFolders\<subclient>\<folder>" with "sLocalPath" and, when given,
// "sDisabled".
void AddSyncFolder(const std::string& subclient, const std::string& folder,
                   const std::string& localPath, const char* disabled = nullptr);

}  // namespace zbtest
