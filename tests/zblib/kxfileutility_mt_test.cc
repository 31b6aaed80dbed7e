// The file utilities' shared debug state under many threads: the count of
// live objects and the one debug file they share.
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shared/zblib/kxfileutility.h"
#include "support/sanitizers.h"
#include "support/test_env.h"

namespace {

constexpr int kThreads = 4;

void OnThreads(const std::function<void()>& body) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(body);
  for (std::thread& t : threads) t.join();
}

class KxFileMtTest : public testing::Test {
 protected:
  KxFileMtTest() { env_.SetEnv("SOLMIRA_KXDEBUG_DIR", env_.dir()); }
  ~KxFileMtTest() override {
    ZBTDebuggable::debugMask = 0;
    ZBTDebuggable::setDebugFolder(nullptr);
  }
  zbtest::TestEnv env_;
};

// Objects made and dropped on every thread leave the count where it was.
TEST_F(KxFileMtTest, LiveObjectCountEndsWhereItStarted) {
  const int before = ZBTDebuggable::usageCount;
  const int rounds = zbtest::kSanitized ? 20000 : 200000;
  OnThreads([&] {
    for (int i = 0; i < rounds; ++i) {
      ZBFile file;
      ZBTDebuggable copy(file);
    }
  });
  EXPECT_EQ(before, ZBTDebuggable::usageCount);
}

// Lines written while other threads' objects come and go, the last of them
// closing the shared file: each line lands whole, none in a closed file.
TEST_F(KxFileMtTest, DebugLinesWhileTheLastObjectComesAndGoes) {
  ASSERT_EQ(0, ZBTDebuggable::usageCount);
  const std::string folder = env_.Path("debug");
  ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
  std::ofstream(folder + "/KXIndexLogging").flush();
  ZBTDebuggable::setDebugFolder(folder.c_str());
  ZBTDebuggable::debugMask = 1;
  const int rounds = zbtest::kSanitized ? 2000 : 20000;
  std::atomic<int> written{0};
  OnThreads([&] {
    for (int i = 0; i < rounds; ++i) {
      ZBTDebuggable log;
      if (i % 8 == 0) {
        log.setDebugPrefix("MT");
        log.debug(1, "line %d", i);
        written.fetch_add(1);
      }
    }
  });
  ZBTDebuggable::debugMask = 0;
  EXPECT_EQ(0, ZBTDebuggable::usageCount);
  EXPECT_EQ(nullptr, ZBTDebuggable::debugLog) << "the last object closes the file";
  std::ifstream in(folder + "/log.out");
  int lines = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("MT: line ", 0) == 0) ++lines;
  }
  EXPECT_EQ(written.load(), lines);
}

}  // namespace
