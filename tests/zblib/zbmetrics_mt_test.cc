// Performance metrics under concurrent use: observations from many threads
// while dumps run and instances come and go, and a process that exits while
// its dump thread runs.

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbmetrics.h"
#include "shared/zblib/zbplatforminfo.h"
#include "support/log_lines.h"
#include "support/test_env.h"

namespace {

class MetricsMt : public testing::Test {
 protected:
  void SetUp() override {
    const std::string logs = env_.Path("logs");
    std::filesystem::create_directories(logs);
    ASSERT_EQ(1, store_.setString("EventManager", "dEVLOGDIR", logs.c_str()));
  }
  // The sum of `name`'s values over the dump lines of the class `type`.
  int64_t SumDumped(const std::string& type, const std::string& name) {
    EvDebug().finalize();
    const std::regex item(" " + name + "=\"(-?[0-9]+)\"");
    int64_t sum = 0;
    for (const auto& e : std::filesystem::directory_iterator(env_.Path("logs"))) {
      if (e.path().filename().string().rfind("PerformanceMetrics", 0) != 0) continue;
      for (const std::string& line : zbtest::BodyLines(e.path().string())) {
        if (!zbtest::Contains(line, "Instance=\"I\" Type=\"" + type + "\"")) continue;
        std::smatch m;
        if (std::regex_search(line, m, item)) sum += std::stoll(m[1]);
      }
    }
    return sum;
  }

  zbtest::TestEnv env_;
  ZBPlatformInfo store_{0, 0};
};

// Observers, dumps that reset, and an instance deregistered and registered
// again under observers of its own: every observation of the kept instance
// shows in exactly one dump, and a value wraps past 2^32 like a 32-bit one.
TEST_F(MetricsMt, DumpsAndDeregistrationNeitherLoseNorDoubleObservations) {
  ASSERT_EQ(1, store_.setNumber("EventManager", "PerformanceMetrics_DEBUGLEVEL", 1));
  const int status = zbtest::RunInChild([&] {
    ZbMetricsCollector::RegisterInstance("warm");  // records the process name
    store_.setNumber("PerformanceMetrics",
                     ("LoggingThreadFrequency_" + EvDebug::getProcessName()).c_str(), 3'600'000);
    ZbMetricsCollector::Initialize();
    if (!ZbMetricsCollector::IsEnabled()) return 2;
    ZbMetricsCollector::StopThreadSignal();
    ZbMetrics* m = ZbMetricsCollector::RegisterInstance("M", "I");
    m->AddObservation("hits", StatDelta, LogOnDemand, ResetOnDump, 0);
    m->AddObservation("wrap", StatSnapShot, LogOnDemand, ResetNever, 0);
    m->Set("wrap", INT32_MAX - 1000);

    constexpr int kObservers = 6, kRounds = 20000;
    std::atomic<int> running{kObservers};
    std::vector<std::thread> threads;
    for (int t = 0; t < kObservers; ++t) {
      threads.emplace_back([&, t] {
        const std::string module = "M", instance = "I", churn = "Churn";
        for (int i = 0; i < kRounds; ++i) {
          ZbMetricsCollector::IncrementByOne(module, instance, "hits");
          m->Increment("wrap", 3);
          if (t % 2 == 0) {
            ZbMetricsCollector::Update(module, churn, "c", 1);
          } else {
            ZbMetricsCollector::IncrementByOne(module, churn, "c");
          }
        }
        running.fetch_sub(1);
      });
    }
    threads.emplace_back([&] {
      for (int dumps = 0; running.load() > 0 && dumps < 3000; ++dumps) {
        ZbMetricsCollector::DumpStatistics("M", "I");
      }
    });
    threads.emplace_back([&] {
      while (running.load() > 0) {
        ZbMetricsCollector::AddObservation("M", "Churn", "c", StatDelta, LogAlways);
        ZbMetricsCollector::DumpStatistics("M", "Churn");
        ZbMetricsCollector::DeRegisterInstance("M", "Churn");
      }
    });
    for (auto& th : threads) th.join();
    ZbMetricsCollector::DumpStatistics("M", "I");

    if (SumDumped("Delta", "hits") != int64_t{kObservers} * kRounds) return 3;
    long wrapped = 0;
    m->getValue("wrap", wrapped);
    const auto expected = static_cast<int32_t>(static_cast<uint32_t>(INT32_MAX - 1000) +
                                               uint32_t{3} * kObservers * kRounds);
    if (wrapped != expected) return 4;
    return 0;
  });
  EXPECT_EQ(0, status);
}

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
