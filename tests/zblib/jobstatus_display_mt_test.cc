// Job processes and status displays in separate processes over one store:
// displays read only whole values, wake on the status event, see every
// record while many jobs update theirs, and read a killed job's record as it
// was left.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/kernel_object.h"
#include "shared/zblib/laptop2jobstatus.h"
#include "shared/zblib/zbpi_jobinfo.h"
#include "support/store_test.h"

namespace {

using L2 = Laptop2JobStatus;
using Clock = std::chrono::steady_clock;

// A 64-bit value whose halves agree, and a long text that repeats one unit:
// a value put together from two writes shows at once.
uint64_t Mark(uint32_t round) { return (uint64_t{round} << 32) | round; }
// Zero passes too, since both halves are 0, so a count not yet written does no harm. A value
// joined from rounds 3 and 4, 0x0000000300000004, fails.
bool IsMark(uint64_t value) { return (value >> 32) == (value & 0xFFFFFFFFu); }

// Appends whole units until at least 600 characters are there, so the text ends on a unit. For app
// 7 and round 12 the unit "7:12;" has 5 characters and is repeated 120 times; a 7-character unit
// such as "10:100;" gives 86 repeats and 602 characters.
std::string Pattern(int32_t app, uint32_t round) {
  const std::string unit = std::to_string(app) + ":" + std::to_string(round) + ";";
  std::string text;
  while (text.size() < 600) text += unit;
  return text;
}
// Takes the first unit from the text itself, rebuilds the whole from it and compares, so the
// caller need not know the round. A cut or mixed text differs from the rebuilt one. An empty text
// has no ';' and fails, which is why callers allow an empty value separately.
bool IsPattern(const std::string& text, int32_t app) {
  const size_t end = text.find(';');
  if (end == std::string::npos) return false;
  const std::string unit = text.substr(0, end + 1);
  // The colon belongs to the prefix: without it app 1 would accept a unit of app 12.
  if (unit.rfind(std::to_string(app) + ":", 0) != 0) return false;
  std::string whole;
  while (whole.size() < 600) whole += unit;
  return whole == text;
}

// The child leaves through _exit with the body's result, so it runs no exit handlers or static
// destructors inherited from the test process. A parent sees the low 8 bits of that result; a
// failed fork comes back as -1.
pid_t ForkChild(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid;
}

// Blocks until the child ends and reaps it. Death by a signal is folded into the same number as
// 128 plus the signal, so SIGKILL reads as 137; -1 means the wait itself failed.
int WaitChild(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

// Polls without blocking: while the child runs, waitpid returns 0 and the code is left untouched.
// The call that returns true has also reaped the child, so asking again for the same pid would
// give false.
bool Exited(pid_t pid, int* code) {
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) != pid) return false;
  *code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

// The display's end of the named status event. Construction succeeds whether or not the name
// exists already, so display and job may come in either order.
class StatusEvent {
 public:
  StatusEvent() {
    bool existed = false;
    EXPECT_EQ(
        0u, zb::os::CreateEventObject(L2::kStatusEventName, true, false, 0666, &event_, &existed));
  }
  // True when the event is set within the given milliseconds; a timeout and a failed wait both
  // give false. A wait of 0 just asks for the present state.
  bool Wait(uint32_t ms) { return zb::os::WaitForObject(event_, ms) == zb::os::kWaitObject0; }
  void Reset() { EXPECT_EQ(0u, zb::os::ResetEventObject(event_)); }

 private:
  zb::os::Handle event_;
};

using JobStatusDisplayTest = zbtest::StoreTest;

// The job reports its start and then stops at a pipe until the parent has checked the started
// record. Let go, it rewrites its values 150 times while the parent lists records until the child
// has exited.
TEST_F(JobStatusDisplayTest, DisplayWakesOnTheEventAndReadsWholeValues) {
  constexpr int32_t kApp = 7;
  constexpr int32_t kJob = 1000;
  constexpr uint32_t kRounds = 150;
  StatusEvent event;
  int go[2];
  ASSERT_EQ(0, pipe(go));

  const pid_t job = ForkChild([&go] {
    // The child drops its own copy of the write end. If the parent ends early, the read below then
    // meets the end of the pipe and the child leaves with 18 instead of hanging.
    close(go[1]);
    L2 status(kApp, kJob, getpid(), "laptopjob", "Laptop");
    // Each step has its own exit code, so a failure of the final check on the code names the call
    // that was refused.
    if (!status.startJobPhase(L2::JOBPHASE_BACKUP)) return 10;
    if (!L2::reportStartedJob(kApp, kJob)) return 11;
    char byte = 0;
    if (read(go[0], &byte, 1) != 1) return 18;
    for (uint32_t round = 1; round <= kRounds; ++round) {
      if (!status.setTotalByteCount(Mark(round))) return 12;
      if (!L2::reportAbsProgress(kApp, Mark(round), Mark(round), true)) return 13;
      if (!status.setCurrFile(Pattern(kApp, round))) return 14;
      // The name set here is what displays read back as displayName, so that field too changes in
      // every round.
      if (!L2::setSubclientName(kApp, Pattern(kApp, round))) return 15;
    }
    if (!status.endJobPhase(true, true, 5, 0)) return 16;
    return L2::reportCompletedJob(kJob, true) ? 0 : 17;
  });
  ASSERT_GT(job, 0);
  close(go[0]);

  // The started report wakes the display, which finds the job running.
  ASSERT_TRUE(event.Wait(60000));
  // Cleared while the job still waits at the pipe, so the wait at the end can succeed only through
  // a signal sent after this point.
  event.Reset();
  {
    ZBPI_Jobinfo display;
    std::list<zbpiAppInfo> apps;
    ASSERT_EQ(1, display.getClientsInfo(apps));
    ASSERT_EQ(1u, apps.size());
    EXPECT_EQ(kJob, apps.front().runningJobId);
    EXPECT_EQ(1, apps.front().backupJobStartedStatus);
    EXPECT_EQ(job, apps.front().runningJobPid);
  }
  const char byte = 1;
  ASSERT_EQ(1, write(go[1], &byte, 1));
  close(go[1]);

  int code = -1;
  for (bool done = false; !done;) {
    // Asked before the listing, not after it: when the child is found gone, the loop body still
    // lists once more and so checks the final record as well.
    done = Exited(job, &code);
    ZBPI_Jobinfo display;
    std::list<zbpiAppInfo> apps;
    ASSERT_EQ(1, display.getClientsInfo(apps));
    for (const zbpiAppInfo& app : apps) {
      ASSERT_EQ(kApp, app.appId);
      EXPECT_TRUE(app.displayName == "Laptop" || IsPattern(app.displayName, kApp))
          << app.displayName;
      EXPECT_TRUE(app.perfctrCurrFile.empty() || IsPattern(app.perfctrCurrFile, kApp))
          << app.perfctrCurrFile;
      EXPECT_TRUE(IsMark(app.perfctrBytesCount)) << app.perfctrBytesCount;
      EXPECT_TRUE(IsMark(app.perfctrFilesCount)) << app.perfctrFilesCount;
      EXPECT_TRUE(IsMark(app.perfctrBytesCountTot)) << app.perfctrBytesCountTot;
    }
  }
  EXPECT_EQ(0, code);
  // The completion report set the event again.
  EXPECT_TRUE(event.Wait(0));

  // The completion is what a display reads last.
  ZBPI_Jobinfo display;
  std::list<zbpiAppInfo> apps;
  ASSERT_EQ(1, display.getClientsInfo(apps));
  ASSERT_EQ(1u, apps.size());
  const zbpiAppInfo& last = apps.front();
  // Completion moves the job from running to last: the running id falls to 0 and the byte count of
  // the last round, Mark(150) = 644245094550, becomes the last backup's size.
  EXPECT_EQ(0, last.runningJobId);
  EXPECT_EQ(kJob, last.lastBackupJobId);
  EXPECT_EQ(1, last.lastBackupJobStatus);
  EXPECT_EQ(Mark(kRounds), last.lastBackupBytes);
  EXPECT_EQ(Pattern(kApp, kRounds), last.displayName);
}

// The child fills a record, says so through a pipe and then changes phases and counts without end.
// After the kill the record must still show the job as running, and a new job must be able to
// start over it.
TEST_F(JobStatusDisplayTest, AKilledJobLeavesItsRecordAsItStood) {
  constexpr int32_t kApp = 8;
  constexpr int32_t kJob = 2000;
  int ready[2];
  ASSERT_EQ(0, pipe(ready));

  const pid_t job = ForkChild([&ready] {
    close(ready[0]);
    L2 status(kApp, kJob, getpid(), "laptopjob", "Docs");
    if (!status.startJobPhase(L2::JOBPHASE_SCAN) || !status.startJobPhase(L2::JOBPHASE_BACKUP) ||
        !status.setTotalFileCount(100) || !L2::reportAbsProgress(kApp, 40, 4000, false) ||
        !status.setCurrFile("/home/u/report.doc")) {
      return 10;
    }
    const char byte = 1;
    if (write(ready[1], &byte, 1) != 1) return 11;
    // Phases open and close, counts grow, until the job is killed.
    for (;;) {
      // The index phase opens and closes on top of the backup phase, so the kill can find either
      // of them current. Results are ignored because nothing but the signal ends this loop.
      status.startJobPhase(L2::JOBPHASE_INDEX);
      status.reportIncProgress(1, 100, false);
      status.endJobPhase(false, true, 0, 0);
    }
  });
  ASSERT_GT(job, 0);
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(1, read(ready[0], &byte, 1));
  close(ready[0]);
  // Gives the loop time to turn, so that the kill lands among updates and not before the first
  // one.
  usleep(200 * 1000);
  ASSERT_EQ(0, kill(job, SIGKILL));
  ASSERT_EQ(128 + SIGKILL, WaitChild(job));

  ZBPI_Jobinfo display;
  std::list<zbpiAppInfo> apps;
  ASSERT_EQ(1, display.getClientsInfo(apps));
  ASSERT_EQ(1u, apps.size());
  const zbpiAppInfo& left = apps.front();
  // Still the running job of its application: nothing ends it but a new job
  // or a completion report.
  EXPECT_EQ(kJob, left.runningJobId);
  EXPECT_EQ(job, left.runningJobPid);
  EXPECT_EQ("laptopjob", left.runningJobProcessName);
  EXPECT_EQ("Docs", left.displayName);
  EXPECT_EQ(1, left.backupJobStartedStatus);
  EXPECT_TRUE(left.perfctrJobPhase == L2::JOBPHASE_BACKUP ||
              left.perfctrJobPhase == L2::JOBPHASE_INDEX)
      << left.perfctrJobPhase;
  EXPECT_EQ(100u, left.perfctrFilesCountTot);
  // The absolute report of 40 files and 4000 bytes is the floor; each turn of the loop may have
  // added 1 file and 100 bytes.
  EXPECT_GE(left.perfctrFilesCount, 40u);
  EXPECT_GE(left.perfctrBytesCount, 4000u);
  EXPECT_EQ("/home/u/report.doc", left.perfctrCurrFile);
  int32_t running = 0;
  EXPECT_EQ(1, display.isAnyBackupRunning(running));
  EXPECT_EQ(1, running);
  int32_t count = 0;
  ASSERT_EQ(1, display.getJobPhaseCnt(kApp, count));
  // Scan and backup make 2, and 3 allows for an index phase counted at the moment of the kill. The
  // many turns of the loop must not add up beyond that.
  EXPECT_TRUE(count == 2 || count == 3) << count;

  // The next job takes the phase lock over, whatever the dead one held, and
  // starts from a fresh count.
  L2 next(kApp, kJob + 1, getpid(), "laptopjob", "Docs");
  ASSERT_TRUE(next.startJobPhase(L2::JOBPHASE_SCAN));
  ASSERT_EQ(1, display.getJobPhaseCnt(kApp, count));
  EXPECT_EQ(1, count);
}

// Eight processes update 25 records each while four others list all 200 for three seconds. No two
// jobs share a record, so any mixed or missing value comes from a listing that met a write.
TEST_F(JobStatusDisplayTest, ManyJobsUpdatingWhileDisplaysListNeverTearOrLoseARecord) {
  constexpr int kJobs = 8;
  constexpr int kAppsPerJob = 25;
  constexpr int kDisplays = 4;
  constexpr uint32_t kFinal = 1000000;
  const auto runFor = std::chrono::seconds(3);

  {
    ZBPI_Jobinfo setup;
    for (int32_t app = 1; app <= kJobs * kAppsPerJob; ++app) {
      ASSERT_EQ(1, setup.addApp(app, ("App " + std::to_string(app)).c_str(), 0));
      ASSERT_EQ(1, setup.addJob(app, 5000 + app, 1, "laptopjob"));
      // The byte total is stored once here and expected unchanged in every listing, so the
      // displays can demand the exact value.
      ASSERT_EQ(1, setup.setPerfctrs(app, 0, 0, 0, 0, 0, 0, Mark(kFinal), 0x40));
    }
  }

  std::vector<pid_t> children;
  for (int p = 0; p < kJobs; ++p) {
    children.push_back(ForkChild([p, runFor] {
      const auto end = Clock::now() + runFor;
      uint32_t round = 1;
      auto update = [p](uint32_t r) {
        for (int i = 1; i <= kAppsPerJob; ++i) {
          // Process 0 owns apps 1 to 25, process 1 owns 26 to 50, and so on up to 200.
          const int32_t app = p * kAppsPerJob + i;
          if (!L2::reportAbsProgress(app, Mark(r), Mark(r), true)) return false;
          // The reporter is built with an empty name while displays still demand "App n", so the
          // empty name must not replace the stored one.
          L2 status(app, 5000 + app, getpid(), "laptopjob", "");
          if (!status.setCurrFile(Pattern(app, r))) return false;
        }
        return true;
      };
      for (; Clock::now() < end; ++round) {
        if (!update(round)) return 10;
      }
      // A last pass with a fixed round makes the end state known, however many rounds the time
      // allowed.
      return update(kFinal) ? 0 : 11;
    }));
  }
  for (int d = 0; d < kDisplays; ++d) {
    children.push_back(ForkChild([runFor] {
      const auto end = Clock::now() + runFor;
      int lists = 0;
      // The second condition makes a display that was scheduled late still finish one full
      // listing.
      while (Clock::now() < end || lists == 0) {
        ZBPI_Jobinfo display;
        std::list<zbpiAppInfo> apps;
        if (!display.getClientsInfo(apps)) return 20;
        std::set<int32_t> seen;
        for (const zbpiAppInfo& app : apps) {
          // A failed insert means that one listing held the same application twice.
          if (!seen.insert(app.appId).second) return 21;
          if (app.runningJobId != 5000 + app.appId) return 22;
          if (app.displayName != "App " + std::to_string(app.appId)) return 23;
          if (!IsMark(app.perfctrFilesCount) || !IsMark(app.perfctrBytesCount)) return 24;
          if (app.perfctrBytesCountTot != Mark(kFinal)) return 25;
          if (!app.perfctrCurrFile.empty() && !IsPattern(app.perfctrCurrFile, app.appId)) {
            return 26;
          }
        }
        if (seen.size() != kJobs * kAppsPerJob) return 27;
        ++lists;
      }
      return 0;
    }));
  }
  for (size_t i = 0; i < children.size(); ++i) {
    EXPECT_EQ(0, WaitChild(children[i])) << (i < kJobs ? "job " : "display ") << i;
  }

  // Every job's last update is what stays.
  ZBPI_Jobinfo display;
  std::list<zbpiAppInfo> apps;
  ASSERT_EQ(1, display.getClientsInfo(apps));
  ASSERT_EQ(static_cast<size_t>(kJobs * kAppsPerJob), apps.size());
  for (const zbpiAppInfo& app : apps) {
    EXPECT_EQ(Mark(kFinal), app.perfctrFilesCount) << app.appId;
    EXPECT_EQ(Mark(kFinal), app.perfctrBytesCount) << app.appId;
    // Bytes done equal the byte total here, yet the percentage expected is 85 and not 100.
    EXPECT_EQ(85, app.perfctrPercent) << app.appId;
    EXPECT_EQ(Pattern(app.appId, kFinal), app.perfctrCurrFile) << app.appId;
  }
}

}  // namespace
