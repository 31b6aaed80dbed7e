// The agent classes' own values over a real store: SQL Server tuning numbers,
// the Exchange time difference, SharePoint switches, NAS client registration
// and the virtual-server mount folder.
#include "shared/zblib/zbpi_agent_values.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/zbfocus/zbpi_focus.h"
#include "support/store_dump.h"
#include "support/store_test.h"
#include "support/test_env.h"

namespace {

// No platform type is stored here; the mount folder test, the one that needs a client role, stores
// it itself.
class AgentValuesTest : public zbtest::StoreTest {
 protected:
  void SetUp() override { ZBPI_Focus::setProductType(ZEMBRIK_PRODUCT_TYPE_SOLMIRA); }
  // The number stored, or -1 when there is none.
  int64_t Stored(const char* section, const char* name) {
    // A new store object for each call, so the answer comes from the store and not from something
    // an agent has kept.
    ZBPlatformInfo store;
    uint32_t value = 0;
    // The wider type keeps "none" apart from all 32-bit values: a stored 0xffffffff comes back as
    // 4294967295, not as -1.
    return store.getNumber(section, name, &value) != 0 ? int64_t{value} : int64_t{-1};
  }
};

// --- ZBPI_MSSqlAgent ------------------------------------------------------------------

TEST_F(AgentValuesTest, SqlNumbersAreReadAtEveryCall) {
  using Getter = std::function<uint32_t(ZBPI_MSSqlAgent&)>;
  // Pairs each stored name with its getter, since the two often differ: nCOLLECTFILEPERSIST is
  // read by collectFilePersists.
  const struct {
    const char* name;
    Getter get;
  } rows[] = {
      {"bStopBackupOnFirstDbError",
       [](ZBPI_MSSqlAgent& a) { return a.bStopBackupOnFirstDbError(); }},
      {"nCOLLECTFILEPERSIST", [](ZBPI_MSSqlAgent& a) { return a.collectFilePersists(); }},
      {"bEnableVSSDiff", [](ZBPI_MSSqlAgent& a) { return a.enableVSSDifferential(); }},
      {"nSQLSMOFLAGS", [](ZBPI_MSSqlAgent& a) { return a.getSQLSMOFlags(); }},
      {"nIgnoreNonExistentDB", [](ZBPI_MSSqlAgent& a) { return a.isIgnoreNonExistantDB(); }},
      {"nLogLevel", [](ZBPI_MSSqlAgent& a) { return a.logLevel(); }},
      {"nSQLTIMER", [](ZBPI_MSSqlAgent& a) { return a.sqlTimer(); }},
      {"bStopAutoDiscovery", [](ZBPI_MSSqlAgent& a) { return a.stopAutoDiscovery(); }},
      {"nVDIBLOCKSIZE", [](ZBPI_MSSqlAgent& a) { return a.vdiBlockSize(); }},
      {"nVDIBUFFERCOUNT", [](ZBPI_MSSqlAgent& a) { return a.vdiBufferCount(); }},
      {"nVDIGETCMDTIMEOUT", [](ZBPI_MSSqlAgent& a) { return a.vdiGetCmdTimeOut(); }},
      {"nVDIMAXTRANSFERSIZE", [](ZBPI_MSSqlAgent& a) { return a.vdiMaxTransferSize(); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The same agent is used for all three reads of a row, so 0, then 7, then 0x80000001 can only
    // come out if nothing is kept between calls.
    ZBPI_MSSqlAgent agent;
    EXPECT_EQ(0u, row.get(agent)) << "missing";
    EXPECT_EQ(0u, agent.getLastError()) << "a missing value records nothing";
    SetNumber("MSSQLAgent", row.name, 7);
    EXPECT_EQ(7u, row.get(agent));
    SetNumber("MSSQLAgent", row.name, 0x80000001u);
    EXPECT_EQ(0x80000001u, row.get(agent)) << "read again, top bit kept";
  }
}

TEST_F(AgentValuesTest, SqlSettersAndDeleters) {
  using Set = std::function<uint32_t(ZBPI_MSSqlAgent&, uint32_t)>;
  using Del = std::function<int(ZBPI_MSSqlAgent&)>;
  const struct {
    const char* name;
    Set set;
    Del del;
  } rows[] = {
      {"nSQLTIMER", [](ZBPI_MSSqlAgent& a, uint32_t v) { return a.setSQLTimer(v); },
       [](ZBPI_MSSqlAgent& a) {
         a.deleteSQLTimer();
         // Stands in for the missing result. It is not 0, so the first check accepts it, and the
         // second delete allows -1 for the same reason.
         return -1;  // no result to give
       }},
      {"nVDIBUFFERCOUNT", [](ZBPI_MSSqlAgent& a, uint32_t v) { return a.setVDIBufferCount(v); },
       [](ZBPI_MSSqlAgent& a) { return a.deleteVDIBufferCount(); }},
      {"nVDIGETCMDTIMEOUT", [](ZBPI_MSSqlAgent& a, uint32_t v) { return a.setVDIGetCmdTimeOut(v); },
       [](ZBPI_MSSqlAgent& a) { return a.deleteVDIGetCmdTimeOut(); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ZBPI_MSSqlAgent agent;
    // A setter returns the value it was given. The next line checks separately that it reached the
    // store.
    EXPECT_EQ(8u, row.set(agent, 8));
    EXPECT_EQ(8, Stored("MSSQLAgent", row.name));
    const int deleted = row.del(agent);
    EXPECT_NE(0, deleted);
    EXPECT_EQ(-1, Stored("MSSQLAgent", row.name));
    const int again = row.del(agent);
    // Deleting twice does no harm: the deleters with a result answer 0 the second time, while the
    // timer's wrapper gives its fixed -1.
    EXPECT_TRUE(again == 0 || again == -1) << "nothing left to delete";
  }
}

// --- The other agents -----------------------------------------------------------------

TEST_F(AgentValuesTest, ExchangeTimeDifference) {
  // Covers the three states of the kept value. A missing number becomes the default 26 and is
  // kept, a non-zero number is kept, and 0 is returned but looked up again at the next call.
  ZBPI_MSExchangeMBAgent missing;
  EXPECT_EQ(26u, missing.getSingleInstanceTimeDiff());
  SetNumber("MSExchangeMBAgent", "nSingleInstanceTimeDifference", 5);
  EXPECT_EQ(26u, missing.getSingleInstanceTimeDiff()) << "the default is kept";

  SetNumber("MSExchangeMBAgent", "nSingleInstanceTimeDifference", 0);
  ZBPI_MSExchangeMBAgent zero;
  EXPECT_EQ(0u, zero.getSingleInstanceTimeDiff());
  // The kept value is still 0, so the next get goes to the store and finds 40. From then on 40 is
  // kept, and the 9 written later reaches the store but not this object's getter.
  EXPECT_EQ(40u, zero.setSingleInstanceTimeDiff(40));
  EXPECT_EQ(40u, zero.getSingleInstanceTimeDiff()) << "a 0 is read again";
  EXPECT_EQ(9u, zero.setSingleInstanceTimeDiff(9));
  EXPECT_EQ(40u, zero.getSingleInstanceTimeDiff()) << "the setter leaves the kept value";
  EXPECT_EQ(9, Stored("MSExchangeMBAgent", "nSingleInstanceTimeDifference"));
}

TEST_F(AgentValuesTest, SharePointAgentsKeepStagedFiles) {
  // Each call of keep builds a new agent, so it sees the number stored just before it.
  const struct {
    const char* section;
    std::function<bool()> keep;
  } agents[] = {
      {"MSSharePoint", [] { return ZBPI_MSSharePointAgent().isKeepStagedFiles(); }},
      {"MSSharepointDocAgent", [] { return ZBPI_MSSharePointDocAgent().isKeepStagedFiles(); }},
  };
  for (const auto& a : agents) {
    SCOPED_TRACE(a.section);
    EXPECT_FALSE(a.keep()) << "missing";
    SetNumber(a.section, "bKEEPSTAGEDFILES", 0);
    EXPECT_FALSE(a.keep());
    // The number is a switch: any value other than 0 is expected to count as on, not just 1.
    SetNumber(a.section, "bKEEPSTAGEDFILES", 2);
    EXPECT_TRUE(a.keep());
  }
}

TEST_F(AgentValuesTest, NasClientsAreRegisteredAndRemoved) {
  ZBPI_NASAgent nas;
  // The client name is used twice, in the key after "NAS_" and as the stored sCLIENTNAME.
  EXPECT_EQ(1, nas.configNASClient("nas1", "host1"));
  const std::string key = "NAS\\Client List\\NAS_nas1";
  ZBPlatformInfo store;
  std::string text;
  ASSERT_EQ(1, store.getString(key.c_str(), "sCLIENTNAME", &text));
  EXPECT_EQ("nas1", text);
  ASSERT_EQ(1, store.getString(key.c_str(), "sHOSTNAME", &text));
  EXPECT_EQ("host1", text);
  EXPECT_STREQ("", nas.GetNASErrorTxt());

  const std::string before = zbtest::DumpStoreKey();
  for (const char* host : {static_cast<const char*>(nullptr), ""}) {
    // A new agent for each host, so that the message cannot be left over from the previous round.
    ZBPI_NASAgent bad;
    EXPECT_EQ(0, bad.configNASClient("nas2", host));
    EXPECT_EQ("One or more of the input arguments is INVALID.", bad.getLastErrorMsg());
    EXPECT_STREQ("One or more of the input arguments is INVALID.", bad.GetNASErrorTxt());
    // The code stays 0 even though the call was refused. Callers have to look at the result or the
    // text to notice the failure.
    EXPECT_EQ(0u, bad.GetNASErrorCode());
  }
  EXPECT_EQ(before, zbtest::DumpStoreKey()) << "nothing written";

  // A subkey under the client's key, so that the removal has to take the whole tree and not just
  // an empty key.
  SetText((key + "\\Sub").c_str(), "x", "y");
  EXPECT_EQ(1, nas.deConfigNASClient("nas1"));
  EXPECT_EQ("<open 2>",
            zbtest::DumpStoreKey("SOFTWARE\\Zembrik Systems\\Solmira\\Instance001\\" + key));
  EXPECT_EQ(0, nas.deConfigNASClient(nullptr));
  EXPECT_STREQ("Invalid client name passed as input.", nas.GetNASErrorTxt());
  EXPECT_EQ(0u, nas.GetNASErrorCode());
}

TEST_F(AgentValuesTest, BlockLevelMountFolder) {
  // Blanks and tabs around the stored path are trimmed before "/PseudoMount" is added.
  SetText("DuderOzido", "sPseudoMountPath", " /mnt/vm\t ");
  EXPECT_EQ("/mnt/vm/PseudoMount", ZBPI_VirtualServerAgent().getBlockLevelMountPath());

  // A value that is only blanks still counts as present. It ends the lookup with an empty path, so
  // the value must be deleted below before the fallback can be tested.
  SetText("DuderOzido", "sPseudoMountPath", "  ");
  EXPECT_EQ("", ZBPI_VirtualServerAgent().getBlockLevelMountPath()) << "blank: no fallback";

  // Without the value: the process client's job-results folder.
  {
    ZBPlatformInfo store;
    ASSERT_EQ(1, store.deleteField("DuderOzido", "sPseudoMountPath"));
  }
  SetNumber("Base", "nPLATTYPE", 4);
  // The fallback reads dJOBRESULTSDIR under the client named here, so this name and the key on the
  // next line must agree.
  ZBPI_Focus::setFocusClientName("client7");
  SetText("Machines\\client7", "dJOBRESULTSDIR", "/var/jobs");
  EXPECT_EQ("/var/jobs/PseudoMount", ZBPI_VirtualServerAgent().getBlockLevelMountPath());
  // This client has no job-results folder stored, so the answer is empty and not a bare
  // "/PseudoMount".
  ZBPI_Focus::setFocusClientName("nobody");
  EXPECT_EQ("", ZBPI_VirtualServerAgent().getBlockLevelMountPath());
  // The client name is set through a static call and outlives this test's objects. Without the
  // reset, later tests in the same process would run as "nobody".
  ZBPI_Focus::resetFromEnvironment();
}

}  // namespace
