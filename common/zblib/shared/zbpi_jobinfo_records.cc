// Record-level members of ZBPI_Jobinfo: creating, resetting and deleting an
// application's record, and the queries over all records.
#include <cstdint>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/registry.h"
#include "shared/zblib/zbpi_jobinfo.h"
#include "zbpi_jobinfo_internal.h"

using namespace jobinfo;

namespace {
// Changes to a record are gathered in a ValueBatch and handed to writeValues, which turns them
// into one store transaction. The members calling it take the RecordLock before they check
// anything, so that the check still holds when the write happens; the lock is recursive, so they
// may call one another. The queries and deleteAppAll start from getAppList and walk the ids, with
// no lock held here across the walk. For isAnyBackupRunning these two states mark a job as ended.
constexpr int32_t kStateSucceeded = 2;
constexpr int32_t kStateFailed = 5;

// The bytes are stored lowest first whatever the machine's own order: 258 becomes 2, 1, 0, 0.
// Going through uint32_t keeps the shifts well defined for negative values, and -1 becomes four
// bytes of 255.
std::vector<uint8_t> Dword(int32_t value) {
  const auto u = static_cast<uint32_t>(value);
  return {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
          static_cast<uint8_t>(u >> 24)};
}

// The running job's live values, as a job starts (its process) or ends (none).
void AddLiveJobValues(ValueBatch& batch, int32_t pid, const char* processName) {
  batch.Int(kPhaseStartTime, 0)
      .Int(kServerElapsedTime, 0)
      .Int(kRunningJobPid, pid)
      .Text(kRunningJobProcessName, processName)
      .Int(kPerfctrPhase, 0)
      .U64(kPerfctrJobPerf, 0)
      .Text(kCurrFile, "")
      .Int(kPerfctrPercent, 0)
      .U64(kPerfctrFiles, 0)
      .U64(kPerfctrFilesTotal, 0)
      .U64(kPerfctrBytes, 0)
      .U64(kPerfctrBytesTotal, 0);
}
}  // namespace

namespace jobinfo {

ValueBatch& ValueBatch::Int(const char* name, int32_t value) {
  return set(name, REG_DWORD, Dword(value));
}

ValueBatch& ValueBatch::Text(const char* name, const char* text) {
  const std::string_view view = text != nullptr ? text : "";
  std::vector<uint8_t> bytes(view.begin(), view.end());
  bytes.push_back(0);
  return set(name, REG_SZ, std::move(bytes));
}

// The number is stored as decimal text: 1500 becomes its four digits and a zero byte. A reader
// must therefore parse it as text, not take it as a REG_DWORD.
ValueBatch& ValueBatch::U64(const char* name, uint64_t value) {
  return Text(name, std::to_string(value).c_str());
}

ValueBatch& ValueBatch::set(const char* name, uint32_t type, std::vector<uint8_t> data) {
  const auto [at, added] = index_.try_emplace(name, values_.size());
  if (added) {
    values_.push_back({name, type, std::move(data)});
  } else {
    values_[at->second].type = type;
    values_[at->second].data = std::move(data);
  }
  return *this;
}

void AddInitialValues(ValueBatch& batch, const char* displayName, int32_t lastBackupStartTime) {
  batch.Text(kDisplayName, displayName)
      .Int(kLastBackupStartTime, lastBackupStartTime)
      .Int(kLastSuccessfulBackupTime, 0)
      .Int(kRunningJobId, 0)
      .Int(kStartedStatus, 0)
      .Int(kNextBackupTime, 0)
      .Int(kJobState, 0)
      .Int(kPhaseStartTime, 0)
      .Int(kServerElapsedTime, 0)
      .Int(kRunningJobPid, 0)
      .Text(kRunningJobProcessName, "")
      .Int(kPerfctrPhase, 0)
      .U64(kPerfctrJobPerf, 0)
      .Text(kCurrFile, "")
      .Int(kPerfctrPercent, 0)
      .U64(kLastBackupSuccessFiles, 0)
      .U64(kLastBackupFailedFiles, 0)
      .U64(kLastBackupBytes, 0)
      .Int(kLastBackupJobId, 0)
      .Int(kLastBackupJobStatus, 0)
      .U64(kPerfctrFiles, 0)
      .U64(kPerfctrFilesTotal, 0)
      .U64(kPerfctrBytes, 0)
      .U64(kPerfctrBytesTotal, 0)
      .U64(kNoJobReason, 0);
}

void AddJobValues(ValueBatch& batch, int32_t jobId, int32_t pid, const char* processName) {
  AddLiveJobValues(batch, pid, processName);
  batch.Int(kNextBackupTime, 0).Int(kRunningJobId, jobId).U64(kNoJobReason, 0);
}

}  // namespace jobinfo

// The caller must hold a RecordLock: for a thread without one RecordWritesRefused answers false
// and so would not stop the write. With fresh the values replace the record; without it, values
// not in the batch stay. When the transaction fails, failedName receives the name of the write
// that failed, or an empty one if none can be named. A refused hold or an empty key returns before
// failedName is touched.
bool ZBPI_Jobinfo::writeValues(int32_t appId, const ValueBatch& values, bool fresh,
                               std::string* failedName) {
  if (jobinfo::RecordWritesRefused()) return false;
  const std::string key = store_.expandKeyName(keyPath(appId).c_str());
  if (key.empty()) return false;
  std::vector<zb::os::RegWrite> writes;
  writes.reserve(values.values().size());
  for (const ValueBatch::Value& value : values.values()) {
    zb::os::RegWrite& write = writes.emplace_back();
    write.hive = HKEY_LOCAL_MACHINE;
    write.path = key;
    write.set_value = true;
    write.name = value.name;
    write.type = value.type;
    write.data = value.data;
  }
  if (writes.empty()) return true;
  // The flag goes on the first write alone, because the old record is to be dropped once, ahead of
  // the new values. front() is valid here since an empty batch has already returned.
  writes.front().replace = fresh;
  size_t failed = writes.size();
  if (zb::os::RegApplyWrites(writes, &failed) == ERROR_SUCCESS) return true;
  if (failedName != nullptr) {
    *failedName = failed < writes.size() ? writes[failed].name : std::string();
  }
  return false;
}

bool ZBPI_Jobinfo::writePresentValues(int32_t appId, const ValueBatch& values) {
  RecordLock lock;
  return hasKey(appId) && writeValues(appId, values, false);
}

int ZBPI_Jobinfo::replaceRecord(int32_t appId, const ValueBatch& record) {
  RecordLock lock;
  // Creating the base key does not pass through writeValues, so the refusal has to be checked here
  // as well, or a refused hold would still change the store.
  if (jobinfo::RecordWritesRefused() || !store_.createRegKey("~/Jobinfo")) {
    return setLastError(regError(), "Error creating/opening Jobinfo base key");
  }
  // The record found (with its phase count and no-job texts) goes with the
  // new one's writing, in one step: never seen or left half written.
  if (!writeValues(appId, record, true)) {
    return setLastError(-1, "Error creating one or more field(s) for appId:" + uintToStr(appId));
  }
  return 1;
}

int ZBPI_Jobinfo::addApp(int32_t appId, const char* displayName, int32_t lastBackupStartTime) {
  ValueBatch record;
  AddInitialValues(record, displayName, lastBackupStartTime);
  return replaceRecord(appId, record);
}

int ZBPI_Jobinfo::addJob(int32_t appId, int32_t jobId, int32_t pid, const char* processName) {
  // "No job running" and the new job's id are one step for every process.
  RecordLock lock;
  if (!requirePresent(appId, "Can't add job. AppId not present: ")) return 0;
  int32_t running = 0;
  if (getJob(appId, running) && running != 0) {
    return setLastError(0, "Can't add jobid " + std::to_string(jobId) + " to appid " +
                               uintToStr(appId) +
                               " because a job already exists:" + std::to_string(running));
  }
  ValueBatch batch;
  AddJobValues(batch, jobId, pid, processName);
  // A failed start leaves the record (its name and history) as it was.
  if (!writeValues(appId, batch, false)) {
    return setLastError(-1, "Error creating one or more field(s) for appId:" + uintToStr(appId) +
                                ". JobId:" + std::to_string(jobId));
  }
  return 1;
}

int ZBPI_Jobinfo::deleteJob(int32_t appId) {
  RecordLock lock;
  if (!requirePresent(appId, "Can't delete job. AppId not present: ")) return 0;
  ValueBatch batch;
  AddLiveJobValues(batch, 0, "");
  if (!writeValues(appId, batch, false)) {
    return setLastError(-1, "Error creating one or more field(s) for appId:" + uintToStr(appId));
  }
  return 1;
}

int ZBPI_Jobinfo::deleteApp(int32_t appId) {
  RecordLock lock;
  if (jobinfo::RecordWritesRefused() || !store_.delRegKey(keyPath(appId).c_str())) {
    return setLastError(regError(), "Error deleting app:" + uintToStr(appId));
  }
  return 1;
}

int ZBPI_Jobinfo::deleteAppAll() {
  std::list<int32_t> appIds;
  if (!getAppList(appIds)) return 0;
  // The lock is taken anew for each record, and the first failure ends the loop: with three
  // records and a failure at the second, the first is gone and the third is not tried.
  for (int32_t appId : appIds) {
    if (!deleteApp(appId)) return 0;
  }
  return 1;
}

int ZBPI_Jobinfo::getAppIdFromJobId(int32_t jobId, int32_t& appId) {
  std::list<int32_t> appIds;
  if (!getAppList(appIds)) return 0;
  for (int32_t id : appIds) {
    int32_t lastJob = 0;
    int32_t runningJob = 0;
    // An unreadable id stays 0.
    if (!readInt(id, kLastBackupJobId, &lastJob)) lastJob = 0;
    if (!readInt(id, kRunningJobId, &runningJob)) runningJob = 0;
    // Idle and unreadable ids are both 0, so a caller must pass a nonzero jobId, or the first such
    // record would match. If several records match, the first in the list's order is returned.
    if (jobId == lastJob || jobId == runningJob) {
      appId = id;
      return 1;
    }
  }
  return setLastError(0, "unable to find appId for given job id");
}

int ZBPI_Jobinfo::isAnyBackupRunning(int32_t& running) {
  std::list<int32_t> appIds;
  if (!getAppList(appIds)) return 0;
  running = 0;
  int result = 1;
  for (int32_t appId : appIds) {
    int32_t jobId = 0;
    if (!getJob(appId, jobId)) {
      // The walk goes on, since a later record may still prove that a backup runs. One unreadable
      // id followed by idle records gives running 0 with result 0, which means unknown, not none;
      // followed by a job in progress it gives 1 and 1.
      result = 0;
      continue;
    }
    if (jobId == 0) continue;
    int32_t state = 0;
    if (!getBackupJobState(appId, state)) {
      // A job runs and nobody can say it ended: never answer "none running".
      running = 1;
      return 0;
    }
    // A nonzero job id alone is not enough: with state 2 or 5 the job counts as ended and the next
    // record is looked at.
    if (state != kStateSucceeded && state != kStateFailed) {
      running = 1;
      return 1;
    }
  }
  return result;
}
