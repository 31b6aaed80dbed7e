// ZBPI_DuderOzido: the media agent's settings (platform type 2): data-mover
// and tape switches of section "DuderOzido", the media agent's role bits and,
// per client machine ("Machines\<client>"), the index cache folders and the
// indexing account. ZBPI_NDMPAPI adds the NDMP tuning of section "NDMP_API".
// Neither class checks the machine's platform type.
//
// Members with a `refresh` flag keep their number: without refresh they
// answer what they hold (0 until read), with refresh they read it again.
// Every failed store call copies the store's last error number into the
// object (and its text where said). The per-client members take a client
// name that must be one safe name (no "\" or "/", not empty, "." or "..");
// anything else is refused with their failure value and 0x14000003 before
// the store is touched. Their failure status never reads as success: it is
// the store's register error, or -1. An object belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "shared/zblib/zbpi_base.h"

class ZBPI_DuderOzido : public ZBPI_PlatformBase {
 public:
  ZBPI_DuderOzido() : ZBPI_PlatformBase(ZBPI_PLATFORM_DUDEROZIDO) {}
  explicit ZBPI_DuderOzido(EvDebug* debug) : ZBPI_PlatformBase(ZBPI_PLATFORM_DUDEROZIDO, debug) {}

  // Kept numbers; the failure result is in brackets (the kept number becomes
  // 0, or 120 for the close-chunk time-out).
  uint32_t IsFileMarkCachingDisabled(bool refresh);  // "SolmiraFileMarkCaching" [0]
  uint32_t getCloseChunkTimeout(bool refresh);       // "nCloseChunkTimeoutSeconds" [120]
  uint32_t getDMMaxMountRetry(bool refresh);         // "DataMoverMaxMountRetryValue" [0xFFFFFFFF]
  uint32_t getDMMaxRetrySleepTime(bool refresh);  // "DataMoverMaxMountRetrySleepTime" [0xFFFFFFFF]
  uint32_t getDoNotCheckForEndofTapeAfterSeek(
      bool refresh);                                 // "DoNotCheckForEndOfTapeAfterSeek" [0]
  uint32_t getSolmiraCalculatedSpace(bool refresh);  // "SolmiraCalculatedSpace" [0]
  // "nZBMAResyncTime": also read without refresh while it holds 0. [0]
  uint32_t getZBMAResyncTime(bool refresh);
  // "UpdateJobManagerIntervalInSeconds", read at every call. [0]
  uint32_t getJobMgrUpdataTimeInterval(bool refresh);

  // "DoNotCheckICLValidility": 1 when not 0, else 0; -1 when unreadable.
  int32_t IsICLCheckingDisabled();

  // "nRolesBitMask": `enabled` is whether `roles` shares a bit with it; the
  // outputs change only on success (failures copy the number and text).
  bool areRolesEnabledOnMA(int roles, bool& enabled);
  bool getDuderOzidoRoles(int& roles);
  bool setDuderOzidoRoles(int roles);

  // True when the value can be read, whatever it holds.
  bool getDMCloseChunkImmediately();  // "DataMoverCloseChunkImmediately"
  bool getDMDoNotWriteToMedia();      // "DataMoverDoNotWriteToMedia"
  bool getDisableTapeAlert();         // "DisableTapeAlert"
  bool getDoNotFailCleaningReq();     // "DoNotFailCleaningReq"
  bool getSyncWriteFileMark();        // "SyncWriteFileMark"

  // Numbers read at every call; the failure result in brackets.
  uint32_t getDMMaxReadRetry();                // "DataMoverMaxReadRetryValue" [0]
  uint32_t getDMWaitTimeBeforeChunkClose();    // "DataMoverWaitTimeBeforeChunkCloseInSec" [0]
  int32_t getDataPathUpdateIntervalMinutes();  // "DataPathUpdateIntervalMinutes" [-1]
  int32_t getICLCheckIntervalInMinutes();      // "ICLCheckIntervalMinutes" [-1]
  int32_t getSCSIUpdateIntervalSeconds();      // "ScsiUpdateIntervalSec" [-1]
  int getStandaloneMountThreshold();           // "StandAloneMountThreshold" [-1]

  // "dRUNDRIVEPREPOSTCMD", kept after the first success; null when
  // unreadable (number and text copied).
  const char* getPrePostDriveCommandFileName();
  // "DuderOzido"/"dCONFIGDIR".
  const char* getConfigDirectory() { return getConfigDirectoryBase(); }

  // The folder `valueName` of the client's section (at most 1024 characters)
  // into `folder`; its text, or null (number and text copied).
  const char* getIndexCacheDirectory(const char* clientName, const char* valueName,
                                     std::string& folder);
  // "dFSINDEXCACHE", read at every call into the object.
  const char* getIndexCacheDirectory(const char* clientName);
  // The same into `buffer`: 1, or 0 with an empty text when unknown or it
  // does not fit `size` (size 0 or a null buffer: 0, nothing written).
  int getIndexCacheDirectory(const char* clientName, char* buffer, uint32_t size);
  // "INDEXLOGSCACHE", else "dFSINDEXCACHE"; true when either is read.
  bool getIndexLogsCacheDirectory(const char* clientName, std::string& folder);
  // Writes the text `valueName` of the client's section: 0, -1 for a null or
  // unsafe argument, else the failure status.
  int32_t setIndexCacheDirectory(const char* clientName, const char* valueName, const char* folder);
  int32_t setIndexLogsCacheDirectory(const char* clientName, const std::string& folder);

  // "sINDEXINGUSER" and "sINDEXINGPASSWORD" of the client's section into
  // `buffer` of `size` bytes: 0, -1 for a null or unsafe argument or size 0,
  // else the failure status. The password value holds a stored (encrypted)
  // form that passes through unchanged.
  int32_t getIndexingUserName(const char* clientName, char* buffer, int size);
  int32_t getIndexingUserPwd(const char* clientName, char* buffer, int size);
  int32_t setIndexingUserName(const char* clientName, char* name);
  int32_t setIndexingUserPwd(const char* clientName, char* password);

 private:
  int32_t readClientText(const char* clientName, const char* valueName, char* buffer, int size);
  int32_t writeClientText(const char* clientName, const char* valueName, const char* text);
  // Records the failure status of the last store call and returns it.
  int32_t failed();

  std::string indexCacheDirectory_;
  uint32_t endOfTapeCheck_ = 0;
  uint32_t calculatedSpace_ = 0;
  uint32_t fileMarkCaching_ = 0;
  uint32_t mountRetry_ = 0;
  uint32_t retrySleep_ = 0;
  std::string driveCommandFile_;
  uint32_t resyncTime_ = 0;
  uint32_t closeChunkTimeout_ = 0;
};

// Section "NDMP_API": each value read at every call; a getter gives 0 when
// unreadable and records nothing; a setter returns the value written, or 0
// with the store's number copied.
class ZBPI_NDMPAPI : public ZBPI_DuderOzido {
 public:
  ZBPI_NDMPAPI() = default;
  explicit ZBPI_NDMPAPI(EvDebug* debug) : ZBPI_DuderOzido(debug) {}

  uint32_t getNDMPDataTaskTerminationTimeOut();  // "nDATATASKTERMINATIONTIMEOUT"
  uint32_t setNDMPDataTaskTerminationTimeOut(uint32_t value);
  uint32_t getNDMPLogSeverity();  // "nLOGSEVERITY"
  uint32_t setNDMPLogSeverity(uint32_t value);
  uint32_t getNDMPReadSocketTimeOut();  // "nREADSOCKETTIMEOUT"
  uint32_t setNDMPReadSocketTimeOut(uint32_t value);
  uint32_t getNDMPSessionTimeOut();  // "nNDMPSESSIONTIMEOUT"
  uint32_t setNDMPSessionTimeOut(uint32_t value);
  uint32_t getNDMPTraceComponents();  // "nTRACECOMPONENTS"
  uint32_t setNDMPTraceComponents(uint32_t value);
  uint32_t getNDMPTraceDetail();  // "nTRACEDETAIL"
  uint32_t setNDMPTraceDetail(uint32_t value);
};
