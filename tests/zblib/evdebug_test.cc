// The log handle against a real store, real log files and the utility
// library's replaceable clock.

#include "shared/zblib/evdebug.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "platform/hxutils/fx_string.h"
#include "platform/hxutils/hx_crc32.h"
#include "platform/hxutils/hx_logger.h"
#include "platform/hxutils/hx_logwriter.h"
#include "platform/hxutils/hx_time.h"
#include "shared/zblib/zbplatforminfo.h"
#include "support/event_log_capture.h"
#include "support/log_lines.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

using zbtest::Contains;
using zbtest::ReadFile;

// Fake time in ticks on the file-time scale, the unit FakeClock hands back unchanged. It moves
// only through SetNow and Advance, so refresh periods pass exactly when a test says so.
std::atomic<int64_t> g_now{0};
int64_t FakeClock() { return g_now.load(); }
// Scales the seconds to ticks first and then adds the epoch offset, which is already in ticks.
void SetNow(int64_t unixSeconds) {
  g_now = hx::kUnixEpochAsFileTime + unixSeconds * hx::kTicksPerSecond;
}
// Adds no epoch offset, because g_now already carries it from SetNow.
void Advance(int64_t seconds) { g_now += seconds * hx::kTicksPerSecond; }

// An ASSERT inside this helper leaves only the helper. The calling test records the failure but
// goes on with its next statement.
void SetSetting(const std::string& name, uint32_t value) {
  ASSERT_EQ(1, ZBPlatformInfo(0, 0).setNumber("EventManager", name.c_str(), value)) << name;
}
// The result is ignored, so a value that is already missing does not fail the test here.
void DeleteSetting(const std::string& name) {
  ZBPlatformInfo(0, 0).deleteField("EventManager", name.c_str());
}

// Gives each test a log root, a fixed clock and a folder value before the first initialisation,
// because initialisation reads them. Tests that need another starting point change the store
// before they call InitDefault or initialize.
class EvDebugLog : public testing::Test {
 protected:
  void SetUp() override {
    env_.SetEnv("SOLMIRA_LOG_ROOT", env_.Path("machine"));
    SetNow(1700000000);
    hx::SetClockForTesting(&FakeClock);
    logs_ = env_.Path("logs");
    ASSERT_EQ(1, ZBPlatformInfo(0, 0).setString("EventManager", "dEVLOGDIR", logs_.c_str()));
  }
  // Loggers are cleaned up while the fake clock is still installed and env_ still exists, since
  // the fixture's members are destroyed only after TearDown.
  void TearDown() override {
    EvDebug::CleanupFileHandleList();
    hx::SetClockForTesting(nullptr);
  }

  // Initialises the default log "zbd" in logs_.
  void InitDefault() { ASSERT_TRUE(EvDebug().initialize(EvDebug::getLogId("zbd"), 0, false, "")); }
  // Reads the file afresh on each call. The tests call it right after writing, so they also rely
  // on a line being in the file by the time the logging call returns.
  std::string DefaultLog() const { return ReadFile(logs_ + "/zbd.log"); }

  zbtest::TestEnv env_;
  std::string logs_;
};

// --- Levels and front ends ---------------------------------------------------------

TEST_F(EvDebugLog, LinePassesWhenItsLevelIsNotAboveTheDebugLevel) {
  InitDefault();
  struct Row {
    int debugLevel;
    int lineLevel;
    bool written;
  };
  // A line is written when lineLevel <= debugLevel. At debug level -1 a line of level -1 still
  // passes while level 0 is dropped; at 5, level 5 passes and level 6 does not.
  const Row rows[] = {
      {0, -1, true},  {0, 0, true},   {0, 1, false}, {1, 2, false}, {2, 2, true},
      {-1, -1, true}, {-1, 0, false}, {5, 5, true},  {5, 6, false},
  };
  EvDebug ev;
  int n = 0;
  for (const Row& row : rows) {
    ev.setDebugLevel(row.debugLevel);
    // The file keeps the lines of earlier rows, so each row needs a text of its own. Otherwise a
    // dropped line could be taken for one written before.
    const std::string text = "levels-row-" + std::to_string(n++);
    ev.DebugLvl("T::levels", row.lineLevel, "%s", text.c_str());
    EXPECT_EQ(row.written, Contains(DefaultLog(), text + "\n"))
        << "debug level " << row.debugLevel << ", line level " << row.lineLevel;
  }
}

TEST_F(EvDebugLog, FrontEndsHandTheirFieldsToTheLogger) {
  InitDefault();
  EvDebug ev;
  // Level 3 is the highest line level used in the rows below, so none of them is dropped by the
  // filter.
  ev.setDebugLevel(3);
  struct Row {
    std::function<void()> write;
    // Starts with a space and ends with a newline. The space keeps job id 0 from matching the tail
    // of a longer number: " 0 A::" is not found in "80 A::".
    std::string expected;  // the line from the job id on
  };
  // The explicit int64_t and int32_t arguments select the overload. With int64_t{77} the value
  // lands in the job id column, while int32_t{9} in front of the level shows up as the tag {9}.
  // Each row formats another value, so a row cannot match an earlier row's line.
  const Row rows[] = {
      {[&] { ev.Debug("A::debug", "v=%d", 1); }, " 0 A::debug v=1\n"},
      {[&] { ev.DebugLvl("A::lvl", 2, "v=%s", "two"); }, " 0 A::lvl v=two\n"},
      {[&] { ev.DebugLvl("A::job", 2, int64_t{77}, "v=%d", 3); }, " 77 A::job v=3\n"},
      {[&] { ev.DebugLvl("A::tag", int32_t{9}, 1, int64_t{78}, "v=%d", 4); },
       " 78 {9} A::tag v=4\n"},
      {[&] { ev.DebugFLDJ("A::fldj", 120, 1, 79, "v=%d", 5); }, " 79 A::fldj:120 v=5\n"},
      {[&] { ev.DebugJob(1, "PFX1", 80, "v=%d", 6); }, " 80 PFX1 v=6\n"},
      {[&] { ev.DebugJob("PFX2", 81, "v=%d", 7); }, " 81 PFX2 v=7\n"},
      {[&] { ev.LogMessage(1, "A::msg", 33, 82, "PFX3", "v=%d", 8); }, " 82 A::msg:33 PFX3 v=8\n"},
      {[&] { ev.Error("A::err", "v=%d", 9); }, " 0 A::err v=9\n"},
      {[&] { ev.error("v=%d", 10); }, " 0 v=10\n"},
      {[&] { ev.debug("v=%d", 11); }, " 0 v=11\n"},
      {[&] { ev.debug(42, "v=%d", 12); }, " 0 v=12\n"},
      {[&] { ev.debugLvl(3, "v=%d", 13); }, " 0 v=13\n"},
      {[&] { ev.debugLvl(3, 83, "v=%d", 14); }, " 83 v=14\n"},
      {[&] { ev.traceIn("A::f", 7); }, " 0 Entering [A::f] Line [7]\n"},
      {[&] { ev.traceOut("A::f", 0); }, " 0 Exiting [A::f]\n"},
  };
  for (const Row& row : rows) {
    row.write();
    EXPECT_TRUE(Contains(DefaultLog(), row.expected)) << row.expected;
  }
  // The int of debug() is not a level: the line is written at level 0.
  ev.setDebugLevel(0);
  // Taken as a level, 99 would be above debug level 0 and the line would be dropped. Its presence
  // shows that the number has no part in the filtering.
  ev.debug(99, "not-a-level");
  EXPECT_TRUE(Contains(DefaultLog(), " not-a-level\n"));
  // logMessage writes a finished text whatever the level.
  ev.setDebugLevel(-1);
  // Debug level -1 drops even lines of level 0, so this text can reach the file only by going
  // round the level check.
  ev.logMessage("finished text as it stands");
  EXPECT_TRUE(Contains(DefaultLog(), "finished text as it stands\n"));
}

TEST_F(EvDebugLog, JobIdAndPrefixOfTheInstanceFillLinesThatCarryNone) {
  InitDefault();
  EvDebug ev;
  // Job id and prefix are defaults for lines that bring none. A line's own value wins, and the two
  // are filled in independently: a line with its own job id still gets the instance's prefix.
  ev.setJobId(42);
  ev.setPrefixMessage("[instance-prefix]");
  ev.Debug("J::f", "takes both");
  ev.DebugLvl("J::f", 0, int64_t{7}, "own job id");
  // Job id 0 counts as "none given", so this line is written with 42 although its prefix is its
  // own.
  ev.DebugJob(0, "[own-prefix]", 0, "own prefix");
  // An empty prefix removes the column along with its separator, so the expected line has a single
  // space between "J::f" and the text.
  ev.setPrefixMessage("");
  ev.Debug("J::f", "no prefix at all");
  const std::string log = DefaultLog();
  EXPECT_TRUE(Contains(log, " 42 J::f [instance-prefix] takes both\n")) << log;
  EXPECT_TRUE(Contains(log, " 7 J::f [instance-prefix] own job id\n")) << log;
  EXPECT_TRUE(Contains(log, " 42 [own-prefix] own prefix\n")) << log;
  EXPECT_TRUE(Contains(log, " 42 J::f no prefix at all\n")) << log;
}

TEST_F(EvDebugLog, LinesOfAnInstanceNeverInitialisedAreDropped) {
  // Made before the log exists and used again after InitDefault. A handle without an instance of
  // its own looks the default one up when it is used, so it reports itself initialised later
  // without being rebuilt.
  EvDebug early;
  early.Error("E::f", "written before the host initialised its log");
  EXPECT_FALSE(early.IsInitialized());
  EvDebugFileInstance own;
  // A handle bound to its own instance does not fall back to the default log. Its lines stay
  // dropped even once the default instance is initialised.
  EvDebug ownHandle(&own);
  ownHandle.Error("E::f", "own instance never initialised");
  EXPECT_FALSE(ownHandle.canILogDebugMsgs());
  // Writing a line must not initialise the instance as a side effect; the state is checked again
  // at the end, after the default log is up.
  EXPECT_EQ(EvDebugFileInstance::kNotInitialized, own.state.load());

  InitDefault();
  EXPECT_TRUE(early.IsInitialized());
  ownHandle.Error("E::f", "still not initialised");
  const std::string log = DefaultLog();
  EXPECT_FALSE(Contains(log, "before the host")) << log;
  EXPECT_FALSE(Contains(log, "never initialised")) << log;
  EXPECT_FALSE(Contains(log, "still not")) << log;
  EXPECT_EQ(EvDebugFileInstance::kNotInitialized, own.state.load());
}

TEST_F(EvDebugLog, ALineLongerThanAnyBufferIsCut) {
  InitDefault();
  // Three times the line limit, so the "|end" that follows in the format lies far behind any cut
  // and must be missing from the file.
  const std::string huge(CHxLogger::kMaxLineBytes * 3, 'x');
  EvDebug().Error("L::f", "%s|end", huge.c_str());
  // Shows that the cut line leaves the log usable and that the next line is written whole.
  EvDebug().Error("L::f", "after the long line");
  const std::string log = DefaultLog();
  EXPECT_FALSE(Contains(log, "|end"));
  EXPECT_TRUE(Contains(log, " after the long line\n"));
  // Checks each line of the file, whatever wrote it. getline strips the newline, so 1 is added
  // back before comparing with the limit, which includes it.
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) EXPECT_LE(line.size() + 1, CHxLogger::kMaxLineBytes);
}

// --- Refresh ----------------------------------------------------------------------

TEST_F(EvDebugLog, SettingsAreReReadOnlyAfterTheRefreshPeriod) {
  InitDefault();
  EvDebug ev;
  // Only the store changes here; the instance keeps level 1 until a line is logged after the
  // period. Initialisation was at second 0, so the line at 30 is still judged by level 1 and the
  // one at 31 triggers the re-read.
  SetSetting("zbd_DEBUGLEVEL", 5);
  ev.DebugLvl("R::f", 3, "same-period");
  Advance(30);  // not past the period yet
  ev.DebugLvl("R::f", 3, "at-the-period");
  Advance(1);
  // The refresh comes before the level check of the same line. This level-3 line therefore already
  // passes under the new level 5, though it would have been dropped under level 1.
  ev.DebugLvl("R::f", 3, "after-the-period");
  // Lines later in the same period do not read the store.
  SetSetting("zbd_DEBUGLEVEL", 9);
  // Level 7 would pass if the 9 now in the store had been read. It is dropped because the refresh
  // at second 31 started a new period.
  ev.DebugLvl("R::f", 7, "still-level-5");
  EXPECT_EQ(5, ev.getDebugLevel());

  std::string log = DefaultLog();
  EXPECT_FALSE(Contains(log, "same-period"));
  EXPECT_FALSE(Contains(log, "at-the-period"));
  // The position is kept so that the next check can prove the order: the note about the change
  // precedes the line that caused the refresh.
  const size_t change = log.find(" EvDebug::refreshDebugLevel Changing Debug level from 1 to 5\n");
  ASSERT_NE(std::string::npos, change) << log;
  EXPECT_GT(log.find(" after-the-period\n"), change);
  EXPECT_FALSE(Contains(log, "still-level-5"));

  // 0 and a deleted value both return to the table's default level.
  struct Row {
    std::function<void()> change;
    const char* label;
  };
  const Row rows[] = {{[] { SetSetting("zbd_DEBUGLEVEL", 0); }, "zero"},
                      {[] { DeleteSetting("zbd_DEBUGLEVEL"); }, "deleted"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Each row first raises the level to 4, so that a return to 1 is a visible change and not just
    // the level left over from the row before.
    SetSetting("zbd_DEBUGLEVEL", 4);
    Advance(31);
    // Changing the store and moving the clock do nothing by themselves. It takes a logged line to
    // run the refresh, here and for "lower" below.
    ev.debug("raise");
    ASSERT_EQ(4, ev.getDebugLevel());
    row.change();
    Advance(31);
    ev.debug("lower");
    EXPECT_EQ(1, ev.getDebugLevel());
  }
  log = DefaultLog();
  EXPECT_TRUE(Contains(log, "Changing Debug level from 4 to 1\n")) << log;
}

TEST_F(EvDebugLog, RefreshAlsoAppliesSizeAndBackups) {
  InitDefault();
  EvDebug ev;
  // The pointer is fetched once and used across both refreshes, so the checks also show that new
  // limits are applied to the existing logger and need no new one.
  CHxLogger* logger = ev.RefreshInstance()->logger.load();
  ASSERT_NE(nullptr, logger);
  EXPECT_EQ(5u, logger->GetLogFileSize());
  EXPECT_EQ(2, logger->GetMaxVersions());
  SetSetting("zbd_DEBUGLEVEL", 7);  // so that the level-7 change lines show
  SetSetting("zbd_MAXLOGFILESIZE", 20);
  SetSetting("zbd_MAXLOGFILEBACKUPS", 9);
  Advance(31);
  // One line picks up all three settings. The size and backup notes are of level 7, so the new
  // debug level has to be in force before they are written; with level 1 they would be dropped.
  ev.debug("trigger");
  EXPECT_EQ(20u, logger->GetLogFileSize());
  EXPECT_EQ(9, logger->GetMaxVersions());
  const std::string log = DefaultLog();
  EXPECT_TRUE(
      Contains(log, " EvDebug::refreshLogFileSize Changing log file size from 5 MB to 20 MB\n"))
      << log;
  // The expected text has a blank before the newline, unlike the size note above it.
  EXPECT_TRUE(Contains(log, " EvDebug::refreshMaxVersion Changing log file count from 2 to 9 \n"))
      << log;
  // Removed again: the table row's defaults.
  DeleteSetting("zbd_MAXLOGFILESIZE");
  DeleteSetting("zbd_MAXLOGFILEBACKUPS");
  Advance(31);
  ev.debug("trigger again");
  EXPECT_EQ(5u, logger->GetLogFileSize());
  EXPECT_EQ(2, logger->GetMaxVersions());
}

// Runs `fn` in a fresh process (the test binary started again for this test
// alone), since the refresh period and the off list are set once per process.
void InFreshProcess(const std::function<int()>& fn) {
  // In this style the child runs the test again from the start, SetUp included, up to the
  // statement below. The parent never runs `fn`, so its effects stay out of later tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The value returned by `fn` becomes the exit code. 0 passes; the tests return a different
  // number at each failing step, so the reported code tells which one failed.
  EXPECT_EXIT(std::exit(fn()), testing::ExitedWithCode(0), "");
}

TEST_F(EvDebugLog, RefreshPeriodIsFixedByTheFirstInitialisation) {
  InFreshProcess([&] {
    // Has to be in the store before initialize, which fixes the period. With 5 seconds, the line
    // at second 5 is not past the period and the one at second 6 is, so the level changes from 1
    // to 3 only then.
    SetSetting("zbd_DEBUG_REFRESH_TIME", 5);
    if (!EvDebug().initialize(EvDebug::getLogId("zbd"), 0, false, "")) return 2;
    SetSetting("zbd_DEBUGLEVEL", 3);
    EvDebug ev;
    Advance(5);
    ev.debug("at five");
    if (ev.getDebugLevel() != 1) return 3;
    Advance(1);
    ev.debug("at six");
    return ev.getDebugLevel() == 3 ? 0 : 4;
  });
}

// --- Off switches -------------------------------------------------------------------

TEST_F(EvDebugLog, AllLogsSwitchIsReadAtInitialisationOnly) {
  InFreshProcess([&] {
    // Set before initialising, because that is when the switch is read. Initialisation still
    // succeeds with it on; what changes is that later lines are dropped.
    SetSetting("ALL_TurnOffLogging", 1);
    if (!EvDebug().initialize(EvDebug::getLogId("zbd"), 0, false, "")) return 2;
    EvDebug ev;
    ev.Error("S::f", "error while all logs are off");
    // The refresh does not read the switch.
    DeleteSetting("ALL_TurnOffLogging");
    // Moves past the period so that the next line does refresh. It must still be dropped although
    // the value is gone from the store.
    Advance(31);
    ev.Error("S::f", "still off after a refresh");
    std::string log = DefaultLog();
    // This notice is in the file even though the switch is on, so the log explains its own
    // silence.
    if (!Contains(log,
                  " EvDebug::refreshLoggingSwitch Disable all logging switch is enabled. "
                  "Hence not logging\n"))
      return 3;
    if (Contains(log, "while all logs are off") || Contains(log, "still off")) return 4;
    // A later initialisation that reads the switch as missing turns logging on.
    EvDebugFileInstance other;
    // The switch is shared by the whole process. Initialising an unrelated instance for "zbcl"
    // reads it again, and that brings back lines of the default "zbd" log too.
    if (!EvDebug(&other).initialize(&other, EvDebug::getLogId("zbcl"), 0, false, "")) return 5;
    ev.Error("S::f", "on again");
    return Contains(DefaultLog(), " S::f on again\n") ? 0 : 6;
  });
}

TEST_F(EvDebugLog, ModuleSwitchIsReadAtInitialisationOnly) {
  InFreshProcess([&] {
    // The setting carries the log's name, so it silences "zbd" and leaves "zbcl", initialised in
    // the same process, writing.
    SetSetting("zbd_TurnOffLogging", 1);
    if (!EvDebug().initialize(EvDebug::getLogId("zbd"), 0, false, "")) return 2;
    EvDebugFileInstance other;
    EvDebug otherHandle(&other);
    if (!otherHandle.initialize(&other, EvDebug::getLogId("zbcl"), 0, false, "")) return 3;
    EvDebug().Error("S::f", "module off");
    otherHandle.Error("S::f", "other module on");
    DeleteSetting("zbd_TurnOffLogging");
    Advance(31);
    EvDebug().Error("S::f", "module still off");
    const std::string log = DefaultLog();
    if (!Contains(log,
                  " EvDebug::refreshLoggingSwitch Disable module logging switch is enabled. "
                  "Hence not logging\n"))
      return 4;
    if (Contains(log, "module off") || Contains(log, "module still off")) return 5;
    if (!Contains(ReadFile(logs_ + "/zbcl.log"), " S::f other module on\n")) return 6;
    // Compares the whole list, so it fails both when "zbd" is missing and when "zbcl" was added or
    // "zbd" entered twice.
    if (EvDebug::LogList != std::vector<std::string>{"zbd"}) return 7;
    return 0;
  });
}

// --- Log names and the table --------------------------------------------------------

TEST(EvDebugLogTable, EveryRowFollowsTheIdRule) {
  size_t rows = 0;
  const ZBLogFileInfo* table = getLogFileInfoTable(&rows);
  // Guards against an empty or truncated table, for which the loop below would pass without
  // checking much.
  ASSERT_GT(rows, 20u);
  std::set<uint32_t> ids;
  std::set<std::string> names;
  for (size_t i = 0; i < rows; ++i) {
    const ZBLogFileInfo& row = table[i];
    SCOPED_TRACE(row.name);
    const std::string upper = FXString::ToUpper(row.name);
    // The id is the CRC-32 of the upper-cased name with bit 31 cleared, so it fits a positive
    // 32-bit signed number. A new row whose id was not worked out this way fails here.
    EXPECT_EQ(CHxCRC32::Compute(upper) & 0x7FFFFFFFu, row.id);
    EXPECT_GE(upper.size(), 2u);
    EXPECT_LE(upper.size(), 33u);
    EXPECT_EQ(std::string::npos, upper.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_"));
    EXPECT_EQ(0u, row.reserved);
    // insert() reports false for a value already present. Ids are checked apart from names because
    // two different names can share a CRC, above all with one bit dropped.
    EXPECT_TRUE(ids.insert(row.id).second);
    EXPECT_TRUE(names.insert(upper).second);
    const ZBLogFileInfo* found = nullptr;
    ASSERT_TRUE(getLogFileInfoById(row.id, &found));
    // Compares addresses, not contents: the lookup has to return the table's own row, not a copy
    // or the fallback row.
    EXPECT_EQ(&row, found);
    // Lower-casing the key shows that the lookup ignores case, whatever spelling the table uses.
    ASSERT_TRUE(getLogFileInfoByName(FXString::ToLower(row.name).c_str(), &found));
    EXPECT_EQ(&row, found);
  }
}

TEST(EvDebugLogTable, LogIdsOfNamedLogs) {
  struct Row {
    const char* name;
    uint32_t id;
  };
  const Row rows[] = {
      // zlib's CRC-32 of the upper-cased name, bit 31 cleared, worked out apart
      // from the library.
      {"PerformanceMetrics", 0x3C66D612u},
      {"abc", 0x23830348u},
      {"ABC", 0x23830348u},
      {"zbd", 0x2D94DA7Au},
      {"ZBCL", 0x52D47809u},
      {"EvMgrS", 0x3F40242Au},
  };
  for (const Row& row : rows) {
    std::string err;
    uint32_t id = 0;
    // getLogId leaves a system-log note for a name the table lacks. The capture takes up such
    // notes while the id comes out through the reference.
    err = zbtest::CaptureEventLog([&] { id = EvDebug::getLogId(row.name); });
    EXPECT_EQ(row.id, id) << row.name;
  }
  // A null name gives all 31 usable bits set, the largest value the id mask allows.
  EXPECT_EQ(0x7FFFFFFFu, EvDebug::getLogId(nullptr));
}

TEST(EvDebugLogTable, UnknownNamesAndIds) {
  zbtest::TestEnv env;
  // getLogId still gives the id, and leaves one system-log note.
  uint32_t id = 0;
  const std::string err =
      zbtest::CaptureEventLog([&] { id = EvDebug::getLogId("NoSuchLogAnywhere"); });
  EXPECT_EQ(0x00166087u, id);  // zlib's CRC-32 of "NOSUCHLOGANYWHERE", bit 31 cleared
  // The newline count proves there is exactly one note, which a search for the text alone would
  // not show.
  EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
  EXPECT_TRUE(Contains(err,
                       "NoSuchLogAnywhere:This log file is not found in the internal list. "
                       "Please add to the Build system.\n"))
      << err;
  EXPECT_EQ("", zbtest::CaptureEventLog([] { EvDebug::getLogId(nullptr); }));

  std::string name = "untouched";
  // The lookup fails with an error object and leaves the output string as it was, so a caller has
  // to test the error and not look for an empty name.
  const CHxError error = EvDebug::GetLogName(id, "", name);
  EXPECT_TRUE(FXErrorUtil::IsWin32(error, 774));
  EXPECT_TRUE(
      Contains(error.AsString(), "Couldn't find the log name for id:[" + std::to_string(id) + "]"))
      << error.AsString();
  EXPECT_EQ("untouched", name);

  const ZBLogFileInfo* row = nullptr;
  // A miss still points `row` at a fallback row with an empty name and usable limits. Callers must
  // therefore go by the return value; a non-null pointer does not mean the id was found.
  EXPECT_FALSE(getLogFileInfoById(id, &row));
  ASSERT_NE(nullptr, row);
  EXPECT_STREQ("", row->name);
  EXPECT_EQ(0u, row->id);
  EXPECT_EQ(1u, row->level);
  EXPECT_EQ(1u, row->size);
  EXPECT_EQ(5u, row->backups);
  EXPECT_FALSE(getLogFileInfoById(id, nullptr));
  EXPECT_FALSE(getLogFileInfoByName("NoSuchLogAnywhere", &row));
  // "zbd" is in the table, yet the result is false: without an output pointer the lookup fails
  // even for a known name.
  EXPECT_FALSE(getLogFileInfoByName("zbd", nullptr));

  // Initialising with an unknown id fails and says why in the system log.
  bool ok = true;
  const std::string why =
      zbtest::CaptureEventLog([&] { ok = EvDebug().initialize(id, 0, false, ""); });
  EXPECT_FALSE(ok);
  EXPECT_TRUE(Contains(why, "Couldn't find the log name for id:[" + std::to_string(id) + "]"))
      << why;
}

TEST(EvDebugLogTable, NamesAndModuleNames) {
  std::string name;
  EXPECT_FALSE(EvDebug::GetLogName(EvDebug::getLogId("ZBD"), "", name).IsError());
  EXPECT_EQ("zbd", name);
  // The second argument is a suffix, joined to the table's name by a dash. An empty one, as above,
  // adds no dash.
  EXPECT_FALSE(EvDebug::GetLogName(EvDebug::getLogId("zbd"), "2", name).IsError());
  EXPECT_EQ("zbd-2", name);

  struct Row {
    const char* name;
    const char* log;
  };
  // After a leading "cl_" one piece is skipped as the client, and the next piece up to an
  // underscore is the module: "cl_a_b_L" gives "b", and "cl__zbd" has an empty client. Without a
  // second underscore, as in "cl_c1", or with "CL_" in capitals, the name comes back unchanged.
  const Row rows[] = {
      {"cl_c1_L", "L"}, {"cl_c1_L_Job5", "L"}, {"cl_c1", "cl_c1"},
      {"L_x", "L_x"},   {"cl_a_b_L", "b"},     {"zbd", "zbd"},
      {"cl_", "cl_"},   {"cl__zbd", "zbd"},    {"CL_c1_L", "CL_c1_L"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.log, getModuleNameFromLogName(row.name)) << row.name;

  const ZBLogFileInfo* row = nullptr;
  // The name lookup reduces its key to the module name first and then ignores case, so a client
  // prefix, a job ending and other capitals all lead to the same row.
  for (const char* key : {"cl_c1_zbd", "cl_c1_ZBD", "cl_c1_Zbd_Job7", "ZBD"}) {
    ASSERT_TRUE(getLogFileInfoByName(key, &row)) << key;
    EXPECT_STREQ("zbd", row->name);
  }
}

// --- Initialisation -----------------------------------------------------------------

TEST_F(EvDebugLog, InitialisationIsDoneOnce) {
  EvDebugFileInstance instance;
  EvDebug ev(&instance);
  ASSERT_TRUE(ev.initialize(EvDebug::getLogId("zbd"), 0, logs_.c_str(), false, ""));
  CHxLogger* logger = instance.logger.load();
  ASSERT_NE(nullptr, logger);
  EXPECT_EQ(EvDebugFileInstance::kInitialized, instance.state.load());
  EXPECT_EQ("zbd", instance.moduleName);
  // The logger itself lets every level through. Filtering is done with the instance's debugLevel,
  // which is why instances with different levels can share a logger.
  EXPECT_EQ(CHxLogger::kLevelNoFilter, logger->GetDebugLevel());
  // A second call changes nothing, whatever its arguments.
  EXPECT_TRUE(
      ev.initialize(EvDebug::getLogId("zbcl"), 5, env_.Path("elsewhere").c_str(), false, "x"));
  EXPECT_EQ(logger, instance.logger.load());
  EXPECT_EQ("zbd", instance.moduleName);
  EXPECT_EQ(0, instance.jobId.load());
  EXPECT_FALSE(fs::exists(env_.Path("elsewhere")));
  // The note is accepted as missing when the instance's level is below 2. With the default level 1
  // it is that second half which holds.
  const std::string log = ReadFile(logs_ + "/zbd.log");
  EXPECT_TRUE(Contains(log, " EvDebug::initialize FastLoopBack is disabled.\n") ||
              instance.debugLevel.load() < 2);
}

TEST_F(EvDebugLog, InitialisationAppliesTheSettings) {
  struct Row {
    const char* label;
    std::function<void()> setup;
    const char* log;
    int64_t jobId;
    const char* suffix;
    std::string file;  // the log file, relative to logs_
    // In megabytes, as the logger reports it; `retain` below is in seconds, so 3 days in the store
    // become 3 * 86400 = 259200.
    uint64_t size;
    int32_t backups;
    int64_t retain;
    uint32_t mode;
    int32_t level;
  };
  // The less obvious rows: a size of 0 falls back to the table's 5 and does not mean "no limit", a
  // negative job id is kept but not put in the file name, and mode 2 becomes 1 for "zbd" while
  // "EvMgrS" keeps it.
  const Row rows[] = {
      {"defaults of the row", [] {}, "zbd", 0, "", "zbd.log", 5, 2, 0, 0, 1},
      {"table row of the metrics", [] {}, "PerformanceMetrics", 0, "", "PerformanceMetrics.log", 10,
       2, 0, 0, 1},
      {"values set",
       [] {
         SetSetting("zbd_MAXLOGFILESIZE", 12);
         SetSetting("zbd_MAXLOGFILEBACKUPS", 4);
         SetSetting("zbd_RetainLogsInDays", 3);
         SetSetting("zbd_DEBUGLEVEL", 6);
       },
       "zbd", 0, "", "zbd.log", 12, 4, 3 * 86400, 0, 6},
      {"zero size is not set", [] { SetSetting("zbd_MAXLOGFILESIZE", 0); }, "zbd", 0, "", "zbd.log",
       5, 2, 0, 0, 1},
      {"job appended", [] { SetSetting("zbd_AppendJob", 1); }, "zbd", 42, "", "zbd_Job42.log", 5, 2,
       0, 0, 1},
      {"no job to append", [] { SetSetting("zbd_AppendJob", 1); }, "zbd", -3, "", "zbd.log", 5, 2,
       0, 0, 1},
      {"suffix", [] {}, "zbd", 0, "S", "zbd-S.log", 5, 2, 0, 0, 1},
      {"mode 2 of zbd is 1", [] { SetSetting("zbd_LoggingMode", 2); }, "zbd", 0, "", "zbd.log", 5,
       2, 0, 1, 1},
      {"mode 2 of another log", [] { SetSetting("EvMgrS_LoggingMode", 2); }, "EvMgrS", 0, "",
       "EvMgrS.log", 5, 2, 0, 2, 1},
      {"mode 3 is ignored", [] { SetSetting("zbd_LoggingMode", 3); }, "zbd", 0, "", "zbd.log", 5, 2,
       0, 0, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Each row needs an environment of its own: the rows after "values set" expect the defaults
    // again, so its settings must not reach them. That is also why the folder value is written
    // anew for each row.
    zbtest::TestEnv env;
    ASSERT_EQ(1, ZBPlatformInfo(0, 0).setString("EventManager", "dEVLOGDIR", env.dir().c_str()));
    // Runs before initialize, since size, backups, retention, mode and level are all checked
    // without a refresh in between.
    row.setup();
    EvDebugFileInstance instance;
    EvDebug ev(&instance);
    ASSERT_TRUE(ev.initialize(&instance, EvDebug::getLogId(row.log), row.jobId, false, row.suffix));
    CHxLogger* logger = instance.logger.load();
    ASSERT_NE(nullptr, logger);
    ev.Error("I::f", "first line");
    EXPECT_TRUE(Contains(ReadFile(env.Path(row.file)), " I::f first line\n"));
    EXPECT_EQ(row.size, logger->GetLogFileSize());
    EXPECT_EQ(row.backups, logger->GetMaxVersions());
    EXPECT_EQ(row.retain, logger->GetRetainLogsTill());
    EXPECT_EQ(row.mode, logger->GetLoggingMode());
    EXPECT_EQ(row.level, instance.debugLevel.load());
    EXPECT_EQ(row.jobId, instance.jobId.load());
    // Detaches the local instance and closes the row's log while both the instance and the row's
    // environment still exist.
    EvDebug::CleanupFileHandleList();
  }
}

TEST_F(EvDebugLog, ClientPrefixOfTheModuleName) {
  struct Row {
    uint32_t value;      // "PrefixLogFileNameWithClientName"; 0: not set
    const char* pseudo;  // pseudo-client name
    const char* client;  // client name
    const char* suffix;
    const char* module;
  };
  // Value 1 accepts only the pseudo-client name: without one there is no prefix, even if a client
  // name is set. Value 2 prefers the pseudo-client name and falls back to the client name. A
  // suffix is added after the prefix has been put in front.
  const Row rows[] = {
      {0, "c1", "cc", "", "zbd"},          {1, "c1", "cc", "", "cl_c1_zbd"},
      {1, nullptr, "cc", "", "zbd"},       {2, nullptr, "cc", "", "cl_cc_zbd"},
      {2, "c1", "cc", "", "cl_c1_zbd"},    {1, "c1", nullptr, "S", "cl_c1_zbd-S"},
      {0, nullptr, nullptr, "S", "zbd-S"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.module);
    zbtest::TestEnv env;
    ASSERT_EQ(1, ZBPlatformInfo(0, 0).setString("EventManager", "dEVLOGDIR", env.dir().c_str()));
    // For 0 nothing is written, so that the row tests a missing value and not a stored zero.
    if (row.value != 0) SetSetting("PrefixLogFileNameWithClientName", row.value);
    // Both names are set in each row, null included, to replace those of the row before. The last
    // row sets both to null, so no client name is left for later tests.
    ZBPI_Focus::setFocusPseudoClientName(row.pseudo);
    ZBPI_Focus::setFocusClientName(row.client);
    EvDebugFileInstance instance;
    EvDebug ev(&instance);
    ASSERT_TRUE(ev.initialize(&instance, EvDebug::getLogId("zbd"), 0, false, row.suffix));
    EXPECT_EQ(row.module, instance.moduleName);
    // No line is written in this test, so the file may not exist yet. The path held by the logger
    // is accepted in its place.
    EXPECT_TRUE(fs::exists(env.Path(std::string(row.module) + ".log")) ||
                instance.logger.load()->GetLogFilePath() ==
                    env.Path(std::string(row.module) + ".log"));
    EvDebug::CleanupFileHandleList();
  }
}

TEST_F(EvDebugLog, FolderArgumentComesBeforeTheSetting) {
  // SetUp has already stored logs_ as the folder value, so the two choices compete. The last check
  // makes sure that the setting's folder gets no file as well.
  const std::string given = env_.Path("given");
  EvDebug ev;
  ASSERT_TRUE(ev.initialize(EvDebug::getLogId("zbd"), 0, given.c_str(), false, ""));
  ev.Error("F::f", "into the given folder");
  EXPECT_TRUE(Contains(ReadFile(given + "/zbd.log"), "into the given folder"));
  EXPECT_FALSE(fs::exists(logs_ + "/zbd.log"));
}

// --- Fallback folder ----------------------------------------------------------------

TEST_F(EvDebugLog, FallbackFolderWithoutAFolderValue) {
  // Removes the value stored by SetUp; otherwise logs_ would be returned and the machine folder
  // would never come into play.
  DeleteSetting("dEVLOGDIR");
  EvDebug ev;
  const std::string machine = env_.Path("machine/Instance001");
  EXPECT_EQ(machine, ev.getTempLogFilePath());
  struct stat st {};
  // lstat does not follow links, so a link to a directory would fail the S_ISDIR check. That the
  // call succeeds also shows that asking for the path created the folder.
  ASSERT_EQ(0, lstat(machine.c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The folder belongs to the user that made it, so this test has to run as root.
  EXPECT_EQ(0u, st.st_uid);
  EXPECT_EQ(0u, st.st_mode & S_IWOTH);

  // Initialising without a folder argument or value takes the same fallback that
  // getTempLogFilePath reported.
  InitDefault();
  ev.Error("F::f", "into the machine folder");
  EXPECT_TRUE(Contains(ReadFile(machine + "/zbd.log"), "into the machine folder"));
  // The folder value, when set, is the fallback's first choice.
  ASSERT_EQ(1, ZBPlatformInfo(0, 0).setString("EventManager", "dEVLOGDIR", logs_.c_str()));
  EXPECT_EQ(logs_, ev.getTempLogFilePath());
}

TEST_F(EvDebugLog, MachineFolderThatOthersCouldChangeIsNotTaken) {
  DeleteSetting("dEVLOGDIR");
  // Points the private fallback into the test's own directory, so the real home is not touched.
  // With the runtime folder empty, the choice falls to the cache below HOME.
  env_.SetEnv("HOME", env_.Path("roothome"));
  env_.SetEnv("XDG_RUNTIME_DIR", "");
  fs::create_directories(env_.Path("roothome"));
  const std::string privateFolder = env_.Path("roothome/.cache/solmira/log");
  struct Row {
    const char* label;
    std::function<void(const std::string&)> spoil;  // given the machine root
  };
  // Each row breaks a single condition and leaves the rest in order, so a refusal can be put down
  // to that condition. The folders are made beforehand because a root created by the library
  // itself would have the right owner and mode.
  const Row rows[] = {
      {"others may write the root",
       [](const std::string& root) {
         fs::create_directories(root);
         // chmod sets the mode exactly, whereas the mode of a newly made directory is cut by the
         // umask.
         ASSERT_EQ(0, chmod(root.c_str(), 0777));
       }},
      {"the focus folder is a link",
       [&](const std::string& root) {
         fs::create_directories(root);
         fs::create_directories(env_.Path("target"));
         fs::create_symlink(env_.Path("target"), root + "/Instance001");
       }},
      {"the root is owned by another user",
       [](const std::string& root) {
         fs::create_directories(root);
         ASSERT_EQ(0, chown(root.c_str(), 65534, 65534));
       }},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // A new root for each row keeps the damage done by one row from causing the refusal in the
    // next.
    const std::string root = env_.Path("machine" + std::to_string(n++));
    env_.SetEnv("SOLMIRA_LOG_ROOT", root);
    row.spoil(root);
    EXPECT_EQ(privateFolder, EvDebug().getTempLogFilePath());
    fs::remove_all(env_.Path("target"));
  }
  struct stat st {};
  ASSERT_EQ(0, lstat(privateFolder.c_str(), &st));
  // Compares the full permission bits, so any access for group or others fails the check.
  EXPECT_EQ(0700u, st.st_mode & 0777);
}

// A child at uid 65534 (nobody), which root's folders refuse.
class EvDebugUnprivileged : public EvDebugLog {
 protected:
  void SetUp() override {
    // The base set-up comes first, because the folder made there is the one whose mode is opened
    // below.
    EvDebugLog::SetUp();
    // The child must reach the store and its own folders.
    ASSERT_EQ(0, chmod(env_.dir().c_str(), 0755));
    home_ = env_.Path("nobodyhome");
    fs::create_directories(home_);
    ASSERT_EQ(0, chown(home_.c_str(), 65534, 65534));
    rootOnly_ = env_.Path("rootonly");
    fs::create_directories(rootOnly_);
    // Other users may enter and list this folder but not write to it, so a failure in the child
    // comes from the missing write permission and not from an unreachable path.
    ASSERT_EQ(0, chmod(rootOnly_.c_str(), 0755));
  }
  // The group ids go first: once the user id has changed, the process may no longer set them.
  // Real, effective and saved ids are all replaced, so there is no way back, which is why this
  // runs only in a child.
  static bool DropPrivileges() {
    return setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0;
  }
  std::string home_;
  std::string rootOnly_;
};

TEST_F(EvDebugUnprivileged, UnwritableFolderFailsInitialisation) {
  ASSERT_EQ(1, ZBPlatformInfo(0, 0).setString("EventManager", "dEVLOGDIR", rootOnly_.c_str()));
  // The child reports through its exit code, with 0 for success and another number for each
  // failing step. Its changed user id ends with it and the test process stays root.
  const int rc = zbtest::RunInChild([&] {
    if (!DropPrivileges()) return 2;
    if (EvDebug::canUserWriteToPath(rootOnly_.c_str())) return 3;
    EvDebug ev;
    // Root's folder is trusted, but this user cannot write there: nothing
    // would ever be written, so the caller hears of it.
    if (ev.initialize(EvDebug::getLogId("zbd"), 0, false, "")) return 4;
    // After the failed initialisation the handle must still accept lines and drop them. The checks
    // that follow show that no file appeared and that no line initialised the log behind the
    // caller's back.
    for (int i = 0; i < 100; ++i) ev.Error("U::f", "line %d", i);
    if (fs::exists(rootOnly_ + "/zbd.log")) return 5;
    return ev.IsInitialized() ? 6 : 0;
  });
  EXPECT_EQ(0, rc);
}

TEST_F(EvDebugUnprivileged, FallbackIsAPrivateFolderOfTheUser) {
  DeleteSetting("dEVLOGDIR");
  env_.SetEnv("SOLMIRA_LOG_ROOT", rootOnly_);  // root's, not writable by nobody
  struct Row {
    const char* label;
    // Needs root, since it hands folders to uid 65534. Environment changes end with the child, but
    // the folders it makes stay on disk for later rows and for the check after the loop.
    std::function<void()> setup;  // in the child, before dropping privileges
    std::string expected;
  };
  const std::string runtime = env_.Path("runtime");
  // The runtime folder is the first choice if it belongs to the user, then the cache below HOME.
  // An empty expected path means that no fallback is found, as with no home or with a link on the
  // way.
  const Row rows[] = {
      {"home cache",
       [&] {
         unsetenv("XDG_RUNTIME_DIR");
         setenv("HOME", home_.c_str(), 1);
       },
       home_ + "/.cache/solmira/log"},
      {"runtime folder",
       [&] {
         // Made over to the user with mode 0700, so this folder qualifies and is chosen before any
         // home cache.
         fs::create_directories(runtime);
         chown(runtime.c_str(), 65534, 65534);
         chmod(runtime.c_str(), 0700);
         setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
       },
       runtime + "/solmira/log"},
      {"runtime folder of someone else",
       [&] {
         fs::create_directories(env_.Path("rootruntime"));
         chmod(env_.Path("rootruntime").c_str(), 0700);
         setenv("XDG_RUNTIME_DIR", env_.Path("rootruntime").c_str(), 1);
         setenv("HOME", home_.c_str(), 1);
       },
       home_ + "/.cache/solmira/log"},
      {"a link in the cache path",
       [&] {
         unsetenv("XDG_RUNTIME_DIR");
         const std::string linked = env_.Path("linkhome");
         fs::create_directories(linked + "/.cache");
         fs::create_directories(env_.Path("victim"));
         // The link's target belongs to the user and would be writable. The refusal can therefore
         // only be due to the link itself.
         chown(env_.Path("victim").c_str(), 65534, 65534);
         fs::create_symlink(env_.Path("victim"), linked + "/.cache/solmira");
         chown(linked.c_str(), 65534, 65534);
         // lchown works on the named entry itself. For the link two lines on, chown would follow
         // it and change the target's owner instead.
         lchown((linked + "/.cache").c_str(), 65534, 65534);
         lchown((linked + "/.cache/solmira").c_str(), 65534, 65534);
         setenv("HOME", linked.c_str(), 1);
       },
       ""},
      {"no home",
       [&] {
         unsetenv("XDG_RUNTIME_DIR");
         unsetenv("HOME");
       },
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string expected = row.expected;
    const int rc = zbtest::RunInChild([&] {
      row.setup();
      if (!DropPrivileges()) return 2;
      const std::string folder = EvDebug().getTempLogFilePath();
      if (folder != expected) {
        // The exit code can only say that the path differs, so the path itself goes to stderr.
        std::fprintf(stderr, "got [%s]\n", folder.c_str());
        return 3;
      }
      // Rows that expect no folder are done here; the remaining checks need an existing directory.
      if (expected.empty()) return 0;
      struct stat st {};
      if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 4;
      if ((st.st_mode & 0777) != 0700 || st.st_uid != 65534) return 5;
      EvDebug ev;
      // No folder is given and no folder value is stored, so initialisation has to find the same
      // private folder by itself.
      if (!ev.initialize(EvDebug::getLogId("zbd"), 0, false, "")) return 6;
      ev.Error("P::f", "private line");
      return Contains(ReadFile(folder + "/zbd.log"), " P::f private line\n") ? 0 : 7;
    });
    EXPECT_EQ(0, rc);
  }
  // Looks from the parent at the folder the child made: nothing was created through the link, not
  // even before the path was refused.
  EXPECT_TRUE(fs::is_empty(env_.Path("victim")));
}

// --- Loggers shared between instances -------------------------------------------------

TEST_F(EvDebugLog, InstancesWritingOneFileShareOneLogger) {
  InitDefault();
  EvDebugFileInstance second;
  EvDebug secondHandle(&second);
  SetSetting("zbd_DEBUGLEVEL", 4);  // read by the first instance's refresh only
  ASSERT_TRUE(secondHandle.initialize(&second, EvDebug::getLogId("zbd"), 0, false, ""));
  // The handle has no instance of its own, so this returns the default instance and its logger can
  // be compared with the second one's.
  EvDebugFileInstance* first = EvDebug().RefreshInstance();
  EXPECT_EQ(first->logger.load(), second.logger.load());
  // The sharer keeps its initial levels until its first line refreshes them.
  EXPECT_EQ(1, second.debugLevel.load());
  // A last refresh of 0 lies far more than a period back, so the first line refreshes at once
  // without the clock being moved.
  EXPECT_EQ(0, second.lastRefresh.load());
  // Level 3 is above the initial 1, so the line would be dropped without the refresh. It passes
  // because the stored 4 is read before the level is checked.
  secondHandle.DebugLvl("S::f", 3, "refreshed at the first line");
  EXPECT_EQ(4, second.debugLevel.load());
  EXPECT_TRUE(Contains(DefaultLog(), " S::f refreshed at the first line\n"));

  // A third instance with another name gets a logger of its own.
  EvDebugFileInstance third;
  ASSERT_TRUE(EvDebug(&third).initialize(&third, EvDebug::getLogId("zbcl"), 0, false, ""));
  EXPECT_NE(first->logger.load(), third.logger.load());
}

TEST_F(EvDebugLog, CleanupLeavesNoInstanceOnADeletedLogger) {
  InitDefault();
  EvDebugFileInstance sharer;
  EvDebug sharerHandle(&sharer);
  ASSERT_TRUE(sharerHandle.initialize(&sharer, EvDebug::getLogId("zbd"), 0, false, ""));
  // Kept to compare addresses later: it tells whether an instance is on the same logger or on a
  // new one.
  CHxLogger* shared = sharer.logger.load();

  // The default instance goes; the sharer keeps writing through the logger.
  EvDebug::CleanupDefaultFileHandle();
  EvDebug ev;
  EXPECT_FALSE(ev.IsInitialized());
  EXPECT_EQ(nullptr, ev.RefreshInstance()->logger.load());
  EXPECT_EQ(shared, sharer.logger.load());
  sharerHandle.Error("C::f", "sharer after the default clean-up");
  EXPECT_TRUE(Contains(DefaultLog(), " C::f sharer after the default clean-up\n"));
  // Initialising the default instance again finds the same logger.
  InitDefault();
  EXPECT_EQ(shared, ev.RefreshInstance()->logger.load());

  // A copy of an attached instance is attached too; destroying it detaches it.
  {
    // Lives only to the end of this block, and its destructor must take it off the logger. If it
    // stayed registered, the clean-up below would write to an instance that no longer exists.
    EvDebugFileInstance copy(sharer);
    EXPECT_EQ(shared, copy.logger.load());
  }

  // The whole list goes: every instance is detached before its logger is deleted.
  EvDebug::CleanupFileHandleList();
  EXPECT_EQ(EvDebugFileInstance::kNotInitialized, sharer.state.load());
  EXPECT_EQ(nullptr, sharer.logger.load());
  EXPECT_FALSE(ev.IsInitialized());
  sharerHandle.Error("C::f", "dropped, never a deleted logger");
  ev.Error("C::f", "dropped too");
  // And both can be initialised again.
  ASSERT_TRUE(sharerHandle.initialize(&sharer, EvDebug::getLogId("zbd"), 0, false, ""));
  sharerHandle.Error("C::f", "sharer again");
  EXPECT_TRUE(Contains(DefaultLog(), " C::f sharer again\n"));
}

TEST_F(EvDebugLog, ForgottenLoggersStayUsable) {
  InitDefault();
  // Empties the list without detaching instances or deleting loggers, unlike
  // CleanupFileHandleList. The default instance therefore keeps its state and pointer.
  EvDebug::ResetFileHandleList();
  EvDebug ev;
  EXPECT_TRUE(ev.IsInitialized());
  ev.Error("R::f", "through a forgotten logger");
  EXPECT_TRUE(Contains(DefaultLog(), " R::f through a forgotten logger\n"));
  // A new instance of the same file no longer finds it and makes its own.
  EvDebugFileInstance other;
  ASSERT_TRUE(EvDebug(&other).initialize(&other, EvDebug::getLogId("zbd"), 0, false, ""));
  EXPECT_NE(ev.RefreshInstance()->logger.load(), other.logger.load());
}

// --- The bridge of the utility library's lines ----------------------------------------

TEST_F(EvDebugLog, UtilityLibraryLinesLandInTheDefaultLog) {
  InitDefault();
  // Loading yields a shared pointer of our own, so the writer stays alive for the calls below even
  // if the global one is replaced.
  std::shared_ptr<CLogWriterInterface> writer = g_ptrLogWriter.load();
  ASSERT_NE(nullptr, writer);
  // The arguments are level, function, line, job id, prefix and format. The line number 12 appears
  // joined to the function as "Hx::util:12", and a null prefix adds nothing.
  writer->Log(0, "Hx::util", 12, 0, nullptr, "utility line %d", 1);
  writer->Log(3, "Hx::util", 12, 0, nullptr, "utility line above the level");
  // The writer reports the default log's level, here the table default 1, which is why the level-3
  // line above is dropped.
  EXPECT_EQ(1, writer->GetDebugLevel());
  const std::string log = DefaultLog();
  EXPECT_TRUE(Contains(log, " Hx::util:12 utility line 1\n")) << log;
  EXPECT_FALSE(Contains(log, "above the level")) << log;
}

TEST_F(EvDebugLog, ProcessNameIsTheExecutables) {
  // A program started through a link or an interpreter has an argv[0] of
  // another name than its executable.
  const std::string executable = fs::read_symlink("/proc/self/exe").filename().string();
  // Saved because the variable belongs to the whole process. It is put back right after
  // initialising and before the checks, so a failed check cannot leave the false name behind.
  char* const invoked = program_invocation_short_name;
  program_invocation_short_name = const_cast<char*>("started-through-a-link");
  InitDefault();
  program_invocation_short_name = invoked;
  EXPECT_EQ(executable, EvDebug::c_processName);
  EvDebug().Error("P::f", "the header names the process");
  EXPECT_TRUE(Contains(DefaultLog(), "Process [" + executable + "]")) << DefaultLog();
}

TEST_F(EvDebugLog, IdentityTextsKeepTheirValueWhenAReadFails) {
  ZBPlatformInfo store(0, 0);
  ASSERT_EQ(1, store.setString("RoraZuzor", "sTSHOSTNAME", "ts-host"));
  ASSERT_EQ(1, store.setString("RoraZuzor", "sTSCLIENTNAME", "ts-client"));
  ASSERT_EQ(1, store.setString("Base", "sVERSION", "11.2"));
  InitDefault();
  EXPECT_EQ("ts-host", EvDebug::sTSHostName);
  // Needed between the two initialisations: on an instance that is already initialised, the second
  // call would return without reading the store.
  EvDebug::CleanupFileHandleList();
  store.deleteField("RoraZuzor", "sTSHOSTNAME");
  store.deleteField("RoraZuzor", "sTSCLIENTNAME");
  store.deleteField("Base", "sVERSION");
  InitDefault();
  // The texts are static members, so they outlive the clean-up. A value that can no longer be read
  // leaves the earlier text in place and does not blank it.
  EXPECT_EQ("ts-host", EvDebug::sTSHostName);
  EXPECT_EQ("ts-client", EvDebug::sTSClientName);
  EXPECT_EQ("11.2", EvDebug::sVersion);
  // A value that is there again replaces the kept one.
  ASSERT_EQ(1, store.setString("RoraZuzor", "sTSHOSTNAME", "ts-host-2"));
  EvDebug::CleanupFileHandleList();
  InitDefault();
  EXPECT_EQ("ts-host-2", EvDebug::sTSHostName);
}

TEST_F(EvDebugLog, MiscellaneousMembers) {
  EXPECT_FALSE(EvDebug::isNFS("/tmp"));
  EXPECT_FALSE(EvDebug::isNFS(nullptr));
  EXPECT_FALSE(EvDebug::canUserWriteToPath(nullptr));
  EXPECT_TRUE(EvDebug::canUserWriteToPath(logs_.c_str()));
  // Testing for write access must not leave its test file behind in the log folder.
  EXPECT_FALSE(fs::exists(logs_ + "/EvDebugTestFile.txt"));
  EvDebugFileInstance own;
  EXPECT_EQ(&own, EvDebug(&own).GetFileInstance());
  // A null instance stands for the default log. The accessor returns that null as it is and does
  // not look up the default instance, as RefreshInstance does.
  EXPECT_EQ(nullptr, EvDebug().GetFileInstance());
  EXPECT_EQ(nullptr, EvDebug(nullptr).GetFileInstance());
  // A service cannot give the default log a job id; its own instances can.
  ZBPI_Focus::setIsService(true);
  InitDefault();
  // Read and not assumed to be 0. Adding 5 makes sure that the attempted value differs, so an
  // accepted change would show.
  const int64_t before = EvDebug().getJobId();
  EvDebug().setJobId(before + 5);
  EXPECT_EQ(before, EvDebug().getJobId());
  // The instance's own job id can be set even though the process is marked as a service and `own`
  // was never initialised.
  EvDebug(&own).setJobId(6);
  EXPECT_EQ(6, own.jobId.load());
  // The service mark is state of the whole process, so it is cleared for the tests that run after
  // this one.
  ZBPI_Focus::setIsService(false);
}

}  // namespace
