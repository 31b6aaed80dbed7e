// The FIPS generator under threads: racing first calls make one generator,
// and concurrent draws each get bytes of their own.
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shared/zbdatacrypt/zbc.h"
#include "shared/zbdatacrypt/zbc_zbcl.h"
#include "support/test_env.h"
#include "tests/zbdatacrypt/zbcl_vectors.h"

namespace {

// Eight threads are held at a spin barrier, then draw and reseed through Zbc while a counting hook
// in Zbcl's function table records how often a generator is made; the draws are compared only
// after all threads have joined.
ZbclCtxInitFn g_realInit;
std::atomic<int> g_inits{0};
void* CountingInit(void* reserved, char* error, int size) {
  ++g_inits;
  return g_realInit(reserved, error, size);
}

TEST(RandomThreads, RacingFirstCallsMakeOneGenerator) {
  zbtest::TestEnv env;
  // Drops any generator left by an earlier test, which would keep the count at 0; init then binds
  // the real entry so it can be saved before the hook replaces it.
  Zbcl::destroy();
  Zbcl::init();
  g_realInit = Zbcl::frand_init;
  Zbcl::frand_init = &CountingInit;

  constexpr int kThreads = 8;
  constexpr int kDraws = 200;
  std::atomic<int> ready{0};
  // Sized before the threads start, so each one appends only to its own list and needs no lock.
  std::vector<std::vector<std::string>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kDraws; ++i) {
        const ZbcBucket bytes = Zbc::getRand(16);
        drawn[t].push_back(zbcltest::ToHex(bytes.getData(), 16));
        // Runs at i = 0, 50, 100 and 150, so seeding overlaps with other threads' draws.
        if (i % 50 == 0) Zbc::seedRand(&i, sizeof(i));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(1, g_inits.load());
  std::set<std::string> distinct;
  for (const auto& list : drawn) distinct.insert(list.begin(), list.end());
  // 8 * 200 = 1600 draws; a repeated one would shrink the set.
  EXPECT_EQ(static_cast<size_t>(kThreads * kDraws), distinct.size()) << "no draw given twice";
  Zbcl::destroy();
}

}  // namespace
