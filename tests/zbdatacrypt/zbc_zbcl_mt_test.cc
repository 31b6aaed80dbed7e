// Threads that race to bind libzbcl get one binding; every ZbThread runs the
// library's per-thread clean-up when it ends (under AddressSanitizer a
// thread's error record left behind would show as a leak).
#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include "shared/zblib/zbexception.h"
#include "shared/zblib/zbthread.h"
#include "support/test_env.h"
#include "shared/zbdatacrypt/zbc_zbcl.h"

namespace {

struct Race {
  std::atomic<int> ready{0};
  std::atomic<int> failures{0};
  std::atomic<ZbclCtxInitFn> seen{nullptr};
  int threads = 0;
};

uint32_t BindAndHash(void* arg) {
  auto* race = static_cast<Race*>(arg);
  race->ready.fetch_add(1);
  while (race->ready.load() < race->threads) {
  }
  try {
    Zbcl::init();
  } catch (const ZbException&) {
    race->failures.fetch_add(1);
    return 1;
  }
  ZbclCtxInitFn expected = nullptr;
  if (!race->seen.compare_exchange_strong(expected, Zbcl::sha256_init) &&
      expected != Zbcl::sha256_init) {
    race->failures.fetch_add(1);
  }
  char error[1024] = {};
  void* h = Zbcl::sha256_init(nullptr, error, sizeof(error));
  unsigned char digest[32] = {};
  if (h == nullptr || Zbcl::sha256_update(h, "abc", 3) != 0 || Zbcl::sha256_final(h, digest) != 0 ||
      digest[0] != 0xba) {
    race->failures.fetch_add(1);
  }
  Zbcl::sha256_destroy(h);
  // A failure without a context leaves a record for this thread alone.
  if (Zbcl::aes_set_key(nullptr, "k", 1) == 0 || Zbcl::get_last_error(nullptr)[0] == '\0') {
    race->failures.fetch_add(1);
  }
  return 0;
}

TEST(ZbclBindingRace, ThreadsShareOneBindingAndCleanUpOnExit) {
  zbtest::TestEnv env;
  Zbcl::destroy();
  Race race;
  race.threads = 8;
  std::vector<ZbThread> threads(race.threads);
  for (ZbThread& t : threads) ASSERT_NE(nullptr, t.createThread(&BindAndHash, &race));
  for (ZbThread& t : threads) ASSERT_TRUE(t.joinThread());
  EXPECT_EQ(0, race.failures.load());
  EXPECT_TRUE(Zbcl::isBound());
  Zbcl::destroy();
}

}  // namespace
