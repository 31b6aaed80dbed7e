// ZBPI_Session over a real store: every value by its name and default, the
// cached ports, time-outs and retries, the signed switch, and copies.
#include "shared/zblib/zbpi_session.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace {

// The helpers open a store of their own for each step, so a session under test sees their changes
// by reading, not through shared state.
class SessionTest : public ::testing::Test {
 protected:
  static void Set(const char* name, uint32_t value) {
    ZBPlatformInfo store;
    ASSERT_EQ(1, store.setNumber("Session", name, value));
  }
  static void Remove(const char* name) {
    ZBPlatformInfo store;
    store.deleteField("Session", name);
  }
  // Reads past the session's caches. The name is added to the message because one test looks up
  // several values.
  static uint32_t Stored(const char* name) {
    ZBPlatformInfo store;
    uint32_t value = 0;
    EXPECT_EQ(1, store.getNumber("Session", name, &value)) << name;
    return value;
  }

  zbtest::TestEnv env_;
};

using Get = std::function<int64_t(ZBPI_Session&)>;

// Every number getter: its value name, its answer when the value is missing,
// and whether a failed read records.
struct Row {
  const char* member;
  const char* name;
  int64_t missing;
  // When false, a failed read quietly answers the default and getLastError stays 0.
  bool records;
  Get get;
};

// Where a getter takes a refresh flag the row passes true, so the answer comes from the store and
// not from a cache.
const Row kRows[] = {
    {"getZBDPort", "nZBDPORT", 8400, true, [](ZBPI_Session& s) { return s.getZBDPort(); }},
    {"getEMCPort", "nEVMGRCPORT", 0, true, [](ZBPI_Session& s) { return s.getEMCPort(); }},
    {"getSMMLMPort", "nSMMLMPORT", 0, true, [](ZBPI_Session& s) { return s.getSMMLMPort(); }},
    {"getEMSPort", "nEMSPORT", 0, true, [](ZBPI_Session& s) { return s.getEMSPort(); }},
    {"getJMPort", "nJMPORT", 0, true, [](ZBPI_Session& s) { return s.getJMPort(); }},
    {"getZBMLMPort", "nZBMLMPORT", 0, true, [](ZBPI_Session& s) { return s.getZBMLMPort(); }},
    {"getAttachTimeOut", "nATTACH_TIMEOUT", 120, false,
     [](ZBPI_Session& s) { return s.getAttachTimeOut(true); }},
    {"getDisconnectTimeOut", "nDISCONNECT_TIMEOUT", 120, false,
     [](ZBPI_Session& s) { return s.getDisconnectTimeOut(true); }},
    {"getTSAuthenticationExpiration", "nTSAuthenticationExpiration", 0, false,
     [](ZBPI_Session& s) { return s.getTSAuthenticationExpiration(true); }},
    {"getRetryCount", "nRetryCount", 40, false,
     [](ZBPI_Session& s) { return s.getRetryCount(true); }},
    {"getRetryInterval", "nRetryInterval", 30, false,
     [](ZBPI_Session& s) { return s.getRetryInterval(true); }},
    {"IsSendMesssageRetryEnabled", "nEnableSendMessageRetry", 0, false,
     [](ZBPI_Session& s) { return s.IsSendMesssageRetryEnabled(true); }},
    {"IsAntiChatterFlagOn", "nChatterFlag", 0, false,
     [](ZBPI_Session& s) { return s.IsAntiChatterFlagOn(); }},
    {"IsPortCachingEnabled", "nEnablePortCaching", 1, false,
     [](ZBPI_Session& s) { return s.IsPortCachingEnabled(); }},
    {"IsSessionBlacklistEnabled", "nEnableSessionBlacklist", 0, false,
     [](ZBPI_Session& s) { return s.IsSessionBlacklistEnabled(); }},
    {"IsSessionBlacklistLoggingEnabled", "nEnableSessionBlacklistLogging", 0, false,
     [](ZBPI_Session& s) { return s.IsSessionBlacklistLoggingEnabled(); }},
    {"IsSessionInterfaceOverrideEnabled", "nEnableSessionInterfaceOverride", 0, false,
     [](ZBPI_Session& s) { return s.IsSessionInterfaceOverrideEnabled(); }},
    {"getIsSessionLoggingDisabled", "nSessionLoggingDisabled", 0, true,
     [](ZBPI_Session& s) { return s.getIsSessionLoggingDisabled(); }},
    {"getIsSessionPoolDisabled", "nSessionPoolDisabled", 0, true,
     [](ZBPI_Session& s) { return s.getIsSessionPoolDisabled(); }},
    {"getSessionBlacklistExpirationTimeout", "nSessionBlacklistExpirationTimeout", 3600, false,
     [](ZBPI_Session& s) { return s.getSessionBlacklistExpirationTimeout(); }},
    {"getSessionBlacklistGraceAttempts", "nSessionBlacklistGraceAttempts", 3, false,
     [](ZBPI_Session& s) { return s.getSessionBlacklistGraceAttempts(); }},
    {"getSessionInterfacePairMapExpirationTimeout", "nSessionInterfacePairMapExpirationTimeout",
     3600, false, [](ZBPI_Session& s) { return s.getSessionInterfacePairMapExpirationTimeout(); }},
    {"getFileXferRSyncThresh", "nFILEXFER_RSYNC_THRESH", 65536, false,
     [](ZBPI_Session& s) { return s.getFileXferRSyncThresh(); }},
    {"getFileXferSHAThresh", "nFILEXFER_SHA_THRESH", 4194304, false,
     [](ZBPI_Session& s) { return s.getFileXferSHAThresh(); }},
};

// Reads each value twice, once missing and once stored, with a new session for each so that a kept
// default cannot leak into the second read.
TEST_F(SessionTest, EveryValueByItsNameAndDefault) {
  Set("nUnrelated", 1);  // the section exists: a missing value is what fails
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.member);
    {
      ZBPI_Session session(0, 0);
      EXPECT_EQ(row.missing, row.get(session));
      // A failure never records 0: the store's register error (value missing).
      EXPECT_EQ(row.records ? static_cast<uint32_t>(-3) : 0u, session.getLastError());
    }
    // A stored 7 is read from this very name (switches answer 1).
    Set(row.name, 7);
    ZBPI_Session session(0, 0);
    const int64_t answer = row.get(session);
    // 7 lies inside the 1..100 range of the retries, so no limit alters it. Anything else would
    // mean that the getter reads another name or falls back to its default.
    EXPECT_TRUE(answer == 7 || answer == 1) << answer;
    EXPECT_EQ(0u, session.getLastError());
    Remove(row.name);
  }
}

// Runs as one sequence on one session; each expectation depends on what the earlier calls left in
// the caches, so steps cannot be moved freely.
TEST_F(SessionTest, CachesAndRefresh) {
  ZBPI_Session session(0, 0);
  // Ports: read again while missing, kept once read.
  EXPECT_EQ(8400u, session.getZBDPort());
  Set("nZBDPORT", 8401);
  // The default 8400 was answered but not kept, which is why the newly stored port shows without a
  // refresh.
  EXPECT_EQ(8401u, session.getZBDPort());
  Set("nZBDPORT", 8402);
  EXPECT_EQ(8401u, session.getZBDPort());

  // Time-outs: missing gives 120 and keeps it; a stored 0 is read again.
  EXPECT_EQ(120u, session.getAttachTimeOut());
  Set("nATTACH_TIMEOUT", 0);
  // The kept 120 hides the stored 0 until a refresh asks for it.
  EXPECT_EQ(120u, session.getAttachTimeOut());
  EXPECT_EQ(0u, session.getAttachTimeOut(true));
  Set("nATTACH_TIMEOUT", 30);
  // The refreshed 0 counts as nothing kept, so this call reads again and finds 30 without being
  // told to.
  EXPECT_EQ(30u, session.getAttachTimeOut());
  // The two time-outs keep their own caches; a setter keeps what it wrote.
  EXPECT_EQ(45u, session.setDisconnectTimeOut(45));
  Set("nDISCONNECT_TIMEOUT", 46);
  EXPECT_EQ(45u, session.getDisconnectTimeOut());
  // Setting the disconnect time-out must not spill over into the attach one, which still holds 30.
  EXPECT_EQ(30u, session.getAttachTimeOut());
  EXPECT_EQ(46u, session.getDisconnectTimeOut(true));

  // Retries are held to 1..100, and the held value is kept.
  struct Case {
    bool stored;
    uint32_t value;
    uint32_t answer;
  } cases[] = {{false, 0, 40}, {true, 0, 1}, {true, 250, 100}, {true, 100, 100}, {true, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    if (c.stored)
      Set("nRetryCount", c.value);
    else
      Remove("nRetryCount");
    // A new session per case, as the previous one has its retry count kept.
    ZBPI_Session fresh(0, 0);
    EXPECT_EQ(c.answer, fresh.getRetryCount());
    // 55 is within the limits and differs from all expected answers, so an unwanted second read
    // would show.
    Set("nRetryCount", 55);
    EXPECT_EQ(c.answer, fresh.getRetryCount()) << "kept";
  }

  // The write-only retry setters hold their value and leave caches alone.
  ZBPI_Session retries(0, 0);
  // The loop above left 55 behind; the default of 40 needs the value gone.
  Remove("nRetryCount");
  EXPECT_EQ(40u, retries.getRetryCount());
  // The 1 reports a successful write, not the value: 0 is raised to 1 before it is stored, and 500
  // is lowered to 100.
  EXPECT_EQ(1, retries.SendMsgRetry_SetRetryCount(0));
  EXPECT_EQ(1u, Stored("nRetryCount"));
  EXPECT_EQ(1, retries.SendMsgRetry_SetRetryCount(500));
  EXPECT_EQ(100u, Stored("nRetryCount"));
  EXPECT_EQ(1, retries.SendMsgRetry_SetRetryInterval(0));
  EXPECT_EQ(1u, Stored("nRetryInterval"));
  // The session still answers the 40 it kept, since these setters do not touch its caches; the
  // refresh then finds the last value written, 100.
  EXPECT_EQ(40u, retries.getRetryCount());
  EXPECT_EQ(100u, retries.getRetryCount(true));
  EXPECT_EQ(1, retries.SendMsgRetry_SetEnabledFlag(true));
  EXPECT_EQ(1u, Stored("nEnableSendMessageRetry"));
}

TEST_F(SessionTest, SendMessageRetryIsSigned) {
  ZBPI_Session session(0, 0);
  // Read as a signed number this is the lowest 32-bit value. Were it unsigned, it would be
  // non-zero and count as on.
  Set("nEnableSendMessageRetry", 0x80000000u);  // negative: off, and read again
  EXPECT_EQ(0, session.IsSendMesssageRetryEnabled());
  Set("nEnableSendMessageRetry", 1);
  EXPECT_EQ(1, session.IsSendMesssageRetryEnabled());
  Set("nEnableSendMessageRetry", 0);
  EXPECT_EQ(1, session.IsSendMesssageRetryEnabled()) << "kept";
  EXPECT_EQ(0, session.IsSendMesssageRetryEnabled(true));
  Set("nEnableSendMessageRetry", 1);
  // Differs from the time-outs, where a 0 is read again: a switch that was read as off stays off
  // until a refresh.
  EXPECT_EQ(0, session.IsSendMesssageRetryEnabled()) << "a stored 0 is kept";
  Set("nTSAuthenticationExpiration", 0xFFFFFFFEu);
  // 0xFFFFFFFE comes back as -2, so this getter must keep its sign as well.
  EXPECT_EQ(-2, session.getTSAuthenticationExpiration());
}

// The text is kept from the first non-empty read on. A missing value gives nullptr with an error,
// an empty one gives an empty text, and neither stops the next call from reading.
TEST_F(SessionTest, FileTransferFolder) {
  ZBPlatformInfo store;
  ZBPI_Session session(0, 0);
  EXPECT_EQ(nullptr, session.getFileXferDirectory());
  EXPECT_NE(0u, session.getLastError());
  ASSERT_EQ(1, store.setString("Session", "dFILEXFERDIR", std::string()));
  EXPECT_STREQ("", session.getFileXferDirectory());
  ASSERT_EQ(1, store.setString("Session", "dFILEXFERDIR", std::string("/xfer")));
  EXPECT_STREQ("/xfer", session.getFileXferDirectory());  // empty counts as not read
  ASSERT_EQ(1, store.setString("Session", "dFILEXFERDIR", std::string("/other")));
  // Once a folder has been read, a change in the store no longer shows in this session.
  EXPECT_STREQ("/xfer", session.getFileXferDirectory());
}

// A missing value means IPv4, but a stored 0 does not: any number other than 1 or 2 gives the
// unspecified family.
TEST_F(SessionTest, PreferredIPFamily) {
  struct Case {
    bool stored;
    uint32_t value;
    ZBPI_Session::IPFamily family;
  } cases[] = {
      {false, 0, ZBPI_Session::kIPFamilyIPv4},       {true, 1, ZBPI_Session::kIPFamilyIPv4},
      {true, 2, ZBPI_Session::kIPFamilyIPv6},        {true, 0, ZBPI_Session::kIPFamilyUnspecified},
      {true, 3, ZBPI_Session::kIPFamilyUnspecified},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    if (c.stored)
      Set("nPreferredIPFamily", c.value);
    else
      Remove("nPreferredIPFamily");
    // A temporary session per case, so no earlier answer can be reused.
    EXPECT_EQ(c.family, ZBPI_Session().GetPreferredIPFamily());
  }
}

TEST_F(SessionTest, FdsetSizeByName) {
  // Long enough to fill the name buffer alone, leaving no room for the _FDSETSZ ending.
  const std::string longName(2000, 'n');
  Set("backup_FDSETSZ", 4096);
  Set("default_FDSETSZ", 2048);
  // The lookup name is cut at 1023 characters, so the value must be stored under 1023 letters n
  // without the ending.
  Set(longName.substr(0, 1023).c_str(), 512);  // the formed name, cut
  ZBPI_Session session(0, 0);
  EXPECT_EQ(4096, session.getFdsetSize("backup"));
  EXPECT_EQ(2048, session.getFdsetSize());
  // A null name is treated like no name and reads the default_ value.
  EXPECT_EQ(2048, session.getFdsetSize(nullptr));
  // An unknown name answers 0 and does not fall back to the stored 2048.
  EXPECT_EQ(0, session.getFdsetSize("restore"));
  EXPECT_EQ(512, session.getFdsetSize(longName.c_str()));
  // Holds even after the failed lookup of restore: a missing size is not recorded as an error.
  EXPECT_EQ(0u, session.getLastError());
}

TEST_F(SessionTest, ClientHostNameRefusesUnsafeNames) {
  // Pre-filled so that the last check can tell whether a refused call wrote to the caller's
  // buffer, even just a terminator.
  char buffer[64] = "untouched";
  for (const char* name : {static_cast<const char*>(nullptr), "", "a\\b", "a/b", "..", "."}) {
    // A new session for each name, so the error number read below belongs to that name.
    ZBPI_Session session(0, 0);
    EXPECT_EQ(0, session.getClientHostName(name, buffer, sizeof buffer));
    EXPECT_EQ(kZbpiErrNullArgument, session.getLastError());
  }
  EXPECT_STREQ("untouched", buffer);
}

}  // namespace
