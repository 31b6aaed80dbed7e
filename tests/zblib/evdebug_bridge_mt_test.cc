// Many threads meet the once-per-process steps of logging at the same moment:
// the streaming bind of their first lines, and the product version.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbplatforminfo.h"
#include "support/log_lines.h"
#include "support/test_env.h"

namespace {

using zbtest::ReadFile;

// Returns the line of the failed check from the enclosing lambda, so it fits only in a function
// returning int. Success is 0, which no line number can be.
#define CHILD_CHECK(condition) \
  if (!(condition)) return __LINE__

constexpr int kThreads = 8;
constexpr int kLines = 100;

TEST(EvDebugBridgeConcurrent, FirstLinesOfManyThreadsBindStreamingOnceAndStreamEachLineOnce) {
  zbtest::TestEnv env;
  env.SetEnv("SOLMIRA_LOG_ROOT", env.Path("machine"));
  const std::string record = env.Path("stream.record");
  env.SetEnv("ZBTEST_STREAM_RECORD", record);
  ZBPlatformInfo store(0, 0);
  ASSERT_EQ(1, store.setString("EventManager", "dEVLOGDIR", env.Path("logs").c_str()));
  ASSERT_EQ(1, store.setString("Base", "dBASEHOME",
                               (std::string(TEST_BINARY_DIR) + "/fixture_libs/zbscale").c_str()));
  // A stored compute id lets streaming bind without being forced, so the race to bind falls on the
  // first Error calls of the threads.
  ASSERT_EQ(1, store.setString("", "sComputeID", "compute-1"));
  ASSERT_EQ(1, store.setString("", "sProductVersion", "11.20.5"));
  EXPECT_EQ(0, zbtest::RunInChild([&]() -> int {
              CHILD_CHECK(EvDebug().initialize(EvDebug::getLogId("zbd"), 0, false, ""));
              // Sized before the threads start and never resized; each thread writes only its own
              // element, so no lock is needed.
              std::vector<std::string> versions(kThreads);
              std::vector<std::thread> threads;
              for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([t, &versions] {
                  for (int i = 0; i < kLines; ++i) EvDebug().Error("M::f", "t%d line %d", t, i);
                  versions[t] = EvDebug::GetProductVersion();
                });
              }
              // All threads must have ended before versions and the record are read.
              for (std::thread& thread : threads) thread.join();
              for (const std::string& version : versions) CHILD_CHECK(version == "11.20.5");
              const std::string streamed = ReadFile(record);
              for (int t = 0; t < kThreads; ++t) {
                for (int i = 0; i < kLines; ++i) {
                  const std::string line =
                      "M::f t" + std::to_string(t) + " line " + std::to_string(i) + "\n";
                  const size_t first = streamed.find(line);
                  CHILD_CHECK(first != std::string::npos);
                  // Searching again from first + 1 finds a second copy anywhere later, so each of
                  // the 800 lines must occur exactly once.
                  CHILD_CHECK(streamed.find(line, first + 1) == std::string::npos);
                }
              }
              return 0;
            }));
  EvDebug::CleanupFileHandleList();
}

}  // namespace
