// The media manager's values over a real store: every row by its name and
// failure value, the interval setter, the mark-full time and the named number.
#include "shared/zblib/zbpi_mediamanager.h"

#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace {

// One table of value names drives a test that reads every row twice, first absent and then holding
// 7; the remaining tests cover writes, a manager with a changed focus, and the pruning rows. The
// helpers write and delete through their own ZBPlatformInfo, so a getter is checked against the
// store itself. A value read back after a setter goes through a fresh manager for the same reason.
constexpr uint32_t kValueMissing = static_cast<uint32_t>(-3);
constexpr uint32_t kAllOnes = UINT32_MAX;
constexpr const char* kSection = "MediaManager";

class MediaManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { Set("nUnrelated", 1); }  // the section exists
  static void Set(const char* name, uint32_t value) {
    ZBPlatformInfo store;
    // ASSERT_EQ returns from this helper only, so after a failed write the calling test is marked
    // failed but goes on running.
    ASSERT_EQ(1, store.setNumber(kSection, name, value));
  }
  static void Remove(const char* name) {
    ZBPlatformInfo store;
    store.deleteField(kSection, name);
  }

  zbtest::TestEnv env_;
};

using MM = ZBPI_MediaManager;

// `missing` is what the getter returns when the row is absent, which differs by row: all ones, 0
// or 30.
struct Row {
  const char* name;
  uint32_t missing;
  std::function<uint32_t(MM&)> get;
};

// Taking the member pointer as a template argument makes each getter a plain function that fits
// Row::get. The cast brings differing return types to one, so a signed -1 compares equal to
// kAllOnes.
template <auto Member>
uint32_t Call(MM& m) {
  return static_cast<uint32_t>((m.*Member)());
}

const Row kRows[] = {
    {"nAutoStuckTapeRecoveryIntervalMin", kAllOnes, Call<&MM::getAutoStuckTapeRecoveryIntervalMin>},
    {"nAutoStuckSnapShotRecoveryIntervalMin", kAllOnes,
     Call<&MM::getAutoStuckSnapShotRecoveryIntervalMin>},
    {"nBlindInventoryNoOfDrivesToBeUsed", kAllOnes, Call<&MM::getBlindInventoryNoOfDrivesToBeUsed>},
    {"nBlindReserveRetryTime", kAllOnes, Call<&MM::getBlindReserveRetryTime>},
    {"nDriveCleanIntervalMin", kAllOnes, Call<&MM::getDriveCleanIntervalMin>},
    {"nMaxAttemptsForDriveRecovery", kAllOnes, Call<&MM::getMaxAttemptsForDriveRecovery>},
    {"nMMSMDanglingArraysCleanupInterval", 0, Call<&MM::getDanglingArraysCleanupInterval>},
    {"nVTMaintainanceIntervalMin", 0, Call<&MM::getVTMaintainanceInterval>},
    {"bLogMemoryForDBInterface", 0, Call<&MM::getLogMemoryForDBInterface>},
    {"nGRCSharedMAUpdateIntervalMin", 30, Call<&MM::getGRCSharedMAUpdateIntervalMin>},
    {"nReleaseScsi2ReservationsIntervalMin", 30, Call<&MM::getScsi2ReleaseIntervalMin>},
    {"nLastMagneticVolumeMarkFullTime", 0, Call<&MM::getLastMagneticMarkFullTime>},
    {"nAnyNumber", 0, [](MM& m) { return m.getNumber("nAnyNumber"); }},
    // Switches answer 1 for a stored 7.
    {"bArrayDeleteAdminThreadDisabled", 0, Call<&MM::isArrayAutoDeleteAdminThreadDisabled>},
    {"bGetSharedMAAdminThreadDisabled", 0, Call<&MM::isGRCGetSharedMAAdminThreadDisabled>},
    {"bSnapCleanupAdminThreadDisabled", 0, Call<&MM::isSnapCleanupAdminThreadDisabled>},
    {"bSnapDeleteAdminThreadDisabled", 0, Call<&MM::isSnapDeleteAdminThreadDisabled>},
    {"bLockDRUMountPathBetweenJobs", 0, Call<&MM::shouldLockDRUMountPathBetweenJobs>},
};

TEST_F(MediaManagerTest, EveryValueByItsNameAndFailureValue) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    {
      MM manager;
      EXPECT_EQ(row.missing, row.get(manager));
      // The error tells an absent value from a stored one, because a result of 0 or 30 could
      // equally have been stored.
      EXPECT_EQ(kValueMissing, manager.getLastError());
    }
    // 7 equals none of the failure values and is not 1 either, so a default cannot pass for the
    // stored number.
    Set(row.name, 7);
    MM manager;
    const uint32_t answer = row.get(manager);
    // An answer of 1 is accepted only for names starting with 'b', and bLogMemoryForDBInterface is
    // held to the full 7.
    EXPECT_TRUE(answer == 7 || (answer == 1 && row.name[0] == 'b' &&
                                std::string(row.name) != "bLogMemoryForDBInterface"))
        << answer;
    EXPECT_EQ(0u, manager.getLastError());
    Remove(row.name);
  }
}

TEST_F(MediaManagerTest, Setters) {
  MM manager;
  EXPECT_EQ(15u, manager.setAutoStuckTapeRecoveryIntervalMin(15));
  EXPECT_EQ(15u, MM().getAutoStuckTapeRecoveryIntervalMin());

  // Taken before the write, so the written time can equal it within the same second but not fall
  // below it.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const uint32_t written = manager.setMagneticVolumeMarkFullTime();
  EXPECT_GE(written, static_cast<uint32_t>(before));
  EXPECT_EQ(written, MM().getLastMagneticMarkFullTime());

  // Failed writes give their failure values and record.
  ASSERT_EQ(1, manager.setFocus(std::string(300, 'x').c_str()));
  // setFocus accepts the 300-character name, and the failure shows only at the write.
  EXPECT_EQ(kAllOnes, manager.setAutoStuckTapeRecoveryIntervalMin(16));
  EXPECT_NE(0u, manager.getLastError());
  EXPECT_EQ(0u, manager.setMagneticVolumeMarkFullTime());
  // A manager with the default focus still reads 15, so the refused 16 did not reach the store.
  EXPECT_EQ(15u, MM().getAutoStuckTapeRecoveryIntervalMin());

  MM named;
  EXPECT_EQ(0u, named.getNumber(nullptr));
  EXPECT_EQ(0x14000003u, named.getLastError());
}

TEST_F(MediaManagerTest, PruningStatusOfHostsAndMountPaths) {
  // The media manager answers its pruning status through the same rows as
  // the pruning control, under "MediaManager\MagPrune".
  MM manager;
  EXPECT_EQ(0, manager.setMagPruneHostStatus(5, 2));
  EXPECT_EQ(0, manager.setMagPruneMountPathLastRetry(9, 1700000000));
  MM reader;
  EXPECT_EQ(2u, reader.getMagPruneHostStatus(5));
  EXPECT_EQ(1700000000u, reader.getMagPruneMountPathLastRetry(9));
  uint32_t stored = 0;
  // Reading the row directly pins the layout: the host number 5 is the last part of the section,
  // and the status is the value nStatus.
  ASSERT_EQ(1, ZBPlatformInfo().getNumber("MediaManager\\MagPrune\\Hosts\\5", "nStatus", &stored));
  EXPECT_EQ(2u, stored);
}

}  // namespace
