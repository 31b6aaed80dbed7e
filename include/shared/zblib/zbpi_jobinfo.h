// ZBPI_Jobinfo: the status of every application's backup job, kept as values
// of the key "Jobinfo\<AppId>" of the instance, which job processes write and
// status displays in other processes read.
//
// A short-lived value on its user's stack over a store handle of its own: no
// open key, no cache, so every accessor reads or writes the store at once and
// sees what any process wrote last. Every write of a record is one store
// transaction: a member that writes several values (addApp's whole record
// among them) is seen by other processes, and left by a process killed in
// its middle, all done or not begun. One thread at a time per object.
//
// Every writer, and deleteApp, holds the records' lock across its presence
// check and its writes: a record deleted by another process is never brought
// back, and only one job is attached to a record however many processes try
// at once. The lock is a lock file beside the store ("<store>.jobstatus.lock",
// 0600) that only root or the store's own account can open, and with it the
// laptop reporter's phase mutex, Laptop2JobStatus::kPhaseMutexName, for the
// programs that know only that name. Another account that makes that name
// first is left out of it (said once in the log) and turns nothing off.
//
// Every member returns 1 on success (or "yes") and 0 on failure; a failure
// sets the last error (a number: 0 where the member refuses on its own, else
// the store's register error, and a text). Successes leave the last error as
// it was. Out-parameters change only when their read succeeded. Writers
// refuse an application whose key is absent (they look for the key itself,
// not through the application list); addApp creates keys. Nothing throws.
//
// Applications are listed in the store's sub-key order: key names compared as
// text without regard to case, so "10" comes before "9".
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "shared/zblib/zbplatforminfo.h"

class EvDebug;
class Laptop2JobStatus;
namespace jobinfo {
class ValueBatch;
}

// One application's status as getClientsInfo reads it. Every number starts
// at 0 and every text empty; times are seconds since 1970 (UTC) in 32 bits.
struct zbpiAppInfo {
  int32_t appId = 0;
  std::string displayName;
  int32_t lastBackupStartTime = 0;
  int32_t lastSuccessfulBackupTime = 0;
  int32_t nextBackupTime = 0;
  uint64_t lastBackupSuccessFiles = 0;
  uint64_t lastBackupFailedFiles = 0;
  uint64_t lastBackupBytes = 0;
  int32_t lastBackupJobId = 0;
  int32_t lastBackupJobStatus = 0;
  int32_t backupJobStartedStatus = 0;
  int32_t backupJobState = 0;
  int32_t runningJobId = 0;
  int32_t runningJobPid = 0;
  std::string runningJobProcessName;
  int32_t phaseStartTime = 0;
  int32_t serverElapsedTime = 0;
  int32_t perfctrJobPhase = 0;
  uint64_t perfctrJobPerf = 0;
  std::string perfctrCurrFile;
  int32_t perfctrPercent = 0;
  uint64_t perfctrFilesCount = 0;
  uint64_t perfctrFilesCountTot = 0;
  uint64_t perfctrBytesCount = 0;
  uint64_t perfctrBytesCountTot = 0;
  uint32_t noJobReason = 0;
};

class ZBPI_Jobinfo {
 public:
  // Mask bits of the progress counters (setPerfctrs).
  static constexpr int32_t kPerfPhase = 0x01;
  static constexpr int32_t kPerfJobPerf = 0x02;
  static constexpr int32_t kPerfPercent = 0x04;
  static constexpr int32_t kPerfFiles = 0x08;
  static constexpr int32_t kPerfFilesTotal = 0x10;
  static constexpr int32_t kPerfBytes = 0x20;
  static constexpr int32_t kPerfBytesTotal = 0x40;

  // The store reports its own unexpected failures as its flags say.
  explicit ZBPI_Jobinfo(int printErrors = 0, int logErrors = 1);
  // The store keeps `log` (not owned).
  explicit ZBPI_Jobinfo(EvDebug* log);

  const char* getFocus() const { return store_.getFocus(); }
  int setFocus(const char* focus) { return store_.setFocus(focus); }
  void setToDefaultFocus() { store_.setToDefaultFocus(); }
  int getLastError() const { return lastError_; }
  std::string getLastErrorMsg() const { return lastErrorMsg_; }

  // --- Application list ---
  // Appends every application id (key names read as decimal numbers: no
  // number is 0, beyond 2147483647 is 2147483647). The list is not cleared.
  int getAppList(std::list<int32_t>& appIds);
  // Whether the id is listed; "no" sets no last error of its own.
  int isAppIdPresent(int32_t appId);

  // --- One or two values; readers make no presence check ---
  int getJob(int32_t appId, int32_t& jobId);
  int getJobPhaseCnt(int32_t appId, int32_t& count);
  int getBackupJobState(int32_t appId, int32_t& state);
  int getBackupJobStartedStatus(int32_t appId, int32_t& runningJobId, int32_t& startedStatus);
  // The status comes back as 1 (stored non-zero) or 0.
  int getLastBackupJobStatus(int32_t appId, int32_t& jobId, int32_t& status);
  int getLastBackupBytes(int32_t appId, uint64_t& bytes);
  int getLastBackupFiles(int32_t appId, uint64_t& successFiles, uint64_t& failedFiles);
  int getDisplayName(int32_t appId, std::string& name);
  // Times: the last error number of a failure is the store's register error.
  int getLastBackupStartTime(int32_t appId, int32_t& time);
  int getLastSuccessfulBackupTime(int32_t appId, int32_t& time);
  int getNextBackupTime(int32_t appId, int32_t& time);
  int getPhaseStartTime(int32_t appId, int32_t& time);
  int getServerElapsedTime(int32_t appId, int32_t& time);

  int setBackupJobStartedStatus(int32_t appId, int32_t runningJobId, int32_t startedStatus);
  int setBackupJobState(int32_t appId, int32_t state);
  int setJobPhaseCnt(int32_t appId, int32_t count);
  int setLastBackupBytes(int32_t appId, uint64_t bytes);
  int setLastBackupFiles(int32_t appId, uint64_t successFiles, uint64_t failedFiles);
  int setLastBackupJobStatus(int32_t appId, int32_t jobId, int32_t status);
  int setDisplayName(int32_t appId, std::string name);
  int setLastBackupStartTime(int32_t appId, int32_t time);
  int setLastSuccessfulBackupTime(int32_t appId, int32_t time);
  int setNextBackupTime(int32_t appId, int32_t time);
  int setPhaseStartTime(int32_t appId, int32_t time);
  int setServerElapsedTime(int32_t appId, int32_t time);

  // --- Progress counters, current file, no-job reasons ---
  // Only while the application has a running job. The getter reads the
  // counters whose pointers are not null; a failed read leaves its variable
  // alone and does not stop the others.
  int getPerfctrs(int32_t appId, int32_t* phase, uint64_t* jobPerf, int32_t* percent,
                  uint64_t* files, uint64_t* filesTotal, uint64_t* bytes, uint64_t* bytesTotal);
  // Writes the counters the mask selects (kPerf*; other bits are ignored),
  // all or none.
  int setPerfctrs(int32_t appId, int32_t phase, uint64_t jobPerf, int32_t percent, uint64_t files,
                  uint64_t filesTotal, uint64_t bytes, uint64_t bytesTotal, int32_t mask);
  // The counters whose pointers are not null.
  int setPerfctrs(int32_t appId, const int32_t* phase, const uint64_t* jobPerf,
                  const int32_t* percent, const uint64_t* files, const uint64_t* filesTotal,
                  const uint64_t* bytes, const uint64_t* bytesTotal);
  // getCurrFile makes no presence check and sets no last error; setCurrFile
  // refuses an absent application like every writer, and sets no last error
  // when the write itself fails.
  int getCurrFile(int32_t appId, std::string& file);
  int setCurrFile(int32_t appId, const std::string& file);
  int setNoJobReason(int32_t appId, uint32_t reason);
  int clearNoJobReason(int32_t appId);
  int getNoJobReason(int32_t appId, uint32_t& reason);
  // Replaces the numbered texts (1 to count); a null entry is the empty text,
  // a null array is refused.
  int setNoJobReasonAddlInfo(int32_t appId, int32_t count, const char* const* texts);
  // Empties every numbered text and sets the count to 0.
  int clearNoJobReasonAddlInfo(int32_t appId);
  // Index from 1 to the stored count.
  int getNoJobReasonAddlInfo(int32_t appId, int32_t index, std::string& text);

  // --- Records and queries ---
  // (Re)creates the record with every value at its initial value, replacing
  // the one there in one step: a failure leaves that one as it was.
  int addApp(int32_t appId, const char* displayName, int32_t lastBackupStartTime);
  // Attaches a running job to a record that has none. Its values (and the
  // no-job reason 0) go in together: a failure leaves the record as it was.
  int addJob(int32_t appId, int32_t jobId, int32_t pid, const char* processName);
  // Resets the running job's live values, all or none; its id stays.
  int deleteJob(int32_t appId);
  int deleteApp(int32_t appId);
  // Deletes every record, stopping at the first failure.
  int deleteAppAll();
  // The first application (in list order) whose last or running job is `jobId`.
  int getAppIdFromJobId(int32_t jobId, int32_t& appId);
  // running = 1 when some application runs a job in a state other than 2 or
  // 5. A running job whose state cannot be read counts as running; the
  // result is then 0, as it is for any failed read while nothing was found.
  int isAnyBackupRunning(int32_t& running);

  // --- Status list ---
  // Appends one record per application; an application that cannot be read
  // whole still gets a record (and the last error says why). 0 only when the
  // application list cannot be read.
  int getClientsInfo(std::list<zbpiAppInfo>& apps);

 private:
  // The reporter writes a record, or several of its values, in one step
  // through writePresentValues and replaceRecord.
  friend class Laptop2JobStatus;

  void initialize();
  int setLastError(int number, std::string text);
  static std::string uintToStr(int32_t appId);
  static int32_t strToUint(const std::string& text);
  // "~/Jobinfo/<id>" for key-path calls, "Jobinfo/<id>" for section calls.
  static std::string keyPath(int32_t appId);
  static std::string sectionOf(int32_t appId);
  // Whether the application's key exists; a failure that hides it counts
  // as absent.
  bool hasKey(int32_t appId);
  // Presence check of the writers: false with (0, text + id) when the key
  // is absent. Writers never create a key.
  bool requirePresent(int32_t appId, const char* absentText);

  // Single-value store calls on the application's key.
  bool readInt(int32_t appId, const char* name, int32_t* value);
  bool writeInt(int32_t appId, const char* name, int32_t value);
  bool readText(int32_t appId, const char* name, std::string* value);
  bool writeText(int32_t appId, const char* name, const char* text);
  bool readU64(int32_t appId, const char* name, uint64_t* value);
  bool writeU64(int32_t appId, const char* name, uint64_t value);
  // Writes the batch into the application's key in one store transaction
  // (the key made when missing); with `fresh`, the key holds nothing else
  // afterwards. On failure, `*failedName` (when given) names the value that
  // failed, empty when the commit did.
  bool writeValues(int32_t appId, const jobinfo::ValueBatch& values, bool fresh,
                   std::string* failedName = nullptr);
  // Writes the batch in one step into the application's record when it
  // exists, under the records' lock; sets no last error.
  bool writePresentValues(int32_t appId, const jobinfo::ValueBatch& values);
  // Replaces the application's record (made when missing) by `record` in
  // one step, with addApp's failures.
  int replaceRecord(int32_t appId, const jobinfo::ValueBatch& record);
  // The store's error of the last call; -1 when the records' lock refused
  // the last write (see RecordWritesRefused).
  int regError() const;

  // Read and write of one time value, with its failure texts.
  int readTime(int32_t appId, const char* name, const char* what, int32_t& time);
  int writeTime(int32_t appId, const char* name, const char* absentText, const char* what,
                int32_t time);
  // Read and write of one plain value whose failures carry number 0.
  int readIntOr(int32_t appId, const char* name, const std::string& failText, int32_t& value);
  int writeIntOr(int32_t appId, const char* name, const char* absentText,
                 const std::string& failText, int32_t value);

  // Fills one status record (getClientsInfo).
  void readRecord(int32_t appId, zbpiAppInfo& info);

  const char* section_ = nullptr;
  ZBPlatformInfo store_;
  int32_t lastError_ = 0;
  std::string lastErrorMsg_;
};
