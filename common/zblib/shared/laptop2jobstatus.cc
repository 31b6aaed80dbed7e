// Instance reports of Laptop2JobStatus: the phases and progress of one job.
#include "shared/zblib/laptop2jobstatus.h"

#include <cstdint>
#include <string>
#include <utility>

#include "laptop2jobstatus_internal.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbpi_jobinfo.h"

using laptop2jobstatus::Now32;
using laptop2jobstatus::PhaseLock;
using laptop2jobstatus::ProgressPercent;

namespace {
// These names mark the debug lines and also open some of the error texts that callers read.
constexpr const char* kStartJobPhase = "Laptop2JobStatus::startJobPhase";
constexpr const char* kEndJobPhase = "Laptop2JobStatus::endJobPhase";
constexpr const char* kIncProgress = "Laptop2JobStatus::reportIncProgress";
constexpr const char* kSetCurrFile = "Laptop2JobStatus::setCurrFile";
constexpr const char* kSetJobPerformance = "Laptop2JobStatus::setJobPerformance";
constexpr const char* kSetTotalFileCount = "Laptop2JobStatus::setTotalFileCount";
constexpr const char* kSetTotalByteCount = "Laptop2JobStatus::setTotalByteCount";
}  // namespace

Laptop2JobStatus::Laptop2JobStatus(int32_t appId, int32_t jobId, int32_t pid,
                                   const std::string& processName, const std::string& displayName) {
  initialize(appId, jobId, pid, processName, displayName);
}

// Ties the object to one application and job, and lets the other methods past
// requireInitialized(). It touches no stored record; that starts with startJobPhase().
bool Laptop2JobStatus::initialize(int32_t appId, int32_t jobId, int32_t pid,
                                  const std::string& processName, const std::string& displayName) {
  this->appId = appId;
  this->jobId = jobId;
  this->pid = pid;
  this->processName = processName;
  this->displayName = displayName;
  lastError = 0;
  initialized = true;
  return true;
}

void Laptop2JobStatus::setLastError(int number, std::string text) {
  lastError = number;
  lastErrorMsg = std::move(text);
}

// Guard for the reporting methods: before initialize() they fail with error 1 and the method's
// name in the text, and leave the records untouched.
bool Laptop2JobStatus::requireInitialized(const char* function) {
  if (initialized) return true;
  setLastError(1, std::string(function) + " : Object not initialized");
  return false;
}

bool Laptop2JobStatus::startJobPhase(jobphase_t phase) { return startJobPhaseV2(phase, 0); }

// Enters a phase. If the application's record already names this job, the phase count goes up and
// the phase is overwritten; otherwise the record is replaced by one for this job with a count of
// 1. Each start needs a matching endJobPhase(), which lowers the count.
bool Laptop2JobStatus::startJobPhaseV2(jobphase_t phase, int32_t serverElapsedTime) {
  EvDebug().DebugLvl(kStartJobPhase, 0, "Phase %d", static_cast<int>(phase));
  if (!requireInitialized(kStartJobPhase)) return false;
  // Held until return, so the job id, the count and the record change as one step.
  // CreateAppInRegistry takes the same lock below, so the lock must allow its holder to take it
  // again.
  PhaseLock lock;
  ZBPI_Jobinfo info(0, 1);

  int32_t running = 0;
  if (!info.getJob(appId, running)) {
    setLastError(1, std::string(kStartJobPhase) + " : unable to read current RUNNINGJOBID");
    // An unreadable id counts as 0, which sends any job with another id to the branch that makes a
    // new record.
    running = 0;
  }
  const int32_t phaseValue = phase;
  if (running == jobId) {
    int32_t count = 0;
    if (info.getJobPhaseCnt(appId, count)) {
      if (!info.setJobPhaseCnt(appId, count + 1)) {
        EvDebug().DebugLvl(kStartJobPhase, 0, "error %s", info.getLastErrorMsg().c_str());
      }
    } else {
      EvDebug().DebugLvl(kStartJobPhase, 0, "error %s", info.getLastErrorMsg().c_str());
      // With no readable count to raise, this phase is taken as the first.
      info.setJobPhaseCnt(appId, 1);
    }
    // Only the phase is passed; the null arguments stand for counters this call doesn't mean to
    // set.
    if (!info.setPerfctrs(appId, &phaseValue, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr)) {
      return false;
    }
    info.setDisplayName(appId, displayName);
  } else {
    // The object's own error fields are passed by reference, so a failure there is left in
    // lastError and lastErrorMsg.
    CreateAppInRegistry(appId, jobId, pid, displayName, processName, phase, lastError,
                        lastErrorMsg);
    if (!info.setJobPhaseCnt(appId, 1)) {
      EvDebug().DebugLvl(kStartJobPhase, 0, "error %s", info.getLastErrorMsg().c_str());
    }
  }
  // A failure here is only logged; the phase start goes on without the elapsed time.
  if (!info.setServerElapsedTime(appId, serverElapsedTime)) {
    EvDebug().DebugLvl(kStartJobPhase, 0, "Could not set serverelapsed time. Error:[%s]",
                       info.getLastErrorMsg().c_str());
  }
  return info.setBackupJobStartedStatus(appId, jobId, 1) != 0;
}

// Leaves a phase. The stored phase is cleared only when the count reaches 0, and the last backup's
// results are written only if isLastPhase is set as well.
bool Laptop2JobStatus::endJobPhase(bool isLastPhase, bool isSuccessful, uint64_t successFiles,
                                   uint64_t failedFiles) {
  EvDebug().DebugLvl(kEndJobPhase, 0,
                     "isLastPhase[%s],isSuccessful[%s],successFilesCount[%llu],"
                     "failedFilesCount[%llu]",
                     isLastPhase ? "yes" : "no", isSuccessful ? "yes" : "no",
                     static_cast<unsigned long long>(successFiles),
                     static_cast<unsigned long long>(failedFiles));
  if (!requireInitialized(kEndJobPhase)) return false;
  ZBPI_Jobinfo info(0, 1);
  // The job's byte counter is read up front, to be stored later as the size of the last backup.
  uint64_t bytes = 0;
  if (!info.getPerfctrs(appId, nullptr, nullptr, nullptr, nullptr, nullptr, &bytes, nullptr)) {
    setLastError(1, std::string(kEndJobPhase) + " : Error get last backup bytes");
    return false;
  }

  PhaseLock lock;
  int32_t count = 0;
  // With two phases open, the first end takes the count from 2 to 1 and the phase stays; the
  // second takes it to 0 and clears it. A count that is 0 or can't be read is treated as 0, so it
  // never goes negative.
  if (info.getJobPhaseCnt(appId, count) && count != 0) {
    --count;
    if (!info.setJobPhaseCnt(appId, count)) {
      EvDebug().DebugLvl(kEndJobPhase, 0, "error %s", info.getLastErrorMsg().c_str());
    }
  } else {
    count = 0;
  }
  lock.release();

  if (count == 0) {
    // A named variable is needed because setPerfctrs takes the address of each value.
    const int32_t noPhase = JOBPHASE_NONE;
    if (!info.setPerfctrs(appId, &noPhase, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
      return false;
    }
    if (isLastPhase) {
      // The last backup's results go in together: never a new time beside
      // an old count, even from a job process killed meanwhile.
      jobinfo::ValueBatch last;
      last.Int(jobinfo::kLastBackupStartTime, Now32())
          .U64(jobinfo::kLastBackupSuccessFiles, successFiles)
          .U64(jobinfo::kLastBackupFailedFiles, failedFiles)
          .Int(jobinfo::kLastBackupJobId, jobId)
          .Int(jobinfo::kLastBackupJobStatus, isSuccessful ? 1 : 0)
          .U64(jobinfo::kLastBackupBytes, bytes);
      info.writePresentValues(appId, last);
    }
  }
  return true;
}

// Adds to the stored counts, unlike reportAbsProgress, which replaces them: 10 stored files and 2
// new ones are written back as 12, together with a percent worked out from the new sums.
bool Laptop2JobStatus::reportIncProgress(uint64_t files, uint64_t bytes, bool byBytes) {
  EvDebug().DebugLvl(kIncProgress, 10, "incFileCount [%llu],incByteCount [%llu]",
                     static_cast<unsigned long long>(files),
                     static_cast<unsigned long long>(bytes));
  if (!requireInitialized(kIncProgress)) return false;
  // Parallel streams of one job add to the same counts: read and write back
  // as one step.
  PhaseLock lock;
  ZBPI_Jobinfo info(0, 1);
  uint64_t fileCount = 0, filesTotal = 0, byteCount = 0, bytesTotal = 0;
  if (!info.getPerfctrs(appId, nullptr, nullptr, nullptr, &fileCount, &filesTotal, &byteCount,
                        &bytesTotal)) {
    setLastError(info.getLastError(), info.getLastErrorMsg());
    return false;
  }
  fileCount += files;
  byteCount += bytes;
  const int32_t percent = ProgressPercent(fileCount, filesTotal, byteCount, bytesTotal, byBytes);
  // The totals are passed as null, since they belong to setTotalFileCount and setTotalByteCount.
  if (!info.setPerfctrs(appId, nullptr, nullptr, &percent, &fileCount, nullptr, &byteCount,
                        nullptr)) {
    setLastError(info.getLastError(), info.getLastErrorMsg());
    return false;
  }
  return true;
}

// Overwrites one value without reading it first, so unlike reportIncProgress it takes no lock.
bool Laptop2JobStatus::setCurrFile(const std::string& file) {
  if (!requireInitialized(kSetCurrFile)) return false;
  EvDebug().DebugLvl(kSetCurrFile, 10, "job id [%d],file [%s] backed up", jobId, file.c_str());
  ZBPI_Jobinfo info(0, 1);
  if (!info.setCurrFile(appId, file)) {
    setLastError(info.getLastError(), info.getLastErrorMsg());
    return false;
  }
  return true;
}

// The value goes into the second counter, next to the phase, and the others are passed as null.
bool Laptop2JobStatus::setJobPerformance(uint64_t value) {
  if (!requireInitialized(kSetJobPerformance)) return false;
  ZBPI_Jobinfo info(0, 1);
  if (!info.setPerfctrs(appId, nullptr, &value, nullptr, nullptr, nullptr, nullptr, nullptr)) {
    setLastError(info.getLastError(), info.getLastErrorMsg());
    return false;
  }
  return true;
}

// Sets the file total that later progress reports are measured against. It should come before
// them, because the percent stays at 25 while the total is 0. A percent already stored isn't
// worked out again here.
bool Laptop2JobStatus::setTotalFileCount(uint64_t total) {
  EvDebug().DebugLvl(kSetTotalFileCount, 10, "TotalFileCount [%llu]",
                     static_cast<unsigned long long>(total));
  if (!requireInitialized(kSetTotalFileCount)) return false;
  ZBPI_Jobinfo info(0, 1);
  if (!info.setPerfctrs(appId, nullptr, nullptr, nullptr, nullptr, &total, nullptr, nullptr)) {
    setLastError(info.getLastError(), info.getLastErrorMsg());
    return false;
  }
  return true;
}

// The same for the byte total, which counts when progress is reported by bytes.
bool Laptop2JobStatus::setTotalByteCount(uint64_t total) {
  EvDebug().DebugLvl(kSetTotalByteCount, 10, "TotalByteCount [%llu]",
                     static_cast<unsigned long long>(total));
  if (!requireInitialized(kSetTotalByteCount)) return false;
  ZBPI_Jobinfo info(0, 1);
  if (!info.setPerfctrs(appId, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &total)) {
    setLastError(info.getLastError(), info.getLastErrorMsg());
    return false;
  }
  return true;
}

bool Laptop2JobStatus::setDataTransferProgress(int32_t, uint64_t, uint64_t, uint64_t) {
  return false;
}
