// The daemon's and the resource manager's values over a real store: every row
// by its name and default, the saturating receive time-out, the kept index
// debug level and SQL switch, and the named number.
#include "shared/zblib/zbpi_zbd.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/store_test.h"
#include "support/test_env.h"

namespace {

// Two roles, the daemon and the resource manager, share one table check: CheckRows reads each
// value once while it is missing and once after storing 7. The tests after the tables cover what a
// single read cannot show, such as overflow, values an object keeps between calls, and setters
// whose write fails. A failed write is forced by giving the object a focus too long for the store,
// which leaves other objects working.
constexpr uint32_t kValueMissing = static_cast<uint32_t>(-3);
// Serves both as the ceiling of the receive time-out and as the resource manager's failure answer
// for numbers.
constexpr uint32_t kAllOnes = UINT32_MAX;

class ZbdTest : public zbtest::StoreTest {
 protected:
  // A focus the store cannot turn into a key: every write fails.
  static std::string Unwritable() { return std::string(300, 'x'); }
};

// Answers are widened to int64_t so that flags, plain numbers and kAllOnes compare in one type
// without a change of sign.
template <typename Role>
struct Row {
  const char* section;
  const char* name;
  int64_t missing;  // the answer when the value is missing
  // False for getters that fall back to their default and leave the last error at 0.
  bool records;
  std::function<int64_t(Role&)> get;
};

template <typename Role>
void CheckRows(const std::vector<Row<Role>>& rows) {
  for (const Row<Role>& row : rows) {
    SCOPED_TRACE(row.name);
    ZBPlatformInfo store;
    ASSERT_EQ(1, store.setNumber(row.section, "nUnrelated", 1));  // the section exists
    {
      Role role;
      EXPECT_EQ(row.missing, row.get(role));
      EXPECT_EQ(row.records ? kValueMissing : 0u, role.getLastError());
    }
    ASSERT_EQ(1, store.setNumber(row.section, row.name, 7));
    // A new role, so the missing read's error and any kept value are gone.
    Role role;
    const int64_t answer = row.get(role);
    // The stored 7 comes back as 7 from plain numbers, as 7 * 1000 = 7000 from the receive
    // time-out, which turns seconds into milliseconds, and as 1 from flags.
    EXPECT_TRUE(answer == 7 || answer == 7000 || answer == 1) << answer;
    EXPECT_EQ(0u, role.getLastError());
    store.deleteField(row.section, row.name);
  }
}

TEST_F(ZbdTest, EveryDaemonValueByItsNameAndDefault) {
  // The time-out's default of 5000 is already in milliseconds, though the stored value is in
  // seconds. The last two getters pass true to force a read.
  CheckRows<ZBPI_Zbd>({
      {"Zbd", "nZBDMessageHandlerStatsDisplayIntervalMinutes", 10, true,
       [](ZBPI_Zbd& z) { return z.getZBDMessageHandlerStatsDisplayIntervalMinutes(); }},
      {"Zbd", "nZBDMessageHandlerThreadTimeoutMinutes", 2, true,
       [](ZBPI_Zbd& z) { return z.getZBDMessageHandlerThreadTimeoutMinutes(); }},
      {"Zbd", "nInitialZBDMessageHandlerThreads", 2, true,
       [](ZBPI_Zbd& z) { return z.getInitialZBDMessageHandlerThreads(); }},
      {"Zbd", "nMinZBDMessageHandlerThreads", 2, true,
       [](ZBPI_Zbd& z) { return z.getMinZBDMessageHandlerThreads(); }},
      {"Zbd", "nMaxZBDMessageHandlerThreads", 150, true,
       [](ZBPI_Zbd& z) { return z.getMaxZBDMessageHandlerThreads(); }},
      {"Zbd", "nZBDMessageHandlerSockRecvIntervalSeconds", 5000, true,
       [](ZBPI_Zbd& z) { return z.getZBDRecvTimeOut(); }},
      {"Zbd", "nINDEXDEBUG", 1, false, [](ZBPI_Zbd& z) { return z.getIndexDebug(true); }},
      {"Zbd", "nSQL", 0, false, [](ZBPI_Zbd& z) { return z.getSql(true); }},
  });
}

TEST_F(ZbdTest, EveryResourceManagerValueByItsNameAndFailureValue) {
  using RM = ZBPI_ResourceManager;
  // Turns a bool member into the table's number form. The inner lambda copies the member pointer,
  // because the outer parameter is gone by the time a row is run.
  auto flag = [](bool (RM::*member)()) {
    return [member](RM& r) -> int64_t { return (r.*member)() ? 1 : 0; };
  };
  CheckRows<RM>({
      {"ResourceManager", "nInterruptDelayInterval", kAllOnes, true,
       [](RM& r) { return r.getInterruptDelayInterval(); }},
      {"ResourceManager", "nResourceReleaseIntervalMin", kAllOnes, true,
       [](RM& r) { return r.getResourceReleaseIntervalMin(); }},
      {"ResourceManager", "bDisableBackupCaching", 0, true, flag(&RM::isBackupCachingDisabled)},
      {"ResourceManager", "bDisableRestoreCaching", 0, true, flag(&RM::isRestoreCachingDisabled)},
      {"ResourceManager", "bForceMultiplex", 0, true, flag(&RM::isForcedMultiplexingEnabled)},
      {"ResourceManager", "bIgnoreAuxCopyVersionCheck", 0, true,
       flag(&RM::isIgnoreAuxCopyVersionCheck)},
      {"ResourceManager", "bIgnoreBackupVersionCheck", 0, true,
       flag(&RM::isIgnoreBackupVersionCheck)},
      {"ResourceManager", "bIgnoreRestoreVersionCheck", 0, true,
       flag(&RM::isIgnoreRestoreVersionCheck)},
      {"ResourceManager", "bTurnOffBestcaseReservation", 0, true,
       flag(&RM::isTurnOffBestcaseReservation)},
  });
}

TEST_F(ZbdTest, ReceiveTimeOutSaturatesInsteadOfWrapping) {
  // 4294967 * 1000 = 4294967000 still fits below the 32-bit limit of 4294967295; larger inputs are
  // held at that limit.
  struct Case {
    uint32_t seconds;
    uint32_t milliseconds;
  } cases[] = {{30, 30000},
               {4294967, 4294967000u},
               // One second more would wrap to 704 ms.
               {4294968, kAllOnes},
               {kAllOnes, kAllOnes}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    SetNumber("Zbd", "nZBDMessageHandlerSockRecvIntervalSeconds", c.seconds);
    ZBPI_Zbd zbd;
    EXPECT_EQ(c.milliseconds, zbd.getZBDRecvTimeOut());
  }
}

TEST_F(ZbdTest, KeptIndexDebugAndSql) {
  ZBPI_Zbd zbd;
  // A stored 0 is no answer to keep: read again at every call.
  SetNumber("Zbd", "nINDEXDEBUG", 0);
  EXPECT_EQ(0u, zbd.getIndexDebug());
  SetNumber("Zbd", "nINDEXDEBUG", 4);
  EXPECT_EQ(4u, zbd.getIndexDebug());
  SetNumber("Zbd", "nINDEXDEBUG", 5);
  EXPECT_EQ(4u, zbd.getIndexDebug()) << "kept";
  EXPECT_EQ(5u, zbd.getIndexDebug(true));

  // The setter keeps what it wrote; a failed write keeps the earlier value.
  EXPECT_EQ(3u, zbd.setSql(3));
  SetNumber("Zbd", "nSQL", 9);
  EXPECT_EQ(3u, zbd.getSql());
  ASSERT_EQ(1, zbd.setFocus(Unwritable().c_str()));
  // A failed write answers 0, which is not the kept value: the following getSql still gives the 3
  // set earlier.
  EXPECT_EQ(0u, zbd.setSql(8));
  EXPECT_NE(0u, zbd.getLastError());
  EXPECT_EQ(3u, zbd.getSql());
}

TEST_F(ZbdTest, NamedValue) {
  SetNumber("Zbd", "nAnything", 42);
  ZBPI_Zbd zbd;
  uint32_t value = 0;
  EXPECT_EQ(1, zbd.getZbdVkeyValue("nAnything", &value));
  EXPECT_EQ(42u, value);
  EXPECT_EQ(0u, zbd.getLastError());

  // A null output is refused even though the value exists.
  EXPECT_EQ(0, zbd.getZbdVkeyValue("nAnything", nullptr));
  EXPECT_EQ(0x14000003u, zbd.getLastError());
  EXPECT_EQ(0, zbd.getZbdVkeyValue(nullptr, &value));

  // A value other than 0 makes it visible if a failed read were to overwrite the output.
  value = 11;
  EXPECT_EQ(0, zbd.getZbdVkeyValue("nNothing", &value));
  EXPECT_EQ(11u, value) << "unchanged on failure";
  EXPECT_EQ(kValueMissing, zbd.getLastError());
}

TEST_F(ZbdTest, ReleaseIntervalSetter) {
  ZBPI_ResourceManager manager;
  EXPECT_EQ(15u, manager.setResourceReleaseIntervalMin(15));
  // A new object has nothing kept, so its 15 must come from the store.
  EXPECT_EQ(15u, ZBPI_ResourceManager().getResourceReleaseIntervalMin());
  ASSERT_EQ(1, manager.setFocus(Unwritable().c_str()));
  // Here a failed write answers kAllOnes, where setSql answers 0, and the stored 15 stays in
  // place.
  EXPECT_EQ(kAllOnes, manager.setResourceReleaseIntervalMin(16));
  EXPECT_NE(0u, manager.getLastError());
  EXPECT_EQ(15u, ZBPI_ResourceManager().getResourceReleaseIntervalMin());
}

}  // namespace
