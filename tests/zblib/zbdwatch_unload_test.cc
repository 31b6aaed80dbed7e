// A host that unloads the library while the daemon watch runs: the watch
// thread ends before the library's code goes, so the host lives on when the
// daemon dies afterwards. The host is a program of its own
// (tests/fixtures/unload), since a test program linked with the library can
// never unload it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "shared/zblib/zbplatforminfo.h"
#include "support/test_env.h"

namespace {

TEST(DaemonWatchUnload, TheWatchEndsBeforeTheLibraryIsUnloaded) {
  zbtest::TestEnv env;
  const std::string fixtures = std::string(TEST_BINARY_DIR) + "/fixtures/unload";
  const std::string logs = env.Path("logs");
  ZBPlatformInfo store(0, 0);
  ASSERT_EQ(1, store.setString("EventManager", "dEVLOGDIR", logs.c_str()));
  ASSERT_EQ(1, store.setString("Base", "dSOLMIRAHOME", fixtures.c_str()));
  ASSERT_EQ(1, store.setNumber("EventManager", "zbd_DEBUGLEVEL", 1));
  env.SetEnv("SOLMIRA_ZBD_WATCH", "1");
  env.SetEnv("SOLMIRA_ZBD_DELAY_MS", "100");
  const std::string libs = std::string(TEST_BINARY_DIR) + "/../lib";
  const std::string host = fixtures + "/unload_host";
  const std::string probe = fixtures + "/libunload_probe.so";
  const std::string log = logs + "/zbd.log";
  const int code = zbtest::RunInChild([&] {
    // Objects the library keeps for the life of the process (never destroyed
    // on purpose) lose their last pointer when it is unloaded: not a leak.
    const char* asan = getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(asan != nullptr ? asan : "") + ":detect_leaks=0").c_str(),
           1);
    execl(host.c_str(), host.c_str(), libs.c_str(), probe.c_str(), log.c_str(),
          static_cast<char*>(nullptr));
    return 127;
  });
  EXPECT_EQ(0, code) << "above 128: the host died by signal " << code - 128;
}

}  // namespace
