/*
 * Keeps a register of production mounts, which are folders below one data folder, each with two
 * values naming a cleanup library and a function in it. Registration makes the folder first and
 * then writes both values. Cleanup walks the register, calls each function, removes the folder and
 * only then deletes the values, so a mount that failed stays registered for a later run. Mount
 * names are checked before they become part of a path.
 */
#include "shared/zblib/zbpi_production.h"

#include <map>

#include "platform/hxutils/fx_file.h"
#include "platform/hxutils/hx_library.h"

namespace {

constexpr const char* kRegister = "ProductionData";
constexpr const char* kRegisterKey = "~ProductionData";
// A mount named vol1 owns the values vol1_DLL and vol1_API, and it counts as registered only when
// neither is missing or empty.
constexpr const char* kLibrarySuffix = "_DLL";
constexpr const char* kFunctionSuffix = "_API";

// Removal options: the whole tree of a folder this object made; an empty
// folder only once a library has cleaned its mount.
constexpr uint32_t kRemoveTree = 113;
constexpr uint32_t kRemoveEmpty = 0;

constexpr const char* kGetFolder = "ZBPI_Production::GetProductionDataFolder";
constexpr const char* kIsRegistered = "ZBPI_Production::IsProductionMountRegistered";
constexpr const char* kRegisterMount = "ZBPI_Production::RegisterProductionDataMount";
constexpr const char* kCleanup = "ZBPI_Production::CleanupProductionMounts";

// The source unit the register's errors name.
constexpr const char* kSourceUnit = "common/zblib/shared/zbplatforminfo";

using CleanupFunction = bool (*)();

// Takes folder by value because Append changes its argument, and the cleanup loop joins the same
// base folder again for each mount.
std::string Joined(std::string folder, const std::string& name) {
  (void)FXPath::Append(folder, name);
  return folder;
}

}  // namespace

// True means refused, so callers must stop or skip the mount on true. The refusal is logged here
// under the name of the calling function.
bool ZBPI_Production::RefusedName(const char* function, const std::string& mountName) {
  if (reader().SafeName(mountName.c_str())) return false;
  log_.Error(function, "Refused production mount name [%s]", mountName.c_str());
  return true;
}

// A non-empty configured folder wins; otherwise the folder is kRegister below the product
// directory. An empty string is the failure result that callers must test for. The folder itself
// is neither created nor looked for here.
std::string ZBPI_Production::GetProductionDataFolder() {
  std::string folder;
  if (store().getString("VeloAgent", "sPRODUCTIONDATADIR", &folder) != 0 && !folder.empty())
    return folder;
  const char* product = getSolmiraDirectory();
  if (product == nullptr || *product == '\0') {
    log_.Error(kGetFolder, "Failed to get Solmira directory.");
    return std::string();
  }
  return Joined(product, kRegister);
}

// Answers with the mount's path, or with an empty string when it is not registered or something
// failed. Only the register is consulted, so the path returned need not exist on disk.
std::string ZBPI_Production::IsProductionMountRegistered(const std::string& mountName) {
  if (RefusedName(kIsRegistered, mountName)) return std::string();
  const std::string folder = GetProductionDataFolder();
  if (folder.empty()) {
    log_.Error(kIsRegistered, "Failed to get Solmira directory");
    return std::string();
  }
  for (const char* suffix : {kLibrarySuffix, kFunctionSuffix}) {
    std::string value;
    if (store().getString(kRegister, (mountName + suffix).c_str(), &value) == 0 || value.empty())
      return std::string();
  }
  return Joined(folder, mountName);
}

// Returns the mount path on success and an empty string on failure. When either register write
// fails, control falls through to the rollback at the end.
std::string ZBPI_Production::RegisterProductionDataMount(const std::string& mountName,
                                                         const std::string& cleanupLibrary,
                                                         const std::string& cleanupFunction) {
  if (RefusedName(kRegisterMount, mountName)) return std::string();
  const std::string folder = GetProductionDataFolder();
  if (folder.empty()) {
    log_.Error(kRegisterMount, "Failed to get Solmira directory");
    return std::string();
  }
  const std::string mount = Joined(folder, mountName);
  // A rollback must never take what was there before this call.
  const bool existed = FXPath::DoesPathExist(mount);
  if (FXFile::CreateFoldersIteratively(mount).IsError()) {
    log_.Error(kRegisterMount, "Failed to get create folder path [%s]", mount.c_str());
    return std::string();
  }
  const std::string libraryValue = mountName + kLibrarySuffix;
  const std::string functionValue = mountName + kFunctionSuffix;
  // The function value is tried only after the library value has been stored, and both failures
  // share the same rollback.
  if (store().setString(kRegister, libraryValue.c_str(), cleanupLibrary) == 0) {
    log_.Error(kRegisterMount, "Failed to set registry key %s", libraryValue.c_str());
  } else if (store().setString(kRegister, functionValue.c_str(), cleanupFunction) == 0) {
    log_.Error(kRegisterMount, "Failed to set registry key %s", functionValue.c_str());
  } else {
    return mount;
  }
  (void)store().deleteField(kRegister, libraryValue.c_str());
  (void)store().deleteField(kRegister, functionValue.c_str());
  // Only the mount's own folder is taken back. Parent folders that were created on the way to it
  // stay.
  if (!existed) (void)FXFile::RemoveFolder(mount, kRemoveTree);
  return std::string();
}

// A mount that fails does not stop the others. result keeps the latest error only, so earlier ones
// are found in the log, and success means that no step failed.
CHxError ZBPI_Production::CleanupProductionMounts() {
  CHxError result = CHxError::Success();
  const std::string folder = GetProductionDataFolder();
  if (folder.empty()) {
    log_.Error(kCleanup, "Production Data Folder Path is empty");
    return FXErrorUtil::ErrorInt(FXCodeLocation(kSourceUnit, kCleanup, __LINE__), 1,
                                 "Production Data Folder Path is empty");
  }
  std::map<std::string, std::string> values;
  if (!store().getRegValues(kRegisterKey, &values) || values.empty()) {
    log_.Debug(kCleanup, "No production keys found for cleanup.");
    return result;
  }
  // values is a copy of the register, so deleting fields inside the loop does not disturb the
  // walk.
  for (const auto& [name, libraryPath] : values) {
    const size_t suffix = name.find(kLibrarySuffix);
    // Skips the function values, so that a mount is handled once, at its library value. For
    // vol1_DLL the suffix is found at 4 and the first 4 characters give vol1.
    if (suffix == std::string::npos) continue;
    const std::string mountName = name.substr(0, suffix);
    // The name came from the register: it removes a folder only when safe.
    if (RefusedName(kCleanup, mountName)) {
      result = FXErrorUtil::ErrorInt(FXCodeLocation(kSourceUnit, kCleanup, __LINE__), 1,
                                     "Refused production mount name [%s]", mountName.c_str());
      continue;
    }
    // A missing function value becomes an empty name, and it is left to GetAddress below to accept
    // or reject it.
    const auto function = values.find(mountName + kFunctionSuffix);
    const std::string functionName = function != values.end() ? function->second : std::string();

    // Built to unload when destroyed and declared inside the loop, so the rounds that end early
    // with continue release their library too.
    CHxLibrary library(true);
    CHxError error = library.Load(libraryPath, false);
    if (error.IsError()) {
      log_.Error(kCleanup, "Failed to load %s library for production folder %s, %s",
                 libraryPath.c_str(), mountName.c_str(), error.AsString().c_str());
      result = error;
      continue;
    }
    void* address = nullptr;
    error = library.GetAddress(functionName, &address);
    if (error.IsError()) {
      log_.Error(kCleanup,
                 "Failed to get cleanup API address for [%s] for production folder %s, %s",
                 functionName.c_str(), mountName.c_str(), error.AsString().c_str());
      result = error;
      continue;
    }
    // The function takes no arguments and reports success as a bool. It has to run before Free,
    // while its code is still loaded.
    const bool cleaned = reinterpret_cast<CleanupFunction>(address)();
    (void)library.Free();
    if (!cleaned) {
      log_.Error(kCleanup, "Cleanup API %s failed to cleanup its production folder %s",
                 functionName.c_str(), mountName.c_str());
      result = FXErrorUtil::ErrorInt(FXCodeLocation(kSourceUnit, kCleanup, __LINE__), 1,
                                     "Cleanup API %s failed to cleanup its production folder %s",
                                     functionName.c_str(), mountName.c_str());
      continue;
    }
    const std::string mount = Joined(folder, mountName);
    // A folder that is already gone is no error; the register values are then simply deleted.
    if (FXFolder::DoesFolderExist(mount)) {
      error = FXFile::RemoveFolder(mount, kRemoveEmpty);
      if (error.IsError()) {
        log_.Error(kCleanup, "Failed to delete production folder %s, %s", mount.c_str(),
                   error.AsString().c_str());
        result = error;
        // Leaves before the values are deleted, so the mount stays registered while its folder
        // still exists.
        continue;
      }
    }
    (void)store().deleteField(kRegister, name.c_str());
    (void)store().deleteField(kRegister, (mountName + kFunctionSuffix).c_str());
  }
  // The shared folder goes only after a run without errors, since a failed mount may still have
  // its folder inside.
  if (!result.IsError() && FXFolder::DoesFolderExist(folder)) {
    CHxError error = FXFile::RemoveFolder(folder, kRemoveEmpty);
    if (error.IsError()) {
      log_.Error(kCleanup, "Failed to delete production data folder %s, %s", folder.c_str(),
                 error.AsString().c_str());
      result = error;
    }
  }
  return result;
}
