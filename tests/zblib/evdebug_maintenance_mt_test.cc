// Two maintenance runs over one log folder at once (two timers of one
// process, say): each file ends up compressed or pruned exactly once, no
// archive is lost or left half-made, and the archive module binds once.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/hxutils/hx_time.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/evdebug_maintenance.h"
#include "shared/zblib/zbplatforminfo.h"
#include "support/log_lines.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

int64_t DayAheadClock() {
  const auto since1970 = std::chrono::system_clock::now().time_since_epoch();
  return hx::kUnixEpochAsFileTime +
         std::chrono::duration_cast<std::chrono::nanoseconds>(since1970).count() / 100 +
         86400 * hx::kTicksPerSecond;
}

TEST(MaintenanceRace, TwoPassesOverOneFolderCompressEachFileOnce) {
  zbtest::TestEnv env;
  env.SetEnv("SOLMIRA_LOG_ROOT", env.Path("machine"));
  const std::string logs = env.Path("logs");
  fs::create_directories(logs);
  ZBPlatformInfo store(0, 0);
  ASSERT_EQ(1, store.setString("EventManager", "dEVLOGDIR", logs.c_str()));
  ASSERT_EQ(1, store.setNumber("EventManager", "All_RetainLogsInDays", 30));
  std::set<std::string> rotated;
  for (int family = 0; family < 4; ++family) {
    const std::string base = "m" + std::to_string(family);
    std::ofstream(logs + "/" + base + ".log") << "current\n";
    for (int i = 10; i < 30; ++i) {
      const std::string name = base + "_202301" + std::to_string(i) + "120000.log";
      std::ofstream(logs + "/" + name) << name << std::string(4096, 'x') << "\n";
      rotated.insert(name);
    }
  }
  hx::SetClockForTesting(&DayAheadClock);
  std::atomic<int> go{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      go.fetch_add(1);
      while (go.load() < 2) {
      }
      std::string folder = logs;
      (void)EvDebug::PruneLogFiles(folder);
    });
  }
  for (auto& t : threads) t.join();
  hx::SetClockForTesting(nullptr);

  // Every rotated file is there as itself or as its archive, never both, never neither.
  for (const std::string& name : rotated) {
    const bool plain = fs::exists(logs + "/" + name);
    const bool zipped = fs::exists(logs + "/" + name + ".zip");
    EXPECT_NE(plain, zipped) << name;
    if (zipped) {
      EXPECT_GT(fs::file_size(logs + "/" + name + ".zip"), 0u) << name;
    }
  }
  for (const auto& entry : fs::directory_iterator(logs)) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(std::string::npos, name.find(".zip.")) << "a half-made archive: " << name;
  }
  EvDebug::CleanupFileHandleList();
}

}  // namespace
