// Static reports of Laptop2JobStatus: job started, state, completed, absolute
// progress, connectivity, and the record's names, times and no-job reasons.
#include <cstdint>
#include <string>
#include <utility>

#include "laptop2jobstatus_internal.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/laptop2jobstatus.h"
#include "shared/zblib/zbpi_jobinfo.h"
#include "shared/zblib/zbpi_rorazuzorr.h"
#include "shared/zblib/zbplatforminfo.h"

using laptop2jobstatus::Now32;
using laptop2jobstatus::PhaseLock;
using laptop2jobstatus::ProgressPercent;
using laptop2jobstatus::SignalStatusEvent;

namespace {
// Passed to the debug log as the place each line comes from.
constexpr const char* kAbsProgress = "Laptop2JobStatus::reportAbsProgress";
constexpr const char* kStartedJob = "Laptop2JobStatus::reportStartedJob";
constexpr const char* kJobState = "Laptop2JobStatus::reportJobState";
constexpr const char* kCompletedJob = "Laptop2JobStatus::reportCompletedJob";
constexpr const char* kTSConnectivity = "Laptop2JobStatus::reportTSConnectivity";
constexpr const char* kSubclientName = "Laptop2JobStatus::setSubclientName";
constexpr const char* kNoJobSchedReason = "Laptop2JobStatus::setNoJobSchedReason";

}  // namespace

// Replaces an application's record with one for the given job, carrying over the last backup's
// history. It reads the old values, builds the whole new record in memory and writes it in one
// call. The error arguments are set only when it returns false.
bool Laptop2JobStatus::CreateAppInRegistry(int32_t appId, int32_t jobId, int32_t pid,
                                           std::string displayName, std::string processName,
                                           jobphase_t phase, int& errorNumber,
                                           std::string& errorText) {
  // What is kept is what the new record replaces.
  PhaseLock lock;
  ZBPI_Jobinfo info(0, 1);
  // The last backup's history outlives the record it is kept in.
  int32_t startTime = 0;
  // A value that can't be read, as for an application with no record yet, becomes 0 here and in
  // the reads below.
  if (!info.getLastBackupStartTime(appId, startTime)) startTime = 0;
  uint64_t successFiles = 0, failedFiles = 0;
  // Both counts are cleared together, so a read that failed halfway can't leave one old number
  // beside a zero.
  if (!info.getLastBackupFiles(appId, successFiles, failedFiles)) successFiles = failedFiles = 0;
  int32_t lastJobId = 0, lastStatus = 0;
  if (!info.getLastBackupJobStatus(appId, lastJobId, lastStatus)) lastJobId = lastStatus = 0;
  uint64_t bytes = 0;
  if (!info.getLastBackupBytes(appId, bytes)) bytes = 0;
  // Only startedStatus is carried into the new record; the job id written there is the caller's.
  int32_t runningJobId = 0, startedStatus = 0;
  if (!info.getBackupJobStartedStatus(appId, runningJobId, startedStatus)) {
    runningJobId = startedStatus = 0;
  }
  int32_t lastSuccess = 0;
  if (!info.getLastSuccessfulBackupTime(appId, lastSuccess)) lastSuccess = 0;
  // An empty name means keep the stored one, which is why callers that know no name can pass "".
  if (displayName.empty() && !info.getDisplayName(appId, displayName)) displayName.clear();

  // The new record with the kept history, in one step: a job process killed
  // meanwhile leaves the old record or the new one, whole.
  jobinfo::ValueBatch record;
  jobinfo::AddInitialValues(record, displayName.c_str(), startTime);
  jobinfo::AddJobValues(record, jobId, pid, processName.c_str());
  // Without a running job (job id 0) there is no phase to write; the record
  // is made all the same and the failure still reported.
  if (jobId != 0) record.Int(jobinfo::kPerfctrPhase, phase);
  // The kept history goes back in beside the new job's values; the phase start time is the one
  // value here taken from the clock.
  record.U64(jobinfo::kLastBackupSuccessFiles, successFiles)
      .U64(jobinfo::kLastBackupFailedFiles, failedFiles)
      .Int(jobinfo::kLastBackupJobId, lastJobId)
      .Int(jobinfo::kLastBackupJobStatus, lastStatus)
      .Int(jobinfo::kPhaseStartTime, Now32())
      .U64(jobinfo::kLastBackupBytes, bytes)
      .Int(jobinfo::kLastSuccessfulBackupTime, lastSuccess)
      .Int(jobinfo::kStartedStatus, startedStatus);
  if (!info.replaceRecord(appId, record)) {
    errorNumber = info.getLastError();
    errorText = info.getLastErrorMsg();
    return false;
  }
  // The record has been written by now. Error number 0 with this text sets the case apart from a
  // failed write, which brings the store's own error.
  if (jobId == 0) {
    errorNumber = 0;
    // The id is printed unsigned, so -1 would read 4294967295.
    errorText = "Can't set perf counters to appid " + std::to_string(static_cast<uint32_t>(appId)) +
                " because of bad jobId";
    return false;
  }
  return true;
}

// Marks a job as started. When the record names another job or none can be read, a new record is
// made first, with no process id or names; a stored display name is kept.
bool Laptop2JobStatus::reportStartedJob(int32_t appId, int32_t jobId) {
  EvDebug().DebugLvl(kStartedJob, 0, "job id is %d", jobId);
  PhaseLock lock;
  ZBPI_Jobinfo info(0, 1);
  int32_t running = 0;
  if (!info.getJob(appId, running)) running = 0;
  if (running != jobId) {
    int errorNumber = 0;
    std::string errorText;
    CreateAppInRegistry(appId, jobId, 0, "", "", JOBPHASE_NONE, errorNumber, errorText);
  }
  if (!info.setBackupJobStartedStatus(appId, jobId, 1)) return false;
  // The lock is let go and the values are in place before the event is set, so a display that
  // wakes up can read the new state without waiting on this call.
  lock.release();
  SignalStatusEvent();
  return true;
}

// The caller knows only the job id, so the application is looked up from it; without a match
// nothing is written and no event is sent.
bool Laptop2JobStatus::reportJobState(int32_t jobId, int32_t state) {
  EvDebug().DebugLvl(kJobState, 10, "jobId [%d] jobSubState [%d]", jobId, state);
  ZBPI_Jobinfo info(0, 1);
  int32_t appId = 0;
  if (!info.getAppIdFromJobId(jobId, appId)) {
    EvDebug().Error(kJobState, "unable to find app for job id [%d], Error [%s]", jobId,
                    info.getLastErrorMsg().c_str());
    return false;
  }
  if (!info.setBackupJobState(appId, state)) {
    EvDebug().Error(kJobState, "unable to set job state for app Id [%d], Error [%s]", appId,
                    info.getLastErrorMsg().c_str());
    return false;
  }
  SignalStatusEvent();
  return true;
}

// Stores the outcome first, then the success time or cleared file counts, and clears the running
// job last. A failed write that is checked here ends the call before the event is sent.
bool Laptop2JobStatus::reportCompletedJob(int32_t jobId, bool successful) {
  EvDebug().DebugLvl(kCompletedJob, 0, "job id is %d", jobId);
  ZBPI_Jobinfo info(0, 1);
  int32_t appId = 0;
  if (!info.getAppIdFromJobId(jobId, appId)) {
    EvDebug().Error(kCompletedJob, "unable to find app for job id [%d], Error [%s]", jobId,
                    info.getLastErrorMsg().c_str());
    return false;
  }
  if (!info.setLastBackupJobStatus(appId, jobId, successful ? 1 : 0)) {
    EvDebug().Error(kCompletedJob, "unable to set job status for appId [%d],jobId [%d], Error [%s]",
                    appId, jobId, info.getLastErrorMsg().c_str());
    return false;
  }
  // Success moves the last successful time to now. A failed job leaves that time alone and sets
  // both file counts to 0.
  if (successful) {
    setLastSuccessfulBackupTime(appId, Now32());
  } else if (!info.setLastBackupFiles(appId, 0, 0)) {
    EvDebug().Error(kCompletedJob, "unable to clear backup files count for app id [%d], Error [%s]",
                    appId, info.getLastErrorMsg().c_str());
    return false;
  }
  // A job that started meanwhile keeps its id.
  PhaseLock lock;
  int32_t running = 0;
  ZBPlatformInfo store;
  // The record's key uses the unsigned application id: 12 gives "~Jobinfo/12".
  const std::string key = "~Jobinfo/" + std::to_string(static_cast<uint32_t>(appId));
  if (!store.getRegInt(key.c_str(), "nRunningJobId", &running)) running = 0;
  // The id is read again under the lock. If job 7 ends after job 8 has started, the stored id is 8
  // and is left alone; clearing it would make job 8 look stopped.
  if (running == jobId && !info.setBackupJobStartedStatus(appId, 0, 0)) {
    EvDebug().Error(kCompletedJob, "unable to clear RunningJobId for appId [%d], Error [%s]", appId,
                    info.getLastErrorMsg().c_str());
    return false;
  }
  lock.release();
  SignalStatusEvent();
  return true;
}

// Stores the caller's counts as they are and reads only the totals, to work out the percent.
// Nothing is added to old values, so no lock is taken, unlike in reportIncProgress.
bool Laptop2JobStatus::reportAbsProgress(int32_t appId, uint64_t files, uint64_t bytes,
                                         bool byBytes) {
  EvDebug().DebugLvl(kAbsProgress, 10, "appId [%d],absFileCount [%llu],absByteCount [%llu]", appId,
                     static_cast<unsigned long long>(files),
                     static_cast<unsigned long long>(bytes));
  ZBPI_Jobinfo info(0, 1);
  uint64_t filesTotal = 0, bytesTotal = 0;
  if (!info.getPerfctrs(appId, nullptr, nullptr, nullptr, nullptr, &filesTotal, nullptr,
                        &bytesTotal)) {
    EvDebug().Error(kAbsProgress, "%s", info.getLastErrorMsg().c_str());
    return false;
  }
  const int32_t percent = ProgressPercent(files, filesTotal, bytes, bytesTotal, byBytes);
  if (!info.setPerfctrs(appId, nullptr, nullptr, &percent, &files, nullptr, &bytes, nullptr)) {
    EvDebug().Error(kAbsProgress, "%s", info.getLastErrorMsg().c_str());
    return false;
  }
  return true;
}

// This status is kept through ZBPI_RoraZuzorr and not in a job record, so it takes no application
// id.
bool Laptop2JobStatus::reportTSConnectivity(bool available) {
  EvDebug().DebugLvl(kTSConnectivity, 10, "Connectivity to TS is [%s]",
                     available ? "available" : "not available");
  ZBPI_RoraZuzorr role;
  if (!role.setTSConnectivityStatus(available ? 1 : 0)) {
    EvDebug().Error(kTSConnectivity, "%s", role.getLastErrorMsg().c_str());
    return false;
  }
  return true;
}

// Writes the time, first making a record if the application has none.
bool Laptop2JobStatus::setLastSuccessfulBackupTime(int32_t appId, int32_t time) {
  // Whether the record exists and its making are one step.
  PhaseLock lock;
  ZBPI_Jobinfo info(0, 1);
  if (!info.isAppIdPresent(appId)) {
    int errorNumber = 0;
    std::string errorText;
    // With job id 0 this returns false even when the record was made, so its result isn't used;
    // the write below decides the outcome.
    CreateAppInRegistry(appId, 0, 0, "", "", JOBPHASE_NONE, errorNumber, errorText);
  }
  return info.setLastSuccessfulBackupTime(appId, time) != 0;
}

bool Laptop2JobStatus::setSubclientName(int32_t appId, const std::string& name) {
  EvDebug().DebugLvl(kSubclientName, 10, "appId[%d],subclientName [%s]", appId, name.c_str());
  PhaseLock lock;
  ZBPI_Jobinfo info(0, 1);
  // An existing record gets only its name changed. Replacing it here would drop the job it
  // describes.
  if (info.isAppIdPresent(appId)) return info.setDisplayName(appId, name) != 0;
  int errorNumber = 0;
  std::string errorText;
  return CreateAppInRegistry(appId, 0, 0, name, "", JOBPHASE_NONE, errorNumber, errorText);
}

// Records why no job was scheduled, along with the next backup time and up to two texts. Only the
// last write, of the reason itself, decides the result.
bool Laptop2JobStatus::setNoJobSchedReason(int32_t appId, uint32_t eventId, int32_t nextBackupTime,
                                           const char* text1, const char* text2) {
  EvDebug().DebugLvl(kNoJobSchedReason, 3, "app id is %d, eventId is %lx", appId,
                     static_cast<unsigned long>(eventId));
  ZBPI_Jobinfo info(0, 1);
  info.setNextBackupTime(appId, nextBackupTime);
  if (text1 != nullptr || text2 != nullptr) {
    // When either text is given both places are sent, so a null one keeps its position and the
    // other isn't shifted.
    const char* const texts[] = {text1, text2};
    info.setNoJobReasonAddlInfo(appId, 2, texts);
  } else {
    // Texts left from an earlier reason would otherwise stand beside the new one.
    info.clearNoJobReasonAddlInfo(appId);
  }
  return info.setNoJobReason(appId, eventId) != 0;
}

// Removes the texts before the reason they explain; the result tells only whether the reason was
// cleared. The next backup time stays.
bool Laptop2JobStatus::clearNoJobSchedReason(int32_t appId) {
  ZBPI_Jobinfo info(0, 1);
  info.clearNoJobReasonAddlInfo(appId);
  return info.clearNoJobReason(appId) != 0;
}

// Compares the job id stored for the application and doesn't look at any process, so a job that
// died without reporting still counts as running. A record that can't be read gives false.
bool Laptop2JobStatus::isJobRunning(int32_t appId, int32_t jobId) {
  ZBPI_Jobinfo info(0, 1);
  int32_t running = 0;
  if (!info.getJob(appId, running)) return false;
  return running == jobId;
}
