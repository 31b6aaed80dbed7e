/*
 * Keeps backup job records in a key/value store, one record per application id, each value under a
 * fixed name. Getters go straight to the store, while setters take a RecordLock, confirm through
 * requirePresent that the record exists, and only then write, so a setter here updates a record
 * but does not create one. Both return 1 for success and 0 for failure, leaving the reason in
 * lastError_ and lastErrorMsg_. Single writes stop early when record writes are refused, and
 * regError folds that refusal and the store's own failures into one code.
 */
#include "shared/zblib/zbpi_jobinfo.h"

#include <cctype>
#include <cstdint>
#include <utility>

#include "zbpi_jobinfo_internal.h"

using namespace jobinfo;

namespace {
// Must stay equal to the "Jobinfo" prefix spelled out in keyPath and sectionOf. getAppList lists
// under this name while record access uses those two, so changing one alone would make listing and
// access look in different places.
constexpr const char* kJobinfoSection = "Jobinfo";
}  // namespace

ZBPI_Jobinfo::ZBPI_Jobinfo(int printErrors, int logErrors) : store_(printErrors, logErrors) {
  initialize();
}

// Differs from the other constructor only in how the store reports its errors; both end in the
// same initial state through initialize.
ZBPI_Jobinfo::ZBPI_Jobinfo(EvDebug* log) : store_(log) { initialize(); }

void ZBPI_Jobinfo::initialize() {
  section_ = kJobinfoSection;
  lastError_ = 0;
}

// The constant 0 is the failure result of the getters and setters, which lets them write "return
// setLastError(...)" in one step. Success does not clear the stored pair, so it describes the
// latest recorded failure and means something only after a call has returned 0.
int ZBPI_Jobinfo::setLastError(int number, std::string text) {
  lastError_ = number;
  lastErrorMsg_ = std::move(text);
  return 0;
}

// Ids are held signed but named unsigned, so a negative id gives a key without a minus sign: -1
// becomes "4294967295".
std::string ZBPI_Jobinfo::uintToStr(int32_t appId) {
  return std::to_string(static_cast<uint32_t>(appId));
}

// Skips leading white space, accepts one optional sign and stops at the first character that is
// not a digit, so " -12abc" gives -12 and "+-5" gives 0.
int32_t ZBPI_Jobinfo::strToUint(const std::string& text) {
  // Key names come from the store and may be anything: a name that is no
  // number reads as 0 and one past the int range saturates, never wraps.
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  // The negative limit is one larger because INT32_MIN has no positive counterpart in 32 bits.
  // Holding the magnitude in 64 bits lets 2147483648 be stored first and negated at the end.
  const int64_t limit = negative ? int64_t{INT32_MAX} + 1 : int64_t{INT32_MAX};
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = value * 10 + (text[i] - '0');
    // Checking after every digit keeps the value below the limit before the next multiplication,
    // so the 64-bit sum cannot overflow however long the text is. With "2147483650" the first nine
    // digits give 214748365, the tenth gives 2147483650, and the result is held at 2147483647.
    if (value >= limit) {
      value = limit;
      break;
    }
  }
  return static_cast<int32_t>(negative ? -value : value);
}

// Path form taken by the getReg and setReg calls of the store; id 7 gives "~/Jobinfo/7".
std::string ZBPI_Jobinfo::keyPath(int32_t appId) { return "~/Jobinfo/" + uintToStr(appId); }

// Same record as keyPath but without the "~/" prefix, the form used with getString, getLongLong
// and setLongLong. The two forms are not interchangeable at the call sites, so pick the one that
// belongs to the store call.
std::string ZBPI_Jobinfo::sectionOf(int32_t appId) { return "Jobinfo/" + uintToStr(appId); }

// A refused write returns before it reaches the store, so the store's own error code would say
// nothing about it. The refusal is therefore tested first and reported as -1.
int ZBPI_Jobinfo::regError() const {
  return jobinfo::RecordWriteWasRefused() ? -1 : store_.getRegError();
}

bool ZBPI_Jobinfo::readInt(int32_t appId, const char* name, int32_t* value) {
  return store_.getRegInt(keyPath(appId).c_str(), name, value);
}
bool ZBPI_Jobinfo::writeInt(int32_t appId, const char* name, int32_t value) {
  if (jobinfo::RecordWritesRefused()) return false;
  return store_.setRegInt(keyPath(appId).c_str(), name, value);
}
bool ZBPI_Jobinfo::readText(int32_t appId, const char* name, std::string* value) {
  return store_.getString(sectionOf(appId).c_str(), name, value) != 0;
}
// A null text is stored as an empty string. Since the text travels as a C string, it ends at the
// first NUL character.
bool ZBPI_Jobinfo::writeText(int32_t appId, const char* name, const char* text) {
  if (jobinfo::RecordWritesRefused()) return false;
  return store_.setRegString(keyPath(appId).c_str(), name, text != nullptr ? text : "");
}
bool ZBPI_Jobinfo::readU64(int32_t appId, const char* name, uint64_t* value) {
  return store_.getLongLong(sectionOf(appId).c_str(), name, value) != 0;
}
bool ZBPI_Jobinfo::writeU64(int32_t appId, const char* name, uint64_t value) {
  if (jobinfo::RecordWritesRefused()) return false;
  return store_.setLongLong(sectionOf(appId).c_str(), name, value) != 0;
}

// --- Application list -------------------------------------------------------

int ZBPI_Jobinfo::getAppList(std::list<int32_t>& appIds) {
  // Names are gathered in a local list first, so a failed enumeration leaves the caller's list
  // untouched. On success the ids are appended without clearing what the list already held, and a
  // key name that is not a number is added as 0.
  std::list<std::string> names;
  if (!store_.getSubKeys(section_, &names)) {
    return setLastError(regError(), "Error enumerating sub keys of jobinfo base");
  }
  for (const std::string& name : names) appIds.push_back(strToUint(name));
  return 1;
}

// Walks the full list of records, and returns 0 both when the id is absent and when the listing
// failed. In the second case getAppList has recorded the error. The setters use the cheaper hasKey
// instead.
int ZBPI_Jobinfo::isAppIdPresent(int32_t appId) {
  std::list<int32_t> appIds;
  if (!getAppList(appIds)) return 0;
  for (int32_t id : appIds) {
    if (id == appId) return 1;
  }
  return 0;
}

bool ZBPI_Jobinfo::hasKey(int32_t appId) {
  // One value read (served by the store's read cache) instead of listing
  // every record: a missing key is -2, a missing value -3, a value larger
  // than the probe's buffer -4, and only the first means no record.
  uint8_t data[8];
  uint32_t type = 0;
  uint32_t size = sizeof(data);
  if (store_.getRegValue(keyPath(appId).c_str(), kRunningJobId, &type, data, size)) return true;
  // Both codes prove that the key was found even though the read failed: -3 means the record
  // exists without this value, -4 that the value did not fit in the 8 bytes. Any other code counts
  // as absent.
  return regError() == -3 || regError() == -4;
}

// Records error number 0 with the given text and the id appended, so absentText has to end ready
// for a number, as in "AppId not present: 7". Callers just return 0 afterwards, because the error
// is already set.
bool ZBPI_Jobinfo::requirePresent(int32_t appId, const char* absentText) {
  if (hasKey(appId)) return true;
  setLastError(0, absentText + uintToStr(appId));
  return false;
}

// --- Readers ----------------------------------------------------------------

int ZBPI_Jobinfo::readIntOr(int32_t appId, const char* name, const std::string& failText,
                            int32_t& value) {
  if (!readInt(appId, name, &value)) return setLastError(0, failText);
  return 1;
}

// The what argument is used for the message alone, and name selects the value; a failed read for
// id 7 can give "Error getting NextBackupTime for app: 7".
int ZBPI_Jobinfo::readTime(int32_t appId, const char* name, const char* what, int32_t& time) {
  if (!readInt(appId, name, &time)) {
    return setLastError(regError(),
                        std::string("Error getting ") + what + " for app: " + uintToStr(appId));
  }
  return 1;
}

int ZBPI_Jobinfo::getJob(int32_t appId, int32_t& jobId) {
  return readIntOr(appId, kRunningJobId, "Error getting job for this AppId: " + uintToStr(appId),
                   jobId);
}

int ZBPI_Jobinfo::getJobPhaseCnt(int32_t appId, int32_t& count) {
  return readIntOr(appId, kPhaseCount,
                   "Error getting job phase Count for this AppId: " + uintToStr(appId), count);
}

int ZBPI_Jobinfo::getBackupJobState(int32_t appId, int32_t& state) {
  return readIntOr(appId, kJobState, "Can't get BackupJobState", state);
}

int ZBPI_Jobinfo::getBackupJobStartedStatus(int32_t appId, int32_t& runningJobId,
                                            int32_t& startedStatus) {
  int32_t status = 0;
  // The second read is skipped when the first fails. If only the second fails, runningJobId may
  // already hold the new value while startedStatus is unchanged, so use neither after a 0 result.
  if (!readInt(appId, kRunningJobId, &runningJobId) || !readInt(appId, kStartedStatus, &status)) {
    return setLastError(0, "Can't get BackupJobStartedStatus");
  }
  startedStatus = status;
  return 1;
}

int ZBPI_Jobinfo::getLastBackupJobStatus(int32_t appId, int32_t& jobId, int32_t& status) {
  int32_t stored = 0;
  if (!readInt(appId, kLastBackupJobId, &jobId) || !readInt(appId, kLastBackupJobStatus, &stored)) {
    return setLastError(0, "Can't get lastBackupStatus");
  }
  // Any nonzero stored status is reported as 1, so a stored 5 reads back as 1.
  // setLastBackupJobStatus stores the number it is given, and this reduction happens only on
  // reading.
  status = stored != 0 ? 1 : 0;
  return 1;
}

int ZBPI_Jobinfo::getLastBackupBytes(int32_t appId, uint64_t& bytes) {
  if (!readU64(appId, kLastBackupBytes, &bytes))
    return setLastError(0, "Can't get lastBackupBytes.");
  return 1;
}

int ZBPI_Jobinfo::getLastBackupFiles(int32_t appId, uint64_t& successFiles, uint64_t& failedFiles) {
  // The two counts are filled in order, so successFiles may be set even when the call fails on
  // failedFiles.
  if (!readU64(appId, kLastBackupSuccessFiles, &successFiles) ||
      !readU64(appId, kLastBackupFailedFiles, &failedFiles)) {
    return setLastError(0, "Can't get lastBackupFiles.");
  }
  return 1;
}

int ZBPI_Jobinfo::getDisplayName(int32_t appId, std::string& name) {
  if (!readText(appId, kDisplayName, &name)) {
    return setLastError(0, "Error getting DisplayName for this AppId " + uintToStr(appId));
  }
  return 1;
}

int ZBPI_Jobinfo::getLastBackupStartTime(int32_t appId, int32_t& time) {
  return readTime(appId, kLastBackupStartTime, "lastBackupStartTime", time);
}
int ZBPI_Jobinfo::getLastSuccessfulBackupTime(int32_t appId, int32_t& time) {
  return readTime(appId, kLastSuccessfulBackupTime, "LastSuccessfulBackupTime", time);
}
int ZBPI_Jobinfo::getNextBackupTime(int32_t appId, int32_t& time) {
  return readTime(appId, kNextBackupTime, "NextBackupTime", time);
}
int ZBPI_Jobinfo::getPhaseStartTime(int32_t appId, int32_t& time) {
  return readTime(appId, kPhaseStartTime, "phaseStartTime", time);
}
int ZBPI_Jobinfo::getServerElapsedTime(int32_t appId, int32_t& time) {
  return readTime(appId, kServerElapsedTime, "nServerElapsedTime", time);
}

// --- Writers ----------------------------------------------------------------

int ZBPI_Jobinfo::writeIntOr(int32_t appId, const char* name, const char* absentText,
                             const std::string& failText, int32_t value) {
  // Taken before the presence check and held until return, so that the check and the write happen
  // under one lock. Locking only around the write would let the record change between the two
  // steps.
  RecordLock lock;
  if (!requirePresent(appId, absentText)) return 0;
  if (!writeInt(appId, name, value)) return setLastError(0, failText);
  return 1;
}

int ZBPI_Jobinfo::writeTime(int32_t appId, const char* name, const char* absentText,
                            const char* what, int32_t time) {
  RecordLock lock;
  if (!requirePresent(appId, absentText)) return 0;
  if (!writeInt(appId, name, time)) {
    // regError is read right after the failed write, before another store call can replace the
    // code.
    return setLastError(regError(),
                        std::string("Error setting ") + what + " for app: " + uintToStr(appId));
  }
  return 1;
}

int ZBPI_Jobinfo::setBackupJobStartedStatus(int32_t appId, int32_t runningJobId,
                                            int32_t startedStatus) {
  RecordLock lock;
  if (!requirePresent(appId, "Can't set BackupJobStartedStatus. AppId not present: ")) return 0;
  // Both values are collected first and handed over in one writeValues call, so the job id and its
  // started status share a single success or failure result.
  ValueBatch batch;
  batch.Int(kRunningJobId, runningJobId).Int(kStartedStatus, startedStatus);
  if (!writeValues(appId, batch, false)) {
    return setLastError(0, "Can't set BackupJobStartedStatus");
  }
  return 1;
}

int ZBPI_Jobinfo::setBackupJobState(int32_t appId, int32_t state) {
  return writeIntOr(appId, kJobState,
                    "Can't set BackupJobState. AppId not present: ", "Can't set BackupJobState",
                    state);
}

int ZBPI_Jobinfo::setJobPhaseCnt(int32_t appId, int32_t count) {
  return writeIntOr(appId, kPhaseCount, "Can't set job phase Count. AppId not present: ",
                    "Error setting job phase Count for this AppId: " + uintToStr(appId), count);
}

int ZBPI_Jobinfo::setLastBackupBytes(int32_t appId, uint64_t bytes) {
  RecordLock lock;
  if (!requirePresent(appId, "Can't set lastBackupBytes. AppId not present: ")) return 0;
  if (!writeU64(appId, kLastBackupBytes, bytes))
    return setLastError(0, "Can't set lastBackupBytes.");
  return 1;
}

int ZBPI_Jobinfo::setLastBackupFiles(int32_t appId, uint64_t successFiles, uint64_t failedFiles) {
  RecordLock lock;
  if (!requirePresent(appId, "Can't set lastBackupFiles. AppId not present: ")) return 0;
  ValueBatch batch;
  // The pair that getLastBackupFiles reads together is also written together, under the same two
  // names.
  batch.U64(kLastBackupSuccessFiles, successFiles).U64(kLastBackupFailedFiles, failedFiles);
  if (!writeValues(appId, batch, false)) {
    return setLastError(0, "Can't set lastBackupFiles.");
  }
  return 1;
}

int ZBPI_Jobinfo::setLastBackupJobStatus(int32_t appId, int32_t jobId, int32_t status) {
  RecordLock lock;
  if (!requirePresent(appId, "Can't set lastBackupStatus. AppId not present: ")) return 0;
  ValueBatch batch;
  batch.Int(kLastBackupJobId, jobId).Int(kLastBackupJobStatus, status);
  if (!writeValues(appId, batch, false)) {
    return setLastError(0, "Can't set lastBackupStatus");
  }
  return 1;
}

int ZBPI_Jobinfo::setDisplayName(int32_t appId, std::string name) {
  RecordLock lock;
  if (!requirePresent(appId, "Can't setDisplayName. AppId not present: ")) return 0;
  // requirePresent has already run under the lock, so a failure here concerns the write itself and
  // gets its own message with number 0.
  if (!writeText(appId, kDisplayName, name.c_str())) {
    return setLastError(0, "Error setting DisplayName for this AppId " + uintToStr(appId));
  }
  return 1;
}

// The time setters differ only in value name and message texts; locking, the presence check and
// the error code all come from writeTime, so a new time value needs just another such wrapper and
// its getter through readTime.
int ZBPI_Jobinfo::setLastBackupStartTime(int32_t appId, int32_t time) {
  return writeTime(appId, kLastBackupStartTime,
                   "Can't set lastBackupStartTime. AppId not present: ", "lastBackupStartTime",
                   time);
}
int ZBPI_Jobinfo::setLastSuccessfulBackupTime(int32_t appId, int32_t time) {
  return writeTime(
      appId, kLastSuccessfulBackupTime,
      "Can't set LastSuccessfulBackupTime. AppId not present: ", "LastSuccessfulBackupTime", time);
}
int ZBPI_Jobinfo::setNextBackupTime(int32_t appId, int32_t time) {
  return writeTime(appId, kNextBackupTime,
                   "Can't setNextBackupTime. AppId not present: ", "nextBackupTime", time);
}
int ZBPI_Jobinfo::setPhaseStartTime(int32_t appId, int32_t time) {
  return writeTime(appId, kPhaseStartTime,
                   "Can't set phaseStartTime. AppId not present: ", "phaseStartTime", time);
}
int ZBPI_Jobinfo::setServerElapsedTime(int32_t appId, int32_t time) {
  return writeTime(appId, kServerElapsedTime,
                   "Can't set nServerElapsedTime. AppId not present: ", "nServerElapsedTime", time);
}
