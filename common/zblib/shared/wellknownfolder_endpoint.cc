// Sync folders of the endpoint drive: the local folder of every enabled sync
// folder of every subclient.
#include <cstdlib>

#include "platform/hxutils/hx_logwriter.h"
#include "shared/zblib/lintorregistryutils.h"
#include "shared/zblib/wellknownfolder.h"

namespace {
// The number callers know a sync-folder configuration failure by.
constexpr uint32_t kErrorInvalidConfig = 774;
}  // namespace

CHxError WellKnownFolderImpl::GetLintorDrivePaths(std::vector<std::string>& paths) {
  static const char* const kFunction = "WellKnownFolderImpl::GetLintorDrivePaths";
  LintorRegistryUtils::LintorRegistryHelper helper;
  // The first load: enabled folders only. The look-ups below reload the
  // helper's own list; the copy keeps these subclients.
  const auto subclients = helper.m_subclients;
  for (const auto& loaded : subclients) {
    const auto subclient = helper.getSubclient(loaded->m_id);
    if (!subclient)
      return FXErrorUtil::ErrorWin32(
          FX_CODE_LOCATION(kFunction), kErrorInvalidConfig,
          "Failed to obtain information from registry about configuration of LintorDrive, "
          "SubclientId=[%lu]",
          static_cast<unsigned long>(static_cast<uint32_t>(loaded->m_id)));
    // The loaded subclient's own items: another key may give the same id.
    const auto items = loaded->m_syncFolders;
    if (items.empty())
      return FXErrorUtil::ErrorWin32(
          FX_CODE_LOCATION(kFunction), kErrorInvalidConfig,
          "No sync folder item read from registry for LintorDrive, SubclientId=[%lu]",
          static_cast<unsigned long>(static_cast<uint32_t>(loaded->m_id)));
    for (const auto& item : items) {
      if (auto writer = g_ptrLogWriter.load(); writer && writer->GetDebugLevel() >= 0)
        writer->Log(0, kFunction, __LINE__, 0, nullptr,
                    "Sync folder [%s] represents LintorDrive, LocalPath=[%s]", item.second.c_str(),
                    item.first.c_str());
      // The item's own flag and path: a folder id may be used by several
      // subclients, each with its own folder.
      if (!helper.IsSyncFolderDisabled(*loaded, item)) paths.push_back(item.first);
    }
  }
  return CHxError::Success();
}
