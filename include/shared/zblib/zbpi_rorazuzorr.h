// ZBPI_RoraZuzorr: the management server's own settings (platform type 1),
// almost all of section "RoraZuzor": scheduler tuning, alert switches, the
// event manager's socket address, the ToviCell id, staging and attachment
// folders, the connectivity flag laptop clients report, and a few folders and
// aliases kept elsewhere.
//
// Guarded members first check that the machine is a management server and
// answer their failure value without reading when it is not (last error
// 0x1400000b, or the base's). Every failed store call copies the store's last
// error number into the object (and its text where said). Texts returned
// point into the object, except getTSSockAddr's, which lives in a buffer of
// the calling thread until that thread's next getTSSockAddr. Setters never
// change a cache. An object belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "shared/zblib/zbpi_base.h"

class ZBPI_RoraZuzorr : public ZBPI_PlatformBase {
 public:
  ZBPI_RoraZuzorr() : ZBPI_PlatformBase(ZBPI_PLATFORM_RORAZUZORR) {}
  explicit ZBPI_RoraZuzorr(EvDebug* debug) : ZBPI_PlatformBase(ZBPI_PLATFORM_RORAZUZORR, debug) {}

  // Alerts. Guarded; 0 (or null) when unreadable.
  // "dAlertAttachmentPath" (at most 1023 characters), read at every call.
  char* getAlertAttachmentPath();
  uint32_t getAlertDetectorHeartBeat();
  uint32_t getBlockAlerts();
  uint32_t getSkipSynthFullAnomalyAlert();
  uint32_t getTraceAlerts();
  // "nStaleCredsCheckHeartBeat" and "nStaleCredsCheckMaxCount": -1 when not a
  // management server or unreadable.
  int32_t getStaleCredsCheckHeartBeat();
  int32_t getStaleCredsCheckMaxCount();

  // Not guarded: "dIncludeAgedData" (0 when unreadable).
  int getArMgrIncludeAgedData();

  // "bTSConnectivityAvailable": `status` changes only on success (a failure
  // copies the store's number and text). Not guarded.
  bool getTSConnectivityStatus(int& status);
  bool setTSConnectivityStatus(int status);

  // "sEVMGRSADSOCKADDR" (at most 63 characters) into a buffer of the calling
  // thread; null when unreadable. The setter refuses null (0x14000003).
  const char* getTSSockAddr();
  bool setTSSockAddr(const char* address);

  // "nTOVICELLID", "nDebrecatedZBClientNetHostName", "nIFindAcceptTimeoutTime",
  // "nRestrictedViewEnabled": not guarded; 0 when unreadable.
  uint32_t getToviCellId();
  bool setToviCellId(uint32_t id);
  uint32_t getDebrecatedZBClientNetHostName();
  uint32_t getIFindAcceptTimeout();
  bool setIFindAcceptTimeout(uint32_t timeout);
  uint32_t getRestrictedViewEnabled();
  bool setRestrictedViewEnabled(uint32_t enabled);

  // "sCslRelConf" (at most 1023 characters), kept after the first success;
  // guarded. The setter writes `text` and returns it (null on failure or for
  // a null text); the kept text stays as it was.
  char* getCslRelConf();
  const char* setCslRelConf(const char* text);

  // Guarded and kept after the first success: "ERStagingDirectory" (at most
  // 1023 characters), "InvalidERDestinationAllowed" (at most 256) and
  // "Solmira ToviCell Console"/"sSolmiraAlias" (at most 257).
  const char* getERStagingDirectory();
  const char* getInvalidERDestinationKey();
  const char* getSolmiraAlias();

  // "Machines\<client>"/"dFSINDEXCACHE", a folder read at every call;
  // guarded; null when unreadable or when the client name is not one safe
  // name (0x14000003, nothing read).
  const char* getIndexCacheDirectory(const char* clientName);

  // The documentation product's "sHovarinHelpWebAlias" (at most 257
  // characters) from "SOFTWARE\Zembrik Systems\Docsmere\Platform
  // Information\11.0.0\Install", through the store and then the key itself;
  // null when it cannot be read: the last error is then the failed open's
  // number and text, -3 for a missing value, or -1.
  char* getHovarinHelpWebAlias();

  // Scheduler and sign-on numbers; guarded; 0 when unreadable.
  uint32_t getUseCommonSSOlogin();
  uint32_t getschedDebug();
  uint32_t getschedDeleteDelay();
  uint32_t getschedLatency();
  uint32_t getschedWindow();

 private:
  // A guarded number: `whenNotServer` without reading on another machine.
  uint32_t guardedNumber(const ZbRoleSetting& row, uint32_t whenNotServer);
  const char* guardedText(const ZbRoleSetting& row, uint32_t length, std::string& cache);

  std::string cslRelConf_;
  std::string invalidDestinationKey_;
  std::string stagingDirectory_;
  std::string alertAttachmentPath_;
  std::string solmiraAlias_;
  std::string helpAlias_;
  std::string indexCacheDirectory_;
};
