// Laptop2JobStatus: publishes the course of a laptop backup job (phases,
// progress, current file, totals, last results) into the job-status records
// of ZBPI_Jobinfo, and wakes status displays in other processes.
//
// An object stands for one job (application, job, process); instance reports
// refuse until it is initialised and keep their failure in the object's last
// error. Static reports need no job object and log their failures to the
// process's default log. Every report returns false on failure; none throws.
//
// Processes of the machine count nested phases under the job-status
// records' lock, which every writer of the records takes too and which
// includes the named mutex kPhaseMutexName (see zbpi_jobinfo.h). The started, state and completed
// reports set the manual-reset event kStatusEventName: a display opens it (CreateEventObject with
// manual reset), waits on it, resets it and then reads the records (ZBPI_Jobinfo::getClientsInfo);
// it should also wake now and then on its own, since a set that comes between another display's
// reset and its own wait is not seen. The event is a "Global\" object: only root or the service
// account makes it, and a display trusts it only when one of them owns it.
//
// Progress percent: count * 60 / total + 25 by bytes, count * 50 / total + 25
// by files (exact, without overflow); 25 while the total is 0. A count past
// its total goes on past 85 (75): 120 files of 60 show 125. A value that does
// not fit 32 bits (a count far past its total) shows INT32_MAX.
#pragma once

#include <cstdint>
#include <string>

class Laptop2JobStatus {
 public:
  // Phase numbers, stored as they are; 0 is "no phase".
  enum jobphase_t : int32_t {
    JOBPHASE_NONE = 0,
    JOBPHASE_SCAN = 1,
    JOBPHASE_BACKUP = 2,
    JOBPHASE_INDEX = 3,
  };

  static constexpr const char* kPhaseMutexName = "Laptop2JobStatus_Mutex_JobPhase";
  static constexpr const char* kStatusEventName =
      "Global\\Laptop2JobStatus_NamedEvent_10D179AD-661B-4EEE-B8B9-F33DE59A0892";

  Laptop2JobStatus() = default;
  Laptop2JobStatus(int32_t appId, int32_t jobId, int32_t pid, const std::string& processName,
                   const std::string& displayName);

  // Binds the object to its job; always true.
  bool initialize(int32_t appId, int32_t jobId, int32_t pid, const std::string& processName,
                  const std::string& displayName);
  bool isInitialized() const { return initialized; }
  int getLastError() const { return lastError; }
  std::string getLastErrorMsg() const { return lastErrorMsg; }

  // --- Instance reports ---
  // Opens a phase: a new job id re-creates the record (keeping the last
  // backup's values) with a phase count of 1, a further phase of the running
  // job raises the count. Marks the job running and started.
  bool startJobPhase(jobphase_t phase);
  bool startJobPhaseV2(jobphase_t phase, int32_t serverElapsedTime);
  // Closes a phase; when no phase is left open the phase returns to 0, and
  // the last phase records the last backup's time, counts, status and bytes.
  bool endJobPhase(bool isLastPhase, bool isSuccessful, uint64_t successFiles,
                   uint64_t failedFiles);
  // Adds to the stored counts under the records' lock, so that parallel
  // streams of one job lose no increment, and derives the percent.
  bool reportIncProgress(uint64_t files, uint64_t bytes, bool byBytes);
  bool setCurrFile(const std::string& file);
  bool setJobPerformance(uint64_t value);
  bool setTotalFileCount(uint64_t total);
  bool setTotalByteCount(uint64_t total);
  // Writes nothing; always false.
  bool setDataTransferProgress(int32_t, uint64_t, uint64_t, uint64_t);

  // --- Static reports ---
  static bool reportAbsProgress(int32_t appId, uint64_t files, uint64_t bytes, bool byBytes);
  static bool reportStartedJob(int32_t appId, int32_t jobId);
  static bool reportJobState(int32_t jobId, int32_t state);
  static bool reportCompletedJob(int32_t jobId, bool successful);
  static bool reportTSConnectivity(bool available);
  // Create the record when the application has none.
  static bool setLastSuccessfulBackupTime(int32_t appId, int32_t time);
  static bool setSubclientName(int32_t appId, const std::string& name);
  // Null texts are allowed; both null clears the texts.
  static bool setNoJobSchedReason(int32_t appId, uint32_t eventId, int32_t nextBackupTime,
                                  const char* text1, const char* text2);
  static bool clearNoJobSchedReason(int32_t appId);
  static bool isJobRunning(int32_t appId, int32_t jobId);

 private:
  // Re-creates the record for a new job and restores the last backup's
  // values into it; the first failure goes to the two outputs.
  static bool CreateAppInRegistry(int32_t appId, int32_t jobId, int32_t pid,
                                  std::string displayName, std::string processName,
                                  jobphase_t phase, int& errorNumber, std::string& errorText);
  void setLastError(int number, std::string text);
  // False with (1, function + " : Object not initialized") when unbound.
  bool requireInitialized(const char* function);

  bool initialized = false;
  int lastError = 0;
  std::string lastErrorMsg;
  int32_t appId = 0;
  int32_t jobId = 0;
  int32_t pid = 0;
  std::string processName;
  std::string displayName;
};
