// ZBPlatformInfo: whole keys. Copies are read whole first and written in one
// transaction, so they never stop part-way; deletes are one transaction too.
#include <chrono>
#include <cstdio>
#include <string_view>

#include "common/zblib/shared/zbplatforminfo_internal.h"
#include "platform/hxutils/fx_string.h"
#include "platform/os/registry.h"
#include "platform/os/winerror.h"
#include "shared/zblib/zbplatforminfo.h"

namespace {

using zbpi::AdditionalFlags;
using zbpi::EqualsNoCase;
using zbpi::IsEmpty;
using zbpi::kVendorKey;

constexpr char kFamilyKey[] = "SOFTWARE/Zembrik Systems/Solmira";

// Where a snapshot of a tree failed, for the report.
struct SnapshotFailure {
  uint32_t rc = ERROR_SUCCESS;
  bool values = false;  // enumerating values, else sub-keys
  std::string path;     // the source key
};

// Appends the writes that rebuild `key` and everything below it at `to`.
bool Snapshot(const zb::os::RegKey& key, const std::string& to,
              std::vector<zb::os::RegWrite>* writes, SnapshotFailure* failure) {
  zb::os::RegWrite create;
  create.path = to;
  writes->push_back(std::move(create));
  for (uint32_t index = 0;; ++index) {
    zb::os::RegWrite value;
    value.path = to;
    value.set_value = true;
    const uint32_t rc = key.EnumValue(index, &value.name, &value.type, &value.data);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) {
      *failure = {rc, true, key.path()};
      return false;
    }
    writes->push_back(std::move(value));
  }
  for (uint32_t index = 0;; ++index) {
    std::string name;
    uint32_t rc = key.EnumKey(index, &name);
    if (rc == ERROR_NO_MORE_ITEMS) return true;
    zb::os::RegKey sub;
    if (rc == ERROR_SUCCESS) rc = sub.Open(key, name, KEY_READ | AdditionalFlags());
    if (rc != ERROR_SUCCESS) {
      *failure = {rc, false, key.path()};
      return false;
    }
    if (!Snapshot(sub, to + "\\" + name, writes, failure)) return false;
  }
}

}  // namespace

// --- Listing -----------------------------------------------------------------------------

bool ZBPlatformInfo::getRegSubKeysImpl(const char* keyPath, std::list<std::string>* subKeys) {
  static constexpr char kFn[] = "ZBPlatformInfo::getRegSubKeysImpl";
  if (IsEmpty(keyPath) || subKeys == nullptr) return refuse(kFn) != 0;
  std::string expanded = expandKeyName(keyPath);
  if (expanded.empty()) return false;
  regError = 0;
  expanded = FXString::RemoveRight(expanded, std::string_view("\\"));
  zb::os::RegKey key;
  if (!openToRead(kFn, expanded, &key)) return false;
  subKeys->clear();
  for (uint32_t index = 0;; ++index) {
    std::string name;
    const uint32_t rc = key.EnumKey(index, &name);
    if (rc == ERROR_NO_MORE_ITEMS) return true;
    if (rc != ERROR_SUCCESS) {
      logError(kFn, "Failed to enumerate subkeys of [" + expanded + "]: " + formatWin32Error(rc));
      regError = -1;
      return false;
    }
    subKeys->push_back(std::move(name));
  }
}

bool ZBPlatformInfo::getSubKeys(const char* section, std::list<std::string>* subKeys) {
  return getRegSubKeysImpl(sectionNameToKey(section).c_str(), subKeys);
}

bool ZBPlatformInfo::getRegSubKeysFromAbsPath(const char* keyPath,
                                              std::list<std::string>* subKeys) {
  if (keyPath != nullptr && keyPath[0] == '~') {
    logError("ZBPlatformInfo::getRegSubKeysFromAbsPath",
             "Incorrect API being used, please use getSubKeys(...) when using ~");
    return false;
  }
  return getRegSubKeysImpl(keyPath, subKeys);
}

int ZBPlatformInfo::GetAllInInstances(std::vector<std::string>& instances) {
  instances.clear();
  std::list<std::string> names;
  if (!getRegSubKeysFromAbsPath(kFamilyKey, &names)) return 0;
  for (const std::string& name : names) {
    if (name.compare(0, 8, "Instance") == 0) instances.push_back(name);
  }
  return instances.empty() ? 0 : 1;
}

// --- Create and delete ----------------------------------------------------------------------

bool ZBPlatformInfo::createRegKey(const char* keyPath) {
  static constexpr char kFn[] = "ZBPlatformInfo::createRegKey";
  if (IsEmpty(keyPath)) return refuse(kFn) != 0;
  const std::string expanded = expandKeyName(keyPath);
  if (expanded.empty()) return false;
  regError = 0;
  zb::os::RegKey key;
  const uint32_t rc = key.Create(HKEY_LOCAL_MACHINE, expanded, KEY_ALL_ACCESS | AdditionalFlags(),
                                 REG_OPTION_NON_VOLATILE, nullptr);
  if (rc == ERROR_SUCCESS) return true;
  logError(kFn, "Failed to create registry key [" + expanded + "]: " + formatWin32Error(rc));
  regError = -1;
  return false;
}

bool ZBPlatformInfo::delRegKey(const char* keyPath) {
  static constexpr char kFn[] = "ZBPlatformInfo::delRegKey";
  if (IsEmpty(keyPath)) return refuse(kFn) != 0;
  const std::string expanded = expandKeyName(keyPath);
  if (expanded.empty()) return false;
  regError = 0;
  zb::os::RegKey root;
  uint32_t rc = root.Open(HKEY_LOCAL_MACHINE, "", KEY_ALL_ACCESS | AdditionalFlags());
  if (rc == ERROR_SUCCESS) rc = root.DeleteTree(expanded);
  if (rc == ERROR_SUCCESS) return true;
  if (rc == ERROR_FILE_NOT_FOUND) {
    regError = -2;
    return false;
  }
  logError(kFn, "Failed to delete key [" + expanded + "]: " + formatWin32Error(rc));
  regError = -1;
  return false;
}

int ZBPlatformInfo::deleteSection(const char* section) {
  return delRegKey(sectionNameToKey(section).c_str()) ? 1 : 0;
}

int ZBPlatformInfo::createPlatformInfo() {
  if (productName.empty()) return refuse("ZBPlatformInfo::createRegKey");
  return createRegKey((kVendorKey + productName).c_str()) ? 1 : 0;
}

int ZBPlatformInfo::deletePlatformInfo() {
  if (productName.empty()) return refuse("ZBPlatformInfo::delRegKey");
  if (delRegKey((kVendorKey + productName).c_str())) return 1;
  if (regError != -2) return 0;
  regError = 0;
  return 1;
}

// --- Copy and rename ------------------------------------------------------------------------

bool ZBPlatformInfo::copyRegKeyValues(const zb::os::RegKey& source,
                                      const zb::os::RegKey& destination) {
  static constexpr char kFn[] = "ZBPlatformInfo::copyRegKeyValues";
  std::vector<zb::os::RegWrite> writes;
  for (uint32_t index = 0;; ++index) {
    zb::os::RegWrite value;
    value.hive = destination.hive();
    value.path = destination.path();
    value.set_value = true;
    const uint32_t rc = source.EnumValue(index, &value.name, &value.type, &value.data);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) {
      logError(kFn, "Failed to enumerate values: " + formatWin32Error(rc));
      regError = -1;
      return false;
    }
    writes.push_back(std::move(value));
  }
  const uint32_t rc = zb::os::RegApplyWrites(writes, nullptr);
  if (rc == ERROR_SUCCESS) return true;
  logError(kFn, "Failed to set values: " + formatWin32Error(rc));
  regError = -1;
  return false;
}

bool ZBPlatformInfo::copyRegKey(const char* source, const char* destination) {
  static constexpr char kFn[] = "ZBPlatformInfo::copyRegKey";
  if (IsEmpty(source) || IsEmpty(destination)) return refuse(kFn) != 0;
  const std::string from = expandKeyName(source);
  if (from.empty()) return false;
  const std::string to = expandKeyName(destination);
  if (to.empty()) return false;
  regError = 0;

  zb::os::RegKey key;
  const uint32_t access = KEY_READ | AdditionalFlags();
  uint32_t rc = key.Open(HKEY_LOCAL_MACHINE, from, access);
  if (rc != ERROR_SUCCESS) {
    regError = rc == ERROR_FILE_NOT_FOUND ? -2 : -1;
    if (regError == -1) {
      logError(kFn, "Failed to open key [" + from + "]: " + zbpi::OpenFailureText(rc));
    }
    return false;
  }
  // A copy always makes a new key: nothing is written into an existing one.
  // Checked here to refuse before reading the tree, and again in the batch.
  zb::os::RegKey existing;
  rc = existing.Open(HKEY_LOCAL_MACHINE, to, access);
  if (rc != ERROR_FILE_NOT_FOUND) {
    logError(kFn,
             "Failed to create key [" + to + "]: " +
                 (rc == ERROR_SUCCESS ? std::string("Key already exists!") : formatWin32Error(rc)));
    regError = -1;
    return false;
  }

  std::vector<zb::os::RegWrite> writes;
  SnapshotFailure failure;
  if (!Snapshot(key, to, &writes, &failure)) {
    logError(kFn, "Failed to enumerate " + std::string(failure.values ? "values" : "subkeys") +
                      " of [" + failure.path + "]: " + formatWin32Error(failure.rc));
    regError = -1;
    return false;
  }
  writes.front().must_be_new = true;
  size_t failed = 0;
  rc = zb::os::RegApplyWrites(writes, &failed);
  if (rc == ERROR_SUCCESS) return true;
  if (rc == ERROR_ALREADY_EXISTS && failed == 0) {
    logError(kFn, "Failed to create key [" + to + "]: Key already exists!");
  } else if (failed < writes.size() && !writes[failed].set_value) {
    logError(kFn, "Failed to create key [" + writes[failed].path + "]: " + formatWin32Error(rc));
  } else {
    logError(kFn, "Failed to copy values of key [" + from + "]: " + formatWin32Error(rc));
  }
  regError = -1;
  return false;
}

bool ZBPlatformInfo::copyRegKey(const std::string& source, const std::string& destination) {
  return copyRegKey(source.c_str(), destination.c_str());
}

bool ZBPlatformInfo::copyRegKey(const char* source, const char* destination,
                                const char* sourcePrefix, const char* destinationPrefix) {
  if (source == nullptr || destination == nullptr || sourcePrefix == nullptr ||
      destinationPrefix == nullptr) {
    return refuse("ZBPlatformInfo::copyRegKey") != 0;
  }
  return copyRegKey(std::string(sourcePrefix) + source,
                    std::string(destinationPrefix) + destination);
}

bool ZBPlatformInfo::renameRegKey(const char* oldPath, const char* newPath) {
  static constexpr char kFn[] = "ZBPlatformInfo::renameRegKey";
  if (IsEmpty(oldPath) || IsEmpty(newPath)) return refuse(kFn) != 0;
  regError = 0;
  const std::string_view from(oldPath), to(newPath);
  if (from == to) return true;

  const auto copy = [&](const char* a, const char* b) {
    if (copyRegKey(a, b)) return true;
    logError(kFn, std::string("Failed to copy key ") + a);
    regError = -1;
    return false;
  };
  const auto remove = [&](const char* path) {
    if (delRegKey(path)) return true;
    logError(kFn, std::string("Failed to delete key ") + path);
    regError = -1;
    return false;
  };
  if (!EqualsNoCase(from, to)) {
    // A key moved below itself would be deleted with its old place.
    const std::string a = expandKeyName(oldPath) + "\\";
    const std::string b = expandKeyName(newPath);
    if (a.size() > 1 && b.size() >= a.size() && EqualsNoCase(b.substr(0, a.size()), a)) {
      return refuse(kFn) != 0;
    }
    return copy(oldPath, newPath) && remove(oldPath);
  }

  // The store sees both spellings as one key: go round through another.
  const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  const std::string temporary = FXString::Format("%s_%lld", newPath, seconds);
  return copy(oldPath, temporary.c_str()) && remove(oldPath) && copy(temporary.c_str(), newPath) &&
         remove(temporary.c_str());
}

bool ZBPlatformInfo::renameRegKey(const std::string& oldPath, const std::string& newPath) {
  return renameRegKey(oldPath.c_str(), newPath.c_str());
}
