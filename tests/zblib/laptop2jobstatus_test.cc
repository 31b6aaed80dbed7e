// The laptop job reporter over a real store and real named objects: phases
// and their count, progress and its percent, the record's re-creation for a
// new job, the static reports and the status event.
#include "shared/zblib/laptop2jobstatus.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "platform/os/kernel_object.h"
#include "shared/zblib/mdsync.h"
#include "shared/zblib/zbpi_jobinfo.h"
#include "shared/zblib/zbplatforminfo.h"
#include "support/object_holder.h"
#include "support/store_dump.h"
#include "support/store_test.h"
#include "support/test_env.h"

namespace {

using Values = std::map<std::string, std::string>;
using L2 = Laptop2JobStatus;

constexpr int32_t kApp = 7;
constexpr int32_t kJob = 1000;

// Reads the whole record of one application as text, as it stands at the time of the call; a test
// must call it again after each report. Indexing the result with a missing field yields an empty
// string, so such a comparison cannot tell a missing field from an empty one.
Values ValuesOf(int32_t appId) {
  ZBPlatformInfo store;
  Values values;
  store.getRegValues(("~/Jobinfo/" + std::to_string(appId)).c_str(), &values);
  return values;
}

// The status event as a display holds it.
class StatusEvent {
 public:
  StatusEvent() {
    bool existed = false;
    EXPECT_EQ(
        0u, zb::os::CreateEventObject(L2::kStatusEventName, true, false, 0666, &event_, &existed));
  }
  // Whether it was set since the last call; resets it.
  bool TakeSignal() {
    // A zero timeout polls without blocking. The event stays set until the reset below, so without
    // it an earlier report's signal would be counted for the next one.
    const bool set = zb::os::WaitForObject(event_, 0) == zb::os::kWaitObject0;
    EXPECT_EQ(0u, zb::os::ResetEventObject(event_));
    return set;
  }

 private:
  zb::os::Handle event_;
};

// Gives each test an object bound to application 7 and job 1000, plus info_ for preparing or
// altering the same record directly. Building job_ writes nothing; the record first appears with a
// report.
class LaptopJobTest : public zbtest::StoreTest {
 protected:
  L2 job_{kApp, kJob, 4321, "laptopjob", "Laptop"};
  ZBPI_Jobinfo info_;
};

TEST_F(LaptopJobTest, AnUnboundObjectRefusesEveryReport) {
  L2 idle;
  // Each name is the one expected in the error text. startJobPhaseV2 reports its error under the
  // name startJobPhase, hence the repeated entry.
  const std::pair<const char*, std::function<bool(L2&)>> reports[] = {
      {"startJobPhase", [](L2& l) { return l.startJobPhase(L2::JOBPHASE_SCAN); }},
      {"startJobPhase", [](L2& l) { return l.startJobPhaseV2(L2::JOBPHASE_SCAN, 5); }},
      {"endJobPhase", [](L2& l) { return l.endJobPhase(true, true, 1, 1); }},
      {"reportIncProgress", [](L2& l) { return l.reportIncProgress(1, 1, true); }},
      {"setCurrFile", [](L2& l) { return l.setCurrFile("f"); }},
      {"setJobPerformance", [](L2& l) { return l.setJobPerformance(1); }},
      {"setTotalFileCount", [](L2& l) { return l.setTotalFileCount(1); }},
      {"setTotalByteCount", [](L2& l) { return l.setTotalByteCount(1); }},
  };
  for (const auto& [name, report] : reports) {
    EXPECT_FALSE(report(idle)) << name;
    EXPECT_EQ(1, idle.getLastError());
    EXPECT_EQ(std::string("Laptop2JobStatus::") + name + " : Object not initialized",
              idle.getLastErrorMsg());
  }
  // This report returns false for the bound object too, so it is no sign of a missing binding and
  // stays out of the table.
  EXPECT_FALSE(idle.setDataTransferProgress(1, 1, 1, 1));
  EXPECT_FALSE(job_.setDataTransferProgress(1, 1, 1, 1));
  std::list<int32_t> ids;
  EXPECT_EQ(0, info_.getAppList(ids));  // nothing was created
}

TEST_F(LaptopJobTest, NestedPhasesCountAndTheLastOneRecordsTheBackup) {
  ASSERT_TRUE(job_.startJobPhase(L2::JOBPHASE_SCAN));
  Values v = ValuesOf(kApp);
  EXPECT_EQ("1000", v["nRunningJobId"]);
  EXPECT_EQ("4321", v["nRunningJobPid"]);
  EXPECT_EQ("laptopjob", v["nRunningJobProcessName"]);
  EXPECT_EQ("Laptop", v["sDisplayName"]);
  EXPECT_EQ("1", v["nBackupJobStartedStatus"]);
  EXPECT_EQ("1", v["nBackupJobPhaseCnt"]);
  EXPECT_EQ("1", v["nPerfctrJobPhase"]);

  // The second phase raises the count from 1 to 2 and replaces the current phase; its extra
  // argument, 33, ends up in nServerElapsedTime.
  ASSERT_TRUE(job_.startJobPhaseV2(L2::JOBPHASE_BACKUP, 33));
  ASSERT_TRUE(job_.setTotalByteCount(1000));
  ASSERT_TRUE(job_.reportIncProgress(4, 500, true));
  // With false as the first argument this is not the job's last phase: the count drops from 2 to
  // 1, while the current phase stays 2 and the counts 9 and 9 leave the last-backup fields alone.
  ASSERT_TRUE(job_.endJobPhase(false, true, 9, 9));
  v = ValuesOf(kApp);
  EXPECT_EQ("1", v["nBackupJobPhaseCnt"]);
  EXPECT_EQ("2", v["nPerfctrJobPhase"]);
  EXPECT_EQ("33", v["nServerElapsedTime"]);
  EXPECT_EQ("0", v["nLastBackupJobId"]);
  EXPECT_EQ("0", v["nLastBackupBytes"]);

  // The last phase takes the count to 0, clears the current phase and records the results. File
  // counts come from the arguments, but the 500 bytes come from the progress counter fed by
  // reportIncProgress above.
  ASSERT_TRUE(job_.endJobPhase(true, true, 12, 3));
  v = ValuesOf(kApp);
  EXPECT_EQ("0", v["nBackupJobPhaseCnt"]);
  EXPECT_EQ("0", v["nPerfctrJobPhase"]);
  EXPECT_EQ("12", v["nLastBackupSuccessFiles"]);
  EXPECT_EQ("3", v["nLastBackupFailedFiles"]);
  EXPECT_EQ("1000", v["nLastBackupJobId"]);
  EXPECT_EQ("1", v["nLastBackupJobStatus"]);
  EXPECT_EQ("500", v["nLastBackupBytes"]);
  EXPECT_NE("0", v["nLastBackupStartTime"]);
}

TEST_F(LaptopJobTest, AnEndWithoutACountClearsThePhase) {
  ASSERT_TRUE(job_.startJobPhase(L2::JOBPHASE_BACKUP));
  ZBPlatformInfo store;
  // Removing the field stands for a record with no count to lower. The last phase must still clear
  // the current phase and write its results, here with status 0 because the second argument is
  // false.
  ASSERT_TRUE(store.delRegField("~/Jobinfo/7", "nBackupJobPhaseCnt"));
  ASSERT_TRUE(job_.endJobPhase(true, false, 1, 2));
  Values v = ValuesOf(kApp);
  EXPECT_EQ("0", v["nPerfctrJobPhase"]);
  EXPECT_EQ("0", v["nLastBackupJobStatus"]);
  EXPECT_EQ("2", v["nLastBackupFailedFiles"]);

  // Without a running job the byte count cannot be read.
  ASSERT_EQ(1, info_.setBackupJobStartedStatus(kApp, 0, 0));
  EXPECT_FALSE(job_.endJobPhase(true, true, 1, 1));
  EXPECT_EQ(1, job_.getLastError());
  EXPECT_EQ("Laptop2JobStatus::endJobPhase : Error get last backup bytes", job_.getLastErrorMsg());
}

// The last backup's results go in together: a write refused half way
// leaves the earlier results whole.
TEST_F(LaptopJobTest, TheLastPhasesResultsAreWrittenTogether) {
  // The first complete phase leaves results worth protecting; the second is opened so that another
  // endJobPhase has a running job to finish.
  ASSERT_TRUE(job_.startJobPhase(L2::JOBPHASE_BACKUP));
  ASSERT_TRUE(job_.endJobPhase(true, true, 12, 3));
  ASSERT_TRUE(job_.startJobPhase(L2::JOBPHASE_BACKUP));
  // Joins the six result fields into one text, so a single comparison notices a change in any of
  // them.
  const auto results = [] {
    Values v = ValuesOf(kApp);
    std::string text;
    for (const char* name :
         {"nLastBackupStartTime", "nLastBackupSuccessFiles", "nLastBackupFailedFiles",
          "nLastBackupJobId", "nLastBackupJobStatus", "nLastBackupBytes"}) {
      text += std::string(name) + "=" + v[name] + " ";
    }
    return text;
  };
  const std::string before = results();
  // Only the byte count is refused. If the fields were written one by one, the new file counts 40
  // and 50 could already be stored when that write fails, and the comparison would show them.
  zbtest::RefuseStoreWrites(env_.registry(), "nlastbackupbytes");
  job_.endJobPhase(true, false, 40, 50);
  zbtest::RefuseStoreWrites(env_.registry(), "");
  EXPECT_EQ(before, results());
}

TEST_F(LaptopJobTest, ANewJobRecreatesTheRecordKeepingItsHistory) {
  // Every prepared value is different, so a value restored into the wrong field shows up. Job 900
  // is the running one, and the report below for job 1000 is what makes the record start over.
  ASSERT_EQ(1, info_.addApp(kApp, "Stored name", 111));
  ASSERT_EQ(1, info_.addJob(kApp, 900, 1, "old"));
  ASSERT_EQ(1, info_.setLastBackupFiles(kApp, 40, 4));
  ASSERT_EQ(1, info_.setLastBackupJobStatus(kApp, 899, 1));
  // 2 to the power of 36 is 68719476736, too large for 32 bits, so a narrowed copy during the
  // re-creation would be noticed.
  ASSERT_EQ(1, info_.setLastBackupBytes(kApp, 1ull << 36));
  ASSERT_EQ(1, info_.setLastSuccessfulBackupTime(kApp, 222));
  ASSERT_EQ(1, info_.setNextBackupTime(kApp, 333));
  ASSERT_EQ(1, info_.setNoJobReason(kApp, 44));
  ASSERT_EQ(1, info_.setJobPhaseCnt(kApp, 5));

  L2 unnamed(kApp, kJob, 4321, "laptopjob", "");
  ASSERT_TRUE(unnamed.startJobPhase(L2::JOBPHASE_SCAN));
  Values v = ValuesOf(kApp);
  EXPECT_EQ("Stored name", v["sDisplayName"]);
  EXPECT_EQ("111", v["nLastBackupStartTime"]);
  EXPECT_EQ("40", v["nLastBackupSuccessFiles"]);
  EXPECT_EQ("4", v["nLastBackupFailedFiles"]);
  EXPECT_EQ("899", v["nLastBackupJobId"]);
  EXPECT_EQ("1", v["nLastBackupJobStatus"]);
  EXPECT_EQ("68719476736", v["nLastBackupBytes"]);
  EXPECT_EQ("222", v["nLastSuccessfulBackupTime"]);
  // The next backup time and the no-job reason are not part of the kept history: the prepared 333
  // and 44 are gone.
  EXPECT_EQ("0", v["nNextBackupTime"]);
  EXPECT_EQ("0", v["nNojobReason"]);
  // The old count of 5 is dropped with the old job. The new record counts from 0, so its first
  // phase gives 1 and not 6.
  EXPECT_EQ("1", v["nBackupJobPhaseCnt"]);
  EXPECT_EQ("1000", v["nRunningJobId"]);

  // A further phase of the running job writes the object's empty name.
  ASSERT_TRUE(unnamed.startJobPhase(L2::JOBPHASE_BACKUP));
  EXPECT_EQ("", ValuesOf(kApp)["sDisplayName"]);
  // The job id now matches the running one, so the record is kept and the count goes from 1 to 2.
  EXPECT_EQ("2", ValuesOf(kApp)["nBackupJobPhaseCnt"]);
}

TEST_F(LaptopJobTest, ARecordWithoutAJobStillGetsItsHistoryBack) {
  ASSERT_TRUE(job_.startJobPhase(L2::JOBPHASE_SCAN));
  ASSERT_TRUE(job_.endJobPhase(true, true, 70, 7));
  ASSERT_TRUE(L2::setLastSuccessfulBackupTime(kApp, 555));

  // Job id 0 makes a record without a running job: its phase cannot be
  // written, and the kept values must not be lost with it.
  ASSERT_TRUE(L2::reportStartedJob(kApp, 0));
  Values v = ValuesOf(kApp);
  EXPECT_EQ("Laptop", v["sDisplayName"]);
  EXPECT_EQ("70", v["nLastBackupSuccessFiles"]);
  EXPECT_EQ("7", v["nLastBackupFailedFiles"]);
  // The history still names job 1000, whose results were recorded above, although the running job
  // id is now 0.
  EXPECT_EQ("1000", v["nLastBackupJobId"]);
  EXPECT_EQ("1", v["nLastBackupJobStatus"]);
  EXPECT_EQ("555", v["nLastSuccessfulBackupTime"]);
  EXPECT_EQ("0", v["nRunningJobId"]);
  EXPECT_EQ("1", v["nBackupJobStartedStatus"]);

  // The failure is still reported: a name for a new application.
  EXPECT_FALSE(L2::setSubclientName(8, "Documents"));
  // The call returned false, yet the record exists and holds the name. That is why the same call
  // succeeds below, where the application is already known.
  v = ValuesOf(8);
  EXPECT_EQ("Documents", v["sDisplayName"]);
  EXPECT_EQ("0", v["nRunningJobId"]);
  EXPECT_EQ("0", v["nLastBackupJobId"]);
  EXPECT_TRUE(L2::setSubclientName(8, "Docs"));
  EXPECT_EQ("Docs", ValuesOf(8)["sDisplayName"]);

  // Application 9 has no record yet either, but this report succeeds at once, unlike the first
  // setSubclientName for application 8.
  EXPECT_TRUE(L2::setLastSuccessfulBackupTime(9, 77));
  EXPECT_EQ("77", ValuesOf(9)["nLastSuccessfulBackupTime"]);
}

TEST_F(LaptopJobTest, ProgressAndItsPercent) {
  ASSERT_TRUE(job_.startJobPhase(L2::JOBPHASE_BACKUP));
  // The percent is a base of 25 plus a share of 50 by files or 60 by bytes, with fractions
  // dropped. So 30 of 60 files gives 25 + 25 = 50, and 700 of 700 bytes gives 25 + 60 = 85. For
  // 35791393 bytes of 1 it is 25 + 2147483580 = 2147483605; one byte more passes INT32_MAX and is
  // capped. In the rows near 2 to the power of 62 or 64, count times share no longer fits 64 bits,
  // so a plain product would give a wrong percent.
  struct {
    uint64_t files, filesTotal, bytes, bytesTotal;
    bool byBytes;
    int32_t percent;
  } const rows[] = {
      {30, 60, 0, 0, false, 50},
      {0, 0, 700, 700, true, 85},
      // A total of 0 shows the base share only, whatever the count or the other total.
      {5, 0, 0, 0, false, 25},
      {0, 0, 5, 0, true, 25},
      {7, 10, 5, 0, true, 25},
      {0, 10, 0, 10, true, 25},
      // Past its total the percent goes on growing, exactly; only one that
      // would not fit its 32 bits stops at the largest it can show.
      {120, 60, 0, 0, false, 125},
      {0, 0, 35791393, 1, true, 2147483605},
      {0, 0, 35791394, 1, true, INT32_MAX},
      {0, 0, 100000000, 1, true, INT32_MAX},
      {1ull << 60, 1, 0, 0, false, INT32_MAX},
      {~0ull, 1, 0, 0, false, INT32_MAX},
      {0, 0, 1ull << 62, 1ull << 62, true, 85},
      {0, 0, (1ull << 62) - 1, 1ull << 62, true, 84},
      {~0ull - 1, ~0ull, 0, 0, false, 74},
  };
  for (const auto& row : rows) {
    // The totals must be stored before the progress report, which works out the percent from them.
    // The object and the static report meet only through the record of application 7.
    ASSERT_TRUE(job_.setTotalFileCount(row.filesTotal));
    ASSERT_TRUE(job_.setTotalByteCount(row.bytesTotal));
    ASSERT_TRUE(L2::reportAbsProgress(kApp, row.files, row.bytes, row.byBytes));
    const Values v = ValuesOf(kApp);
    EXPECT_EQ(std::to_string(static_cast<uint32_t>(row.percent)), v.at("nPerfctrPercent"))
        << row.files << "/" << row.filesTotal << " " << row.bytes << "/" << row.bytesTotal;
    EXPECT_EQ(std::to_string(row.files), v.at("nPerfctrFilesCount"));
    EXPECT_EQ(std::to_string(row.bytes), v.at("nPerfctrBytesCount"));
  }

  ASSERT_TRUE(job_.setTotalFileCount(60));
  ASSERT_TRUE(L2::reportAbsProgress(kApp, 20, 0, false));
  // Adds to the stored counters: 20 + 10 files is 30 of 60, which gives 50 percent again. The 6
  // bytes are counted as well, though the percent goes by files.
  ASSERT_TRUE(job_.reportIncProgress(10, 6, false));
  Values v = ValuesOf(kApp);
  EXPECT_EQ("30", v["nPerfctrFilesCount"]);
  EXPECT_EQ("6", v["nPerfctrBytesCount"]);
  EXPECT_EQ("50", v["nPerfctrPercent"]);

  ASSERT_TRUE(job_.setJobPerformance(987));
  ASSERT_TRUE(job_.setCurrFile("/home/u/x"));
  v = ValuesOf(kApp);
  EXPECT_EQ("987", v["nPerfctrJobPerf"]);
  EXPECT_EQ("/home/u/x", v["sPerfctrCurrFile"]);

  // No running job: every counter report fails.
  ASSERT_EQ(1, info_.setBackupJobStartedStatus(kApp, 0, 0));
  EXPECT_FALSE(L2::reportAbsProgress(kApp, 1, 1, true));
  EXPECT_FALSE(job_.reportIncProgress(1, 1, true));
  // The error number is 0 despite the failure, so a caller has to go by the return value and the
  // message. An increment needs the old counters first, hence "get" in this text and "set" in the
  // one for the total.
  EXPECT_EQ(0, job_.getLastError());
  EXPECT_EQ("Can't get perf counters for appid 7 because of bad jobId or bad appId",
            job_.getLastErrorMsg());
  EXPECT_FALSE(job_.setTotalFileCount(1));
  EXPECT_EQ("Can't set perf counters to appid 7 because of bad jobId", job_.getLastErrorMsg());
}

TEST_F(LaptopJobTest, JobReportsSetTheStatusEvent) {
  // Created before the first report, and emptied by each TakeSignal, so every check below speaks
  // only of the reports made since the previous one.
  StatusEvent display;
  ASSERT_TRUE(L2::reportStartedJob(kApp, kJob));
  EXPECT_TRUE(display.TakeSignal());
  EXPECT_EQ("1", ValuesOf(kApp)["nBackupJobStartedStatus"]);
  EXPECT_TRUE(L2::isJobRunning(kApp, kJob));
  EXPECT_FALSE(L2::isJobRunning(kApp, kJob + 1));
  // An application without a record is not running anything, not even job id 0, the value a record
  // holds when it has no job.
  EXPECT_FALSE(L2::isJobRunning(99, 0));

  // Takes only a job id, and the state still lands in the record of application 7. An id that
  // matches no record, such as 5555, returns false and leaves the event unset.
  ASSERT_TRUE(L2::reportJobState(kJob, 3));
  EXPECT_TRUE(display.TakeSignal());
  EXPECT_EQ("3", ValuesOf(kApp)["nBackupJobState"]);
  EXPECT_FALSE(L2::reportJobState(5555, 3));
  EXPECT_FALSE(L2::reportCompletedJob(5555, true));
  EXPECT_FALSE(display.TakeSignal());

  // A failed job clears the file counts and keeps the last success time.
  ASSERT_EQ(1, info_.setLastBackupFiles(kApp, 8, 8));
  ASSERT_EQ(1, info_.setLastSuccessfulBackupTime(kApp, 123));
  ASSERT_TRUE(L2::reportCompletedJob(kJob, false));
  EXPECT_TRUE(display.TakeSignal());
  Values v = ValuesOf(kApp);
  EXPECT_EQ("0", v["nLastBackupSuccessFiles"]);
  EXPECT_EQ("0", v["nLastBackupFailedFiles"]);
  EXPECT_EQ("123", v["nLastSuccessfulBackupTime"]);
  EXPECT_EQ("0", v["nLastBackupJobStatus"]);
  EXPECT_EQ("0", v["nRunningJobId"]);
  EXPECT_EQ("0", v["nBackupJobStartedStatus"]);

  // Completing a job that no longer runs leaves the running one alone.
  ASSERT_TRUE(L2::reportStartedJob(kApp, kJob + 1));
  ASSERT_TRUE(L2::reportCompletedJob(kJob, true));
  EXPECT_TRUE(display.TakeSignal());
  v = ValuesOf(kApp);
  // Job 1001 keeps running while the results go to job 1000. Its status turns from the 0 of the
  // failed report above to 1, and the success time is no longer 123.
  EXPECT_EQ("1001", v["nRunningJobId"]);
  EXPECT_EQ("1000", v["nLastBackupJobId"]);
  EXPECT_EQ("1", v["nLastBackupJobStatus"]);
  EXPECT_NE("123", v["nLastSuccessfulBackupTime"]);
}

TEST_F(LaptopJobTest, NoJobReasons) {
  ASSERT_EQ(1, info_.addApp(kApp, "a", 0));
  // Both numbers need the full unsigned 32 bits: -1 is stored as 4294967295, and the reason has
  // its top bit set but must not come out negative. One text is enough for a count of 2, with the
  // missing one stored empty.
  EXPECT_TRUE(L2::setNoJobSchedReason(kApp, 0x8000ABCDu, -1, "on battery", nullptr));
  Values v = ValuesOf(kApp);
  EXPECT_EQ("4294967295", v["nNextBackupTime"]);
  EXPECT_EQ("2", v["nNojobReasonAddlInfoCnt"]);
  EXPECT_EQ("on battery", v["sNojobReasonAddlInfo1"]);
  EXPECT_EQ("", v["sNojobReasonAddlInfo2"]);
  EXPECT_EQ(std::to_string(0x8000ABCDu), v["nNojobReason"]);

  // Without any text the count is 0, and "on battery" from the previous reason must be gone, or it
  // would appear beside reason 12.
  EXPECT_TRUE(L2::setNoJobSchedReason(kApp, 12, 0, nullptr, nullptr));
  v = ValuesOf(kApp);
  EXPECT_EQ("0", v["nNojobReasonAddlInfoCnt"]);
  EXPECT_EQ("", v["sNojobReasonAddlInfo1"]);
  EXPECT_EQ("12", v["nNojobReason"]);

  EXPECT_TRUE(L2::clearNoJobSchedReason(kApp));
  EXPECT_EQ("0", ValuesOf(kApp)["nNojobReason"]);
  // Unlike setLastSuccessfulBackupTime, these two refuse an application that has no record.
  EXPECT_FALSE(L2::setNoJobSchedReason(99, 1, 0, "x", "y"));
  EXPECT_FALSE(L2::clearNoJobSchedReason(99));
}

TEST_F(LaptopJobTest, ConnectivityFlag) {
  for (bool available : {true, false}) {
    ASSERT_TRUE(L2::reportTSConnectivity(available));
    ZBPlatformInfo store;
    // Starts at a value that neither round expects, so a read that leaves it untouched cannot
    // pass.
    uint32_t flag = 9;
    ASSERT_EQ(1, store.getNumber("RoraZuzor", "bTSConnectivityAvailable", &flag));
    EXPECT_EQ(available ? 1u : 0u, flag);
  }
}

TEST_F(LaptopJobTest, FailedStoreCallsReachTheObjectsLastError) {
  ASSERT_TRUE(job_.startJobPhase(L2::JOBPHASE_BACKUP));
  // Opens the directory and the store file to other users for reading only, so that the child
  // below can read the record but fails on writes.
  ASSERT_EQ(0, chmod(env_.dir().c_str(), 0755));
  ASSERT_EQ(0, chmod(env_.registry().c_str(), 0644));
  const int rc = zbtest::RunInChild([this] {
    // The group has to go first, because after giving up the root user the process may no longer
    // change it. This needs a test run as root; otherwise the child returns 90. The change stays
    // in the child, and codes 1 to 4 name the failed step.
    if (setgid(65534) != 0 || setuid(65534) != 0) return 90;
    // The current file's writer keeps no error: the object's becomes (0, "").
    if (job_.setCurrFile("/f") || job_.getLastError() != 0 || !job_.getLastErrorMsg().empty()) {
      return 1;
    }
    if (job_.setTotalFileCount(5) || job_.getLastError() != -1 ||
        job_.getLastErrorMsg() != "Error updating one or more perf counters for appId:7") {
      return 2;
    }
    // Reads still work; the phase write fails and leaves the error alone.
    if (job_.endJobPhase(true, true, 1, 1) || job_.getLastError() != -1) return 3;
    if (L2::reportStartedJob(kApp, kJob) || L2::reportAbsProgress(kApp, 1, 1, true)) return 4;
    return 0;
  });
  EXPECT_EQ(0, rc);
}

TEST_F(LaptopJobTest, APhaseCountLeftLockedByADeadJobIsTakenOver) {
  {
    zbtest::ObjectHolder dead(0, [] {
      // The mutex object is never deleted, so no destructor can release the lock before the
      // holding process ends.
      auto* mutex = new CNamedMutex(L2::kPhaseMutexName, nullptr, false);
      return mutex->lock(-1, true) == 1;
    });
    ASSERT_TRUE(dead.ready());
    dead.LetGo();  // ends holding the mutex
  }
  // Must get past the lock its dead owner left behind. Two starts and one end then give 2 - 1 = 1,
  // which shows that the count is still kept correctly after the takeover.
  ASSERT_TRUE(job_.startJobPhase(L2::JOBPHASE_SCAN));
  ASSERT_TRUE(job_.startJobPhase(L2::JOBPHASE_BACKUP));
  ASSERT_TRUE(job_.endJobPhase(false, true, 0, 0));
  EXPECT_EQ("1", ValuesOf(kApp)["nBackupJobPhaseCnt"]);
}

}  // namespace
