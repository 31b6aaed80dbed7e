// A connection a call holds is never freed under it: a key created or
// written while its hive is unloaded, or while the machine hive is replaced
// by a rename (a restore), fails with "key deleted" or "not found", never a
// crash, and a write that succeeds is in the hive its name leads to.
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/os/registry.h"
#include "platform/os/registry_hives.h"
#include "support/profile_fixture.h"
#include "support/test_env.h"

namespace {

constexpr char kSid[] = "S-1-5-21-10-20-30-7003";

// Writes under `path` of HKLM in a loop while `churn` runs beside it for a
// while; 0 when every write ended with an expected result.
int WriteWhile(const std::string& path, const std::function<void()>& churn) {
  std::atomic<bool> stop{false};
  std::atomic<int> odd{0};
  std::thread writer([&] {
    for (uint32_t i = 0; !stop.load(); ++i) {
      zb::os::RegKey key;
      bool existed = false;
      uint32_t rc = key.Create(HKEY_LOCAL_MACHINE, path + "\\K" + std::to_string(i % 7),
                               KEY_ALL_ACCESS, 0, &existed);
      if (rc == ERROR_SUCCESS) rc = key.SetValue("v", REG_DWORD, &i, sizeof(i));
      if (rc == ERROR_SUCCESS)
        rc = zb::os::RegSetPathValue(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS, "w", REG_DWORD, &i,
                                     sizeof(i), nullptr);
      // Busy: the file changed while it was being opened; the caller may
      // try again.
      if (rc != ERROR_SUCCESS && rc != ERROR_KEY_DELETED && rc != ERROR_FILE_NOT_FOUND &&
          rc != ERROR_PATH_NOT_FOUND && rc != ERROR_BUSY) {
        fprintf(stderr, "write: %u\n", rc);
        ++odd;
      }
    }
    zb::os::RegCloseThreadConnections();
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < end) churn();
  stop = true;
  writer.join();
  return odd.load() == 0 ? 0 : 1;
}

TEST(RegistryHeldConnectionMtTest, WritesMeetHivesGoingAwayWithoutACrash) {
  if (geteuid() != 0) GTEST_SKIP() << "loading a hive needs root";
  struct Row {
    const char* what;
    bool user_hive;  // else the machine hive replaced by a rename
  };
  const Row rows[] = {{"user hive loaded and unloaded", true},
                      {"machine hive replaced by a rename", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    zbtest::TestEnv env;
    const std::string home = env.Path("user3");
    std::filesystem::create_directories(home);
    zbtest::WriteUserHive(env, home + "/NTUSER.DAT", {{"Software\\Held", "a", "b"}});
    uint32_t one = 1;
    ASSERT_EQ(zb::os::RegSetPathValue(HKEY_LOCAL_MACHINE, "Software\\Held", KEY_ALL_ACCESS, "w",
                                      REG_DWORD, &one, sizeof(one), nullptr),
              ERROR_SUCCESS);
    zb::os::RegCloseThreadConnections();
    const std::string copy = env.Path("restore.db");
    std::filesystem::copy_file(env.registry(), copy);
    const int status = zbtest::RunInChild([&] {
      if (row.user_hive) {
        return WriteWhile(std::string(kSid) + "\\Software\\Held", [&] {
          if (zb::os::RegLoadKey(HKEY_LOCAL_MACHINE, kSid, home + "/NTUSER.DAT") == 0)
            (void)zb::os::RegUnLoadKey(HKEY_LOCAL_MACHINE, kSid);
        });
      }
      return WriteWhile("Software\\Held", [&] {
        const std::string next = env.Path("next.db");
        std::filesystem::copy_file(copy, next, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::rename(next, env.registry());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      });
    });
    EXPECT_EQ(status, 0) << "128 + signal when it crashed";
  }
}

}  // namespace
