// GUIDs from many threads at once: the exports share no state, and factories
// on separate threads stay independent (stable identifiers equal, salted ones
// all distinct).
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shared/zbdatacrypt/zbc_guid.h"
#include "shared/zbdatacrypt/zbc_guid_factory.h"
#include "support/test_env.h"

namespace {

// Takes one reference value for each unsalted call on the main thread, then has four threads
// repeat those calls and compare. Each thread builds its own factory and also collects salted
// identifiers, which are merged into one set and counted after the joins.
constexpr int kThreads = 4;
constexpr int kRounds = 200;

TEST(GuidThreads, ExportsAndSeparateFactoriesRunAtOnce) {
  zbtest::TestEnv env;
  std::string objectAlone;
  GetObjectGuid("x//dir/", true, '/', objectAlone);
  const std::string stableAlone = CGuidFactory().get_guid_nosalt("/x/dir");

  std::mutex lock;
  std::set<std::string> salted;
  int mismatches = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      CGuidFactory factory;
      std::vector<std::string> mine;
      int wrong = 0;
      for (int i = 0; i < kRounds; ++i) {
        std::string object;
        GetObjectGuid("x//dir/", true, '/', object);
        if (object != objectAlone) ++wrong;
        if (factory.get_guid_nosalt("/x/dir") != stableAlone) ++wrong;
        // A thread passes the same arguments in all its rounds, so only the salted part can keep
        // its identifiers apart.
        mine.push_back(factory.get_guid("name", static_cast<uint32_t>(t), 1, ""));
      }
      // Taken once per thread, after its loop, so the lock does not make the calls under test run
      // in turn.
      std::lock_guard<std::mutex> guard(lock);
      mismatches += wrong;
      salted.insert(mine.begin(), mine.end());
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, mismatches);
  // 4 * 200 = 800; a duplicate within a thread or between two would make the set smaller.
  EXPECT_EQ(static_cast<size_t>(kThreads * kRounds), salted.size());
}

}  // namespace
