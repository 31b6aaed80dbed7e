// The process-wide laptop-mode flags and processor record under threads: one
// "schedule loaded" line however many first readers race, one record.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/cpu.h"
#include "shared/zblib/zbplatforminfo.h"
#include "support/line_catcher.h"
#include "support/test_env.h"

namespace {

// Six threads, each with its own store handle, wait for one another and then read the processor
// record, the laptop mode and the cloud answer together. The handles share static flags, which are
// reset after the mode is stored so that the threads meet them unread. The log lines are counted
// once every thread has joined.
TEST(InstallThreads, FirstReadersWriteOneLine) {
  zbtest::TestEnv env;
  ASSERT_EQ(1, ZBPlatformInfo(0, 0).setNumber("DuderOzido", "LaptopBackupMode", 2));
  ZBPlatformInfo::m_bScheduleLoaded.store(false);
  ZBPlatformInfo::m_iCloudLaptopClient.store(-1);
  zbtest::LineCatcher catcher;

  constexpr int kThreads = 6;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  std::vector<const zb::os::CpuFeatures*> records(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ZBPlatformInfo store(0, 0);
      // Counts this thread in; the spin below lets none read before the sixth has arrived.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      records[i] = &zb::os::ProcessorFeatures();
      EXPECT_EQ(ZBPI_LAPTOP_BACKUP_CLOUD, store.getLaptopBackupMode());
      EXPECT_EQ(1, store.IsCloudLaptopClient());
      store.IsAVXEnabled();
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(1u, catcher.Take().size());
  for (const auto* record : records) EXPECT_EQ(records[0], record);
}

}  // namespace
