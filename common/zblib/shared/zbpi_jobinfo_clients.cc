// The status list of ZBPI_Jobinfo: every application's record in one call.
#include <cstdint>
#include <list>
#include <string>
#include <utility>

#include "shared/zblib/zbpi_jobinfo.h"
#include "zbpi_jobinfo_internal.h"

using namespace jobinfo;

// Builds the whole status list from the getters for single values: the application ids are listed
// first, then a record is filled for each id and moved to the end of the caller's list. The
// running job's id, read along the way, decides whether the progress counters and the current file
// are read too. A failed read is reported through the last error and does not drop the record.
void ZBPI_Jobinfo::readRecord(int32_t appId, zbpiAppInfo& info) {
  // Each read runs only while the earlier ones succeeded; what a failed read
  // and the reads after it would fill keeps its starting value.
  const bool ok =
      readText(appId, kDisplayName, &info.displayName) &&
      getLastBackupStartTime(appId, info.lastBackupStartTime) &&
      getLastSuccessfulBackupTime(appId, info.lastSuccessfulBackupTime) &&
      getNextBackupTime(appId, info.nextBackupTime) &&
      getPhaseStartTime(appId, info.phaseStartTime) &&
      getServerElapsedTime(appId, info.serverElapsedTime) &&
      getBackupJobState(appId, info.backupJobState) &&
      getBackupJobStartedStatus(appId, info.runningJobId, info.backupJobStartedStatus) &&
      getNoJobReason(appId, info.noJobReason) &&
      readU64(appId, kLastBackupSuccessFiles, &info.lastBackupSuccessFiles) &&
      readU64(appId, kLastBackupFailedFiles, &info.lastBackupFailedFiles) &&
      readU64(appId, kLastBackupBytes, &info.lastBackupBytes) &&
      readInt(appId, kLastBackupJobId, &info.lastBackupJobId) &&
      readInt(appId, kLastBackupJobStatus, &info.lastBackupJobStatus) &&
      readInt(appId, kRunningJobId, &info.runningJobId) &&
      readInt(appId, kRunningJobPid, &info.runningJobPid) &&
      readText(appId, kRunningJobProcessName, &info.runningJobProcessName);
  if (!ok) setLastError(regError(), "Error getting job info for appId:" + uintToStr(appId));
  // getPerfctrs treats a job id of 0 as an error, so an idle application stops here and is not
  // reported as a failure.
  if (info.runningJobId == 0) return;
  if (!getPerfctrs(appId, &info.perfctrJobPhase, &info.perfctrJobPerf, &info.perfctrPercent,
                   &info.perfctrFilesCount, &info.perfctrFilesCountTot, &info.perfctrBytesCount,
                   &info.perfctrBytesCountTot)) {
    setLastError(regError(), "Error getting perfinfo for appId:" + uintToStr(appId));
  }
  if (!getCurrFile(appId, info.perfctrCurrFile)) {
    setLastError(regError(), "Error getting currFile for appId:" + uintToStr(appId));
  }
}

int ZBPI_Jobinfo::getClientsInfo(std::list<zbpiAppInfo>& apps) {
  std::list<int32_t> appIds;
  if (!getAppList(appIds)) return 0;
  for (int32_t appId : appIds) {
    zbpiAppInfo info;
    info.appId = appId;
    readRecord(appId, info);
    // The record is added even when some of its reads failed, so the list gets one entry for each
    // listed id. Entries already in apps stay in front, since the list is not cleared.
    apps.push_back(std::move(info));
  }
  return 1;
}
