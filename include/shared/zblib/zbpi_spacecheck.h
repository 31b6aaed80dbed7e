// ZBPI_SpaceCheck: the machine-maintenance service's settings (section
// "HMachineMaint"): free-space limits and thresholds per kind of folder, the
// switches of what it checks and how it reports, and the maintenance task
// list with each task's switch and timer, the timer tick and the install-files
// validation interval in ticks.
//
// A section-role object: built on the caller's stack over a store of its own,
// asked a few values and dropped. Getters never throw; a failed read gives the
// value's default, and members marked "records" keep the store's failure
// number (never 0) as the last error, which no later success clears. Switches
// are returned as stored. One thread at a time per object; a copy reads its
// own store.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "shared/zblib/zbpi_base.h"

class EvDebug;

class ZBPI_SpaceCheck {
 public:
  ZBPI_SpaceCheck() = default;
  // The store keeps `debug` (not owned).
  explicit ZBPI_SpaceCheck(EvDebug* debug) : store_(debug) {}

  const char* getFocus() const { return store_.getFocus(); }
  // 1, or 0 (nothing changed) for a null or empty text. Caches stay.
  int setFocus(const char* focus) { return store_.setFocus(focus); }
  void setToDefaultFocus() { store_.setToDefaultFocus(); }
  uint32_t getLastError() const { return lastError_.number; }
  std::string getLastErrorMsg() const { return lastError_.text; }

  // Every number below is read at every call and gives its default when
  // unreadable (records).
  // Space limits.
  uint32_t getAgentSpaceMax();        // "nVA_MAX", 0
  uint32_t getAgentSpaceMin();        // "nVA_MIN", 0
  uint32_t getSolmiraSpaceMax();      // "nSOLMIRA_MAX", 0
  uint32_t getSolmiraSpaceMin();      // "nSOLMIRA_MIN", 1024
  uint32_t getSolmiraDBSpaceMax();    // "nSOLMIRADB_MAX", 0
  uint32_t getSolmiraDBSpaceMin();    // "nSOLMIRADB_MIN", 2048
  uint32_t getSolmiraTempSpaceMax();  // "nSOLMIRATEMP_MAX", 0
  uint32_t getSolmiraTempSpaceMin();  // "nSOLMIRATEMP_MIN", 1024
  uint32_t getLogFilesSpaceMax();     // "nLogFiles_MAX", 0
  uint32_t getLogFilesSpaceMin();     // "nLogFiles_MIN", 1024
  uint32_t getSMTPCacheSpaceMax();    // "nSMTP_MAX", 0
  uint32_t getSMTPCacheSpaceMin();    // "nSMTP_MIN", 1024
  uint32_t getSysTempSpaceMax();      // "nSYSTEMP_MAX", 0
  uint32_t getSysTempSpaceMin();      // "nSYSTEMP_MIN", 100
  uint32_t getSysVarSpaceMax();       // "nSYSVAR_MAX", 0
  uint32_t getSysVarSpaceMin();       // "nSYSVAR_MIN", 1024
  // Of section "Machines\<client>"; a client name that is not one safe
  // component is refused (0x14000003) and gives the default without a read.
  uint32_t getJobResultsSpaceMax(const char* client);  // "nJOBRESULTS_MAX", 0
  uint32_t getJobResultsSpaceMin(const char* client);  // "nJOBRESULTS_MIN", 1024
  uint32_t getMinSpaceMBForAnalyticsServer();          // "nANALYTICS_INDEXDIR_MINSPACE_MB", 51200
  uint32_t getMinSpaceMBForCIServer();                 // "nCI_INSTALLDIR_MINSPACE_MB", 10240
  uint32_t getMinSpaceMBForObjectServerCache();        // "nOBJSRV_CACHEDIR_MINSPACE_MB", 10240

  // Thresholds in percent.
  uint32_t getSpaceThresholdPercentForAllVolumes();         // 80
  uint32_t getSpaceThresholdPercentForAnalyticsServer();    // 80
  uint32_t getSpaceThresholdPercentForCIServer();           // 80
  uint32_t getSpaceThresholdPercentForDCVolumes();          // 90
  uint32_t getSpaceThresholdPercentForObjectServerCache();  // 70
  unsigned int getMinFreeSpacePercentage();                 // 0
  unsigned int getMinFreeSpacePercentageForSmtpCacheDir();  // 50

  // Switches and counts.
  uint32_t getCheckForDataClassification();  // "bCHECK_DC", 1
  uint32_t getCheckSolmira();                // "bCHECK_SOLMIRA", 1
  uint32_t getCheckIndexCache();             // "bCHECK_INDEXCACHE", 0
  uint32_t getCheckNonZembrikDirectories();  // "bCHECK_NONZBDIR", 1
  uint32_t getCheckSystem();                 // "bCHECK_SYSTEM", 1
  uint32_t shouldCheckAllVolumes();          // "bCHECK_ALLVOLS", 1
  uint32_t getEnableLogging();               // "bENABLE_LOG", 0
  uint32_t getUseAlerts();                   // "bALERT_ON_LOW_SPACE", 1
  uint32_t getUseEvents();                   // "bUSE_EVENTS", 1
  uint32_t shouldSyncADGUIDsOnlyOnce();      // "bSYNC_ADGUID_STARTUP", 0
  uint32_t shouldSyncADGroupGUIDs();         // "bCHECK_ADGROUPGUIDS", 1
  uint32_t shouldSyncADUserGUIDs();          // "bCHECK_ADGUIDS", 1
  uint32_t getNumOfDM2CachedFilesToPrune();  // 100
  uint32_t getSpaceCheckIntervalMinutes();   // "nMACHINE_MAINT_INTERVAL_MINUTES", 1440
  unsigned int getMailServerRole();          // "VeloAgent"/"nMailServerRole", 0

  // "VeloAgent"/"strSmtpMailboxPath"; empty when unreadable (records).
  std::string getSmtpCachePath();
  // "Zbd"/"HandCopiedBinaries"; empty when unreadable; records nothing.
  std::string getHandCopiedBinariesList();

  // "nDEBUG", kept while non-zero unless `refresh`; -1 when unreadable
  // (records, and read again next time).
  uint32_t getDebugLevel(bool refresh = false);
  // Writes "nDEBUG" and keeps it: the level, or 0 (records).
  uint32_t setDebugLevel(uint32_t level);

  // Appends the task names in their order after what `tasks` holds;
  // "InstallFilesValidation" only when "Zbd"/"bInstallFileValidationDisable"
  // reads 0. Always true.
  bool getAllTasks(std::list<std::string>& tasks);
  // "nEnabled_<task>" non-zero; true when unreadable (a task without a switch
  // is enabled; records the number and text).
  bool isTaskEnable(const std::string& task);
  // "nTimer_<task>"; when unreadable or 0 the task's default (20 for
  // "CleanupIdleEventConnections", 240 for "CheckForRansomware", else 1440),
  // recording the number and text.
  uint32_t getTaskTimer(const std::string& task);
  // "nTimerDelta", the timer tick; 60 when unreadable or 0 (records the
  // number and text). Never 0.
  uint32_t getSpaceCheckTimerDetla();
  // The ticks between two install-files validations: "Zbd"/
  // "nInstallFileValidationIntervalAgg" (1800) when `aggressive`, else
  // "nInstallFileValidationInterval" (86400), raised to one tick when stored
  // below it, over the tick. At least 1.
  uint32_t getInstallFilesValidationInterval(bool aggressive);

 private:
  ZbRoleReader reader() { return ZbRoleReader(store_, lastError_); }
  uint32_t jobResults(const ZbRoleSetting& row, const char* client);
  // A number whose 0 is no answer: the stored value, else `fallback` with the
  // store's failure number and text recorded.
  uint32_t nonZero(const ZbRoleSetting& row, uint32_t fallback);

  ZBPlatformInfo store_;
  ZbRoleError lastError_;
  uint32_t debugLevel_ = 0;
};
