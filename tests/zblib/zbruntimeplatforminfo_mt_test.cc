// Run-time overrides pushed, cleared, dumped and read by several threads at
// once: every read sees either a pushed value or the store's, never a torn one.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbplatforminfo.h"
#include "shared/zblib/zbruntimeplatforminfo.h"
#include "support/test_env.h"

namespace {

using RPI = ZBRuntimePlatformInfo;

// Two threads push while two others read the same two keys. The stored values go in before any
// thread starts, so a read that lands just after a clear still finds 7 or "stored" in the store.
TEST(OverrideThreads, PushClearDumpAndReadTogether) {
  zbtest::TestEnv env;
  env.SetEnv("SOLMIRA_LOG_ROOT", env.Path("machine"));
  ASSERT_TRUE(
      EvDebug().initialize(EvDebug::getLogId("zbd"), 0, env.Path("log").c_str(), false, ""));
  RPI::clear();
  ASSERT_EQ(1, ZBPlatformInfo(0, 0).setNumber("~Base", "nShared", 7));
  ASSERT_EQ(1, ZBPlatformInfo(0, 0).setString("~Base", "sShared", "stored"));

  constexpr int kRounds = 200;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kRounds; ++i) {
        RPI::overrideNumber("~Base", "nShared", 100 + t);
        RPI::overrideString("~Base", "sShared", "pushed by " + std::to_string(t));
        RPI::overrideBoolean("~Base", "bOther" + std::to_string(i % 8), true);
        // Each pusher clears at rounds 0, 16, up to 192 and dumps at rounds 0, 50, 100 and 150, so
        // both run in the middle of the other threads' pushes and reads.
        if (i % 16 == 0) RPI::clear();
        if (i % 50 == 0) RPI::dump();
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&bad] {
      RPI rpi;
      for (int i = 0; i < kRounds; ++i) {
        int n = 0;
        std::string s;
        // A number is right as 7 from the store, or as 100 or 101 from pusher 0 or 1; a failed
        // read counts as bad too.
        if (rpi.getNumber("~Base", "nShared", n) != 1 || (n != 7 && n != 100 && n != 101)) ++bad;
        if (rpi.getString("~Base", "sShared", s) != 1 ||
            (s != "stored" && s != "pushed by 0" && s != "pushed by 1")) {
          ++bad;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, bad.load());
  // The tables are static and would carry the last pushes into a later test.
  RPI::clear();
  EvDebug::CleanupFileHandleList();
}

}  // namespace
