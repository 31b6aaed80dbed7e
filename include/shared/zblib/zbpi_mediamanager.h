// ZBPI_MediaManager: the media manager's values (section "MediaManager"): the
// intervals and counts of its recovery and housekeeping work (stuck tapes and
// snapshots, drive cleaning, blind inventory, SCSI-2 reservations, dangling
// arrays, virtual tapes, shared media agents), the switches of its
// administrative threads, and when a magnetic volume was last marked full.
//
// A section-role object: built on the caller's stack over a store of its own,
// asked a few values and dropped. Nothing is kept: every getter reads the
// store. A failed read gives the value's failure value or default and keeps
// the store's failure number (never 0) as the last error, which no later
// success clears. A failure value of -1 is the all-ones number 4294967295.
// One thread at a time per object; a copy reads its own store.
#pragma once

#include <cstdint>
#include <string>

#include "shared/zblib/zbpi_base.h"
#include "shared/zblib/zbpi_pruning.h"

class EvDebug;

class ZBPI_MediaManager {
 public:
  ZBPI_MediaManager() = default;
  // The store keeps `debug` (not owned).
  explicit ZBPI_MediaManager(EvDebug* debug) : store_(debug) {}

  const char* getFocus() const { return store_.getFocus(); }
  // 1, or 0 (nothing changed) for a null or empty text.
  int setFocus(const char* focus) { return store_.setFocus(focus); }
  void setToDefaultFocus() { store_.setToDefaultFocus(); }
  uint32_t getLastError() const { return lastError_.number; }
  std::string getLastErrorMsg() const { return lastError_.text; }

  // -1 when unreadable.
  uint32_t getAutoStuckTapeRecoveryIntervalMin();      // "nAutoStuckTapeRecoveryIntervalMin"
  uint32_t getAutoStuckSnapShotRecoveryIntervalMin();  // "nAutoStuckSnapShotRecoveryIntervalMin"
  uint32_t getBlindInventoryNoOfDrivesToBeUsed();      // "nBlindInventoryNoOfDrivesToBeUsed"
  uint32_t getBlindReserveRetryTime();                 // "nBlindReserveRetryTime"
  uint32_t getDriveCleanIntervalMin();                 // "nDriveCleanIntervalMin"
  uint32_t getMaxAttemptsForDriveRecovery();           // "nMaxAttemptsForDriveRecovery"
  // Writes the interval: the value, or -1.
  uint32_t setAutoStuckTapeRecoveryIntervalMin(uint32_t minutes);

  // 0 when unreadable.
  uint32_t getDanglingArraysCleanupInterval();  // "nMMSMDanglingArraysCleanupInterval"
  uint32_t getVTMaintainanceInterval();         // "nVTMaintainanceIntervalMin"
  uint32_t getLogMemoryForDBInterface();        // "bLogMemoryForDBInterface", as stored
  // 30 when unreadable.
  uint32_t getGRCSharedMAUpdateIntervalMin();  // "nGRCSharedMAUpdateIntervalMin"
  uint32_t getScsi2ReleaseIntervalMin();       // "nReleaseScsi2ReservationsIntervalMin"

  // "nLastMagneticVolumeMarkFullTime", seconds since 1970-01-01 UTC; 0 when
  // unreadable.
  uint32_t getLastMagneticMarkFullTime();
  // Writes the current time there: the time written, or 0.
  uint32_t setMagneticVolumeMarkFullTime();

  // The number `name` of the section; 0 when unreadable. A null name is
  // refused (0x14000003).
  uint32_t getNumber(const char* name);

  // Switches: true when stored non-zero; false when unreadable.
  bool isArrayAutoDeleteAdminThreadDisabled();  // "bArrayDeleteAdminThreadDisabled"
  bool isGRCGetSharedMAAdminThreadDisabled();   // "bGetSharedMAAdminThreadDisabled"
  bool isSnapCleanupAdminThreadDisabled();      // "bSnapCleanupAdminThreadDisabled"
  bool isSnapDeleteAdminThreadDisabled();       // "bSnapDeleteAdminThreadDisabled"
  bool shouldLockDRUMountPathBetweenJobs();     // "bLockDRUMountPathBetweenJobs"

  // Pruning status of hosts and mount paths (ZbMagPrune, zbpi_pruning.h).
  uint32_t getMagPruneHostLastRetry(uint32_t hostId) {
    return magPrune().getMagPruneHostLastRetry(hostId);
  }
  uint32_t getMagPruneHostStatus(uint32_t hostId) {
    return magPrune().getMagPruneHostStatus(hostId);
  }
  uint32_t getMagPruneMountPathLastRetry(uint32_t id) {
    return magPrune().getMagPruneMountPathLastRetry(id);
  }
  uint32_t getMagPruneMountPathStatus(uint32_t id) {
    return magPrune().getMagPruneMountPathStatus(id);
  }
  int setMagPruneHostLastRetry(uint32_t hostId, uint32_t value) {
    return magPrune().setMagPruneHostLastRetry(hostId, value);
  }
  int setMagPruneHostStatus(uint32_t hostId, uint32_t value) {
    return magPrune().setMagPruneHostStatus(hostId, value);
  }
  int setMagPruneMountPathLastRetry(uint32_t id, uint32_t value) {
    return magPrune().setMagPruneMountPathLastRetry(id, value);
  }
  int setMagPruneMountPathStatus(uint32_t id, uint32_t value) {
    return magPrune().setMagPruneMountPathStatus(id, value);
  }

 private:
  ZbRoleReader reader() { return ZbRoleReader(store_, lastError_); }
  ZbMagPrune magPrune() { return ZbMagPrune(store_, lastError_, "MediaManager"); }
  bool checkBooleanValue(const char* name);
  uint32_t setField(const char* name, uint32_t value, uint32_t* cache);

  ZBPlatformInfo store_;
  ZbRoleError lastError_;
};
