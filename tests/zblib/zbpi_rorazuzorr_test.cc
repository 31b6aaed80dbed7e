// The management server's values over a real store: every number and text
// row on a server and on another machine, the per-thread socket address, the
// help alias from outside the instance, and refused client names.
#include "shared/zblib/zbpi_rorazuzorr.h"

#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/os/winerror.h"
#include "support/store_dump.h"
#include "support/store_test.h"
#include "support/test_env.h"

namespace {

// What a guarded getter records on a machine that is not a server; the tests use it to tell a
// refusal from a missing value.
constexpr uint32_t kNotThisRole = 0x1400000b;

// Starts each test as a server, type 1. Tests that try another machine type write Base themselves
// and build a new object afterwards.
class RoraZuzorrTest : public zbtest::StoreTest {
 protected:
  void SetUp() override { SetNumber("Base", "nPLATTYPE", 1); }
};

// One number row: its value name, whether the machine must be a server, the
// failure result, and the getter as a signed 64-bit number (so -1 and
// 0xFFFFFFFF stay apart).
struct NumberRow {
  const char* name;
  bool guarded;
  int64_t failure;
  std::function<int64_t(ZBPI_RoraZuzorr&)> get;
};

// A failure of -1 also marks a getter as signed, which the top-bit step relies on when it works
// out its expected answer.
const NumberRow kNumbers[] = {
    {"nAlertDetectorHeartBeat", true, 0, [](auto& r) { return r.getAlertDetectorHeartBeat(); }},
    {"dIncludeAgedData", false, 0, [](auto& r) { return r.getArMgrIncludeAgedData(); }},
    {"bBlockAlerts", true, 0, [](auto& r) { return r.getBlockAlerts(); }},
    {"nTOVICELLID", false, 0, [](auto& r) { return r.getToviCellId(); }},
    {"nDebrecatedZBClientNetHostName", false, 0,
     [](auto& r) { return r.getDebrecatedZBClientNetHostName(); }},
    {"nIFindAcceptTimeoutTime", false, 0, [](auto& r) { return r.getIFindAcceptTimeout(); }},
    {"nRestrictedViewEnabled", false, 0, [](auto& r) { return r.getRestrictedViewEnabled(); }},
    {"bSkipSynthFullAnomalyAlert", true, 0,
     [](auto& r) { return r.getSkipSynthFullAnomalyAlert(); }},
    {"nStaleCredsCheckHeartBeat", true, -1,
     [](auto& r) { return r.getStaleCredsCheckHeartBeat(); }},
    {"nStaleCredsCheckMaxCount", true, -1, [](auto& r) { return r.getStaleCredsCheckMaxCount(); }},
    {"bTraceAlerts", true, 0, [](auto& r) { return r.getTraceAlerts(); }},
    {"nUseCommonSSOUser", true, 0, [](auto& r) { return r.getUseCommonSSOlogin(); }},
    {"schedDebug", true, 0, [](auto& r) { return r.getschedDebug(); }},
    {"schedDeleteDelay", true, 0, [](auto& r) { return r.getschedDeleteDelay(); }},
    {"schedLatency", true, 0, [](auto& r) { return r.getschedLatency(); }},
    {"schedWindow", true, 0, [](auto& r) { return r.getschedWindow(); }},
};

// Takes each row through missing, stored, top bit and another machine type, and leaves the store
// as it found it: server type, value deleted.
TEST_F(RoraZuzorrTest, EveryNumberRowOnAServerAndElsewhere) {
  for (const NumberRow& row : kNumbers) {
    SCOPED_TRACE(row.name);
    ZBPI_RoraZuzorr missing;
    EXPECT_EQ(row.failure, row.get(missing)) << "missing";
    // On a server the failure must come from the absent value, not from the role check.
    EXPECT_NE(kNotThisRole, missing.getLastError());

    SetNumber("RoraZuzor", row.name, 42);
    ZBPI_RoraZuzorr server;
    EXPECT_EQ(42, row.get(server));

    // The top bit: a signed member answers a negative number.
    SetNumber("RoraZuzor", row.name, 0x80000000u);
    // dIncludeAgedData is signed too but fails with 0, so the failure column cannot reveal it and
    // it is named here. The stored bits read as -2147483648 when signed and 2147483648 when
    // unsigned.
    const bool isSigned = row.failure < 0 || std::string(row.name) == "dIncludeAgedData";
    // The same object answered 42 just before, so the getter has to return to the store and not
    // keep its first answer.
    EXPECT_EQ(isSigned ? int64_t{INT32_MIN} : int64_t{0x80000000LL}, row.get(server));

    SetNumber("Base", "nPLATTYPE", 2);  // a media agent
    SetNumber("RoraZuzor", row.name, 42);
    // Built after the machine type changed, so the step does not depend on an existing object
    // noticing the change.
    ZBPI_RoraZuzorr agent;
    if (row.guarded) {
      // 42 is stored and readable at this point, so getting the failure value shows the guard
      // itself at work.
      EXPECT_EQ(row.failure, row.get(agent)) << "not read on another machine";
      EXPECT_EQ(kNotThisRole, agent.getLastError());
    } else {
      EXPECT_EQ(42, row.get(agent)) << "read on any machine";
    }
    // Back to a server for the next row, which expects its guarded getter to work.
    SetNumber("Base", "nPLATTYPE", 1);
    Delete("RoraZuzor", row.name);
  }
}

TEST_F(RoraZuzorrTest, FailedReadsKeepTheStoresNumber) {
  SetText("RoraZuzor", "nIFindAcceptTimeoutTime", "not a number");  // the store reports it
  // Makes the same failing read directly on the store, to learn which number the role object ought
  // to pass on.
  ZBPlatformInfo witness(0, 0);
  uint32_t ignored = 0;
  ASSERT_EQ(0, witness.getNumber("RoraZuzor", "nIFindAcceptTimeoutTime", &ignored));
  ZBPI_RoraZuzorr server;
  EXPECT_EQ(0u, server.getIFindAcceptTimeout());
  // The store's own number is 0 here; what is kept is why it failed, never 0.
  ASSERT_EQ(0u, witness.getLastError());
  // The store reports this failure through getRegError while its getLastError stays 0. Passing on
  // the latter would make a failed read look like a success.
  EXPECT_EQ(static_cast<uint32_t>(witness.getRegError()), server.getLastError());
  EXPECT_NE(0u, server.getLastError());
}

TEST_F(RoraZuzorrTest, NumberSettersWriteTheirValue) {
  ZBPI_RoraZuzorr server;
  EXPECT_TRUE(server.setToviCellId(7));
  EXPECT_TRUE(server.setIFindAcceptTimeout(8));
  EXPECT_TRUE(server.setRestrictedViewEnabled(9));
  // A second object has seen none of the writes, so its answers must come from the store.
  ZBPI_RoraZuzorr fresh;
  EXPECT_EQ(7u, fresh.getToviCellId());
  EXPECT_EQ(8u, fresh.getIFindAcceptTimeout());
  EXPECT_EQ(9u, fresh.getRestrictedViewEnabled());
}

TEST_F(RoraZuzorrTest, ConnectivityStatusChangesOnlyOnSuccess) {
  ZBPI_RoraZuzorr server;
  // The 7 stands for the caller's earlier value, which a failed read has to leave alone.
  int status = 7;
  EXPECT_FALSE(server.getTSConnectivityStatus(status));
  EXPECT_EQ(7, status);
  SetNumber("Base", "nPLATTYPE", 4);  // not guarded: a client reads and writes it too
  ZBPI_RoraZuzorr client;
  EXPECT_TRUE(client.setTSConnectivityStatus(1));
  EXPECT_TRUE(client.getTSConnectivityStatus(status));
  EXPECT_EQ(1, status);
}

// One text row: where it lives, the longest text it reads, whether it is
// kept and guarded.
struct TextRow {
  const char* what;
  const char* section;
  const char* name;
  // Counted without the terminator; one character more makes the read fail.
  size_t longest;
  // A kept text stays with the object after its first successful read, so later changes in the
  // store are not seen by it.
  bool kept;
  bool guarded;
  std::function<const char*(ZBPI_RoraZuzorr&)> get;
};

const TextRow kTexts[] = {
    {"getAlertAttachmentPath", "RoraZuzor", "dAlertAttachmentPath", 1023, false, true,
     [](auto& r) { return r.getAlertAttachmentPath(); }},
    {"getCslRelConf", "RoraZuzor", "sCslRelConf", 1023, true, true,
     [](auto& r) { return r.getCslRelConf(); }},
    {"getERStagingDirectory", "RoraZuzor", "ERStagingDirectory", 1023, true, true,
     [](auto& r) { return r.getERStagingDirectory(); }},
    {"getInvalidERDestinationKey", "RoraZuzor", "InvalidERDestinationAllowed", 256, true, true,
     [](auto& r) { return r.getInvalidERDestinationKey(); }},
    {"getSolmiraAlias", "Solmira ToviCell Console", "sSolmiraAlias", 257, true, true,
     [](auto& r) { return r.getSolmiraAlias(); }},
    {"getTSSockAddr", "RoraZuzor", "sEVMGRSADSOCKADDR", 63, false, false,
     [](auto& r) { return r.getTSSockAddr(); }},
    {"getIndexCacheDirectory", "Machines\\c1", "dFSINDEXCACHE", 1023, false, true,
     [](auto& r) { return r.getIndexCacheDirectory("c1"); }},
};

// The order matters for kept rows: the failed reads come first and show that a failure is not
// kept, since the same object must still read the longest text afterwards.
TEST_F(RoraZuzorrTest, EveryTextRowReadsWhatFitsAndKeepsWhatItSays) {
  for (const TextRow& row : kTexts) {
    SCOPED_TRACE(row.what);
    ZBPI_RoraZuzorr server;
    EXPECT_EQ(nullptr, row.get(server)) << "missing";

    SetText(row.section, row.name, std::string(row.longest + 1, 'x'));
    // A text that does not fit gives nullptr, not its first part.
    EXPECT_EQ(nullptr, row.get(server)) << "one character too long";

    const std::string longest(row.longest, 'y');
    SetText(row.section, row.name, longest);
    const char* read = row.get(server);
    ASSERT_NE(nullptr, read);
    EXPECT_EQ(longest, read);

    SetText(row.section, row.name, "second");
    // Separates the two kinds of row: a kept text still answers the long one, the others follow
    // the store.
    EXPECT_EQ(row.kept ? longest : std::string("second"), row.get(server));

    SetNumber("Base", "nPLATTYPE", 2);
    // A new object is needed, as the server object may already hold a kept text.
    ZBPI_RoraZuzorr agent;
    if (row.guarded) {
      EXPECT_EQ(nullptr, row.get(agent));
      EXPECT_EQ(kNotThisRole, agent.getLastError());
    } else {
      EXPECT_STREQ("second", row.get(agent));
    }
    SetNumber("Base", "nPLATTYPE", 1);
    Delete(row.section, row.name);
  }
}

TEST_F(RoraZuzorrTest, TextSettersWriteAndLeaveTheKeptTextAlone) {
  SetText("RoraZuzor", "sCslRelConf", "old");
  ZBPI_RoraZuzorr server;
  EXPECT_STREQ("old", server.getCslRelConf());
  // Held in a variable because the next check compares addresses: the setter answers with the very
  // pointer it was given.
  const char* text = "new";
  EXPECT_EQ(text, server.setCslRelConf(text));
  // The write went to the store, yet this object goes on answering the text it read earlier; a new
  // object sees the change.
  EXPECT_STREQ("old", server.getCslRelConf());
  EXPECT_STREQ("new", ZBPI_RoraZuzorr().getCslRelConf());

  // Null is refused with an error number and must not be taken as a request to clear the value.
  EXPECT_EQ(nullptr, server.setCslRelConf(nullptr));
  EXPECT_EQ(0x14000003u, server.getLastError());
  EXPECT_FALSE(server.setTSSockAddr(nullptr));
  EXPECT_TRUE(server.setTSSockAddr("10.0.0.1:8400"));
  EXPECT_STREQ("10.0.0.1:8400", ZBPI_RoraZuzorr().getTSSockAddr());
}

TEST_F(RoraZuzorrTest, SocketAddressIsOneTextPerThread) {
  SetText("RoraZuzor", "sEVMGRSADSOCKADDR", "first");
  ZBPI_RoraZuzorr one;
  ZBPI_RoraZuzorr two;
  // Points into text owned by the reading thread, not by the object, as the following steps show.
  const char* mine = one.getTSSockAddr();
  ASSERT_NE(nullptr, mine);
  SetText("RoraZuzor", "sEVMGRSADSOCKADDR", "second");
  // Joined at once, so the other thread's read is complete before this thread looks at its own
  // text again.
  std::thread([] { EXPECT_STREQ("second", ZBPI_RoraZuzorr().getTSSockAddr()); }).join();
  EXPECT_STREQ("first", mine) << "another thread's read leaves this one's text";
  EXPECT_STREQ("second", two.getTSSockAddr());
  // The pointer did not move but its text was replaced by another object's read. A caller that
  // needs the address for longer has to copy it before the thread reads again.
  EXPECT_STREQ("second", mine) << "one text per thread, shared by its objects";
}

// Goes through three states in turn: no key, a key without the value, and the value present. The
// two failures report different numbers.
TEST_F(RoraZuzorrTest, HelpAliasFromTheDocumentationProduct) {
  constexpr const char* kKey =
      "SOFTWARE\\Zembrik Systems\\Docsmere\\Platform Information\\11.0.0\\Install";
  ZBPI_RoraZuzorr server;
  EXPECT_EQ(nullptr, server.getHovarinHelpWebAlias());
  // With no key to open, the operating system's error is passed on; once the key exists, the
  // store's own number for a missing value takes its place.
  EXPECT_EQ(uint32_t{ERROR_FILE_NOT_FOUND}, server.getLastError()) << "the key cannot be opened";
  EXPECT_FALSE(server.getLastErrorMsg().empty());

  ZBPlatformInfo store;
  ASSERT_TRUE(store.createRegKey(kKey));
  EXPECT_EQ(nullptr, server.getHovarinHelpWebAlias());
  EXPECT_EQ(static_cast<uint32_t>(-3), server.getLastError()) << "the value is missing";

  ASSERT_TRUE(store.setRegString(kKey, "sHovarinHelpWebAlias", "help"));
  EXPECT_STREQ("help", server.getHovarinHelpWebAlias());
}

TEST_F(RoraZuzorrTest, UnsafeClientNamesAreRefusedBeforeTheStore) {
  SetText("Machines\\c1", "dFSINDEXCACHE", "/index");
  // Compared after the loop, to show that the refused calls neither created a key nor changed a
  // value.
  const std::string before = zbtest::DumpStoreKey();
  // The cast gives the list one element type; a bare nullptr next to string literals would not
  // compile here.
  for (const char* name : {static_cast<const char*>(nullptr), "", "a\\b", "a/b", "..", "."}) {
    SCOPED_TRACE(name != nullptr ? name : "(null)");
    ZBPI_RoraZuzorr server;
    EXPECT_EQ(nullptr, server.getIndexCacheDirectory(name));
    EXPECT_EQ(0x14000003u, server.getLastError());
  }
  EXPECT_EQ(before, zbtest::DumpStoreKey());
  // An ordinary name still works, so the refusals above are not due to the getter failing in
  // general.
  EXPECT_STREQ("/index", ZBPI_RoraZuzorr().getIndexCacheDirectory("c1"));
}

}  // namespace
