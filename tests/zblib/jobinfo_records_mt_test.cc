// Several processes on one job-status record at once: only one job starts on
// a record, no increment of the progress counts is lost (also while another
// account holds the lock's name), and a record deleted while a writer is busy
// stays deleted.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/kernel_object.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/laptop2jobstatus.h"
#include "shared/zblib/zbpi_jobinfo.h"
#include "shared/zblib/zbplatforminfo.h"
#include "support/log_lines.h"
#include "support/object_holder.h"
#include "support/store_test.h"

namespace {

using L2 = Laptop2JobStatus;

// Children that wait at a start line until every one of them is forked, so
// that their calls meet.
class Crowd {
 public:
  Crowd() { EXPECT_EQ(0, pipe(start_)); }
  ~Crowd() {
    Start();
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  void Add(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
      close(start_[1]);
      char byte = 0;
      // The start line is the end of the pipe: every waiting child wakes.
      if (read(start_[0], &byte, 1) != 0) _exit(99);
      _exit(body());
    }
    ASSERT_GT(pid, 0);
    pids_.push_back(pid);
  }
  void Start() {
    if (start_[1] >= 0) close(start_[1]);
    if (start_[0] >= 0) close(start_[0]);
    start_[0] = start_[1] = -1;
  }
  // Every child's exit code, in the order they were added.
  std::vector<int> Wait() {
    Start();
    std::vector<int> codes;
    for (pid_t pid : pids_) {
      int status = 0;
      codes.push_back(waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status)
                                                                           : -1);
    }
    pids_.clear();
    return codes;
  }

 private:
  int start_[2] = {-1, -1};
  std::vector<pid_t> pids_;
};

std::map<std::string, std::string> ValuesOf(int32_t appId) {
  ZBPlatformInfo store;
  std::map<std::string, std::string> values;
  store.getRegValues(("~/Jobinfo/" + std::to_string(appId)).c_str(), &values);
  return values;
}

using JobRecordsTest = zbtest::StoreTest;

// Each crowd child writes its log lines into the test's log folder.
void LogInto(const std::string& folder) {
  ASSERT_EQ(1, ZBPlatformInfo(0, 0).setString("EventManager", "dEVLOGDIR", folder.c_str()));
}
bool StartLog() { return EvDebug().initialize(EvDebug::getLogId("zbd"), 0, false, ""); }

// Processes asking at once to start their job on one record: one starts.
void ExpectOneJobStarts(int rounds) {
  constexpr int32_t kApp = 3;
  constexpr int kProcesses = 6;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      ZBPI_Jobinfo setup;
      ASSERT_EQ(1, setup.addApp(kApp, "App", 0));
    }
    Crowd crowd;
    for (int p = 0; p < kProcesses; ++p) {
      crowd.Add([p] {
        if (!StartLog()) return 4;
        ZBPI_Jobinfo info;
        // 1: attached; 2: refused because a job runs; 3: another failure.
        if (info.addJob(kApp, 100 + p, getpid(), "job")) return 1;
        return info.getLastErrorMsg().find("because a job already exists") != std::string::npos ? 2
                                                                                                : 3;
      });
    }
    const std::vector<int> codes = crowd.Wait();
    int attached = -1;
    for (int p = 0; p < kProcesses; ++p) {
      ASSERT_TRUE(codes[p] == 1 || codes[p] == 2) << "process " << p << ": " << codes[p];
      if (codes[p] == 1) {
        EXPECT_EQ(-1, attached) << "processes " << attached << " and " << p << " both attached";
        attached = p;
      }
    }
    ASSERT_NE(-1, attached);
    EXPECT_EQ(std::to_string(100 + attached), ValuesOf(kApp)["nRunningJobId"]);
  }
}

// Parallel streams of one job adding to its counts: none is lost.
void ExpectEveryIncrementCounted(int processes, int increments) {
  constexpr int32_t kApp = 4;
  {
    L2 job(kApp, 40, getpid(), "job", "App");
    ASSERT_TRUE(job.startJobPhase(L2::JOBPHASE_BACKUP));
  }
  Crowd crowd;
  for (int p = 0; p < processes; ++p) {
    crowd.Add([increments] {
      if (!StartLog()) return 2;
      L2 stream(kApp, 40, getpid(), "job", "App");
      for (int i = 0; i < increments; ++i) {
        if (!stream.reportIncProgress(1, 1000, true)) return 1;
      }
      return 0;
    });
  }
  for (int code : crowd.Wait()) ASSERT_EQ(0, code);
  const auto values = ValuesOf(kApp);
  EXPECT_EQ(std::to_string(processes * increments), values.at("nPerfctrFilesCount"));
  EXPECT_EQ(std::to_string(uint64_t{1000} * processes * increments),
            values.at("nPerfctrBytesCount"));
}

TEST_F(JobRecordsTest, OneJobStartsOnARecordWhoeverAsksAtOnce) {
  LogInto(env_.Path("logs"));
  ExpectOneJobStarts(5);
}

TEST_F(JobRecordsTest, IncrementsFromManyProcessesAreAllCounted) {
  LogInto(env_.Path("logs"));
  ExpectEveryIncrementCounted(4, 200);
}

// What a stranger runs to make the records' mutex name his own and hold it.
bool MakeAndHoldThePhaseMutex() {
  return zb::os::CreateMutexObject(L2::kPhaseMutexName, true, 0600, new zb::os::Handle(),
                                   nullptr) == 0;
}

// Another account that made the records' mutex name first, and holds it,
// neither stops the writers nor turns their lock off; each process says so
// in its log once, not at every write.
TEST_F(JobRecordsTest, AStrangerHoldingTheLocksNameTurnsNothingOff) {
  const std::string logs = env_.Path("logs");
  LogInto(logs);
  zbtest::ObjectHolder stranger(65534, MakeAndHoldThePhaseMutex);
  ASSERT_TRUE(stranger.ready());
  ExpectEveryIncrementCounted(4, 300);
  ExpectOneJobStarts(10);
  const std::vector<std::string> lines = zbtest::FolderBodyLines(logs);
  const int said = zbtest::CountHolding(lines, "belongs to uid 65534");
  EXPECT_GE(said, 1);
  EXPECT_LE(said, 4 + 10 * 6) << "said at every write";
}

// A store in a folder others may write, with a stranger holding the
// records' mutex name: the lock between processes stays beyond him (a lock
// file of root's in a sticky folder) and every increment is counted, or
// every record write fails; never a write that reports success while
// another process's is lost.
TEST_F(JobRecordsTest, AStoreInAFolderOthersMayWriteKeepsItsLockOrRefuses) {
  const std::string logs = env_.Path("logs");
  LogInto(logs);
  zbtest::ObjectHolder stranger(65534, MakeAndHoldThePhaseMutex);
  ASSERT_TRUE(stranger.ready());
  struct Case {
    const char* what;
    mode_t mode;
    bool stranger_makes_lock_file;
    bool counted;  // else refused
  };
  const Case cases[] = {
      {"sticky, open to all", 01777, false, true},
      {"sticky, open to all, the lock file's name made by the stranger", 01777, true, false},
      {"open to all, not sticky", 0777, false, false},
  };
  ASSERT_EQ(0, chmod(env_.dir().c_str(), 0755));  // the stranger reaches the store's folder
  constexpr int32_t kApp = 6;
  constexpr int kProcesses = 4;
  constexpr int kIncrements = 300;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = env_.Path("open" + std::to_string(n++));
    std::filesystem::create_directories(folder);
    ASSERT_EQ(0, chmod(folder.c_str(), 0755));
    const std::string store = folder + "/registry.db";
    env_.SetEnv("SOLMIRA_REGISTRY", store);
    LogInto(logs);
    {
      L2 job(kApp, 40, getpid(), "job", "App");
      ASSERT_TRUE(job.startJobPhase(L2::JOBPHASE_BACKUP));
    }
    const std::string before = ValuesOf(kApp)["nPerfctrFilesCount"];
    ASSERT_EQ(0, unlink((store + ".jobstatus.lock").c_str()));
    ASSERT_EQ(0, chmod(folder.c_str(), c.mode));
    if (c.stranger_makes_lock_file) {
      ASSERT_EQ(0, zbtest::RunInChild([&] {
                  if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
                    return 100;
                  const int fd = open((store + ".jobstatus.lock").c_str(), O_CREAT | O_RDWR, 0600);
                  return fd >= 0 ? 0 : 1;
                }));
    }
    Crowd crowd;
    for (int p = 0; p < kProcesses; ++p) {
      crowd.Add([] {
        if (!StartLog()) return 4;
        L2 stream(kApp, 40, getpid(), "job", "App");
        int done = 0;
        for (int i = 0; i < kIncrements; ++i)
          done += stream.reportIncProgress(1, 1000, true) ? 1 : 0;
        // 0: all counted; 1: all refused; 2: some of each.
        return done == kIncrements ? 0 : done == 0 ? 1 : 2;
      });
    }
    for (int code : crowd.Wait()) ASSERT_EQ(c.counted ? 0 : 1, code);
    const std::string after = ValuesOf(kApp)["nPerfctrFilesCount"];
    if (c.counted) {
      EXPECT_EQ(std::to_string(std::stoll(before) + kProcesses * kIncrements), after);
    } else {
      EXPECT_EQ(before, after);
    }
  }
  EXPECT_GE(
      zbtest::CountHolding(zbtest::FolderBodyLines(logs), "refuses to write job-status records"),
      1);
}

TEST_F(JobRecordsTest, ARecordDeletedUnderBusyWritersStaysDeleted) {
  constexpr int32_t kApp = 5;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      ZBPI_Jobinfo setup;
      ASSERT_EQ(1, setup.addApp(kApp, "App", 0));
      ASSERT_EQ(1, setup.addJob(kApp, 50, 1, "job"));
    }
    Crowd crowd;
    for (int p = 0; p < 3; ++p) {
      crowd.Add([p] {
        ZBPI_Jobinfo info;
        const uint64_t files = 1;
        // Writes until the record is gone; every writer must then refuse.
        for (int i = 0; i < 100000; ++i) {
          int ok = 0;
          switch (p) {
            case 0:
              ok = info.setCurrFile(kApp, "/f");
              break;
            case 1:
              ok = info.setDisplayName(kApp, "n");
              break;
            default:
              ok = info.setPerfctrs(kApp, nullptr, nullptr, nullptr, &files, nullptr, nullptr,
                                    nullptr);
          }
          if (!ok) return 0;
        }
        return 1;
      });
    }
    crowd.Start();
    usleep(2000);
    {
      ZBPI_Jobinfo deleter;
      ASSERT_EQ(1, deleter.deleteApp(kApp));
    }
    for (int code : crowd.Wait()) EXPECT_EQ(0, code);
    const auto left = ValuesOf(kApp);
    EXPECT_TRUE(left.empty()) << left.size() << " values came back, first " << left.begin()->first;
    ZBPI_Jobinfo check;
    ASSERT_EQ(0, check.isAppIdPresent(kApp));
  }
}

// A writer killed in the middle of a record leaves it whole: the record that
// addApp (re)makes, and the one a new job's first phase re-creates with the
// last backup's history, each go into the store in one step, and the next
// writer takes the lock the dead one held.
TEST_F(JobRecordsTest, AWriterKilledMidRecordLeavesItWhole) {
  constexpr int32_t kApp = 6;
  std::set<std::string> whole;
  {
    ZBPI_Jobinfo setup;
    ASSERT_EQ(1, setup.addApp(kApp + 1, "Scratch", 0));
    for (const auto& [name, value] : ValuesOf(kApp + 1)) whole.insert(name);
  }
  struct Row {
    const char* what;
    std::function<void()> loop;  // writes the record over and over
    bool keepsHistory;           // the last backup's values outlive the old record
  };
  const Row rows[] = {
      {"addApp",
       [] {
         ZBPI_Jobinfo info;
         for (;;) info.addApp(kApp, "App", 0);
       },
       false},
      {"a new job's first phase",
       [] {
         for (int32_t job = 1000;; ++job) {
           L2 reporter(kApp, job, getpid(), "job", "");
           reporter.startJobPhase(L2::JOBPHASE_BACKUP);
         }
       },
       true},
  };
  for (const Row& row : rows) {
    for (int round = 0; round < 6; ++round) {
      SCOPED_TRACE(std::string(row.what) + ", round " + std::to_string(round));
      {
        ZBPI_Jobinfo setup;
        ASSERT_EQ(1, setup.addApp(kApp, "App", 0));
        ASSERT_EQ(1, setup.addJob(kApp, 60, 1, "job"));
        ASSERT_EQ(1, setup.setLastBackupBytes(kApp, 777));
      }
      const pid_t writer = fork();
      if (writer == 0) {
        row.loop();
        _exit(0);
      }
      ASSERT_GT(writer, 0);
      usleep((30 + 16 * round) * 1000);
      ASSERT_EQ(0, kill(writer, SIGKILL));
      ASSERT_EQ(writer, waitpid(writer, nullptr, 0));
      const auto values = ValuesOf(kApp);
      for (const std::string& name : whole) EXPECT_EQ(1u, values.count(name)) << name << " missing";
      EXPECT_EQ("App", values.count("sDisplayName") ? values.at("sDisplayName") : "");
      if (row.keepsHistory) {
        EXPECT_EQ("777", values.count("nLastBackupBytes") ? values.at("nLastBackupBytes") : "")
            << "the last backup's history is lost";
      }
      // The dead writer's lock is the next one's.
      ZBPI_Jobinfo next;
      EXPECT_EQ(1, next.setDisplayName(kApp, "App"));
    }
  }
}

}  // namespace
