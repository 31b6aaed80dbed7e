// The first log initialisation of a process logs the settings of its own
// image, once. A program of its own: the once-only flag is process-wide.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbplatforminfo.h"
#include "support/log_lines.h"
#include "support/test_env.h"

namespace {

using zbtest::Contains;
using zbtest::ReadFile;

TEST(GlobalFlagsOfTheProcess, FirstInitialisationLogsThemOnce) {
  zbtest::TestEnv env;
  const std::string logs = env.Path("logs");
  ZBPlatformInfo store(0, 0);
  ASSERT_EQ(1, store.setString("EventManager", "dEVLOGDIR", logs.c_str()));
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  ASSERT_TRUE(store.setRegInt(
      ("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\" + self)
          .c_str(),
      "GlobalFlag", 0x100));

  ASSERT_TRUE(EvDebug().initialize(EvDebug::getLogId("zbd"), 0, false, ""));
  const std::string line = "Image:" + self + ". Flag:GlobalFlag Value:256";
  EXPECT_TRUE(Contains(ReadFile(logs + "/zbd.log"), line));
  EvDebug::CleanupFileHandleList();
  ASSERT_TRUE(EvDebug().initialize(EvDebug::getLogId("EvMgrS"), 0, false, ""));
  EXPECT_FALSE(Contains(ReadFile(logs + "/EvMgrS.log"), line));
  EvDebug::CleanupFileHandleList();
}

}  // namespace
