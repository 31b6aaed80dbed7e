// Role objects over a real store file: cached folder getters, platform bits
// and roles.
#include "shared/zblib/zbpi_base.h"

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/zbfocus/zbpi_focus.h"
#include "support/store_test.h"
#include "support/test_env.h"

namespace {

using PlatformType = ZBPI_PlatformBase::ZBPI_PlatformType;

// Fixture for the role tests. They write values through the StoreTest helpers first and then read
// them through a role object. Because the objects keep some of what they read, a test that changes
// a stored value builds a new object to see the change.
class RoleTest : public zbtest::StoreTest {
 protected:
  // The product type is set through the class and not through an object, so it outlasts the test
  // that changed it. Setting it here keeps a test that ended on the reporting product from
  // changing which temp folder the next one reads.
  void SetUp() override { ZBPI_Focus::setProductType(ZEMBRIK_PRODUCT_TYPE_SOLMIRA); }
};

// --- Cached folder getters ----------------------------------------------------------

struct FolderCase {
  // Used only as the trace label of a failing row; the call itself goes through get.
  const char* getter;
  const char* section;
  const char* name;
  ZEMBRIK_PRODUCT_TYPE product;
  // A lambda rather than a member pointer, since some of these getters also have a buffer form and
  // the call without arguments picks the right overload.
  std::function<const char*(ZBPI_Base&)> get;
};

// The temp folder getter has two rows because the product decides which value it reads:
// dSOLMIRATEMPDIR for Solmira and dTEMP for reporting. The log folder is the one row outside the
// Base section.
const FolderCase kFolderCases[] = {
    {"getHomeDirectory", "Base", "dBASEHOME", ZEMBRIK_PRODUCT_TYPE_SOLMIRA,
     [](ZBPI_Base& b) { return b.getHomeDirectory(); }},
    {"getSolmiraDirectory", "Base", "dSOLMIRAHOME", ZEMBRIK_PRODUCT_TYPE_SOLMIRA,
     [](ZBPI_Base& b) { return b.getSolmiraDirectory(); }},
    {"getSolmiraTempDirectory", "Base", "dSOLMIRATEMPDIR", ZEMBRIK_PRODUCT_TYPE_SOLMIRA,
     [](ZBPI_Base& b) { return b.getSolmiraTempDirectory(); }},
    {"getSolmiraTempDirectory (reporting)", "Base", "dTEMP", ZEMBRIK_PRODUCT_TYPE_REPORTING,
     [](ZBPI_Base& b) { return b.getSolmiraTempDirectory(); }},
    {"getLogFilesDirectory", "EventManager", "dEVLOGDIR", ZEMBRIK_PRODUCT_TYPE_SOLMIRA,
     [](ZBPI_Base& b) { return b.getLogFilesDirectory(); }},
};

// Runs one object per row through three states of the store: value missing, first value, second
// value. The expected answers are null, "/opt/first" and again "/opt/first", which shows that a
// success is cached and a failure is not.
TEST_F(RoleTest, FolderGettersReadOnceAndRetryAfterAFailure) {
  for (const FolderCase& c : kFolderCases) {
    SCOPED_TRACE(c.getter);
    // Must come before the reads, as the temp folder getter chooses its value name by the product
    // type.
    ZBPI_Focus::setProductType(c.product);
    ZBPI_Base base;
    // This read has to happen before the value exists. Without it the next read would be the
    // object's first, and would not show that a failed read is tried again.
    EXPECT_EQ(nullptr, c.get(base)) << "missing value";
    SetText(c.section, c.name, "/opt/first");
    const char* first = c.get(base);  // a failure is not kept: read again
    ASSERT_NE(nullptr, first);
    EXPECT_STREQ("/opt/first", first);
    SetText(c.section, c.name, "/opt/second");
    EXPECT_STREQ("/opt/first", c.get(base)) << "kept after the first success";
    // A new object has nothing cached, so it proves that the second value did reach the store and
    // that the old answer above came from the cache.
    ZBPI_Base fresh;
    EXPECT_STREQ("/opt/second", c.get(fresh));
    // Leaves the row's value missing again, as the row found it.
    Delete(c.section, c.name);
  }
}

TEST_F(RoleTest, TempFolderNameFollowsTheProductType) {
  // Both folders are stored with different texts, so reading the wrong name gives a wrong path
  // here and not just a null.
  SetText("Base", "dSOLMIRATEMPDIR", "/var/tmp/solmira");
  SetText("Base", "dTEMP", "/var/tmp/reporting");
  ZBPI_Focus::setProductType(ZEMBRIK_PRODUCT_TYPE_REPORTING);
  // A temporary object is used for each product because a folder, once read, is kept. It lives
  // until the comparison has finished, so a pointer into it is still valid there.
  EXPECT_STREQ("/var/tmp/reporting", ZBPI_Base().getSolmiraTempDirectory());
  ZBPI_Focus::setProductType(ZEMBRIK_PRODUCT_TYPE_SOLMIRA);
  EXPECT_STREQ("/var/tmp/solmira", ZBPI_Base().getSolmiraTempDirectory());
}

// Separates an empty value from a missing one: the getter returns a pointer to "" and not null.
// The cache treats the empty text as nothing read yet, so the same object picks up a value stored
// later.
TEST_F(RoleTest, EmptyValueIsAnEmptyTextNotAFailure) {
  SetText("Base", "dSOLMIRAHOME", "");
  ZBPI_Base base;
  const char* home = base.getSolmiraDirectory();
  ASSERT_NE(nullptr, home);
  EXPECT_STREQ("", home);
  SetText("Base", "dSOLMIRAHOME", "/opt/solmira");
  EXPECT_STREQ("/opt/solmira", base.getSolmiraDirectory());  // empty counts as not read
}

// Reads the same bad value twice, once directly from the store and once through the event manager,
// and compares the errors. Comparing with a witness avoids writing the store's message text into
// the test.
TEST_F(RoleTest, FailedLogFolderReadCopiesTheStoresError) {
  SetNumber("EventManager", "dEVLOGDIR", 7);  // not a string: the store reports it
  ZBPlatformInfo witness(0, 0);
  std::string ignored;
  // A result of 0 is the failure. Together with the check for a non-empty message it makes sure
  // there is an error to compare, since two empty messages would also be equal.
  ASSERT_EQ(0, witness.getString("EventManager", "dEVLOGDIR", &ignored));
  ASSERT_FALSE(witness.getLastErrorMsg().empty());

  ZBPI_EventManager events(0, 0);
  EXPECT_EQ(nullptr, events.getLogFilesDirectory());
  EXPECT_EQ(witness.getLastErrorMsg(), events.getLastErrorMsg());
  // The store's last error number stays 0; its register error says why.
  EXPECT_EQ(static_cast<uint32_t>(witness.getRegError()), events.getLastError());
  // Guards the comparison before it, which would also hold if both error numbers were 0.
  EXPECT_NE(0u, events.getLastError());

  // The folder getters of the base record nothing.
  SetNumber("Base", "dBASEHOME", 7);
  // The same kind of failure on a base folder: the number 7 where a text is expected gives null,
  // but here the message stays empty, so a caller has just the null to go by.
  ZBPI_Base base(nullptr);
  EXPECT_EQ(nullptr, base.getHomeDirectory());
  EXPECT_EQ("", base.getLastErrorMsg());
}

// The size passed to a buffer form must cover the text and its terminator. Both folders have 12
// characters, so 12 is refused and 13 is enough. On refusal the buffer becomes an empty text, not
// a shortened path.
TEST_F(RoleTest, BufferFormsCopyOnlyWhatFits) {
  SetText("Base", "dSOLMIRAHOME", "/opt/solmira");     // 12 characters
  SetText("Base", "dSOLMIRATEMPDIR", "/var/tmp/sol");  // 12 characters
  ZBPI_Base base;
  struct Case {
    const char* label;
    std::function<int(char*, uint32_t)> get;
    uint32_t size;
    // The temp rows hold -1 because their lambdas drop whatever the call gives and return -1
    // through the comma operator. For those rows the buffer text is the real check.
    int result;
    const char* text;
  } cases[] = {
      {"product, too small", [&](char* b, uint32_t n) { return base.getSolmiraDirectory(b, n); },
       12, 0, ""},
      {"product, fits", [&](char* b, uint32_t n) { return base.getSolmiraDirectory(b, n); }, 13, 1,
       "/opt/solmira"},
      {"temp, too small",
       [&](char* b, uint32_t n) { return (base.getSolmiraTempDirectory(b, n), -1); }, 12, -1, ""},
      {"temp, fits", [&](char* b, uint32_t n) { return (base.getSolmiraTempDirectory(b, n), -1); },
       13, -1, "/var/tmp/sol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    char buffer[64];
    // Filling the buffer with '#' means that the empty text expected from a refused copy must have
    // been written by the getter.
    std::memset(buffer, '#', sizeof(buffer));
    EXPECT_EQ(c.result, c.get(buffer, c.size));
    EXPECT_STREQ(c.text, buffer);
  }
  // A new object is needed because base has already cached the temp folder and would still return
  // it after the delete. With no value to copy, the buffer must still end up as an empty text.
  ZBPI_Base missing;
  Delete("Base", "dSOLMIRATEMPDIR");
  char buffer[8] = "#######";
  missing.getSolmiraTempDirectory(buffer, sizeof(buffer));
  EXPECT_STREQ("", buffer);
}

// Stores a different log folder under each of two instances, so the text that comes back tells
// which instance was read.
TEST_F(RoleTest, FocusSelectsTheInstance) {
  ZBPlatformInfo other(std::string("Instance002"));
  ASSERT_EQ(1, other.setString("EventManager", "dEVLOGDIR", "/var/log/two"));
  SetText("EventManager", "dEVLOGDIR", "/var/log/one");

  ZBPI_EventManager events;
  // A null or empty name is refused with 0 and leaves the focus where it was, as the following
  // check of the name shows.
  EXPECT_EQ(0, events.setFocus(nullptr));
  EXPECT_EQ(0, events.setFocus(""));
  EXPECT_STREQ("Instance001", events.getFocus());
  // The focus moves before the log folder is first read, so the answer comes from the second
  // instance and not from a cached text.
  EXPECT_EQ(1, events.setFocus("Instance002"));
  EXPECT_STREQ("/var/log/two", events.getLogFilesDirectory());

  ZBPI_PlatformBase platform(PlatformType::ZBPI_PLATFORM_HOVARINSDK);
  EXPECT_EQ(1, platform.setFocus("Instance002"));
  EXPECT_STREQ("/var/log/two", platform.getLogFilesDirectory());
  // Going back needs no name; the default focus is Instance001, the instance that the fixture's
  // SetText writes to.
  platform.setToDefaultFocus();
  EXPECT_STREQ("Instance001", platform.getFocus());
}

// --- Platform bits and roles -------------------------------------------------------------

struct PlatformCase {
  const char* label;
  // When false, the row deletes nPLATTYPE and bits is not used. That differs from a stored 32,
  // which gives the same empty role but a valid platform.
  bool stored;
  uint32_t bits;
  int isTS;
  PlatformType role;  // of a default-built platform object
  int invalid;        // of that object
};

// Several bits can be set, and the role is picked by precedence: 1 wins over the others, and 4
// wins over 2, so 6 (2 + 4) is a client. Bit 64 spoils the whole value: 65 (64 + 1) is refused
// although the server bit is set, while 0x1bf, which has many bits but not 64, is accepted.
const PlatformCase kPlatformCases[] = {
    {"missing", false, 0, 0, PlatformType::ZBPI_PLATFORM_NONE, 1},
    {"management server", true, 1, 1, PlatformType::ZBPI_PLATFORM_RORAZUZORR, 0},
    {"server with child bit", true, 9, 1, PlatformType::ZBPI_PLATFORM_RORAZUZORR, 0},
    {"media agent", true, 2, 0, PlatformType::ZBPI_PLATFORM_DUDEROZIDO, 0},
    {"client before media agent", true, 6, 0, PlatformType::ZBPI_PLATFORM_TOVICLIENT, 0},
    {"everything", true, 0x1bf, 1, PlatformType::ZBPI_PLATFORM_RORAZUZORR, 0},
    {"bit 32 only", true, 32, 0, PlatformType::ZBPI_PLATFORM_NONE, 0},
    {"bit 64 refused", true, 64, 0, PlatformType::ZBPI_PLATFORM_NONE, 1},
    {"server with bit 64", true, 65, 0, PlatformType::ZBPI_PLATFORM_NONE, 1},
};

TEST_F(RoleTest, PlatformBitsAndTheDefaultRole) {
  for (const PlatformCase& c : kPlatformCases) {
    SCOPED_TRACE(c.label);
    if (c.stored)
      SetNumber("Base", "nPLATTYPE", c.bits);
    else
      Delete("Base", "nPLATTYPE");
    // New objects are built inside the loop because the bits are kept once read; a shared one
    // would answer later rows with the bits of the first successful read.
    EXPECT_EQ(c.isTS, ZBPI_Base().isPlatformTypeTS());
    ZBPI_PlatformBase platform;
    EXPECT_EQ(c.role, platform.getZBPlatformType());
    EXPECT_EQ(c.invalid, platform.invalidZBPlatform());
    // An invalid PID type is no type: the machine's role is taken.
    EXPECT_EQ(c.role, ZBPI_PlatformBase(uint32_t{32}).getZBPlatformType());
  }
}

// The machine has bit 4 and is thus a client. Asking for the media agent role, which needs bit 2,
// makes the object invalid and records an error, while asking for the client role succeeds.
TEST_F(RoleTest, RequestedRoleAgainstTheMachine) {
  SetNumber("Base", "nPLATTYPE", 4);
  ZBPI_PlatformBase agent(PlatformType::ZBPI_PLATFORM_DUDEROZIDO);
  EXPECT_EQ(1, agent.invalidZBPlatform());
  EXPECT_EQ(kZbpiErrPlatformType, agent.getLastError());
  // The braces make the argument a uint32_t, so the constructor that takes a PID number is chosen
  // rather than the one that takes the enum.
  ZBPI_PlatformBase client(uint32_t{4});
  EXPECT_EQ(PlatformType::ZBPI_PLATFORM_TOVICLIENT, client.getZBPlatformType());
  EXPECT_EQ(0, client.invalidZBPlatform());
  EXPECT_EQ(PlatformType::ZBPI_PLATFORM_256, ZBPI_PlatformBase::convertPIDToEnumPlatformType(256));
  // A PID type names one role: 256 has an enumerator of its own, but 3 is the sum of bits 1 and 2
  // and converts to none.
  EXPECT_EQ(PlatformType::ZBPI_PLATFORM_NONE, ZBPI_PlatformBase::convertPIDToEnumPlatformType(3));

  // Bits are kept once known.
  ZBPI_Base base;
  // This first call fixes the bits at 4 for the object, so it still answers 0 after the store
  // changes to 1, while a new object answers 1.
  EXPECT_EQ(0, base.isPlatformTypeTS());
  SetNumber("Base", "nPLATTYPE", 1);
  EXPECT_EQ(0, base.isPlatformTypeTS());
  EXPECT_EQ(1, ZBPI_Base().isPlatformTypeTS());
}

TEST_F(RoleTest, CopyOfAPlatformObjectStandsAlone) {
  SetText("EventManager", "dEVLOGDIR", "/var/log/one");
  // Held by pointer so that the source can be destroyed before the copy is read. A copy that still
  // leaned on the source would then fail.
  auto source = std::make_unique<ZBPI_PlatformBase>(PlatformType::ZBPI_PLATFORM_TOVICLIENT);
  ZBPI_PlatformBase copy(*source);
  // Moving the copy must not move the source, which shows that the two do not share one focus.
  EXPECT_EQ(1, copy.setFocus("Instance002"));
  EXPECT_STREQ("Instance001", source->getFocus());
  // Needed before the read below, since the test stored the log folder under the default instance
  // and not under Instance002.
  copy.setToDefaultFocus();
  source.reset();
  EXPECT_STREQ("/var/log/one", copy.getLogFilesDirectory());
  EXPECT_EQ(PlatformType::ZBPI_PLATFORM_TOVICLIENT, copy.getZBPlatformType());
}

TEST_F(RoleTest, ServerHostNameFollowsTheRequestedRoleAndIsKept) {
  // The value is 7, so the machine has the server, media agent and client bits and those requested
  // roles match it.
  SetNumber("Base", "nPLATTYPE", 1 | 2 | 4);
  // The two sections hold different names, so the result shows which one the role read: the server
  // its own section, the media agent and the client the VeloAgent one.
  SetText("RoraZuzor", "sTSHOSTNAME", "server.own");
  SetText("VeloAgent", "sTSHOSTNAME", "server.seen");
  struct Row {
    PlatformType type;
    const char* expected;  // null: no such name for the role
  };
  const Row rows[] = {
      {PlatformType::ZBPI_PLATFORM_RORAZUZORR, "server.own"},
      {PlatformType::ZBPI_PLATFORM_DUDEROZIDO, "server.seen"},
      {PlatformType::ZBPI_PLATFORM_TOVICLIENT, "server.seen"},
      {PlatformType::ZBPI_PLATFORM_TOVINETPARENT, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    ZBPI_PlatformBase role(row.type);
    const char* name = role.getRoraZuzorrHostName();
    if (row.expected == nullptr) {
      EXPECT_EQ(nullptr, name);
    } else {
      ASSERT_NE(nullptr, name);
      EXPECT_STREQ(row.expected, name);
    }
  }

  // Kept after the first success; a failure is not kept.
  ZBPI_PlatformBase client(PlatformType::ZBPI_PLATFORM_TOVICLIENT);
  // Both names go before the object's first read, so nothing is cached yet and the call below
  // fails.
  Delete("VeloAgent", "sTSHOSTNAME");
  Delete("RoraZuzor", "sTSHOSTNAME");
  EXPECT_EQ(nullptr, client.getRoraZuzorrHostName());
  // With the VeloAgent name gone, the client falls back to the name in the RoraZuzor section. The
  // same object finds it after its earlier null, so that failure was not cached.
  SetText("RoraZuzor", "sTSHOSTNAME", "fallback");
  ASSERT_NE(nullptr, client.getRoraZuzorrHostName());
  SetText("RoraZuzor", "sTSHOSTNAME", "changed");
  EXPECT_STREQ("fallback", client.getRoraZuzorrHostName());
}

}  // namespace

namespace {

// --- Event-manager values -------------------------------------------------------------------

TEST_F(RoleTest, EventManagerNumbersHoldTheirLimits) {
  // Holds one stored number and the answer expected from its getter. A number above the limit
  // gives the default and not the nearest limit: a count of 11 gives 1, not 10, and a size of 51
  // gives 5, not 50.
  struct Case {
    const char* name;
    bool stored;
    uint32_t value;
    uint32_t expected;
    // The getters share one signature, so a member pointer is enough to let a single loop serve
    // them.
    uint32_t (ZBPI_EventManager::*get)();
  } cases[] = {
      {"nMaxLogFileCount", true, 1, 1, &ZBPI_EventManager::getMaxLogFilesCount},
      {"nMaxLogFileCount", true, 2, 2, &ZBPI_EventManager::getMaxLogFilesCount},
      {"nMaxLogFileCount", true, 10, 10, &ZBPI_EventManager::getMaxLogFilesCount},
      {"nMaxLogFileCount", true, 11, 1, &ZBPI_EventManager::getMaxLogFilesCount},
      {"nMaxLogFileCount", false, 0, 1, &ZBPI_EventManager::getMaxLogFilesCount},
      {"nMaxLogFileSize", true, 4, 5, &ZBPI_EventManager::getMaxLogFilesSize},
      {"nMaxLogFileSize", true, 50, 50, &ZBPI_EventManager::getMaxLogFilesSize},
      {"nMaxLogFileSize", true, 51, 5, &ZBPI_EventManager::getMaxLogFilesSize},
      {"nSocketInactivityTimeout", false, 0, 900, &ZBPI_EventManager::getInactivitySocketTimeout},
      {"nSocketInactivityTimeout", true, 30, 30, &ZBPI_EventManager::getInactivitySocketTimeout},
      {"nEventSocketTimeout", false, 0, 0, &ZBPI_EventManager::getSocketTimeout},
      {"nDEBUG", true, 7, 7, &ZBPI_EventManager::getDebugFlag},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + std::to_string(c.value));
    if (c.stored)
      SetNumber("EventManager", c.name, c.value);
    else
      Delete("EventManager", c.name);
    ZBPI_EventManager events;
    // The parentheses around the member access are required, because the call operator binds
    // tighter than .* does.
    EXPECT_EQ(c.expected, (events.*c.get)());
  }
  ZBPI_EventManager events;
  // The setters return the value now in force, and the getter on the same object must agree with
  // it at once.
  EXPECT_EQ(45u, events.setSocketTimeout(45));
  EXPECT_EQ(45u, events.getSocketTimeout());
  EXPECT_EQ(60u, events.setInactivitySocketTimeout(60));
  EXPECT_EQ(60u, events.getInactivitySocketTimeout());

  EXPECT_FALSE(events.getCreateAlertsLog());
  SetNumber("EventManager", "CreateAlertsLog", 0);
  EXPECT_TRUE(events.getCreateAlertsLog()) << "present is enough";
  // An odd starting value shows that a failed read leaves the caller's variable alone, so the
  // return value must be checked before redirect is used.
  int redirect = -5;
  EXPECT_FALSE(events.getRedirectEventsToLog(redirect));
  EXPECT_EQ(-5, redirect);
  EXPECT_TRUE(events.setRedirectEventsToLog(1));
  EXPECT_TRUE(events.getRedirectEventsToLog(redirect));
  EXPECT_EQ(1, redirect);
}

// Covers the stored form of the set, the empty set and the size limit. A missing value makes the
// getter return false, whereas an empty set that was written reads back as true with no locales.
TEST_F(RoleTest, LocaleSetReadsBackWhatWasWritten) {
  ZBPI_EventManager events;
  std::set<std::string> locales;
  EXPECT_FALSE(events.getParvendialesToRedirect(locales));

  ASSERT_TRUE(events.setParvendialesToRedirect({"de", "fr"}));
  ZBPlatformInfo store;
  char raw[16];
  int size = sizeof(raw);
  ASSERT_EQ(1, store.getMultiString("EventManager", "sParvendialesToRedirect", raw, &size));
  // Each locale ends with a zero and one more zero closes the list: 3 + 3 + 1 = 7 bytes for "de"
  // and "fr". The length is given because building the string from the literal alone would stop at
  // the first zero.
  EXPECT_EQ(std::string("de\0fr\0\0", 7), std::string(raw, 7));
  ASSERT_TRUE(events.getParvendialesToRedirect(locales));
  EXPECT_EQ((std::set<std::string>{"de", "fr"}), locales);  // no empty locale

  ASSERT_TRUE(events.setParvendialesToRedirect({}));
  // Cleared before the read so that "de" and "fr" from the earlier call cannot be mistaken for its
  // result, or hide an empty one.
  locales.clear();
  ASSERT_TRUE(events.getParvendialesToRedirect(locales));
  EXPECT_TRUE(locales.empty());

  // 1024 bytes with the closing zeros fit; one more does not and writes nothing.
  const std::set<std::string> fits{std::string(1022, 'a')};
  // 1022 characters, the locale's own zero and the closing zero make exactly 1024 bytes.
  ASSERT_TRUE(events.setParvendialesToRedirect(fits));
  EXPECT_FALSE(events.setParvendialesToRedirect({std::string(1023, 'b')}));
  EXPECT_EQ(122u, events.getLastError());
  // The limit is for the whole list, not for one locale: 601 + 601 + 1 = 1203 bytes are too many,
  // although either locale alone would fit.
  EXPECT_FALSE(events.setParvendialesToRedirect({std::string(600, 'c'), std::string(600, 'd')}));
  locales.clear();
  // Reading back the earlier set proves that the two refused writes did not replace or shorten the
  // stored value.
  ASSERT_TRUE(events.getParvendialesToRedirect(locales));
  EXPECT_EQ(fits, locales);
}

// --- Base values --------------------------------------------------------------------------

TEST_F(RoleTest, VersionNumberIsBoundedAndSaturates) {
  // The number is made from the digits before the first "(", with the dots skipped:
  // "11.0.0(BUILD80)" becomes 1100 and "(80)" becomes 0. A value too large for an int stops at
  // 2147483647 instead of wrapping. Text without digits gives 0, but an empty text gives -1, the
  // same as a missing value.
  struct Case {
    const char* label;
    std::string version;
    int expected;
  } cases[] = {
      {"release", "11.0.0(BUILD80)", 1100},
      {"no build", "11.20", 1120},
      {"no digit", "beta", 0},
      {"empty", "", -1},
      {"digits only after (", "(80)", 0},
      {"largest", "2147483647", 2147483647},
      {"one past", "2147483648", 2147483647},
      {"254 digits", std::string(254, '9'), 2147483647},
      {"300 digits", "1" + std::string(299, '0') + "(1)", 2147483647},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SetText("Base", "sVERSION", c.version);
    EXPECT_EQ(c.expected, ZBPI_Base().getVersionNumber());
  }
  Delete("Base", "sVERSION");
  EXPECT_EQ(-1, ZBPI_Base().getVersionNumber());
}

TEST_F(RoleTest, BaseTextsAndNumbers) {
  SetText("Base", "dSOLMIRAHOME", "/opt/solmira");
  SetText("Base", "dJOBCONTROLDIR", "/opt/jc");
  SetText("Install", "Rorazuzor_DB_Path", "/db");
  ZBPI_Base base;
  EXPECT_STREQ("/opt/jc", base.getJobControlDirectory());
  EXPECT_STREQ("/db", base.getSolmiraDBPath());
  // No version is stored in this test, so the text getter returns null; the numeric form reports
  // the same case as -1.
  EXPECT_EQ(nullptr, ZBPI_Base().getVersion());

  // Nothing is stored for these numbers, so the getters return their defaults.
  EXPECT_EQ(200u, base.getArchiveTimeoutMinutes());
  EXPECT_EQ(10u, base.getMaxCountSessionPoolToAppMan());
  EXPECT_EQ(10u, base.getMaxCountSessionPoolToJM());
  // The default of 200 was already read through this object, so the 15 that follows shows that
  // setting a value takes effect despite the earlier read.
  EXPECT_TRUE(base.setArchiveTimeoutMinutes(15));
  EXPECT_EQ(15u, base.getArchiveTimeoutMinutes());
  EXPECT_EQ(0u, base.getLastError());
}

// The pass-phrase folder is a file path: joined with "/", and none at all
// without a product folder.
TEST_F(RoleTest, PassPhraseFolderInTheProductFolder) {
  struct Case {
    const char* product;  // null: "dSOLMIRAHOME" absent
    const char* expected;
  };
  // Exactly one slash joins the two parts: a trailing one in the product folder is not doubled,
  // and the root gives "/PF". An empty product folder counts as none, because joining it would
  // yield "/PF" at the root.
  const Case cases[] = {
      {"/opt/solmira", "/opt/solmira/PF"},
      {"/opt/solmira/", "/opt/solmira/PF"},
      {"/", "/PF"},
      {"", nullptr},
      {nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // The trace needs a text, so the null row is given a label here.
    SCOPED_TRACE(c.product ? c.product : "absent");
    if (c.product != nullptr) {
      SetText("Base", "dSOLMIRAHOME", c.product);
    } else {
      Delete("Base", "dSOLMIRAHOME");
    }
    ZBPI_Base base;
    const char* folder = base.getPassPhraseDirectory();
    // EXPECT_STREQ treats two null pointers as equal, so the rows without a folder need no branch
    // of their own.
    EXPECT_STREQ(c.expected, folder);
    // Starts as "x" so that the empty text expected on failure must come from the call.
    char buffer[64] = "x";
    EXPECT_EQ(c.expected ? 1 : 0, base.getPassPhraseDirectory(buffer, sizeof buffer));
    EXPECT_STREQ(c.expected ? c.expected : "", buffer);
  }
  SetText("Base", "dSOLMIRAHOME", "/opt/solmira");
  ZBPI_Base base;
  char buffer[16];
  // "/opt/solmira/PF" has 15 characters, so 16 bytes are the smallest size that works. With 15 the
  // call returns 0 and empties the buffer.
  EXPECT_EQ(1, base.getPassPhraseDirectory(buffer, 16));
  EXPECT_STREQ("/opt/solmira/PF", buffer);
  EXPECT_EQ(0, base.getPassPhraseDirectory(buffer, 15));
  EXPECT_STREQ("", buffer);
}

TEST_F(RoleTest, PlatformTestsByMask) {
  struct Case {
    uint32_t bits;
    // The longer names are combined tests that need all their bits: 6 (2 + 4) passes matc but not
    // tsma or tstc, and 5 (1 + 4) passes tstc alone. A refused value such as 64 fails them all.
    int ts, ma, tc, tsma, tstc, matc, tsmatc;
  } cases[] = {
      {1, 1, 0, 0, 0, 0, 0, 0}, {6, 0, 1, 1, 0, 0, 1, 0},  {7, 1, 1, 1, 1, 1, 1, 1},
      {5, 1, 0, 1, 0, 1, 0, 0}, {64, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    SetNumber("Base", "nPLATTYPE", c.bits);
    ZBPI_Base b;
    EXPECT_EQ(c.ts, b.isPlatformTypeTS());
    EXPECT_EQ(c.ma, b.isPlatformTypeMA());
    EXPECT_EQ(c.tc, b.isPlatformTypeTC());
    EXPECT_EQ(c.tsma, b.isPlatformTypeTSMA());
    EXPECT_EQ(c.tstc, b.isPlatformTypeTSTC());
    EXPECT_EQ(c.matc, b.isPlatformTypeMATC());
    EXPECT_EQ(c.tsmatc, b.isPlatformTypeTSMATC());
  }
  // Validation turns a PID it does not accept into 0 and returns an accepted one unchanged.
  EXPECT_EQ(0u, ZBPI_PlatformBase::validatePIDPlatformType(32));
  EXPECT_EQ(256u, ZBPI_PlatformBase::validatePIDPlatformType(256));
  EXPECT_STREQ("UnKnown", ZBPI_PlatformBase::getPlatformTypeName(8u));
  EXPECT_STREQ("VeloAgent",
               ZBPI_PlatformBase::getPlatformTypeName(PlatformType::ZBPI_PLATFORM_TOVICLIENT));
  // The name follows the role asked for. The last row left nPLATTYPE at 64, which has no server
  // bit, and the name is still the server's.
  EXPECT_STREQ("Rorazuzorr", ZBPI_PlatformBase(uint32_t{1}).getPlatformTypeName());
}

// --- Platform-role values ----------------------------------------------------------------

TEST_F(RoleTest, RoleHomeInstallStatusAndOverride) {
  // 7 sets the bits 1, 2 and 4, so the server, media agent and client objects built below match
  // the machine.
  SetNumber("Base", "nPLATTYPE", 1 | 2 | 4);
  SetText("DuderOzido", "dHOME", "/ma");
  SetText("RoraZuzor", "dHOME", "/ts");
  // The role picks the section that dHOME is read from. The child role shares the server's
  // section, and the SDK role has none and gets null.
  EXPECT_STREQ("/ma", ZBPI_PlatformBase(PlatformType::ZBPI_PLATFORM_DUDEROZIDO).getHomeDirectory());
  EXPECT_STREQ("/ts",
               ZBPI_PlatformBase(PlatformType::ZBPI_PLATFORM_TOVINETCHILD).getHomeDirectory());
  EXPECT_EQ(nullptr, ZBPI_PlatformBase(PlatformType::ZBPI_PLATFORM_HOVARINSDK).getHomeDirectory());

  ZBPI_PlatformBase agent(PlatformType::ZBPI_PLATFORM_DUDEROZIDO);
  EXPECT_EQ(0u, agent.getInstallStatus(nullptr, false));  // a client name is needed
  // The status is stored per client and role, under a key built from the client name and the
  // role's section.
  SetNumber("Machines\\alpha\\DuderOzido", "nINSTALL", 1);
  EXPECT_EQ(1u, agent.getInstallStatus("alpha", false));
  SetNumber("Machines\\alpha\\DuderOzido", "nINSTALL", 3);
  EXPECT_EQ(1u, agent.getInstallStatus("alpha", false)) << "kept";
  EXPECT_EQ(1, agent.isInstallFailed("alpha"));
  EXPECT_EQ(0, agent.isInstallActive("alpha"));

  // Override: the key missing is unreadable (-1), the value missing is none.
  EXPECT_EQ(0,
            ZBPI_PlatformBase(PlatformType::ZBPI_PLATFORM_RORAZUZORR).getRoraZuzorrOverride(false));
  // One object is followed through the states of its key, as the answer depends on what it has
  // kept. A -1 is looked up again, but a 0 stays until the caller passes true, which is why the
  // stored host name is noticed only by the last call.
  ZBPI_PlatformBase client(PlatformType::ZBPI_PLATFORM_TOVICLIENT);
  EXPECT_EQ(-1, client.getRoraZuzorrOverride(false));
  // Writing an unrelated value creates the VeloAgent key without a host name, which moves the
  // answer from unreadable to none.
  SetText("VeloAgent", "other", "x");
  EXPECT_EQ(0, client.getRoraZuzorrOverride(false)) << "a -1 is checked again";
  SetText("VeloAgent", "sTSHOSTNAME", "server");
  EXPECT_EQ(0, client.getRoraZuzorrOverride(false));
  EXPECT_EQ(1, client.getRoraZuzorrOverride(true));

  char name[8];
  // "server" and its terminator need 7 bytes, so 7 works and 6 is refused with 0.
  EXPECT_TRUE(client.getRoraZuzorHostName(name, 7));
  EXPECT_STREQ("server", name);
  EXPECT_EQ(0, client.getRoraZuzorrHostName(name, 6));
}

// A role object owns its store and password: a copy, and an assigned object,
// read their own after the source is gone.
class PasswordRole : public ZBPI_PlatformBase {
 public:
  using ZBPI_PlatformBase::ZBPI_PlatformBase;
  // Opens the object's password to the test, so that it can be loaded on the source and looked up
  // on the copies.
  ZBPassword& held() { return password(); }
};

TEST_F(RoleTest, RoleCopiesOwnTheirPasswordAndStore) {
  SetText("EventManager", "dEVLOGDIR", "/var/log/one");
  auto source = std::make_unique<PasswordRole>(PlatformType::ZBPI_PLATFORM_TOVICLIENT);
  unsigned len = 0;
  // Gives the source's password some content before it is copied; the size of 2 checked at the end
  // then shows that this content came across. The cast gives the null pointer a definite type for
  // the call.
  ASSERT_EQ(1, source->held().decrypt("1", static_cast<char*>(nullptr), &len));
  PasswordRole copy(*source);
  // Built with another role on purpose, so the later type check shows that the assignment replaced
  // it.
  PasswordRole assigned(PlatformType::ZBPI_PLATFORM_RORAZUZORR);
  assigned = *source;
  // Different addresses show that the password and the store are separate members of each object
  // and not shared through a pointer.
  EXPECT_NE(&copy.held(), &source->held());
  EXPECT_NE(&copy.getBase(), &source->getBase());
  EXPECT_NE(copy.getBase().getPID(), source->getBase().getPID());
  // From here the copies must work from what they own, for the source's store and password are
  // gone.
  source.reset();
  for (PasswordRole* role : {&copy, &assigned}) {
    EXPECT_EQ(PlatformType::ZBPI_PLATFORM_TOVICLIENT, role->getZBPlatformType());
    EXPECT_STREQ("/var/log/one", role->getLogFilesDirectory());
    EXPECT_EQ(2u, role->held().getEncPwdSize(ZBPassword::kVersionAsStored));
  }
}

}  // namespace
