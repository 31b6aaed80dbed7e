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
constexpr int32_t kStateSucceeded = 2;
constexpr int32_t kStateFailed = 5;

// Values of one record written in one store transaction: all or none, in
// the forms the single writers use.
class ValueBatch {
 public:
  explicit ValueBatch(std::string key) : key_(std::move(key)) {}
  ValueBatch& Int(const char* name, int32_t value) {
    const auto u = static_cast<uint32_t>(value);
    return add(name, REG_DWORD,
               {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8),
                static_cast<uint8_t>(u >> 16), static_cast<uint8_t>(u >> 24)});
  }
  ValueBatch& Text(const char* name, const char* text) {
    const std::string_view view = text != nullptr ? text : "";
    std::vector<uint8_t> bytes(view.begin(), view.end());
    bytes.push_back(0);
    return add(name, REG_SZ, std::move(bytes));
  }
  ValueBatch& U64(const char* name, uint64_t value) {
    return Text(name, std::to_string(value).c_str());
  }
  bool Apply() const { return zb::os::RegApplyWrites(writes_, nullptr) == ERROR_SUCCESS; }

 private:
  ValueBatch& add(const char* name, uint32_t type, std::vector<uint8_t> data) {
    zb::os::RegWrite& write = writes_.emplace_back();
    write.hive = HKEY_LOCAL_MACHINE;
    write.path = key_;
    write.set_value = true;
    write.name = name;
    write.type = type;
    write.data = std::move(data);
    return *this;
  }

  std::string key_;
  std::vector<zb::os::RegWrite> writes_;
};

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

int ZBPI_Jobinfo::addApp(int32_t appId, const char* displayName, int32_t lastBackupStartTime) {
  RecordLock lock;
  if (!store_.createRegKey("~/Jobinfo")) {
    return setLastError(regError(), "Error creating/opening Jobinfo base key");
  }
  if (hasKey(appId) && !deleteApp(appId)) return 0;
  if (!store_.createRegKey(keyPath(appId).c_str())) {
    return setLastError(regError(), "Error creating appId key:" + uintToStr(appId));
  }
  const bool ok =
      writeText(appId, kDisplayName, displayName != nullptr ? displayName : "") &&
      setLastBackupStartTime(appId, lastBackupStartTime) && setLastSuccessfulBackupTime(appId, 0) &&
      setBackupJobStartedStatus(appId, 0, 0) && setNextBackupTime(appId, 0) &&
      setBackupJobState(appId, 0) && setPhaseStartTime(appId, 0) &&
      setServerElapsedTime(appId, 0) && writeInt(appId, kRunningJobId, 0) &&
      writeInt(appId, kRunningJobPid, 0) && writeText(appId, kRunningJobProcessName, "") &&
      writeInt(appId, kPerfctrPhase, 0) && writeU64(appId, kPerfctrJobPerf, 0) &&
      writeText(appId, kCurrFile, "") && writeInt(appId, kPerfctrPercent, 0) &&
      writeU64(appId, kLastBackupSuccessFiles, 0) && writeU64(appId, kLastBackupFailedFiles, 0) &&
      writeU64(appId, kLastBackupBytes, 0) && writeInt(appId, kLastBackupJobId, 0) &&
      writeInt(appId, kLastBackupJobStatus, 0) && writeU64(appId, kPerfctrFiles, 0) &&
      writeU64(appId, kPerfctrFilesTotal, 0) && writeU64(appId, kPerfctrBytes, 0) &&
      writeU64(appId, kPerfctrBytesTotal, 0) && clearNoJobReason(appId);
  if (!ok) {
    // A half-written record would read as a real one.
    deleteApp(appId);
    return setLastError(regError(),
                        "Error creating one or more field(s) for appId:" + uintToStr(appId));
  }
  return 1;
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
  ValueBatch batch(store_.expandKeyName(keyPath(appId).c_str()));
  AddLiveJobValues(batch, pid, processName);
  batch.Int(kNextBackupTime, 0).Int(kRunningJobId, jobId).U64(kNoJobReason, 0);
  // A failed start leaves the record (its name and history) as it was.
  if (!batch.Apply()) {
    return setLastError(-1, "Error creating one or more field(s) for appId:" + uintToStr(appId) +
                                ". JobId:" + std::to_string(jobId));
  }
  return 1;
}

int ZBPI_Jobinfo::deleteJob(int32_t appId) {
  RecordLock lock;
  if (!requirePresent(appId, "Can't delete job. AppId not present: ")) return 0;
  ValueBatch batch(store_.expandKeyName(keyPath(appId).c_str()));
  AddLiveJobValues(batch, 0, "");
  if (!batch.Apply()) {
    return setLastError(-1, "Error creating one or more field(s) for appId:" + uintToStr(appId));
  }
  return 1;
}

int ZBPI_Jobinfo::deleteApp(int32_t appId) {
  RecordLock lock;
  if (!store_.delRegKey(keyPath(appId).c_str())) {
    return setLastError(regError(), "Error deleting app:" + uintToStr(appId));
  }
  return 1;
}

int ZBPI_Jobinfo::deleteAppAll() {
  std::list<int32_t> appIds;
  if (!getAppList(appIds)) return 0;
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
    if (state != kStateSucceeded && state != kStateFailed) {
      running = 1;
      return 1;
    }
  }
  return result;
}
