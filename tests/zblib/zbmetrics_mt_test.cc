// Performance metrics under concurrent use: observations from many threads
// while dumps run, and a process that exits while its dump thread runs.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbmetrics.h"
#include "shared/zblib/zbplatforminfo.h"
#include "support/test_env.h"

namespace {

class MetricsMt : public testing::Test {
 protected:
  void SetUp() override {
    const std::string logs = env_.Path("logs");
    std::filesystem::create_directories(logs);
    ASSERT_EQ(1, store_.setString("EventManager", "dEVLOGDIR", logs.c_str()));
  }
  zbtest::TestEnv env_;
  ZBPlatformInfo store_{0, 0};
};

TEST_F(MetricsMt, NoObservationIsLostWhileDumpsRun) {
  const int status = zbtest::RunInChild([&] {
    ZbMetricsCollector::RegisterInstance("warm");  // records the process name
    store_.setNumber("PerformanceMetrics",
                     ("LoggingThreadFrequency_" + EvDebug::getProcessName()).c_str(), 1);
    ZbMetrics* m = ZbMetricsCollector::RegisterInstance("M", "I");
    m->AddObservation("sum", StatSnapShot, LogAlways, ResetNever, 0);
    m->AddObservation("delta", StatDelta, LogOnDemand, ResetNever, 0);
    ZbMetricsCollector::Initialize();
    if (!ZbMetricsCollector::IsEnabled()) return 2;
    constexpr int kThreads = 8, kRounds = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          m->IncrementByOne("sum");
          ZbMetricsCollector::Update("M", "I", "delta", 2);
          if (i % 500 == 0 && t == 0) ZbMetricsCollector::DumpStatistics("M", "I");
          if (i % 700 == 0 && t == 1) ZbMetricsCollector::RegisterInstance("M", "other");
        }
      });
    }
    for (auto& th : threads) th.join();
    long sum = 0, delta = 0;
    m->getValue("sum", sum);
    m->getValue("delta", delta);
    if (sum != kThreads * kRounds) return 3;
    if (delta != 2 * kThreads * kRounds) return 4;
    // Leaving through exit() runs the library's destructors while the dump
    // thread still dumps every millisecond: it must be stopped and joined
    // before the state goes.
    std::exit(0);
  });
  EXPECT_EQ(0, status);
}

}  // namespace
