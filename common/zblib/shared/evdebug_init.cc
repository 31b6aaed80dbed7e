// Log initialisation, the logger list and its clean-ups, the fallback log
// folder, the system-log report and the bridge of the utility library's lines.

#include <errno.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/zblib/shared/evdebug_daemonwatch_internal.h"
#include "common/zblib/shared/evdebug_internal.h"
#include "platform/hxutils/fx_string.h"
#include "platform/hxutils/hx_logger.h"
#include "platform/os/error.h"
#include "platform/os/fork.h"
#include "platform/os/log_folder.h"
#include "platform/os/winerror.h"
#include "platform/zbfocus/zbpi_focus.h"
#include "shared/zblib/cwineventlog.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/mdsync.h"
#include "shared/zblib/zbosinfo.h"
#include "shared/zblib/zbpi_base.h"
#include "shared/zblib/zbplatforminfo.h"
#include "shared/zblib/zbsync.h"

using evdebug_internal::DefaultInstance;

char EvDebug::c_processName[256] = {};
uint32_t EvDebug::c_processId = 0;
std::string EvDebug::sTSHostName;
std::string EvDebug::sTSClientName;
std::string EvDebug::sVersion;
std::atomic<bool> EvDebug::zbdMonitoringInitialized{false};

namespace {

// --- The logger list ----------------------------------------------------------------
// The list owns the loggers. Every instance that points at a logger is
// recorded, so that no clean-up can leave an instance pointing at a deleted
// logger.
//
// The list's lock is held over whole initialisations (store reads, host
// names, a new logger): a fork takes it before the locks those take, so a
// child finds it free and the list whole.
constinit ZbCriticalSection g_loggersLock;

struct LoggerList {
  ZbCriticalSection& lock = g_loggersLock;
  std::vector<CHxLogger*> loggers ZB_GUARDED_BY(lock);
  // Forgotten by ResetFileHandleList; instances may still write through them.
  std::vector<CHxLogger*> forgotten ZB_GUARDED_BY(lock);
  std::vector<EvDebugFileInstance*> attached ZB_GUARDED_BY(lock);
};

// Every take of the list's lock goes through here (the first registers it).
LoggerList& Loggers() {
  zb::os::HoldAcrossFork<&g_loggersLock, zb::os::kForkOrderLoggerList>();
  // Never destroyed: instances in other libraries' globals detach at exit.
  static LoggerList* list = new LoggerList;
  return *list;
}

void Attach(LoggerList& list, EvDebugFileInstance* instance, CHxLogger* logger)
    ZB_REQUIRES(list.lock) {
  instance->logger.store(logger, std::memory_order_release);
  if (std::find(list.attached.begin(), list.attached.end(), instance) == list.attached.end()) {
    list.attached.push_back(instance);
  }
  instance->state.store(EvDebugFileInstance::kInitialized, std::memory_order_release);
}

// The instance returns to not initialised.
void Detach(LoggerList& list, EvDebugFileInstance* instance) ZB_REQUIRES(list.lock) {
  instance->state.store(EvDebugFileInstance::kNotInitialized, std::memory_order_release);
  instance->logger.store(nullptr, std::memory_order_release);
  list.attached.erase(std::remove(list.attached.begin(), list.attached.end(), instance),
                      list.attached.end());
}

}  // namespace

// --- Process identity ---------------------------------------------------------------
// The identity statics are rewritten by every initialisation and read by
// reports that take no logger-list lock, so both sides hold this lock.
// Held for a copy or a read of /proc/self alone: a fork takes it after the
// facilities' locks, so a child finds it free and the texts whole.
// Constant-initialised and trivially destroyed: reports may be made by
// destructors at exit.
namespace {
constinit ZbCriticalSection g_identityLock;
}  // namespace

// Every take goes through here (the first registers that).
ZbCriticalSection& evdebug_internal::IdentityLock() {
  zb::os::HoldAcrossFork<&g_identityLock, zb::os::kForkOrderComponentLeaf>();
  return g_identityLock;
}

namespace {

using evdebug_internal::IdentityLock;

// The name is the executable's, not argv[0], which differs for a program
// started through a link or an interpreter; a failed look-up keeps the name we
// had.
void RefreshProcessIdentity() ZB_REQUIRES(IdentityLock()) {
  MDProcess process;
  process.setProcessInfo();
  if (process.getProcessName()[0] != '\0') {
    std::snprintf(EvDebug::c_processName, sizeof EvDebug::c_processName, "%s",
                  process.getProcessName());
  }
  EvDebug::c_processId = process.getProcessId();
}

// What a new logger is told about the process, copied under IdentityLock.
struct Identity {
  std::string tsHostName;
  std::string tsClientName;
  std::string processName;
  uint32_t processId = 0;
};

Identity RefreshedIdentity() {
  ZbCriticalSectionLock guard(&IdentityLock());
  RefreshProcessIdentity();
  return Identity{EvDebug::sTSHostName, EvDebug::sTSClientName, EvDebug::c_processName,
                  EvDebug::c_processId};
}

// Re-reads the management-server names and the version; a value that cannot
// be read keeps the text we had.
void RereadIdentityTexts(ZBPlatformInfo& store) {
  std::string host, client, version;
  const bool hasHost = store.getString("RoraZuzor", "sTSHOSTNAME", &host) == 1;
  const bool hasClient = store.getString("RoraZuzor", "sTSCLIENTNAME", &client) == 1;
  const bool hasVersion = store.getString("Base", "sVERSION", &version) == 1;
  ZbCriticalSectionLock guard(&IdentityLock());
  if (hasHost) EvDebug::sTSHostName = std::move(host);
  if (hasClient) EvDebug::sTSClientName = std::move(client);
  if (hasVersion) EvDebug::sVersion = std::move(version);
}

// Where a logger's system-log texts go: an information event of the
// product's event source, once its registration is in place.
// Where a logger's system-log texts go: an information event of the
// product's event source. The source's registration is put right first when
// the process has an instance (without one, reading the instance's keys would
// stop the process); syslog needs no registration, so the text goes out even
// when the registration cannot be made: it is often the only report of why a
// log could not start.
void reportToWindowsEventLog(const char* text) {
  CSolmiraWinEventLog eventLog;
  const char* focus = ZBPI_Focus::getFocus();
  if (focus != nullptr && *focus != '\0') (void)eventLog.PrepareRegistry();
  eventLog.LogInfoEvent(text != nullptr ? text : "");
}

// Says why an initialisation failed: the text goes to the system log and the
// error's code becomes the thread's last error. Always false.
bool ReportFailure(EvDebug& handle, const CHxError& error) {
  handle.ReportToSysLog(error.AsString().c_str());
  zb::os::SetLastError(FXErrorUtil::GetWin32(error));
  return false;
}

}  // namespace

// --- Instances --------------------------------------------------------------------

EvDebugFileInstance::EvDebugFileInstance(const EvDebugFileInstance& other) { *this = other; }

EvDebugFileInstance& EvDebugFileInstance::operator=(const EvDebugFileInstance& other) {
  if (this == &other) return *this;
  const bool wasAttached = logger.load(std::memory_order_relaxed) != nullptr;
  CHxLogger* otherLogger = other.logger.load(std::memory_order_acquire);
  if (wasAttached || otherLogger != nullptr) {
    LoggerList& list = Loggers();
    ZbCriticalSectionLock guard(&list.lock);
    if (wasAttached) Detach(list, this);
    if (otherLogger != nullptr) list.attached.push_back(this);
  }
  logger.store(otherLogger, std::memory_order_release);
  debugLevel.store(other.debugLevel.load());
  defaultDebugLevel.store(other.defaultDebugLevel.load());
  jobId.store(other.jobId.load());
  moduleName = other.moduleName;
  turnOff.store(other.turnOff.load());
  {
    ZbCriticalSectionLock guard(&evdebug_internal::OffListLock());
    prefix = other.prefix;
    hasPrefix_.store(!prefix.empty(), std::memory_order_release);
  }
  lastRefresh.store(other.lastRefresh.load());
  state.store(other.state.load(std::memory_order_acquire), std::memory_order_release);
  return *this;
}

EvDebugFileInstance::~EvDebugFileInstance() {
  if (logger.load(std::memory_order_relaxed) == nullptr) return;
  LoggerList& list = Loggers();
  ZbCriticalSectionLock guard(&list.lock);
  Detach(list, this);
}

// --- Initialisation ---------------------------------------------------------------

bool EvDebug::initialize(uint32_t logId, int64_t jobId, const char* folder, bool flag,
                         const std::string& suffix) {
  return InitializeInstance(logId, jobId, folder, suffix, flag);
}

bool EvDebug::initialize(uint32_t logId, int64_t jobId, bool flag, const std::string& suffix) {
  return InitializeInstance(logId, jobId, nullptr, suffix, flag);
}

bool EvDebug::initialize(EvDebugFileInstance* target, uint32_t logId, int64_t jobId, bool flag,
                         const std::string& suffix) {
  FileInst_Set(target);
  return InitializeInstance(logId, jobId, nullptr, suffix, flag);
}

bool EvDebug::InitializeInstance(uint32_t logId, int64_t jobId, const char* folder,
                                 const std::string& suffix, bool flag) {
  EvDebugFileInstance* target = instance;
  if (target->state.load(std::memory_order_acquire) == EvDebugFileInstance::kInitialized) {
    return true;
  }

  const ZBLogFileInfo* row = nullptr;
  if (!getLogFileInfoById(logId, &row)) {
    return ReportFailure(
        *this, FXErrorUtil::ErrorWin32(FXCodeLocation(__FILE__, "EvDebug::initialize", __LINE__),
                                       774, "Couldn't find the log name for id:[%u]", logId));
  }
  std::string logName = row->name;
  if (!suffix.empty()) logName += "-" + suffix;

  ZBPI_EventManager eventManager(0, 0);
  ZBPlatformInfo store(0, 0);
  LoggerList& list = Loggers();
  ZbCriticalSectionLock guard(&list.lock);
  if (target->state.load(std::memory_order_acquire) == EvDebugFileInstance::kInitialized) {
    return true;
  }
  // A focus that is present but empty cannot be told from none here, so the
  // forced stop for it is left to the focus layer.
  eventManager.setFocus(getFocus());
  store.setFocus(getFocus());

  // Module name, with the client prefix when configured.
  std::string module;
  if (const uint32_t prefixMode = ReadSetting("PrefixLogFileNameWithClientName", module)) {
    std::string client = getFocusPseudoClientName() ? getFocusPseudoClientName() : "";
    if (client.empty() && prefixMode == 2) {
      const char* name = getFocusClientName(false);
      client = name ? name : "";
    }
    if (!client.empty()) module = "cl_" + client + "_";
  }
  module += logName;
  target->moduleName = module;

  // Host identity, once per process; never for a product without instances.
  // A machine whose client name cannot be had still logs: the identity is
  // looked for again at the next initialisation.
  evdebug_internal::IdentityStep identityStep;
  const bool identityMissing = !evdebug_internal::HostIdentityRecorded() &&
                               getProductType() != ZEMBRIK_PRODUCT_TYPE_NO_INSTANCE &&
                               !evdebug_internal::RecordHostIdentity(module, store, &identityStep);

  // Management-server names and version, re-read at every initialisation.
  RereadIdentityTexts(store);

  // Log folder. An initialisation that could never write a line fails and
  // says why; the instance stays free for a later try.
  std::string logFolder = folder != nullptr ? folder : "";
  if (logFolder.empty()) {
    if (const char* configured = eventManager.getLogFilesDirectory()) logFolder = configured;
  }
  if (logFolder.empty()) logFolder = getTempLogFilePath();
  if (logFolder.empty()) {
    return ReportFailure(*this, FXErrorUtil::ErrorWin32(
                                    FX_CODE_LOCATION("EvDebug::initialize"), ERROR_PATH_NOT_FOUND,
                                    "No log folder can be had for [%s]", module.c_str()));
  }
  if (!zb::os::EnsureTrustedLogFolder(logFolder)) {
    return ReportFailure(
        *this, FXErrorUtil::ErrorWin32(FX_CODE_LOCATION("EvDebug::initialize"), ERROR_ACCESS_DENIED,
                                       "Log folder [%s] is a link, belongs to another user or may "
                                       "be written by others",
                                       logFolder.c_str()));
  }
  if (logFolder.back() != '/') logFolder += '/';

  std::string lockName;
  if (CHxLogger::GetLockName(module, logFolder, lockName).IsError()) {
    return ReportFailure(*this, FXErrorUtil::ErrorWin32(FX_CODE_LOCATION("EvDebug::initialize"),
                                                        ERROR_INVALID_PARAMETER,
                                                        "Invalid log name [%s]", module.c_str()));
  }
  target->state.store(EvDebugFileInstance::kInitializing, std::memory_order_release);
  if (jobId != 0) setJobId(jobId);

  const bool appendJob = ReadSetting("%s_AppendJob", module) != 0;
  if (evdebug_internal::g_refreshPeriod.load() == 0) {
    const uint32_t period = ReadSetting("%s_DEBUG_REFRESH_TIME", module);
    evdebug_internal::g_refreshPeriod.store(
        period != 0 ? static_cast<int32_t>(std::min<uint32_t>(period, INT32_MAX)) : 30);
  }
  CHxLogger::SetShowLogLevel(ReadSetting("ShowLogLevelInLogs", module) != 0);

  // A logger that already writes this file is shared; the instance's
  // settings are then read by the refresh at its first line.
  for (CHxLogger* existing : list.loggers) {
    if (existing->GetLockName() == lockName) {
      Attach(list, target, existing);
      return true;
    }
  }

  // Levels and a new logger.
  target->defaultDebugLevel.store(static_cast<int32_t>(row->level));
  const uint32_t level = ReadSetting("%s_DEBUGLEVEL", module);
  target->debugLevel.store(static_cast<int32_t>(level != 0 ? level : row->level));
  std::unique_ptr<CHxLogger> logger(new (std::nothrow) CHxLogger);
  if (!logger) {
    target->state.store(EvDebugFileInstance::kNotInitialized, std::memory_order_release);
    return false;
  }
  char loggerName[1024];
  if (appendJob && jobId > 0) {
    std::snprintf(loggerName, sizeof loggerName, "%s_Job%lld", module.c_str(),
                  static_cast<long long>(jobId));
  } else {
    std::snprintf(loggerName, sizeof loggerName, "%s", module.c_str());
  }
  const CHxError opened =
      logger->Initialize(loggerName, logFolder, target->debugLevel.load(), flag, false);
  if (opened.IsError()) {
    target->state.store(EvDebugFileInstance::kNotInitialized, std::memory_order_release);
    return ReportFailure(*this, opened);
  }
  logger->SetDebugLevel(CHxLogger::kLevelNoFilter);

  // Sizes and retention.
  const uint32_t size = ReadSetting("%s_MAXLOGFILESIZE", module);
  logger->SetLogFileSize(size != 0 ? size : row->size);
  logger->SetDefaultLogFileSize(row->size);
  const uint32_t backups = ReadSetting("%s_MAXLOGFILEBACKUPS", module);
  logger->SetMaxVersions(evdebug_internal::BackupCountOf(backups != 0 ? backups : row->backups));
  const uint32_t retainDays = ReadSetting("%s_RetainLogsInDays", module);
  logger->SetRetainLogsTill(static_cast<int64_t>(retainDays) * 86400);
  logger->SetDefaultMaxVersions(evdebug_internal::BackupCountOf(row->backups));

  // Process and platform information for the file header.
  const Identity identity = RefreshedIdentity();
  std::string osText;
  (void)ZB_GetOSInstalled(osText);
  logger->SetPlatformInformation(getHostName(), getHostName(), getClientName(), identity.tsHostName,
                                 identity.tsClientName, osText, evdebug_internal::AddressListText(),
                                 GetProductVersion(), getFocus(), identity.processName,
                                 identity.processId);
  if (uint32_t asked = 0;
      store.getNumber("EventManager", "nPROCESSORANDPRODUCTTYPE", &asked) == 1) {
    std::string productType, edition;
    uint32_t addressWidth = 0;
    (void)ZB_GetProductTypeAndProcessorType(productType, edition, addressWidth);
    logger->SetProcessorInformation(productType, edition, addressWidth);
  }

  logger->SetSyslogCallback(&reportToWindowsEventLog);
  CHxLogger* created = logger.release();
  list.loggers.push_back(created);
  Attach(list, target, created);
  ConfigureHxUtils();

  uint32_t mode = ReadSetting("%s_LoggingMode", module);
  if (mode == 1 || mode == 2) {
    if (mode == 2 && FXString::ToUpper(logName) == "ZBD") mode = 1;
    Debug("EvDebug", "[%s] LoggingMode - [%u]", module.c_str(), mode);
    created->SetLoggingMode(mode);
  }

  debugWait(module.c_str());
  refreshLoggingSwitch();
  refreshDebugLevel(nullptr);
  PrintGflags();
  if (identityMissing) {
    DebugLvl("EvDebug::initialize", 2,
             "No client or machine name is set; the host identity is left out of [%s]",
             module.c_str());
  }
  if (identityStep.fdsetSize != 0) {
    Debug("EvDebug", "max fdset for app [%s] set to [%d]", module.c_str(), identityStep.fdsetSize);
  }
  evdebug_internal::ApplyProcessorAffinity(*this);

  DebugLvl("EvDebug::initialize", 2, "FastLoopBack is %s.",
           identityStep.fastLoopBack ? "enabled" : "disabled");
  DebugLvl("EvDebug::initialize", 2, "ZBLogFileInfo - (%u, '%s', %u, %u, %u, %u)", row->id,
           row->name != nullptr ? row->name : "", row->reserved, row->level, row->size,
           row->backups);
  evdebug_internal::StartDaemonWatchOnce();
  return true;
}

// --- The logger list ----------------------------------------------------------------

void EvDebug::finalize() {
  LoggerList& list = Loggers();
  ZbCriticalSectionLock guard(&list.lock);
  for (CHxLogger* logger : list.loggers) logger->CloseLogFile(true);
}

void EvDebug::CloseLogFile(bool syncToDisk) {
  EvDebugFileInstance* target = EffectiveInstance();
  if (target->state.load(std::memory_order_acquire) != EvDebugFileInstance::kInitialized) return;
  LoggerList& list = Loggers();
  ZbCriticalSectionLock guard(&list.lock);
  if (CHxLogger* logger = target->logger.load(std::memory_order_acquire)) {
    logger->CloseLogFile(syncToDisk);
  }
}

void EvDebug::CleanupDefaultFileHandle() {
  LoggerList& list = Loggers();
  ZbCriticalSectionLock guard(&list.lock);
  EvDebugFileInstance& defaultInstance = DefaultInstance();
  CHxLogger* logger = defaultInstance.logger.load(std::memory_order_acquire);
  if (logger == nullptr) return;
  Detach(list, &defaultInstance);
  // Another instance that shares the file keeps the logger, and the list
  // keeps offering it to later initialisations.
  for (EvDebugFileInstance* other : list.attached) {
    if (other->logger.load(std::memory_order_relaxed) == logger) return;
  }
  const auto it = std::find(list.loggers.begin(), list.loggers.end(), logger);
  if (it == list.loggers.end()) return;  // forgotten: not ours to delete
  list.loggers.erase(it);
  delete logger;
}

void EvDebug::CleanupFileHandleList() {
  LoggerList& list = Loggers();
  ZbCriticalSectionLock guard(&list.lock);
  // Every instance that points at a logger of the list is detached first.
  std::vector<EvDebugFileInstance*> attached = list.attached;
  for (EvDebugFileInstance* instance : attached) {
    CHxLogger* logger = instance->logger.load(std::memory_order_relaxed);
    if (std::find(list.loggers.begin(), list.loggers.end(), logger) != list.loggers.end()) {
      Detach(list, instance);
    }
  }
  for (CHxLogger* logger : list.loggers) delete logger;
  list.loggers.clear();
  Detach(list, &DefaultInstance());
}

void EvDebug::ResetFileHandleList() {
  LoggerList& list = Loggers();
  ZbCriticalSectionLock guard(&list.lock);
  list.forgotten.insert(list.forgotten.end(), list.loggers.begin(), list.loggers.end());
  list.loggers.clear();
}

// --- Folders and reports ------------------------------------------------------------

std::string EvDebug::getTempLogFilePath() {
  // Without an instance there is no configured folder to read (and reading
  // the store would stop the process): go straight to the fallbacks.
  const char* focus = getFocus();
  if (focus != nullptr && *focus != '\0') {
    ZBPI_EventManager eventManager(0, 0);
    eventManager.setFocus(focus);
    // A linked or foreign folder value is passed over, as initialisation
    // refuses it.
    if (const char* configured = eventManager.getLogFilesDirectory()) {
      if (*configured != '\0' && zb::os::EnsureTrustedLogFolder(configured)) return configured;
    }
  }
  // A fallback folder must also be one this process can write.
  const zb::os::FolderUsable usable = [](const std::string& folder) {
    return canUserWriteToPath(folder.c_str());
  };
  std::string folder = zb::os::MachineLogFolder(ZBPI_Focus::getFocus(), usable);
  if (folder.empty()) folder = zb::os::PrivateLogFolder(usable);
  return folder;
}

bool EvDebug::canUserWriteToPath(const char* folder) {
  if (folder == nullptr || *folder == '\0') return false;
  CHxLogger probe;
  (void)probe.Initialize("EvDebugTestFile.txt", folder, 1, false, false);
  return probe.CanUserWriteToLog();
}

void EvDebug::ReportToSysLog(const char* text) {
  if (CHxLogger* logger = instance->logger.load(std::memory_order_acquire)) {
    logger->LogMessageSyslog(text);
    return;
  }
  const Identity identity = RefreshedIdentity();
  CHxLogger temporary;
  temporary.SetSyslogCallback(&reportToWindowsEventLog);
  temporary.SetPlatformInformation(
      getHostName(), getHostName(), getClientName(), identity.tsHostName, identity.tsClientName, "",
      "", GetProductVersion(), getFocus(), identity.processName, identity.processId);
  temporary.LogMessageSyslog(text);
}

bool EvDebug::isNFS(const char* path) {
  if (path == nullptr) {
    EvDebug().Error("EvDebug::isNFS", "name parameter passed as null");
  } else {
    EvDebug().DebugLvl("EvDebug::isNFS", 2, "NFS check not supported on this platform");
  }
  return false;
}
