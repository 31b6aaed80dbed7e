/*
 * Answers for the settings of several agents by handing constant setting rows to the shared role
 * reader, which makes the store calls. SQL Server getters hold nothing between calls, while the
 * Exchange time difference stays in a member once it is nonzero. Writers and deleters pass a copy
 * of the row whose record mode keeps the store's failure number. The NAS calls work on keys of the
 * store directly and put their error text both in the last error and in a member. The virtual
 * server path starts from a stored folder or, failing that, from a job results directory.
 */
#include "shared/zblib/zbpi_agent_values.h"

#include <string>

#include "platform/hxutils/fx_file.h"
#include "platform/zbfocus/zbpi_focus.h"

namespace {

// --- ZBPI_MSSqlAgent: numbers of "MSSQLAgent", read at every call ---------------

constexpr ZbRoleSetting Sql(const char* name) {
  // Fallback, limit and record stay at the defaults of ZbRoleSetting, so those defaults decide
  // what a failed read of these rows returns and whether it is recorded.
  return ZbRoleSetting{.section = "MSSQLAgent", .name = name, .kind = ZbRoleKind::kNumber};
}
constexpr ZbRoleSetting kStopBackupOnFirstDbError = Sql("bStopBackupOnFirstDbError");
constexpr ZbRoleSetting kCollectFilePersist = Sql("nCOLLECTFILEPERSIST");
constexpr ZbRoleSetting kEnableVSSDiff = Sql("bEnableVSSDiff");
constexpr ZbRoleSetting kSQLSMOFlags = Sql("nSQLSMOFLAGS");
constexpr ZbRoleSetting kIgnoreNonExistentDB = Sql("nIgnoreNonExistentDB");
constexpr ZbRoleSetting kLogLevel = Sql("nLogLevel");
constexpr ZbRoleSetting kSQLTimer = Sql("nSQLTIMER");
constexpr ZbRoleSetting kStopAutoDiscovery = Sql("bStopAutoDiscovery");
constexpr ZbRoleSetting kVDIBlockSize = Sql("nVDIBLOCKSIZE");
constexpr ZbRoleSetting kVDIBufferCount = Sql("nVDIBUFFERCOUNT");
constexpr ZbRoleSetting kVDIGetCmdTimeOut = Sql("nVDIGETCMDTIMEOUT");
constexpr ZbRoleSetting kVDIMaxTransferSize = Sql("nVDIMAXTRANSFERSIZE");

// Writers and deleters keep the store's failure number.
constexpr ZbRoleRecord kKeep = ZbRoleRecord::kNumber;

// --- The other agents ---------------------------------------------------------------

constexpr ZbRoleSetting kSingleInstanceTimeDiff{
    .section = "MSExchangeMBAgent",
    .name = "nSingleInstanceTimeDifference",
    .kind = ZbRoleKind::kNumber,
};
// Without a stored difference the agent takes this one.
constexpr uint32_t kDefaultTimeDiff = 26;

constexpr ZbRoleSetting kKeepStagedFiles{
    .section = "MSSharePoint", .name = "bKEEPSTAGEDFILES", .kind = ZbRoleKind::kNumber};
// In() yields a copy with another section, so both agents share the value name but each has its
// own switch.
constexpr ZbRoleSetting kKeepStagedDocFiles = kKeepStagedFiles.In("MSSharepointDocAgent");

// The client name is joined directly to this prefix: "filer1" gives "~NAS/Client List/NAS_filer1".
constexpr char kNASClientKey[] = "~NAS/Client List/NAS_";
constexpr char kInvalidArguments[] = "One or more of the input arguments is INVALID.";
constexpr char kInvalidClientName[] = "Invalid client name passed as input.";

constexpr char kPseudoMountSection[] = "DuderOzido";
constexpr char kPseudoMountValue[] = "sPseudoMountPath";
constexpr char kPseudoMountFolder[] = "PseudoMount";

}  // namespace

// --- ZBPI_MSSqlAgent ------------------------------------------------------------------

uint32_t ZBPI_MSSqlAgent::bStopBackupOnFirstDbError() {
  // The number is not reduced to 0 or 1, so callers should compare it with zero.
  return reader().Number(kStopBackupOnFirstDbError);
}
uint32_t ZBPI_MSSqlAgent::collectFilePersists() { return reader().Number(kCollectFilePersist); }
uint32_t ZBPI_MSSqlAgent::enableVSSDifferential() { return reader().Number(kEnableVSSDiff); }
uint32_t ZBPI_MSSqlAgent::getSQLSMOFlags() { return reader().Number(kSQLSMOFlags); }
uint32_t ZBPI_MSSqlAgent::isIgnoreNonExistantDB() { return reader().Number(kIgnoreNonExistentDB); }
uint32_t ZBPI_MSSqlAgent::logLevel() { return reader().Number(kLogLevel); }
uint32_t ZBPI_MSSqlAgent::sqlTimer() { return reader().Number(kSQLTimer); }
uint32_t ZBPI_MSSqlAgent::stopAutoDiscovery() { return reader().Number(kStopAutoDiscovery); }
uint32_t ZBPI_MSSqlAgent::vdiBlockSize() { return reader().Number(kVDIBlockSize); }
uint32_t ZBPI_MSSqlAgent::vdiBufferCount() { return reader().Number(kVDIBufferCount); }
uint32_t ZBPI_MSSqlAgent::vdiGetCmdTimeOut() { return reader().Number(kVDIGetCmdTimeOut); }
uint32_t ZBPI_MSSqlAgent::vdiMaxTransferSize() { return reader().Number(kVDIMaxTransferSize); }

uint32_t ZBPI_MSSqlAgent::setSQLTimer(uint32_t value) {
  // A successful write of 30 returns 30 and a failed one returns 0. For a value of 0 the result is
  // 0 either way.
  return reader().SetNumber(kSQLTimer.Recording(kKeep), value) ? value : 0;
}
uint32_t ZBPI_MSSqlAgent::setVDIBufferCount(uint32_t value) {
  return reader().SetNumber(kVDIBufferCount.Recording(kKeep), value) ? value : 0;
}
uint32_t ZBPI_MSSqlAgent::setVDIGetCmdTimeOut(uint32_t value) {
  return reader().SetNumber(kVDIGetCmdTimeOut.Recording(kKeep), value) ? value : 0;
}

// Nothing is returned, so a failed delete shows only in the recorded error number.
void ZBPI_MSSqlAgent::deleteSQLTimer() { reader().Delete(kSQLTimer.Recording(kKeep)); }
int ZBPI_MSSqlAgent::deleteVDIBufferCount() {
  return reader().Delete(kVDIBufferCount.Recording(kKeep)) ? 1 : 0;
}
int ZBPI_MSSqlAgent::deleteVDIGetCmdTimeOut() {
  return reader().Delete(kVDIGetCmdTimeOut.Recording(kKeep)) ? 1 : 0;
}

// --- ZBPI_MSExchangeMBAgent --------------------------------------------------------

uint32_t ZBPI_MSExchangeMBAgent::getSingleInstanceTimeDiff() {
  // A 0 in the member means "not known yet". A stored 0 is returned but read again next time; a
  // failed read puts 26 in the member, and later calls return that without asking the store.
  if (timeDifference_ == 0 && !reader().Read(kSingleInstanceTimeDiff, &timeDifference_))
    timeDifference_ = kDefaultTimeDiff;
  return timeDifference_;
}

uint32_t ZBPI_MSExchangeMBAgent::setSingleInstanceTimeDiff(uint32_t difference) {
  return reader().SetNumber(kSingleInstanceTimeDiff.Recording(kKeep), difference) ? difference : 0;
}

// --- SharePoint agents ----------------------------------------------------------------

bool ZBPI_MSSharePointAgent::isKeepStagedFiles() { return reader().Number(kKeepStagedFiles) != 0; }

bool ZBPI_MSSharePointDocAgent::isKeepStagedFiles() {
  return reader().Number(kKeepStagedDocFiles) != 0;
}

// --- ZBPI_NASAgent ----------------------------------------------------------------------

void ZBPI_NASAgent::fail(uint32_t number, const std::string& text) {
  // Both places get the same text, so a caller may look at either one after an argument error.
  lastError().Set(number, text);
  nasErrorText_ = text;
}

int ZBPI_NASAgent::configNASClient(const char* clientName, const char* hostName) {
  // The client name becomes part of a key, so separators and dot names are refused: "a/b" would
  // name a deeper key. The host name is only stored as a value and just has to be non-empty.
  if (!reader().SafeName(clientName) || hostName == nullptr || *hostName == '\0') {
    fail(kZbpiErrNullArgument, kInvalidArguments);
    return 0;
  }
  const std::string key = kNASClientKey + std::string(clientName);
  ZBPlatformInfo& nas = store();
  // The key must exist before its values are written, and the chain stops at the first failure.
  // Steps that already succeeded are not undone.
  if (!nas.createRegKey(key.c_str()) || !nas.setRegString(key.c_str(), "sCLIENTNAME", clientName) ||
      !nas.setRegString(key.c_str(), "sHOSTNAME", hostName)) {
    // Failed() has to come first, because the next line copies the text it records.
    reader().Failed(ZbRoleRecord::kNumberAndText);
    nasErrorText_ = lastError().text;
    return 0;
  }
  return 1;
}

int ZBPI_NASAgent::deConfigNASClient(const char* clientName) {
  // The same test as in configNASClient(), so the delete cannot be pointed at a key with further
  // levels.
  if (!reader().SafeName(clientName)) {
    fail(kZbpiErrNullArgument, kInvalidClientName);
    return 0;
  }
  const std::string key = kNASClientKey + std::string(clientName);
  if (!store().delRegKey(key.c_str())) {
    reader().Failed(ZbRoleRecord::kNumberAndText);
    nasErrorText_ = lastError().text;
    return 0;
  }
  return 1;
}

// --- ZBPI_VirtualServerAgent ---------------------------------------------------------

std::string ZBPI_VirtualServerAgent::getBlockLevelMountPath() {
  std::string folder;
  // The configured folder wins; the job results directory is asked for only when this read returns
  // 0. That result is copied while client is still alive. If folder ends up empty, nothing is
  // appended, so callers get an empty text and not a bare "PseudoMount".
  if (store().getStringTrim(kPseudoMountSection, kPseudoMountValue, &folder) == 0) {
    ZBPI_ToviClient client;
    const char* results = client.getJobResultsDirectory(ZBPI_Focus::getFocusClientName(true));
    if (results != nullptr) folder = results;
  }
  // A folder that cannot take the component is returned as it is.
  if (!folder.empty()) (void)FXPath::Append(folder, kPseudoMountFolder);
  return folder;
}
