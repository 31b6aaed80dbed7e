// Sync folders of the endpoint drive read from the instance's settings.
#include "shared/zblib/lintorregistryutils.h"

#include <cstdarg>
#include <cstdlib>

#include "platform/hxutils/hx_logwriter.h"
#include "shared/zblib/zbplatforminfo.h"

namespace LintorRegistryUtils {
namespace {

// Root of the tree read here: SyncFolders\<subclient>\<folder>, where each folder section holds
// sLocalPath and sDisabled.
constexpr const char* kSyncFolders = "SyncFolders";

// The attribute lets the compiler check the arguments against the format: the format is parameter
// 4 and its arguments start at 5.
void LogLine(int32_t level, const char* function, uint32_t line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void LogLine(int32_t level, const char* function, uint32_t line, const char* format, ...) {
  auto writer = g_ptrLogWriter.load();
  // A negative level skips the level filter, so such a line is written whenever there is a writer.
  if (!writer || (level >= 0 && writer->GetDebugLevel() < level)) return;
  va_list args;
  va_start(args, format);
  writer->LogV(level, function, line, 0, nullptr, format, args);
  va_end(args);
}

// A string value of a section; "" when absent.
std::string ReadText(const std::string& section, const char* name) {
  std::string text;
  ZBPlatformInfo store;
  // Anything but 1 counts as absent, and the clear drops whatever the call may have left in the
  // text.
  if (store.getString(section.c_str(), name, &text) != 1) text.clear();
  return text;
}

bool MarkedDisabled(const std::string& section) {
  // Only a value that reads as the number 1 disables. An absent value gives atoi("") = 0, and a
  // word such as "true" gives 0 as well.
  return std::atoi(ReadText(section, "sDisabled").c_str()) == 1;
}

}  // namespace

// The store's result is dropped, so callers get no status, only the list.
void listSettingsSubKeys(const char* section, std::list<std::string>& keys) {
  keys.clear();
  ZBPlatformInfo store;
  (void)store.getSubKeys(section, &keys);
}

// Each item pairs the local path (first) with the folder's key name (second). For section
// "SyncFolders\12" and key "7" the values come from "SyncFolders\12\7".
void ReadSyncFolderItemsEx(const std::string& section, std::list<SyncFolderItem>& items,
                           bool includeDisabled) {
  static const char* const kFunction = "ReadSyncFolderItemsEx";
  items.clear();
  std::list<std::string> folderIds;
  listSettingsSubKeys(section.c_str(), folderIds);
  for (const std::string& folderId : folderIds) {
    const std::string folderSection = section + "\\" + folderId;
    // Tested before the path, so a disabled folder without a path is not logged as an error.
    if (!includeDisabled && MarkedDisabled(folderSection)) {
      LogLine(0, kFunction, __LINE__, "SyncFolderID with key [%s] is disabled", folderId.c_str());
      continue;
    }
    std::string localPath = ReadText(folderSection, "sLocalPath");
    if (localPath.empty()) {
      LogLine(-1, kFunction, __LINE__, "sLocalPath registry key is empty for SyncFolderID[%s]",
              folderId.c_str());
      continue;
    }
    LogLine(3, kFunction, __LINE__, "FolderID=[%s], Local Path=[%s]", folderId.c_str(),
            localPath.c_str());
    // The move empties localPath, so the log line that prints it has to come first.
    items.emplace_back(std::move(localPath), folderId);
  }
}

LintorRegistryHelper::LintorRegistryHelper() { _populateSubClientList(false); }

LintorRegistryHelper::~LintorRegistryHelper() { m_subclients.clear(); }

// Rebuilds the whole list from the store; the earlier entries are dropped even when nothing is
// found.
void LintorRegistryHelper::_populateSubClientList(bool includeDisabled) {
  static const char* const kFunction =
      "LintorRegistryUtils::LintorRegistryHelper::_populateSubClientList";
  std::list<std::string> subclientIds;
  listSettingsSubKeys(kSyncFolders, subclientIds);
  m_subclients.clear();
  for (const std::string& id : subclientIds) {
    LogLine(3, kFunction, __LINE__, "Key[%s]->Subkey[%s]", "~SyncFolders", id.c_str());
    std::list<SyncFolderItem> items;
    ReadSyncFolderItemsEx(std::string(kSyncFolders) + "\\" + id, items, includeDisabled);
    // A subclient without a usable folder does not appear in the list at all.
    if (items.empty()) continue;
    auto subclient = boost::shared_ptr<LintorSubclient>(new LintorSubclient);
    // A key that is not a number gets id 0. The key text is kept in m_keyName because section
    // paths are built from it, and "007" could not be rebuilt from 7.
    subclient->m_id = static_cast<int32_t>(std::atol(id.c_str()));
    subclient->m_syncFolders = std::move(items);
    subclient->m_keyName = id;
    m_subclients.push_back(std::move(subclient));
  }
}

bool LintorRegistryHelper::IsSyncFolderDisabled(const LintorSubclient& subclient,
                                                const SyncFolderItem& item) {
  const std::string section =
      "~" + std::string(kSyncFolders) + "\\" + subclient.m_keyName + "\\" + item.second;
  // The mark is read from the store at each call; an item does not carry it.
  if (!MarkedDisabled(section)) return false;
  LogLine(0, "LintorRegistryUtils::LintorRegistryHelper::IsLintorDriveDisabled", __LINE__,
          "SyncFolderID with key [%s] is disabled", item.second.c_str());
  return true;
}

bool LintorRegistryHelper::IsLintorDriveDisabled(int folderId) {
  // Disabled folders must be loaded, or the one asked about would be missing. The reload replaces
  // m_subclients, so a later getSubclient searches this fuller list.
  _populateSubClientList(true);
  for (const auto& subclient : m_subclients) {
    for (const SyncFolderItem& item : subclient->m_syncFolders) {
      if (std::atoi(item.second.c_str()) != folderId) continue;
      // An enabled match does not end the search: the same folder id may stand under several
      // subclients, and one disabled entry is enough.
      if (IsSyncFolderDisabled(*subclient, item)) return true;
    }
  }
  return false;
}

// Returns 0 with the first match, or -1 with both outputs untouched. Disabled folders are found as
// well.
int LintorRegistryHelper::findSyncFolder(int folderId, SyncFolderItem& item, int& subclientId) {
  _populateSubClientList(true);
  for (const auto& subclient : m_subclients) {
    for (const SyncFolderItem& candidate : subclient->m_syncFolders) {
      if (std::atoi(candidate.second.c_str()) != folderId) continue;
      item = candidate;
      subclientId = subclient->m_id;
      return 0;
    }
  }
  return -1;
}

std::string LintorRegistryHelper::getSyncFolderPath(int folderId) {
  SyncFolderItem item;
  int subclientId = 0;
  return findSyncFolder(folderId, item, subclientId) == 0 ? item.first : std::string();
}

// Searches the list as last loaded, without a reload. The shared pointer keeps the subclient alive
// after a later rebuild; an unknown id gives an empty pointer.
boost::shared_ptr<LintorSubclient> LintorRegistryHelper::getSubclient(int subclientId) {
  for (const auto& subclient : m_subclients) {
    if (subclient->m_id == subclientId) return subclient;
  }
  return {};
}

}  // namespace LintorRegistryUtils
