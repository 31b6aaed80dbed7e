// fork() while three threads of the parent are busy in one subsystem: the
// child's own call into that subsystem returns, whatever lock a parent thread
// held at the fork. Each child runs under an alarm of 20 s; one that waits
// for a lock left held ends with SIGALRM and is counted as hung.
//
// The warm table forks a parent whose subsystems are already loaded; the
// first-load table forks while threads load a module or ICU for the first
// time, each trial in a process that has loaded nothing yet.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/zbdatacrypt/zbc_machine_seal.h"
#include "platform/hxutils/hx_7zip.h"
#include "platform/hxutils/hx_logwriter.h"
#include "platform/os/accounts.h"
#include "platform/os/credentials.h"
#include "platform/os/kernel_object.h"
#include "platform/os/locale_text.h"
#include "platform/os/timezones.h"
#include "platform/os/winerror.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/fxqos.h"
#include "shared/zblib/kxfileutility.h"
#include "shared/zblib/laptop2jobstatus.h"
#include "shared/zblib/zbexception.h"
#include "shared/zblib/zbplatforminfo.h"
#include "shared/zblib/zbramdiskmanager.h"
#include "shared/zblib/zbruntimeplatforminfo.h"
#include "shared/zblib/zbtoken.h"
#include "support/fake_accounts.h"
#include "support/sanitizers.h"
#include "support/store_test.h"
#include "support/test_env.h"

namespace {

constexpr int kBusyThreads = 3;
constexpr unsigned kChildAlarmSeconds = 20;

struct Row {
  const char* name;
  // One step of a busy parent thread, and the child's call (true: it worked).
  // A row whose call may be refused in a forked child says so in `call`.
  std::function<void()> busy;
  std::function<bool()> call;
};
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// The exit status as RunInChild gives it, for a child that calls `fn` under
// the alarm.
int ChildCalls(const std::function<bool()>& fn) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -2;
  if (pid == 0) {
    alarm(kChildAlarmSeconds);
    _exit(fn() ? 0 : 1);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// Forks `forks` children while `busy` runs on `threads_busy` threads; how
// many hung (a hang ends the run: one tells) and how many failed otherwise.
void ForkFromBusyParent(const Row& row, int forks, int* hung, int* failed,
                        int threads_busy = kBusyThreads) {
  *hung = *failed = 0;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < threads_busy; ++i) {
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) row.busy();
    });
  }
  for (int i = 0; i < forks && *hung == 0; ++i) {
    const int status = ChildCalls(row.call);
    if (status == 128 + SIGALRM) {
      ++*hung;
    } else if (status != 0) {
      ++*failed;
    }
  }
  stop.store(true);
  for (std::thread& t : threads) t.join();
}

// --- The warm table ------------------------------------------------------------------------------

// The files of the compression row, in the test's folder.
std::string g_source;
std::string g_archive;

bool NamedObjects() {
  zb::os::Handle h;
  return zb::os::CreateEventObject("fork_busy_event", false, false, zb::os::kDefaultObjectMode, &h,
                                   nullptr) == 0;
}

bool SealAndUnseal() {
  const ZbcBucket data("secret", 6);
  ZbcBucket sealed, opened;
  return zbc::SealForMachine(data, &sealed) == 0 && zbc::UnsealForMachine(sealed, &opened) == 0 &&
         opened == data;
}

bool Pack(const std::string& archive) {
  C7zip zip("", C7zip::kFormatZip);
  std::map<std::wstring, std::wstring> failures;
  return !zip.Initialize().IsError() &&
         !zip.AddFilesToArchive(archive, {g_source}, failures, true).IsError();
}

bool JobStatus() {
  Laptop2JobStatus job(7, 70, getpid(), "job", "App");
  return job.reportIncProgress(1, 10, true);
}

bool LookUpAccounts() {
  uint32_t uid = 1;
  std::string name;
  return zb::os::AccountUserId("root", &uid) && uid == 0 && zb::os::AccountNameOf(0, &name) &&
         name == "root";
}

// ICU may be refused in a forked child, with its error; it never hangs.
bool LocaleText() {
  std::string text;
  const uint32_t rc = zb::os::LocaleShortDate(0x409, 2024, 2, 29, &text);
  return rc == 0 ? text.find("2024") != std::string::npos : rc == ERROR_NOT_SUPPORTED;
}

bool Settings() {
  ZBPlatformInfo info(0, 0);
  std::string value;
  return info.setString("ForkBusy", "value", "text") == 1 &&
         info.getString("ForkBusy", "value", &value) == 1 && value == "text";
}

bool Logging() {
  EvDebug().Error("ForkWhileBusy", "a line from %d", static_cast<int>(getpid()));
  return true;
}

class ForkWhileBusy : public zbtest::StoreTest, public testing::WithParamInterface<Row> {
 protected:
  void SetUp() override {
    ASSERT_EQ(
        1, ZBPlatformInfo(0, 0).setString("EventManager", "dEVLOGDIR", env_.Path("logs").c_str()));
    ASSERT_TRUE(EvDebug().initialize(EvDebug::getLogId("zbd"), 0, false, ""));
    g_source = env_.Path("source.txt");
    g_archive = env_.Path("packed.zip");
    FILE* f = fopen(g_source.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("a few bytes to pack\n", f);
    fclose(f);
    Laptop2JobStatus job(7, 70, getpid(), "job", "App");
    ASSERT_TRUE(job.startJobPhase(Laptop2JobStatus::JOBPHASE_BACKUP));
  }
};

// The sanitizers' runtimes take none of their own locks around fork() (see
// support/child_watch.h): a child forked while a busy thread is inside one
// waits for ever on its first allocation, whatever the library does.
constexpr const char* kSanitizerForkReason =
    "a sanitizer runtime's own allocator lock is not kept across fork() from a busy process";

TEST_P(ForkWhileBusy, TheChildsCallReturns) {
  if (zbtest::kAddressSanitizer || zbtest::kThreadSanitizer) GTEST_SKIP() << kSanitizerForkReason;
  const Row& row = GetParam();
  // Warm: what the first call loads is in place before the fork.
  ASSERT_TRUE(row.call());
  int hung = 0, failed = 0;
  ForkFromBusyParent(row, 200, &hung, &failed);
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(failed, 0);
}

std::string RowName(const testing::TestParamInfo<Row>& info) {
  std::string name;
  for (const char* c = info.param.name; *c != 0; ++c) {
    if (isalnum(static_cast<unsigned char>(*c))) name += *c;
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(
    Subsystems, ForkWhileBusy,
    testing::Values(Row{"named objects", [] { (void)NamedObjects(); }, NamedObjects},
                    Row{"machine passwords", [] { (void)SealAndUnseal(); }, SealAndUnseal},
                    Row{"compression", [] { (void)Pack(g_archive + ".parent"); },
                        [] { return Pack(g_archive); }},
                    Row{"job-status records", [] { (void)JobStatus(); }, JobStatus},
                    Row{"account look-ups", [] { (void)LookUpAccounts(); }, LookUpAccounts},
                    Row{"ICU text", [] { (void)LocaleText(); }, LocaleText},
                    Row{"settings", [] { (void)Settings(); }, Settings},
                    Row{"logging", [] { (void)Logging(); }, Logging}),
    RowName);

// --- The locks table
// ------------------------------------------------------------------------------

// One row per critical section of the library a call takes: two parent
// threads loop the call, the parent forks at random moments, and each child
// makes the same call once under the alarm.

bool MessageText() {
  // The message library is not installed here: every call tries the load
  // again, under its lock.
  (void)getEvGetLocTextVAArgs();
  return true;
}

bool Overrides() {
  ZBRuntimePlatformInfo::overrideNumber("ForkBusy", "nValue", 7);
  ZBRuntimePlatformInfo info;
  int value = 0;
  return info.getNumber("ForkBusy", "nValue", value) == 1 && value == 7;
}

bool Qos() {
  (void)FXQos::createQosHandle();
  return true;
}

bool DebugFile() {
  // Switched on, with no marker in the folder: the file is decided (under
  // its lock) and left off.
  ZBTDebuggable object;
  object.debug(1, "a line from %d", static_cast<int>(getpid()));
  return true;
}

bool EvDebugTexts() {
  EvDebug log;
  log.setPrefixMessage("fork");
  log.refreshLoggingSwitch();
  log.CloseLogFile(false);
  (void)EvDebug::GetProductVersion();
  return !EvDebug::getProcessName().empty();
}

ZbTokenHandle g_carol = nullptr;

bool Impersonation() {
  // The log test fails for this account, so every call runs it.
  (void)ZBImpersonateLoggedOnUser(g_carol, true);
  return ZbRevertToSelf();
}

bool LogWriter() {
  std::shared_ptr<CLogWriterInterface> writer = g_ptrLogWriter.load();
  if (!writer) return false;
  writer->SetLogAppName("fork");
  g_ptrLogWriter.store(writer);
  return true;
}

bool RamDisk() {
  (void)ZBRamDiskManager::getRamDiskManager()->DropRamDrive(nullptr);
  return true;
}

const char* NeedsRoot() {
  return geteuid() == 0 ? nullptr : "acting as another account needs root";
}

class ForkWhileLocked : public ForkWhileBusy {};

TEST_P(ForkWhileLocked, TheChildsCallReturns) {
  if (zbtest::kAddressSanitizer || zbtest::kThreadSanitizer) GTEST_SKIP() << kSanitizerForkReason;
  const Row& row = GetParam();
  if (std::string(row.name) == "impersonation") {
    if (const char* why = NeedsRoot()) GTEST_SKIP() << why;
    zb::os::AccessToken token;
    token.uid = token.gid = zbtest::kCarol;
    token.groups = {zbtest::kCarol};
    token.sid = zb::os::UserSid(zbtest::kCarol);
    g_carol = ZbNewTokenHandle(token);
  }
  if (std::string(row.name) == "debug file") {
    ZBTDebuggable::setDebugFolder(env_.Path("debug").c_str());
    ZBTDebuggable::debugMask = 1;
  }
  ASSERT_TRUE(row.call());
  int hung = 0, failed = 0;
  ForkFromBusyParent(row, 100, &hung, &failed, 2);
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(failed, 0);
  ZBTDebuggable::debugMask = 0;
  if (g_carol != nullptr) {
    ZbCloseToken(g_carol);
    g_carol = nullptr;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Locks, ForkWhileLocked,
    testing::Values(Row{"message text", [] { (void)MessageText(); }, MessageText},
                    Row{"overrides", [] { (void)Overrides(); }, Overrides},
                    Row{"QoS", [] { (void)Qos(); }, Qos},
                    Row{"debug file", [] { (void)DebugFile(); }, DebugFile},
                    Row{"evdebug", [] { (void)EvDebugTexts(); }, EvDebugTexts},
                    Row{"impersonation", [] { (void)Impersonation(); }, Impersonation},
                    Row{"log writer", [] { (void)LogWriter(); }, LogWriter},
                    Row{"RAM disk", [] { (void)RamDisk(); }, RamDisk}),
    RowName);

// --- The first-load table -----------------------------------------------------------------------

// Trials of: a process that has loaded nothing starts three threads on their
// first call, then forks a child that makes the same call. The test runs in
// a new start of the test program, which makes none of these calls itself,
// and each trial in a child of it.
class ForkDuringFirstLoad : public testing::TestWithParam<Row> {};

TEST_P(ForkDuringFirstLoad, TheChildsCallReturns) {
  if (zbtest::kAddressSanitizer || zbtest::kThreadSanitizer) GTEST_SKIP() << kSanitizerForkReason;
  if (!zbtest::IsRerun()) {
    EXPECT_EQ(0, zbtest::RerunCurrentTest({}));
    return;
  }
  const Row& row = GetParam();
  int hung = 0, failed = 0;
  for (int trial = 0; trial < 40 && hung == 0; ++trial) {
    const int status = ChildCalls([&] {
      int h = 0, f = 0;
      ForkFromBusyParent(row, 1, &h, &f);
      _exit(h != 0 ? 2 : f != 0 ? 1 : 0);
      return false;
    });
    if (status == 2 || status == 128 + SIGALRM) {
      ++hung;
    } else if (status != 0) {
      ++failed;
    }
  }
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(failed, 0);
}

bool ZoneName() {
  (void)zb::os::CurrentTimeZoneKeyName();
  return true;
}

INSTANTIATE_TEST_SUITE_P(Loads, ForkDuringFirstLoad,
                         testing::Values(Row{"ICU text", [] { (void)LocaleText(); }, LocaleText},
                                         Row{"ICU zones", [] { (void)ZoneName(); }, ZoneName},
                                         Row{"archive module",
                                             [] {
                                               C7zip zip("", C7zip::kFormatZip);
                                               (void)zip.Initialize();
                                             },
                                             [] {
                                               C7zip zip("", C7zip::kFormatZip);
                                               return !zip.Initialize().IsError();
                                             }}),
                         RowName);

}  // namespace
