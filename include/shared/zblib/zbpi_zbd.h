// ZBPI_Zbd and ZBPI_ResourceManager: the service daemon's values (section
// "Zbd": message-handler threads and intervals, the socket receive time-out,
// the index debug level, the SQL switch, any named number) and the resource
// manager's switches and intervals (section "ResourceManager").
//
// Section-role objects: built on the caller's stack over a store of their own,
// asked a few values and dropped. Getters never throw; a failed read gives the
// value's default or failure value, and members marked "records" keep the
// store's failure number (never 0) as the last error, which no later success
// clears. A failure value of -1 is the all-ones number 4294967295. One thread
// at a time per object; a copy reads its own store.
#pragma once

#include <cstdint>
#include <string>

#include "shared/zblib/zbpi_base.h"

class EvDebug;

class ZBPI_Zbd {
 public:
  ZBPI_Zbd() = default;
  // The store keeps `debug` (not owned).
  explicit ZBPI_Zbd(EvDebug* debug) : store_(debug) {}

  const char* getFocus() const { return store_.getFocus(); }
  // 1, or 0 (nothing changed) for a null or empty text. Caches stay.
  int setFocus(const char* focus) { return store_.setFocus(focus); }
  void setToDefaultFocus() { store_.setToDefaultFocus(); }
  uint32_t getLastError() const { return lastError_.number; }
  std::string getLastErrorMsg() const { return lastError_.text; }

  // Message-handler sizing and timing, read at every call; the default when
  // unreadable (records).
  uint32_t getZBDMessageHandlerStatsDisplayIntervalMinutes();  // 10
  uint32_t getZBDMessageHandlerThreadTimeoutMinutes();         // 2
  uint32_t getInitialZBDMessageHandlerThreads();               // 2
  uint32_t getMinZBDMessageHandlerThreads();                   // 2
  uint32_t getMaxZBDMessageHandlerThreads();                   // 150
  // "nZBDMessageHandlerSockRecvIntervalSeconds" (5 when unreadable, records)
  // in milliseconds; a number of seconds too large for 32 bits of
  // milliseconds gives 4294967295, never a short time-out.
  uint32_t getZBDRecvTimeOut();

  // "nINDEXDEBUG" (1) and "nSQL" (0), kept while non-zero unless `refresh`.
  uint32_t getIndexDebug(bool refresh = false);
  uint32_t getSql(bool refresh = false);
  // Writes "nSQL" and keeps it: the value, or 0 (records) with the kept value
  // as it was.
  uint32_t setSql(uint32_t sql);

  // The number `name` of section "Zbd" into `*value`: 1, or 0 with `*value`
  // unchanged (records). A null name or output is refused (0x14000003).
  int getZbdVkeyValue(const char* name, uint32_t* value);

 private:
  ZbRoleReader reader() { return ZbRoleReader(store_, lastError_); }

  ZBPlatformInfo store_;
  ZbRoleError lastError_;
  uint32_t indexDebug_ = 0;
  uint32_t sql_ = 0;
};

class ZBPI_ResourceManager {
 public:
  ZBPI_ResourceManager() = default;
  // The store keeps `debug` (not owned).
  explicit ZBPI_ResourceManager(EvDebug* debug) : store_(debug) {}

  const char* getFocus() const { return store_.getFocus(); }
  int setFocus(const char* focus) { return store_.setFocus(focus); }
  void setToDefaultFocus() { store_.setToDefaultFocus(); }
  uint32_t getLastError() const { return lastError_.number; }
  std::string getLastErrorMsg() const { return lastError_.text; }

  // Intervals read at every call; -1 when unreadable (records).
  uint32_t getInterruptDelayInterval();      // "nInterruptDelayInterval"
  uint32_t getResourceReleaseIntervalMin();  // "nResourceReleaseIntervalMin"
  // Writes the interval: the value, or -1 (records).
  uint32_t setResourceReleaseIntervalMin(uint32_t minutes);

  // Switches: true when stored non-zero; false when unreadable (records).
  bool isBackupCachingDisabled();       // "bDisableBackupCaching"
  bool isRestoreCachingDisabled();      // "bDisableRestoreCaching"
  bool isForcedMultiplexingEnabled();   // "bForceMultiplex"
  bool isIgnoreAuxCopyVersionCheck();   // "bIgnoreAuxCopyVersionCheck"
  bool isIgnoreBackupVersionCheck();    // "bIgnoreBackupVersionCheck"
  bool isIgnoreRestoreVersionCheck();   // "bIgnoreRestoreVersionCheck"
  bool isTurnOffBestcaseReservation();  // "bTurnOffBestcaseReservation"

 private:
  ZbRoleReader reader() { return ZbRoleReader(store_, lastError_); }
  bool checkBooleanValue(const char* name);

  ZBPlatformInfo store_;
  ZbRoleError lastError_;
};
