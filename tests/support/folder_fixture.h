// Fixtures of the folder tests: shell library descriptions, Google Drive
// settings databases, endpoint sync-folder keys, and a catcher of the lines
// written through the utility library's log writer. Each maker writes under
// a folder (or into the store) of the calling test.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/hxutils/hx_logwriter.h"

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

// Catches the lines of g_ptrLogWriter as "<level> <function>: <text>" while it
// lives, and puts the previous writer back when it goes.
class LogCatcher {
 public:
  explicit LogCatcher(int32_t level);
  ~LogCatcher();
  LogCatcher(const LogCatcher&) = delete;
  LogCatcher& operator=(const LogCatcher&) = delete;

  // The lines so far; the catcher starts afresh.
  std::vector<std::string> Take();
  // Whether a line caught so far holds `part` (the lines stay).
  bool Saw(const std::string& part);

 private:
  class Writer;
  std::shared_ptr<Writer> writer_;
  std::shared_ptr<CLogWriterInterface> previous_;
};

}  // namespace zbtest
