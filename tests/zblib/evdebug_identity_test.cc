// Host identity, processor affinity and the product version. Each is
// recorded once per process, so every case runs in a child of its own.

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/os/affinity.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbplatforminfo.h"
#include "support/log_lines.h"
#include "support/test_env.h"

namespace {

using zbtest::Contains;
using zbtest::ReadFile;

// Each check returns its own source line from the child's lambda, and a lambda that gets through
// returns 0, so a failing EXPECT_EQ(0, ...) in the parent shows which check broke. The macro is a
// bare if, so inside an if/else it needs braces, or the else would bind to it.
#define CHILD_CHECK(condition) \
  if (!(condition)) return __LINE__

class EvDebugIdentity : public testing::Test {
 protected:
  void SetUp() override {
    env_.SetEnv("SOLMIRA_LOG_ROOT", env_.Path("machine"));
    logs_ = env_.Path("logs");
    ASSERT_EQ(1, store_.setString("EventManager", "dEVLOGDIR", logs_.c_str()));
  }
  void TearDown() override { EvDebug::CleanupFileHandleList(); }
  // Called inside the children only: the parent must stay uninitialized, or each later child would
  // inherit an identity already recorded.
  static bool InitDefault() { return EvDebug().initialize(EvDebug::getLogId("zbd"), 0, false, ""); }
  std::string Log() const { return ReadFile(logs_ + "/zbd.log"); }

  zbtest::TestEnv env_;
  ZBPlatformInfo store_{0, 0};
  std::string logs_;
};

// Bit n stands for processor n, so a process allowed on 0 and 2 gives 5. Processors from 32 up are
// left out, and if the system call fails the cleared set gives 0.
uint32_t ProcessMask() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  uint32_t mask = 0;
  for (int n = 0; n < 32; ++n) {
    if (CPU_ISSET(n, &set)) mask |= 1u << n;
  }
  return mask;
}

TEST_F(EvDebugIdentity, RecordedOnceFromTheClientsHostName) {
  ASSERT_EQ(1, store_.setString("", "sPhysicalNodeName", "node1"));
  // The identity is found in two steps: the node name leads to the section "Machines\node1", whose
  // sHOSTNAME is the host.
  ASSERT_EQ(1, store_.setString("Machines\\node1", "sHOSTNAME", "localhost"));
  ASSERT_EQ(1, store_.setString("", "sProductVersion", "11.340.5"));
  EXPECT_EQ(
      0, zbtest::RunInChild([&]() -> int {
        // Before the first initialize the names are empty and the service pack is -1.
        CHILD_CHECK(std::string(EvDebug::getHostName()).empty());
        CHILD_CHECK(EvDebug::getServicePackVersion() == -1);
        CHILD_CHECK(InitDefault());
        CHILD_CHECK(std::string(EvDebug::getClientName()) == "node1");
        CHILD_CHECK(std::string(EvDebug::getHostName()) == "localhost");
        CHILD_CHECK(std::string(EvDebug::getIPString()) == "127.0.0.1");
        CHILD_CHECK(EvDebug::getServicePackVersion() == 34);
        // Never recomputed: a later change does not reach it.
        ZBPlatformInfo(0, 0).setString("", "sPhysicalNodeName", "node2");
        // A second instance under another log id runs initialize again in the same process, which
        // is where a recomputed identity would show as "node2".
        EvDebugFileInstance other;
        CHILD_CHECK(EvDebug(&other).initialize(&other, EvDebug::getLogId("EvMgrS"), 0, false, ""));
        CHILD_CHECK(std::string(EvDebug::getClientName()) == "node1");
        EvDebug().Error("I::f", "the header names the host");
        CHILD_CHECK(Contains(Log(), "# Host [localhost] [localhost] Client [node1]"));
        CHILD_CHECK(Contains(Log(), "Address [127.0.0.1] Version [11.340.5]"));
        return 0;
      }));
}

// At most two leading digits of the middle piece count: 340 and 3400 both give 34, while 7 stays
// 7. A version without exactly three pieces gives -1.
TEST_F(EvDebugIdentity, ServicePackOfTheVersionsMiddlePiece) {
  ASSERT_EQ(1, store_.setString("", "sPhysicalNodeName", "node1"));
  const struct {
    const char* version;
    int expected;
  } rows[] = {{"11.340.5", 34}, {"11.3400.5", 34}, {"11.7.5", 7}, {"11.20", -1}, {"1.2.3.4", -1}};
  for (const auto& row : rows) {
    ASSERT_EQ(1, store_.setString("", "sProductVersion", row.version));
    // A fresh child for each row, since the first version recorded in a process would answer for
    // all the later ones.
    EXPECT_EQ(0, zbtest::RunInChild([&]() -> int {
                CHILD_CHECK(InitDefault());
                CHILD_CHECK(EvDebug::getServicePackVersion() == row.expected);
                return 0;
              }))
        << row.version;
  }
}

TEST_F(EvDebugIdentity, WithoutMachineNameTheLogStillWorksAndTriesAgain) {
  EXPECT_EQ(
      0, zbtest::RunInChild([&]() -> int {
        CHILD_CHECK(InitDefault());
        CHILD_CHECK(std::string(EvDebug::getHostName()).empty());
        EvDebug().Error("I::f", "written all the same");
        CHILD_CHECK(Contains(Log(), "written all the same"));
        // A failed lookup is not recorded as the answer: once the name is in the store, the next
        // initialize picks it up.
        ZBPlatformInfo(0, 0).setString("", "sPhysicalNodeName", "node1");
        EvDebugFileInstance other;
        CHILD_CHECK(EvDebug(&other).initialize(&other, EvDebug::getLogId("EvMgrS"), 0, false, ""));
        CHILD_CHECK(std::string(EvDebug::getClientName()) == "node1");
        return 0;
      }));
}

TEST_F(EvDebugIdentity, ProductWithoutInstancesRecordsNoIdentity) {
  EXPECT_EQ(0, zbtest::RunInChild([&]() -> int {
              // Set in the child so that the parent keeps its product type. The values are then
              // written through a store made after the change, not through store_.
              ZBPI_Focus::setProductType(ZEMBRIK_PRODUCT_TYPE_NO_INSTANCE);
              ZBPlatformInfo store(0, 0);
              store.setString("EventManager", "dEVLOGDIR", logs_.c_str());
              store.setString("", "sPhysicalNodeName", "node1");
              CHILD_CHECK(InitDefault());
              // The node name is in the store, so the empty names come from the product type and
              // not from a missing setting.
              CHILD_CHECK(std::string(EvDebug::getHostName()).empty());
              CHILD_CHECK(std::string(EvDebug::getClientName()).empty());
              return 0;
            }));
}

TEST_F(EvDebugIdentity, AffinityListBecomesAMaskOfTheSystemsProcessors) {
  // The test may itself run on a few processors only (taskset).
  uint32_t current = 0;
  uint32_t system = 0;
  ASSERT_EQ(0u, zb::os::GetProcessAffinityMask(&current, &system));
  ASSERT_EQ(current, ProcessMask());
  // Negative entries are skipped, "x" reads as processor 0, and numbers wrap at 32, so 33 means
  // processor 1.
  const struct {
    const char* list;
    uint32_t mask;
  } rows[] = {{"1,3", (1u << 1) | (1u << 3)}, {"-1,2", 1u << 2}, {"x", 1u}, {"33", 1u << 1}};
  for (const auto& row : rows) {
    ASSERT_EQ(1, store_.setString("Session", "All_AffinityMask", row.list));
    EXPECT_EQ(0, zbtest::RunInChild([&]() -> int {
                CHILD_CHECK(InitDefault());
                // Listed processors the machine lacks drop out: with two processors (system 3),
                // "1,3" is 10 & 3 = 2.
                const uint32_t wanted = row.mask & system;
                // An empty mask, or one equal to the present mask, must change nothing and log
                // nothing. With one processor, "-1,2" gives 4 & 1 = 0.
                if (wanted == 0 || wanted == current) {
                  CHILD_CHECK(ProcessMask() == current);
                  CHILD_CHECK(!Contains(Log(), "CPU Affinity mask"));
                } else {
                  CHILD_CHECK(ProcessMask() == wanted);
                  CHILD_CHECK(
                      Contains(Log(), "CPU Affinity mask set to [" + std::to_string(wanted) + "]"));
                }
                return 0;
              }))
        << row.list;
  }
}

TEST_F(EvDebugIdentity, ProcessesOwnAffinityValueWinsAndIsAppliedOnce) {
  const uint32_t system = ProcessMask();
  if (system == 1u) GTEST_SKIP() << "one processor: no mask differs from the process's";
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  // The setting's name starts with the executable's file name. Its "0" means mask 1 and the
  // general "1" means mask 2, so the mask tells which setting won.
  ASSERT_EQ(1, store_.setString("Session", (exe + "_AffinityMask").c_str(), "0"));
  ASSERT_EQ(1, store_.setString("Session", "All_AffinityMask", "1"));
  EXPECT_EQ(
      0, zbtest::RunInChild([&]() -> int {
        CHILD_CHECK(InitDefault());
        CHILD_CHECK(ProcessMask() == 1u);
        // The changed value would give mask 2; the mask staying 1 after a second initialize shows
        // that affinity is applied once per process.
        ZBPlatformInfo(0, 0).setString("Session", (exe + "_AffinityMask").c_str(), "1");
        EvDebugFileInstance other;
        CHILD_CHECK(EvDebug(&other).initialize(&other, EvDebug::getLogId("EvMgrS"), 0, false, ""));
        CHILD_CHECK(ProcessMask() == 1u);
        return 0;
      }));
}

// Digits before the transaction's underscore replace the last piece, so "11.20.0" with "7_abc"
// gives "11.20.7". A transaction that does not start with a number leaves the version as it is.
TEST_F(EvDebugIdentity, ProductVersionTakesTheUpdateFromTheTransaction) {
  const struct {
    const char* version;
    const char* transaction;
    const char* expected;
  } rows[] = {
      {"11.20.5", "", "11.20.5"},
      {"11.20.0", "7_abc", "11.20.7"},
      {"11.20.0", "abc_7", "11.20.0"},
      {nullptr, "", ""},
  };
  for (const auto& row : rows) {
    if (row.version != nullptr) {
      ASSERT_EQ(1, store_.setString("", "sProductVersion", row.version));
    } else {
      // The rows share one store, so the version written by the row before must be removed here.
      store_.deleteField("", "sProductVersion");
    }
    ASSERT_EQ(1, store_.setString("UpdateBinTran", "UP_Transaction", row.transaction));
    EXPECT_EQ(0, zbtest::RunInChild([&]() -> int {
                // No initialize comes first: the product version can be read without it.
                CHILD_CHECK(EvDebug::GetProductVersion() == row.expected);
                return 0;
              }))
        << (row.version ? row.version : "(none)");
  }
}

}  // namespace
