// Root reads a store another account owns in place, within the bounds of
// any read of such a store: an owner who grows its file or log past them
// gets a refused read, and nothing of the store is copied anywhere.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/os/registry.h"
#include "platform/os/registry_store.h"
#include "support/test_env.h"

namespace {

constexpr uid_t kOwner = 65534;

uint32_t ReadX(uint64_t* v) {
  uint32_t size = sizeof(*v);
  return zb::os::RegQueryPathValue(HKEY_LOCAL_MACHINE, "Copy\\Bound", KEY_READ, "x", nullptr, v,
                                   &size, nullptr);
}

TEST(RegistryUntrustedCopyTest, AFileOrLogPastTheBoundIsRefusedAndNothingIsLeft) {
  struct Row {
    const char* name;
    const char* grown;  // "" or the suffix of the file the owner grows
    uint64_t to;
    uint32_t rc;
  };
  const Row rows[] = {
      {"as written", "", 0, ERROR_SUCCESS},
      {"log past its bound", "-wal", zb::os::regstore::kMaxUntrustedLogBytes + 4096, ERROR_BADDB},
      {"file past its bound", "", zb::os::regstore::kMaxUntrustedFileBytes + 4096, ERROR_BADDB},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    zbtest::TestEnv env;
    const std::string temp = env.Path("tmp");
    ASSERT_EQ(mkdir(temp.c_str(), 0700), 0);
    env.SetEnv("TMPDIR", temp);
    ASSERT_EQ(chown(env.dir().c_str(), kOwner, kOwner), 0);
    // The owner's store, in WAL use: its log stays in place once it is done.
    ASSERT_EQ(
        zbtest::RunInChild([] {
          if (setresgid(kOwner, kOwner, kOwner) != 0 || setresuid(kOwner, kOwner, kOwner) != 0)
            return 10;
          const uint64_t v = 7;
          if (zb::os::RegSetPathValue(HKEY_LOCAL_MACHINE, "Copy\\Bound", KEY_ALL_ACCESS, "x",
                                      REG_QWORD, &v, sizeof(v), nullptr) != ERROR_SUCCESS)
            return 11;
          zb::os::RegCloseThreadConnections();
          return 0;
        }),
        0);
    ASSERT_TRUE(std::filesystem::exists(env.registry() + "-wal"));
    // Sparse: the owner's growth costs no disk here.
    if (row.to != 0) {
      ASSERT_EQ(truncate((env.registry() + row.grown).c_str(), row.to), 0);
    }
    const int status = zbtest::RunInChild([&] {
      uint64_t v = 0;
      const uint32_t rc = ReadX(&v);
      if (rc != row.rc) return 20;
      return rc == ERROR_SUCCESS && v != 7 ? 21 : 0;
    });
    EXPECT_EQ(status, 0) << "20: another result than expected";
    EXPECT_TRUE(std::filesystem::is_empty(temp)) << "something was left behind";
  }
}

}  // namespace
