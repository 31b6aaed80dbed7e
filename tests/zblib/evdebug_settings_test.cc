// The log handle's run-time settings, default retention, debugger waits and
// marker files, against a real store and real files; sleeps go through the
// utility library's replaceable sleep, so no test waits.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "platform/hxutils/hx_time.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbplatforminfo.h"
#include "support/log_lines.h"
#include "support/test_env.h"

namespace {

using zbtest::Contains;
using zbtest::ReadFile;

// Each sleep is counted and calls the test's action with its number.
int g_sleeps = 0;
// Runs inside the sleep, on the thread that is waiting. That lets a test remove a marker file in
// the middle of a wait loop that would otherwise never return.
std::function<void(int)> g_onSleep;
// The requested duration is ignored, so waits are measured in number of sleeps, not in time.
void CountingSleep(uint32_t) {
  ++g_sleeps;
  if (g_onSleep) g_onSleep(g_sleeps);
}

class EvDebugSettings : public testing::Test {
 protected:
  void SetUp() override {
    env_.SetEnv("SOLMIRA_LOG_ROOT", env_.Path("machine"));
    logs_ = env_.Path("logs");
    ASSERT_EQ(1, store_.setString("EventManager", "dEVLOGDIR", logs_.c_str()));
    // The resume file of debugWaitOnFile is expected in this directory.
    ASSERT_EQ(1, store_.setString("Base", "dSOLMIRATEMPDIR", env_.dir().c_str()));
    g_sleeps = 0;
    g_onSleep = nullptr;
    hx::SetSleepForTesting(&CountingSleep);
  }
  void TearDown() override {
    hx::SetSleepForTesting(nullptr);
    // The actions capture locals of the test body by reference, and those are gone by now, so no
    // action may remain callable.
    g_onSleep = nullptr;
    EvDebug::CleanupFileHandleList();
  }
  void InitDefault() { ASSERT_TRUE(EvDebug().initialize(EvDebug::getLogId("zbd"), 0, false, "")); }
  std::string Log() const { return ReadFile(logs_ + "/zbd.log"); }
  bool HasValue(const char* name) {
    uint32_t value = 0;
    return store_.getNumber("EventManager", name, &value) == 1;
  }

  // Declared first, so it is built before store_ and destroyed after it.
  zbtest::TestEnv env_;
  ZBPlatformInfo store_{0, 0};
  std::string logs_;
};

TEST_F(EvDebugSettings, UninitialisedHandleAnswersItsNeutralValues) {
  EvDebug ev;
  EXPECT_EQ(-2, ev.getDefaultDebugLevel());
  EXPECT_EQ(0u, ev.getLogFileSize());
  EXPECT_EQ(0u, ev.getDefaultLogFileSize());
  EXPECT_EQ(0, ev.getMaxVersion());
  EXPECT_EQ(0, ev.getDefaultMaxVersion());
  EXPECT_EQ(0, ev.getAccessMethod());
  EXPECT_STREQ("", ev.getApplicationName());
  EXPECT_FALSE(ev.canUserWriteToLog());
  // Starts at a value other than 0 to show that the call clears it even when it returns false.
  uint32_t seconds = 7;
  EXPECT_FALSE(ev.getDefaultRetainLogsTill(seconds));
  EXPECT_EQ(0u, seconds);
  ev.setLogFileSize(3);  // nothing to set: no crash, no store write
}

TEST_F(EvDebugSettings, SizesBackupsAndAccessMethodReachTheLogger) {
  InitDefault();
  EvDebug ev;
  ev.setLogFileSize(7);
  EXPECT_EQ(7u, ev.getLogFileSize());
  ev.setDefaultLogFileSize(9);
  EXPECT_EQ(9u, ev.getDefaultLogFileSize());
  ev.setDefaultDebugLevel(4);
  EXPECT_EQ(4, ev.getDefaultDebugLevel());
  EXPECT_STREQ("zbd", ev.getApplicationName());
  EXPECT_TRUE(ev.canUserWriteToLog());
  // 200 and 100 are kept, other values become 100. The second 200 row matters: it makes the
  // following 0 row prove a change back to 100, not just an ignored call.
  const struct {
    int set;
    int expected;
  } rows[] = {{200, 200}, {100, 100}, {200, 200}, {0, 100}, {5, 100}};
  for (const auto& row : rows) {
    ev.setAccessMethod(row.set);
    EXPECT_EQ(row.expected, ev.getAccessMethod()) << row.set;
  }
  // With the file opened per write, lines still arrive.
  ev.setAccessMethod(200);
  ev.Error("S::f", "written per open");
  EXPECT_TRUE(Contains(Log(), "written per open"));
}

TEST_F(EvDebugSettings, DefaultRetentionIsKeptInWholeDays) {
  InitDefault();
  EvDebug ev;
  // Less than a day rounds up to 1, while a remainder after whole days is dropped: 172805 seconds
  // become 2 days. The 0 row comes last because it must remove the value that the row before it
  // stored.
  const struct {
    uint32_t seconds;
    bool kept;
    uint32_t days;
  } rows[] = {{3600, true, 1}, {2 * 86400, true, 2}, {2 * 86400 + 5, true, 2}, {0, false, 0}};
  for (const auto& row : rows) {
    ev.setDefaultRetainLogsTill(row.seconds);
    uint32_t days = 0;
    const bool kept = store_.getNumber("EventManager", "zbd_RetainLogsInDays_Default", &days) == 1;
    EXPECT_EQ(row.kept, kept) << row.seconds;
    if (kept) {
      EXPECT_EQ(row.days, days) << row.seconds;
      uint32_t seconds = 0;
      EXPECT_TRUE(ev.getDefaultRetainLogsTill(seconds));
      EXPECT_EQ(row.days * 86400, seconds);
    }
  }
  uint32_t seconds = 1;
  EXPECT_FALSE(ev.getDefaultRetainLogsTill(seconds));
  EXPECT_EQ(0u, seconds);
  // A stored 0 still reads as a value.
  ASSERT_EQ(1, store_.setNumber("EventManager", "zbd_RetainLogsInDays_Default", 0));
  EXPECT_TRUE(ev.getDefaultRetainLogsTill(seconds));
  EXPECT_EQ(0u, seconds);
  // Days past what the seconds can count read as the most seconds, never as a
  // short time that wrapped.
  for (const uint32_t days : {49710u, 49711u, 99999999u, UINT32_MAX}) {
    ASSERT_EQ(1, store_.setNumber("EventManager", "zbd_RetainLogsInDays_Default", days));
    EXPECT_TRUE(ev.getDefaultRetainLogsTill(seconds));
    // Multiplies in 64 bits, so that the expected value cannot wrap itself before it is capped.
    EXPECT_EQ(std::min<uint64_t>(uint64_t{days} * 86400, UINT32_MAX), seconds) << days;
  }
}

TEST_F(EvDebugSettings, WaitTimeSleepsItsSecondsWithoutADebugger) {
  // Must be stored before InitDefault, because the wait happens during initialisation.
  ASSERT_EQ(1, store_.setNumber("EventManager", "zbd_DEBUGWAITTIME", 5));
  InitDefault();  // initialisation waits on the module's own value
  EXPECT_EQ(5, g_sleeps);
  EXPECT_TRUE(Contains(Log(),
                       "EvDebug::DebugWait *** Waiting for the debugger to attach, since the "
                       "registry key [zbd_DEBUGWAITTIME], value [5] is present"))
      << Log();
  // A level above the debug level does not wait.
  g_sleeps = 0;
  EvDebug().debugWait("zbd", 9);
  EXPECT_EQ(0, g_sleeps);
  // The wait is not a one-time event: a later call at the default level sleeps the full five times
  // again.
  EvDebug().debugWait("zbd");
  EXPECT_EQ(5, g_sleeps);
}

TEST_F(EvDebugSettings, WaitOnFileZeroWaitsUntilTheResumeFileIsRemoved) {
  InitDefault();
  ASSERT_EQ(1, store_.setNumber("EventManager", "Probe_DEBUGWAITTIME", 0));
  const std::string marker = env_.Path("Probe_DEBUGWAITTIME.resume");
  bool seen = false;
  g_onSleep = [&](int n) {
    // Remembers a sighting, because the file no longer exists when the test checks it. The look
    // comes before the unlink, so the third sleep still sees the file.
    seen = seen || access(marker.c_str(), F_OK) == 0;
    if (n == 3) unlink(marker.c_str());
  };
  // Blocks on this same thread, so only the action above can end it, by removing the file on the
  // third sleep.
  EXPECT_TRUE(EvDebug().debugWaitOnFile("Probe"));
  EXPECT_TRUE(seen);
  // Exactly three: once the file is gone, no further sleep follows.
  EXPECT_EQ(3, g_sleeps);
  EXPECT_TRUE(Contains(Log(),
                       "Additional setting [Probe_DEBUGWAITTIME] with value 0 is present. "
                       "Creating file [" +
                           marker + "], please remove it to continue."))
      << Log();
  // Without the value there is nothing to wait for.
  EXPECT_FALSE(EvDebug().debugWaitOnFile("Other"));
}

TEST_F(EvDebugSettings, DebugBreakWaitsForEachMarkerInTurn) {
  InitDefault();
  const std::string path = env_.Path("brk");
  EvDebug ev;
  ev.debugBreak(path.c_str(), "A::b", 12, 0, true);
  EXPECT_EQ(0, g_sleeps);  // none of the six files exists

  // Suffixes for the plain path, the function and the function with its line, each also with
  // ".go". In file names the "::" of "A::b" becomes "..".
  const char* markers[] = {"", ".go", ".A..b", ".A..b.go", ".A..b.12", ".A..b.12.go"};
  for (const char* marker : markers) {
    const std::string file = path + marker;
    std::fclose(std::fopen(file.c_str(), "w"));
    g_sleeps = 0;
    // Removes the marker on the second sleep, so each wait must take exactly two. Only one marker
    // exists at a time, which proves that every name is checked by itself.
    g_onSleep = [&](int n) {
      if (n == 2) unlink(file.c_str());
    };
    ev.debugBreak(path.c_str(), "A::b", 12, 0, true);
    EXPECT_EQ(2, g_sleeps) << marker;
  }
  const std::string log = Log();
  // The first and the last marker are checked in the log. The message keeps "A::b" as passed in,
  // although the file name uses dots.
  EXPECT_TRUE(Contains(log, "EvDebug::debugBreak(2230): -Debug-: Waiting because file " + path +
                                " exists. [A::b:12]"))
      << log;
  EXPECT_TRUE(Contains(log, "EvDebug::debugBreak(2255): -Debug-: Waiting because file " + path +
                                ".A..b.12.go exists. [A::b:12]"))
      << log;

  // Above the debug level the markers are not looked at.
  std::fclose(std::fopen(path.c_str(), "w"));
  g_sleeps = 0;
  g_onSleep = nullptr;
  // Level 5 instead of 0 is the only difference from the calls above. The marker exists and no
  // action would remove it, so a wait entered here would not end.
  ev.debugBreak(path.c_str(), "A::b", 12, 5, true);
  EXPECT_EQ(0, g_sleeps);
}

TEST_F(EvDebugSettings, PrintStringFormattedStaysInItsBuffer) {
  // The date and time are given character by character with no terminating zero, so the formatter
  // has to take them by their length.
  MsgEventFormatted record = {{'1', '2', '/', '3', '1', '/', '2', '0', '2', '6'},
                              {'2', '3', ':', '5', '9', ':', '0', '1'},
                              "the message"};
  char wide[128];
  const std::string text = EvDebug::printStringFormatted(record, wide, sizeof wide);
  // The leading space leaves room for text before the date, which this test does not fix.
  EXPECT_NE(std::string::npos, text.find(" 12/31/2026 23:59:01 the message")) << text;
  char narrow[8];
  // Filled with a non-zero character, so a terminator found later must have been written by the
  // call.
  std::memset(narrow, 'x', sizeof narrow);
  EvDebug::printStringFormatted(record, narrow, sizeof narrow);
  // Eight bytes hold seven characters and the terminating zero; the rest of the text is cut off.
  EXPECT_EQ(7u, std::strlen(narrow));
}

}  // namespace
