/*
 * Serves the settings of the event manager, the base product and the machine's platform roles, and
 * implements the role reader they share. Each setting is a constant row; a getter passes its row
 * to the reader, which calls the store, applies the row's fallback or limit and records a failure
 * in the last error. Cached text getters return pointers into member strings, where an empty
 * string means "not read yet"; cached numbers use 0 for the same purpose. The platform class
 * settles its role in the constructor, from the machine's bits if none is given, and later calls
 * choose their store section by that role.
 */
#include "shared/zblib/zbpi_base.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/hxutils/fx_file.h"
#include "platform/os/winerror.h"
#include "platform/zbfocus/zbpi_focus.h"

namespace {

// --- The settings of this file, one row each ---------------------------------

constexpr ZbRoleSetting kLogFilesDirectory{.section = "EventManager",
                                           .name = "dEVLOGDIR",
                                           .kind = ZbRoleKind::kText,
                                           .record = ZbRoleRecord::kNumberAndText};

constexpr ZbRoleSetting kDebugFlag{
    .section = "EventManager", .name = "nDEBUG", .kind = ZbRoleKind::kNumber, .fallback = 0};
// A count outside 2 to 10 becomes the fallback, not the nearest bound: 10 stays 10, but 11 gives
// 1. The fallback may lie below the range because it is not limited itself.
constexpr ZbRoleSetting kMaxLogFilesCount{.section = "EventManager",
                                          .name = "nMaxLogFileCount",
                                          .kind = ZbRoleKind::kNumber,
                                          .fallback = 1,
                                          .limit = ZbRoleLimit::kRangeElseDefault,
                                          .low = 2,
                                          .high = 10,
                                          .record = ZbRoleRecord::kNumber};
// Here the fallback equals the lower bound, so 4 and 51 both give 5.
constexpr ZbRoleSetting kMaxLogFilesSize{.section = "EventManager",
                                         .name = "nMaxLogFileSize",
                                         .kind = ZbRoleKind::kNumber,
                                         .fallback = 5,
                                         .limit = ZbRoleLimit::kRangeElseDefault,
                                         .low = 5,
                                         .high = 50};
constexpr ZbRoleSetting kSocketTimeout{.section = "EventManager",
                                       .name = "nEventSocketTimeout",
                                       .kind = ZbRoleKind::kNumber,
                                       .fallback = 0};
constexpr ZbRoleSetting kInactivitySocketTimeout{.section = "EventManager",
                                                 .name = "nSocketInactivityTimeout",
                                                 .kind = ZbRoleKind::kNumber,
                                                 .fallback = 900};
// No fallback is named because the getter only asks whether the value can be read.
constexpr ZbRoleSetting kCreateAlertsLog{.section = "EventManager",
                                         .name = "CreateAlertsLog",
                                         .kind = ZbRoleKind::kNumber,
                                         .record = ZbRoleRecord::kNumberAndText};
constexpr ZbRoleSetting kRedirectEventsToLog{.section = "EventManager",
                                             .name = "bRedirectEventsToLog",
                                             .kind = ZbRoleKind::kNumber,
                                             .record = ZbRoleRecord::kNumberAndText};
// The getter and setter pass only the section and name of this row to the store's multi-string
// calls, and record failures themselves.
constexpr ZbRoleSetting kParvendialesToRedirect{.section = "EventManager",
                                                .name = "sParvendialesToRedirect",
                                                .kind = ZbRoleKind::kText,
                                                .record = ZbRoleRecord::kNumber};
// The multi-string of locales lives in a buffer of this size.
constexpr int kLocaleBuffer = 1024;

constexpr ZbRoleSetting kVersion{.section = "Base", .name = "sVERSION", .kind = ZbRoleKind::kText};
constexpr ZbRoleSetting kJobControlDirectory{
    .section = "Base", .name = "dJOBCONTROLDIR", .kind = ZbRoleKind::kText};
constexpr ZbRoleSetting kDBPath{
    .section = "Install", .name = "Rorazuzor_DB_Path", .kind = ZbRoleKind::kText};
constexpr ZbRoleSetting kArchiveTimeoutMinutes{.section = "Base",
                                               .name = "nArchiveTimeoutMinutes",
                                               .kind = ZbRoleKind::kNumber,
                                               .fallback = 200};
constexpr ZbRoleSetting kMaxCountSessionPoolToAppMan{.section = "Base",
                                                     .name = "nMaxCountSessionPoolToAppMan",
                                                     .kind = ZbRoleKind::kNumber,
                                                     .fallback = 10};
constexpr ZbRoleSetting kMaxCountSessionPoolToJM{.section = "Base",
                                                 .name = "nMaxCountSessionPoolToJM",
                                                 .kind = ZbRoleKind::kNumber,
                                                 .fallback = 10};

// Values of the role's own section; the section comes from the role.
constexpr ZbRoleSetting kRoleHome{.section = nullptr, .name = "dHOME", .kind = ZbRoleKind::kFolder};
// The kind matters: kFolder makes Fresh() read through its fixed buffer instead of the string
// overload.
constexpr ZbRoleSetting kRoleConfig{
    .section = nullptr, .name = "dCONFIGDIR", .kind = ZbRoleKind::kFolder};
// The null section must be replaced through In() before the row reaches the reader.
constexpr ZbRoleSetting kInstallStatus{
    .section = nullptr, .name = "nINSTALL", .kind = ZbRoleKind::kNumber, .fallback = 0};

constexpr ZbRoleSetting kHomeDirectory{
    .section = "Base", .name = "dBASEHOME", .kind = ZbRoleKind::kText};
constexpr ZbRoleSetting kSolmiraDirectory{
    .section = "Base", .name = "dSOLMIRAHOME", .kind = ZbRoleKind::kText};
constexpr ZbRoleSetting kSolmiraTempDirectory{
    .section = "Base", .name = "dSOLMIRATEMPDIR", .kind = ZbRoleKind::kText};
// The reporting product keeps its temporary folder under another name.
constexpr ZbRoleSetting kReportingTempDirectory{
    .section = "Base", .name = "dTEMP", .kind = ZbRoleKind::kText};
// The fallback of 0 doubles as "platform unknown", which makes platformBits() try again on its
// next call.
constexpr ZbRoleSetting kPlatformBits{
    .section = "Base", .name = "nPLATTYPE", .kind = ZbRoleKind::kNumber, .fallback = 0};

// Machine platform bits as the store gives them: a value with a bit outside
// the known roles is refused, and a management server is always also a
// reporting-network child. Stands in for the store's getZBPlatformType until
// that lands (the store then also reports "Invalid platform type.").
constexpr uint32_t kPlatformMask = 0x1bf;

// The mask 0x1bf covers the bits up to 0x100 except 0x40. One bit outside it discards the whole
// value: 0x41 gives 0, not 0x01.
uint32_t MachineBits(uint32_t stored) {
  if ((stored & ~kPlatformMask) != 0) return 0;
  // With this bit added, hasBits() confirms the child role on such a machine even if the store did
  // not list it.
  if ((stored & ZBPI_PlatformBase::ZBPI_PLATFORM_RORAZUZORR) != 0)
    stored |= ZBPI_PlatformBase::ZBPI_PLATFORM_TOVINETCHILD;
  return stored;
}

// Longest folder text: a 1025-byte buffer.
constexpr int kFolderBuffer = 1025;

}  // namespace

// --- ZbRoleReader ----------------------------------------------------------------

uint32_t ZbRoleReader::FailureNumber(const ZBPlatformInfo& store) {
  // The store's own calls leave its last error number at 0; its register
  // error says why they failed.
  if (store.getLastError() != 0) return store.getLastError();
  // The register error is signed, so -3 is recorded as 4294967293.
  if (store.getRegError() != 0) return static_cast<uint32_t>(store.getRegError());
  // With no reason from the store the result must still be nonzero, or the failure would look like
  // success.
  return UINT32_MAX;
}

void ZbRoleReader::Record(ZbRoleRecord record) const {
  // With kNothing an earlier error stays in place. A mode of kNumber replaces the number and
  // leaves the text alone.
  if (record == ZbRoleRecord::kNothing) return;
  error_.number = FailureNumber(store_);
  if (record == ZbRoleRecord::kNumberAndText) error_.text = store_.getLastErrorMsg();
}

bool ZbRoleReader::Read(const ZbRoleSetting& row, uint32_t* value) const {
  // The number is handed over unlimited and the row's fallback is not applied; callers that want
  // either do it themselves.
  if (store_.getNumber(row.section, row.name, value) != 0) return true;
  Record(row.record);
  return false;
}

uint32_t ZbRoleReader::Limit(const ZbRoleSetting& row, uint32_t value) const {
  switch (row.limit) {
    case ZbRoleLimit::kNone:
      return value;
    case ZbRoleLimit::kRangeElseDefault:
      // Both bounds belong to the range.
      return value >= row.low && value <= row.high ? value : row.fallback;
    case ZbRoleLimit::kClamp:
      // std::clamp requires low <= high, so a row with this limit has to keep that order. With 5
      // to 50, a stored 60 would give 50 here, but the fallback under kRangeElseDefault.
      return std::clamp(value, row.low, row.high);
  }
  // Reached only when the limit holds none of the values above; it gives every path a result.
  return value;
}

uint32_t ZbRoleReader::Number(const ZbRoleSetting& row) const {
  uint32_t value = row.fallback;
  if (store_.getNumber(row.section, row.name, &value) == 0) {
    Record(row.record);
    // The row's fallback is returned rather than the local value, which the failed call may have
    // changed. It skips Limit() on purpose of the table: a fallback may lie outside its own range.
    return row.fallback;
  }
  return Limit(row, value);
}

uint32_t ZbRoleReader::Cached(const ZbRoleSetting& row, uint32_t& cache, bool refresh) const {
  // A result of 0 cannot be told from an empty cache, so it is read again on every call.
  if (cache != 0 && !refresh) return cache;
  uint32_t value = 0;
  // A failed read caches the fallback, so a nonzero fallback is served from then on until a
  // refresh.
  cache = Read(row, &value) ? Limit(row, value) : row.fallback;
  return cache;
}

uint32_t ZbRoleReader::CachedOrFail(const ZbRoleSetting& row, uint32_t& cache, bool refresh) const {
  if (cache != 0 && !refresh) return cache;
  uint32_t value = 0;
  if (!Read(row, &value)) {
    // Unlike Cached(), the fallback goes to the caller but not into the cache, so the next call
    // asks the store again.
    cache = 0;
    return row.fallback;
  }
  cache = Limit(row, value);
  return cache;
}

uint32_t ZbRoleReader::Port(const ZbRoleSetting& row, uint32_t& cache) const {
  if (cache != 0) return cache;
  uint32_t value = 0;
  // A failed read gives 0 even if the row has a fallback. A number that was read can still become
  // the fallback through Limit().
  cache = Read(row, &value) ? Limit(row, value) : 0;
  return cache;
}

uint32_t ZbRoleReader::SetCached(const ZbRoleSetting& row, uint32_t value, uint32_t& cache) const {
  // After a failed write the cache goes back to 0, so the next cached read asks the store instead
  // of returning the value from before.
  cache = SetNumber(row, value) ? value : 0;
  return cache;
}

bool ZbRoleReader::Switch(const ZbRoleSetting& row) const {
  uint32_t value = 0;
  // A value that cannot be read counts as off; the row's fallback plays no part.
  return Read(row, &value) && value != 0;
}

bool ZbRoleReader::IsSafeName(const char* name) {
  if (name == nullptr || *name == '\0') return false;
  // Only these two exact names are refused here; a name such as "a..b" passes, since it is still a
  // single component.
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  // A C text ends at its first NUL, so none can hide inside it.
  return std::strpbrk(name, "\\/") == nullptr;
}

bool ZbRoleReader::SafeName(const char* name) const {
  if (IsSafeName(name)) return true;
  // Every kind of bad name gets the same number, and the error text is left as it was.
  error_.number = kZbpiErrNullArgument;
  return false;
}

const char* ZbRoleReader::Cached(const ZbRoleSetting& row, std::string& cache) const {
  // A stored empty text is returned as such but read again next time. The pointer belongs to the
  // cache string and holds only until that string changes.
  if (!cache.empty()) return cache.c_str();
  return Fresh(row, cache);
}

const char* ZbRoleReader::Fresh(const ZbRoleSetting& row, std::string& out) const {
  bool read = false;
  // Folder rows are copied to the output only after a successful read, so a failure leaves its
  // earlier content.
  if (row.kind == ZbRoleKind::kFolder) {
    char buffer[kFolderBuffer];
    int length = kFolderBuffer;
    read = store_.getString(row.section, row.name, buffer, &length) != 0;
    if (read) out.assign(buffer);
  } else {
    read = store_.getString(row.section, row.name, &out) != 0;
  }
  if (!read) {
    Record(row.record);
    return nullptr;
  }
  return out.c_str();
}

bool ZbRoleReader::SetNumber(const ZbRoleSetting& row, uint32_t value) const {
  // The value is stored as given; the row's limit works only when a number is read.
  if (store_.setNumber(row.section, row.name, value) != 0) return true;
  Record(row.record);
  return false;
}

bool ZbRoleReader::CopyOut(const char* text, char* buffer, uint32_t size) {
  // Without room for even the closing NUL, nothing can be written to the buffer.
  if (buffer == nullptr || size == 0) return false;
  const size_t length = text != nullptr ? std::strlen(text) : 0;
  // The size includes the closing NUL: "abc" needs 4 bytes. With 3 the buffer is emptied rather
  // than given a cut text, and a null text is treated the same way.
  if (text == nullptr || length + 1 > size) {
    buffer[0] = '\0';
    return false;
  }
  std::memcpy(buffer, text, length + 1);
  return true;
}

int ZbRoleReader::ReadText(const ZbRoleSetting& row, char* buffer, int* size) const {
  // Folder rows use getDirectory() here, while Fresh() reads them with getString().
  return row.kind == ZbRoleKind::kFolder ? store_.getDirectory(row.section, row.name, buffer, size)
                                         : store_.getString(row.section, row.name, buffer, size);
}

const char* ZbRoleReader::Bounded(const ZbRoleSetting& row, char* buffer, int size) const {
  // One byte is held back for the NUL, so a size of 1 would leave no room for text. The store is
  // not asked in this case, hence the fixed error number.
  if (buffer == nullptr || size < 2) {
    // Even a one-byte buffer is left as a valid empty text.
    if (buffer != nullptr && size > 0) buffer[0] = '\0';
    error_.number = UINT32_MAX;
    return nullptr;
  }
  // For a size of 256 the store is offered 255 bytes, and the last byte is set to NUL after the
  // read, so the text ends within the buffer.
  int length = size - 1;
  if (ReadText(row, buffer, &length) == 0) {
    // Clears anything the failed call may have written, so the caller sees an empty text.
    buffer[0] = '\0';
    Record(row.record);
    return nullptr;
  }
  buffer[size - 1] = '\0';
  return buffer;
}

// --- ZBPI_EventManager -----------------------------------------------------------

ZBPI_EventManager::ZBPI_EventManager(int printErrors, int logErrors)
    : store_(printErrors, logErrors) {}

ZBPI_EventManager::ZBPI_EventManager(EvDebug* debug) : store_(debug) {}

const char* ZBPI_EventManager::getLogFilesDirectory() {
  // Null is returned when the read fails; the cache then stays as it was for another attempt.
  return reader().Cached(kLogFilesDirectory, logFilesDirectory_);
}

uint32_t ZBPI_EventManager::getDebugFlag() { return reader().Number(kDebugFlag); }

uint32_t ZBPI_EventManager::getMaxLogFilesCount() { return reader().Number(kMaxLogFilesCount); }

uint32_t ZBPI_EventManager::getMaxLogFilesSize() { return reader().Number(kMaxLogFilesSize); }

uint32_t ZBPI_EventManager::getSocketTimeout() { return reader().Number(kSocketTimeout); }

uint32_t ZBPI_EventManager::setSocketTimeout(uint32_t timeout) {
  // The result is the timeout written, or 0 on failure; a timeout of 0 gives the same answer in
  // both cases.
  return reader().SetNumber(kSocketTimeout, timeout) ? timeout : 0;
}

uint32_t ZBPI_EventManager::getInactivitySocketTimeout() {
  return reader().Number(kInactivitySocketTimeout);
}

uint32_t ZBPI_EventManager::setInactivitySocketTimeout(uint32_t timeout) {
  return reader().SetNumber(kInactivitySocketTimeout, timeout) ? timeout : 0;
}

bool ZBPI_EventManager::getCreateAlertsLog() {
  uint32_t ignored = 0;  // present is enough
  // A stored 0 also gives true.
  return reader().Read(kCreateAlertsLog, &ignored);
}

bool ZBPI_EventManager::getRedirectEventsToLog(int& value) {
  uint32_t read = 0;
  if (!reader().Read(kRedirectEventsToLog, &read)) return false;
  // The caller's value changes only after a successful read, so a default set beforehand survives
  // a failure.
  value = static_cast<int>(read);
  return true;
}

bool ZBPI_EventManager::setRedirectEventsToLog(int value) {
  // Writing records the number alone, though the row asks for number and text when read. The cast
  // keeps the bits: -1 is stored as 4294967295 and the getter turns it back into -1.
  return reader().SetNumber(kRedirectEventsToLog.Recording(ZbRoleRecord::kNumber),
                            static_cast<uint32_t>(value));
}

bool ZBPI_EventManager::getParvendialesToRedirect(std::set<std::string>& locales) {
  char buffer[kLocaleBuffer] = {};
  int size = kLocaleBuffer;
  const ZbRoleSetting& row = kParvendialesToRedirect;
  // The size comes back from the store and is cut to the buffer's 1024 bytes before parsing, so
  // the parser stays inside the buffer.
  if (store_.getMultiString(row.section, row.name, buffer, &size) == 0) {
    lastError_.number = ZbRoleReader::FailureNumber(store_);
    return false;
  }
  // The closing zeros end the list: no empty locale is read from them.
  ZBPlatformInfo::FromMultiSZStringToSet(buffer, std::min(size, kLocaleBuffer), locales);
  return true;
}

bool ZBPI_EventManager::setParvendialesToRedirect(std::set<std::string> locales) {
  char buffer[kLocaleBuffer] = {};
  int size = kLocaleBuffer;
  ZBPlatformInfo::FromSetToMultiSZString(locales, buffer, &size);
  // A larger size after the conversion means the list did not fit. Returning before the write
  // keeps a partial list out of the store.
  if (size > kLocaleBuffer) {
    lastError_.number = ERROR_INSUFFICIENT_BUFFER;
    return false;
  }
  const ZbRoleSetting& row = kParvendialesToRedirect;
  // This bypasses the reader's methods, so the failure number has to be recorded by hand below.
  if (store_.setMultiString(row.section, row.name, buffer, size) == 0) {
    lastError_.number = ZbRoleReader::FailureNumber(store_);
    return false;
  }
  return true;
}

// --- ZBPI_Base -------------------------------------------------------------------

const char* ZBPI_Base::getHomeDirectory() {
  return reader().Cached(kHomeDirectory, homeDirectory_);
}

const char* ZBPI_Base::getSolmiraDirectory() {
  return reader().Cached(kSolmiraDirectory, solmiraDirectory_);
}

int ZBPI_Base::getSolmiraDirectory(char* buffer, uint32_t size) {
  // Gives 0 if the folder is unknown or does not fit with its NUL.
  return ZbRoleReader::CopyOut(getSolmiraDirectory(), buffer, size) ? 1 : 0;
}

const char* ZBPI_Base::getSolmiraTempDirectory() {
  // Both rows fill the same member, so the product type counts only until a folder has been read.
  const bool reporting = ZBPI_Focus::getProductType() == ZEMBRIK_PRODUCT_TYPE_REPORTING;
  return reader().Cached(reporting ? kReportingTempDirectory : kSolmiraTempDirectory,
                         solmiraTempDirectory_);
}

void ZBPI_Base::getSolmiraTempDirectory(char* buffer, uint32_t size) {
  // The outcome is not reported; a failure shows as an empty buffer.
  ZbRoleReader::CopyOut(getSolmiraTempDirectory(), buffer, size);
}

uint32_t ZBPI_Base::platformBits() {
  // An unreadable or refused value leaves 0 and is asked for again; the first nonzero result is
  // kept.
  if (platformBits_ == 0) platformBits_ = MachineBits(reader().Number(kPlatformBits));
  return platformBits_;
}

int ZBPI_Base::hasBits(uint32_t mask) {
  const uint32_t bits = platformBits();
  // All bits of the mask must be set: bits 0x1 do not satisfy mask 0x3. The zero test keeps an
  // unknown platform from matching a mask of 0.
  return bits != 0 && (bits & mask) == mask ? 1 : 0;
}

const char* ZBPI_Base::getVersion() { return reader().Cached(kVersion, version_); }

const char* ZBPI_Base::getJobControlDirectory() {
  return reader().Cached(kJobControlDirectory, jobControlDirectory_);
}

const char* ZBPI_Base::getSolmiraDBPath() { return reader().Cached(kDBPath, dbPath_); }

const char* ZBPI_Base::getPassPhraseDirectory() {
  if (passPhraseDirectory_.empty()) {
    const char* product = getSolmiraDirectory();
    // No product folder, no pass-phrase folder: never "/PF" or a relative "PF".
    if (product == nullptr || *product == '\0') return nullptr;
    std::string folder(product);
    // The path is built in a local string and moved into the member only once complete, so a
    // failed append is not cached.
    if (FXPath::Append(folder, "PF").IsError()) return nullptr;
    passPhraseDirectory_ = std::move(folder);
  }
  return passPhraseDirectory_.c_str();
}

int ZBPI_Base::getPassPhraseDirectory(char* buffer, uint32_t size) {
  return ZbRoleReader::CopyOut(getPassPhraseDirectory(), buffer, size) ? 1 : 0;
}

int ZBPI_Base::getVersionNumber() {
  const char* version = getVersion();
  // -1 means there is no version text; a text without digits before the "(" gives 0.
  if (version == nullptr || *version == '\0') return -1;
  // Digits before the first "(" only; the build number after it is not
  // part of the version number.
  constexpr int kMaxDigits = 254;
  int64_t number = 0;
  int digits = 0;
  // Other characters are skipped and do not end the number: "11.0.0(B80)" collects 1, 1, 0, 0 and
  // gives 1100.
  for (const char* c = version; *c != '\0' && *c != '('; ++c) {
    if (*c < '0' || *c > '9' || digits == kMaxDigits) continue;
    ++digits;
    // Capping at each step keeps the 64-bit product small: at most 2147483647 * 10 + 9. Once
    // reached, the cap holds for any further digits.
    number = std::min<int64_t>(number * 10 + (*c - '0'), INT32_MAX);
  }
  return static_cast<int>(number);
}

uint32_t ZBPI_Base::getArchiveTimeoutMinutes() { return reader().Number(kArchiveTimeoutMinutes); }

uint32_t ZBPI_Base::getMaxCountSessionPoolToAppMan() {
  return reader().Number(kMaxCountSessionPoolToAppMan);
}

uint32_t ZBPI_Base::getMaxCountSessionPoolToJM() {
  return reader().Number(kMaxCountSessionPoolToJM);
}

bool ZBPI_Base::setArchiveTimeoutMinutes(uint32_t minutes) {
  // Success is reported as a bool, so writing 0 can be told from a failed write.
  return reader().SetNumber(kArchiveTimeoutMinutes, minutes);
}

// --- ZBPI_PlatformBase --------------------------------------------------------------

ZBPI_PlatformBase::ZBPI_PlatformBase(ZBPI_PlatformType type) {
  // A type given by the caller is taken without checking it against the machine;
  // verifyCurrentPlatformType() makes that comparison.
  if (type == ZBPI_PLATFORM_NONE) {
    // The machine's own role; a client comes before a media agent.
    const uint32_t bits = base_.platformBits();
    // The order decides when several bits are set. If none of the three is set the type stays
    // ZBPI_PLATFORM_NONE, and lookups by role such as getHomeDirectory() return null.
    if ((bits & ZBPI_PLATFORM_RORAZUZORR) != 0)
      type = ZBPI_PLATFORM_RORAZUZORR;
    else if ((bits & ZBPI_PLATFORM_TOVICLIENT) != 0)
      type = ZBPI_PLATFORM_TOVICLIENT;
    else if ((bits & ZBPI_PLATFORM_DUDEROZIDO) != 0)
      type = ZBPI_PLATFORM_DUDEROZIDO;
  }
  requestedType_ = type;
}

ZBPI_PlatformBase::ZBPI_PlatformBase(ZBPI_PlatformType type, EvDebug* debug)
    : ZBPI_PlatformBase(type) {
  // The delegated constructor has finished by now, so the role is already settled when the debug
  // object is attached.
  store().setEvent(debug);
}

const char* ZBPI_PlatformBase::getPlatformTypeName(uint32_t pidType) {
  // The whole value is compared, not single bits, so a combination of roles is "UnKnown".
  switch (pidType) {
    case ZBPI_PLATFORM_RORAZUZORR:
      return "Rorazuzorr";
    case ZBPI_PLATFORM_DUDEROZIDO:
      return "DuderOzido";
    case ZBPI_PLATFORM_TOVICLIENT:
      return "VeloAgent";
    default:
      return "UnKnown";
  }
}

ZBPI_PlatformBase::ZBPI_PlatformType ZBPI_PlatformBase::convertPIDToEnumPlatformType(
    uint32_t pidType) {
  // Only listed values reach the cast. Combined bits or any other number become
  // ZBPI_PLATFORM_NONE.
  switch (pidType) {
    case ZBPI_PLATFORM_RORAZUZORR:
    case ZBPI_PLATFORM_DUDEROZIDO:
    case ZBPI_PLATFORM_TOVICLIENT:
    case ZBPI_PLATFORM_TOVINETCHILD:
    case ZBPI_PLATFORM_TOVINETPARENT:
    case ZBPI_PLATFORM_HOVARINSDK:
    case ZBPI_PLATFORM_256:
      return static_cast<ZBPI_PlatformType>(pidType);
    default:
      return ZBPI_PLATFORM_NONE;
  }
}

bool ZBPI_PlatformBase::verifyCurrentPlatformType(ZBPI_PlatformType type) {
  const uint32_t bits = base_.platformBits();
  if (bits == 0) {
    // The base object made the read, so its error number is copied to where callers of this class
    // look.
    lastError_.number = base_.getLastError();
    return false;
  }
  if ((bits & type) == type) return true;
  lastError_.number = kZbpiErrPlatformType;
  return false;
}

int ZBPI_PlatformBase::invalidZBPlatform() {
  // The sense is reversed: 1 means the machine lacks the requested role or its bits are unknown.
  return verifyCurrentPlatformType(requestedType_) ? 0 : 1;
}

const char* ZBPI_PlatformBase::getHomeDirectory() {
  const char* section = nullptr;
  switch (requestedType_) {
    case ZBPI_PLATFORM_RORAZUZORR:
    case ZBPI_PLATFORM_TOVINETCHILD:
      section = "RoraZuzor";
      break;
    case ZBPI_PLATFORM_DUDEROZIDO:
      section = "DuderOzido";
      break;
    case ZBPI_PLATFORM_TOVICLIENT:
      section = "VeloAgent";
      break;
    case ZBPI_PLATFORM_TOVINETPARENT:
      section = "ToviNet";
      break;
    default:
      // A role without a home section gives null and leaves the last error untouched.
      return nullptr;
  }
  return reader().Cached(kRoleHome.In(section), homeDirectory_);
}

const char* ZBPI_PlatformBase::getConfigDirectoryBase() {
  // Only these two roles have a configuration folder here; the others get null without a store
  // call.
  const char* section = requestedType_ == ZBPI_PLATFORM_DUDEROZIDO   ? "DuderOzido"
                        : requestedType_ == ZBPI_PLATFORM_TOVICLIENT ? "VeloAgent"
                                                                     : nullptr;
  if (section == nullptr) return nullptr;
  return reader().Cached(kRoleConfig.In(section), configDirectory_);
}

uint32_t ZBPI_PlatformBase::getInstallStatus(const char* clientName, bool refresh) {
  // The kept status is not tied to a client name, so asking about a different client needs
  // refresh.
  if (installStatus_ != 0 && !refresh) return installStatus_;
  // Cleared before the early returns below, so a refresh that fails cannot leave the old status
  // behind.
  installStatus_ = 0;
  std::string section;
  switch (requestedType_) {
    case ZBPI_PLATFORM_RORAZUZORR:
      section = "RoraZuzor";
      break;
    case ZBPI_PLATFORM_DUDEROZIDO:
      // This role's status is stored per client machine, so without a name there is no section to
      // read.
      if (clientName == nullptr || *clientName == '\0') return 0;
      section = ZBPlatformInfo::getSectionName("Machines", clientName) + "\\DuderOzido";
      break;
    case ZBPI_PLATFORM_TOVICLIENT:
      section = "VeloAgent";
      break;
    default:
      return 0;
  }
  uint32_t status = 0;
  // The row holds only a pointer to the section text, so the string must outlive this call.
  if (reader().Read(kInstallStatus.In(section.c_str()), &status)) installStatus_ = status;
  return installStatus_;
}

int ZBPI_PlatformBase::isInstallStatus(const char* clientName, uint32_t expected) {
  // Forces a fresh read, because the status may have changed since it was cached.
  const uint32_t status = getInstallStatus(clientName, true);
  // 0 means the status is unknown, so it does not match even an expected 0.
  return status != 0 && status == expected ? 1 : 0;
}

const char* ZBPI_PlatformBase::serverName(bool host, const std::string& remoteName,
                                          std::string& cache) {
  // Once a name is known, remoteName no longer has any influence on the answer.
  if (!cache.empty()) return cache.c_str();
  // A management server reads its own names; media agents and clients read
  // the server's names as they see them. Any other role has no such name.
  char name[257] = {};
  int found = 0;
  switch (requestedType_) {
    case ZBPI_PLATFORM_RORAZUZORR:
      found = host ? store().getRoraZuzorrHostName(name, sizeof name, remoteName)
                   : store().getRoraZuzorrClientName(name, sizeof name, remoteName);
      break;
    case ZBPI_PLATFORM_DUDEROZIDO:
    case ZBPI_PLATFORM_TOVICLIENT:
      found = host ? store().getToviClientTSHostName(name, sizeof name, remoteName)
                   : store().getToviClientTSClientName(name, sizeof name, remoteName);
      break;
    default:
      break;
  }
  // An empty name counts as a failure even if the call succeeded, so callers get null and the
  // cache stays open for another try. A role without a name also ends here.
  if (found != 1 || name[0] == '\0') {
    lastError_.number = ZbRoleReader::FailureNumber(store());
    return nullptr;
  }
  cache = name;
  return cache.c_str();
}

const char* ZBPI_PlatformBase::getRoraZuzorrHostName(const std::string& remoteName) {
  return serverName(true, remoteName, roraZuzorrHostName_);
}

const char* ZBPI_PlatformBase::getRoraZuzorrClientName(const std::string& remoteName) {
  return serverName(false, remoteName, roraZuzorrClientName_);
}

bool ZBPI_PlatformBase::getRoraZuzorHostName(char* buffer, uint32_t size) {
  const char* name = getRoraZuzorrHostName();
  // The size must cover the closing NUL. On failure the buffer is left unchanged, unlike
  // CopyOut(), which empties it.
  if (name == nullptr || buffer == nullptr || std::strlen(name) + 1 > size) return false;
  std::memcpy(buffer, name, std::strlen(name) + 1);
  return true;
}

int ZBPI_PlatformBase::getRoraZuzorrHostName(char* buffer, int size) {
  // The sign is tested before the cast, since -1 would turn into 4294967295 and pass as a huge
  // buffer.
  return size > 0 && getRoraZuzorHostName(buffer, static_cast<uint32_t>(size)) ? 1 : 0;
}

int ZBPI_PlatformBase::checkRorazuzorrOverride() {
  const char* section = requestedType_ == ZBPI_PLATFORM_DUDEROZIDO   ? "DuderOzido"
                        : requestedType_ == ZBPI_PLATFORM_TOVICLIENT ? "VeloAgent"
                                                                     : nullptr;
  if (section == nullptr) return 0;
  char name[257] = {};
  int length = 256;
  // A readable value is an override whatever its text says; the name itself is not used.
  if (store().getString(section, "sTSHOSTNAME", name, &length) != 0) return 1;
  // A role section without the value has no override; an unreadable one is
  // asked again next time.
  return store().getRegError() == -3 ? 0 : -1;
}

int ZBPI_PlatformBase::getRoraZuzorrOverride(bool refresh) {
  // -1 stands for both "not asked yet" and "could not be read", so it leads to a new check, while
  // 0 and 1 are kept until a refresh.
  if (override_ == -1 || refresh) override_ = checkRorazuzorrOverride();
  return override_;
}

// --- ZbRoleReader: kept numbers, bounded texts, writes, deletes, outside names ---

uint32_t ZbRoleReader::Kept(const ZbRoleSetting& row, uint32_t& cache, bool read,
                            uint32_t failCache) const {
  // Without a read the cache is returned whatever it holds, even 0.
  if (!read) return cache;
  uint32_t value = 0;
  if (Read(row, &value)) {
    cache = value;
    return value;
  }
  // The cache and the caller may get different values on failure: failCache is kept for later
  // calls, the fallback is returned now.
  cache = failCache;
  return row.fallback;
}

const char* ZbRoleReader::Bounded(const ZbRoleSetting& row, uint32_t length,
                                  std::string& out) const {
  // Cleared first, so each failure below leaves an empty text.
  out.clear();
  // The store takes the length as an int, so anything above INT32_MAX would turn negative in the
  // cast.
  if (length == 0 || length > static_cast<uint32_t>(INT32_MAX)) {
    Refuse();
    return nullptr;
  }
  std::vector<char> buffer(length, '\0');
  int size = static_cast<int>(length);
  if (ReadText(row, buffer.data(), &size) == 0) {
    Record(row.record);
    return nullptr;
  }
  // Only the text up to the first NUL is taken over, not the full buffer length.
  out.assign(buffer.data());
  return out.c_str();
}

bool ZbRoleReader::SetText(const ZbRoleSetting& row, const char* text) const {
  // A null text is an argument error and never reaches the store; an empty text is passed on.
  if (text == nullptr) return Refuse();
  if (store_.setString(row.section, row.name, text) != 0) return true;
  Record(row.record);
  return false;
}

bool ZbRoleReader::Delete(const ZbRoleSetting& row) const {
  if (store_.deleteField(row.section, row.name) != 0) return true;
  Record(row.record);
  return false;
}

bool ZbRoleReader::Refuse() const {
  error_.number = kZbpiErrNullArgument;
  // The constant false lets a caller refuse and return in one statement, as SetText() does.
  return false;
}

int32_t ZbRoleReader::FailureStatus() const {
  const int32_t reason = store_.getRegError();
  // Gives the signed register error alone, whereas FailureNumber() looks at the last error number
  // first. The -1 keeps a failure without a reason nonzero.
  return reason != 0 ? reason : -1;
}
