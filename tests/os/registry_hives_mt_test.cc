// Loads and unloads of one user's hive from many threads at once: while a
// thread holds its load, every read of it succeeds.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/registry.h"
#include "platform/os/registry_hives.h"
#include "support/profile_fixture.h"
#include "support/test_env.h"

namespace {

constexpr char kSid[] = "S-1-5-21-10-20-30-7002";

// Four threads each make 25 rounds of load, five reads and unload on one SID, so up to 500 reads
// run while other threads raise and drop the same count.
TEST(RegistryHivesMtTest, CountedLoadsNeverLoseARead) {
  if (geteuid() != 0) GTEST_SKIP() << "loading a hive needs root";
  zbtest::TestEnv env;
  const std::string home = env.Path("user2");
  std::filesystem::create_directories(home);
  zbtest::WriteUserHive(env, home + "/NTUSER.DAT", {{"Control Panel\\Desktop", "Wallpaper", "w"}});
  const std::string path = std::string(kSid) + "\\Control Panel\\Desktop";
  std::atomic<int> lost{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        if (zb::os::RegLoadKey(HKEY_LOCAL_MACHINE, kSid, home + "/NTUSER.DAT") != 0) {
          ++failed;
          // A failed load holds no count, so an unload here could drop one that another thread
          // still reads under.
          continue;
        }
        for (int r = 0; r < 5; ++r) {
          char value[16] = {};
          // One byte short of the buffer, so its last zero stays and the text compared below ends
          // within it.
          uint32_t size = sizeof value - 1, type = 0;
          bool missing = false;
          if (zb::os::RegQueryPathValue(HKEY_LOCAL_MACHINE, path, KEY_READ, "Wallpaper", &type,
                                        value, &size, &missing) != 0 ||
              std::string(value) != "w")
            ++lost;
        }
        if (zb::os::RegUnLoadKey(HKEY_LOCAL_MACHINE, kSid) != 0) ++failed;
      }
      zb::os::RegCloseThreadConnections();
    });
  }
  // The lambdas use this function's locals by reference, and the counters are final only once
  // every thread has ended.
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, failed.load());
  EXPECT_EQ(0, lost.load());
  // With loads and unloads paired, one more unload finds nothing; a leaked count would let it
  // succeed.
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, zb::os::RegUnLoadKey(HKEY_LOCAL_MACHINE, kSid));
}

}  // namespace
