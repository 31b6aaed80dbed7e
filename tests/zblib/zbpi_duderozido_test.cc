// The media agent's and NDMP values over a real store: kept numbers with and
// without refresh, plain numbers and presence switches, role bits, per-client
// folders and the indexing account, refused client names, NDMP pairs.
#include "shared/zblib/zbpi_duderozido.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/store_dump.h"
#include "support/store_test.h"
#include "support/test_env.h"

namespace {

constexpr uint32_t kBadArgument = 0x14000003;

// Neither class looks at the machine's role: none is set.
class DuderOzidoTest : public zbtest::StoreTest {};

// A kept number: what a failed read answers and leaves kept, and whether
// it also reads without refresh while it holds 0.
struct KeptRow {
  const char* name;
  // What a refreshing call answers when the value is missing; for two rows it is not what the
  // object goes on to hold.
  uint32_t failure;
  uint32_t keptAfterFailure;
  bool readsWhileZero;
  std::function<uint32_t(ZBPI_DuderOzido&, bool)> get;
};

// The two mount rows answer 0xFFFFFFFF from the failing call but keep 0, so a later call without
// refresh can no longer tell a missing value from a stored 0. The close-chunk time-out keeps its
// 120 instead.
const KeptRow kKept[] = {
    {"SolmiraFileMarkCaching", 0, 0, false,
     [](auto& m, bool r) { return m.IsFileMarkCachingDisabled(r); }},
    {"nCloseChunkTimeoutSeconds", 120, 120, false,
     [](auto& m, bool r) { return m.getCloseChunkTimeout(r); }},
    {"DataMoverMaxMountRetryValue", 0xFFFFFFFF, 0, false,
     [](auto& m, bool r) { return m.getDMMaxMountRetry(r); }},
    {"DataMoverMaxMountRetrySleepTime", 0xFFFFFFFF, 0, false,
     [](auto& m, bool r) { return m.getDMMaxRetrySleepTime(r); }},
    {"DoNotCheckForEndOfTapeAfterSeek", 0, 0, false,
     [](auto& m, bool r) { return m.getDoNotCheckForEndofTapeAfterSeek(r); }},
    {"SolmiraCalculatedSpace", 0, 0, false,
     [](auto& m, bool r) { return m.getSolmiraCalculatedSpace(r); }},
    {"nZBMAResyncTime", 0, 0, true, [](auto& m, bool r) { return m.getZBMAResyncTime(r); }},
};

TEST_F(DuderOzidoTest, KeptNumbersReadOnRefreshAndAnswerWhatTheyHold) {
  for (const KeptRow& row : kKept) {
    SCOPED_TRACE(row.name);
    SetNumber("DuderOzido", row.name, 5);
    // A new object holds 0 for these numbers, the close-chunk time-out included: its 120 appears
    // only after a failed read.
    ZBPI_DuderOzido agent;
    EXPECT_EQ(row.readsWhileZero ? 5u : 0u, row.get(agent, false)) << "a new object";
    EXPECT_EQ(5u, row.get(agent, true));
    SetNumber("DuderOzido", row.name, 9);
    EXPECT_EQ(5u, row.get(agent, false)) << "kept without refresh";
    EXPECT_EQ(9u, row.get(agent, true));

    Delete("DuderOzido", row.name);
    EXPECT_EQ(row.failure, row.get(agent, true)) << "missing";
    // nZBMAResyncTime would hold 0 and read the store again, so there is no kept answer to check.
    if (!row.readsWhileZero) {
      EXPECT_EQ(row.keptAfterFailure, row.get(agent, false));
    }
  }
}

TEST_F(DuderOzidoTest, ResyncTimeOfZeroIsReadAgain) {
  SetNumber("DuderOzido", "nZBMAResyncTime", 0);
  // 0 counts as not read yet, so after a stored 0 the next call reads again. The 30 is then picked
  // up without refresh, and once 30 is kept the later 60 is not seen.
  ZBPI_DuderOzido agent;
  EXPECT_EQ(0u, agent.getZBMAResyncTime(false));
  SetNumber("DuderOzido", "nZBMAResyncTime", 30);
  EXPECT_EQ(30u, agent.getZBMAResyncTime(false));
  SetNumber("DuderOzido", "nZBMAResyncTime", 60);
  EXPECT_EQ(30u, agent.getZBMAResyncTime(false));
}

// Numbers read at every call, as signed 64-bit numbers.
struct NumberRow {
  const char* section;
  const char* name;
  // With -1 a caller can tell a missing value from a stored 0; the rows that answer 0 do not allow
  // that.
  int64_t failure;
  bool isSigned;
  // ZBPI_NDMPAPI also offers the media agent getters, so one parameter type serves the rows of
  // both sections.
  std::function<int64_t(ZBPI_NDMPAPI&)> get;
};

const NumberRow kNumbers[] = {
    {"DuderOzido", "UpdateJobManagerIntervalInSeconds", 0, false,
     [](auto& m) { return m.getJobMgrUpdataTimeInterval(false); }},
    {"DuderOzido", "DataMoverMaxReadRetryValue", 0, false,
     [](auto& m) { return m.getDMMaxReadRetry(); }},
    {"DuderOzido", "DataMoverWaitTimeBeforeChunkCloseInSec", 0, false,
     [](auto& m) { return m.getDMWaitTimeBeforeChunkClose(); }},
    {"DuderOzido", "DataPathUpdateIntervalMinutes", -1, true,
     [](auto& m) { return m.getDataPathUpdateIntervalMinutes(); }},
    {"DuderOzido", "ICLCheckIntervalMinutes", -1, true,
     [](auto& m) { return m.getICLCheckIntervalInMinutes(); }},
    {"DuderOzido", "ScsiUpdateIntervalSec", -1, true,
     [](auto& m) { return m.getSCSIUpdateIntervalSeconds(); }},
    {"DuderOzido", "StandAloneMountThreshold", -1, true,
     [](auto& m) { return m.getStandaloneMountThreshold(); }},
    {"NDMP_API", "nDATATASKTERMINATIONTIMEOUT", 0, false,
     [](auto& m) { return m.getNDMPDataTaskTerminationTimeOut(); }},
    {"NDMP_API", "nLOGSEVERITY", 0, false, [](auto& m) { return m.getNDMPLogSeverity(); }},
    {"NDMP_API", "nREADSOCKETTIMEOUT", 0, false,
     [](auto& m) { return m.getNDMPReadSocketTimeOut(); }},
    {"NDMP_API", "nNDMPSESSIONTIMEOUT", 0, false,
     [](auto& m) { return m.getNDMPSessionTimeOut(); }},
    {"NDMP_API", "nTRACECOMPONENTS", 0, false, [](auto& m) { return m.getNDMPTraceComponents(); }},
    {"NDMP_API", "nTRACEDETAIL", 0, false, [](auto& m) { return m.getNDMPTraceDetail(); }},
};

TEST_F(DuderOzidoTest, NumbersReadAtEveryCall) {
  for (const NumberRow& row : kNumbers) {
    SCOPED_TRACE(row.name);
    // The same object must answer 11 and then the next number, which shows that it keeps nothing
    // between calls.
    ZBPI_NDMPAPI agent;
    EXPECT_EQ(row.failure, row.get(agent)) << "missing";
    SetNumber(row.section, row.name, 11);
    EXPECT_EQ(11, row.get(agent));
    SetNumber(row.section, row.name, 0x80000000u);
    // 0x80000000 has only the top bit set: -2147483648 from a signed getter, 2147483648 from an
    // unsigned one. int64_t keeps the two apart.
    EXPECT_EQ(row.isSigned ? int64_t{INT32_MIN} : int64_t{0x80000000LL}, row.get(agent));
    Delete(row.section, row.name);
  }
}

TEST_F(DuderOzidoTest, NdmpGettersRecordNothingAndSettersGiveTheValue) {
  ZBPI_NDMPAPI ndmp;
  int status = 0;
  EXPECT_FALSE(ndmp.getDuderOzidoRoles(status));  // leaves a last error
  const uint32_t before = ndmp.getLastError();
  // The value is missing, so this read fails, yet it must neither replace nor clear the error that
  // the roles call left.
  EXPECT_EQ(0u, ndmp.getNDMPSessionTimeOut());
  EXPECT_EQ(before, ndmp.getLastError());

  // The getters below follow this order. Each setter gets its own number, 100 to 105, so two
  // setters that wrote each other's name would be found out.
  const std::function<uint32_t(ZBPI_NDMPAPI&, uint32_t)> setters[] = {
      [](auto& n, uint32_t v) { return n.setNDMPDataTaskTerminationTimeOut(v); },
      [](auto& n, uint32_t v) { return n.setNDMPLogSeverity(v); },
      [](auto& n, uint32_t v) { return n.setNDMPReadSocketTimeOut(v); },
      [](auto& n, uint32_t v) { return n.setNDMPSessionTimeOut(v); },
      [](auto& n, uint32_t v) { return n.setNDMPTraceComponents(v); },
      [](auto& n, uint32_t v) { return n.setNDMPTraceDetail(v); },
  };
  uint32_t value = 100;
  for (const auto& set : setters) {
    EXPECT_EQ(value, set(ndmp, value));
    ++value;
  }
  // A new object, so the answers come from the store and not from anything ndmp may hold.
  ZBPI_NDMPAPI fresh;
  EXPECT_EQ(100u, fresh.getNDMPDataTaskTerminationTimeOut());
  EXPECT_EQ(101u, fresh.getNDMPLogSeverity());
  EXPECT_EQ(102u, fresh.getNDMPReadSocketTimeOut());
  EXPECT_EQ(103u, fresh.getNDMPSessionTimeOut());
  EXPECT_EQ(104u, fresh.getNDMPTraceComponents());
  EXPECT_EQ(105u, fresh.getNDMPTraceDetail());
}

TEST_F(DuderOzidoTest, PresenceSwitchesAndIclCheck) {
  const std::function<bool(ZBPI_DuderOzido&)> switches[] = {
      [](auto& m) { return m.getDMCloseChunkImmediately(); },
      [](auto& m) { return m.getDMDoNotWriteToMedia(); },
      [](auto& m) { return m.getDisableTapeAlert(); },
      [](auto& m) { return m.getDoNotFailCleaningReq(); },
      [](auto& m) { return m.getSyncWriteFileMark(); },
  };
  // Same order as the switches; index i pairs a getter with its value name.
  const char* names[] = {"DataMoverCloseChunkImmediately", "DataMoverDoNotWriteToMedia",
                         "DisableTapeAlert", "DoNotFailCleaningReq", "SyncWriteFileMark"};
  for (size_t i = 0; i < std::size(names); ++i) {
    SCOPED_TRACE(names[i]);
    ZBPI_DuderOzido agent;
    EXPECT_FALSE(switches[i](agent));
    // Writing 0 does not turn such a switch off; the value has to be absent.
    SetNumber("DuderOzido", names[i], 0);
    EXPECT_TRUE(switches[i](agent)) << "present is enough, 0 included";
  }

  ZBPI_DuderOzido agent;
  // Unlike the switches above, this one looks at the number: missing gives -1, 0 gives 0, and 3 is
  // brought down to 1. As -1 is not 0, a caller must compare the answer and not just test it for
  // truth.
  EXPECT_EQ(-1, agent.IsICLCheckingDisabled());
  SetNumber("DuderOzido", "DoNotCheckICLValidility", 0);
  EXPECT_EQ(0, agent.IsICLCheckingDisabled());
  SetNumber("DuderOzido", "DoNotCheckICLValidility", 3);
  EXPECT_EQ(1, agent.IsICLCheckingDisabled());
}

TEST_F(DuderOzidoTest, RoleBits) {
  ZBPI_DuderOzido agent;
  bool enabled = true;
  EXPECT_FALSE(agent.areRolesEnabledOnMA(1, enabled));
  EXPECT_TRUE(enabled) << "unchanged on failure";
  // 6 is 4 + 2, so role 1 is off and role 4 is on. The return value says only whether the roles
  // could be read; the answer itself is in enabled.
  EXPECT_TRUE(agent.setDuderOzidoRoles(6));
  EXPECT_TRUE(agent.areRolesEnabledOnMA(1, enabled));
  EXPECT_FALSE(enabled);
  EXPECT_TRUE(agent.areRolesEnabledOnMA(4, enabled));
  EXPECT_TRUE(enabled);
  int roles = 0;
  EXPECT_TRUE(agent.getDuderOzidoRoles(roles));
  EXPECT_EQ(6, roles);
}

TEST_F(DuderOzidoTest, DriveCommandFileIsKept) {
  ZBPI_DuderOzido agent;
  // A missing value is not kept: the same object finds the command once it is stored. After that
  // the first text stays, and the getter takes no refresh argument to replace it.
  EXPECT_EQ(nullptr, agent.getPrePostDriveCommandFileName());
  SetText("DuderOzido", "dRUNDRIVEPREPOSTCMD", "/opt/cmd");
  EXPECT_STREQ("/opt/cmd", agent.getPrePostDriveCommandFileName());
  SetText("DuderOzido", "dRUNDRIVEPREPOSTCMD", "/opt/other");
  EXPECT_STREQ("/opt/cmd", agent.getPrePostDriveCommandFileName());
}

TEST_F(DuderOzidoTest, IndexCacheFoldersOfAClient) {
  ZBPI_DuderOzido agent;
  EXPECT_EQ(nullptr, agent.getIndexCacheDirectory("c1"));
  std::string folder;
  EXPECT_FALSE(agent.getIndexLogsCacheDirectory("c1", folder));

  // This setter answers 0 for success and -1 for failure, while the getters with a bool or a
  // buffer answer 0 or false for failure.
  EXPECT_EQ(0, agent.setIndexCacheDirectory("c1", "dFSINDEXCACHE", "/index"));
  EXPECT_STREQ("/index", agent.getIndexCacheDirectory("c1"));
  EXPECT_TRUE(agent.getIndexLogsCacheDirectory("c1", folder));
  EXPECT_EQ("/index", folder) << "falls back on the index cache";
  EXPECT_EQ(0, agent.setIndexLogsCacheDirectory("c1", "/logs"));
  EXPECT_TRUE(agent.getIndexLogsCacheDirectory("c1", folder));
  EXPECT_EQ("/logs", folder);

  // Seven is the six characters of "/index" and the terminator. With 6 the text is not cut short:
  // the call fails and leaves an empty string.
  char buffer[7];
  EXPECT_EQ(1, agent.getIndexCacheDirectory("c1", buffer, 7));
  EXPECT_STREQ("/index", buffer);
  EXPECT_EQ(0, agent.getIndexCacheDirectory("c1", buffer, 6)) << "no room for the terminator";
  EXPECT_STREQ("", buffer);
  buffer[0] = 'x';
  EXPECT_EQ(0, agent.getIndexCacheDirectory("c1", buffer, 0));
  EXPECT_EQ('x', buffer[0]) << "size 0 is refused, nothing written";

  // A null folder is refused and does not clear the stored one.
  EXPECT_EQ(-1, agent.setIndexCacheDirectory("c1", "dFSINDEXCACHE", nullptr));
  EXPECT_STREQ("/index", agent.getIndexCacheDirectory("c1"));
}

TEST_F(DuderOzidoTest, IndexingAccountFailuresNeverReadAsSuccess) {
  ZBPI_DuderOzido agent;
  char buffer[16];
  // The answer for a missing value is the last error itself, cast to signed, so a caller must test
  // for not 0 and not just for -1. The -1 answers below are for a null buffer and for a buffer of
  // size 0.
  const int32_t missing = agent.getIndexingUserName("c1", buffer, sizeof buffer);
  EXPECT_NE(0, missing) << "a missing value is a failure";
  EXPECT_EQ(static_cast<uint32_t>(missing), agent.getLastError());
  EXPECT_EQ(-1, agent.getIndexingUserName("c1", nullptr, 16));
  EXPECT_EQ(-1, agent.getIndexingUserName("c1", buffer, 0));

  char user[] = "indexer";
  char stored[] = "8abcdef";  // a stored form, passed through unchanged
  EXPECT_EQ(0, agent.setIndexingUserName("c1", user));
  EXPECT_EQ(0, agent.setIndexingUserPwd("c1", stored));
  EXPECT_EQ(0, agent.getIndexingUserName("c1", buffer, sizeof buffer));
  EXPECT_STREQ("indexer", buffer);
  EXPECT_EQ(0, agent.getIndexingUserPwd("c1", buffer, sizeof buffer));
  EXPECT_STREQ("8abcdef", buffer);
  // "indexer" needs 8 bytes with its terminator, so 7 is one short. The buffer is emptied and not
  // left holding the earlier text.
  const int32_t small = agent.getIndexingUserName("c1", buffer, 7);
  EXPECT_NE(0, small) << "does not fit";
  EXPECT_STREQ("", buffer);
  EXPECT_EQ(-1, agent.setIndexingUserName("c1", nullptr));
}

TEST_F(DuderOzidoTest, UnsafeClientNamesAreRefusedBeforeTheStore) {
  // These give the store something under Machines that a wrongly accepted name could change, so
  // that comparing the two dumps means something.
  SetText("Machines\\c1", "dFSINDEXCACHE", "/index");
  SetText("Machines\\c1", "sINDEXINGUSER", "indexer");
  const std::string before = zbtest::DumpStoreKey();
  for (const char* name : {static_cast<const char*>(nullptr), "", "a\\b", "a/b", "..", "."}) {
    SCOPED_TRACE(name != nullptr ? name : "(null)");
    ZBPI_DuderOzido agent;
    std::string folder = "kept";
    char buffer[32] = "kept";
    char text[] = "x";
    // Refusal has no common sign: it is null, 0, false or -1 depending on the method, so a caller
    // must check in the terms of the one it calls.
    EXPECT_EQ(nullptr, agent.getIndexCacheDirectory(name));
    EXPECT_EQ(nullptr, agent.getIndexCacheDirectory(name, "dFSINDEXCACHE", folder));
    EXPECT_EQ(0, agent.getIndexCacheDirectory(name, buffer, sizeof buffer));
    EXPECT_FALSE(agent.getIndexLogsCacheDirectory(name, folder));
    EXPECT_EQ("kept", folder);
    EXPECT_EQ(-1, agent.setIndexCacheDirectory(name, "dFSINDEXCACHE", "/x"));
    EXPECT_EQ(-1, agent.setIndexLogsCacheDirectory(name, "/x"));
    EXPECT_EQ(-1, agent.getIndexingUserName(name, buffer, sizeof buffer));
    EXPECT_EQ(-1, agent.getIndexingUserPwd(name, buffer, sizeof buffer));
    EXPECT_EQ(-1, agent.setIndexingUserName(name, text));
    EXPECT_EQ(-1, agent.setIndexingUserPwd(name, text));
    EXPECT_EQ(kBadArgument, agent.getLastError());
  }
  EXPECT_EQ(before, zbtest::DumpStoreKey());
}

}  // namespace
