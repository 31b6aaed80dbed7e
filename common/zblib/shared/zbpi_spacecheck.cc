/*
 * Supplies the limits, switches and timers that steer disk space checks and other maintenance
 * tasks. Most getters pass one constexpr row to reader() and return the number unchanged, so the
 * defaults live in the table and not in the methods. Job result limits are read per client, from a
 * section built out of the client's name. The task methods work together: getAllTasks gives the
 * names, isTaskEnable and getTaskTimer build value names from them, and
 * getInstallFilesValidationInterval turns an interval into a count of timer ticks.
 */
#include "shared/zblib/zbpi_spacecheck.h"

#include <algorithm>
#include <cstdint>

namespace {

constexpr const char* kSection = "HMachineMaint";
constexpr const char* kZbd = "Zbd";
constexpr const char* kVeloAgent = "VeloAgent";

// The fallback has no default argument, so each row has to state its own. Section comes last
// because few rows leave HMachineMaint; those that do must spell out the record as well.
constexpr ZbRoleSetting Value(const char* name, uint32_t fallback,
                              ZbRoleRecord record = ZbRoleRecord::kNumber,
                              const char* section = kSection) {
  return ZbRoleSetting{.section = section,
                       .name = name,
                       .kind = ZbRoleKind::kNumber,
                       .fallback = fallback,
                       .record = record};
}
constexpr ZbRoleSetting Text(const char* section, const char* name, ZbRoleRecord record) {
  return ZbRoleSetting{
      .section = section, .name = name, .kind = ZbRoleKind::kText, .record = record};
}

constexpr ZbRoleSetting kAgentMax = Value("nVA_MAX", 0);
constexpr ZbRoleSetting kAgentMin = Value("nVA_MIN", 0);
constexpr ZbRoleSetting kSolmiraMax = Value("nSOLMIRA_MAX", 0);
constexpr ZbRoleSetting kSolmiraMin = Value("nSOLMIRA_MIN", 1024);
constexpr ZbRoleSetting kSolmiraDBMax = Value("nSOLMIRADB_MAX", 0);
constexpr ZbRoleSetting kSolmiraDBMin = Value("nSOLMIRADB_MIN", 2048);
constexpr ZbRoleSetting kSolmiraTempMax = Value("nSOLMIRATEMP_MAX", 0);
constexpr ZbRoleSetting kSolmiraTempMin = Value("nSOLMIRATEMP_MIN", 1024);
constexpr ZbRoleSetting kLogFilesMax = Value("nLogFiles_MAX", 0);
constexpr ZbRoleSetting kLogFilesMin = Value("nLogFiles_MIN", 1024);
constexpr ZbRoleSetting kSMTPMax = Value("nSMTP_MAX", 0);
constexpr ZbRoleSetting kSMTPMin = Value("nSMTP_MIN", 1024);
constexpr ZbRoleSetting kSysTempMax = Value("nSYSTEMP_MAX", 0);
constexpr ZbRoleSetting kSysTempMin = Value("nSYSTEMP_MIN", 100);
constexpr ZbRoleSetting kSysVarMax = Value("nSYSVAR_MAX", 0);
constexpr ZbRoleSetting kSysVarMin = Value("nSYSVAR_MIN", 1024);
// The section set by Value is only a placeholder for this row and the next: jobResults replaces it
// with the client's own section through In().
constexpr ZbRoleSetting kJobResultsMax = Value("nJOBRESULTS_MAX", 0);  // per client
constexpr ZbRoleSetting kJobResultsMin = Value("nJOBRESULTS_MIN", 1024);
constexpr ZbRoleSetting kAnalyticsMinSpace = Value("nANALYTICS_INDEXDIR_MINSPACE_MB", 51200);
constexpr ZbRoleSetting kCIMinSpace = Value("nCI_INSTALLDIR_MINSPACE_MB", 10240);
constexpr ZbRoleSetting kObjectCacheMinSpace = Value("nOBJSRV_CACHEDIR_MINSPACE_MB", 10240);

constexpr ZbRoleSetting kAllVolumesThreshold = Value("nCDR_ALLVOLS_THRESHOLD_PERC", 80);
constexpr ZbRoleSetting kAnalyticsThreshold = Value("nANALYTICS_INDEXDIR_THRESHOLD_PERC", 80);
constexpr ZbRoleSetting kCIThreshold = Value("nCI_INSTALLDIR_THRESHOLD_PERC", 80);
constexpr ZbRoleSetting kDCThreshold = Value("nDC_THRESHOLD_PERC", 90);
constexpr ZbRoleSetting kObjectCacheThreshold = Value("nOBJSRV_CACHEDIR_THRESHOLD_PERC", 70);
constexpr ZbRoleSetting kMinFreeSpace = Value("nMinFreeSpacePercentage", 0);
constexpr ZbRoleSetting kMinFreeSpaceSmtp = Value("nMinFreeSpacePercentageForSmtpCacheDir", 50);

constexpr ZbRoleSetting kCheckDC = Value("bCHECK_DC", 1);
constexpr ZbRoleSetting kCheckSolmira = Value("bCHECK_SOLMIRA", 1);
constexpr ZbRoleSetting kCheckIndexCache = Value("bCHECK_INDEXCACHE", 0);
constexpr ZbRoleSetting kCheckNonZBDir = Value("bCHECK_NONZBDIR", 1);
constexpr ZbRoleSetting kCheckSystem = Value("bCHECK_SYSTEM", 1);
constexpr ZbRoleSetting kCheckAllVolumes = Value("bCHECK_ALLVOLS", 1);
constexpr ZbRoleSetting kEnableLog = Value("bENABLE_LOG", 0);
constexpr ZbRoleSetting kAlertOnLowSpace = Value("bALERT_ON_LOW_SPACE", 1);
constexpr ZbRoleSetting kUseEvents = Value("bUSE_EVENTS", 1);
constexpr ZbRoleSetting kSyncADGUIDOnce = Value("bSYNC_ADGUID_STARTUP", 0);
constexpr ZbRoleSetting kSyncADGroupGUIDs = Value("bCHECK_ADGROUPGUIDS", 1);
constexpr ZbRoleSetting kSyncADUserGUIDs = Value("bCHECK_ADGUIDS", 1);
constexpr ZbRoleSetting kCachedFilesToPrune = Value("nCI_WEBSERVER_CACHE_NUM_FILES_TO_PRUNE", 100);
constexpr ZbRoleSetting kSpaceCheckInterval = Value("nMACHINE_MAINT_INTERVAL_MINUTES", 1440);
constexpr ZbRoleSetting kMailServerRole =
    Value("nMailServerRole", 0, ZbRoleRecord::kNumber, kVeloAgent);

constexpr ZbRoleSetting kSmtpCachePath =
    Text(kVeloAgent, "strSmtpMailboxPath", ZbRoleRecord::kNumber);
constexpr ZbRoleSetting kHandCopiedBinaries =
    Text(kZbd, "HandCopiedBinaries", ZbRoleRecord::kNothing);

// UINT32_MAX stands for no level, which keeps a stored 0 distinct from a missing value.
constexpr ZbRoleSetting kDebugLevel = Value("nDEBUG", UINT32_MAX);

// The fallback of 1 means disabled, so file validation has to be switched on by storing 0.
// getAllTasks depends on this.
constexpr ZbRoleSetting kValidationDisabled =
    Value("bInstallFileValidationDisable", 1, ZbRoleRecord::kNothing, kZbd);
constexpr ZbRoleSetting kValidationInterval =
    Value("nInstallFileValidationInterval", 86400, ZbRoleRecord::kNumber, kZbd);
constexpr ZbRoleSetting kValidationIntervalAggressive =
    Value("nInstallFileValidationIntervalAgg", 1800, ZbRoleRecord::kNumber, kZbd);
// Task switches and timers, named per task; their failures are recorded by
// nonZero and isTaskEnable with the store's text.
constexpr ZbRoleSetting kTaskValue = Value(nullptr, 0, ZbRoleRecord::kNothing);
// Used through nonZero, which does its own recording; a record on the row would report one failure
// twice.
constexpr ZbRoleSetting kTimerDelta = Value("nTimerDelta", 60, ZbRoleRecord::kNothing);

// These names are also parts of stored value names, since isTaskEnable and getTaskTimer put a
// prefix before them. Renaming one cuts the task off from its stored settings.
constexpr const char* kTasksBefore[] = {"DirSpaceCheck", "AllVolCDRSpaceCheck",
                                        "SystemDirSpaceCheck", "ValidateCDRRP",
                                        "NonZBDirSpaceCheck"};
constexpr const char* kValidationTask = "InstallFilesValidation";
constexpr const char* kTasksAfter[] = {"UpdateSkewTime", "CleanupIdleEventConnections",
                                       "CheckForRansomware", "CheckForVolumeInformation"};

// Matches the exact task name, so a new or misspelt name gets 1440. The numbers must stay above 0,
// because nonZero returns them unchecked.
uint32_t DefaultTimer(const std::string& task) {
  if (task == "CleanupIdleEventConnections") return 20;
  if (task == "CheckForRansomware") return 240;
  return 1440;
}

}  // namespace

// The space limits come in pairs with separate fallbacks, and nothing here compares them. With
// neither stored, the agent pair has 0 for both, while the Solmira pair has a maximum of 0 and a
// minimum of 1024, so a caller must not assume that the maximum is the larger.
uint32_t ZBPI_SpaceCheck::getAgentSpaceMax() { return reader().Number(kAgentMax); }
uint32_t ZBPI_SpaceCheck::getAgentSpaceMin() { return reader().Number(kAgentMin); }
uint32_t ZBPI_SpaceCheck::getSolmiraSpaceMax() { return reader().Number(kSolmiraMax); }
uint32_t ZBPI_SpaceCheck::getSolmiraSpaceMin() { return reader().Number(kSolmiraMin); }
uint32_t ZBPI_SpaceCheck::getSolmiraDBSpaceMax() { return reader().Number(kSolmiraDBMax); }
uint32_t ZBPI_SpaceCheck::getSolmiraDBSpaceMin() { return reader().Number(kSolmiraDBMin); }
uint32_t ZBPI_SpaceCheck::getSolmiraTempSpaceMax() { return reader().Number(kSolmiraTempMax); }
uint32_t ZBPI_SpaceCheck::getSolmiraTempSpaceMin() { return reader().Number(kSolmiraTempMin); }
uint32_t ZBPI_SpaceCheck::getLogFilesSpaceMax() { return reader().Number(kLogFilesMax); }
uint32_t ZBPI_SpaceCheck::getLogFilesSpaceMin() { return reader().Number(kLogFilesMin); }
uint32_t ZBPI_SpaceCheck::getSMTPCacheSpaceMax() { return reader().Number(kSMTPMax); }
uint32_t ZBPI_SpaceCheck::getSMTPCacheSpaceMin() { return reader().Number(kSMTPMin); }
uint32_t ZBPI_SpaceCheck::getSysTempSpaceMax() { return reader().Number(kSysTempMax); }
uint32_t ZBPI_SpaceCheck::getSysTempSpaceMin() { return reader().Number(kSysTempMin); }
uint32_t ZBPI_SpaceCheck::getSysVarSpaceMax() { return reader().Number(kSysVarMax); }
uint32_t ZBPI_SpaceCheck::getSysVarSpaceMin() { return reader().Number(kSysVarMin); }

// A refused name yields the row's fallback without a read, 0 for the maximum and 1024 for the
// minimum, so the caller cannot tell it from an unset value by the number alone.
uint32_t ZBPI_SpaceCheck::jobResults(const ZbRoleSetting& row, const char* client) {
  // The client names a key: one safe component only.
  if (!reader().SafeName(client)) return row.fallback;
  // Has to stay a named local: In() receives its raw pointer, which must be valid until Number()
  // has finished.
  const std::string section = ZBPlatformInfo::getSectionName("Machines", client);
  return reader().Number(row.In(section.c_str()));
}
uint32_t ZBPI_SpaceCheck::getJobResultsSpaceMax(const char* client) {
  return jobResults(kJobResultsMax, client);
}
uint32_t ZBPI_SpaceCheck::getJobResultsSpaceMin(const char* client) {
  return jobResults(kJobResultsMin, client);
}
uint32_t ZBPI_SpaceCheck::getMinSpaceMBForAnalyticsServer() {
  return reader().Number(kAnalyticsMinSpace);
}
uint32_t ZBPI_SpaceCheck::getMinSpaceMBForCIServer() { return reader().Number(kCIMinSpace); }
uint32_t ZBPI_SpaceCheck::getMinSpaceMBForObjectServerCache() {
  return reader().Number(kObjectCacheMinSpace);
}

// The percentage getters return what the reader gives. Their rows state no range, unlike the retry
// rows of the session settings, so a caller that needs 0 to 100 has to check for itself.
uint32_t ZBPI_SpaceCheck::getSpaceThresholdPercentForAllVolumes() {
  return reader().Number(kAllVolumesThreshold);
}
uint32_t ZBPI_SpaceCheck::getSpaceThresholdPercentForAnalyticsServer() {
  return reader().Number(kAnalyticsThreshold);
}
uint32_t ZBPI_SpaceCheck::getSpaceThresholdPercentForCIServer() {
  return reader().Number(kCIThreshold);
}
uint32_t ZBPI_SpaceCheck::getSpaceThresholdPercentForDCVolumes() {
  return reader().Number(kDCThreshold);
}
uint32_t ZBPI_SpaceCheck::getSpaceThresholdPercentForObjectServerCache() {
  return reader().Number(kObjectCacheThreshold);
}
unsigned int ZBPI_SpaceCheck::getMinFreeSpacePercentage() { return reader().Number(kMinFreeSpace); }
unsigned int ZBPI_SpaceCheck::getMinFreeSpacePercentageForSmtpCacheDir() {
  return reader().Number(kMinFreeSpaceSmtp);
}

// These switches come back as the number read, not reduced to 0 or 1, so callers should test for
// non-zero and not compare with 1.
uint32_t ZBPI_SpaceCheck::getCheckForDataClassification() { return reader().Number(kCheckDC); }
uint32_t ZBPI_SpaceCheck::getCheckSolmira() { return reader().Number(kCheckSolmira); }
uint32_t ZBPI_SpaceCheck::getCheckIndexCache() { return reader().Number(kCheckIndexCache); }
uint32_t ZBPI_SpaceCheck::getCheckNonZembrikDirectories() {
  return reader().Number(kCheckNonZBDir);
}
uint32_t ZBPI_SpaceCheck::getCheckSystem() { return reader().Number(kCheckSystem); }
uint32_t ZBPI_SpaceCheck::shouldCheckAllVolumes() { return reader().Number(kCheckAllVolumes); }
uint32_t ZBPI_SpaceCheck::getEnableLogging() { return reader().Number(kEnableLog); }
uint32_t ZBPI_SpaceCheck::getUseAlerts() { return reader().Number(kAlertOnLowSpace); }
uint32_t ZBPI_SpaceCheck::getUseEvents() { return reader().Number(kUseEvents); }
uint32_t ZBPI_SpaceCheck::shouldSyncADGUIDsOnlyOnce() { return reader().Number(kSyncADGUIDOnce); }
uint32_t ZBPI_SpaceCheck::shouldSyncADGroupGUIDs() { return reader().Number(kSyncADGroupGUIDs); }
uint32_t ZBPI_SpaceCheck::shouldSyncADUserGUIDs() { return reader().Number(kSyncADUserGUIDs); }
uint32_t ZBPI_SpaceCheck::getNumOfDM2CachedFilesToPrune() {
  return reader().Number(kCachedFilesToPrune);
}
uint32_t ZBPI_SpaceCheck::getSpaceCheckIntervalMinutes() {
  return reader().Number(kSpaceCheckInterval);
}
unsigned int ZBPI_SpaceCheck::getMailServerRole() { return reader().Number(kMailServerRole); }

// Returns a string by value, so the result does not depend on this object or on later calls. An
// empty string covers both a failed read and an empty setting.
std::string ZBPI_SpaceCheck::getSmtpCachePath() {
  std::string path;
  if (reader().Fresh(kSmtpCachePath, path) == nullptr) path.clear();
  return path;
}
std::string ZBPI_SpaceCheck::getHandCopiedBinariesList() {
  std::string list;
  // Clearing on failure makes sure that nothing the reader may have put in the string is taken for
  // a list.
  if (reader().Fresh(kHandCopiedBinaries, list) == nullptr) list.clear();
  return list;
}

uint32_t ZBPI_SpaceCheck::getDebugLevel(bool refresh) {
  return reader().CachedOrFail(kDebugLevel, debugLevel_, refresh);
}
// Passes the same member as getDebugLevel, so the write and the cached read share one level.
uint32_t ZBPI_SpaceCheck::setDebugLevel(uint32_t level) {
  return reader().SetCached(kDebugLevel, level, debugLevel_);
}

// Appends to the caller's list without clearing it, so a second call with the same list repeats
// the names. A list that starts empty ends with 9 names, or 10 when validation is on. The result
// is true in either case.
bool ZBPI_SpaceCheck::getAllTasks(std::list<std::string>& tasks) {
  tasks.insert(tasks.end(), std::begin(kTasksBefore), std::end(kTasksBefore));
  // Added between the two fixed groups to keep the order stable. With nothing stored the fallback
  // of 1 leaves it out; a stored 0 puts it in sixth place.
  if (reader().Number(kValidationDisabled) == 0) tasks.emplace_back(kValidationTask);
  tasks.insert(tasks.end(), std::begin(kTasksAfter), std::end(kTasksAfter));
  return true;
}

// A task is on unless its value can be read and is 0. For DirSpaceCheck the value is
// nEnabled_DirSpaceCheck; if that read fails, the failure is recorded and the answer is still
// true.
bool ZBPI_SpaceCheck::isTaskEnable(const std::string& task) {
  const std::string name = "nEnabled_" + task;
  uint32_t value = 0;
  if (reader().Read(kTaskValue.Named(name.c_str()), &value)) return value != 0;
  reader().Failed(ZbRoleRecord::kNumberAndText);
  return true;
}

// Never returns 0 as long as the fallback is not 0, which lets callers divide by the result. A
// stored 0 is handled like a failed read: it is recorded through Failed() and the fallback is
// returned.
uint32_t ZBPI_SpaceCheck::nonZero(const ZbRoleSetting& row, uint32_t fallback) {
  uint32_t value = 0;
  if (reader().Read(row, &value) && value != 0) return value;
  reader().Failed(ZbRoleRecord::kNumberAndText);
  return fallback;
}

// The shared row carries a fallback of 0, so the real default is passed separately. With no usable
// nTimer_CheckForRansomware the result is 240, and a stored 15 gives 15.
uint32_t ZBPI_SpaceCheck::getTaskTimer(const std::string& task) {
  const std::string name = "nTimer_" + task;
  return nonZero(kTaskValue.Named(name.c_str()), DefaultTimer(task));
}

uint32_t ZBPI_SpaceCheck::getSpaceCheckTimerDetla() {
  return nonZero(kTimerDelta, kTimerDelta.fallback);
}

// Returns how many timer ticks make up one validation interval, not a length of time. With the
// defaults that is 86400 / 60 = 1440 ticks, or 1800 / 60 = 30 when aggressive.
uint32_t ZBPI_SpaceCheck::getInstallFilesValidationInterval(bool aggressive) {
  // Comes from nonZero with a fallback of 60, so it cannot be 0 and the division below is defined.
  const uint32_t delta = getSpaceCheckTimerDetla();
  const ZbRoleSetting& row = aggressive ? kValidationIntervalAggressive : kValidationInterval;
  uint32_t interval = row.fallback;
  // Raises a stored interval to at least one tick: 1800 with a delta of 3600 becomes 3600, which
  // gives 1. The step is skipped when the read fails, so the lower bound of 1 on the result is
  // still needed.
  if (reader().Read(row, &interval)) interval = std::max(interval, delta);
  // A tick longer than the interval still validates on every tick, never
  // on none.
  return std::max<uint32_t>(interval / delta, 1);
}
