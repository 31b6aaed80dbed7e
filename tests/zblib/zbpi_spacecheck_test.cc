// The maintenance service's settings over a real store: every number by its
// name and default, the per-client limits and their refused names, the task
// list, switches and timers, the timer tick and the validation interval.
#include "shared/zblib/zbpi_spacecheck.h"

#include <functional>
#include <list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/store_test.h"
#include "support/test_env.h"

namespace {

// Numbers and texts are written into a real store and read back through ZBPI_SpaceCheck, whose
// getters answer with a default when nothing usable is stored. The last error usually tells a
// default from a stored value: kValueMissing is -3 as an unsigned number, and 0 means the read
// succeeded. Stored values outlast the objects, so cases delete or overwrite what they stored, and
// a new object is built where an earlier error or kept value could answer instead.
constexpr uint32_t kValueMissing = static_cast<uint32_t>(-3);
constexpr const char* kSection = "HMachineMaint";

class SpaceCheckTest : public zbtest::StoreTest {
 protected:
  // An absent section fails with a different error than an absent value. One unrelated number
  // brings each of these three sections into being, and without it the kValueMissing checks would
  // not hold.
  void SetUp() override {
    // The sections exist: a missing value is what fails.
    SetNumber(kSection, "nUnrelated", 1);
    SetNumber("VeloAgent", "nUnrelated", 1);
    SetNumber("Zbd", "nUnrelated", 1);
  }
};

using SC = ZBPI_SpaceCheck;

struct Row {
  const char* section;
  const char* name;
  uint32_t missing;
  std::function<uint32_t(SC&)> get;
};

// The getter's name is pasted in as text, so the lambda captures nothing. The section is fixed to
// kSection; rows for other sections, or whose getter takes an argument, are written out in full at
// the end of the table.
#define ROW(name, missing, member)                            \
  {                                                           \
    kSection, name, missing, [](SC& s) { return s.member(); } \
  }

// Defaults are not uniform, so each row spells out its own: the _MAX values fall back to 0 and
// several _MIN values to 1024, but nVA_MIN to 0, nSOLMIRADB_MIN to 2048 and nSYSTEMP_MIN to 100.
const Row kRows[] = {
    ROW("nVA_MAX", 0, getAgentSpaceMax),
    ROW("nVA_MIN", 0, getAgentSpaceMin),
    ROW("nSOLMIRA_MAX", 0, getSolmiraSpaceMax),
    ROW("nSOLMIRA_MIN", 1024, getSolmiraSpaceMin),
    ROW("nSOLMIRADB_MAX", 0, getSolmiraDBSpaceMax),
    ROW("nSOLMIRADB_MIN", 2048, getSolmiraDBSpaceMin),
    ROW("nSOLMIRATEMP_MAX", 0, getSolmiraTempSpaceMax),
    ROW("nSOLMIRATEMP_MIN", 1024, getSolmiraTempSpaceMin),
    ROW("nLogFiles_MAX", 0, getLogFilesSpaceMax),
    ROW("nLogFiles_MIN", 1024, getLogFilesSpaceMin),
    ROW("nSMTP_MAX", 0, getSMTPCacheSpaceMax),
    ROW("nSMTP_MIN", 1024, getSMTPCacheSpaceMin),
    ROW("nSYSTEMP_MAX", 0, getSysTempSpaceMax),
    ROW("nSYSTEMP_MIN", 100, getSysTempSpaceMin),
    ROW("nSYSVAR_MAX", 0, getSysVarSpaceMax),
    ROW("nSYSVAR_MIN", 1024, getSysVarSpaceMin),
    ROW("nANALYTICS_INDEXDIR_MINSPACE_MB", 51200, getMinSpaceMBForAnalyticsServer),
    ROW("nCI_INSTALLDIR_MINSPACE_MB", 10240, getMinSpaceMBForCIServer),
    ROW("nOBJSRV_CACHEDIR_MINSPACE_MB", 10240, getMinSpaceMBForObjectServerCache),
    ROW("nCDR_ALLVOLS_THRESHOLD_PERC", 80, getSpaceThresholdPercentForAllVolumes),
    ROW("nANALYTICS_INDEXDIR_THRESHOLD_PERC", 80, getSpaceThresholdPercentForAnalyticsServer),
    ROW("nCI_INSTALLDIR_THRESHOLD_PERC", 80, getSpaceThresholdPercentForCIServer),
    ROW("nDC_THRESHOLD_PERC", 90, getSpaceThresholdPercentForDCVolumes),
    ROW("nOBJSRV_CACHEDIR_THRESHOLD_PERC", 70, getSpaceThresholdPercentForObjectServerCache),
    ROW("nMinFreeSpacePercentage", 0, getMinFreeSpacePercentage),
    ROW("nMinFreeSpacePercentageForSmtpCacheDir", 50, getMinFreeSpacePercentageForSmtpCacheDir),
    ROW("bCHECK_DC", 1, getCheckForDataClassification),
    ROW("bCHECK_SOLMIRA", 1, getCheckSolmira),
    ROW("bCHECK_INDEXCACHE", 0, getCheckIndexCache),
    ROW("bCHECK_NONZBDIR", 1, getCheckNonZembrikDirectories),
    ROW("bCHECK_SYSTEM", 1, getCheckSystem),
    ROW("bCHECK_ALLVOLS", 1, shouldCheckAllVolumes),
    ROW("bENABLE_LOG", 0, getEnableLogging),
    ROW("bALERT_ON_LOW_SPACE", 1, getUseAlerts),
    ROW("bUSE_EVENTS", 1, getUseEvents),
    ROW("bSYNC_ADGUID_STARTUP", 0, shouldSyncADGUIDsOnlyOnce),
    ROW("bCHECK_ADGROUPGUIDS", 1, shouldSyncADGroupGUIDs),
    ROW("bCHECK_ADGUIDS", 1, shouldSyncADUserGUIDs),
    ROW("nCI_WEBSERVER_CACHE_NUM_FILES_TO_PRUNE", 100, getNumOfDM2CachedFilesToPrune),
    ROW("nMACHINE_MAINT_INTERVAL_MINUTES", 1440, getSpaceCheckIntervalMinutes),
    {"VeloAgent", "nMailServerRole", 0, [](SC& s) { return s.getMailServerRole(); }},
    {"Machines\\alpha", "nJOBRESULTS_MAX", 0,
     [](SC& s) { return s.getJobResultsSpaceMax("alpha"); }},
    {"Machines\\alpha", "nJOBRESULTS_MIN", 1024,
     [](SC& s) { return s.getJobResultsSpaceMin("alpha"); }},
};

#undef ROW

TEST_F(SpaceCheckTest, EveryNumberByItsNameAndDefault) {
  // SetUp does not create this client's section, and the last two rows need it to fail with
  // kValueMissing.
  SetNumber("Machines\\alpha", "nUnrelated", 1);
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    {
      // The missing and the stored read each get an object of their own, so neither an old error
      // nor a kept value can answer for the second.
      SC check;
      EXPECT_EQ(row.missing, row.get(check));
      EXPECT_EQ(kValueMissing, check.getLastError());
    }
    // Switches are returned as stored, not reduced to 1.
    SetNumber(row.section, row.name, 7);
    SC check;
    EXPECT_EQ(7u, row.get(check));
    EXPECT_EQ(0u, check.getLastError());
    Delete(row.section, row.name);
  }
}

TEST_F(SpaceCheckTest, UnsafeClientNamesAreRefusedBeforeAnyRead) {
  // Values a name that climbs or is empty could reach.
  SetNumber("Machines", "nJOBRESULTS_MIN", 6);
  // The planted 6 differs from both defaults, 1024 and 0, so a name that reached the Machines
  // section itself would show in the answer.
  SetNumber("Machines", "nJOBRESULTS_MAX", 6);
  for (const char* client : {static_cast<const char*>(nullptr), "", "..", ".", "a\\b", "a/b"}) {
    SCOPED_TRACE(client != nullptr ? client : "(null)");
    SC check;
    // A refused name gets the same answers as a missing value, so only the error code tells the
    // two apart: 0x14000003 here, kValueMissing there.
    EXPECT_EQ(1024u, check.getJobResultsSpaceMin(client));
    EXPECT_EQ(0u, check.getJobResultsSpaceMax(client));
    EXPECT_EQ(0x14000003u, check.getLastError());
  }
}

TEST_F(SpaceCheckTest, TextsAndDebugLevel) {
  SC check;
  EXPECT_EQ("", check.getSmtpCachePath());
  EXPECT_EQ(kValueMissing, check.getLastError());
  {
    // A new object is needed, since check already holds an error from the path read.
    SC quiet;
    EXPECT_EQ("", quiet.getHandCopiedBinariesList());
    EXPECT_EQ(0u, quiet.getLastError()) << "records nothing";
  }
  ZBPlatformInfo store;
  ASSERT_EQ(1, store.setString("VeloAgent", "strSmtpMailboxPath", "/var/smtp"));
  ASSERT_EQ(1, store.setString("Zbd", "HandCopiedBinaries", "a.so,b.so"));
  EXPECT_EQ("/var/smtp", check.getSmtpCachePath());
  EXPECT_EQ("a.so,b.so", check.getHandCopiedBinariesList());

  // Missing: -1, read again next time; a setter keeps what it wrote.
  SC debug;
  EXPECT_EQ(UINT32_MAX, debug.getDebugLevel());
  EXPECT_EQ(kValueMissing, debug.getLastError());
  SetNumber(kSection, "nDEBUG", 3);
  EXPECT_EQ(3u, debug.getDebugLevel());
  // The setter returns the number it wrote and keeps it, so the 6 stored behind its back stays
  // unseen until a call passes true to force a read.
  EXPECT_EQ(5u, debug.setDebugLevel(5));
  SetNumber(kSection, "nDEBUG", 6);
  EXPECT_EQ(5u, debug.getDebugLevel());
  EXPECT_EQ(6u, debug.getDebugLevel(true));
}

TEST_F(SpaceCheckTest, TaskListAppendsInOrder) {
  const std::vector<std::string> nine = {"DirSpaceCheck",
                                         "AllVolCDRSpaceCheck",
                                         "SystemDirSpaceCheck",
                                         "ValidateCDRRP",
                                         "NonZBDirSpaceCheck",
                                         "UpdateSkewTime",
                                         "CleanupIdleEventConnections",
                                         "CheckForRansomware",
                                         "CheckForVolumeInformation"};
  SC check;
  std::list<std::string> tasks = {"first", "second"};
  EXPECT_TRUE(check.getAllTasks(tasks));
  std::vector<std::string> expected = {"first", "second"};
  expected.insert(expected.end(), nine.begin(), nine.end());
  EXPECT_EQ(expected, std::vector<std::string>(tasks.begin(), tasks.end()));

  // Validation is listed, sixth, only when its disable switch reads 0.
  SetNumber("Zbd", "bInstallFileValidationDisable", 0);
  // Without this the second call would append to the eleven names already there.
  tasks.clear();
  EXPECT_TRUE(check.getAllTasks(tasks));
  expected = nine;
  // Index 5 puts the new name after NonZBDirSpaceCheck and before UpdateSkewTime. The task was
  // left out above while the switch was missing, so an absent switch counts as disabled.
  expected.insert(expected.begin() + 5, "InstallFilesValidation");
  EXPECT_EQ(expected, std::vector<std::string>(tasks.begin(), tasks.end()));
}

// The switch is stored as nEnabled_ followed by the task name. One object sees it missing, 0 and 7
// in turn, so it is read afresh at each call.
TEST_F(SpaceCheckTest, TaskSwitchesAndTimers) {
  SC check;
  EXPECT_TRUE(check.isTaskEnable("DirSpaceCheck")) << "a task without a switch is enabled";
  EXPECT_EQ(kValueMissing, check.getLastError());
  SetNumber(kSection, "nEnabled_DirSpaceCheck", 0);
  EXPECT_FALSE(check.isTaskEnable("DirSpaceCheck"));
  SetNumber(kSection, "nEnabled_DirSpaceCheck", 7);
  EXPECT_TRUE(check.isTaskEnable("DirSpaceCheck"));

  // Default timers depend on the exact case of the task name: CheckForRansomware gets 240, but
  // checkforransomware gets the general 1440.
  struct Case {
    const char* task;
    uint32_t missing;
  } cases[] = {{"CleanupIdleEventConnections", 20},
               {"CheckForRansomware", 240},
               {"CheckForVolumeInformation", 1440},
               {"DirSpaceCheck", 1440},
               {"checkforransomware", 1440}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task);
    const std::string name = std::string("nTimer_") + c.task;
    SC fresh;
    EXPECT_EQ(c.missing, fresh.getTaskTimer(c.task));
    EXPECT_NE(0u, fresh.getLastError());
    SetNumber(kSection, name.c_str(), 0);
    EXPECT_EQ(c.missing, fresh.getTaskTimer(c.task)) << "0 is no timer";
    SetNumber(kSection, name.c_str(), 15);
    EXPECT_EQ(15u, fresh.getTaskTimer(c.task));
    // The last case differs from CheckForRansomware only in case, so a leftover 15 would be found
    // under its name and hide the default.
    Delete(kSection, name.c_str());  // value names compare without case
  }
}

TEST_F(SpaceCheckTest, TimerDeltaAndValidationInterval) {
  SC check;
  EXPECT_EQ(60u, check.getSpaceCheckTimerDetla());
  SetNumber(kSection, "nTimerDelta", 0);
  SC zero;
  EXPECT_EQ(60u, zero.getSpaceCheckTimerDetla());
  EXPECT_NE(0u, zero.getLastError());
  Delete(kSection, "nTimerDelta");

  // The result is the validation interval divided by the timer delta, but at least one tick. With
  // the default delta of 60, a stored 600 gives 600 / 60 = 10, and 30 gives 0, raised to 1. The
  // default results of 1440 and 30 ticks match intervals of 86400 and 1800; a delta of 100000
  // exceeds both and gives 1.
  struct Case {
    uint32_t delta;    // 0: not stored
    int64_t interval;  // -1: not stored
    bool aggressive;
    uint32_t ticks;
  } cases[] = {
      {0, -1, false, 1440},
      {0, -1, true, 30},
      {0, 30, false, 1},  // raised to one tick
      {0, 0, true, 1},
      {0, 600, false, 10},
      // A tick longer than the default interval still validates once a tick.
      {100000, -1, false, 1},
      {100000, -1, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.delta << " " << c.interval << " " << c.aggressive);
    const char* name =
        c.aggressive ? "nInstallFileValidationIntervalAgg" : "nInstallFileValidationInterval";
    // Each case stores or deletes both its values, because those of earlier cases are still in the
    // store: the 600 of the fifth would otherwise serve the sixth.
    if (c.delta != 0)
      SetNumber(kSection, "nTimerDelta", c.delta);
    else
      Delete(kSection, "nTimerDelta");
    if (c.interval >= 0)
      SetNumber("Zbd", name, static_cast<uint32_t>(c.interval));
    else
      Delete("Zbd", name);
    SC fresh;
    EXPECT_EQ(c.ticks, fresh.getInstallFilesValidationInterval(c.aggressive));
  }
}

}  // namespace
