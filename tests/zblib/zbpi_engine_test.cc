// Engine and service registrations over a real store: the key each class
// works on, the values of each row missing and stored, the id listings, the
// partial process reads and writes, upgrade steps, and refused names.
#include "shared/zblib/zbpi_engine.h"

#include <functional>
#include <list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/store_dump.h"
#include "support/store_test.h"
#include "support/test_env.h"

namespace {

constexpr uint32_t kRefused = 0x14000003;

class EngineTest : public zbtest::StoreTest {
 protected:
  // Goes by the answer of getSubKeys and not by the list, so a key without sub keys, such as one
  // just made by createKey, counts as there.
  static bool KeyExists(const std::string& section) {
    ZBPlatformInfo store;
    std::list<std::string> names;
    return store.getSubKeys(section.c_str(), &names);
  }
  static std::list<std::string> SubKeys(const std::string& section) {
    ZBPlatformInfo store;
    std::list<std::string> names;
    store.getSubKeys(section.c_str(), &names);
    return names;
  }
  // The odd start value keeps a read that writes nothing from passing for a stored 0.
  static uint32_t Stored(const std::string& section, const char* name) {
    ZBPlatformInfo store;
    uint32_t value = 0xDEAD;
    store.getNumber(section.c_str(), name, &value);
    return value;
  }
};

TEST_F(EngineTest, EachClassCreatesAndDeletesItsOwnKey) {
  ZBPI_SIDBEngine sidb("alpha", 3, 7);
  ASSERT_EQ(0, sidb.createKey());
  EXPECT_TRUE(KeyExists("Machines\\alpha\\SIDBEngines\\3\\7"));
  // A neighbour with the same first number; deleting 7 must leave it. The value stored under sub
  // makes 7 more than an empty key, so deleteKey has to remove what lies below it as well.
  ASSERT_EQ(0, ZBPI_SIDBEngine("alpha", 3, 8).createKey());
  SetNumber("Machines\\alpha\\SIDBEngines\\3\\7\\sub", "x", 1);
  ASSERT_EQ(0, sidb.deleteKey());
  EXPECT_FALSE(KeyExists("Machines\\alpha\\SIDBEngines\\3\\7"));
  EXPECT_EQ(std::list<std::string>{"8"}, SubKeys("Machines\\alpha\\SIDBEngines\\3"));

  ASSERT_EQ(0, ZBPI_SILODBEngine("alpha", 4).createKey());
  EXPECT_TRUE(KeyExists("Machines\\alpha\\SILODBEngines\\4"));
  ASSERT_EQ(0, ZBPI_SILODBClientKey("alpha").createKey());
  EXPECT_TRUE(KeyExists("Machines\\alpha\\SILODBDebugKeys"));
  // The two arguments become one key component, joined by an underscore: "scan" and "2" give
  // scan_2.
  ZBPI_OnDemandService scan("scan", "2");
  ASSERT_EQ(0, scan.createKey());
  EXPECT_TRUE(KeyExists("OnDemandServices\\scan_2"));
  ASSERT_EQ(0, scan.deleteKey());
  EXPECT_FALSE(KeyExists("OnDemandServices\\scan_2"));
}

// Every signed single-value row: missing gives -1 and a recorded failure;
// written, it reads back as written.
struct SignedRow {
  const char* what;
  const char* section;
  const char* name;
  std::function<int32_t()> get;
  std::function<int32_t(int32_t)> set;
};

TEST_F(EngineTest, SignedValuesMissingAndStored) {
  ZBPI_SIDBEngine sidb("alpha", 3, 7);
  ZBPI_SILODBEngine silo("alpha", 4);
  ZBPI_OnDemandService service("scan", "2");
  // The rows keep pointers into these two strings, so both must outlive the table.
  const std::string group = "Machines\\alpha\\SIDBEngines\\3\\7";
  const std::string engine = "Machines\\alpha\\SILODBEngines\\4";
  // Turns GetSessionType, which answers a status and gives its value by reference, into the plain
  // getter that a row needs. On failure it gives -1 only if the reference was set to -1 too, and
  // -99 otherwise, so the row checks both.
  auto session = [](auto& o) {
    return [&o] {
      int32_t type = 99;
      const int32_t status = o.GetSessionType(type);
      return status == 0 ? type : (type == -1 ? -1 : -99);
    };
  };
  const SignedRow rows[] = {
      {"sidb session", group.c_str(), "SessionType", session(sidb),
       [&](int32_t v) { return sidb.SetSessionType(v); }},
      {"sidb connect", group.c_str(), "tLastConnectRequestTime",
       [&] { return sidb.getLastConnectRequestTime(); },
       [&](int32_t v) { return sidb.setLastConnectRequestTime(v); }},
      {"silodb session", engine.c_str(), "SessionType", session(silo),
       [&](int32_t v) { return silo.SetSessionType(v); }},
      {"silodb connect", engine.c_str(), "tLastConnectRequestTime",
       [&] { return silo.getLastConnectRequestTime(); },
       [&](int32_t v) { return silo.setLastConnectRequestTime(v); }},
      {"service connect", "OnDemandServices\\scan_2", "LastConnectRequestTime",
       [&] { return service.getLastConnectRequestTime(); },
       [&](int32_t v) { return service.setLastConnectRequestTime(v); }},
  };
  for (const SignedRow& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(-1, row.get());
    // -5 and not -1, which would look like the failure answer. It is stored as the unsigned
    // 4294967291 and must come back signed.
    ASSERT_EQ(0, row.set(-5));
    EXPECT_EQ(static_cast<uint32_t>(-5), Stored(row.section, row.name));
    EXPECT_EQ(-5, row.get());
    ASSERT_EQ(0, row.set(1700000000));
    EXPECT_EQ(1700000000, row.get());
  }
  // The failures come from the reads made before anything was stored; the successful calls after
  // them did not clear the error.
  EXPECT_NE(0u, sidb.getLastError());
  EXPECT_NE(0u, silo.getLastError());
  EXPECT_NE(0u, service.getLastError());
}

TEST_F(EngineTest, ProcessValuesStopAtTheFirstFailure) {
  struct Case {
    const char* section;
    const char* names[3];
    std::function<int32_t(uint32_t&, uint32_t&, uint32_t&)> get;
    std::function<int32_t(uint32_t, uint32_t, uint32_t)> set;
  };
  ZBPI_SIDBEngine sidb("alpha", 3, 7);
  ZBPI_SILODBEngine silo("alpha", 4);
  ZBPI_OnDemandService service("scan", "2");
  const Case cases[] = {
      {"Machines\\alpha\\SIDBEngines\\3\\7",
       {"nPid", "nStartTimeHigh", "nStartTimeLow"},
       [&](auto& a, auto& b, auto& c) { return sidb.getSidbProcessInfo(a, b, c); },
       [&](auto a, auto b, auto c) { return sidb.setSidbProcessInfo(a, b, c); }},
      {"Machines\\alpha\\SILODBEngines\\4",
       {"nPid", "nStartTimeHigh", "nStartTimeLow"},
       [&](auto& a, auto& b, auto& c) { return silo.getSilodbProcessInfo(a, b, c); },
       [&](auto a, auto b, auto c) { return silo.setSilodbProcessInfo(a, b, c); }},
      {"OnDemandServices\\scan_2",
       {"PID", "hStartTime", "lStartTime"},
       [&](auto& a, auto& b, auto& c) { return service.getProcessInfo(a, b, c); },
       [&](auto a, auto b, auto c) { return service.setProcessInfo(a, b, c); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    // The first value alone: pid written, the other two untouched.
    SetNumber(c.section, c.names[0], 4242);
    // 11 and 12 are marks: the read stops at the missing second value, so they stay, while pid has
    // already been overwritten with 4242. A caller must not rely on pid being unchanged after -1.
    uint32_t pid = 0, high = 11, low = 12;
    EXPECT_EQ(-1, c.get(pid, high, low));
    EXPECT_EQ(4242u, pid);
    EXPECT_EQ(11u, high);
    EXPECT_EQ(12u, low);

    // The low half has its top bit set, which shows that the numbers travel as unsigned.
    ASSERT_EQ(0, c.set(77, 0x01D9ABCD, 0xFFFFFFFF));
    EXPECT_EQ(0, c.get(pid, high, low));
    EXPECT_EQ(77u, pid);
    EXPECT_EQ(0x01D9ABCDu, high);
    EXPECT_EQ(0xFFFFFFFFu, low);
  }
}

TEST_F(EngineTest, ActiveIdsParseNamesAsDecimal) {
  for (const char* id : {"3", "12", "x", "-4", "7abc"})
    SetNumber(std::string("Machines\\alpha\\SIDBEngines\\") + id + "\\1", "SessionType", 1);
  // The 99 must be gone afterwards: the list is replaced, not added to.
  std::vector<uint32_t> ids{99};
  // The names sort as text: "-4", "12", "3", "7abc", "x". Parsing stops at the first character
  // that is no digit, so "7abc" gives 7 and "x" gives 0, and "-4" wraps to 4294967292 as an
  // unsigned id.
  ASSERT_EQ(0, ZBPI_SIDBEngine("alpha", 3, 0).getActiveEngineIds(ids));
  // Sorted by name as the store lists them.
  EXPECT_EQ((std::vector<uint32_t>{static_cast<uint32_t>(-4), 12, 3, 7, 0}), ids);

  SetNumber("Machines\\alpha\\SIDBEngines\\3\\9", "SessionType", 1);
  std::vector<int32_t> groups;
  // The groups are the keys under engine 3: 1 came from the loop above and 9 from the value just
  // stored.
  ASSERT_EQ(0, ZBPI_SIDBEngine("alpha", 3, 0).getActiveGroups(groups));
  EXPECT_EQ((std::vector<int32_t>{1, 9}), groups);

  // No root key: -1, an empty vector and a recorded failure.
  ZBPI_SILODBEngine silo("alpha", 1);
  std::vector<uint32_t> none{5};
  EXPECT_EQ(-1, silo.getActiveEngineIds(none));
  EXPECT_TRUE(none.empty());
  EXPECT_NE(0u, silo.getLastError());
  ASSERT_EQ(0, silo.createKey());
  EXPECT_EQ(0, silo.getActiveEngineIds(none));
  EXPECT_EQ(std::vector<uint32_t>{1}, none);
}

TEST_F(EngineTest, UpgradeStepNamesAndMissingSteps) {
  ZBPI_SIDBEngine sidb("alpha", 3, 7);
  const std::string group = "Machines\\alpha\\SIDBEngines\\3\\7";
  uint32_t step = 55;
  // No group key: a failure. A missing value in it: step 0 and success.
  EXPECT_EQ(-1, sidb.getDDBUpgradeStep("Convert", step, 2));
  EXPECT_EQ(0u, step);
  ASSERT_EQ(0, sidb.createKey());
  step = 55;
  EXPECT_EQ(0, sidb.getDDBUpgradeStep("Convert", step, 2));
  EXPECT_EQ(0u, step);
  // The call has answered 0 while the last error is not 0, so the return value and not the error
  // decides whether it worked.
  EXPECT_NE(0u, sidb.getLastError());
  // The last argument becomes a suffix: 2 gives Convert_2, while -1 leaves the plain name, so the
  // two steps are stored side by side.
  ASSERT_EQ(0, sidb.setDDBUpgradeStep("Convert", 6, 2));
  ASSERT_EQ(0, sidb.setDDBUpgradeStep("Convert", 4, -1));
  EXPECT_EQ(6u, Stored(group, "Convert_2"));
  EXPECT_EQ(4u, Stored(group, "Convert"));
  EXPECT_EQ(0, sidb.getDDBUpgradeStep("Convert", step, 2));
  EXPECT_EQ(6u, step);
  EXPECT_EQ(0, sidb.getDDBUpgradeStep("Convert", step, -1));
  EXPECT_EQ(4u, step);
  // A value of another type is a failure, not a missing step.
  {
    ZBPlatformInfo store;
    ASSERT_EQ(1, store.setString(group.c_str(), "Text_0", "x"));
  }
  // A mark again: the failed read sets step to 0, so step alone cannot tell a failure from a step
  // that is not stored yet.
  step = 9;
  EXPECT_EQ(-1, sidb.getDDBUpgradeStep("Text", step, 0));
  EXPECT_EQ(0u, step);
}

TEST_F(EngineTest, ServerSwitchOfTheDebugKey) {
  ZBPI_SILODBClientKey key("alpha");
  EXPECT_EQ(-1, key.isServerAPIEnabled());
  EXPECT_NE(0u, key.getLastError());
  ASSERT_EQ(0, key.enableServerAPI());
  EXPECT_EQ(1, key.isServerAPIEnabled());
  // Switching off writes 0 and does not delete the value; without a value the answer would be -1,
  // as at the start.
  ASSERT_EQ(0, key.disableServerAPI());
  EXPECT_EQ(0, key.isServerAPIEnabled());
  EXPECT_EQ(0u, Stored("Machines\\alpha\\SILODBDebugKeys", "EnableSilodbServerAPI"));
}

// A name that is not one key component is refused before anything is read,
// written or deleted: above all, deleteKey never removes a tree above its key.
TEST_F(EngineTest, UnsafeNamesTouchNothing) {
  // Values in several trees, so that a deletion above an object's own key would change the dump.
  SetNumber("Machines\\alpha\\SIDBEngines\\3\\7", "SessionType", 1);
  SetNumber("OnDemandServices\\keep_1", "PID", 1);
  SetNumber("Machines\\keep", "n", 1);
  const std::string before = zbtest::DumpStoreKey();

  for (const char* client : {"..", ".", "", "alpha\\..", "a/b"}) {
    SCOPED_TRACE(client);
    // Making an object with such a name reports nothing here; the refusal shows in the answers and
    // the last error of the calls made on it.
    ZBPI_SIDBEngine sidb(client, 3, 7);
    ZBPI_SILODBEngine silo(client, 3);
    ZBPI_SILODBClientKey debug(client);
    EXPECT_EQ(-1, sidb.deleteKey());
    EXPECT_EQ(kRefused, sidb.getLastError());
    EXPECT_EQ(-1, sidb.createKey());
    EXPECT_EQ(-1, sidb.SetSessionType(1));
    EXPECT_EQ(-1, silo.deleteKey());
    EXPECT_EQ(kRefused, silo.getLastError());
    EXPECT_EQ(-1, silo.setLastConnectRequestTime(1));
    EXPECT_EQ(-1, debug.deleteKey());
    EXPECT_EQ(-1, debug.enableServerAPI());
    EXPECT_EQ(kRefused, debug.getLastError());
  }
  // Both parts are checked, so a bad suffix is refused even after a good name, and null is refused
  // in either place.
  const std::pair<const char*, const char*> services[] = {
      {"..\\..", "x"}, {"a/..", "1"}, {"scan", "1\\.."}, {nullptr, "1"}, {"scan", nullptr}};
  for (const auto& [name, suffix] : services) {
    ZBPI_OnDemandService service(name, suffix);
    EXPECT_EQ(-1, service.deleteKey());
    EXPECT_EQ(kRefused, service.getLastError());
    EXPECT_EQ(-1, service.setProcessInfo(1, 2, 3));
  }
  EXPECT_EQ(before, zbtest::DumpStoreKey());
}

TEST_F(EngineTest, CopiesWorkOnTheSameKey) {
  ZBPI_SIDBEngine original("alpha", 3, 7);
  ZBPI_SIDBEngine copy(original);
  // Starts on another key, so reading 12 through it shows that the assignment replaced the key it
  // works on. The number is written through copy and read back through assigned.
  ZBPI_SIDBEngine assigned("beta", 1, 1);
  assigned = original;
  ASSERT_EQ(0, copy.SetSessionType(12));
  int32_t type = 0;
  EXPECT_EQ(0, assigned.GetSessionType(type));
  EXPECT_EQ(12, type);
}

}  // namespace
