// Pruning control over a real store at a fixed clock: the window fields and
// their bounds, the window count and format failures, the per-mount-path
// switch and its listing, the combined answer, a lock left by a dead holder,
// and the media manager's pruning numbers.
#include "shared/zblib/zbpi_pruning.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/hxutils/hx_time.h"
#include "shared/zblib/zbpi_agent.h"
#include "shared/zblib/zbsync.h"
#include "support/store_test.h"
#include "support/test_env.h"

namespace {

// The ma1 in both paths is the name SetUp stores as sPhysicalNodeName; the two must stay equal, or
// the agent looks under another machine's key than the one the tests fill.
constexpr const char* kWindows = "Machines\\ma1\\PruningControl\\DuderOzidoPruningOperationWindow";
constexpr const char* kSwitches = "Machines\\ma1\\PruningControl\\MountPathPruning";
// getLastError answers an unsigned number, so the store's -2 and -3 are compared as 0xFFFFFFFE and
// 0xFFFFFFFD.
constexpr uint32_t kKeyMissing = static_cast<uint32_t>(-2);
constexpr uint32_t kValueMissing = static_cast<uint32_t>(-3);

// The clock hook takes a plain function, which can carry no state, so the chosen time reaches
// FixedClock through this global.
int64_t g_nowSeconds = 0;
// Scales the seconds to ticks and adds them to the Unix epoch's file time, so the tests can think
// in Unix seconds while the clock answers in file time.
int64_t FixedClock() { return hx::kUnixEpochAsFileTime + g_nowSeconds * hx::kTicksPerSecond; }

// Builds a window text with its five fields in the order the agent expects. daysOfWeek is a mask
// with one bit per weekday, 127 being all seven; dates are Unix seconds, where 0 sets no bound;
// times are seconds of the day, up to 86399.
std::string Window(int64_t days, int64_t startDate, int64_t endDate, int64_t startTime,
                   int64_t endTime) {
  return "daysOfWeek=" + std::to_string(days) + ",startDate=" + std::to_string(startDate) +
         ",endDate=" + std::to_string(endDate) + ",startTime=" + std::to_string(startTime) +
         ",endTime=" + std::to_string(endTime);
}

// Each test writes window groups or switches to the store, then asks an agent, which reads them
// against the fixed clock. The clock and now_ must describe the same instant, so change the time
// through UseClock alone.
class PruningTest : public zbtest::StoreTest {
 protected:
  void SetUp() override {
    SetNumber("Base", "nPLATTYPE", 2);
    SetText("", "sPhysicalNodeName", "ma1");
    UseClock(1700000000);  // a Tuesday in November 2023
  }
  // The hook is shared by the whole process; left in place, it would hand the fixed time to tests
  // that run later.
  void TearDown() override { hx::SetClockForTesting(nullptr); }

  // Sets the global before installing the hook, so no reading can see the old second, and derives
  // now_ from the same value the agent will get.
  void UseClock(int64_t seconds) {
    g_nowSeconds = seconds;
    hx::SetClockForTesting(&FixedClock);
    now_ = ZbPruningNow::At(seconds);
  }
  // One window group holding the given windows.
  static void SetWindows(const char* group, const std::vector<std::string>& windows) {
    // Overwrites the count and the windows it is given but deletes nothing; call ClearWindows
    // first when other groups or a longer list may remain.
    const std::string section = std::string(kWindows) + "\\" + group;
    SetNumber(section, "NoOfPruningSchdule", static_cast<uint32_t>(windows.size()));
    // Value names count from 1 while the vector counts from 0: two windows become OpWindow_1 and
    // OpWindow_2.
    for (size_t w = 0; w < windows.size(); ++w)
      SetText(section, ("OpWindow_" + std::to_string(w + 1)).c_str(), windows[w]);
  }
  // Drops all groups at once, because the agent goes through whichever groups it finds and a
  // leftover one could decide the next case.
  static void ClearWindows() {
    ZBPlatformInfo store;
    store.delRegKey((std::string("~") + kWindows).c_str());
  }

  // The day and time of day the cases build their bounds around, so they need no hard-coded
  // weekday or hour.
  ZbPruningNow now_;
};

// A window that covers the current moment switches pruning off. The answer is therefore false on a
// match, and true when a field excludes now. Several malformed texts also count as no match here
// and do not fail the call.
TEST_F(PruningTest, WindowFieldsAndTheirBounds) {
  const int64_t t = g_nowSeconds;
  const int64_t tod = now_.timeOfDay;
  // Turns the weekday number into its mask bit: weekday 2 gives 4, and 127 & ~4 = 123 leaves the
  // other six days.
  const int64_t today = int64_t{1} << now_.weekDay;
  struct Case {
    const char* what;
    std::string text;
    // The expected answer, not whether the window applies: false means the window matched.
    bool enabled;
  };
  // Bounds include both ends. An end date reaches 86400 seconds past its own value, so t - 86400
  // still covers t while t - 86401 stops a second short. The overnight row has start 64800 above
  // end 28800, and no time of day satisfies both. Empty pieces are skipped before fields are
  // matched by position. In the last row the day already rules the window out, so the bogus second
  // piece is never examined.
  const Case cases[] = {
      {"every day, all day", Window(127, 0, 0, 0, 86399), false},
      {"no day", Window(0, 0, 0, 0, 86399), true},
      {"today only", Window(today, 0, 0, 0, 86399), false},
      {"every other day", Window(127 & ~today, 0, 0, 0, 86399), true},
      {"ends this minute", Window(127, 0, 0, 0, tod), false},
      {"ends the minute before", Window(127, 0, 0, 0, tod - 1), true},
      {"starts this minute", Window(127, 0, 0, tod, 86399), false},
      {"starts a second later", Window(127, 0, 0, tod + 1, 86399), true},
      {"started now", Window(127, t, 0, 0, 86399), false},
      {"starts a second later", Window(127, t + 1, 0, 0, 86399), true},
      {"end date's whole day", Window(127, 0, t - 86400, 0, 86399), false},
      {"end date a second earlier", Window(127, 0, t - 86401, 0, 86399), true},
      {"overnight never matches", Window(127, 0, 0, 64800, 28800), true},
      {"day not a number", "daysOfWeek=x,startDate=0,endDate=0,startTime=0,endTime=86399", true},
      {"name without a number", "daysOfWeek,startDate=0,endDate=0,startTime=0,endTime=86399", true},
      {"four fields", "daysOfWeek=127,startDate=0,endDate=0,startTime=0", true},
      {"empty pieces dropped", ",daysOfWeek=127,,startDate=0,endDate=0,,startTime=0,endTime=86399,",
       false},
      {"names anywhere in the piece",
       "x daysOfWeek:127,a startDate:0,endDate:0,startTime:0,"
       "endTime:86399,extra",
       false},
      {"failing day hides a bad piece", "daysOfWeek=0,bogus=1,endDate=0,startTime=0,endTime=1",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this the group would survive from the previous case if a later edit changed the
    // group name.
    ClearWindows();
    SetWindows("g", {c.text});
    ZBPI_FileSystemAgent agent;
    // Starts from the opposite of the expected answer, so a call that returns 0 without writing
    // its output is caught.
    bool enabled = !c.enabled;
    ASSERT_EQ(0, agent.isPruningEnabledInDuderOzido(enabled));
    EXPECT_EQ(c.enabled, enabled);
  }
}

// Dates and now past 2038 stay whole (a 32-bit time wraps negative there).
TEST_F(PruningTest, WindowsKeepSixtyFourBitTimes) {
  // Above INT32_MAX (2147483647): cut to 32 bits it would become -1994967296, and the comparisons
  // below would flip.
  const int64_t t = 2300000000;  // in 2042
  UseClock(t);
  struct Case {
    std::string text;
    bool enabled;
  };
  // The same one-day reach of the end date as above, now with large values. The INT64_MAX row
  // matches only if adding that day does not overflow.
  const Case cases[] = {
      {Window(127, t - 10, 0, 0, 86399), false},    {Window(127, t + 10, 0, 0, 86399), true},
      {Window(127, 0, t - 86400, 0, 86399), false}, {Window(127, 0, t - 86401, 0, 86399), true},
      {Window(127, 0, INT64_MAX, 0, 86399), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ClearWindows();
    SetWindows("g", {c.text});
    ZBPI_FileSystemAgent agent;
    bool enabled = !c.enabled;
    ASSERT_EQ(0, agent.isPruningEnabledInDuderOzido(enabled));
    EXPECT_EQ(c.enabled, enabled);
  }
}

// One agent serves all steps while the store changes beneath it, so the test also shows that
// windows are read anew at each call.
TEST_F(PruningTest, WindowCountsGroupsAndFormatFailures) {
  ZBPI_FileSystemAgent agent;
  bool enabled = false;
  // No key at all.
  ASSERT_EQ(0, agent.isPruningEnabledInDuderOzido(enabled));
  // A missing key is a valid state, answered with 0 and pruning enabled, though the reason stays
  // readable through getLastError.
  EXPECT_TRUE(enabled);
  EXPECT_EQ(kKeyMissing, agent.getLastError());

  // Two windows counted, one stored: read only when the first does not match.
  const std::string group = std::string(kWindows) + "\\g";
  // The count promises a window that is not stored. While OpWindow_1 matches, the search ends
  // there and the gap goes unnoticed.
  SetNumber(group, "NoOfPruningSchdule", 2);
  SetText(group, "OpWindow_1", Window(127, 0, 0, 0, 86399));
  enabled = true;
  ASSERT_EQ(0, agent.isPruningEnabledInDuderOzido(enabled));
  EXPECT_FALSE(enabled);
  // With mask 0 the first window no longer matches, so the agent moves on to the absent OpWindow_2
  // and the call fails.
  SetText(group, "OpWindow_1", Window(0, 0, 0, 0, 86399));
  enabled = false;
  EXPECT_EQ(1, agent.isPruningEnabledInDuderOzido(enabled));
  // The output keeps the value it had before a failed call, so callers must look at the result
  // first.
  EXPECT_FALSE(enabled);

  // Windows of a later group are read too; a group without a count fails.
  ClearWindows();
  // Neither group a nor the first window of b matches; the answer has to come from OpWindow_2 of
  // the second group.
  SetWindows("a", {Window(0, 0, 0, 0, 86399)});
  SetWindows("b", {Window(0, 0, 0, 0, 86399), Window(127, 0, 0, 0, 86399)});
  ASSERT_EQ(0, agent.isPruningEnabledInDuderOzido(enabled));
  EXPECT_FALSE(enabled);
  // Group b still holds a matching window, so the call fails only if this group is reached
  // earlier; its name sorts ahead of both others.
  SetNumber(std::string(kWindows) + "\\0first", "other", 1);
  enabled = true;
  EXPECT_EQ(1, agent.isPruningEnabledInDuderOzido(enabled));
  EXPECT_EQ(kValueMissing, agent.getLastError());
  EXPECT_TRUE(enabled);

  // A piece without its field name, reached: the format text.
  ClearWindows();
  // Day mask 127 passes, so the second piece is examined, and it lacks the startDate name expected
  // there. With mask 0 the same mistake goes unseen, as in the bounds table.
  SetWindows("g", {"daysOfWeek=127,bogus=1,endDate=0,startTime=0,endTime=1"});
  EXPECT_EQ(1, agent.isPruningEnabledInDuderOzido(enabled));
  EXPECT_EQ("OperationWindow string format is not proper in registry.", agent.getLastErrorMsg());
}

TEST_F(PruningTest, WindowTextsLongerThanTheBufferAreRefused) {
  std::string text = Window(127, 0, 0, 0, 86399);
  // 1023 characters plus the terminator fill a buffer of 1024. The padding spaces follow the
  // endTime number and do not disturb its reading.
  text.resize(1023, ' ');
  SetWindows("g", {text});
  ZBPI_FileSystemAgent agent;
  bool enabled = true;
  ASSERT_EQ(0, agent.isPruningEnabledInDuderOzido(enabled));
  EXPECT_FALSE(enabled);

  // One more space makes 1024 characters. The text is refused outright rather than cut, although
  // the part that fits would still form a matching window.
  SetWindows("g", {text + " "});
  enabled = true;
  EXPECT_EQ(1, agent.isPruningEnabledInDuderOzido(enabled));
  EXPECT_TRUE(enabled);
  EXPECT_NE(0u, agent.getLastError());
}

TEST_F(PruningTest, MountPathSwitchesAndTheirListing) {
  ZBPI_FileSystemAgent agent;
  bool enabled = false;
  // The 99 shows that a listing without a key leaves the caller's vector as it was.
  std::vector<uint32_t> ids{99};
  // No key: enabled, nothing listed.
  ASSERT_EQ(0, agent.isPruningEnabledInMountPath(5, enabled));
  EXPECT_TRUE(enabled);
  ASSERT_EQ(0, agent.getPruningDisabledMountPaths(ids));
  EXPECT_EQ(std::vector<uint32_t>{99}, ids);

  // Of the stored values just 1 disables a path: 0 and 2 both leave pruning enabled.
  SetNumber(std::string(kSwitches) + "\\5", "bDisablePruning", 1);
  SetNumber(std::string(kSwitches) + "\\6", "bDisablePruning", 0);
  SetNumber(std::string(kSwitches) + "\\7", "bDisablePruning", 2);
  // These two keys exist without the switch: 9 to make the single query fail, and a key with a
  // non-numeric name for the listing.
  SetNumber(std::string(kSwitches) + "\\9", "other", 1);
  SetNumber(std::string(kSwitches) + "\\name", "other", 1);
  // Path 8 has no key at all and counts as enabled, which differs from path 9, whose key lacks the
  // value.
  const std::pair<int32_t, bool> answers[] = {{5, false}, {6, true}, {7, true}, {8, true}};
  for (const auto& [id, expected] : answers) {
    enabled = !expected;
    ASSERT_EQ(0, agent.isPruningEnabledInMountPath(id, enabled)) << id;
    EXPECT_EQ(expected, enabled) << id;
  }
  // A key without the switch fails.
  enabled = true;
  EXPECT_EQ(1, agent.isPruningEnabledInMountPath(9, enabled));
  EXPECT_EQ(kValueMissing, agent.getLastError());
  ids.clear();
  ASSERT_EQ(0, agent.getPruningDisabledMountPaths(ids));
  // The listing gives the number of each subkey without regard to its switch, so the enabled 6 and
  // 7 appear too, and the key called name turns into 0. The extra parentheses keep the commas of
  // the list from splitting the macro's arguments.
  EXPECT_EQ((std::vector<uint32_t>{5, 6, 7, 9, 0}), ids);
}

TEST_F(PruningTest, AllowedAsksTheWindowsFirst) {
  // The mount path key lacks its switch: reading it would fail.
  SetNumber(std::string(kSwitches) + "\\3", "other", 1);
  SetNumber(std::string(kSwitches) + "\\4", "bDisablePruning", 1);
  // An open window settles the answer, reported as 2 in by, before path 3 is read; reading it
  // would have made the call return 1.
  SetWindows("g", {Window(127, 0, 0, 0, 86399)});
  ZBPI_FileSystemAgent agent;
  bool allowed = true;
  int32_t by = 0;
  ASSERT_EQ(0, agent.isPruningAllowed(3, allowed, by));
  EXPECT_FALSE(allowed);
  EXPECT_EQ(2, by);

  ClearWindows();
  by = 0;
  // The same path now fails because no window answers first, and by keeps its 0.
  EXPECT_EQ(1, agent.isPruningAllowed(3, allowed, by));
  EXPECT_EQ(0, by);
  ASSERT_EQ(0, agent.isPruningAllowed(4, allowed, by));
  EXPECT_FALSE(allowed);
  // 1 names the mount path's own switch as the reason.
  EXPECT_EQ(1, by);
  by = 9;
  ASSERT_EQ(0, agent.isPruningAllowed(5, allowed, by));
  EXPECT_TRUE(allowed);
  // Nothing forbids pruning here, so by is not written; its content means something only when
  // allowed is false.
  EXPECT_EQ(9, by);
  ASSERT_EQ(0, agent.isPruningAllowed(4, allowed));
  EXPECT_FALSE(allowed);
}

TEST_F(PruningTest, UnsafeMachineNameIsRefused) {
  // The machine name becomes a part of the store path, where two dots must not be accepted as a
  // key name.
  SetText("", "sPhysicalNodeName", "..");
  ZBPI_FileSystemAgent agent;
  bool enabled = false;
  std::vector<uint32_t> ids;
  EXPECT_EQ(1, agent.isPruningEnabledInDuderOzido(enabled));
  // The number the management-server tests also expect for a refused client name.
  EXPECT_EQ(0x14000003u, agent.getLastError());
  EXPECT_EQ(1, agent.isPruningEnabledInMountPath(1, enabled));
  EXPECT_EQ(1, agent.getPruningDisabledMountPaths(ids));
  // Starting from false, this shows that neither refused query wrote its output.
  EXPECT_FALSE(enabled);
}

// A holder that died leaves the lock to the next reader.
TEST_F(PruningTest, LockOfADeadHolderIsTaken) {
  // The child reports through its exit code: 0 when it got the lock, 1 when it did not, which
  // stops the test before it could pass for the wrong reason.
  ASSERT_EQ(0, zbtest::RunInChild([] {
              // Created with new and never deleted, so no destructor releases the lock before the
              // child ends. The name must be the one the agent locks, or the test proves nothing.
              auto* mutex = new FXNamedMutex("ZBPIPruningControlRegLock");
              return mutex->TryLock() ? 0 : 1;  // exits holding it
            }));
  ZBPI_FileSystemAgent agent;
  bool enabled = false;
  // Has to take over the abandoned lock to get an answer at all; the path has no key, hence
  // enabled.
  ASSERT_EQ(0, agent.isPruningEnabledInMountPath(1, enabled));
  EXPECT_TRUE(enabled);
}

TEST_F(PruningTest, MediaManagerPruningNumbers) {
  struct Row {
    // The trailing 5 in these sections is the id handed to the getter and setter below.
    const char* section;
    const char* name;
    uint32_t (ZbMagPrune::*get)(uint32_t);
    int (ZbMagPrune::*set)(uint32_t, uint32_t);
  };
  const Row rows[] = {
      {"MediaManager\\MagPrune\\Hosts\\5", "nLastRetry", &ZbMagPrune::getMagPruneHostLastRetry,
       &ZbMagPrune::setMagPruneHostLastRetry},
      {"MediaManager\\MagPrune\\Hosts\\5", "nStatus", &ZbMagPrune::getMagPruneHostStatus,
       &ZbMagPrune::setMagPruneHostStatus},
      {"MediaManager\\MagPrune\\MountPaths\\5", "nLastRetry",
       &ZbMagPrune::getMagPruneMountPathLastRetry, &ZbMagPrune::setMagPruneMountPathLastRetry},
      {"MediaManager\\MagPrune\\MountPaths\\5", "nStatus", &ZbMagPrune::getMagPruneMountPathStatus,
       &ZbMagPrune::setMagPruneMountPathStatus},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.section) + " " + row.name);
    ZBPlatformInfo store;
    ZbRoleError error;
    ZbMagPrune prune(store, error);
    // A missing value reads as 0, the same as a stored 0; the error number is what tells them
    // apart.
    EXPECT_EQ(0u, (prune.*row.get)(5));
    EXPECT_NE(0u, error.number);
    // A value with the top bit set would reveal a signed conversion on the way in or out. This
    // setter reports success as 0, whereas the store's own calls report 1.
    ASSERT_EQ(0, (prune.*row.set)(5, 0xFFFFFFF0));
    EXPECT_EQ(0xFFFFFFF0u, (prune.*row.get)(5));
    // Reads the field directly by section and name, since a getter and setter that shared a wrong
    // name would still agree with each other.
    ZBPlatformInfo check;
    uint32_t stored = 0;
    ASSERT_EQ(1, check.getNumber(row.section, row.name, &stored));
    EXPECT_EQ(0xFFFFFFF0u, stored);
    // Clears the field so that a later row's getter, if it pointed here by mistake, would not find
    // it filled.
    ASSERT_EQ(1, check.deleteField(row.section, row.name));
  }
}

}  // namespace
