// The rules every role value follows, each as a table of rows over a real
// store: missing value, stored 0, stored value, refresh, failed write and the
// cache afterwards, clamps, and safe names.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "shared/zblib/zbpi_base.h"
#include "support/test_env.h"

namespace {

// Rows shaped like those of the role classes.
constexpr ZbRoleSetting kRetryCount{.section = "Session",
                                    .name = "nRetryCount",
                                    .kind = ZbRoleKind::kNumber,
                                    .fallback = 40,
                                    .limit = ZbRoleLimit::kClamp,
                                    .low = 1,
                                    .high = 100};
// A plain row with a fallback and no limit: a missing value answers 120, and any stored number is
// taken as it is.
constexpr ZbRoleSetting kAttachTimeOut{
    .section = "Session", .name = "nATTACH_TIMEOUT", .kind = ZbRoleKind::kNumber, .fallback = 120};
// Has no fallback, so a missing port answers 0, and the failure is recorded.
constexpr ZbRoleSetting kZbdPort{.section = "Session",
                                 .name = "nZBDPORT",
                                 .kind = ZbRoleKind::kNumber,
                                 .record = ZbRoleRecord::kNumber};
// With CachedOrFail the fallback serves as the failure value: it is answered but not kept, so the
// next call tries the store again.
constexpr ZbRoleSetting kAlertValue{.section = "Alert",
                                    .name = "nSomeLimit",
                                    .kind = ZbRoleKind::kNumber,
                                    .fallback = UINT32_MAX,
                                    .record = ZbRoleRecord::kNumber};
constexpr ZbRoleSetting kChatter{
    .section = "Session", .name = "nChatterFlag", .kind = ZbRoleKind::kNumber};

// The reader works on references to store_ and error_, so both must outlive it and be declared
// ahead of it.
class RuleTest : public ::testing::Test {
 protected:
  // Writes through a store object of its own, so the reader can learn of a change only by reading.
  void Store(const ZbRoleSetting& row, uint32_t value) {
    ZBPlatformInfo store;
    ASSERT_EQ(1, store.setNumber(row.section, row.name, value));
  }
  // Puts text where a number is expected, which makes the read fail although the value exists.
  void StoreText(const ZbRoleSetting& row) {
    ZBPlatformInfo store;
    ASSERT_EQ(1, store.setString(row.section, row.name, "not a number"));
  }
  void Remove(const ZbRoleSetting& row) {
    ZBPlatformInfo store;
    // The result is ignored on purpose: the value may already be absent, which is the state
    // wanted.
    store.deleteField(row.section, row.name);
  }

  // Declared first so that the test environment is ready before store_ is built and is taken down
  // after it.
  zbtest::TestEnv env_;
  ZBPlatformInfo store_{0, 0};
  ZbRoleError error_;
  ZbRoleReader reader_{store_, error_};
};

enum class Stored { kMissing, kValue, kWrongType };

// A cache of 0 means that nothing is kept. A stored 0 is therefore read again at each call, while
// a clamped row turns 0 into 1 and does keep it.
TEST_F(RuleTest, CachedRule) {
  struct Case {
    const char* label;
    const ZbRoleSetting& row;
    bool orFail;
    Stored stored;
    uint32_t value;
    uint32_t answer;
    // Expected cache after the first read; 0 says that the next plain call goes to the store.
    uint32_t cacheAfter;
  } cases[] = {
      {"missing: the default, kept", kAttachTimeOut, false, Stored::kMissing, 0, 120, 120},
      {"stored 0: 0, read again", kAttachTimeOut, false, Stored::kValue, 0, 0, 0},
      {"stored value", kAttachTimeOut, false, Stored::kValue, 45, 45, 45},
      {"clamped up", kRetryCount, false, Stored::kValue, 0, 1, 1},
      {"clamped down", kRetryCount, false, Stored::kValue, 250, 100, 100},
      {"missing, clamped row", kRetryCount, false, Stored::kMissing, 0, 40, 40},
      {"failing row: failure value, not kept", kAlertValue, true, Stored::kMissing, 0, UINT32_MAX,
       0},
      {"failing row, wrong type", kAlertValue, true, Stored::kWrongType, 0, UINT32_MAX, 0},
      {"failing row, stored", kAlertValue, true, Stored::kValue, 7, 7, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The end of each case leaves 77 stored in its row, so every case must first set up its own
    // starting state.
    if (c.stored == Stored::kMissing) Remove(c.row);
    if (c.stored == Stored::kValue) Store(c.row, c.value);
    if (c.stored == Stored::kWrongType) StoreText(c.row);
    // The number remains from the last failure until it is reset, and would be mistaken for one of
    // this case.
    error_ = {};
    uint32_t cache = 0;
    auto get = [&](bool refresh) {
      return c.orFail ? reader_.CachedOrFail(c.row, cache, refresh)
                      : reader_.Cached(c.row, cache, refresh);
    };
    EXPECT_EQ(c.answer, get(false));
    // The cache gets the held value, not the stored one: 250 on the retry row is kept as 100.
    EXPECT_EQ(c.cacheAfter, cache);
    EXPECT_EQ(c.stored != Stored::kValue && c.row.record != ZbRoleRecord::kNothing,
              error_.number != 0);
    // A change in the store shows only where nothing was kept, or on refresh.
    Store(c.row, 77);
    // Two examples: the missing time-out kept 120 and still answers it, while the failing row kept
    // nothing and now answers 77. The 77 lies within 1..100, so the clamped row passes it
    // unchanged.
    EXPECT_EQ(c.cacheAfter != 0 ? c.answer : 77u, get(false));
    EXPECT_EQ(77u, get(true));
    EXPECT_EQ(77u, cache);
  }
}

// Uses one reader throughout, with separate caches for the port and for the setter.
TEST_F(RuleTest, PortSetterAndSwitch) {
  // Port: 0 when missing, recorded, read again; kept once read.
  Store(kChatter, 0);  // the section exists: the value is what is missing
  Remove(kZbdPort);
  uint32_t port = 0;
  EXPECT_EQ(0u, reader_.Port(kZbdPort, port));
  EXPECT_EQ(static_cast<uint32_t>(-3), error_.number);  // value missing, never 0
  Store(kZbdPort, 8401);
  // The earlier failure left the port at 0, so this call reads the store; the next one finds 8401
  // kept and misses the change to 8402.
  EXPECT_EQ(8401u, reader_.Port(kZbdPort, port));
  Store(kZbdPort, 8402);
  EXPECT_EQ(8401u, reader_.Port(kZbdPort, port));

  // SetCached: the cache follows the write; a failed write leaves 0.
  uint32_t cache = 5;
  EXPECT_EQ(45u, reader_.SetCached(kAttachTimeOut, 45, cache));
  EXPECT_EQ(45u, cache);
  // A refresh passes over the cache and so shows that the value really reached the store.
  EXPECT_EQ(45u, reader_.Cached(kAttachTimeOut, cache, true));
  error_ = {};
  const ZbRoleSetting unwritable = kZbdPort.Named("");  // the store refuses an empty name
  // Set to 5 again so that the 0 below can be told from a cache that was never touched.
  cache = 5;
  EXPECT_EQ(0u, reader_.SetCached(unwritable, 9, cache));
  EXPECT_EQ(0u, cache);
  EXPECT_NE(0u, error_.number);

  // Switch: non-zero is on; a failed read is off.
  struct Case {
    Stored stored;
    uint32_t value;
    bool on;
  } cases[] = {{Stored::kMissing, 0, false},
               {Stored::kWrongType, 0, false},
               {Stored::kValue, 0, false},
               {Stored::kValue, 1, true},
               {Stored::kValue, 0x80000000u, true}};
  // Walks through the states on a single value; the 0x80000000 row shows that any set bit counts
  // as on, not just 1 or a positive number.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    if (c.stored == Stored::kMissing) Remove(kChatter);
    if (c.stored == Stored::kValue) Store(kChatter, c.value);
    if (c.stored == Stored::kWrongType) StoreText(kChatter);
    EXPECT_EQ(c.on, reader_.Switch(kChatter));
  }
}

// Runs the bare test and its recording form side by side: they must agree, and the latter sets the
// error just for refused names. One or two dots are refused as whole names, while dots inside a
// name, or three of them, are fine.
TEST_F(RuleTest, SafeNames) {
  struct Case {
    const char* name;
    bool safe;
  } cases[] = {{nullptr, false}, {"", false},   {"a\\b", false},   {"a/b", false},
               {"..", false},    {".", false},  {"\\", false},     {"client01", true},
               {"a.b", true},    {"...", true}, {"host-1_x", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
    // Reset for each name, since the accepted ones are expected to leave the number at 0.
    error_ = {};
    EXPECT_EQ(c.safe, ZbRoleReader::IsSafeName(c.name));
    EXPECT_EQ(c.safe, reader_.SafeName(c.name));
    EXPECT_EQ(c.safe ? 0u : kZbpiErrNullArgument, error_.number);
  }
}

}  // namespace
