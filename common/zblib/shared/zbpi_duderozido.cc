/*
 * Answers settings of the "DuderOzido" and "NDMP_API" sections, and values kept per client under
 * "Machines", through reader() and store(). A fixed setting is described once by a constexpr row
 * with its section, name, kind, fallback and what a failure records, and the accessors hand that
 * row to reader(). Client values take a longer path: the client name is checked, the section is
 * built from it, and the row gets its section and name for that call. Some numbers are held in
 * members until a refresh is asked for. Return values differ by family: plain numbers, switches
 * that tell whether a value could be read, folder pointers that are null on failure, and client
 * text calls where 0 is success.
 */
#include "shared/zblib/zbpi_duderozido.h"

#include <cstring>

namespace {

constexpr const char* kAgent = "DuderOzido";
constexpr const char* kNdmp = "NDMP_API";

// Builds a number row at compile time; what a caller leaves out becomes fallback 0, a kNumber
// record and the agent section. The designated initializers must stay in the order in which
// ZbRoleSetting declares its members, or this does not compile.
constexpr ZbRoleSetting Number(const char* name, uint32_t fallback = 0,
                               ZbRoleRecord record = ZbRoleRecord::kNumber,
                               const char* section = kAgent) {
  return {.section = section,
          .name = name,
          .kind = ZbRoleKind::kNumber,
          .fallback = fallback,
          .record = record};
}

constexpr ZbRoleSetting kFileMarkCaching = Number("SolmiraFileMarkCaching");
// The setting is a negative: a nonzero value turns the checking off, which is why its getter tests
// for "disabled".
constexpr ZbRoleSetting kICLChecking = Number("DoNotCheckICLValidility");
// The two getters and the setter of the mask share this row, so they cannot drift apart in section
// or name.
constexpr ZbRoleSetting kRolesBitMask = Number("nRolesBitMask", 0, ZbRoleRecord::kNumberAndText);
constexpr ZbRoleSetting kResyncTime = Number("nZBMAResyncTime");
// The 120 is repeated as the last argument in getCloseChunkTimeout; changing one of them alone
// leaves two different defaults.
constexpr ZbRoleSetting kCloseChunkTimeout = Number("nCloseChunkTimeoutSeconds", 120);
constexpr ZbRoleSetting kCloseChunkImmediately = Number("DataMoverCloseChunkImmediately");
constexpr ZbRoleSetting kDoNotWriteToMedia = Number("DataMoverDoNotWriteToMedia");
constexpr ZbRoleSetting kDisableTapeAlert = Number("DisableTapeAlert");
constexpr ZbRoleSetting kDoNotFailCleaningReq = Number("DoNotFailCleaningReq");
constexpr ZbRoleSetting kSyncWriteFileMark = Number("SyncWriteFileMark");
constexpr ZbRoleSetting kMaxMountRetry = Number("DataMoverMaxMountRetryValue", UINT32_MAX);
constexpr ZbRoleSetting kMaxRetrySleep = Number("DataMoverMaxMountRetrySleepTime", UINT32_MAX);
constexpr ZbRoleSetting kEndOfTapeCheck = Number("DoNotCheckForEndOfTapeAfterSeek");
constexpr ZbRoleSetting kCalculatedSpace = Number("SolmiraCalculatedSpace");
constexpr ZbRoleSetting kJobManagerInterval = Number("UpdateJobManagerIntervalInSeconds");
constexpr ZbRoleSetting kMaxReadRetry = Number("DataMoverMaxReadRetryValue");
constexpr ZbRoleSetting kWaitBeforeChunkClose = Number("DataMoverWaitTimeBeforeChunkCloseInSec");
// The getter casts this fallback to int32_t, where UINT32_MAX becomes -1. That keeps a value that
// could not be read apart from a stored 0; the two rows below and the standalone threshold do the
// same.
constexpr ZbRoleSetting kDataPathInterval = Number("DataPathUpdateIntervalMinutes", UINT32_MAX);
constexpr ZbRoleSetting kICLCheckInterval = Number("ICLCheckIntervalMinutes", UINT32_MAX);
constexpr ZbRoleSetting kScsiInterval = Number("ScsiUpdateIntervalSec", UINT32_MAX);
constexpr ZbRoleSetting kStandaloneMountThreshold = Number("StandAloneMountThreshold", UINT32_MAX);
// Spelled out because Number() makes number rows only. The fallback is left to its default, as it
// has no use for text.
constexpr ZbRoleSetting kDriveCommandFile{.section = kAgent,
                                          .name = "dRUNDRIVEPREPOSTCMD",
                                          .kind = ZbRoleKind::kText,
                                          .record = ZbRoleRecord::kNumberAndText};

// Values of "Machines\<client>"; the section and, for some, the name come per call.
constexpr ZbRoleSetting kClientFolder{.section = nullptr,
                                      .name = nullptr,
                                      .kind = ZbRoleKind::kFolder,
                                      .record = ZbRoleRecord::kNumberAndText};
// Serves writes only: readClientText goes to store() directly. Section and name are null here, so
// the row must pass through In() and Named() before it is used.
constexpr ZbRoleSetting kClientText{.section = nullptr,
                                    .name = nullptr,
                                    .kind = ZbRoleKind::kText,
                                    .record = ZbRoleRecord::kNumber};
constexpr const char* kIndexCache = "dFSINDEXCACHE";
constexpr const char* kIndexLogsCache = "INDEXLOGSCACHE";
constexpr uint32_t kFolderLength = 1025;  // at most 1024 characters

// Reads of these rows record nothing on failure. The setters swap in a kNumber record through
// SetOrZero, so the row itself can stay silent.
constexpr ZbRoleSetting Ndmp(const char* name) {
  return Number(name, 0, ZbRoleRecord::kNothing, kNdmp);
}
constexpr ZbRoleSetting kNdmpDataTaskTermination = Ndmp("nDATATASKTERMINATIONTIMEOUT");
constexpr ZbRoleSetting kNdmpLogSeverity = Ndmp("nLOGSEVERITY");
constexpr ZbRoleSetting kNdmpReadSocketTimeout = Ndmp("nREADSOCKETTIMEOUT");
constexpr ZbRoleSetting kNdmpSessionTimeout = Ndmp("nNDMPSESSIONTIMEOUT");
constexpr ZbRoleSetting kNdmpTraceComponents = Ndmp("nTRACECOMPONENTS");
constexpr ZbRoleSetting kNdmpTraceDetail = Ndmp("nTRACEDETAIL");

// Returns a string by value. Callers keep it in a local, because In() is given a bare c_str()
// pointer that must stay valid while the row is in use.
std::string ClientSection(const char* clientName) {
  return ZBPlatformInfo::getSectionName("Machines", clientName);
}

}  // namespace

// --- Kept numbers ------------------------------------------------------------------

uint32_t ZBPI_DuderOzido::IsFileMarkCachingDisabled(bool refresh) {
  // Each kept getter pairs one row with one member that holds the number between calls. Two rows
  // sharing a member would answer with each other's values.
  return reader().Kept(kFileMarkCaching, fileMarkCaching_, refresh, 0);
}
uint32_t ZBPI_DuderOzido::getCloseChunkTimeout(bool refresh) {
  return reader().Kept(kCloseChunkTimeout, closeChunkTimeout_, refresh, 120);
}
// Without refresh these two answer what they hold, like their siblings.
uint32_t ZBPI_DuderOzido::getDMMaxMountRetry(bool refresh) {
  return reader().Kept(kMaxMountRetry, mountRetry_, refresh, 0);
}
uint32_t ZBPI_DuderOzido::getDoNotCheckForEndofTapeAfterSeek(bool refresh) {
  return reader().Kept(kEndOfTapeCheck, endOfTapeCheck_, refresh, 0);
}
uint32_t ZBPI_DuderOzido::getDMMaxRetrySleepTime(bool refresh) {
  return reader().Kept(kMaxRetrySleep, retrySleep_, refresh, 0);
}
uint32_t ZBPI_DuderOzido::getSolmiraCalculatedSpace(bool refresh) {
  return reader().Kept(kCalculatedSpace, calculatedSpace_, refresh, 0);
}
uint32_t ZBPI_DuderOzido::getZBMAResyncTime(bool refresh) {
  // A held 0 counts as not read yet and forces a read even without refresh. With 30 held and
  // refresh false the held number is used; with 0 held the setting is read again, and this repeats
  // on each call for as long as the result stays 0.
  return reader().Kept(kResyncTime, resyncTime_, refresh || resyncTime_ == 0, 0);
}
uint32_t ZBPI_DuderOzido::getJobMgrUpdataTimeInterval(bool /*refresh*/) {
  // Nothing is held for this number, so the setting is asked for on each call and the refresh
  // argument makes no difference.
  return reader().Number(kJobManagerInterval);
}

// --- Switches and numbers -------------------------------------------------------------

int32_t ZBPI_DuderOzido::IsICLCheckingDisabled() {
  // Three answers: -1 when the value cannot be read, 1 for any nonzero value and 0 for zero, so a
  // stored 5 gives 1. Since -1 is also true in a condition, callers must compare with 1 instead of
  // testing for nonzero.
  uint32_t value = 0;
  if (!reader().Read(kICLChecking, &value)) return -1;
  return value != 0 ? 1 : 0;
}

bool ZBPI_DuderOzido::areRolesEnabledOnMA(int roles, bool& enabled) {
  // The return value tells whether the mask was read, not whether a role is on; on false, enabled
  // keeps what the caller had in it.
  uint32_t mask = 0;
  if (!reader().Read(kRolesBitMask, &mask)) return false;
  // One shared bit is enough. Roles 6 against mask 2 gives 6 & 2 = 2, so enabled is true; roles 4
  // against mask 2 gives 0 and false. Asking for roles 0 gives false whatever the mask holds.
  enabled = (static_cast<uint32_t>(roles) & mask) != 0;
  return true;
}

bool ZBPI_DuderOzido::getDuderOzidoRoles(int& roles) {
  uint32_t mask = 0;
  // On failure roles is left untouched, so a caller must test the result before using it.
  if (!reader().Read(kRolesBitMask, &mask)) return false;
  roles = static_cast<int>(mask);
  return true;
}

bool ZBPI_DuderOzido::setDuderOzidoRoles(int roles) {
  // Writes the whole mask. To change one role, read the mask with getDuderOzidoRoles first and
  // merge the bit, or the other roles are lost.
  return reader().SetNumber(kRolesBitMask, static_cast<uint32_t>(roles));
}

bool ZBPI_DuderOzido::getDMCloseChunkImmediately() {
  // A stored 0 therefore switches this on just as a stored 1 does; switching it off means removing
  // the value. A failed read also answers false.
  uint32_t ignored = 0;  // present is enough
  return reader().Read(kCloseChunkImmediately, &ignored);
}
bool ZBPI_DuderOzido::getDMDoNotWriteToMedia() {
  // Same presence rule as above, which holds for the three switches below too: the number read is
  // dropped and its success is the answer.
  uint32_t ignored = 0;
  return reader().Read(kDoNotWriteToMedia, &ignored);
}
bool ZBPI_DuderOzido::getDisableTapeAlert() {
  uint32_t ignored = 0;
  return reader().Read(kDisableTapeAlert, &ignored);
}
bool ZBPI_DuderOzido::getDoNotFailCleaningReq() {
  uint32_t ignored = 0;
  return reader().Read(kDoNotFailCleaningReq, &ignored);
}
bool ZBPI_DuderOzido::getSyncWriteFileMark() {
  uint32_t ignored = 0;
  return reader().Read(kSyncWriteFileMark, &ignored);
}

uint32_t ZBPI_DuderOzido::getDMMaxReadRetry() { return reader().Number(kMaxReadRetry); }
uint32_t ZBPI_DuderOzido::getDMWaitTimeBeforeChunkClose() {
  return reader().Number(kWaitBeforeChunkClose);
}
int32_t ZBPI_DuderOzido::getDataPathUpdateIntervalMinutes() {
  // Without a readable value the row's UINT32_MAX arrives here and leaves as -1.
  return static_cast<int32_t>(reader().Number(kDataPathInterval));
}
int32_t ZBPI_DuderOzido::getICLCheckIntervalInMinutes() {
  return static_cast<int32_t>(reader().Number(kICLCheckInterval));
}
int32_t ZBPI_DuderOzido::getSCSIUpdateIntervalSeconds() {
  return static_cast<int32_t>(reader().Number(kScsiInterval));
}
int ZBPI_DuderOzido::getStandaloneMountThreshold() {
  // A result of -1 means no threshold could be read, while a stored 0 stays 0.
  return static_cast<int32_t>(reader().Number(kStandaloneMountThreshold));
}

const char* ZBPI_DuderOzido::getPrePostDriveCommandFileName() {
  // The text goes into a member instead of a local, so that what the returned pointer refers to
  // can outlast this call.
  return reader().Cached(kDriveCommandFile, driveCommandFile_);
}

// --- Per client ---------------------------------------------------------------------------

int32_t ZBPI_DuderOzido::failed() {
  // Puts the same number into lastError() and into the return value, so a caller sees one status
  // whichever of the two it looks at.
  const int32_t status = reader().FailureStatus();
  lastError().number = static_cast<uint32_t>(status);
  return status;
}

const char* ZBPI_DuderOzido::getIndexCacheDirectory(const char* clientName, const char* valueName,
                                                    std::string& folder) {
  // The name is tested before it becomes part of a section, and valueName is tested for null
  // before its first character is read. Reordering the last two tests would dereference a null
  // pointer.
  if (!ZbRoleReader::IsSafeName(clientName) || valueName == nullptr || *valueName == '\0') {
    reader().Refuse();
    return nullptr;
  }
  const std::string section = ClientSection(clientName);
  // Read into a local first: on failure the caller's folder keeps its former text, which
  // getIndexLogsCacheDirectory counts on between its two tries.
  std::string read;
  if (reader().Bounded(kClientFolder.In(section.c_str()).Named(valueName), kFolderLength, read) ==
      nullptr)
    return nullptr;
  folder = read;
  // The pointer belongs to folder and holds until that string is changed or destroyed.
  return folder.c_str();
}

const char* ZBPI_DuderOzido::getIndexCacheDirectory(const char* clientName) {
  // The result lives in one member shared by all clients, so a later successful call replaces the
  // text behind a pointer got earlier. Copy it before asking for another client.
  return getIndexCacheDirectory(clientName, kIndexCache, indexCacheDirectory_);
}

int ZBPI_DuderOzido::getIndexCacheDirectory(const char* clientName, char* buffer, uint32_t size) {
  // Tested before the lookup, so a call with an unusable buffer leaves the member alone.
  if (buffer == nullptr || size == 0) {
    reader().Refuse();
    return 0;
  }
  return ZbRoleReader::CopyOut(getIndexCacheDirectory(clientName), buffer, size) ? 1 : 0;
}

bool ZBPI_DuderOzido::getIndexLogsCacheDirectory(const char* clientName, std::string& folder) {
  // The second lookup runs only when the first returned null. With no logs folder readable and an
  // index cache of "D:\idx", folder becomes "D:\idx" and the result is true. If both fail, folder
  // is unchanged.
  return getIndexCacheDirectory(clientName, kIndexLogsCache, folder) != nullptr ||
         getIndexCacheDirectory(clientName, kIndexCache, folder) != nullptr;
}

int32_t ZBPI_DuderOzido::writeClientText(const char* clientName, const char* valueName,
                                         const char* text) {
  // An empty text is accepted and written, a null one is refused. Refusals return -1 without
  // reaching the store.
  if (!ZbRoleReader::IsSafeName(clientName) || valueName == nullptr || *valueName == '\0' ||
      text == nullptr) {
    reader().Refuse();
    return -1;
  }
  const std::string section = ClientSection(clientName);
  if (reader().SetText(kClientText.In(section.c_str()).Named(valueName), text)) return 0;
  // A failed write returns the reader's own status, which need not be the -1 of a refusal; callers
  // should test for 0.
  return failed();
}

int32_t ZBPI_DuderOzido::setIndexCacheDirectory(const char* clientName, const char* valueName,
                                                const char* folder) {
  return writeClientText(clientName, valueName, folder);
}

int32_t ZBPI_DuderOzido::setIndexLogsCacheDirectory(const char* clientName,
                                                    const std::string& folder) {
  return writeClientText(clientName, kIndexLogsCache, folder.c_str());
}

int32_t ZBPI_DuderOzido::readClientText(const char* clientName, const char* valueName, char* buffer,
                                        int size) {
  // valueName is not tested here, so it must not be null; the two callers pass literals.
  if (!ZbRoleReader::IsSafeName(clientName) || buffer == nullptr || size <= 0) {
    reader().Refuse();
    return -1;
  }
  // Done after the size test, which guarantees there is a byte to write. From here on the caller
  // finds a terminated string even if the read fails.
  buffer[0] = '\0';
  const std::string section = ClientSection(clientName);
  // The store takes the length by address, so it gets a copy.
  int length = size;
  // The store reports success as nonzero while this method returns 0 for success, so the test
  // looks turned round but is right.
  if (store().getString(section.c_str(), valueName, buffer, &length) != 0) return 0;
  buffer[0] = '\0';  // a value that did not fit leaves nothing to use
  return failed();
}

int32_t ZBPI_DuderOzido::getIndexingUserName(const char* clientName, char* buffer, int size) {
  // The value name is repeated in setIndexingUserName; the two must change together, as must the
  // pair for the password.
  return readClientText(clientName, "sINDEXINGUSER", buffer, size);
}
int32_t ZBPI_DuderOzido::getIndexingUserPwd(const char* clientName, char* buffer, int size) {
  return readClientText(clientName, "sINDEXINGPASSWORD", buffer, size);
}
int32_t ZBPI_DuderOzido::setIndexingUserName(const char* clientName, char* name) {
  return writeClientText(clientName, "sINDEXINGUSER", name);
}
int32_t ZBPI_DuderOzido::setIndexingUserPwd(const char* clientName, char* password) {
  return writeClientText(clientName, "sINDEXINGPASSWORD", password);
}

// --- ZBPI_NDMPAPI ----------------------------------------------------------------------------

namespace {
uint32_t SetOrZero(const ZbRoleReader& reader, const ZbRoleSetting& row, uint32_t value) {
  // Answers the number written, or 0 on failure. Writing 3 gives 3, but writing 0 gives 0 either
  // way, so that one case cannot be judged by the result.
  return reader.SetNumber(row.Recording(ZbRoleRecord::kNumber), value) ? value : 0;
}
}  // namespace

uint32_t ZBPI_NDMPAPI::getNDMPDataTaskTerminationTimeOut() {
  // The fallback is 0, so a timeout that is not set and one stored as 0 look alike to the caller;
  // this holds for the other NDMP getters too.
  return reader().Number(kNdmpDataTaskTermination);
}
uint32_t ZBPI_NDMPAPI::setNDMPDataTaskTerminationTimeOut(uint32_t value) {
  // Uses the same row as the getter, which keeps both on one value name; the setters below follow
  // this pattern.
  return SetOrZero(reader(), kNdmpDataTaskTermination, value);
}
uint32_t ZBPI_NDMPAPI::getNDMPLogSeverity() { return reader().Number(kNdmpLogSeverity); }
uint32_t ZBPI_NDMPAPI::setNDMPLogSeverity(uint32_t value) {
  return SetOrZero(reader(), kNdmpLogSeverity, value);
}
uint32_t ZBPI_NDMPAPI::getNDMPReadSocketTimeOut() {
  return reader().Number(kNdmpReadSocketTimeout);
}
uint32_t ZBPI_NDMPAPI::setNDMPReadSocketTimeOut(uint32_t value) {
  return SetOrZero(reader(), kNdmpReadSocketTimeout, value);
}
uint32_t ZBPI_NDMPAPI::getNDMPSessionTimeOut() { return reader().Number(kNdmpSessionTimeout); }
uint32_t ZBPI_NDMPAPI::setNDMPSessionTimeOut(uint32_t value) {
  return SetOrZero(reader(), kNdmpSessionTimeout, value);
}
uint32_t ZBPI_NDMPAPI::getNDMPTraceComponents() { return reader().Number(kNdmpTraceComponents); }
uint32_t ZBPI_NDMPAPI::setNDMPTraceComponents(uint32_t value) {
  return SetOrZero(reader(), kNdmpTraceComponents, value);
}
uint32_t ZBPI_NDMPAPI::getNDMPTraceDetail() { return reader().Number(kNdmpTraceDetail); }
uint32_t ZBPI_NDMPAPI::setNDMPTraceDetail(uint32_t value) {
  return SetOrZero(reader(), kNdmpTraceDetail, value);
}
