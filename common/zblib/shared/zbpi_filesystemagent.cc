/*
 * Keeps numbered lists of magnetic mount paths, moved mount paths, PnP drives and SIDB access
 * paths, along with single switches, in the registry. A list is a count plus values named by a
 * prefix and an index from 0; mount paths and PnP drives also have one key per entry for details.
 * Readers walk from 0 up to the count, so adding stores the entry before raising the count, and
 * removing lowers the count before deleting. Setting a mount path or drive by index leaves the
 * count to the caller. Changes to the moved list and whole reads of the mount list hold the
 * mount-path lock, the SIDB list has a lock the caller can leave out, and the 3dfs list has its
 * own.
 */
#include "shared/zblib/zbpi_filesystemagent.h"

#include <cstring>
#include <string>

#include "platform/hxutils/hx_time.h"
#include "platform/os/kernel_object.h"
#include "shared/zbdatacrypt/secure_string.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/mdsync.h"
#include "shared/zblib/zbsync.h"

namespace {

constexpr const char* kFsa = "FileSystemAgent";
constexpr const char* kMa = "DuderOzido";

// Each count belongs to the entry prefix on the line after it, and the index is appended without
// padding: the first mount path is "sMagneticMountPath0".
constexpr const char* kMagCount = "nNumberOfMagMountPaths";
constexpr const char* kMagEntry = "sMagneticMountPath";
constexpr const char* kMovedCount = "nNumberOfMovedMagMountPaths";
constexpr const char* kMovedEntry = "sMovedMagneticMountPath";
constexpr const char* kPnPCount = "nNumberOfPnPDrivePaths";
constexpr const char* kPnPEntry = "sPnPDrivePath";
constexpr const char* kSidbCount = "nNumberOfSIDBAccessPath";
constexpr const char* kSidbEntry = "sSIDBAccessPath";

constexpr const char* kMountPathLock = "ZBMAMntPathRegLock";
// A named lock works by its text: processes using another spelling would not exclude each other.
constexpr const char* kSidbLock = "ZBPISIDBAccessPathRegLock";
constexpr const char* k3dfsLock = "ZBPI3dfsAcessListUpdateLock";
constexpr int64_t kNamedLockWaitMs = 10000;

constexpr uint32_t kNotLocked = UINT32_MAX;  // last error of a lock not had, or the 3dfs list

// Rows made here record nothing unless told to. A setter whose failure must be seen has to ask for
// it with Recording(), as the count setters do.
constexpr ZbRoleSetting Number(const char* name, uint32_t fallback = 0,
                               ZbRoleRecord record = ZbRoleRecord::kNothing) {
  return {.section = kFsa,
          .name = name,
          .kind = ZbRoleKind::kNumber,
          .fallback = fallback,
          .record = record};
}

// Counts read as 0 when unreadable; their setters record.
constexpr ZbRoleSetting kMagCountRow = Number(kMagCount);
constexpr ZbRoleSetting kMovedCountRow = Number(kMovedCount);
constexpr ZbRoleSetting kPnPCountRow = Number(kPnPCount);
constexpr ZbRoleSetting kSidbCountRow = Number(kSidbCount);

constexpr ZbRoleSetting kDisableMtPathFiltering = Number("nDoNotFilterSolmiraMagneticMountPaths");
constexpr ZbRoleSetting kDirFiltering = Number("nFilterSolmiraDirectories");
constexpr ZbRoleSetting kMergeOption = Number("nDisableSolmiraMerge");
constexpr ZbRoleSetting kFailForSeek = Number("nFailForSeekFailure");
constexpr ZbRoleSetting kOnDiskCaching = Number("nUseOnDiskCaching");
// This row and the next two have setters that return getLastError() on failure, so they need a
// record of the number.
constexpr ZbRoleSetting kSkipDirErrors = Number("nSkipDirErrors", 0, ZbRoleRecord::kNumber);
constexpr ZbRoleSetting kFailForProxy = Number("nFailForProxy", 0, ZbRoleRecord::kNumber);
constexpr ZbRoleSetting kPreserveFileTimes = Number("nPreserveFileTimes", 0, ZbRoleRecord::kNumber);
// The fallback is 50, so a size that was not set differs from a stored 0.
constexpr ZbRoleSetting kMaxFileSizeToContentIdx = Number("sMaxFileSizeToContentIdx", 50);
constexpr ZbRoleSetting kJobMgrInterval =
    Number("UpdateJobManagerIntervalInSeconds", 0, ZbRoleRecord::kNumber);
// Text, not a number: getRemoveBeforeOpen accepts just one spelling of it.
constexpr ZbRoleSetting kUnlinkToReplace{.section = kFsa,
                                         .name = "sUNLINKTOREPLACE",
                                         .kind = ZbRoleKind::kText,
                                         .record = ZbRoleRecord::kNumber};
constexpr const char* kUddiPath = "sUDDIDatabasePath";
// getUDDIDatabasePath gets no size from its caller and tells the store this one, so the caller's
// buffer must hold at least 1024 bytes.
constexpr int kUddiBufferSize = 1024;
// Answered without reading the setting when invalidZBPlatform() is nonzero.
constexpr uint32_t kJobMgrIntervalOffRole = 300;

constexpr ZbRoleSetting kLookupWithOrigin{
    .section = kMa, .name = "nEnableMPIDLookupWithOrigMPID", .kind = ZbRoleKind::kNumber};
constexpr ZbRoleSetting k3dfsList{
    .section = kMa, .name = "s3dfsStorageAccessList", .kind = ZbRoleKind::kText};

std::string Indexed(const char* name, uint64_t index) { return name + std::to_string(index); }
// "DuderOzido\<prefix><i>": the key of one list entry.
std::string EntryKey(const char* prefix, uint64_t index) {
  // The prefix keeps two lists apart below one parent: with "" entry 4 is "DuderOzido\4", with the
  // PnP prefix it is "DuderOzido\sPnPDrivePath4".
  return std::string(kMa) + "\\" + prefix + std::to_string(index);
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The folder a mount path is named by: the text before the separator that
// precedes the folder holding "ZB_MAGNETIC". Stored paths use either
// separator (Windows peers "\", this system "/").
std::string MountPathRoot(const std::string& path) {
  // "D:\mp\F1\ZB_MAGNETIC" has the marker at 9, so the search runs back from 7, finds the
  // separator at 5 and gives "D:\mp". Without the marker the last separator is used, so "D:\mp\F1"
  // gives "D:\mp" as well. A marker at 0 or 1 skips the search, because subtracting 2 would wrap
  // round, and the path is returned whole.
  size_t magnetic = path.find("ZB_MAGNETIC");
  size_t found = std::string::npos;
  if (magnetic == std::string::npos) {
    found = path.find_last_of("\\/");
  } else if (magnetic >= 2) {
    // Pass over the separator just before "ZB_MAGNETIC"; never before the text.
    found = path.find_last_of("\\/", magnetic - 2);
  }
  // A path without a usable separator is its own root.
  return found == std::string::npos ? path : path.substr(0, found);
}

bool RootNames(const std::string& root, const std::string& asked) {
  if (asked == root) return true;
  // The character after the root must be a separator: root "D:\mp" matches "D:\mp\x" but not
  // "D:\mp2". The size test comes first, so that index is within the text. Letters are compared
  // with case, and "\" and "/" inside the root count as different.
  return asked.size() > root.size() && asked.compare(0, root.size(), root) == 0 &&
         IsSeparator(asked[root.size()]);
}

// A machine-wide named mutex held for one call, waited for at most 10 s.
class NamedLockScope {
 public:
  // Constructing the scope does not take the mutex. Acquire() must be called and its result tested
  // before the list is touched.
  explicit NamedLockScope(const char* name) : mutex_(name), guard_(&mutex_) {}
  bool Acquire() { return guard_.lock(CTimeInterval::FromMilliseconds(kNamedLockWaitMs)); }

 private:
  // Must be declared before guard_: members are built in this order and destroyed in reverse, so
  // the guard gets a finished mutex and is gone before the mutex is.
  FXNamedMutex mutex_;
  FXLockGuard guard_;
};

// The instance's mount-path lock, waited for without limit: the one-count
// semaphore other programs take as MDLock("ZBMAMntPathRegLock", true). A
// holder that dies gives its count to the next taker.
class MountPathLockScope {
 public:
  // Takes the lock while constructing, and held_ is computed from lock_, so lock_ has to stay the
  // earlier member. Construction can fail without throwing; callers must test held().
  MountPathLockScope() : lock_(kMountPathLock, true), held_(lock_.set(zb::os::kInfinite)) {
    if (!held_) EvDebug().debug(0, "Failed to set Named lock [%s].", kMountPathLock);
  }
  ~MountPathLockScope() {
    // Given back only if it was taken. An extra unset would raise the semaphore's count and let
    // two holders in at once.
    if (held_) lock_.unset();
  }
  // A copy would give the same count back twice.
  MountPathLockScope(const MountPathLockScope&) = delete;
  MountPathLockScope& operator=(const MountPathLockScope&) = delete;
  bool held() const { return held_; }

 private:
  MDLock lock_;
  bool held_;
};

}  // namespace

// --- Shared steps ------------------------------------------------------------------

bool ZBPI_FileSystemAgent::readEntry(const char* name, uint32_t index, std::string& out) {
  // The store answers nonzero on success. The failure is recorded here, so callers can just
  // return.
  if (store().getString(kFsa, Indexed(name, index).c_str(), &out) != 0) return true;
  recordFailure();
  return false;
}

int ZBPI_FileSystemAgent::clearList(const char* countName, const char* entryName,
                                    const char* keyPrefix) {
  // One row for two uses: the write below records its failure, the read on the next line does not,
  // since an unreadable count simply becomes 0.
  const ZbRoleSetting count = Number(countName, 0, ZbRoleRecord::kNumber);
  // Must be read before it is set to 0, or there would be no telling how many entries to remove.
  uint32_t n = reader().Number(count.Recording(ZbRoleRecord::kNothing));
  // Zeroed first, so other readers see an empty list instead of entries vanishing one by one. If
  // this fails, the entries are still all there.
  if (!reader().SetNumber(count, 0)) return 0;
  // Results are ignored: with the count at 0 a leftover value or key is out of reach of the
  // readers that walk the list, and a later entry with that index writes over it.
  for (uint32_t i = 0; i < n; ++i) {
    (void)store().deleteField(kFsa, Indexed(entryName, i).c_str());
    (void)store().delRegKey(("~" + EntryKey(keyPrefix, i)).c_str());
  }
  return 1;
}

bool ZBPI_FileSystemAgent::writeStoredPassword(const std::string& section, const char* stored) {
  // Null and empty both store an empty value and skip the conversion.
  if (stored == nullptr || stored[0] == '\0') {
    return store().setString(section.c_str(), "Pass", stored == nullptr ? "" : stored) != 0;
  }
  secure_string v8;
  // A result of 0 means the conversion failed. Nothing is written then, so the former "Pass" stays
  // and the caller sees false.
  if (password().ConvertToV8(secure_string(stored), v8) == 0) return false;
  return store().setString(section.c_str(), "Pass", v8.c_str()) != 0;
}

// --- Magnetic mount paths ----------------------------------------------------------

uint32_t ZBPI_FileSystemAgent::getMagneticMountPathCount() { return reader().Number(kMagCountRow); }

int ZBPI_FileSystemAgent::setMagneticMountPathCount(uint32_t count) {
  // Changes the number alone. Write the entries first when raising it, or readers will meet
  // indexes without data.
  return reader().SetNumber(kMagCountRow.Recording(ZbRoleRecord::kNumber), count) ? 1 : 0;
}

int ZBPI_FileSystemAgent::setMagneticMountPath(int index, int id, const char* path,
                                               const char* user, const char* password, int origTCId,
                                               int origMPId, int mpType, int deviceType,
                                               int deviceAccessType, int attributes,
                                               const char* extendedProperties) {
  // password and extendedProperties may be null: the first stores an empty password, the second
  // leaves an existing "MPExProps" as it is.
  if (path == nullptr || user == nullptr || index < 0) return refuse();
  const std::string section = EntryKey("", static_cast<uint64_t>(index));
  const char* key = section.c_str();
  auto number = [&](const char* name, int value) {
    return store().setNumber(key, name, static_cast<uint32_t>(value)) != 0;
  };
  // The path is stored twice, once in the list for getMagneticMountPath with a buffer and once in
  // the entry's key for the lookups, and both must agree. The key is created before its values are
  // written. The chain stops at the first failure without undoing earlier writes, so after 0 the
  // entry may be half new.
  bool ok = store().setString(kFsa, Indexed(kMagEntry, static_cast<uint64_t>(index)).c_str(),
                              path) != 0 &&
            store().createRegKey(("~" + section).c_str()) && number("Id", id) &&
            store().setString(key, "Path", path) != 0 &&
            store().setString(key, "User", user) != 0 && writeStoredPassword(section, password) &&
            number("OrigTCId", origTCId) && number("OrigMPId", origMPId) &&
            number("MPType", mpType) && number("DeviceType", deviceType) &&
            number("DeviceAccessType", deviceAccessType) && number("Attributes", attributes) &&
            (extendedProperties == nullptr ||
             store().setString(key, "MPExProps", extendedProperties) != 0);
  if (!ok) recordFailure();
  return ok ? 1 : 0;
}

int ZBPI_FileSystemAgent::getMagneticMountPath(char* buffer, int* length, int index, int* id) {
  if (buffer == nullptr || length == nullptr || index < 0) return refuse();
  // Clears the whole capacity given in *length, so no old text follows the path or survives a
  // failed read.
  if (*length > 0) std::memset(buffer, 0, static_cast<size_t>(*length));
  const uint64_t i = static_cast<uint64_t>(index);
  if (store().getString(kFsa, Indexed(kMagEntry, i).c_str(), buffer, length) == 0) {
    recordFailure();
    return 0;
  }
  // The id is optional. If it is wanted but unreadable the call returns 0 although buffer already
  // holds the path.
  if (id != nullptr && store().getNumber(EntryKey("", i).c_str(), "Id", id) == 0) {
    recordFailure();
    return 0;
  }
  return 1;
}

int ZBPI_FileSystemAgent::readMagneticMountPathInfoFromKey(const std::string& section,
                                                           std::string& path, std::string& user,
                                                           std::string& password, int& id,
                                                           int& mpType, int& deviceType,
                                                           int& deviceAccessType, int& attributes,
                                                           std::string& extendedProperties) {
  const char* key = section.c_str();
  auto fail = [this] {
    recordFailure();
    return 0;
  };
  // Path, user and password are required; the first one missing ends the read.
  if (store().getString(key, "Path", &path) == 0 || store().getString(key, "User", &user) == 0 ||
      store().getString(key, "Pass", &password) == 0) {
    return fail();
  }
  // Optional, unlike the fields around it: an entry without it still reads, with empty text.
  if (store().getString(key, "MPExProps", &extendedProperties) == 0) extendedProperties.clear();
  struct Field {
    const char* name;
    int* out;
    // Put into the output just before its read, as a default for that field.
    int before;
  };
  const Field fields[] = {{"Id", &id, -1},
                          {"MPType", &mpType, -1},
                          {"DeviceType", &deviceType, -1},
                          {"DeviceAccessType", &deviceAccessType, -1},
                          {"Attributes", &attributes, 0}};
  for (const Field& field : fields) {
    *field.out = field.before;
    // Ends at the first number that cannot be read. The outputs after it keep the caller's values,
    // so on 0 none of them should be used.
    if (store().getNumber(key, field.name, field.out) == 0) return fail();
  }
  return 1;
}

int ZBPI_FileSystemAgent::getMagneticMountPathInfo(const std::string& mountPath, std::string& user,
                                                   std::string& password, int& id, int& mpType,
                                                   int& deviceType, int& deviceAccessType,
                                                   int& attributes,
                                                   std::string& extendedProperties) {
  const uint32_t n = getMagneticMountPathCount();
  for (uint32_t i = 0; i < n; ++i) {
    const std::string section = EntryKey("", i);
    std::string path;
    // An entry without a readable path is passed over instead of ending the search, so one damaged
    // key does not hide those after it.
    if (store().getString(section.c_str(), "Path", &path) == 0) continue;
    // Compares with the root of the stored path, so a stored "D:\mp\F1\ZB_MAGNETIC" is found by
    // "D:\mp" and by anything below it, including "D:\mp\F2".
    if (!RootNames(MountPathRoot(path), mountPath)) continue;
    std::string scratch;
    // The first match decides. If its details cannot be read the result is 0, and later entries
    // with the same root are not tried.
    return readMagneticMountPathInfoFromKey(section, scratch, user, password, id, mpType,
                                            deviceType, deviceAccessType, attributes,
                                            extendedProperties);
  }
  return 0;
}

int ZBPI_FileSystemAgent::getMagneticMountPathInfo(const std::string& mountPath, std::string& user,
                                                   std::string& password, int& id, int& mpType,
                                                   int& deviceType, int& deviceAccessType,
                                                   int& attributes) {
  std::string extendedProperties;
  return getMagneticMountPathInfo(mountPath, user, password, id, mpType, deviceType,
                                  deviceAccessType, attributes, extendedProperties);
}

bool ZBPI_FileSystemAgent::keyMatchesIds(const std::string& section, int mountPathId,
                                         int toviCellId, bool byOrigin) {
  const char* key = section.c_str();
  int32_t value = 0;
  // toviCellId plays no part here; an entry's own "Id" is enough.
  if (!byOrigin) return store().getNumber(key, "Id", &value) != 0 && value == mountPathId;
  int32_t cell = 0;
  // Both origin numbers must match, since the same mount path id may occur in more than one cell.
  // The cell is read only once the id fits.
  return store().getNumber(key, "OrigMPId", &value) != 0 && value == mountPathId &&
         store().getNumber(key, "OrigTCId", &cell) != 0 && cell == toviCellId;
}

int ZBPI_FileSystemAgent::findMountPathByIds(int mountPathId, int toviCellId) {
  constexpr int kOwnCell = 2;  // ids of this ToviCell are the keys' own "Id"
  const uint32_t n = getMagneticMountPathCount();
  for (uint32_t i = 0; i < n; ++i) {
    // Ids of cell 2 are looked up by "Id", those of other cells by origin. Asking for (7, 2) looks
    // for "Id" 7; asking for (7, 5) looks for "OrigMPId" 7 with "OrigTCId" 5.
    if (keyMatchesIds(EntryKey("", i), mountPathId, toviCellId, toviCellId != kOwnCell)) {
      return static_cast<int>(i);
    }
  }
  // Other cells were already searched by origin, so a second pass would find nothing new. For cell
  // 2 it depends on the setting, and 0 leaves it out.
  if (toviCellId != kOwnCell || reader().Number(kLookupWithOrigin) == 0) return -1;
  EvDebug().Error("ZBPI_FileSystemAgent::getMagneticMountPathInfo",
                  "Lookup failed for MPID [%d], retrying with origMPID as registry for mpid "
                  "lookup with origMPID enabled",
                  mountPathId);
  // Runs after the whole first pass, so an entry whose own "Id" fits wins even over an earlier one
  // that fits by origin.
  for (uint32_t i = 0; i < n; ++i) {
    if (keyMatchesIds(EntryKey("", i), mountPathId, kOwnCell, true)) return static_cast<int>(i);
  }
  return -1;
}

int ZBPI_FileSystemAgent::getMagneticMountPathInfo(int mountPathId, int toviCellId,
                                                   std::string& path, std::string& user,
                                                   std::string& password, int& mpType,
                                                   int& deviceType, int& deviceAccessType,
                                                   int& attributes, std::string& extendedProperties,
                                                   unsigned int& index) {
  const int found = findMountPathByIds(mountPathId, toviCellId);
  if (found < 0) return 0;
  // Set before the details are read, so index can be filled even when the call returns 0 because
  // of an unreadable field.
  index = static_cast<unsigned int>(found);
  // Takes the entry's own "Id", which may differ from mountPathId when the entry was found by
  // origin; this overload does not report it.
  int scratch = 0;
  return readMagneticMountPathInfoFromKey(EntryKey("", index), path, user, password, scratch,
                                          mpType, deviceType, deviceAccessType, attributes,
                                          extendedProperties);
}

int ZBPI_FileSystemAgent::getMagneticMountPathInfo(int mountPathId, int toviCellId,
                                                   std::string& path, std::string& user,
                                                   std::string& password, int& mpType,
                                                   int& deviceType, int& deviceAccessType,
                                                   int& attributes,
                                                   std::string& extendedProperties) {
  unsigned int index = 0;
  // The overloads form a chain: each shorter one supplies a local for an output its caller did not
  // ask for and calls the next longer one. A change to the lookup belongs in the longest.
  return getMagneticMountPathInfo(mountPathId, toviCellId, path, user, password, mpType, deviceType,
                                  deviceAccessType, attributes, extendedProperties, index);
}

int ZBPI_FileSystemAgent::getMagneticMountPathInfo(int mountPathId, int toviCellId,
                                                   std::string& path, std::string& user,
                                                   std::string& password, int& mpType,
                                                   int& deviceType, int& deviceAccessType,
                                                   int& attributes) {
  std::string extendedProperties;
  return getMagneticMountPathInfo(mountPathId, toviCellId, path, user, password, mpType, deviceType,
                                  deviceAccessType, attributes, extendedProperties);
}

int ZBPI_FileSystemAgent::getMagneticMountPathInfo(int mountPathId, int toviCellId,
                                                   std::string& path, std::string& user,
                                                   std::string& password, int& mpType,
                                                   int& deviceType, int& deviceAccessType) {
  // Dropped after the call, but it must still be readable: an entry without "Attributes" makes
  // this shorter form return 0 too.
  int attributes = 0;
  return getMagneticMountPathInfo(mountPathId, toviCellId, path, user, password, mpType, deviceType,
                                  deviceAccessType, attributes);
}

int ZBPI_FileSystemAgent::getMagneticMountPathInfo(int mountPathId, int toviCellId,
                                                   std::string& path, std::string& user,
                                                   std::string& password, int& mpType,
                                                   int& deviceType) {
  int deviceAccessType = 0;
  return getMagneticMountPathInfo(mountPathId, toviCellId, path, user, password, mpType, deviceType,
                                  deviceAccessType);
}

int ZBPI_FileSystemAgent::getMagneticMountPathInfo(int mountPathId, int toviCellId,
                                                   std::string& path, std::string& user,
                                                   std::string& password, int& mpType) {
  // Even this shortest form reads all the fields below it in the chain, so a missing
  // "DeviceAccessType" also makes it fail.
  int deviceType = 0;
  return getMagneticMountPathInfo(mountPathId, toviCellId, path, user, password, mpType,
                                  deviceType);
}

int ZBPI_FileSystemAgent::getMagneticMountPath(int mountPathId, int toviCellId,
                                               SMountPath* record) {
  if (record == nullptr) return refuse();
  // The lookup called below takes no lock itself, so it can run inside this one.
  MountPathLockScope lock;
  if (!lock.held()) return 0;
  // The ids are those asked for, not those read, and they stay in the record even when nothing is
  // found.
  record->mountPathId = mountPathId;
  record->toviCellId = toviCellId;
  // The extended properties and origin ids of the record are not filled here;
  // getAllMagneticMountPaths does that.
  return getMagneticMountPathInfo(mountPathId, toviCellId, record->path, record->user,
                                  record->password, record->mpType, record->deviceType,
                                  record->deviceAccessType, record->attributes);
}

int ZBPI_FileSystemAgent::getAllMagneticMountPaths(std::list<SMountPath>* mountPaths) {
  if (mountPaths == nullptr) return refuse();
  MountPathLockScope lock;
  if (!lock.held()) return 0;
  // Read under the lock, so that holders of the same lock cannot change the list between the count
  // and the entries.
  const uint32_t n = getMagneticMountPathCount();
  for (uint32_t i = 0; i < n; ++i) {
    const std::string section = EntryKey("", i);
    SMountPath record;
    // An unreadable entry is left out and the walk goes on. The result is 1 all the same, so the
    // list may be shorter than the count.
    if (readMagneticMountPathInfoFromKey(section, record.path, record.user, record.password,
                                         record.mountPathId, record.mpType, record.deviceType,
                                         record.deviceAccessType, record.attributes,
                                         record.extendedProperties) == 0) {
      continue;
    }
    // Origin ids are optional. A missing one becomes 0 and does not drop the entry.
    if (store().getNumber(section.c_str(), "OrigMPId", &record.origMountPathId) == 0) {
      record.origMountPathId = 0;
    }
    if (store().getNumber(section.c_str(), "OrigTCId", &record.origToviCellId) == 0) {
      record.origToviCellId = 0;
    }
    // Appends to what the caller's list already holds; pass an empty one for just the current
    // entries.
    mountPaths->push_back(record);
  }
  return 1;
}

// The empty key prefix fits the "DuderOzido\<i>" keys of mount paths. No lock is taken here.
int ZBPI_FileSystemAgent::clearMagneticMountPaths() { return clearList(kMagCount, kMagEntry, ""); }

int ZBPI_FileSystemAgent::SkipProcessingMagMountPath(const char* path) {
  if (path == nullptr) return 0;
  // The bar is part of each prefix and case counts: "IP|host" gives 1, "IPshare" and "ip|host"
  // give 0. A null path counts as one to process.
  for (const char* prefix : {"IP|", "SAN|", "FC|", "ISCSI|"}) {
    if (std::strncmp(path, prefix, std::strlen(prefix)) == 0) return 1;
  }
  return 0;
}

// --- Moved magnetic mount paths ------------------------------------------------------

uint32_t ZBPI_FileSystemAgent::getMovedMagneticMountPathCount() {
  return reader().Number(kMovedCountRow);
}

int ZBPI_FileSystemAgent::setMovedMagneticMountPathCount(uint32_t count) {
  return reader().SetNumber(kMovedCountRow.Recording(ZbRoleRecord::kNumber), count) ? 1 : 0;
}

int ZBPI_FileSystemAgent::getMovedMagneticMountPath(char* buffer, int* length, int index) {
  // Returns 0 without refuse(), unlike the getter for mount paths.
  if (buffer == nullptr || length == nullptr || index < 0) return 0;
  if (*length > 0) std::memset(buffer, 0, static_cast<size_t>(*length));
  if (store().getString(kFsa, Indexed(kMovedEntry, static_cast<uint64_t>(index)).c_str(), buffer,
                        length) == 0) {
    recordFailure();
    return 0;
  }
  return 1;
}

int ZBPI_FileSystemAgent::addMovedMagneticMountPath(std::string path) {
  // A read-change-write of the count: processes adding at once would
  // otherwise write the same entry.
  MountPathLockScope lock;
  if (!lock.held()) return 0;
  // The count is also the index of the new entry: with 3 entries, index 3 is written and the count
  // becomes 4. If the count cannot be raised, the entry stays beyond the end and the next add
  // writes over it.
  const uint32_t n = getMovedMagneticMountPathCount();
  if (store().setString(kFsa, Indexed(kMovedEntry, n).c_str(), path) == 0) {
    recordFailure();
    return 0;
  }
  return setMovedMagneticMountPathCount(n + 1);
}

int ZBPI_FileSystemAgent::deleteMovedMagneticMountPath(std::string path) {
  MountPathLockScope lock;
  if (!lock.held()) return 0;
  const uint32_t n = getMovedMagneticMountPathCount();
  // n stands for "not found", as valid indexes end at n - 1.
  uint32_t found = n;
  std::string entry;
  for (uint32_t i = 0; i < n && found == n; ++i) {
    // Exact match on the stored text, first one only; unreadable entries are passed over. With
    // duplicates, one call removes one of them.
    if (store().getString(kFsa, Indexed(kMovedEntry, i).c_str(), &entry) != 0 && entry == path) {
      found = i;
    }
  }
  // Also catches an empty list, so n - 1 below cannot wrap round.
  if (found == n) return 0;
  const uint32_t last = n - 1;
  // Removing A from A, B, C copies C to index 0 and cuts the list to C, B. The order is not kept,
  // so indexes held by callers are out of date after a removal. For the last entry no copy is
  // needed.
  if (found != last) {
    // The last entry takes the freed place before the count shrinks, so a
    // failure here leaves a duplicate, never a lost entry.
    std::string lastEntry;
    if (!readEntry(kMovedEntry, last, lastEntry)) return 0;
    if (store().setString(kFsa, Indexed(kMovedEntry, found).c_str(), lastEntry) == 0) {
      recordFailure();
      return 0;
    }
  }
  // If this fails the field must stay, because the old count still covers it. Once it succeeds the
  // deletion is only tidying, so its result is ignored.
  if (setMovedMagneticMountPathCount(last) == 0) return 0;
  (void)store().deleteField(kFsa, Indexed(kMovedEntry, last).c_str());
  return 1;
}

// --- PnP drive paths -----------------------------------------------------------------

uint32_t ZBPI_FileSystemAgent::getPnPDrivePathCount() { return reader().Number(kPnPCountRow); }

int ZBPI_FileSystemAgent::setPnPDrivePathCount(uint32_t count) {
  // As with mount paths, this changes the number alone and leaves entries and keys untouched.
  return reader().SetNumber(kPnPCountRow.Recording(ZbRoleRecord::kNumber), count) ? 1 : 0;
}

int ZBPI_FileSystemAgent::setPnPDrivePath(int index, int id, const char* path) {
  if (path == nullptr || index < 0) return refuse();
  const uint64_t i = static_cast<uint64_t>(index);
  // The prefix makes this key differ from that of the mount path with the same index.
  const std::string section = EntryKey(kPnPEntry, i);
  // Path in the list, then the key, then its values, stopping at the first failure with earlier
  // writes left in place. A new index becomes visible to walkers once the caller raises the count.
  bool ok = store().setString(kFsa, Indexed(kPnPEntry, i).c_str(), path) != 0 &&
            store().createRegKey(("~" + section).c_str()) &&
            store().setNumber(section.c_str(), "Id", static_cast<uint32_t>(id)) != 0 &&
            store().setString(section.c_str(), "Path", path) != 0;
  if (!ok) recordFailure();
  return ok ? 1 : 0;
}

int ZBPI_FileSystemAgent::getPnPDrivePath(char* buffer, int* length, int index, int* id) {
  if (buffer == nullptr || length == nullptr || index < 0) return refuse();
  if (*length > 0) std::memset(buffer, 0, static_cast<size_t>(*length));
  const uint64_t i = static_cast<uint64_t>(index);
  if (store().getString(kFsa, Indexed(kPnPEntry, i).c_str(), buffer, length) == 0) {
    recordFailure();
    return 0;
  }
  // Pass a null id to get the path alone; otherwise an unreadable id makes the whole call fail.
  if (id != nullptr && store().getNumber(EntryKey(kPnPEntry, i).c_str(), "Id", id) == 0) {
    recordFailure();
    return 0;
  }
  return 1;
}

int ZBPI_FileSystemAgent::clearPnPDrivePaths() {
  // The prefix is given twice, once for the values and once for the keys. An empty key prefix here
  // would delete the keys of mount paths.
  return clearList(kPnPCount, kPnPEntry, kPnPEntry);
}

// --- SIDB access paths -----------------------------------------------------------------

uint32_t ZBPI_FileSystemAgent::getSIDBAccessPathCount() { return reader().Number(kSidbCountRow); }

bool ZBPI_FileSystemAgent::setSIDBAccessPathCount(uint32_t count) {
  return reader().SetNumber(kSidbCountRow.Recording(ZbRoleRecord::kNumber), count);
}

bool ZBPI_FileSystemAgent::addSIDBAccessPath(std::string path, bool lock) {
  NamedLockScope named(kSidbLock);
  // With lock false the mutex is not taken, and the caller must keep other writers out itself. Two
  // adds at once could read the same count and write the same index.
  if (lock && !named.Acquire()) {
    // Lets the caller tell a lock that was not had within the wait from a failed read or write.
    lastError().number = kNotLocked;
    return false;
  }
  const uint32_t n = getSIDBAccessPathCount();
  if (store().setString(kFsa, Indexed(kSidbEntry, n).c_str(), path) == 0) {
    recordFailure();
    return false;
  }
  // Raised last, so a reader that takes no lock does not meet an index without its entry.
  return setSIDBAccessPathCount(n + 1);
}

bool ZBPI_FileSystemAgent::getAllSIDBAccessPath(std::vector<std::string>& paths, bool lock) {
  NamedLockScope named(kSidbLock);
  if (lock && !named.Acquire()) {
    lastError().number = kNotLocked;
    return false;
  }
  const uint32_t n = getSIDBAccessPathCount();
  for (uint32_t i = 0; i < n; ++i) {
    std::string path;
    // Stricter than the mount path list: one unreadable entry ends the call with false. Paths read
    // before it remain in the caller's vector, which is not cleared at the start either.
    if (!readEntry(kSidbEntry, i, path)) return false;
    paths.push_back(path);
  }
  return true;
}

bool ZBPI_FileSystemAgent::clearAllSIDBAccesspaths(bool lock) {
  NamedLockScope named(kSidbLock);
  if (lock && !named.Acquire()) {
    lastError().number = kNotLocked;
    return false;
  }
  const uint32_t n = getSIDBAccessPathCount();
  // As in clearList, the count goes first and the deletions may fail. These entries have no keys
  // of their own, so removing the values is enough.
  if (!setSIDBAccessPathCount(0)) return false;
  for (uint32_t i = 0; i < n; ++i) (void)store().deleteField(kFsa, Indexed(kSidbEntry, i).c_str());
  return true;
}

// --- 3dfs list ---------------------------------------------------------------------------

int ZBPI_FileSystemAgent::getStorageAndAccessClientListFor3dfs(std::string& list) {
  NamedLockScope named(k3dfsLock);
  // A lock not had and an unreadable list give the same last error, so the caller cannot tell one
  // from the other.
  if (!named.Acquire() || reader().Fresh(k3dfsList, list) == nullptr) {
    lastError().number = kNotLocked;
    return 0;
  }
  return 1;
}

int ZBPI_FileSystemAgent::setStorageAndAccessClientListFor3dfs(std::string& list) {
  NamedLockScope named(k3dfsLock);
  // Takes the name from the row the getter uses, so both work on one value. The write does not go
  // through reader(), and the last error is set by hand below.
  if (!named.Acquire() || store().setString(kMa, k3dfsList.name, list) == 0) {
    lastError().number = kNotLocked;
    return 0;
  }
  return 1;
}

// --- Switches ------------------------------------------------------------------------------

uint32_t ZBPI_FileSystemAgent::getDisableSolmiraMtPathFiltering() {
  // A nonzero value turns the filtering off, while for the directory filter below it turns it on.
  return reader().Number(kDisableMtPathFiltering);
}
uint32_t ZBPI_FileSystemAgent::getEnableSolmiraDirFiltering() {
  return reader().Number(kDirFiltering);
}
uint32_t ZBPI_FileSystemAgent::getSolmiraMergeOption() { return reader().Number(kMergeOption); }
uint32_t ZBPI_FileSystemAgent::getFailForSeekFailure() { return reader().Number(kFailForSeek); }
uint32_t ZBPI_FileSystemAgent::getOnDiskCaching() { return reader().Number(kOnDiskCaching); }
uint32_t ZBPI_FileSystemAgent::getSkipDirErrors() {
  // The row asks for a record because its setter needs one; a plain read drops it, so an unset
  // switch leaves no error behind.
  return reader().Number(kSkipDirErrors.Recording(ZbRoleRecord::kNothing));
}

uint32_t ZBPI_FileSystemAgent::getFailForProxy() {
  uint32_t value = 0;
  // When the read fails the error number itself is returned in place of the switch, so a nonzero
  // answer does not prove that the switch is on. getPreserveFileTimes works the same way.
  return reader().Read(kFailForProxy, &value) ? value : getLastError();
}
uint32_t ZBPI_FileSystemAgent::getPreserveFileTimes() {
  uint32_t value = 0;
  return reader().Read(kPreserveFileTimes, &value) ? value : getLastError();
}
uint32_t ZBPI_FileSystemAgent::getMaxFileSizeToContentIdx() {
  return reader().Number(kMaxFileSizeToContentIdx);
}

uint32_t ZBPI_FileSystemAgent::getJobMgrUpdataTimeInterval() {
  // Tested first, so on a platform that does not fit the answer is 300 whatever is stored.
  // Otherwise the stored number is used, with 0 when it cannot be read.
  if (invalidZBPlatform() != 0) return kJobMgrIntervalOffRole;
  return reader().Number(kJobMgrInterval);
}

int ZBPI_FileSystemAgent::getRemoveBeforeOpen() {
  std::string text;
  const char* value = reader().Fresh(kUnlinkToReplace, text);
  // Only the exact lower-case text counts: "YES" or "1" gives 0. The null test must come before
  // strcmp, since Fresh() answers null when there is no value.
  return value != nullptr && std::strcmp(value, "yes") == 0 ? 1 : 0;
}

int32_t ZBPI_FileSystemAgent::getUDDIDatabasePath(char* buffer) {
  if (buffer == nullptr) return -1;
  int length = kUddiBufferSize;
  if (store().getString(kFsa, kUddiPath, buffer, &length) == 0) {
    // Leaves an empty string after a failed read, so a caller that ignores the result does not use
    // half-written text.
    buffer[0] = '\0';
    recordFailure();
    return -1;
  }
  // A value that is present but empty also gives -1, without a recorded failure.
  return buffer[0] != '\0' ? 0 : -1;
}

int32_t ZBPI_FileSystemAgent::setFailForProxy(uint32_t value) {
  // The error is fetched after the write has failed, and the row's kNumber record is what puts it
  // there. With a silent row this could return the number of some earlier failure. The two setters
  // below depend on this too.
  return reader().SetNumber(kFailForProxy, value) ? 0 : static_cast<int32_t>(getLastError());
}
int32_t ZBPI_FileSystemAgent::setPreserveFileTimes(uint32_t value) {
  return reader().SetNumber(kPreserveFileTimes, value) ? 0 : static_cast<int32_t>(getLastError());
}
int32_t ZBPI_FileSystemAgent::setSkipDirErrors(uint32_t value) {
  return reader().SetNumber(kSkipDirErrors, value) ? 0 : static_cast<int32_t>(getLastError());
}
