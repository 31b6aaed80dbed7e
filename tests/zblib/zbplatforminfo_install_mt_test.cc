// The process-wide laptop-mode flags and processor record under threads: one
// "schedule loaded" line however many first readers race, one record.
#include <atomic>
#include <cstdarg>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/hxutils/hx_logwriter.h"
#include "platform/os/cpu.h"
#include "shared/zblib/zbplatforminfo.h"
#include "support/test_env.h"

namespace {

class LineCounter : public CLogWriterWrapperBase {
 public:
  void LogV(int32_t, const char*, uint32_t, int64_t, const char*, const char*, va_list) override {
    lines.fetch_add(1);
  }
  std::atomic<int> lines{0};
};

TEST(InstallThreads, FirstReadersWriteOneLine) {
  zbtest::TestEnv env;
  ASSERT_EQ(1, ZBPlatformInfo(0, 0).setNumber("DuderOzido", "LaptopBackupMode", 2));
  ZBPlatformInfo::m_bScheduleLoaded.store(false);
  ZBPlatformInfo::m_iCloudLaptopClient.store(-1);
  auto counter = std::make_shared<LineCounter>();
  auto previous = g_ptrLogWriter.exchange(counter);

  constexpr int kThreads = 6;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  std::vector<const zb::os::CpuFeatures*> records(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ZBPlatformInfo store(0, 0);
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      records[i] = &zb::os::ProcessorFeatures();
      EXPECT_EQ(ZBPI_LAPTOP_BACKUP_CLOUD, store.getLaptopBackupMode());
      EXPECT_EQ(1, store.IsCloudLaptopClient());
      store.IsAVXEnabled();
    });
  }
  for (auto& t : threads) t.join();
  g_ptrLogWriter.store(previous);

  EXPECT_EQ(1, counter->lines.load());
  for (const auto* record : records) EXPECT_EQ(records[0], record);
}

}  // namespace
