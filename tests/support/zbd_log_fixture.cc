/*
 * Starts the process log in a folder of the test and reads it back. Folder and level must be in
 * the store before initialize.
 */
#include "support/zbd_log_fixture.h"

#include <filesystem>

#include "shared/zblib/evdebug.h"
#include "support/log_lines.h"

namespace zbtest {

void ZbdLogTest::SetUp() {
  logs_ = env_.Path("logs");
  std::filesystem::create_directories(logs_);
  ASSERT_EQ(1, store_.setString("EventManager", "dEVLOGDIR", logs_.c_str()));
  if (debugLevel_) {
    ASSERT_EQ(1, store_.setNumber("EventManager", "zbd_DEBUGLEVEL", *debugLevel_));
  }
  ASSERT_TRUE(EvDebug().initialize(EvDebug::getLogId("zbd"), 0, nullptr, false, ""));
}

void ZbdLogTest::TearDown() { EvDebug::CleanupDefaultFileHandle(); }

std::vector<std::string> ZbdLogTest::LogLines() {
  // Finalizing comes before the read, so the files hold what was logged so far.
  EvDebug().finalize();
  return FolderBodyLines(logs_, "zbd");
}

// Goes through LogLines, so each count finalizes the log too.
int ZbdLogTest::Count(const std::string& part) { return CountHolding(LogLines(), part); }

}  // namespace zbtest
