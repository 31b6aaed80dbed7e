// Many threads verify at once while the signature library is not yet bound:
// one binding, and every thread sees a usable entry.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/zbdatacrypt/zbsiglib_binding.h"
#include "shared/zbdatacrypt/zbpassword.h"
#include "shared/zblib/zbplatforminfo.h"
#include "support/test_env.h"

namespace {

TEST(TokenConcurrency, ThreadsBindingAtOnceAllVerify) {
  zbtest::TestEnv env;
  const std::string accept = std::string(TEST_BINARY_DIR) + "/fixtures/zbsiglib/accept";
  ASSERT_EQ(1, ZBPlatformInfo(0, 0).setString("Base", "dBASEHOME", accept.c_str()));
  // Far enough ahead for any clock this test meets.
  const secure_string token("S00111" + std::string("99999999999") + "abcd");
  for (int round = 0; round < 5; ++round) {
    zbpwd::ResetSignatureLibraryForTesting();
    std::atomic<int> ready{0};
    std::atomic<int> passed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        ready.fetch_add(1);
        while (ready.load() < 8) std::this_thread::yield();
        ZBPassword p;
        bool valid = false;
        if (p.verify(secure_string("data"), token, valid) == 1 && valid) passed.fetch_add(1);
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(8, passed.load()) << round;
  }
  zbpwd::ResetSignatureLibraryForTesting();
}

}  // namespace
