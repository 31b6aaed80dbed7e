// Random numbers: the process's FIPS generator (made once, released with the
// binding, failures leave it as it was) and ZbcTwister (the reference MT19937
// sequence, byte order of getInt, failures).
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "platform/zbfocus/zbpi_focus.h"
#include "shared/zbdatacrypt/zbc.h"
#include "shared/zbdatacrypt/zbc_twister.h"
#include "shared/zbdatacrypt/zbc_zbcl.h"
#include "shared/zblib/zbexception.h"
#include "shared/zblib/zbplatforminfo.h"
#include "support/test_env.h"
#include "tests/zbdatacrypt/zbcl_vectors.h"

namespace {

using zbcltest::Hex;
using zbcltest::ToHex;

static_assert(!std::is_copy_constructible_v<ZbcTwister> && !std::is_copy_assignable_v<ZbcTwister>);

// Counting doubles around the real generator entries.
ZbclCtxInitFn g_realInit;
ZbclCtxDestroyFn g_realDestroy;
std::atomic<int> g_inits{0};
std::atomic<int> g_destroys{0};
void* CountingInit(void* reserved, char* error, int size) {
  ++g_inits;
  return g_realInit(reserved, error, size);
}
void CountingDestroy(void* handle) {
  ++g_destroys;
  g_realDestroy(handle);
}
void CountGenerators() {
  Zbcl::init();
  g_realInit = Zbcl::frand_init;
  g_realDestroy = Zbcl::frand_destroy;
  Zbcl::frand_init = &CountingInit;
  Zbcl::frand_destroy = &CountingDestroy;
  g_inits = 0;
  g_destroys = 0;
}

const char* StubReason(void*) { return "stub reason"; }
int RefuseFill(void*, void*, int) { return 3; }
int RefuseBytes(void*, const void*, int) { return 3; }
void* RefuseInit(void*, char* error, int size) {
  snprintf(error, static_cast<size_t>(size), "no generator today");
  return nullptr;
}

ZbException Failure(const std::function<void()>& act) {
  try {
    act();
  } catch (const ZbException& e) {
    return e;
  }
  ADD_FAILURE() << "no exception";
  return ZbException("none", "none", "none", 0, 0);
}

class Random : public ::testing::Test {
 protected:
  // Each test starts unbound: the generator of an earlier test is gone.
  void SetUp() override { Zbcl::destroy(); }
  void TearDown() override { Zbcl::destroy(); }
  zbtest::TestEnv env_;
};

TEST_F(Random, GetRandFillsExactlyTheBytesAskedFor) {
  EXPECT_EQ(0, Zbc::getRand(0).getSize());
  const ZbcBucket a = Zbc::getRand(48);
  const ZbcBucket b = Zbc::getRand(48);
  EXPECT_EQ(48, a.getSize());
  EXPECT_NE(a, b);
  std::vector<unsigned char> out(40, 0xEE);
  Zbc::getRand(out.data(), 32);
  EXPECT_EQ(std::vector<unsigned char>(8, 0xEE),
            std::vector<unsigned char>(out.begin() + 32, out.end()));
  // Seed material is taken and the generator goes on.
  Zbc::seedRand("some entropy", 12);
  EXPECT_NE(a, Zbc::getRand(48));
}

// One generator for the process, however many calls; Zbcl::destroy releases
// it while the library is still there, and the next call makes a new one
// from the library bound again (it used to keep the freed context).
TEST_F(Random, TheGeneratorIsMadeOnceAndGoesWithTheBinding) {
  CountGenerators();
  Zbc::getRand(16);
  Zbc::seedRand("x", 1);
  Zbc::getRand(16);
  EXPECT_EQ(1, g_inits.load());
  Zbcl::destroy();
  EXPECT_EQ(1, g_destroys.load()) << "released by the unload path";
  EXPECT_EQ(16, Zbc::getRand(16).getSize());
  Zbcl::destroy();
  Zbcl::destroy();  // unbound: nothing more to release
  EXPECT_EQ(1, g_destroys.load());
}

TEST_F(Random, FailuresOfTheGeneratorLeaveItAsItWas) {
  Zbcl::init();
  const ZbclCtxInitFn realInit = Zbcl::frand_init;
  const ZbclFillFn realGet = Zbcl::frand_get;
  const ZbclBytesFn realSeed = Zbcl::frand_seed;
  const ZbclErrorTextFn realError = Zbcl::get_last_error;

  Zbcl::frand_init = &RefuseInit;
  for (const char* function : {"Zbc::getRand", "Zbc::seedRand"}) {
    const ZbException e = Failure([&] {
      if (std::string(function) == "Zbc::getRand") {
        Zbc::getRand(4);
      } else {
        Zbc::seedRand("x", 1);
      }
    });
    EXPECT_STREQ("Failed to instantiate FIPS PRNG: no generator today", e.getMessage());
    EXPECT_STREQ(function, e.getFuncName());
    EXPECT_STREQ("zbc", e.getFileName());
    EXPECT_EQ(-1, e.getErrno());
  }
  Zbcl::frand_init = realInit;  // the next call tries again, and succeeds
  const ZbcBucket before = Zbc::getRand(8);

  Zbcl::get_last_error = &StubReason;
  Zbcl::frand_get = &RefuseFill;
  EXPECT_STREQ("FIPS PRNG failed: stub reason", Failure([] { Zbc::getRand(8); }).getMessage());
  Zbcl::frand_seed = &RefuseBytes;
  EXPECT_STREQ("Failed to seed FIPS PRNG: stub reason",
               Failure([] { Zbc::seedRand("x", 1); }).getMessage());
  Zbcl::frand_get = realGet;
  Zbcl::frand_seed = realSeed;
  Zbcl::get_last_error = realError;
  EXPECT_NE(before, Zbc::getRand(8)) << "the same generator, still usable";
}

// A library that cannot be bound surfaces as the binding's exception; once
// a usable library is in place the next call succeeds.
TEST_F(Random, AnUnusableLibraryFailsUntilAGoodOneIsThere) {
  ZBPI_Focus::setFocus("Instance001");
  ASSERT_EQ(1, ZBPlatformInfo(0, 0).setString(
                   "Base", "dBASEHOME",
                   (std::string(TEST_BINARY_DIR) + "/fixtures/zbcl/init_fails").c_str()));
  const ZbException e = Failure([] { Zbc::getRand(8); });
  EXPECT_STREQ("Zbcl::init", e.getFuncName());
  EXPECT_EQ(0, std::string(e.getMessage()).rfind("Failed to initialize ZBCL library: ", 0))
      << e.getMessage();
  ZBPlatformInfo(0, 0).deleteField("Base", "dBASEHOME");
  EXPECT_EQ(8, Zbc::getRand(8).getSize());
}

// --- ZbcTwister ---------------------------------------------------------------

// The reference mt19937ar.c: init_by_array({0x123, 0x234, 0x345, 0x456}),
// given as those words' little-endian bytes; its first outputs.
TEST_F(Random, TwisterGivesTheReferenceSequence) {
  const auto seed = Hex("23010000340200004503000056040000");
  const uint32_t expected[] = {1067595299u, 955945823u,  477289528u, 4107218783u, 4228976476u,
                               3344332714u, 3355579695u, 227628506u, 810200273u,  2591290167u};
  ZbcTwister ints;
  ints.seed(seed.data(), static_cast<int>(seed.size()));
  for (uint32_t value : expected) EXPECT_EQ(value, ints.getInt());

  // The same seed gives the same bytes, whatever the pieces; the first four
  // bytes are the first output, lowest byte first (0x3FA23623).
  ZbcTwister a;
  ZbcTwister b;
  a.seed(seed.data(), static_cast<int>(seed.size()));
  b.seed(seed.data(), static_cast<int>(seed.size()));
  const ZbcBucket whole = a.get(40);
  EXPECT_EQ("2336a23f", ToHex(whole.getData(), 4));
  ZbcBucket pieces = b.get(3);
  pieces.append(b.get(37));
  EXPECT_EQ(whole, pieces);
  EXPECT_EQ(0, a.get(0).getSize());
}

TEST_F(Random, TwisterFailuresCarryTheLibrarysReason) {
  ZbcTwister t;
  const ZbException seed = Failure([&] { t.seed(nullptr, 0); });
  EXPECT_EQ(0, std::string(seed.getMessage()).rfind("Failed to seed Twister PRNG: ", 0));
  EXPECT_GT(std::string(seed.getMessage()).size(), strlen("Failed to seed Twister PRNG: "))
      << "with the library's reason";
  EXPECT_STREQ("ZbcTwister::seed", seed.getFuncName());
  EXPECT_STREQ("zbc_twister", seed.getFileName());

  const ZbclFillFn realGet = Zbcl::twister_get;
  const ZbclCtxInitFn realInit = Zbcl::twister_init;
  const ZbclErrorTextFn realError = Zbcl::get_last_error;
  Zbcl::get_last_error = &StubReason;
  Zbcl::twister_get = &RefuseFill;
  Zbcl::twister_init = &RefuseInit;
  const ZbException get = Failure([&] { t.get(4); });
  const ZbException getInt = Failure([&] { t.getInt(); });
  const ZbException make = Failure([] { ZbcTwister other; });
  Zbcl::twister_get = realGet;
  Zbcl::twister_init = realInit;
  Zbcl::get_last_error = realError;
  EXPECT_STREQ("Failed to get pseudo-random sequence from Twister PRNG: stub reason",
               get.getMessage());
  EXPECT_STREQ("ZbcTwister::get", get.getFuncName());
  EXPECT_STREQ("Failed to get pseudo-random sequence from Twister PRNG: stub reason",
               getInt.getMessage());
  EXPECT_STREQ("ZbcTwister::getInt", getInt.getFuncName());
  EXPECT_STREQ("Failed to instantiate Twister PRNG: no generator today", make.getMessage());
  EXPECT_STREQ("ZbcTwister", make.getFuncName());
}

}  // namespace
