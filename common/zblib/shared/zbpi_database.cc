/*
 * Reads and writes the settings of one database kind in the section "Database", with the kind
 * number choosing the value names. Methods that work through section_ call invalidDataBase first,
 * which sets it only when a database type is stored, and here() then adds it to the rows. Numbers
 * and texts are kept in fields after the first read; the number getters read again on refresh, and
 * the number writers update or reset the same fields. Logins are stored as one encrypted text and
 * held decrypted in two Login objects. Failures end up in error_, and create writes the first
 * settings where no type exists yet.
 */
#include "shared/zblib/zbpi_database.h"

#include <cstdio>
#include <cstring>

#include "platform/os/file.h"
#include "platform/os/secure_memory.h"

namespace {

// --- The database kinds -------------------------------------------------------------

// Per-kind value names; null where the kind uses the general name.
struct DatabaseKind {
  // Also the suffix that getSQLAuthenticationType adds to its value name; null where the kind has
  // no such name.
  const char* name;  // getDBName
  const char* connection;
  const char* debugLevel;
  const char* lockTimeOut;
  const char* queryTimeOut;
  const char* queryScan;
};

// The position in this table is the kind number, so rows may be added at the end but not moved: 0
// is "ToviServ", 1 is "SRM" and 10 is "AppStudioDB".
constexpr DatabaseKind kKinds[] = {
    {"ToviServ", "sCONNECTION", nullptr, nullptr, nullptr, nullptr},
    {"SRM", "sSRMConnection", "nDEBUGQSM", "nSRMLOCKTIMEOUT", "nSRMQUERYTIMEOUT",
     "nSRMPerformQueryScanAfterLockTimeout"},
    {"DM2", "sDM2CONNECTION", "nDEBUGDM2", "nDM2LOCKTIMEOUT", "nDM2QUERYTIMEOUT",
     "nDM2PerformQueryScanAfterLockTimeout"},
    {"Hvar", "sTNSConnection", "nDEBUGTNS", "nTNSLOCKTIMEOUT", "nTNSQUERYTIMEOUT",
     "nTNSPerformQueryScanAfterLockTimeout"},
    {"WFEngine", "sWFCONNECTION", "nDEBUGWF", "nWFLOCKTIMEOUT", "nWFQUERYTIMEOUT",
     "nWFPerformQueryScanAfterLockTimeout"},
    {"HistoryDB", "sHistoryConnection", nullptr, nullptr, nullptr, nullptr},
    {nullptr, "sAuditConnection", nullptr, nullptr, nullptr, nullptr},
    {nullptr, "sCacheConnection", nullptr, nullptr, nullptr, nullptr},
    {nullptr, "sResourceMgrConnection", nullptr, nullptr, nullptr, nullptr},
    {nullptr, "sTemplateConnection", nullptr, nullptr, nullptr, nullptr},
    {"AppStudioDB", "sAppStudioConnection", nullptr, nullptr, nullptr, nullptr},
};
// Taken from the table itself, so the range check in KindOf follows when a row is added.
constexpr int kKindCount = static_cast<int>(sizeof kKinds / sizeof kKinds[0]);

// Kind numbers come from callers unchecked; -1 or 11 gives null here instead of reading outside
// the table.
const DatabaseKind* KindOf(int kind) {
  return kind >= 0 && kind < kKindCount ? &kKinds[kind] : nullptr;
}

// The kind's name for a value: its own, the general one, or null for a kind
// outside the table (it has no such value).
const char* NameFor(int kind, const char* DatabaseKind::*member, const char* general) {
  // For the lock timeout, kind 1 gives "nSRMLOCKTIMEOUT", kind 0 has no name of its own and gives
  // "nLOCKTIMEOUT", and kind 11 gives null.
  const DatabaseKind* row = KindOf(kind);
  if (row == nullptr) return nullptr;
  return row->*member != nullptr ? row->*member : general;
}

constexpr const char* kGeneralDebugLevel = "nDEBUG";
constexpr const char* kGeneralLockTimeOut = "nLOCKTIMEOUT";
constexpr const char* kGeneralQueryTimeOut = "nQUERYTIMEOUT";
constexpr const char* kGeneralQueryScan = "nPerformQueryScanAfterLockTimeout";

// Cache limits by process number.
struct CacheLimitNames {
  uint32_t process;
  const char* high;
  const char* low;
};
constexpr CacheLimitNames kCacheLimits[] = {
    {3, "nZBD_CACHEHIGH", "nZBD_CACHELOW"},        {15, "nEVMGRS_CACHEHIGH", "nEVMGRS_CACHELOW"},
    {19, "nJOBMGR_CACHEHIGH", "nJOBMGR_CACHELOW"}, {26, "nAPPMGR_CACHEHIGH", "nAPPMGR_CACHELOW"},
    {32, "nMEDMGR_CACHEHIGH", "nMEDMGR_CACHELOW"},
};

// Process 3 with high set gives "nZBD_CACHEHIGH"; a process without a row, such as 4, falls back
// to "nCACHEHIGH". The answer is never null, unlike that of NameFor.
const char* CacheLimitName(uint32_t process, bool high) {
  for (const CacheLimitNames& row : kCacheLimits) {
    if (row.process == process) return high ? row.high : row.low;
  }
  return high ? "nCACHEHIGH" : "nCACHELOW";
}

// --- Rows ---------------------------------------------------------------------------

constexpr const char* kSection = "Database";

// Rows without a section: they are read under the object's section.
constexpr ZbRoleSetting Number(const char* name, uint32_t fallback = 0,
                               ZbRoleRecord record = ZbRoleRecord::kNumber) {
  // The null section has to be filled in by here() or In() before the row is used.
  return {.section = nullptr,
          .name = name,
          .kind = ZbRoleKind::kNumber,
          .fallback = fallback,
          .record = record};
}
constexpr ZbRoleSetting Text(const char* name) {
  return {
      .section = nullptr, .name = name, .kind = ZbRoleKind::kText, .record = ZbRoleRecord::kNumber};
}

constexpr ZbRoleSetting kType = Text("sDBTYPE");
constexpr ZbRoleSetting kInstance = Text("sINSTANCE");
constexpr ZbRoleSetting kLogFile = Text("sLOGFILE");
constexpr ZbRoleSetting kConnection = Text(nullptr);  // named by kind
// The name is filled in with Named() for each call, because it depends on the kind or on the
// process.
constexpr ZbRoleSetting kNamedNumber = Number(nullptr);
constexpr ZbRoleSetting kStatsOptions = Number("nSTATSOPTIONS");
constexpr ZbRoleSetting kStatsThreshold = Number("nSTATSOPTIONS", 1);
constexpr ZbRoleSetting kStatsInterval = Number("nSTATISTICS", UINT32_MAX);
constexpr ZbRoleSetting kReconnectDelay = Number("nRECONNECTDELAY", 3);
constexpr ZbRoleSetting kReconnectMaxTry = Number("nRECONNECTMAXTRY", 5);
constexpr ZbRoleSetting kReconnectMaxTryOld = Number("nRECONNEXTMAXTRY", 5);
constexpr ZbRoleSetting kRpcCalls = Number("nEnableRPCCallsForStoredProcedures");
constexpr ZbRoleSetting kAuthType = Number("nSQLAuthType", 0, ZbRoleRecord::kNothing);
constexpr ZbRoleSetting kDsnList = Text("sDSNLIST");

constexpr uint32_t kTypeLength = 512;
constexpr uint32_t kTextLength = 1024;

// The login texts: at most 511 characters with the two digits, a user name
// of at most 99.
constexpr size_t kMaxLoginText = 511;
// 99 is the largest length that two decimal digits can express.
constexpr size_t kMaxUser = 99;
constexpr size_t kMaxLoginPassword = 511;

}  // namespace

// --- Life ------------------------------------------------------------------------------

ZBPI_DataBase::ZBPI_DataBase(int kind) : kind_(kind) {}

ZBPI_DataBase::ZBPI_DataBase(EvDebug* debug) : store_(debug) {}

// The old texts are wiped before the new ones are assigned, because an assignment that needs a
// larger buffer would release the old one with its characters still in it. The self check matters:
// wiping first would destroy the source.
ZBPI_DataBase::Login& ZBPI_DataBase::Login::operator=(const Login& other) {
  if (this != &other) {
    Wipe();
    user = other.user;
    password = other.password;
  }
  return *this;
}

void ZBPI_DataBase::Login::Wipe() {
  // The buffers as allocated, not only the text in them.
  zb::os::SecureZero(user.data(), user.capacity());
  zb::os::SecureZero(password.data(), password.capacity());
  // clear() comes after the zeroing, as it only shortens the text and does not erase the
  // characters.
  user.clear();
  password.clear();
}

// Lets a method that answers 0 for failure refuse a bad argument in a single return statement.
int ZBPI_DataBase::refused() {
  reader().Refuse();
  return 0;
}

ZbRoleReader ZBPI_DataBase::reader() { return ZbRoleReader(store_, error_); }

// Only meaningful once section_ is set, which is why the callers go through invalidDataBase first.
ZbRoleSetting ZBPI_DataBase::here(const ZbRoleSetting& row) const { return row.In(section_); }

const char* ZBPI_DataBase::getDBName(int kind) {
  const DatabaseKind* row = KindOf(kind);
  return row != nullptr ? row->name : nullptr;
}

int ZBPI_DataBase::invalidDataBase() {
  // Once section_ is set the check is not repeated. Kind -1 also passes, but with section_ still
  // null; it has no row in the table, so lookups by kind find no name for it.
  if (section_ != nullptr || kind_ == -1) return 0;
  // The section must be set before getType is called, because getType calls back into this method.
  // With section_ set, that inner call returns 0 at once; otherwise the two would call each other
  // without end.
  section_ = kSection;
  const char* type = getType();
  if (type != nullptr && *type != '\0') return 0;
  type_.clear();
  // Taking the section back makes the next call check again, so a type that is stored later is
  // noticed.
  section_ = nullptr;
  error_.number = kZbpiErrPlatformType;
  return 1;
}

// --- Rules of this class ------------------------------------------------------------------

uint32_t ZBPI_DataBase::kept(const ZbRoleSetting& row, uint32_t& cache, bool read,
                             uint32_t failCache) {
  if (read && row.name == nullptr) {
    // A kind without a name for this value has no such value.
    reader().Refuse();
    // For the getters that treat 0 as not yet read, a failCache of 0 means the next call tries
    // again.
    cache = failCache;
    return row.fallback;
  }
  return reader().Kept(here(row), cache, read, failCache);
}

const char* ZBPI_DataBase::text(const ZbRoleSetting& row, uint32_t length, std::string& cache) {
  // An empty text is not treated as kept, so it is looked up again on each call.
  if (!cache.empty()) return cache.c_str();
  return reader().Bounded(here(row), length, cache);
}

// Here 9999 marks a switch that has not been read, not 0 as in the other getters, so a switch that
// is off can be kept too. The answer comes from the cache after kept has run, and any value other
// than 0 counts as on.
int ZBPI_DataBase::switchOn(const ZbRoleSetting& row, uint32_t& cache, bool refresh) {
  kept(row, cache, refresh || cache == 9999, 0);
  return cache != 0 ? 1 : 0;
}

uint32_t ZBPI_DataBase::setField(const char* name, const char* kindName, uint32_t value,
                                 uint32_t& cache) {
  if (invalidDataBase() != 0) return 0;
  if (!reader().SetNumber(here(Number(name)), value)) {
    // 0 makes the getter read the store again instead of answering with a number from before the
    // failed write.
    cache = 0;
    return 0;
  }
  // The getter reads the kind's own name: keeping a value written under the
  // general name would answer what that name does not hold, so read it again.
  const bool same = kindName != nullptr && std::strcmp(kindName, name) == 0;
  // With kind 1, setLockTimeOut(60) writes "nLOCKTIMEOUT" while the getter reads
  // "nSRMLOCKTIMEOUT", so the cache becomes 0 and the next get reads. With kind 0 both names are
  // "nLOCKTIMEOUT" and 60 is kept.
  cache = same ? value : 0;
  return value;
}

// --- Texts --------------------------------------------------------------------------------

const char* ZBPI_DataBase::getType() {
  if (invalidDataBase() != 0) return nullptr;
  return text(kType, kTypeLength, type_);
}

const char* ZBPI_DataBase::getInstance() {
  // The section is set without looking for a type, so the instance can be read even where no type
  // is stored.
  if (section_ == nullptr) section_ = kSection;
  return text(kInstance, kTextLength, instance_);
}

const char* ZBPI_DataBase::getLogFile() {
  if (invalidDataBase() != 0) return nullptr;
  return text(kLogFile, kTextLength, logFile_);
}

const char* ZBPI_DataBase::getConnection() {
  if (invalidDataBase() != 0) return nullptr;
  const DatabaseKind* kind = KindOf(kind_);
  // A kind outside the table has no connection name, so there is nothing to read.
  if (kind == nullptr) return nullptr;
  return text(kConnection.Named(kind->connection), kTextLength, connection_);
}

// --- Kept numbers ---------------------------------------------------------------------------

uint32_t ZBPI_DataBase::getDebugLevel(bool refresh) {
  if (invalidDataBase() != 0) return 0;
  const char* name = NameFor(kind_, &DatabaseKind::debugLevel, kGeneralDebugLevel);
  // 0 in the cache means not read yet, so a stored 0 costs a read on each call while any other
  // value is kept until refresh. The timeout, cache limit and statistics getters below work the
  // same way.
  return kept(kNamedNumber.Named(name), debugLevel_, refresh || debugLevel_ == 0, 0);
}

uint32_t ZBPI_DataBase::getLockTimeOut(bool refresh) {
  if (invalidDataBase() != 0) return 0;
  const char* name = NameFor(kind_, &DatabaseKind::lockTimeOut, kGeneralLockTimeOut);
  return kept(kNamedNumber.Named(name), lockTimeOut_, refresh || lockTimeOut_ == 0, 0);
}

uint32_t ZBPI_DataBase::getQueryTimeOut(bool refresh) {
  if (invalidDataBase() != 0) return 0;
  const char* name = NameFor(kind_, &DatabaseKind::queryTimeOut, kGeneralQueryTimeOut);
  return kept(kNamedNumber.Named(name), queryTimeOut_, refresh || queryTimeOut_ == 0, 0);
}

uint32_t ZBPI_DataBase::getCacheHigh(uint32_t process, bool refresh) {
  if (invalidDataBase() != 0) return 1;
  // This name depends on the process number and not on the database kind.
  return kept(kNamedNumber.Named(CacheLimitName(process, true)), cacheHigh_,
              refresh || cacheHigh_ == 0, 0);
}

uint32_t ZBPI_DataBase::getCacheLow(uint32_t process, bool refresh) {
  if (invalidDataBase() != 0) return 1;
  return kept(kNamedNumber.Named(CacheLimitName(process, false)), cacheLow_,
              refresh || cacheLow_ == 0, 0);
}

uint32_t ZBPI_DataBase::getStatsOptions(bool refresh) {
  if (invalidDataBase() != 0) return 0;
  return kept(kStatsOptions, statsOptions_, refresh || statsOptions_ == 0, 0);
}

uint32_t ZBPI_DataBase::getStatsThreshold(bool refresh) {
  if (invalidDataBase() != 0) return 1;
  return kept(kStatsThreshold, statsThreshold_, refresh || statsThreshold_ == 0, 1);
}

int32_t ZBPI_DataBase::getStatsInterval(bool refresh) {
  if (invalidDataBase() != 0) return -1;
  // The fallback UINT32_MAX turns into -1 in the cast, the same answer as for an invalid database.
  return static_cast<int32_t>(
      kept(kStatsInterval, statsInterval_, refresh || statsInterval_ == 0, UINT32_MAX));
}

uint32_t ZBPI_DataBase::getReconnectDelay(bool refresh) {
  if (invalidDataBase() != 0) return 0;
  return kept(kReconnectDelay, reconnectDelay_, refresh || reconnectDelay_ == 0, 3);
}

uint32_t ZBPI_DataBase::getMaxReTryCount(bool refresh) {
  if (invalidDataBase() != 0) return 0;
  // This does by hand what kept does for the others, because two value names have to be tried.
  if (!refresh && reconnectRetry_ != 0) return reconnectRetry_;
  // The old spelling of the name is still read where the new one is missing.
  uint32_t value = 0;
  // The second read runs only if the first fails, so the new spelling wins where both are present.
  if (reader().Read(here(kReconnectMaxTry), &value) ||
      reader().Read(here(kReconnectMaxTryOld), &value)) {
    reconnectRetry_ = value;
  } else {
    // The same 5 that both rows carry as fallback. It is kept like a value that was read, so later
    // calls do not search again until refresh is asked for.
    reconnectRetry_ = 5;
  }
  return reconnectRetry_;
}

int ZBPI_DataBase::getIsQueryScanAfterLockTimeOutEnabled(bool refresh) {
  if (invalidDataBase() != 0) return 0;
  const char* name = NameFor(kind_, &DatabaseKind::queryScan, kGeneralQueryScan);
  return switchOn(kNamedNumber.Named(name), queryScan_, refresh);
}

int ZBPI_DataBase::getDisableRPCForStoredProcedureCall(bool refresh) {
  if (invalidDataBase() != 0) return 0;
  // The stored value enables the calls while this method answers whether they are disabled, so the
  // result is turned round: a stored 1 gives 0 and a stored 0 gives 1.
  return switchOn(kRpcCalls, rpcSwitch_, refresh) != 0 ? 0 : 1;
}

int ZBPI_DataBase::getEnableSetCursorNames(bool refresh) {
  if (invalidDataBase() != 0) return 0;
  return switchOn(kRpcCalls, cursorNames_, refresh);
}

uint32_t ZBPI_DataBase::getSQLAuthenticationType() {
  if (invalidDataBase() != 0) return 0;
  uint32_t value = 0;
  if (const char* kindName = getDBName(kind_); kindName != nullptr) {
    // Kind 1 tries "nSQLAuthType_SRM" before the plain "nSQLAuthType". Kinds without a name, such
    // as 6, go straight to the plain one.
    const std::string name = std::string(kAuthType.name) + "_" + kindName;
    if (reader().Read(here(kAuthType.Named(name.c_str())), &value)) return value;
  }
  // Nothing is kept in a field here, so a change in the store shows on the next call.
  return reader().Read(here(kAuthType), &value) ? value : 0;
}

// --- Writers ----------------------------------------------------------------------------------

uint32_t ZBPI_DataBase::setDebugLevel(uint32_t level) {
  // The first name is the one written; the second is the one the getter reads, and setField uses
  // it only to decide whether the value may stay in the cache.
  return setField(kGeneralDebugLevel, NameFor(kind_, &DatabaseKind::debugLevel, kGeneralDebugLevel),
                  level, debugLevel_);
}

uint32_t ZBPI_DataBase::setLockTimeOut(uint32_t seconds) {
  return setField(kGeneralLockTimeOut,
                  NameFor(kind_, &DatabaseKind::lockTimeOut, kGeneralLockTimeOut), seconds,
                  lockTimeOut_);
}

uint32_t ZBPI_DataBase::setQueryTimeOut(uint32_t seconds) {
  return setField(kGeneralQueryTimeOut,
                  NameFor(kind_, &DatabaseKind::queryTimeOut, kGeneralQueryTimeOut), seconds,
                  queryTimeOut_);
}

int ZBPI_DataBase::setConnection(const char* text) {
  return reader().SetText(kConnection.In(kSection).Named(kKinds[0].connection), text) ? 1 : 0;
}

int ZBPI_DataBase::setInstance(const char* instance) {
  if (instance == nullptr) return 0;
  // The section is named directly instead of through here(), so create can call this while no type
  // is stored and section_ is still null.
  return reader().SetText(kInstance.In(kSection), instance) ? 1 : 0;
}

int ZBPI_DataBase::setLogFile(const char* path) {
  // A null or empty path skips the file check and stores an empty text.
  if (path != nullptr && *path != '\0') {
    // The file must exist or be made; an existing one is never emptied, and
    // a link in its last name is not followed when it is made.
    int fd = zb::os::kNoFile;
    // Opening for reading comes first, so an existing log file is accepted even if it cannot be
    // written, and here a link is followed.
    uint32_t opened =
        zb::os::OpenFile(path, zb::os::FileAccess::kRead, zb::os::FileDisposition::kOpenExisting,
                         /*no_follow=*/false, 0, &fd);
    if (opened != 0) {
      // Reached only when the read attempt failed, which includes the case that the file does not
      // exist yet.
      opened =
          zb::os::OpenFile(path, zb::os::FileAccess::kWrite, zb::os::FileDisposition::kOpenAlways,
                           /*no_follow=*/true, 0644, &fd);
    }
    if (opened != 0) {
      reader().Refuse();
      return 0;
    }
    // Opening only proves that the path is usable; the descriptor is closed at the end of this
    // block, before the path is stored.
    zb::os::ScopedFd closer(fd);
  }
  return reader().SetText(kLogFile.In(kSection), path != nullptr ? path : "") ? 1 : 0;
}

// Stores user and password as one encrypted text that starts with the length of the user name:
// "sa" and "secret" become "02sasecret". With the limit of 511, a user name of 99 characters
// leaves 410 for the password. GetTextUNamePlusPwd takes the text apart again, so the two must
// change together.
int ZBPI_DataBase::setSqlUserAndPassword(const char* user, const char* password) {
  // An empty user name is refused here because the reading side rejects a length of 0.
  if (user == nullptr || *user == '\0') return refused();
  const size_t userLength = std::strlen(user);
  // A null password counts as an empty one.
  const size_t passwordLength = password != nullptr ? std::strlen(password) : 0;
  // Two digits carry the user name's length: a longer name could not be
  // read back.
  if (userLength > kMaxUser || userLength + passwordLength + 2 > kMaxLoginText) return refused();
  secure_string plain;
  // Room for the longest permitted text is taken at once, so the appends below do not move the
  // plain text to another buffer.
  plain.reserve(kMaxLoginText + 1);
  char digits[3];
  // The zero padding keeps the prefix at exactly two digits, and the check above ensures that the
  // length needs no more, so the three bytes hold the digits and the NUL.
  std::snprintf(digits, sizeof digits, "%02zu", userLength);
  plain.append(digits).append(user);
  if (password != nullptr) plain.append(password);
  secure_string stored;
  if (password_.encryptV8(plain, stored) == 0) {
    error_.number = password_.getLastError();
    return 0;
  }
  return reader().SetText(Text("pACCESS").In(kSection), stored.c_str()) ? 1 : 0;
}

// --- Data source names ---------------------------------------------------------------------

int ZBPI_DataBase::getDSNList(char* buffer, int* length) {
  if (invalidDataBase() != 0) return 0;
  // On entry *length is the room in the buffer, so it must be positive.
  if (buffer == nullptr || length == nullptr || *length <= 0) return refused();
  if (store_.getMultiString(section_, kDsnList.name, buffer, length) != 0) return 1;
  // The list calls go to the store without the reader, so the store's error has to be carried over
  // by hand.
  error_.number = store_.getLastError();
  return 0;
}

int ZBPI_DataBase::setDSNList(const char* list, int length) {
  if (invalidDataBase() != 0) return 0;
  // A length of 0 is accepted and passed on; only a negative one is refused.
  if (list == nullptr || length < 0) return refused();
  if (store_.setMultiString(section_, kDsnList.name, list, length) != 0) return 1;
  error_.number = store_.getLastError();
  return 0;
}

int ZBPI_DataBase::getSqlServerODBCDSN(const char* name, char* buffer, int* length) {
  // The caller chooses the value name inside the section, so the name is checked before anything
  // is looked up.
  if (!ZbRoleReader::IsSafeName(name) || buffer == nullptr || length == nullptr || *length <= 0)
    return refused();
  if (invalidDataBase() != 0) return 0;
  if (store_.getString(section_, name, buffer, length) != 0) return 1;
  error_.number = store_.getLastError();
  return 0;
}

int ZBPI_DataBase::setSqlServerODBCDSN(const char* name, const char* text) {
  // An empty text may be stored; only a null one is refused.
  if (!ZbRoleReader::IsSafeName(name) || text == nullptr) return refused();
  if (invalidDataBase() != 0) return 0;
  return reader().SetText(here(Text(name)), text) ? 1 : 0;
}

int ZBPI_DataBase::deleteSqlServerODBCDSN(const char* name) {
  if (!ZbRoleReader::IsSafeName(name)) return refused();
  if (invalidDataBase() != 0) return 0;
  return reader().Delete(here(Text(name))) ? 1 : 0;
}

// --- Logins -----------------------------------------------------------------------------------

bool ZBPI_DataBase::GetTextUNamePlusPwd(bool primary, Login& login) {
  // Wiping first means that each failure below leaves an empty login and not the previous one.
  login.Wipe();
  std::string stored;
  // Read from the fixed section, so a login can be fetched without a stored database type.
  if (store_.getString(kSection, primary ? "pACCESS" : "pEXECACCESS", &stored) == 0) {
    error_.number = store_.getLastError();
    return false;
  }
  secure_string plain;
  const int decrypted = password_.decrypt(secure_string(stored), plain);
  // Done before the result is examined, so the stored text is cleared on the failure path too.
  zb::os::SecureZero(stored.data(), stored.size());
  if (decrypted == 0) {
    error_.number = password_.getLastError();
    return false;
  }
  // Two digits, the user name of that length, then the password.
  if (plain.size() < 2 || plain[0] < '0' || plain[0] > '9' || plain[1] < '0' || plain[1] > '9')
    return false;
  // For "02sasecret" this gives 2: the user name is taken from position 2 and the password from
  // position 4 to the end.
  const size_t userLength = static_cast<size_t>((plain[0] - '0') * 10 + (plain[1] - '0'));
  // A length of 0 is rejected because loginPart takes an empty user name as a sign that nothing
  // has been loaded.
  if (userLength == 0 || plain.size() < 2 + userLength) return false;
  if (plain.size() - 2 - userLength > kMaxLoginPassword) return false;
  login.user.assign(plain, 2, userLength);
  // When nothing follows the user name, the password is simply empty and the login is still valid.
  login.password.assign(plain, 2 + userLength);
  return true;
}

// Loads a login on first use and answers one half of it. The pointer refers to text held in
// primary_ or exec_, so it is good only until that login is wiped or loaded again.
const char* ZBPI_DataBase::loginPart(bool primary, bool user) {
  Login& login = primary ? primary_ : exec_;
  secure_string& part = user ? login.user : login.password;
  // The user name is tested even when the password is asked for: a loaded login may have an empty
  // password, but not an empty user name.
  if (!login.user.empty()) return part.c_str();
  if (!GetTextUNamePlusPwd(primary, login)) {
    login.Wipe();
    return nullptr;
  }
  return part.c_str();
}

const char* ZBPI_DataBase::GetSqlUserName() { return loginPart(true, true); }
const char* ZBPI_DataBase::GetSqlPassword() { return loginPart(true, false); }
const char* ZBPI_DataBase::GetSqlExecUserName() { return loginPart(false, true); }
const char* ZBPI_DataBase::GetSqlExecPassword() { return loginPart(false, false); }

// --- A new database ------------------------------------------------------------------------------

int ZBPI_DataBase::create(const char* user, const char* password, const char* instance) {
  if (instance == nullptr || *instance == '\0') return refused();
  // A database that already has a type is left as it is, and the call counts as a success.
  if (invalidDataBase() == 0) return 1;
  // Instance and login are written before the type, because the type is what makes invalidDataBase
  // pass. If one of these steps fails, the type is still missing and create can be called again.
  if (setInstance(instance) == 0) return 0;
  if (setSqlUserAndPassword(user, password) == 0) return 0;
  if (!reader().SetText(kType.In(kSection), "odbc")) return 0;
  // The number setters go through invalidDataBase, so they have to follow the writing of the type.
  // The results of these last four calls do not change the answer.
  setDebugLevel(0);
  setLockTimeOut(60);
  setQueryTimeOut(75);
  // Null stores an empty log file name and opens no file.
  setLogFile(nullptr);
  return 1;
}
