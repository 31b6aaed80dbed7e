// The sync folders of the endpoint drive, as the instance's settings list
// them: "SyncFolders\<subclient id>\<folder id>" with the string values
// "sLocalPath" (the local folder) and "sDisabled" (1 when disabled).
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <utility>

#include <boost/shared_ptr.hpp>

#include "shared/zblib/zbpi_base.h"

namespace LintorRegistryUtils {

// One sync folder: the local path, then the folder id text (its key name).
using SyncFolderItem = std::pair<std::string, std::string>;

class LintorSubclient {
 public:
  int32_t m_id = 0;  // the key name as a number (0 when it is none)
  std::list<SyncFolderItem> m_syncFolders;
  std::string m_keyName;  // the key name as it stands, for reading the folders again
};

// Loads the subclients with their sync folders; look-ups by folder id read
// the settings again. Used on one thread, not copied.
class LintorRegistryHelper : public ZBPI_PlatformBase {
 public:
  // Loads the subclients that have an enabled sync folder, with those.
  LintorRegistryHelper();
  ~LintorRegistryHelper();
  LintorRegistryHelper(const LintorRegistryHelper&) = delete;
  LintorRegistryHelper& operator=(const LintorRegistryHelper&) = delete;

  // Rebuilds m_subclients; a subclient without a usable folder is left out.
  void _populateSubClientList(bool includeDisabled);
  // Reloads with disabled folders included; true when any folder with that
  // id is disabled.
  bool IsLintorDriveDisabled(int folderId);
  // Reloads with disabled folders included; the first folder with that id:
  // 0 with `item` and `subclientId` set, else -1 with both untouched.
  int findSyncFolder(int folderId, SyncFolderItem& item, int& subclientId);
  // The first folder with that id's local path; "" when there is none.
  std::string getSyncFolderPath(int folderId);
  // The loaded subclient with that id (no reload); null when none.
  boost::shared_ptr<LintorSubclient> getSubclient(int subclientId);
  // Whether that one folder of that one subclient is disabled now.
  bool IsSyncFolderDisabled(const LintorSubclient& subclient, const SyncFolderItem& item);

  std::list<boost::shared_ptr<LintorSubclient>> m_subclients;
};

// The usable folders of one subclient's section ("SyncFolders\" + id), in key
// order; disabled ones left out unless `includeDisabled`. Clears `items` first.
void ReadSyncFolderItemsEx(const std::string& section, std::list<SyncFolderItem>& items,
                           bool includeDisabled);
// The names of a section's sub-keys (none when it is missing). Clears `keys`.
void listSettingsSubKeys(const char* section, std::list<std::string>& keys);

}  // namespace LintorRegistryUtils
