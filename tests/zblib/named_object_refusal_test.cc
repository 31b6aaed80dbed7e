// Names a stranger made first and holds: the machine-wide lock of the RAM
// drive and the machine key's mutex. Root's operation is refused at once (not
// left waiting on the stranger) and its log says whose the object is.
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "common/zbdatacrypt/zbpassword_keys.h"
#include "platform/os/kernel_object.h"
#include "shared/zbdatacrypt/zbpassword.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbplatforminfo.h"
#include "shared/zblib/zbramdiskmanager.h"
#include "support/log_lines.h"
#include "support/object_holder.h"
#include "support/test_env.h"

namespace {

constexpr uint32_t kStranger = 65534;

TEST(NamedObjectRefusal, RootIsRefusedAStrangersObjectAndLogsWhoseItIs) {
  struct Row {
    const char* squatted;             // as the stranger makes it: he may not make "Global\" names
    std::function<bool()> operation;  // as root: true when it failed as it should
  };
  const Row rows[] = {
      {"ZBRamDiskManagerLock",
       [] {
         std::string drive;
         return ZBRamDiskManager::getRamDiskManager()->acquireRamDrive(64, drive) ==
                ZBRamDiskManager::RD_LOCK_FAILED;
       }},
      {"V8_KEK_MUTEX",
       [] {
         zbpwd::ResetKeyCachesForTesting();
         ZBPassword p;
         char out[ZBPassword::kMaxStored + 1];
         unsigned len = sizeof(out);
         return p.encryptV8("secret", out, &len) == 0 && p.getLastError() == 0x140000AA;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.squatted);
    zbtest::TestEnv env;
    const std::string logs = env.Path("logs");
    ASSERT_EQ(1, ZBPlatformInfo(0, 0).setString("EventManager", "dEVLOGDIR", logs.c_str()));
    zbtest::ObjectHolder stranger(kStranger, [&] {
      return zb::os::CreateMutexObject(row.squatted, true, 0666, new zb::os::Handle(), nullptr) ==
             0;
    });
    ASSERT_TRUE(stranger.ready());
    const int rc = zbtest::RunInChild([&] {
      alarm(120);  // a wait on the stranger's mutex would never end
      if (!EvDebug().initialize(EvDebug::getLogId("zbd"), 0, false, "")) return 2;
      return row.operation() ? 0 : 1;
    });
    EXPECT_EQ(0, rc);
    const std::string log = zbtest::ReadFile(logs + "/zbd.log");
    EXPECT_TRUE(
        zbtest::Contains(log, std::string(row.squatted) + "] belongs to uid 65534 (nobody)"))
        << log;
  }
}

}  // namespace
