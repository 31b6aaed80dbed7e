// ZBPlatformInfo: whole keys. A copy or rename is one transaction of the
// store (a snapshot of the source, written whole or not at all); deletes are
// one transaction too.
#include <iterator>
#include <string_view>
#include <vector>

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

// Lists, creates, deletes, copies and renames whole registry keys under HKEY_LOCAL_MACHINE. Public
// paths are first expanded by expandKeyName, then handed to the store, and failures come back as
// false or 0 with the reason in the member regError: -2 for a missing key, -1 for other store
// errors. Whole-key copy and rename share CopyTree, which only describes a failure, leaving its
// callers to log it and set regError. The section and product methods build a path and delegate to
// the general ones.
constexpr char kFamilyKey[] = "SOFTWARE/Zembrik Systems/Solmira";

// How a failed whole-key copy or move reads in the report: the function it
// is reported under and the text (none for a missing source, -2).
struct TreeReport {
  // Uses the regError values: 0 for success, -2 for a source that does not exist, -1 for any other
  // failure.
  int reg_error = 0;
  const char* function = "ZBPlatformInfo::copyRegKey";
  std::string message;
  bool at_delete = false;  // a move failed to remove the source
};

// Runs the copy or move and turns the store's error code and failed step into a report. It logs
// nothing itself, so copyRegKey and renameRegKey can each finish the report in their own way.
TreeReport CopyTree(const std::string& from, const std::string& to, zb::os::RegTreeMode mode) {
  using zb::os::RegTreeStep;
  zb::os::RegTreeFailure failure;
  const uint32_t rc = zb::os::RegCopyTree(HKEY_LOCAL_MACHINE, from, to, mode, &failure);
  TreeReport report;
  if (rc == ERROR_SUCCESS) return report;
  report.reg_error = -1;
  switch (failure.step) {
    case RegTreeStep::kSource:
      // A missing source is told by -2 alone. With the message left empty, the callers' check
      // skips the detailed log line.
      if (rc == ERROR_FILE_NOT_FOUND) {
        report.reg_error = -2;
      } else {
        report.message = "Failed to open key [" + from + "]: " + zbpi::OpenFailureText(rc);
      }
      break;
    case RegTreeStep::kDestination:
      report.message = "Failed to create key [" + failure.key + "]: " +
                       (rc == ERROR_ALREADY_EXISTS ? std::string("Key already exists!")
                                                   : ZBPlatformInfo::formatWin32Error(rc));
      break;
    case RegTreeStep::kDeleteSource:
      // By this step the fault lies in removing the old key, so it is reported as a delete. The
      // at_delete flag makes renameRegKey word its closing line to match.
      report.function = "ZBPlatformInfo::delRegKey";
      report.at_delete = true;
      report.message =
          "Failed to delete key [" + from + "]: " + ZBPlatformInfo::formatWin32Error(rc);
      break;
    case RegTreeStep::kCopy:
    case RegTreeStep::kCommit:
      report.message =
          "Failed to copy values of key [" + from + "]: " + ZBPlatformInfo::formatWin32Error(rc);
      break;
  }
  return report;
}

}  // namespace

// --- Listing -----------------------------------------------------------------------------

bool ZBPlatformInfo::getRegSubKeysImpl(const char* keyPath, std::list<std::string>* subKeys) {
  static constexpr char kFn[] = "ZBPlatformInfo::getRegSubKeysImpl";
  if (IsEmpty(keyPath) || subKeys == nullptr) return refuse(kFn) != 0;
  std::string expanded = expandKeyName(keyPath);
  if (expanded.empty()) return false;
  // Cleared only after the arguments have passed, so an early return keeps whatever refuse or
  // expandKeyName left in regError.
  regError = 0;
  expanded = FXString::RemoveRight(expanded, std::string_view("\\"));
  // The whole listing in one read, answered from the read cache while the
  // hive is unchanged.
  std::vector<std::string> names;
  const uint32_t listed =
      zb::os::RegListSubKeys(HKEY_LOCAL_MACHINE, expanded, KEY_READ | AdditionalFlags(), &names);
  if (listed == ERROR_FILE_NOT_FOUND) {
    regError = -2;
    return false;
  }
  if (listed == ERROR_SUCCESS) {
    // Replaces the caller's old contents rather than adding to them, and moves the strings to
    // avoid copying each name.
    subKeys->assign(std::make_move_iterator(names.begin()), std::make_move_iterator(names.end()));
    return true;
  }
  // A rare failure: take the steps apart to report the one that failed.
  zb::os::RegKey key;
  // This second attempt can also succeed, for instance if the first failure was temporary; the
  // call then ends as a normal listing.
  if (!openToRead(kFn, expanded, &key)) return false;
  subKeys->clear();
  for (uint32_t index = 0;; ++index) {
    std::string name;
    const uint32_t rc = key.EnumKey(index, &name);
    if (rc == ERROR_NO_MORE_ITEMS) return true;
    if (rc != ERROR_SUCCESS) {
      logError(kFn, "Failed to enumerate subkeys of [" + expanded + "]: " + formatWin32Error(rc));
      // The list may hold the names read before the failure, so callers must not use it after a
      // false result.
      regError = -1;
      return false;
    }
    subKeys->push_back(std::move(name));
  }
}

bool ZBPlatformInfo::getSubKeys(const char* section, std::list<std::string>* subKeys) {
  // The temporary string from sectionNameToKey lives until the end of the full expression, so its
  // c_str() stays valid throughout the call.
  return getRegSubKeysImpl(sectionNameToKey(section).c_str(), subKeys);
}

bool ZBPlatformInfo::getRegSubKeysFromAbsPath(const char* keyPath,
                                              std::list<std::string>* subKeys) {
  // A leading "~" marks a path relative to a section, which this method does not accept. A null
  // path passes this test and is refused by getRegSubKeysImpl.
  if (keyPath != nullptr && keyPath[0] == '~') {
    logError("ZBPlatformInfo::getRegSubKeysFromAbsPath",
             "Incorrect API being used, please use getSubKeys(...) when using ~");
    return false;
  }
  return getRegSubKeysImpl(keyPath, subKeys);
}

// Returns 1 only if at least one name was found; a failed listing and a listing without matches
// both give 0.
int ZBPlatformInfo::GetAllInInstances(std::vector<std::string>& instances) {
  instances.clear();
  std::list<std::string> names;
  if (!getRegSubKeysFromAbsPath(kFamilyKey, &names)) return 0;
  for (const std::string& name : names) {
    // Compares the first eight characters with regard to case: "Instance001" is taken,
    // "instance001" and "Inst" are not.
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

// Deletes the key with everything below it. A key that is not there gives false with regError -2
// and no log line, which lets deletePlatformInfo treat that case as done.
bool ZBPlatformInfo::delRegKey(const char* keyPath) {
  static constexpr char kFn[] = "ZBPlatformInfo::delRegKey";
  if (IsEmpty(keyPath)) return refuse(kFn) != 0;
  const std::string expanded = expandKeyName(keyPath);
  if (expanded.empty()) return false;
  regError = 0;
  zb::os::RegKey root;
  // Opens the top of the hive because DeleteTree takes the path relative to the opened key. A
  // failed open skips the delete and is handled by the same checks below.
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

// A missing section also returns 0; regError tells it (-2) from a delete that failed (-1).
int ZBPlatformInfo::deleteSection(const char* section) {
  return delRegKey(sectionNameToKey(section).c_str()) ? 1 : 0;
}

int ZBPlatformInfo::createPlatformInfo() {
  // Without a product name the path would be the vendor key itself, which is not a product's tree.
  if (productName.empty()) return refuse("ZBPlatformInfo::createRegKey");
  return createRegKey((kVendorKey + productName).c_str()) ? 1 : 0;
}

int ZBPlatformInfo::deletePlatformInfo() {
  // This check is essential: with an empty name the path would be the vendor key, and the delete
  // would take the trees of all products with it.
  if (productName.empty()) return refuse("ZBPlatformInfo::delRegKey");
  if (delRegKey((kVendorKey + productName).c_str())) return 1;
  // A product key that is already gone counts as success, so the method can be repeated. regError
  // is reset so that the -2 from delRegKey does not look like a failure.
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
  // The values go to the store as one batch instead of one call for each.
  const uint32_t rc = zb::os::RegApplyWrites(writes, nullptr);
  if (rc == ERROR_SUCCESS) return true;
  logError(kFn, "Failed to set values: " + formatWin32Error(rc));
  regError = -1;
  return false;
}

// Returns true only when the whole tree was copied. A missing source gives regError -2 without a
// log line; an existing destination is logged and gives -1.
bool ZBPlatformInfo::copyRegKey(const char* source, const char* destination) {
  static constexpr char kFn[] = "ZBPlatformInfo::copyRegKey";
  if (IsEmpty(source) || IsEmpty(destination)) return refuse(kFn) != 0;
  const std::string from = expandKeyName(source);
  if (from.empty()) return false;
  const std::string to = expandKeyName(destination);
  if (to.empty()) return false;
  regError = 0;

  // One snapshot of the source, written whole or not at all; an existing
  // destination is never merged into.
  const TreeReport report = CopyTree(from, to, zb::os::RegTreeMode::kCopy);
  if (report.reg_error == 0) return true;
  if (!report.message.empty()) logError(report.function, report.message);
  regError = report.reg_error;
  return false;
}

bool ZBPlatformInfo::copyRegKey(const std::string& source, const std::string& destination) {
  return copyRegKey(source.c_str(), destination.c_str());
}

bool ZBPlatformInfo::copyRegKey(const char* source, const char* destination,
                                const char* sourcePrefix, const char* destinationPrefix) {
  // Null must be stopped here because building a std::string from it is undefined. Empty parts are
  // allowed, since the two-path form checks the joined paths for emptiness.
  if (source == nullptr || destination == nullptr || sourcePrefix == nullptr ||
      destinationPrefix == nullptr) {
    return refuse("ZBPlatformInfo::copyRegKey") != 0;
  }
  return copyRegKey(std::string(sourcePrefix) + source,
                    std::string(destinationPrefix) + destination);
}

// Moves a key with its whole tree. The paths are compared both as given and expanded, and a
// failure after those checks ends with a log line and regError -1.
bool ZBPlatformInfo::renameRegKey(const char* oldPath, const char* newPath) {
  static constexpr char kFn[] = "ZBPlatformInfo::renameRegKey";
  if (IsEmpty(oldPath) || IsEmpty(newPath)) return refuse(kFn) != 0;
  regError = 0;
  const std::string_view from(oldPath), to(newPath);
  // The same path twice is a success without touching the store, so true does not prove that the
  // key exists.
  if (from == to) return true;

  const std::string expandedOld = expandKeyName(oldPath);
  const std::string expandedNew = expandedOld.empty() ? std::string() : expandKeyName(newPath);
  if (!expandedOld.empty() && !EqualsNoCase(from, to)) {
    // A key moved below itself would be deleted with its old place.
    const std::string below = expandedOld + "\\";
    if (expandedNew.size() >= below.size() &&
        EqualsNoCase(std::string_view(expandedNew).substr(0, below.size()), below)) {
      return refuse(kFn) != 0;
    }
  }
  // The copy and the removal of the old key are one change: a failure leaves
  // both keys as they were. Two spellings of one key only change its name.
  TreeReport report;
  // If either path could not be expanded, the move is skipped and the general failure below
  // reports it.
  if (!expandedOld.empty() && !expandedNew.empty()) {
    report = CopyTree(expandedOld, expandedNew, zb::os::RegTreeMode::kMove);
    if (report.reg_error == 0) return true;
    if (!report.message.empty()) logError(report.function, report.message);
  }
  logError(kFn, std::string(report.at_delete ? "Failed to delete key " : "Failed to copy key ") +
                    oldPath);
  // Set to -1 whatever the report says, so a missing source is not told apart here, whereas
  // copyRegKey gives -2 for it.
  regError = -1;
  return false;
}

bool ZBPlatformInfo::renameRegKey(const std::string& oldPath, const std::string& newPath) {
  return renameRegKey(oldPath.c_str(), newPath.c_str());
}
