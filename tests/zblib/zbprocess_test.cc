/*
 * Drives ZbProcess by starting real child processes and judging them by what they print, their
 * exit codes and the lines they leave in the log. The fixture swaps the logon for FakeLogon and
 * points the log at a folder of its own, and its Run helper carries a child's output back through
 * a pipe. Settings go through ZBPlatformInfo, where they outlast the object that wrote them, so
 * cases in a loop set or delete each value they depend on. The tests need root: they switch to
 * another user id, reset the priority and change file owners. The CPU limit tests run LimitCPURate
 * in forked children, so the cap stays off the test process.
 */
#include "shared/zblib/zbprocess.h"

#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/os/cpu_limit.h"
#include "platform/os/error.h"
#include "platform/os/process.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbplatforminfo.h"
#include "support/log_lines.h"
#include "support/test_env.h"

namespace {

constexpr uint32_t kNobody = 65534;
constexpr uint32_t kExtraGroup = 4242;

// The credentials the token code would give for "nobody": its ids, one more
// group and a home of its own.
uint32_t FakeLogon(const std::wstring& user, const std::wstring& /*domain*/,
                   const secure_wstring& password, int logonType, zb::os::AccountCredentials* out) {
  // The name and password are checked before the logon type, so a wrong password gives 1326
  // whatever type is asked for.
  if (user != L"nobody" || password != secure_wstring(L"secret")) return 1326;
  // A start as nobody can therefore succeed only if ZbProcess also asks for a type other than
  // batch.
  if (logonType == ZbProcess::kLogonBatch) return 1385;  // batch refused, interactive granted
  out->uid = kNobody;
  out->gid = kNobody;
  out->groups = {kNobody, kExtraGroup};
  out->name = "nobody";
  out->home = "/home/nobody-test";
  return 0;
}

class ZbProcessTest : public ::testing::Test {
 protected:
  // The log folder is stored before EvDebug is initialized, so that Log() finds zbd.log under
  // logs_.
  void SetUp() override {
    ZbProcess::SetLogonForTesting(&FakeLogon);
    env_.SetEnv("SOLMIRA_LOG_ROOT", env_.Path("machine"));
    logs_ = env_.Path("logs");
    ASSERT_EQ(1, ZBPlatformInfo(0, 0).setString("EventManager", "dEVLOGDIR", logs_.c_str()));
    ASSERT_TRUE(EvDebug().initialize(EvDebug::getLogId("zbd"), 0, false, ""));
  }
  // The logon replacement is static state and outlives the fixture; left in place, it would also
  // answer for later tests in the same program.
  void TearDown() override {
    EvDebug::CleanupFileHandleList();
    ZbProcess::SetLogonForTesting(nullptr);
  }
  std::string Log() const { return zbtest::ReadFile(logs_ + "/zbd.log"); }

  // Runs `commandLine` (with `application` when given) and returns what it
  // wrote to its standard output; `*code` gets its exit code.
  std::string Run(ZbProcess& process, const char* application, const char* commandLine, int* code,
                  const wchar_t* user = nullptr) {
    zb::os::ScopedFd readEnd, writeEnd;
    EXPECT_EQ(zb::os::CreatePipe(&readEnd, &writeEnd), 0u);
    // Starts out non-empty, so the later check for "" proves that a successful start clears the
    // buffer.
    char error[256] = "x";
    // The password is passed even when user is null; the child then still runs as this process's
    // user.
    if (process.StartProcess(application, commandLine, 0, 1, -1, writeEnd.get(), writeEnd.get(),
                             error, sizeof(error) - 1, user, L"", L"secret") != 1) {
      ADD_FAILURE() << commandLine << ": " << error;
      return "";
    }
    EXPECT_STREQ(error, "");
    // The parent's copy of the write end has to go before reading. While it is open, read never
    // reports end of file and the loop below would hang.
    writeEnd.reset();
    std::string out;
    char chunk[512];
    // The pipe is drained before the wait: a child that writes more than the pipe holds would
    // block, and waiting for it first would never end.
    ssize_t n;
    while ((n = read(readEnd.get(), chunk, sizeof(chunk))) > 0) out.append(chunk, n);
    EXPECT_EQ(process.WaitForProcessToEnd(*code, error, sizeof(error)), 1) << error;
    return out;
  }

  zbtest::TestEnv env_;
  std::string logs_;
};

TEST_F(ZbProcessTest, CommandLinesAreSplitNotInterpreted) {
  struct Case {
    const char* application;
    const char* commandLine;
    const char* output;
  };
  // In the first row printf repeats its format for each argument, so the three bracket pairs show
  // three arguments: the quoted space and escaped quote are kept, and "$HOME;true" arrives as
  // plain text. In the second row the application picks the program and "anyname" only fills
  // argv[0].
  const Case cases[] = {
      {nullptr, "printf \"[%s]\" \"a b\" c\\\"d $HOME;true", "[a b][c\"d][$HOME;true]"},
      {"/usr/bin/printf", "anyname [%s] x", "[x]"},
      {nullptr, "/usr/bin/printf %s \"\"", ""},
  };
  for (const Case& c : cases) {
    ZbProcess process;
    int code = -1;
    EXPECT_EQ(Run(process, c.application, c.commandLine, &code), c.output) << c.commandLine;
    EXPECT_EQ(code, 0);
  }
  // Without an application only PATH is searched, never the current folder.
  ZbProcess process;
  char error[256] = {};
  EXPECT_EQ(
      process.StartProcess(nullptr, "no-such-program-here", 0, 0, -1, -1, -1, error, sizeof(error)),
      0);
  EXPECT_EQ(zb::os::GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_STRNE(error, "");
}

TEST_F(ZbProcessTest, ExtraVariablesReplaceInheritedOnes) {
  env_.SetEnv("ZB_SHARED", "inherited");
  env_.SetEnv("ZB_KEPT", "kept");
  ZbProcess process;
  // ZB_SHARED is set three times, through both setters, and the last value, "mine", has to win
  // over the earlier ones and over the inherited one.
  process.SetEnvVariable("ZB_SHARED", "first");
  process.SetEnvVariables({{"ZB_SHARED", "ignored"}, {"ZB_NEW", "new"}});
  process.SetEnvVariable("ZB_SHARED", "mine");
  int code = -1;
  // The leading newline lets the search for "\nZB_SHARED=mine\n" match a whole line even if env
  // prints that variable first.
  const std::string out = "\n" + Run(process, nullptr, "env", &code);
  EXPECT_NE(out.find("\nZB_SHARED=mine\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("ZB_SHARED=inherited"), std::string::npos);
  EXPECT_NE(out.find("ZB_KEPT=kept\n"), std::string::npos);
  EXPECT_NE(out.find("ZB_NEW=new\n"), std::string::npos);
  // The same object is started again: with the extra variables gone, the child sees the inherited
  // value.
  process.ClearEnvVariables();
  EXPECT_NE(Run(process, nullptr, "env", &code).find("ZB_SHARED=inherited\n"), std::string::npos);
}

TEST_F(ZbProcessTest, ExitCodesWaitsAndStops) {
  struct Case {
    const char* commandLine;
    int code;
  };
  // A child ended by a signal reports 128 plus the signal number, so SIGTERM gives 143.
  const Case cases[] = {{"sh -c \"exit 3\"", 3}, {"sh -c \"kill -TERM $$\"", 128 + 15}};
  for (const Case& c : cases) {
    ZbProcess process;
    int code = -1;
    Run(process, nullptr, c.commandLine, &code);
    EXPECT_EQ(code, c.code) << c.commandLine;
    // The code can be read again; the handles stay open.
    EXPECT_EQ(process.WaitForProcessToEnd(code, nullptr, 0, 0), 1);
    EXPECT_EQ(code, c.code);
  }

  // An object that never started a child: the wait returns 0 but still overwrites both outputs,
  // code going from 5 to 0 and error from "x" to "".
  ZbProcess idle;
  int code = 5;
  char error[64] = "x";
  EXPECT_EQ(idle.WaitForProcessToEnd(code, error, sizeof(error)), 0);
  EXPECT_EQ(code, 0);
  EXPECT_STREQ(error, "");
  EXPECT_EQ(idle.StopProcess(), 0);
  int handle = 0;
  EXPECT_EQ(idle.GetProcessDuplicateHandle(handle), ERROR_INVALID_HANDLE);
  EXPECT_EQ(handle, -1);

  ZbProcess sleeper;
  ASSERT_EQ(sleeper.StartProcess(nullptr, "sleep 60", 0, 0, -1, -1, -1, error, sizeof(error)), 1);
  EXPECT_NE(sleeper.GetChildPid(), 0u);
  // A timeout of 0 only polls. The result 0 is the same as for an object without a child, so the
  // "Timeout" text is what tells the two apart.
  EXPECT_EQ(sleeper.WaitForProcessToEnd(code, error, sizeof(error), 0), 0);
  EXPECT_STREQ(error, "Timeout");
  // Four bytes hold three letters and the terminator, so "Timeout" is cut to "Tim".
  char tiny[4] = "xyz";
  EXPECT_EQ(sleeper.WaitForProcessToEnd(code, tiny, sizeof(tiny), 0), 0);
  EXPECT_STREQ(tiny, "Tim");
  ASSERT_EQ(sleeper.GetProcessDuplicateHandle(handle), 0u);
  EXPECT_GE(handle, 0);
  // The duplicate belongs to the caller, who has to close it.
  close(handle);
  const unsigned int pid = sleeper.GetChildPid();
  EXPECT_EQ(sleeper.StopProcess(), 1);
  // Signal 0 only probes for the process. A zombie would still be found, so the failure shows that
  // StopProcess has also reaped the child.
  EXPECT_NE(kill(static_cast<pid_t>(pid), 0), 0);  // ended and collected
  // After the stop the object waits like one that never started, yet it keeps the old process id.
  EXPECT_EQ(sleeper.WaitForProcessToEnd(code, error, sizeof(error)), 0);
  EXPECT_EQ(sleeper.GetChildPid(), pid);
}

TEST_F(ZbProcessTest, ChildrenAsRootAndAsAnotherUser) {
  ZbProcess process;
  int code = -1;
  const char* kProbe = "sh -c \"id -u; id -G; echo $HOME; echo $USER\"";
  EXPECT_EQ(Run(process, nullptr, kProbe, &code).substr(0, 2), "0\n");

  // The id, both groups and the home come from FakeLogon; HOME and USER must not be those of the
  // test process.
  const std::string out = Run(process, nullptr, kProbe, &code, L"nobody");
  EXPECT_EQ(out, "65534\n65534 4242\n/home/nobody-test\nnobody\n");
  EXPECT_EQ(code, 0);

  // A refused logon starts nothing.
  char error[256] = {};
  EXPECT_EQ(process.StartProcess(nullptr, "true", 0, 0, -1, -1, -1, error, sizeof(error), L"nobody",
                                 L"", L"wrong"),
            0);
  EXPECT_EQ(zb::os::GetLastError(), 1326u);
  // Without the replacement the library's own logon refuses it.
  ZbProcess::SetLogonForTesting(nullptr);
  EXPECT_EQ(process.StartProcess(nullptr, "true", 0, 0, -1, -1, -1, error, sizeof(error), L"nobody",
                                 L"", L"secret"),
            0);
  // An empty user name is this process's user: no logon.
  EXPECT_EQ(
      process.StartProcess(nullptr, "true", 0, 0, -1, -1, -1, error, sizeof(error), L"", L"", L""),
      1);
}

TEST_F(ZbProcessTest, PriorityFromTheCallerAndTheStore) {
  struct Case {
    int stored;  // -1: no PROCESS_PRIORITY
    bool laptop;
    int asked;
    const char* nice;
  };
  // The rows show which setting wins: asking for 1 gives nice 10 and asking for 5 gives 0, a
  // stored 7 overrides the asked 1, and the laptop flag gives 10 when 0 is asked.
  const Case cases[] = {
      {-1, false, 1, "10\n"},
      {-1, false, 5, "0\n"},
      {7, false, 1, "0\n"},
      {-1, true, 0, "10\n"},
  };
  // A child at normal priority keeps the caller's: start from 0 even when the
  // test itself was started under nice.
  errno = 0;
  // -1 is also a valid priority, so only errno, cleared just before, tells an error from a result.
  const int callerNice = getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  ASSERT_EQ(setpriority(PRIO_PROCESS, 0, 0), 0);
  // A destructor restores the priority because a failing ASSERT returns from the test early.
  struct RestoreNice {
    int nice;
    ~RestoreNice() { (void)setpriority(PRIO_PROCESS, 0, nice); }
  } restore{callerNice};
  for (const Case& c : cases) {
    ZBPlatformInfo store;
    if (c.stored >= 0) {
      ASSERT_EQ(store.setNumber("Session", "PROCESS_PRIORITY", c.stored), 1);
    } else {
      // The previous row may have left a value behind: the last row gets its 10 only once the
      // stored 7 is gone.
      store.deleteField("Session", "PROCESS_PRIORITY");
    }
    ASSERT_EQ(store.setNumber("FileSystemAgent", "nLaptopAgent", c.laptop ? 1 : 0), 1);
    ZbProcess process;
    zb::os::ScopedFd readEnd, writeEnd;
    ASSERT_EQ(zb::os::CreatePipe(&readEnd, &writeEnd), 0u);
    ASSERT_EQ(
        process.StartProcessWithPriority(nullptr, "nice", 0, 1, -1, writeEnd.get(), -1, nullptr, 0,
                                         nullptr, nullptr, nullptr, nullptr, false, false, c.asked),
        1);
    writeEnd.reset();
    char out[32] = {};
    ASSERT_GT(read(readEnd.get(), out, sizeof(out) - 1), 0);
    EXPECT_STREQ(out, c.nice) << c.stored << " " << c.laptop << " " << c.asked;
  }
}

TEST_F(ZbProcessTest, ConsoleRulesGiveANewSession) {
  struct Case {
    uint32_t createWindow;  // "Session"/"stat;_CreateWindow"
    uint32_t noWindow;      // "Session"/"nProcessCreationUseNoWindowFlag"
    bool newConsole;
    const char* session;
  };
  // The stored _CreateWindow value gives a new session unless the no-window flag is set too;
  // newConsole gives one even with that flag set.
  const Case cases[] = {
      {0, 0, false, "same"}, {1, 0, false, "new"}, {1, 1, false, "same"}, {0, 1, true, "new"}};
  // The word is taken after the last "/" of the whole line, arguments
  // included: here "stat;".
  const char* kProbe =
      "/bin/sh -c \"read p n s pp pg sid rest < /proc/$$/stat; "
      "if [ $p = $sid ]; then echo new; else echo same; fi\"";
  // The probe reads its process id and session id from the stat line; they are equal only when the
  // shell leads a session of its own. Another "/" later in the probe would change the word that
  // the store key is built from.
  for (const Case& c : cases) {
    ZBPlatformInfo store;
    ASSERT_EQ(store.setNumber("Session", "stat;_CreateWindow", c.createWindow), 1);
    ASSERT_EQ(store.setNumber("Session", "nProcessCreationUseNoWindowFlag", c.noWindow), 1);
    ZbProcess process;
    zb::os::ScopedFd readEnd, writeEnd;
    ASSERT_EQ(zb::os::CreatePipe(&readEnd, &writeEnd), 0u);
    ASSERT_EQ(process.StartProcess(nullptr, kProbe, 0, 1, -1, writeEnd.get(), -1, nullptr, 0,
                                   nullptr, nullptr, nullptr, nullptr, false, c.newConsole),
              1);
    writeEnd.reset();
    char out[32] = {};
    ASSERT_GT(read(readEnd.get(), out, sizeof(out) - 1), 0);
    EXPECT_EQ(std::string(out), std::string(c.session) + "\n")
        << c.createWindow << c.noWindow << c.newConsole;
  }
}

TEST_F(ZbProcessTest, TheEnvironmentLineNamesTheRoadTaken) {
  ZbProcess process;
  int code = -1;
  Run(process, nullptr, "true", &code);  // the switch is read once, here
  EvDebug().setDebugLevel(4);
  for (const bool wide : {true, false}) {
    ZbProcess::bUseUnicodeApi = wide;
    const std::string function = wide ? "ZbProcess::GetEnvironmentVariablesBlockW"
                                      : "ZbProcess::GetEnvironmentVariablesBlockA";
    // The log keeps growing over both rounds, so each round compares with the count taken just
    // before its own run.
    const int before = zbtest::CountHolding(zbtest::BodyLines(logs_ + "/zbd.log"), function);
    Run(process, nullptr, "true", &code);
    const std::vector<std::string> lines = zbtest::BodyLines(logs_ + "/zbd.log");
    EXPECT_EQ(zbtest::CountHolding(lines, function), before + 1) << Log();
    EXPECT_EQ(zbtest::CountHolding(lines, function + " No environment variables set for process."),
              before + 1)
        << Log();
  }
  // The flag is static, so it is set back to true for the tests that follow.
  ZbProcess::bUseUnicodeApi = true;
}

TEST_F(ZbProcessTest, CpuLimitRefusesBadArguments) {
  // Both ends are refused: the percentage has to lie strictly between 0 and 100.
  for (int percent : {0, 100, -5}) EXPECT_EQ(ZbProcess::LimitCPURate("grp", percent), -1);
  // The percentage 50 is valid, so the name alone causes the refusal. It must be a single folder
  // name: not empty, no dot entries, no slash, no newline.
  for (const char* name : {"", ".", "..", "a/b", "../up", "x\ny"}) {
    EXPECT_EQ(ZbProcess::LimitCPURate(name, 50), -1) << name;
  }
  EXPECT_EQ(ZbProcess::LimitCPURate(nullptr, 50), -1);
}

// A cpu group folder, removed when the test ends (its processes are gone).
struct RemovedAtEnd {
  std::string folder;
  ~RemovedAtEnd() { rmdir(folder.c_str()); }
};

// Runs `fn` in a child as user nobody, keeping the test's log writable there.
int RunAsNobody(const std::function<int()>& fn) {
  return zbtest::RunInChild([&] {
    // The log is opened before the ids change: nobody may not open it.
    EvDebug().Error("probe", "opening the log");
    // The user id is changed last, because without root the process could no longer change its
    // groups.
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0) {
      return 90;
    }
    return fn();
  });
}

TEST_F(ZbProcessTest, CpuLimitIsAShareOfTheWholeMachine) {
  const std::string group = "zbtest-" + std::to_string(getpid());
  const std::string folder = zb::os::CpuGroupFolder(group);
  if (folder.empty()) GTEST_SKIP() << "no cpu cgroup controller is mounted here";
  const RemovedAtEnd removed{folder};
  const int processors = zb::os::AllowedProcessorCount();
  // One busy thread per processor, capped together at 20% of them all; the
  // child reports the processors' worth it got, in hundredths.
  int ends[2];
  // The share comes back through a pipe because an exit status holds only 8 bits, and here it also
  // carries the failure codes 250 and 251.
  ASSERT_EQ(pipe(ends), 0);
  const int status = zbtest::RunInChild([&] {
    close(ends[0]);
    if (ZbProcess::LimitCPURate(group.c_str(), 20) != 0) return 250;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> spinners;
    for (int i = 0; i < processors; ++i) {
      spinners.emplace_back([start] {
        volatile uint64_t spin = 0;
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) spin = spin + 1;
      });
    }
    for (std::thread& spinner : spinners) spinner.join();
    rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    const double cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 +
                       usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // With 4 processors, a 20% cap allows 0.8 processors' worth of time, which gives a share of
    // 80.
    const int share = static_cast<int>(100 * cpu / wall + 0.5);
    return write(ends[1], &share, sizeof share) == sizeof share ? 0 : 251;
  });
  // With this copy closed, the read below returns at once if the child ended without writing.
  close(ends[1]);
  int share = -1;
  const bool got = read(ends[0], &share, sizeof share) == sizeof share;
  close(ends[0]);
  if (status == 250) GTEST_SKIP() << "the cpu cgroup controller is not writable here";
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(got);
  RecordProperty("share", share);
  // The cap is 20 hundredths per processor; a busy machine may give less.
  EXPECT_LE(share, 20 * processors * 3 / 2) << processors << " processors";
  if (processors >= 4) {
    // Well above what a cap of one processor's 20 hundredths would allow.
    EXPECT_GT(share, 30) << processors << " processors";
  }
}

TEST_F(ZbProcessTest, CpuLimitSaysWhichStepFailed) {
  const std::string group = "zbtest-steps-" + std::to_string(getpid());
  const std::string folder = zb::os::CpuGroupFolder(group);
  if (folder.empty()) GTEST_SKIP() << "no cpu cgroup controller is mounted here";
  // Declared before the group is made, so the folder is also removed when the test is skipped or
  // an ASSERT returns early.
  const RemovedAtEnd removed{folder};
  // A group made by root (a child that then ends), its files handed to
  // nobody but the one each case leaves to root.
  if (zbtest::RunInChild([&] { return ZbProcess::LimitCPURate(group.c_str(), 50) == 0 ? 0 : 1; }) !=
      0) {
    GTEST_SKIP() << "the cpu cgroup controller is not writable here";
  }
  // The cgroup versions keep the limit in different files: cpu.max in version 2, cpu.cfs_quota_us
  // in version 1.
  const bool v2 = access((folder + "/cpu.max").c_str(), F_OK) == 0;
  struct Case {
    const char* group;  // null: the group made above
    const char* rootsFile;
    const char* line;
  };
  // Each row fails one step later than the one before: making the group, writing the limit, then
  // joining the group. The expected text names limit 20 while the setup used 50, so a line from
  // the setup cannot match.
  const Case cases[] = {
      // A name the controller uses for one of its files: no group can be made.
      {"cgroup.procs", nullptr,
       "Failed to create job object for Grp [cgroup.procs], CPU rate limit [20]. Err ["},
      {nullptr, v2 ? "cpu.max" : "cpu.cfs_quota_us",
       "Failed to set job object info for CPU rate limit [20]. Size [8], Err [5]."},
      {nullptr, "cgroup.procs", "Failed to assign job object for CPU rate limit [20]. Err ["},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The empty entry is the group folder itself; files that the mounted cgroup version lacks are
    // skipped. Owners are set anew for each row, so the file kept by root in one row goes to
    // nobody in the next.
    for (const char* file :
         {"", "/cgroup.procs", "/cpu.max", "/cpu.cfs_period_us", "/cpu.cfs_quota_us"}) {
      const std::string path = folder + file;
      if (access(path.c_str(), F_OK) != 0) continue;
      const bool root = c.rootsFile != nullptr && std::string("/") + c.rootsFile == file;
      ASSERT_EQ(chown(path.c_str(), root ? 0 : kNobody, root ? 0 : kNobody), 0) << path;
    }
    const std::string name = c.group != nullptr ? c.group : group;
    // Root passes file permission checks, so the rows that rely on a root-owned file run as
    // nobody. The name clash has to fail even for root, so that row keeps root's rights.
    const int rc = c.group != nullptr
                       ? zbtest::RunInChild([&] { return ZbProcess::LimitCPURate(c.group, 20); })
                       : RunAsNobody([&] { return ZbProcess::LimitCPURate(name.c_str(), 20); });
    EXPECT_EQ(rc, 255);  // -1
    EXPECT_TRUE(zbtest::Contains(Log(), c.line)) << Log();
  }
}

}  // namespace
