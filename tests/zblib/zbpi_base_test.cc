// Role objects over a real store file: cached folder getters, platform bits
// and roles, session numbers, job-results folders and plug-in libraries.
#include "shared/zblib/zbpi_base.h"

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/hxutils/hx_library.h"
#include "platform/zbfocus/zbpi_focus.h"
#include "support/test_env.h"

namespace {

using PlatformType = ZBPI_PlatformBase::ZBPI_PlatformType;

class RoleTest : public ::testing::Test {
 protected:
  void SetUp() override { ZBPI_Focus::setProductType(ZEMBRIK_PRODUCT_TYPE_SOLMIRA); }

  // Writes through a store of its own, never through the object under test.
  void SetText(const char* section, const char* name, const std::string& text) {
    ZBPlatformInfo store;
    ASSERT_EQ(1, store.setString(section, name, text));
  }
  void SetNumber(const char* section, const char* name, uint32_t value) {
    ZBPlatformInfo store;
    ASSERT_EQ(1, store.setNumber(section, name, value));
  }
  void Delete(const char* section, const char* name) {
    ZBPlatformInfo store;
    store.deleteField(section, name);
  }

  zbtest::TestEnv env_;
};

// --- Cached folder getters ----------------------------------------------------------

struct FolderCase {
  const char* getter;
  const char* section;
  const char* name;
  ZEMBRIK_PRODUCT_TYPE product;
  std::function<const char*(ZBPI_Base&)> get;
};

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

TEST_F(RoleTest, FolderGettersReadOnceAndRetryAfterAFailure) {
  for (const FolderCase& c : kFolderCases) {
    SCOPED_TRACE(c.getter);
    ZBPI_Focus::setProductType(c.product);
    ZBPI_Base base;
    EXPECT_EQ(nullptr, c.get(base)) << "missing value";
    SetText(c.section, c.name, "/opt/first");
    const char* first = c.get(base);  // a failure is not kept: read again
    ASSERT_NE(nullptr, first);
    EXPECT_STREQ("/opt/first", first);
    SetText(c.section, c.name, "/opt/second");
    EXPECT_STREQ("/opt/first", c.get(base)) << "kept after the first success";
    ZBPI_Base fresh;
    EXPECT_STREQ("/opt/second", c.get(fresh));
    Delete(c.section, c.name);
  }
}

TEST_F(RoleTest, TempFolderNameFollowsTheProductType) {
  SetText("Base", "dSOLMIRATEMPDIR", "/var/tmp/solmira");
  SetText("Base", "dTEMP", "/var/tmp/reporting");
  ZBPI_Focus::setProductType(ZEMBRIK_PRODUCT_TYPE_REPORTING);
  EXPECT_STREQ("/var/tmp/reporting", ZBPI_Base().getSolmiraTempDirectory());
  ZBPI_Focus::setProductType(ZEMBRIK_PRODUCT_TYPE_SOLMIRA);
  EXPECT_STREQ("/var/tmp/solmira", ZBPI_Base().getSolmiraTempDirectory());
}

TEST_F(RoleTest, EmptyValueIsAnEmptyTextNotAFailure) {
  SetText("Base", "dSOLMIRAHOME", "");
  ZBPI_Base base;
  const char* home = base.getSolmiraDirectory();
  ASSERT_NE(nullptr, home);
  EXPECT_STREQ("", home);
  SetText("Base", "dSOLMIRAHOME", "/opt/solmira");
  EXPECT_STREQ("/opt/solmira", base.getSolmiraDirectory());  // empty counts as not read
}

TEST_F(RoleTest, FailedLogFolderReadCopiesTheStoresError) {
  SetNumber("EventManager", "dEVLOGDIR", 7);  // not a string: the store reports it
  ZBPlatformInfo witness(0, 0);
  std::string ignored;
  ASSERT_EQ(0, witness.getString("EventManager", "dEVLOGDIR", &ignored));
  ASSERT_FALSE(witness.getLastErrorMsg().empty());

  ZBPI_EventManager events(0, 0);
  EXPECT_EQ(nullptr, events.getLogFilesDirectory());
  EXPECT_EQ(witness.getLastErrorMsg(), events.getLastErrorMsg());
  EXPECT_EQ(witness.getLastError(), events.getLastError());

  // The folder getters of the base record nothing.
  SetNumber("Base", "dBASEHOME", 7);
  ZBPI_Base base(nullptr);
  EXPECT_EQ(nullptr, base.getHomeDirectory());
  EXPECT_EQ("", base.getLastErrorMsg());
}

TEST_F(RoleTest, BufferFormsCopyOnlyWhatFits) {
  SetText("Base", "dSOLMIRAHOME", "/opt/solmira");     // 12 characters
  SetText("Base", "dSOLMIRATEMPDIR", "/var/tmp/sol");  // 12 characters
  ZBPI_Base base;
  struct Case {
    const char* label;
    std::function<int(char*, uint32_t)> get;
    uint32_t size;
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
    std::memset(buffer, '#', sizeof(buffer));
    EXPECT_EQ(c.result, c.get(buffer, c.size));
    EXPECT_STREQ(c.text, buffer);
  }
  ZBPI_Base missing;
  Delete("Base", "dSOLMIRATEMPDIR");
  char buffer[8] = "#######";
  missing.getSolmiraTempDirectory(buffer, sizeof(buffer));
  EXPECT_STREQ("", buffer);
}

TEST_F(RoleTest, FocusSelectsTheInstance) {
  ZBPlatformInfo other(std::string("Instance002"));
  ASSERT_EQ(1, other.setString("EventManager", "dEVLOGDIR", "/var/log/two"));
  SetText("EventManager", "dEVLOGDIR", "/var/log/one");

  ZBPI_EventManager events;
  EXPECT_EQ(0, events.setFocus(nullptr));
  EXPECT_EQ(0, events.setFocus(""));
  EXPECT_STREQ("Instance001", events.getFocus());
  EXPECT_EQ(1, events.setFocus("Instance002"));
  EXPECT_STREQ("/var/log/two", events.getLogFilesDirectory());

  ZBPI_PlatformBase platform(PlatformType::ZBPI_PLATFORM_HOVARINSDK);
  EXPECT_EQ(1, platform.setFocus("Instance002"));
  EXPECT_STREQ("/var/log/two", platform.getLogFilesDirectory());
  platform.setToDefaultFocus();
  EXPECT_STREQ("Instance001", platform.getFocus());
}

// --- Platform bits and roles -------------------------------------------------------------

struct PlatformCase {
  const char* label;
  bool stored;
  uint32_t bits;
  int isTS;
  PlatformType role;  // of a default-built platform object
  int invalid;        // of that object
};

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
    EXPECT_EQ(c.isTS, ZBPI_Base().isPlatformTypeTS());
    ZBPI_PlatformBase platform;
    EXPECT_EQ(c.role, platform.getZBPlatformType());
    EXPECT_EQ(c.invalid, platform.invalidZBPlatform());
    // An invalid PID type is no type: the machine's role is taken.
    EXPECT_EQ(c.role, ZBPI_PlatformBase(uint32_t{32}).getZBPlatformType());
  }
}

TEST_F(RoleTest, RequestedRoleAgainstTheMachine) {
  SetNumber("Base", "nPLATTYPE", 4);
  ZBPI_PlatformBase agent(PlatformType::ZBPI_PLATFORM_DUDEROZIDO);
  EXPECT_EQ(1, agent.invalidZBPlatform());
  EXPECT_EQ(kZbpiErrPlatformType, agent.getLastError());
  ZBPI_PlatformBase client(uint32_t{4});
  EXPECT_EQ(PlatformType::ZBPI_PLATFORM_TOVICLIENT, client.getZBPlatformType());
  EXPECT_EQ(0, client.invalidZBPlatform());
  EXPECT_EQ(PlatformType::ZBPI_PLATFORM_256, ZBPI_PlatformBase::convertPIDToEnumPlatformType(256));
  EXPECT_EQ(PlatformType::ZBPI_PLATFORM_NONE, ZBPI_PlatformBase::convertPIDToEnumPlatformType(3));

  // Bits are kept once known.
  ZBPI_Base base;
  EXPECT_EQ(0, base.isPlatformTypeTS());
  SetNumber("Base", "nPLATTYPE", 1);
  EXPECT_EQ(0, base.isPlatformTypeTS());
  EXPECT_EQ(1, ZBPI_Base().isPlatformTypeTS());
}

TEST_F(RoleTest, CopyOfAPlatformObjectStandsAlone) {
  SetText("EventManager", "dEVLOGDIR", "/var/log/one");
  auto source = std::make_unique<ZBPI_PlatformBase>(PlatformType::ZBPI_PLATFORM_TOVICLIENT);
  ZBPI_PlatformBase copy(*source);
  EXPECT_EQ(1, copy.setFocus("Instance002"));
  EXPECT_STREQ("Instance001", source->getFocus());
  copy.setToDefaultFocus();
  source.reset();
  EXPECT_STREQ("/var/log/one", copy.getLogFilesDirectory());
  EXPECT_EQ(PlatformType::ZBPI_PLATFORM_TOVICLIENT, copy.getZBPlatformType());
}

TEST_F(RoleTest, ServerHostNameFollowsTheRequestedRoleAndIsKept) {
  SetNumber("Base", "nPLATTYPE", 1 | 2 | 4);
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
  Delete("VeloAgent", "sTSHOSTNAME");
  Delete("RoraZuzor", "sTSHOSTNAME");
  EXPECT_EQ(nullptr, client.getRoraZuzorrHostName());
  SetText("RoraZuzor", "sTSHOSTNAME", "fallback");
  ASSERT_NE(nullptr, client.getRoraZuzorrHostName());
  SetText("RoraZuzor", "sTSHOSTNAME", "changed");
  EXPECT_STREQ("fallback", client.getRoraZuzorrHostName());
}

// --- Job-results folder -------------------------------------------------------------------

TEST_F(RoleTest, JobResultsFolderOfAClient) {
  SetNumber("Base", "nPLATTYPE", 2);
  EXPECT_EQ(nullptr, ZBPI_ToviClient().getJobResultsDirectory("alpha"));
  {
    ZBPI_ToviClient notClient;
    EXPECT_EQ(nullptr, notClient.getJobResultsDirectory("alpha"));
    EXPECT_EQ(kZbpiErrPlatformType, notClient.getLastError());
  }

  SetNumber("Base", "nPLATTYPE", 4);
  SetText("Machines\\alpha", "dJOBRESULTSDIR", "/jr/alpha");
  SetText("Machines\\beta", "dJOBRESULTSDIR", "/jr/beta");
  SetText("Machines\\widest", "dJOBRESULTSDIR", std::string(1024, 'w'));
  SetText("Machines\\long", "dJOBRESULTSDIR", std::string(1025, 'l'));
  ZBPI_ToviClient client;
  EXPECT_STREQ("/jr/alpha", client.getJobResultsDirectory("alpha"));
  EXPECT_STREQ("/jr/beta", client.getJobResultsDirectory("beta"));  // read at every call
  EXPECT_EQ(std::string(1024, 'w'), client.getJobResultsDirectory("widest"));
  EXPECT_EQ(nullptr, client.getJobResultsDirectory("long"));  // over 1024 characters
  EXPECT_EQ(nullptr, client.getJobResultsDirectory("gamma"));
  EXPECT_EQ(nullptr, client.getJobResultsDirectory(nullptr));
  EXPECT_EQ(kZbpiErrNullArgument, client.getLastError());
}

// --- Session ---------------------------------------------------------------------------------

TEST_F(RoleTest, PreferredIPFamily) {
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
      SetNumber("Session", "nPreferredIPFamily", c.value);
    else
      Delete("Session", "nPreferredIPFamily");
    EXPECT_EQ(c.family, ZBPI_Session().GetPreferredIPFamily());
  }
}

TEST_F(RoleTest, FdsetSizeByName) {
  const std::string longName(2000, 'n');
  SetNumber("Session", "backup_FDSETSZ", 4096);
  SetNumber("Session", "default_FDSETSZ", 2048);
  SetNumber("Session", longName.substr(0, 1023).c_str(), 512);  // the formed name, cut
  ZBPI_Session session(0, 0);
  EXPECT_EQ(4096, session.getFdsetSize("backup"));
  EXPECT_EQ(2048, session.getFdsetSize());
  EXPECT_EQ(2048, session.getFdsetSize(nullptr));
  EXPECT_EQ(0, session.getFdsetSize("restore"));
  EXPECT_EQ(512, session.getFdsetSize(longName.c_str()));
  EXPECT_EQ(0u, session.getLastError());
}

// --- Plug-in libraries ------------------------------------------------------------------------

const std::string kParvendiPath =
    std::string(TEST_BINARY_DIR) + "/fixtures/parvendi/libParvendi_C.so";

TEST_F(RoleTest, LibraryEntryByName) {
  SetText("Library", "sLNFIXTURE", "zbfixture.dll");  // the library folder's libzbfixture.so
  SetText("Library", "sLPANSWER", "zbfixture_answer");
  ZBPI_Library::EntryPoint entry = nullptr;
  {
    ZBPI_Library library("sLNFIXTURE", "sLPANSWER");
    CHxLibrary* module = library.loadLibrary();
    ASSERT_NE(nullptr, module);
    EXPECT_EQ(module, library.loadLibrary());
    entry = library.getEntryPoint();
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(entry, library.getEntryPoint());
    EXPECT_EQ(0u, library.getLastError());
  }
  EXPECT_EQ(42, entry());  // still loaded after the object went
}

TEST_F(RoleTest, LibraryFailures) {
  SetText("Library", "sLNPARVENDI", kParvendiPath);
  SetText("Library", "sLNMISSING", "/nonexistent/libnothing.so");
  SetText("Library", "sLPFORMAT", "EvGetLocTextFormat");
  SetText("Library", "sLPBAD", "no_such_entry");
  struct Case {
    const char* label;
    const char* libraryKey;
    const char* entryKey;
    bool loads;
    bool entry;
    uint32_t error;
    std::string text;
  } cases[] = {
      {"full path", "sLNPARVENDI", "sLPFORMAT", true, true, 0, ""},
      {"entry not in library", "sLNPARVENDI", "sLPBAD", true, false, kZbpiErrLibrary,
       "Failed to get proc address of no_such_entry in library " + kParvendiPath},
      {"entry name missing", "sLNPARVENDI", "sLPNONE", true, false, UINT32_MAX,
       "Failed to get entry name for "},
      {"no entry key", "sLNPARVENDI", nullptr, true, false, UINT32_MAX,
       "Failed to get entry name for "},
      {"library does not load", "sLNMISSING", "sLPFORMAT", false, false, UINT32_MAX,
       "Failed to get entry name for "},
      {"library path missing", "sLNNONE", "sLPFORMAT", false, false, UINT32_MAX,
       "Failed to get entry name for "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ZBPI_Library library(c.libraryKey, c.entryKey);
    EXPECT_EQ(c.entry, library.getEntryPoint() != nullptr);
    EXPECT_EQ(c.error, library.getLastError());
    EXPECT_EQ(c.text, library.getLastErrorMsg());
    EXPECT_EQ(c.loads, library.loadLibrary() != nullptr);
  }

  ZBPI_Library unloadable("sLNMISSING", "sLPFORMAT");
  EXPECT_EQ(nullptr, unloadable.loadLibrary());
  EXPECT_EQ(kZbpiErrLibrary, unloadable.getLastError());
  ZBPI_Library noKey(nullptr, "sLPFORMAT");
  EXPECT_EQ(nullptr, noKey.loadLibrary());
  EXPECT_EQ(kZbpiErrEmptyKey, noKey.getLastError());
}

}  // namespace

namespace {

// --- Event-manager values -------------------------------------------------------------------

TEST_F(RoleTest, EventManagerNumbersHoldTheirLimits) {
  struct Case {
    const char* name;
    bool stored;
    uint32_t value;
    uint32_t expected;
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
    EXPECT_EQ(c.expected, (events.*c.get)());
  }
  ZBPI_EventManager events;
  EXPECT_EQ(45u, events.setSocketTimeout(45));
  EXPECT_EQ(45u, events.getSocketTimeout());
  EXPECT_EQ(60u, events.setInactivitySocketTimeout(60));
  EXPECT_EQ(60u, events.getInactivitySocketTimeout());

  EXPECT_FALSE(events.getCreateAlertsLog());
  SetNumber("EventManager", "CreateAlertsLog", 0);
  EXPECT_TRUE(events.getCreateAlertsLog()) << "present is enough";
  int redirect = -5;
  EXPECT_FALSE(events.getRedirectEventsToLog(redirect));
  EXPECT_EQ(-5, redirect);
  EXPECT_TRUE(events.setRedirectEventsToLog(1));
  EXPECT_TRUE(events.getRedirectEventsToLog(redirect));
  EXPECT_EQ(1, redirect);
}

TEST_F(RoleTest, LocaleSetReadsBackWhatWasWritten) {
  ZBPI_EventManager events;
  std::set<std::string> locales;
  EXPECT_FALSE(events.getParvendialesToRedirect(locales));

  ASSERT_TRUE(events.setParvendialesToRedirect({"de", "fr"}));
  ZBPlatformInfo store;
  char raw[16];
  int size = sizeof(raw);
  ASSERT_EQ(1, store.getMultiString("EventManager", "sParvendialesToRedirect", raw, &size));
  EXPECT_EQ(std::string("de\0fr\0\0", 7), std::string(raw, 7));
  ASSERT_TRUE(events.getParvendialesToRedirect(locales));
  EXPECT_EQ((std::set<std::string>{"de", "fr"}), locales);  // no empty locale

  ASSERT_TRUE(events.setParvendialesToRedirect({}));
  locales.clear();
  ASSERT_TRUE(events.getParvendialesToRedirect(locales));
  EXPECT_TRUE(locales.empty());

  // 1024 bytes with the closing zeros fit; one more does not and writes nothing.
  const std::set<std::string> fits{std::string(1022, 'a')};
  ASSERT_TRUE(events.setParvendialesToRedirect(fits));
  EXPECT_FALSE(events.setParvendialesToRedirect({std::string(1023, 'b')}));
  EXPECT_EQ(122u, events.getLastError());
  EXPECT_FALSE(events.setParvendialesToRedirect({std::string(600, 'c'), std::string(600, 'd')}));
  locales.clear();
  ASSERT_TRUE(events.getParvendialesToRedirect(locales));
  EXPECT_EQ(fits, locales);
}

// --- Base values --------------------------------------------------------------------------

TEST_F(RoleTest, VersionNumberIsBoundedAndSaturates) {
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
  EXPECT_STREQ("/opt/solmira\\PF", base.getPassPhraseDirectory());
  char buffer[16];
  EXPECT_EQ(1, base.getPassPhraseDirectory(buffer, 16));
  EXPECT_EQ(0, base.getPassPhraseDirectory(buffer, 15));
  EXPECT_STREQ("", buffer);
  EXPECT_EQ(nullptr, ZBPI_Base().getVersion());

  EXPECT_EQ(200u, base.getArchiveTimeoutMinutes());
  EXPECT_EQ(10u, base.getMaxCountSessionPoolToAppMan());
  EXPECT_EQ(10u, base.getMaxCountSessionPoolToJM());
  EXPECT_TRUE(base.setArchiveTimeoutMinutes(15));
  EXPECT_EQ(15u, base.getArchiveTimeoutMinutes());
  EXPECT_EQ(0u, base.getLastError());
}

TEST_F(RoleTest, PlatformTestsByMask) {
  struct Case {
    uint32_t bits;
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
  EXPECT_EQ(0u, ZBPI_PlatformBase::validatePIDPlatformType(32));
  EXPECT_EQ(256u, ZBPI_PlatformBase::validatePIDPlatformType(256));
  EXPECT_STREQ("UnKnown", ZBPI_PlatformBase::getPlatformTypeName(8u));
  EXPECT_STREQ("VeloAgent",
               ZBPI_PlatformBase::getPlatformTypeName(PlatformType::ZBPI_PLATFORM_TOVICLIENT));
  EXPECT_STREQ("Rorazuzorr", ZBPI_PlatformBase(uint32_t{1}).getPlatformTypeName());
}

// --- Platform-role values ----------------------------------------------------------------

TEST_F(RoleTest, RoleHomeInstallStatusAndOverride) {
  SetNumber("Base", "nPLATTYPE", 1 | 2 | 4);
  SetText("DuderOzido", "dHOME", "/ma");
  SetText("RoraZuzor", "dHOME", "/ts");
  EXPECT_STREQ("/ma", ZBPI_PlatformBase(PlatformType::ZBPI_PLATFORM_DUDEROZIDO).getHomeDirectory());
  EXPECT_STREQ("/ts",
               ZBPI_PlatformBase(PlatformType::ZBPI_PLATFORM_TOVINETCHILD).getHomeDirectory());
  EXPECT_EQ(nullptr, ZBPI_PlatformBase(PlatformType::ZBPI_PLATFORM_HOVARINSDK).getHomeDirectory());

  ZBPI_PlatformBase agent(PlatformType::ZBPI_PLATFORM_DUDEROZIDO);
  EXPECT_EQ(0u, agent.getInstallStatus(nullptr, false));  // a client name is needed
  SetNumber("Machines\\alpha\\DuderOzido", "nINSTALL", 1);
  EXPECT_EQ(1u, agent.getInstallStatus("alpha", false));
  SetNumber("Machines\\alpha\\DuderOzido", "nINSTALL", 3);
  EXPECT_EQ(1u, agent.getInstallStatus("alpha", false)) << "kept";
  EXPECT_EQ(1, agent.isInstallFailed("alpha"));
  EXPECT_EQ(0, agent.isInstallActive("alpha"));

  // Override: the key missing is unreadable (-1), the value missing is none.
  EXPECT_EQ(0,
            ZBPI_PlatformBase(PlatformType::ZBPI_PLATFORM_RORAZUZORR).getRoraZuzorrOverride(false));
  ZBPI_PlatformBase client(PlatformType::ZBPI_PLATFORM_TOVICLIENT);
  EXPECT_EQ(-1, client.getRoraZuzorrOverride(false));
  SetText("VeloAgent", "other", "x");
  EXPECT_EQ(0, client.getRoraZuzorrOverride(false)) << "a -1 is checked again";
  SetText("VeloAgent", "sTSHOSTNAME", "server");
  EXPECT_EQ(0, client.getRoraZuzorrOverride(false));
  EXPECT_EQ(1, client.getRoraZuzorrOverride(true));

  char name[8];
  EXPECT_TRUE(client.getRoraZuzorHostName(name, 7));
  EXPECT_STREQ("server", name);
  EXPECT_EQ(0, client.getRoraZuzorrHostName(name, 6));
}

// A role object owns its store and password: a copy, and an assigned object,
// read their own after the source is gone.
class PasswordRole : public ZBPI_PlatformBase {
 public:
  using ZBPI_PlatformBase::ZBPI_PlatformBase;
  ZBPassword& held() { return password(); }
};

TEST_F(RoleTest, RoleCopiesOwnTheirPasswordAndStore) {
  SetText("EventManager", "dEVLOGDIR", "/var/log/one");
  auto source = std::make_unique<PasswordRole>(PlatformType::ZBPI_PLATFORM_TOVICLIENT);
  unsigned len = 0;
  ASSERT_EQ(1, source->held().decrypt("1", static_cast<char*>(nullptr), &len));
  PasswordRole copy(*source);
  PasswordRole assigned(PlatformType::ZBPI_PLATFORM_RORAZUZORR);
  assigned = *source;
  EXPECT_NE(&copy.held(), &source->held());
  EXPECT_NE(&copy.getBase(), &source->getBase());
  EXPECT_NE(copy.getBase().getPID(), source->getBase().getPID());
  source.reset();
  for (PasswordRole* role : {&copy, &assigned}) {
    EXPECT_EQ(PlatformType::ZBPI_PLATFORM_TOVICLIENT, role->getZBPlatformType());
    EXPECT_STREQ("/var/log/one", role->getLogFilesDirectory());
    EXPECT_EQ(2u, role->held().getEncPwdSize(ZBPassword::kVersionAsStored));
  }
}

}  // namespace
