// The file-system agent's role object: the media agent's storage lists of the
// instance and the switches of section "FileSystemAgent".
//
// Lists kept in the instance's registry, so every process of the instance
// sees the same ones (a count value plus one value per entry, numbered from 0):
//   - magnetic mount paths: "FileSystemAgent"/"sMagneticMountPath<i>", each
//     with a key "DuderOzido\<i>" of properties (id, path, user, stored
//     password, origin ids, types, attributes, extended properties);
//   - moved magnetic mount paths: plain texts;
//   - PnP drive paths, each with a key "DuderOzido\sPnPDrivePath<i>";
//   - SIDB access paths: plain texts;
//   - the 3dfs storage-and-access client list: one text of "DuderOzido".
// Nothing is cached: every call reads the registry afresh.
//
// Cross-process locks (named kernel objects):
//   - "ZBMAMntPathRegLock" + instance name: the one-count semaphore of MDLock
//     (other programs take it as MDLock("ZBMAMntPathRegLock", true)), taken
//     without time-out by the locked mount-path readers and by the moved-path
//     add and delete (each a read-change-write of the count). A holder that
//     dies gives its count to the next taker, so a killed process never
//     blocks the others.
//   - "ZBPISIDBAccessPathRegLock" (when the caller asks) and
//     "ZBPI3dfsAcessListUpdateLock" (always): machine-wide named mutexes,
//     waited for at most 10 s; on time-out the member fails with last error -1.
// The writers of the mount-path and PnP lists take no lock (the caller names
// the index and sets the count): keeping them apart is the caller's concern.
//
// A list grows entry first, count after, so a failed write never leaves a
// count that names a missing entry; a delete moves the last entry into the
// freed place before the count shrinks, so no entry is lost on a failure.
//
// Like every role object this one never throws, belongs to one thread at a
// time, and records the store's failure number (never 0) where a member says
// so. Stored passwords are handed back in their stored (encrypted) form.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "shared/zblib/zbpi_agent.h"

class ZBPI_FileSystemAgent : public ZbAgentOfType<1> {
 public:
  using ZbAgentOfType::ZbAgentOfType;

  // One magnetic mount path as a caller receives it.
  struct SMountPath {
    int mountPathId = 0;
    int origMountPathId = 0;
    int toviCellId = 0;
    int origToviCellId = 0;
    std::string path;
    std::string user;
    std::string password;  // the stored form, as written
    int mpType = 0;
    int deviceType = 0;
    int deviceAccessType = 0;
    int attributes = 0;
    std::string extendedProperties;
    std::string texts[4];   // for outside users; never read or written here
    uint8_t data[64] = {};  // likewise
  };

  // --- Magnetic mount paths ---
  // "nNumberOfMagMountPaths"; 0 when unreadable.
  uint32_t getMagneticMountPathCount();
  // 1, or 0 with the store's failure recorded.
  int setMagneticMountPathCount(uint32_t count);
  // Writes entry `index` and its key "DuderOzido\<index>"; the password is
  // stored in form '8'. Stops at the first failed write (0, recorded). A null
  // `extendedProperties` leaves a stored one as it is. The count is not
  // changed: callers set it after the entries.
  int setMagneticMountPath(int index, int id, const char* path, const char* user,
                           const char* password, int origTCId, int origMPId, int mpType,
                           int deviceType, int deviceAccessType = 0, int attributes = 0,
                           const char* extendedProperties = nullptr);
  // Entry `index` into `buffer` (`*length`: its size in, the text's length + 1
  // out) and, when `id` is not null, the key's "Id". 1, or 0 recorded; a null
  // buffer or length is refused (0x14000003).
  int getMagneticMountPath(char* buffer, int* length, int index, int* id);
  // Under the mount-path lock: the record of the mount path with these ids
  // (see getMagneticMountPathInfo by ids); ids as given, no origin ids or
  // extended properties. 0 when not found or the lock cannot be had.
  int getMagneticMountPath(int mountPathId, int toviCellId, SMountPath* record);

  // By path: the first key whose root (the folder above the one that holds
  // "ZB_MAGNETIC") is `mountPath`, or is a parent folder of it. 1 found and
  // read, else 0 (nothing recorded when not found).
  int getMagneticMountPathInfo(const std::string& mountPath, std::string& user,
                               std::string& password, int& id, int& mpType, int& deviceType,
                               int& deviceAccessType, int& attributes,
                               std::string& extendedProperties);
  int getMagneticMountPathInfo(const std::string& mountPath, std::string& user,
                               std::string& password, int& id, int& mpType, int& deviceType,
                               int& deviceAccessType, int& attributes);

  // By ids: in ToviCell 2 the key whose "Id" is the mount path id, in any
  // other the key whose "OrigMPId" and "OrigTCId" are the two ids. In ToviCell
  // 2 with "DuderOzido"/"nEnableMPIDLookupWithOrigMPID" set, a miss logs an
  // error line and looks again by "OrigMPId" in ToviCell 2. 1 found and read.
  int getMagneticMountPathInfo(int mountPathId, int toviCellId, std::string& path,
                               std::string& user, std::string& password, int& mpType,
                               int& deviceType, int& deviceAccessType, int& attributes,
                               std::string& extendedProperties, unsigned int& index);
  int getMagneticMountPathInfo(int mountPathId, int toviCellId, std::string& path,
                               std::string& user, std::string& password, int& mpType,
                               int& deviceType, int& deviceAccessType, int& attributes,
                               std::string& extendedProperties);
  int getMagneticMountPathInfo(int mountPathId, int toviCellId, std::string& path,
                               std::string& user, std::string& password, int& mpType,
                               int& deviceType, int& deviceAccessType, int& attributes);
  int getMagneticMountPathInfo(int mountPathId, int toviCellId, std::string& path,
                               std::string& user, std::string& password, int& mpType,
                               int& deviceType, int& deviceAccessType);
  int getMagneticMountPathInfo(int mountPathId, int toviCellId, std::string& path,
                               std::string& user, std::string& password, int& mpType,
                               int& deviceType);
  int getMagneticMountPathInfo(int mountPathId, int toviCellId, std::string& path,
                               std::string& user, std::string& password, int& mpType);

  // Under the mount-path lock: appends a record for every mount path whose
  // key reads whole (keys missing a required value are skipped); the list is
  // not cleared first. 1, or 0 when the lock cannot be had.
  int getAllMagneticMountPaths(std::list<SMountPath>* mountPaths);
  // Count to 0 first (0 when that fails), then every entry and key removed.
  int clearMagneticMountPaths();
  // 1 when `path` begins with "IP|", "SAN|", "FC|" or "ISCSI|" (exact case).
  static int SkipProcessingMagMountPath(const char* path);

  // --- Moved magnetic mount paths ---
  uint32_t getMovedMagneticMountPathCount();
  int setMovedMagneticMountPathCount(uint32_t count);
  // As the first getMagneticMountPath, without an id.
  int getMovedMagneticMountPath(char* buffer, int* length, int index);
  // Under the mount-path lock: appends `path` (entry, then count); 1, or 0
  // recorded. Duplicates allowed.
  int addMovedMagneticMountPath(std::string path);
  // Under the mount-path lock: removes the first entry equal to `path` (any
  // length); the last entry takes its place. 1, or 0 when not found or a write fails.
  int deleteMovedMagneticMountPath(std::string path);

  // --- PnP drive paths ---
  uint32_t getPnPDrivePathCount();
  int setPnPDrivePathCount(uint32_t count);
  // Entry `index` and its key "DuderOzido\sPnPDrivePath<index>" ("Id",
  // "Path"); stops at the first failure. The count is not changed.
  int setPnPDrivePath(int index, int id, const char* path);
  int getPnPDrivePath(char* buffer, int* length, int index, int* id);
  int clearPnPDrivePaths();

  // --- SIDB access paths (`lock`: take "ZBPISIDBAccessPathRegLock") ---
  bool addSIDBAccessPath(std::string path, bool lock);
  // Appends every path in order; false at the first unreadable one (the
  // paths before it stay appended).
  bool getAllSIDBAccessPath(std::vector<std::string>& paths, bool lock);
  bool clearAllSIDBAccesspaths(bool lock);

  // --- The 3dfs storage-and-access client list (always locked) ---
  // 1, or 0 with last error -1.
  int getStorageAndAccessClientListFor3dfs(std::string& list);
  int setStorageAndAccessClientListFor3dfs(std::string& list);

  // --- Switches of "FileSystemAgent" (0 when unreadable unless said) ---
  uint32_t getDisableSolmiraMtPathFiltering();
  uint32_t getEnableSolmiraDirFiltering();
  uint32_t getSolmiraMergeOption();
  uint32_t getFailForSeekFailure();
  uint32_t getOnDiskCaching();
  uint32_t getSkipDirErrors();
  // The store's failure number when unreadable.
  uint32_t getFailForProxy();
  uint32_t getPreserveFileTimes();
  // 50 when unreadable.
  uint32_t getMaxFileSizeToContentIdx();
  // 0 (recorded) when unreadable; 300 without reading on a machine that is
  // not a client.
  uint32_t getJobMgrUpdataTimeInterval();
  // 1 when "sUNLINKTOREPLACE" is exactly "yes"; 0 otherwise (recorded when
  // unreadable).
  int getRemoveBeforeOpen();
  // "sUDDIDatabasePath" into `buffer` of 1024 bytes: 0 when not empty, -1
  // when empty, unreadable (recorded) or `buffer` is null.
  int32_t getUDDIDatabasePath(char* buffer);
  // 0 when written, else the store's failure number.
  int32_t setFailForProxy(uint32_t value);
  int32_t setPreserveFileTimes(uint32_t value);
  int32_t setSkipDirErrors(uint32_t value);

  // Pruning control (zbpi_pruning.h, ZbPruningControl): 0 answered, 1 failed
  // with the output untouched.
  int isPruningEnabledInDuderOzido(bool& enabled);
  int isPruningEnabledInMountPath(int32_t mountPathId, bool& enabled);
  int isPruningAllowed(int32_t mountPathId, bool& allowed);
  int isPruningAllowed(int32_t mountPathId, bool& allowed, int32_t& disabledBy);
  int getPruningDisabledMountPaths(std::vector<uint32_t>& ids);

 private:
  ZbPruningControl pruning();
  uint32_t getSIDBAccessPathCount();
  bool setSIDBAccessPathCount(uint32_t count);
  // The key "DuderOzido\<i>" into the outputs; 1, or 0 recorded at the first
  // required value missing (outputs read so far keep their values).
  int readMagneticMountPathInfoFromKey(const std::string& section, std::string& path,
                                       std::string& user, std::string& password, int& id,
                                       int& mpType, int& deviceType, int& deviceAccessType,
                                       int& attributes, std::string& extendedProperties);
  // The index of the key matching the ids, or -1.
  int findMountPathByIds(int mountPathId, int toviCellId);
  bool keyMatchesIds(const std::string& section, int mountPathId, int toviCellId, bool byOrigin);
  // An entry read into a string of any length; false (recorded) on failure.
  bool readEntry(const char* name, uint32_t index, std::string& out);
  // A form-'8' password written as "Pass" of `section`; empty written as is.
  bool writeStoredPassword(const std::string& section, const char* stored);
  int clearList(const char* countName, const char* entryName, const char* keyPrefix);
  void recordFailure() { reader().Failed(ZbRoleRecord::kNumber); }
  // A refused argument: 0x14000003 recorded, result 0.
  int refuse() {
    (void)reader().Refuse();
    return 0;
  }
};
