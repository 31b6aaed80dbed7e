// Value names of an application's job-status key, the lock of its records
// and the batch that writes many of its values in one step, shared by the
// sources of ZBPI_Jobinfo and the laptop reporter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace jobinfo {

inline constexpr const char* kDisplayName = "sDisplayName";
inline constexpr const char* kRunningJobId = "nRunningJobId";
inline constexpr const char* kRunningJobPid = "nRunningJobPid";
inline constexpr const char* kRunningJobProcessName = "nRunningJobProcessName";
inline constexpr const char* kStartedStatus = "nBackupJobStartedStatus";
inline constexpr const char* kJobState = "nBackupJobState";
inline constexpr const char* kPhaseCount = "nBackupJobPhaseCnt";
inline constexpr const char* kPhaseStartTime = "nPhaseStartTime";
inline constexpr const char* kServerElapsedTime = "nServerElapsedTime";
inline constexpr const char* kLastBackupStartTime = "nLastBackupStartTime";
inline constexpr const char* kLastSuccessfulBackupTime = "nLastSuccessfulBackupTime";
inline constexpr const char* kNextBackupTime = "nNextBackupTime";
inline constexpr const char* kLastBackupJobId = "nLastBackupJobId";
inline constexpr const char* kLastBackupJobStatus = "nLastBackupJobStatus";
inline constexpr const char* kLastBackupSuccessFiles = "nLastBackupSuccessFiles";
inline constexpr const char* kLastBackupFailedFiles = "nLastBackupFailedFiles";
inline constexpr const char* kLastBackupBytes = "nLastBackupBytes";
inline constexpr const char* kPerfctrPhase = "nPerfctrJobPhase";
inline constexpr const char* kPerfctrJobPerf = "nPerfctrJobPerf";
inline constexpr const char* kPerfctrPercent = "nPerfctrPercent";
inline constexpr const char* kPerfctrFiles = "nPerfctrFilesCount";
inline constexpr const char* kPerfctrFilesTotal = "nPerfctrFilesCountTot";
inline constexpr const char* kPerfctrBytes = "nPerfctrBytesCount";
inline constexpr const char* kPerfctrBytesTotal = "nPerfctrBytesCountTot";
inline constexpr const char* kCurrFile = "sPerfctrCurrFile";
inline constexpr const char* kNoJobReason = "nNojobReason";
inline constexpr const char* kNoJobTextCount = "nNojobReasonAddlInfoCnt";
inline constexpr const char* kNoJobTextPrefix = "sNojobReasonAddlInfo";

// The lock of every job-status record, taken by every process that writes
// one: a check and the write that depends on it (no job running, then the
// running job's id; a record present, then its value; a count read, then the
// sum) are one step. It is recursive per thread, so a reporter holding it
// may call the writers. A thread's outermost hold holds terminates off from
// its start to its release. See zbpi_jobinfo_lock.cc for what it is made of;
// no other account can hold it or turn it off.
struct ProcessRecordLock;
// True while the calling thread holds the lock without its part between
// processes (its lock file could not be had): record writes fail then, and
// say so through RecordWriteWasRefused until the thread's next outermost
// hold.
bool RecordWritesRefused();
bool RecordWriteWasRefused();
class RecordLock {
 public:
  RecordLock();
  ~RecordLock() { release(); }
  RecordLock(const RecordLock&) = delete;
  RecordLock& operator=(const RecordLock&) = delete;
  void release();

 private:
  ProcessRecordLock* process_ = nullptr;  // null once released
};

// Values of one record, written by ZBPI_Jobinfo::writeValues in one store
// transaction: all or none, never a record half written, in the forms the
// single writers use. Setting a name already in the batch replaces its
// value in place.
class ValueBatch {
 public:
  ValueBatch& Int(const char* name, int32_t value);
  ValueBatch& Text(const char* name, const char* text);
  ValueBatch& U64(const char* name, uint64_t value);

  struct Value {
    std::string name;
    uint32_t type;
    std::vector<uint8_t> data;
  };
  const std::vector<Value>& values() const { return values_; }

 private:
  ValueBatch& set(const char* name, uint32_t type, std::vector<uint8_t> data);
  std::vector<Value> values_;
  std::map<std::string, size_t> index_;  // where each name is in values_
};

// What addApp makes: every value of a record at its initial value.
void AddInitialValues(ValueBatch& batch, const char* displayName, int32_t lastBackupStartTime);
// What addJob writes: a running job attached, its live values reset.
void AddJobValues(ValueBatch& batch, int32_t jobId, int32_t pid, const char* processName);

}  // namespace jobinfo
