/*
 * Reads and writes the server's settings, each described by a constexpr row that names a section,
 * a value, its kind and its fallback. Getters pass a row to reader(); several go through
 * guardedNumber or guardedText first, which answer without a read when invalidZBPlatform() is
 * non-zero. Text getters return pointers into strings the object owns, or into a per-thread string
 * for the socket address, so a result lasts only until that string changes. The help alias comes
 * from a key outside the instance and has a direct registry read as its second attempt.
 */
#include "shared/zblib/zbpi_rorazuzorr.h"

#include <cstring>

#include "platform/os/registry.h"
#include "platform/os/winerror.h"

namespace {

constexpr const char* kServer = "RoraZuzor";

constexpr ZbRoleSetting Number(const char* name, uint32_t fallback = 0) {
  return {.section = kServer,
          .name = name,
          .kind = ZbRoleKind::kNumber,
          .fallback = fallback,
          .record = ZbRoleRecord::kNumber};
}
constexpr ZbRoleSetting Text(const char* section, const char* name,
                             ZbRoleKind kind = ZbRoleKind::kText) {
  return {.section = section, .name = name, .kind = kind, .record = ZbRoleRecord::kNumber};
}

constexpr ZbRoleSetting kAlertAttachmentPath = Text(kServer, "dAlertAttachmentPath");
constexpr ZbRoleSetting kAlertDetectorHeartBeat = Number("nAlertDetectorHeartBeat");
constexpr ZbRoleSetting kIncludeAgedData = Number("dIncludeAgedData");
constexpr ZbRoleSetting kBlockAlerts = Number("bBlockAlerts");
constexpr ZbRoleSetting kConnectivity =
    Number("bTSConnectivityAvailable").Recording(ZbRoleRecord::kNumberAndText);
constexpr ZbRoleSetting kSockAddr = Text(kServer, "sEVMGRSADSOCKADDR");
constexpr ZbRoleSetting kToviCellId = Number("nTOVICELLID");
constexpr ZbRoleSetting kCslRelConf = Text(kServer, "sCslRelConf");
constexpr ZbRoleSetting kDeprecatedHostName = Number("nDebrecatedZBClientNetHostName");
constexpr ZbRoleSetting kStagingDirectory = Text(kServer, "ERStagingDirectory");
constexpr ZbRoleSetting kSolmiraAlias = Text("Solmira ToviCell Console", "sSolmiraAlias");
constexpr ZbRoleSetting kIFindAcceptTimeout = Number("nIFindAcceptTimeoutTime");
// The section depends on the client, so it is null here. getIndexCacheDirectory supplies it
// through In() on each call, and the row must not be read without that.
constexpr ZbRoleSetting kIndexCacheDirectory =
    Text(nullptr, "dFSINDEXCACHE", ZbRoleKind::kFolder);  // "Machines\<client>"
constexpr ZbRoleSetting kInvalidDestinationKey = Text(kServer, "InvalidERDestinationAllowed");
constexpr ZbRoleSetting kRestrictedView = Number("nRestrictedViewEnabled");
constexpr ZbRoleSetting kSkipSynthFullAnomalyAlert = Number("bSkipSynthFullAnomalyAlert");
// UINT32_MAX marks this row and the next as having no usable number; their getters cast it to
// int32_t, so callers see -1.
constexpr ZbRoleSetting kStaleCredsHeartBeat = Number("nStaleCredsCheckHeartBeat", UINT32_MAX);
constexpr ZbRoleSetting kStaleCredsMaxCount = Number("nStaleCredsCheckMaxCount", UINT32_MAX);
constexpr ZbRoleSetting kTraceAlerts = Number("bTraceAlerts");
constexpr ZbRoleSetting kCommonSSOUser = Number("nUseCommonSSOUser");
constexpr ZbRoleSetting kSchedDebug = Number("schedDebug");
constexpr ZbRoleSetting kSchedDeleteDelay = Number("schedDeleteDelay");
constexpr ZbRoleSetting kSchedLatency = Number("schedLatency");
constexpr ZbRoleSetting kSchedWindow = Number("schedWindow");

// Buffer lengths the values are read through: a longer value fails.
constexpr uint32_t kPathLength = 1024;
constexpr uint32_t kSockAddrLength = 64;
constexpr uint32_t kDestinationKeyLength = 257;
// Also the size of the raw buffer in getHovarinHelpWebAlias, where the direct registry read keeps
// one of the 258 bytes for the terminator.
constexpr uint32_t kAliasLength = 258;

// The documentation product's install key, outside the instance.
constexpr const char* kHelpKeyPath =
    "SOFTWARE/Zembrik Systems/Docsmere/Platform Information/11.0.0/Install";
constexpr const char* kHelpKey =
    "SOFTWARE\\Zembrik Systems\\Docsmere\\Platform Information\\11.0.0\\Install";
constexpr const char* kHelpAlias = "sHovarinHelpWebAlias";

}  // namespace

// The platform check comes before the read, so there are two separate defaults: whenNotServer for
// a failed check, and the fallback carried by the row. A getter that wants one answer for both
// must give the same number twice, as the stale credentials getters do with UINT32_MAX.
uint32_t ZBPI_RoraZuzorr::guardedNumber(const ZbRoleSetting& row, uint32_t whenNotServer) {
  if (invalidZBPlatform() != 0) return whenNotServer;
  return reader().Number(row);
}

// Reads once and then serves the member string. The platform check precedes the cache test, so a
// filled cache is still withheld while the check fails. An empty cache counts as unread, so an
// empty stored text is looked up again on the next call. The pointer belongs to cache and must not
// outlive it.
const char* ZBPI_RoraZuzorr::guardedText(const ZbRoleSetting& row, uint32_t length,
                                         std::string& cache) {
  if (invalidZBPlatform() != 0) return nullptr;
  if (!cache.empty()) return cache.c_str();
  return reader().Bounded(row, length, cache);
}

// Unlike the guardedText getters, this one reads afresh on each call. Clearing first means a
// failed check leaves no old path in the member, and it also ends the use of the pointer from the
// previous call.
char* ZBPI_RoraZuzorr::getAlertAttachmentPath() {
  alertAttachmentPath_.clear();
  if (invalidZBPlatform() != 0) return nullptr;
  if (reader().Bounded(kAlertAttachmentPath, kPathLength, alertAttachmentPath_) == nullptr)
    return nullptr;
  return alertAttachmentPath_.data();
}

uint32_t ZBPI_RoraZuzorr::getAlertDetectorHeartBeat() {
  return guardedNumber(kAlertDetectorHeartBeat, 0);
}
uint32_t ZBPI_RoraZuzorr::getBlockAlerts() { return guardedNumber(kBlockAlerts, 0); }
uint32_t ZBPI_RoraZuzorr::getSkipSynthFullAnomalyAlert() {
  return guardedNumber(kSkipSynthFullAnomalyAlert, 0);
}
uint32_t ZBPI_RoraZuzorr::getTraceAlerts() { return guardedNumber(kTraceAlerts, 0); }
// A failed platform check yields UINT32_MAX, which the cast turns into -1; a stored 300 comes back
// as 300.
int32_t ZBPI_RoraZuzorr::getStaleCredsCheckHeartBeat() {
  return static_cast<int32_t>(guardedNumber(kStaleCredsHeartBeat, UINT32_MAX));
}
int32_t ZBPI_RoraZuzorr::getStaleCredsCheckMaxCount() {
  return static_cast<int32_t>(guardedNumber(kStaleCredsMaxCount, UINT32_MAX));
}

int ZBPI_RoraZuzorr::getArMgrIncludeAgedData() {
  return static_cast<int>(reader().Number(kIncludeAgedData));
}

// Writes status only after a successful read, so the caller's earlier value survives a false
// return. The number passes through uint32_t both ways: -1 is stored as 4294967295 and comes back
// as -1.
bool ZBPI_RoraZuzorr::getTSConnectivityStatus(int& status) {
  uint32_t value = 0;
  if (!reader().Read(kConnectivity, &value)) return false;
  status = static_cast<int>(value);
  return true;
}

bool ZBPI_RoraZuzorr::setTSConnectivityStatus(int status) {
  return reader().SetNumber(kConnectivity.Recording(ZbRoleRecord::kNumber),
                            static_cast<uint32_t>(status));
}

const char* ZBPI_RoraZuzorr::getTSSockAddr() {
  // One text per thread: a text handed out on one thread is never rewritten
  // by a read on another.
  thread_local std::string address;
  // Read into a local first, so that a failure leaves the text of the last good call, and pointers
  // to it, untouched. Objects used on the same thread share address, so the next good call through
  // another object replaces it too.
  std::string read;
  if (reader().Bounded(kSockAddr, kSockAddrLength, read) == nullptr) return nullptr;
  address = read;
  return address.c_str();
}

bool ZBPI_RoraZuzorr::setTSSockAddr(const char* address) {
  return reader().SetText(kSockAddr, address);
}

uint32_t ZBPI_RoraZuzorr::getToviCellId() { return reader().Number(kToviCellId); }
bool ZBPI_RoraZuzorr::setToviCellId(uint32_t id) { return reader().SetNumber(kToviCellId, id); }
uint32_t ZBPI_RoraZuzorr::getDebrecatedZBClientNetHostName() {
  return reader().Number(kDeprecatedHostName);
}
uint32_t ZBPI_RoraZuzorr::getIFindAcceptTimeout() { return reader().Number(kIFindAcceptTimeout); }
bool ZBPI_RoraZuzorr::setIFindAcceptTimeout(uint32_t timeout) {
  return reader().SetNumber(kIFindAcceptTimeout, timeout);
}
uint32_t ZBPI_RoraZuzorr::getRestrictedViewEnabled() { return reader().Number(kRestrictedView); }
bool ZBPI_RoraZuzorr::setRestrictedViewEnabled(uint32_t enabled) {
  return reader().SetNumber(kRestrictedView, enabled);
}

char* ZBPI_RoraZuzorr::getCslRelConf() {
  return guardedText(kCslRelConf, kPathLength, cslRelConf_) != nullptr ? cslRelConf_.data()
                                                                       : nullptr;
}

// On success the caller gets its own pointer back, not one into cslRelConf_; nullptr means the
// write failed.
const char* ZBPI_RoraZuzorr::setCslRelConf(const char* text) {
  return reader().SetText(kCslRelConf, text) ? text : nullptr;
}

const char* ZBPI_RoraZuzorr::getERStagingDirectory() {
  return guardedText(kStagingDirectory, kPathLength, stagingDirectory_);
}
const char* ZBPI_RoraZuzorr::getInvalidERDestinationKey() {
  return guardedText(kInvalidDestinationKey, kDestinationKeyLength, invalidDestinationKey_);
}
const char* ZBPI_RoraZuzorr::getSolmiraAlias() {
  return guardedText(kSolmiraAlias, kAliasLength, solmiraAlias_);
}

// The name becomes part of a section path, so it is checked before anything is built from it. One
// member holds the result for whichever client was asked last; a caller that needs the paths of
// two clients must copy the first.
const char* ZBPI_RoraZuzorr::getIndexCacheDirectory(const char* clientName) {
  if (!ZbRoleReader::IsSafeName(clientName)) {
    reader().Refuse();
    return nullptr;
  }
  if (invalidZBPlatform() != 0) return nullptr;
  const std::string section = ZBPlatformInfo::getSectionName("Machines", clientName);
  return reader().Bounded(kIndexCacheDirectory.In(section.c_str()), kPathLength,
                          indexCacheDirectory_);
}

char* ZBPI_RoraZuzorr::getHovarinHelpWebAlias() {
  char buffer[kAliasLength] = {};
  if (store().getRegStringFromAbsPath(kHelpKeyPath, kHelpAlias, buffer, sizeof buffer)) {
    helpAlias_.assign(buffer);
    return helpAlias_.data();
  }
  // Keeps the store's error for now. The steps below put their own result over it, and a
  // successful read clears it.
  lastError().Set(store().getLastError(), store().getLastErrorMsg());
  // The key itself, as a 64-bit reader sees it (the one view on this system).
  zb::os::RegKey key;
  const uint32_t opened = key.Open(HKEY_LOCAL_MACHINE, kHelpKey, KEY_READ | KEY_WOW64_64KEY);
  if (opened != ERROR_SUCCESS) {
    lastError().Set(opened, ZBPlatformInfo::formatWin32Error(opened));
    return nullptr;
  }
  uint32_t type = REG_NONE;
  // 257 of the 258 bytes, because registry text may come back without a terminator and one is
  // added below.
  uint32_t size = sizeof buffer - 1;
  const uint32_t queried = key.QueryValue(kHelpAlias, &type, buffer, &size);
  if (queried != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
    // A missing value gives -3, held unsigned as 4294967293. Other query errors, and a value that
    // exists but is not text, give UINT32_MAX.
    lastError().number = queried == ERROR_FILE_NOT_FOUND ? static_cast<uint32_t>(-3) : UINT32_MAX;
    return nullptr;
  }
  // size now holds the bytes returned: 5 bytes put the terminator at index 5, and the min keeps
  // the index at 257 or below.
  buffer[std::min<uint32_t>(size, sizeof buffer - 1)] = '\0';
  lastError().Set(0, std::string());
  helpAlias_.assign(buffer);
  return helpAlias_.data();
}

uint32_t ZBPI_RoraZuzorr::getUseCommonSSOlogin() { return guardedNumber(kCommonSSOUser, 0); }
uint32_t ZBPI_RoraZuzorr::getschedDebug() { return guardedNumber(kSchedDebug, 0); }
uint32_t ZBPI_RoraZuzorr::getschedDeleteDelay() { return guardedNumber(kSchedDeleteDelay, 0); }
uint32_t ZBPI_RoraZuzorr::getschedLatency() { return guardedNumber(kSchedLatency, 0); }
uint32_t ZBPI_RoraZuzorr::getschedWindow() { return guardedNumber(kSchedWindow, 0); }
