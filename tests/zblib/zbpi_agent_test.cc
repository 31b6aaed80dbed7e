// Application agents over a real store: the agent table whole (type and AM
// id both ways, sections, display names with and without the message
// library), the agent classes, the install status per client, and refused
// client names.
#include "shared/zblib/zbpi_agent.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/zbfocus/zbpi_focus.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbpi_agent_values.h"
#include "support/store_dump.h"
#include "support/store_test.h"
#include "support/test_env.h"

namespace {

using AgentType = ZBPI_ApplicationAgentBase::ZBPI_ApplicationAgentType;

// The agent table as the product defines it: type, AM id (0 none), section
// (null none), message id of the display name (0 none).
struct Kind {
  // The rows run from 1 to 117 without a gap, and the mapping test takes 0 and 118 as the first
  // values outside. A new type therefore needs its row here and a new upper bound there.
  uint32_t type;
  // Not the same number as the type, and sometimes crossed: type 14 has AM id 15 and type 15 has
  // AM id 14. Apart from 0, no AM id may appear in two rows, since the mapping test expects each
  // one to lead back to a single type.
  uint32_t amId;
  // Types may share a section: 4, 22, 82 and 94 all use MSSQLAgent, so they read the same stored
  // values. A null section makes the agent answer status 0 and null for the version and home
  // folder.
  const char* section;
  // Rows with 0 are expected to have an empty name whether or not the library can be loaded.
  // Several types can share one message, as 14 and 5 do.
  uint32_t messageId;
};
const Kind kKinds[] = {
    {1, 1, "FileSystemAgent", 0x14000025},
    {2, 7, "LotusNotesDOCAgent", 0x1400002b},
    {3, 6, "LotusNotesDBAgent", 0x1400002a},
    {4, 4, "MSSQLAgent", 0x14000028},
    {5, 9, "MSExchangeDBAgent", 0x1400002d},
    {6, 8, "MSExchangeMBAgent", 0x1400002c},
    {7, 3, "InformixAgent", 0x14000027},
    {8, 2, "OracleAgent", 0x14000026},
    {9, 5, "SybaseAgent", 0x14000029},
    {10, 10, nullptr, 0x1400002e},
    {11, 11, "FileSystemAgent", 0x1400007b},
    {12, 12, nullptr, 0x14000031},
    {13, 13, "NAS", 0x14000033},
    {14, 15, "MSExchangeDBAgent", 0x1400002d},
    {15, 14, "MSExchangeMBAgent", 0x1400002c},
    {16, 19, "FileSystemAgent", 0x14000034},
    {17, 20, "FileSystemAgent", 0x14000034},
    {18, 17, "FileSystemAgent", 0x14000035},
    {19, 18, "FileSystemAgent", 0x14000035},
    {20, 22, "OracleAgent", 0x14000026},
    {21, 23, "OracleAgent", 0x14000026},
    {22, 16, "MSSQLAgent", 0x14000028},
    {23, 0, nullptr, 0},
    {24, 29, "FileSystemAgent", 0x1400007a},
    {25, 25, "ProxyHost", 0x14000038},
    {26, 27, "QuorvelMSExchangeDBAgent", 0x1400003c},
    {27, 26, "QuorvelMSExchangeMBAgent", 0x1400003b},
    {28, 31, "QuorvelMSExchangeDBAgent", 0x1400003c},
    {29, 30, "QuorvelMSExchangeMBAgent", 0x1400003b},
    {30, 28, "QuorvelFileSystemAgent", 0x1400003a},
    {31, 32, "MSSharePoint", 0x14000037},
    {32, 24, "SANVolBackup", 0x14000039},
    {33, 33, "FileSystemAgent", 0x1400007b},
    {34, 34, "FileSystemAgent", 0x1400007b},
    {35, 35, "MSExchangePFAgent", 0x1400003e},
    {36, 21, "FileSystemAgent", 0x1400007c},
    {37, 36, "FileSystemAgent", 0x1400003d},
    {38, 1004, "NDMP_API", 0x1400003f},
    {39, 41, "Active Directory", 0x14000040},
    {40, 40, "ProxyHost", 0x14000041},
    {41, 1005, "CopyManager", 0x14000042},
    {42, 1006, "Brisview Agent", 0},
    {43, 42, "FileSystemAgent", 0x1400007b},
    {44, 43, "FileSystemAgent", 0x1400007b},
    {45, 44, "MSExchangeWebFolderAgent", 0x14000064},
    {46, 45, "MSExchangeDMAgent", 0x14000046},
    {47, 46, "MSSharepointDocAgent", 0x14000047},
    {48, 47, "ReplicationVAAgent", 0x14000048},
    {49, 49, "iMAN_VA_Agent", 0x14000049},
    {50, 48, nullptr, 0x1400004b},
    {51, 51, "LotusNotesDBAgent", 0x1400002a},
    {52, 1007, "HotspotSnapshotAgent", 0x1400004a},
    {53, 52, "LotusNotesDOCAgent", 0x1400002b},
    {54, 1009, "NDMP_API", 0x1400004c},
    {55, 1012, nullptr, 0x1400004d},
    {56, 53, "MSExchangeDBAgent", 0x1400004e},
    {57, 54, "MSExchangeMBAgent", 0x1400004f},
    {58, 55, "MSExchangeWebFolderAgent", 0x14000064},
    {59, 56, "MSExchangeDMAgent", 0x14000051},
    {60, 57, "MSExchangeDMAgent", 0x14000052},
    {61, 61, "SAP", 0x14000053},
    {62, 59, "LotusNotesDBAgent", 0x1400002a},
    {63, 60, "LotusNotesDOCAgent", 0x1400002b},
    {64, 58, "WinFSDataMigrator", 0x14000059},
    {65, 1008, "LumarEnabler", 0x14000054},
    {66, 1010, "Centerra", 0x14000055},
    {67, 62, "Db2Agent", 0x14000056},
    {68, 37, "Db2Agent", 0x14000057},
    {69, 1011, "Centerra", 0x14000058},
    {70, 50, "ReplicationVAAgent", 0x14000048},
    {71, 63, "FileSystemAgent", 0x1400005c},
    {72, 64, "FileSystemAgent", 0x1400005b},
    {73, 65, "ImageLevel", 0x1400005a},
    {74, 1016, "ContentIndexing", 0x1400005d},
    {75, 1017, "AmbrelEnabler", 0x1400005e},
    {76, 66, "UnixFsDataMigrator", 0x1400005f},
    {77, 1019, nullptr, 0x14000063},
    {78, 1020, nullptr, 0x14000060},
    {79, 67, "ExchangeArchiver", 0x14000065},
    {80, 68, "ExchangeArchiver", 0x14000066},
    {81, 69, "MSSharePoint", 0x14000067},
    {82, 70, "MSSQLAgent", 0x14000028},
    {83, 71, "GWDBAgent", 0x14000069},
    {84, 72, "Vantrel", 0x1400006a},
    {85, 73, "NTAP DataMigrator", 0x1400006b},
    {86, 74, "FileSystemAgent", 0x1400006c},
    {87, 75, "UnixImageVA", 0x1400006d},
    {88, 76, "Proxy Host Image Level", 0x1400006e},
    {89, 1029, "Snap Vault", 0x1400006f},
    {90, 1031, "ONTAP Snap Vault", 0x14000070},
    {91, 79, "SAP For MAX DB", 0x14000071},
    {92, 1040, nullptr, 0x14000072},
    {93, 1033, nullptr, 0x14000073},
    {94, 81, "MSSQLAgent", 0x14000074},
    {95, 82, "Exchange Public Folder Data Migrator", 0x14000075},
    {96, 83, "Netware File System Data Migrator", 0x14000076},
    {97, 84, "File Replication", 0x14000077},
    {98, 85, "Data Classification", 0x14000078},
    {99, 86, "NetwareFSAgent", 0x14000079},
    {100, 87, nullptr, 0x1400006e},
    {101, 1061, "HotspotSnapshotAgent", 0x1400007d},
    {102, 77, nullptr, 0x1400002a},
    {103, 1045, "Base", 0},
    {104, 1046, "CopyManager", 0},
    {105, 1047, "HotspotSnapshotAgent", 0},
    {106, 1048, "NAS", 0},
    {107, 1049, "WA", 0},
    {108, 1050, "JavaGUI", 0},
    {109, 1051, "HvarGUI", 0},
    {110, 1066, "FilerSnapshot", 0x14000084},
    {111, 1076, nullptr, 0x14000061},
    {112, 1077, nullptr, 0x14000062},
    {113, 0, "MSSharepointSRMAgent", 0},
    {114, 105, "PrimaryCIForExchange", 0x1400008a},
    {115, 0, "LotusNotesDMAgent", 0},
    {116, 0, "SharePointDM", 0},
    {117, 0, nullptr, 0},
};

// AM ids without a type of their own that still have a display name.
struct AmName {
  // Looked up through the overload of getAATName that takes a plain number. Some of these ids do
  // lead to a type that has another AM id in the table: 78 gives type 47, whose own id is 46.
  uint32_t amId;
  uint32_t messageId;
};
// Checked only where the message library is loaded, because without it the ids could not be told
// apart by their names.
const AmName kAmNames[] = {
    {78, 0x14000047},   {88, 0x14000033},   {89, 0x1400007e},   {90, 0x1400007f},
    {91, 0x14000080},   {93, 0x14000085},   {103, 0x14000088},  {104, 0x14000089},
    {105, 0x1400008a},  {106, 0x1400008b},  {107, 0x1400008c},  {120, 0x1400008d},
    {121, 0x1400009b},  {122, 0x1400009c},  {124, 0x140000a2},  {125, 0x140000a3},
    {126, 0x140000a4},  {127, 0x140000a5},  {131, 0x140000a2},  {600, 0x1400008e},
    {601, 0x1400008f},  {602, 0x14000090},  {604, 0x14000092},  {605, 0x14000093},
    {606, 0x14000094},  {607, 0x14000095},  {650, 0x14000096},  {652, 0x14000098},
    {1000, 0x1400004d}, {1013, 0x14000054}, {1064, 0x14000082}, {1065, 0x14000083},
    {1078, 0x14000099}, {1082, 0x1400009a}, {1086, 0x140000a7}, {1087, 0x140000a7},
    {1089, 0x140000a6}, {1102, 0x1400009f}, {1103, 0x140000a0}, {1104, 0x1400009d},
    {1106, 0x140000a1}, {1107, 0x1400009e}, {1125, 0x140000a8}, {1139, 0x140000a9},
};

// Gives the text the fixture library is expected to return: 0x14000025 becomes "Agent 0x14000025".
// The format must stay in step with the library's own. The result is 16 characters, well inside
// the buffer.
std::string FixtureName(uint32_t messageId) {
  char text[32];
  std::snprintf(text, sizeof(text), "Agent 0x%08x", messageId);
  return text;
}

// Base of the tests here, including the typed copy tests. It fixes the product type and the client
// role before a test body builds its first agent.
class AgentTest : public zbtest::StoreTest {
 protected:
  void SetUp() override {
    ZBPI_Focus::setProductType(ZEMBRIK_PRODUCT_TYPE_SOLMIRA);
    // The class test expects this same 4 back from getClassPIDPlatformType, so changing the number
    // here means changing it there too.
    SetNumber("Base", "nPLATTYPE", 4);  // a client
  }
  // Client "c1" and section "MSSQLAgent" give "Machines\c1\MSSQLAgent", where the install status
  // is stored. It is static so that the typed tests can call it through the class name. The parts
  // are joined unchecked, so pass plain names.
  static std::string Machine(const char* client, const char* section) {
    return std::string("Machines\\") + client + "\\" + section;
  }
};

// --- The table ----------------------------------------------------------------------

TEST_F(AgentTest, TypesAndAmIdsMapBothWays) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE("type " + std::to_string(k.type));
    EXPECT_EQ(k.amId, ZBPI_ApplicationAgentBase::convertEnumToAMAAT(AgentType{k.type}));
    // 0 is the AM id of several types and means none; 105 names type 114
    // without mapping back to it.
    const uint32_t back = k.amId == 0 || k.amId == 105 ? 0 : k.type;
    EXPECT_EQ(back, ZBPI_ApplicationAgentBase::convertAMToEnumAAT(k.amId));
  }
  // The way from AM id to type is many to one. Ids such as 78 or 1013 lead to a type whose own row
  // holds a different id, so converting the result back does not return the id you began with. Ids
  // with no type, such as 38 and 999999, give 0.
  struct {
    uint32_t amId;
    uint32_t type;
  } const aliases[] = {{78, 47}, {88, 13}, {89, 116}, {90, 115}, {1000, 55}, {1013, 65},
                       {0, 0},   {38, 0},  {1001, 0}, {105, 0},  {999999, 0}};
  for (const auto& a : aliases) {
    EXPECT_EQ(a.type, ZBPI_ApplicationAgentBase::convertAMToEnumAAT(a.amId)) << a.amId;
  }
  // Values just below and just above the table, and the largest 32-bit one, which would catch a
  // lookup that indexes without a bounds check.
  for (uint32_t outside : {0u, 118u, 0xffffffffu})
    EXPECT_EQ(0u, ZBPI_ApplicationAgentBase::convertEnumToAMAAT(AgentType{outside}));
}

// Each type reads its install status under the client's copy of its section,
// and its home folder from the section itself.
TEST_F(AgentTest, EveryTypeReadsItsOwnSection) {
  // The store fills up as the loop runs, so by the time a type without a section is reached, other
  // sections already hold status 1 for c1. Its 0 then shows that it reads none of them, not that
  // the store is empty.
  for (const Kind& k : kKinds) {
    SCOPED_TRACE("type " + std::to_string(k.type));
    if (k.section != nullptr) {
      // Types that share a section write the same value again, so the order of the rows does not
      // matter.
      SetNumber(Machine("c1", k.section), "nINSTALL", 1);
      SetText(k.section, "dHOME", std::string("home:") + k.section);
    }
    // A new agent for each row, because an agent keeps what it has read.
    ZBPI_ApplicationAgentBase agent{AgentType{k.type}};
    EXPECT_EQ(k.type, agent.getClassEnumAAT());
    EXPECT_EQ(k.amId, agent.getClassAMAAT());
    if (k.section == nullptr) {
      // The second argument asks for a fresh read instead of a kept status.
      EXPECT_EQ(0u, agent.getAgentInstallStatus("c1", true));
      EXPECT_EQ(nullptr, agent.getAgentDirectory("c1"));
      EXPECT_EQ(nullptr, agent.getAgentVersion("c1"));
      continue;
    }
    EXPECT_EQ(1u, agent.getAgentInstallStatus("c1", true));
    const char* home = agent.getAgentDirectory("c1");
    // Stops the test on null, because the next line compares the pointer as a string and must not
    // be given a null one.
    ASSERT_NE(nullptr, home);
    // The text carries the section's name, so reading a wrong section shows up as a mismatch. The
    // client name passed in plays no part in where the folder is stored.
    EXPECT_EQ(std::string("home:") + k.section, home);
  }
  // An AM id the table does not know gives an agent without a section.
  ZBPI_ApplicationAgentBase unknown(uint32_t{1001});
  // The uint32_t in the construction above selects the constructor for AM ids, while AgentType
  // selects the one for types. 1001 converts to type 0, the same answer as in the alias list.
  EXPECT_EQ(0u, unknown.getClassEnumAAT());
  EXPECT_EQ(0u, unknown.getAgentInstallStatus("c1", true));
}

// --- Display names --------------------------------------------------------------------

const std::string kFixtureDir = std::string(TEST_BINARY_DIR) + "/fixtures/parvendi";

TEST_F(AgentTest, NamesWithoutTheMessageLibrary) {
  // In a rerun process the library can be loaded, and the failure text expected below would not
  // appear.
  if (zbtest::IsRerun()) GTEST_SKIP() << "the library is on the search path";
  ZBPI_ApplicationAgentBase agent;
  for (const Kind& k : kKinds) {
    SCOPED_TRACE("type " + std::to_string(k.type));
    // A type with no message id gives an empty name instead of the load failure, so the two cases
    // stay distinct for a caller.
    const std::string expected = k.messageId == 0 ? "" : "Failed to load Parvendi_c.dll";
    EXPECT_EQ(expected, agent.getAATName(AgentType{k.type}));
  }
  // This name comes back even though the library cannot be loaded, so it does not depend on a
  // message.
  EXPECT_STREQ("Desktop Search Server", agent.getAATName(uint32_t{1070}));
  // AM id 1006 and type 42 are the same row of the table, asked for through the two overloads.
  // Both must give the empty name, not the failure text.
  EXPECT_STREQ("", agent.getAATName(uint32_t{1006}));
  EXPECT_STREQ("", agent.getAATName(AgentType{42}));
}

// Runs in a child started with the fixture's folder on LD_LIBRARY_PATH, so that
// the library is found by its plain name. The fixture names each message id
// after itself, which shows the message id of every row.
TEST_F(AgentTest, NamesThroughTheMessageLibrary) {
  // The test runs twice: the parent takes this branch and only starts the child, and the child
  // skips it and does the real checks. The search path has to be set before the process starts,
  // which is why a second process is needed.
  if (!zbtest::IsRerun()) {
    // Checked in the parent so that an unbuilt fixture is reported as such, and not as a long list
    // of wrong names from the child.
    ASSERT_TRUE(std::filesystem::exists(kFixtureDir + "/libParvendi_C.so"));
    EXPECT_EQ(0, zbtest::RerunCurrentTest({zbtest::LibraryPathFirst(kFixtureDir)}))
        << "the child's checks failed (see its output above)";
    // The parent must stop here: its own search path lacks the fixture's folder, so the lookups
    // below would fail in it.
    return;
  }
  ZBPI_MSSqlAgent agent;
  // Without an argument the agent names its own type. This class is type 4, whose row holds
  // message 0x14000028.
  EXPECT_EQ(FixtureName(0x14000028), agent.getAATName());
  for (const Kind& k : kKinds) {
    SCOPED_TRACE("type " + std::to_string(k.type));
    const std::string expected = k.messageId == 0 ? "" : FixtureName(k.messageId);
    EXPECT_EQ(expected, agent.getAATName(AgentType{k.type}));
  }
  for (const AmName& n : kAmNames) {
    // amId is a uint32_t, so this calls the AM id overload; the loop above goes through the type
    // overload.
    EXPECT_EQ(FixtureName(n.messageId), agent.getAATName(n.amId)) << "AM id " << n.amId;
  }
  // The same fixed text as without the library, so loading it does not change this name.
  EXPECT_STREQ("Desktop Search Server", agent.getAATName(uint32_t{1070}));
  EXPECT_STREQ("", agent.getAATName(uint32_t{1006}));
  EXPECT_STREQ("", agent.getAATName(uint32_t{0}));
}

// --- The agent classes --------------------------------------------------------------

// What an agent object of a class answers about itself.
struct Identity {
  // The members are plain numbers, so the answers stay valid after the agent they came from is
  // gone.
  uint32_t type;
  uint32_t amId;
  // Filled from getClassPIDPlatformType, and expected to equal the platform type that SetUp
  // stores.
  uint32_t role;
};

// One row of the class test. The concrete class is hidden inside make, which lets unrelated agent
// classes share one array.
struct ClassCase {
  const char* name;
  uint32_t type;
  uint32_t amId;
  // Builds an agent, asks it and destroys it within the one call. A null argument is allowed and
  // selects the default constructor.
  std::function<Identity(EvDebug*)> make;
};

// Builds the object by its own class (the agent classes have no virtual
// destructor: they are never held through a base pointer).
template <typename T>
ClassCase Class(const char* name, uint32_t type, uint32_t amId) {
  // Both constructors must lead to the same identity, so the caller runs this once with null and
  // once with a log. The agent is const, which also requires the three getters to be const
  // members.
  return {name, type, amId, [](EvDebug* debug) {
            const T agent = debug != nullptr ? T(debug) : T();
            return Identity{agent.getClassEnumAAT(), agent.getClassAMAAT(),
                            agent.getClassPIDPlatformType()};
          }};
}

// Guards the type that each class passes to its base: a class built with a neighbour's number
// would read that neighbour's section. The expected pairs match the rows of kKinds; for instance
// QuorvelEXDB is type 26 with AM id 27.
TEST_F(AgentTest, EachClassFixesItsType) {
  const ClassCase cases[] = {
      Class<ZBPI_Win2KFileSystemAgent>("Win2KFileSystem", 1, 1),
      Class<ZBPI_FileSystemAgent>("FileSystem", 1, 1),
      Class<ZBPI_LotusNotesDOCAgent>("LotusNotesDOC", 2, 7),
      Class<ZBPI_LotusNotesDBAgent>("LotusNotesDB", 3, 6),
      Class<ZBPI_MSSqlAgent>("MSSql", 4, 4),
      Class<ZBPI_MSExchangeDBAgent>("MSExchangeDB", 5, 9),
      Class<ZBPI_MSExchangeMBAgent>("MSExchangeMB", 6, 8),
      Class<ZBPI_NDSAgent>("NDS", 10, 10),
      Class<ZBPI_NASAgent>("NAS", 13, 13),
      Class<ZBPI_ProxyHostAgent>("ProxyHost", 25, 25),
      Class<ZBPI_QuorvelEXDBAgent>("QuorvelEXDB", 26, 27),
      Class<ZBPI_QuorvelEXMBAgent>("QuorvelEXMB", 27, 26),
      Class<ZBPI_QuorvelEX2KDBAgent>("QuorvelEX2KDB", 28, 31),
      Class<ZBPI_QuorvelEX2KMBAgent>("QuorvelEX2KMB", 29, 30),
      Class<ZBPI_QuorvelFSAgent>("QuorvelFS", 30, 28),
      Class<ZBPI_MSSharePointAgent>("MSSharePoint", 31, 32),
      Class<ZBPI_SANVolBkp>("SANVolBkp", 32, 24),
      Class<ZBPI_WinXPFileSystemAgent>("WinXPFileSystem", 33, 33),
      Class<ZBPI_WinXP64FileSystemAgent>("WinXP64FileSystem", 34, 34),
      Class<ZBPI_MSExchangeMBPubFolderAgent>("MSExchangeMBPubFolder", 35, 35),
      Class<ZBPI_GranularADAgent>("GranularAD", 39, 41),
      Class<ZBPI_WinDOTNET32FileSystemAgent>("WinDOTNET32FileSystem", 43, 42),
      Class<ZBPI_WinDOTNET64FileSystemAgent>("WinDOTNET64FileSystem", 44, 43),
      Class<ZBPI_MSExchange2KPubFolderAgent>("MSExchange2KPubFolder", 45, 44),
      Class<ZBPI_MSExchange2KDataMigratorAgent>("MSExchange2KDataMigrator", 46, 45),
      Class<ZBPI_MSSharePointDocAgent>("MSSharePointDoc", 47, 46),
      Class<ZBPI_UnixLotusNotesDBAgent>("UnixLotusNotesDB", 51, 51),
      Class<ZBPI_UnixLotusNotesDOCAgent>("UnixLotusNotesDOC", 53, 52),
      Class<ZBPI_MSWinFSDataMigratorAgent>("MSWinFSDataMigrator", 64, 58),
      Class<ZBPI_FSImage>("FSImage", 73, 65),
      Class<ZBPI_OnlineContentIndexingAgent>("OnlineContentIndexing", 74, 1016),
      Class<ZBPI_MSExchange2KDataArchiverAgent>("MSExchange2KDataArchiver", 79, 67),
      Class<ZBPI_MSExchangePubFolderDMAgent>("MSExchangePubFolderDM", 95, 82),
      Class<ZBPI_UnixLotusNotes6DBAgent>("UnixLotusNotes6DB", 102, 77),
      Class<ZBPI_MSSharePointSRMAgent>("MSSharePointSRM", 113, 0),
      Class<ZBPI_MSExchangeOnlineCIAgent>("MSExchangeOnlineCI", 114, 105),
      Class<ZBPI_VirtualServerAgent>("VirtualServer", 117, 0),
  };
  for (const ClassCase& c : cases) {
    SCOPED_TRACE(c.name);
    EvDebug log;
    // The cast gives both list elements the same type, which the braced list needs. The log is
    // declared outside this loop and so outlives the agent that is handed a pointer to it.
    for (EvDebug* debug : {static_cast<EvDebug*>(nullptr), &log}) {
      const Identity agent = c.make(debug);
      EXPECT_EQ(c.type, agent.type);
      EXPECT_EQ(c.amId, agent.amId);
      EXPECT_EQ(4u, agent.role) << "a client role object";
    }
  }
  // The section of type 95 is the one the AM id leads to.
  SetNumber(Machine("c1", "Exchange Public Folder Data Migrator"), "nINSTALL", 3);
  // Status 3 counts as failed, as 1 counts as active and 2 as inactive in the other tests. The
  // agent is built after the value is stored.
  EXPECT_EQ(1, ZBPI_MSExchangePubFolderDMAgent().isAgentInstallFailed("c1"));
}

// A copy outlives its source and reads its own store, under the focus and
// with the caches the source had.
template <typename T>
class AgentCopyTest : public AgentTest {};
using AgentClasses =
    ::testing::Types<ZBPI_ApplicationAgentBase, ZBPI_MSSqlAgent, ZBPI_NASAgent,
                     ZBPI_MSExchangeMBAgent, ZBPI_MSSharePointAgent, ZBPI_MSSharePointDocAgent,
                     ZBPI_VirtualServerAgent, ZBPI_MSExchangePubFolderDMAgent, ZBPI_FSImage>;
// The body below is compiled and run once for each class listed. The list includes the base class
// itself and ZBPI_VirtualServerAgent, whose type 117 has no section and so skips the store checks.
TYPED_TEST_SUITE(AgentCopyTest, AgentClasses);

// The source is pointed at a second instance, made to fill its version cache, copied in both ways
// and destroyed. Only then are the copies asked, so an answer that still leans on the source would
// fail.
TYPED_TEST(AgentCopyTest, CopyOutlivesItsSource) {
  {
    // The second instance needs its own client role, stored before the source is moved there. The
    // block ends this object's life before an agent exists.
    ZBPlatformInfo other("Instance002");
    ASSERT_EQ(1, other.setNumber("Base", "nPLATTYPE", 4));
  }
  // Held by pointer so that it can be destroyed in the middle of the test. The pointer has the
  // exact class, so no virtual destructor is needed.
  auto source = std::make_unique<TypeParam>();
  ASSERT_EQ(1, source->setFocus("Instance002"));
  const uint32_t type = source->getClassEnumAAT();
  // Stays null if the type has no row or its row has no section; the checks on stored values are
  // then left out.
  const char* section = nullptr;
  for (const Kind& k : kKinds) {
    if (k.type == type) section = k.section;
  }
  if (section != nullptr) {
    ZBPlatformInfo other("Instance002");
    ASSERT_EQ(1, other.setNumber(AgentTest::Machine("c1", section).c_str(), "nINSTALL", 2));
    ASSERT_EQ(1, other.setString(section, "sVERSION", "11.0"));
    // Also fills the source's kept version, so that the copies are made from an agent with
    // something in its cache.
    EXPECT_STREQ("11.0", source->getAgentVersion("c1"));
  }
  TypeParam copy(*source);
  // Starts as a complete agent with its own state, so the assignment has to replace a focus and a
  // store that are already set, unlike the copy constructor above.
  TypeParam assigned;
  assigned = *source;
  // Must come before the checks: while the source is alive, a pointer shared with it would still
  // work and hide the mistake.
  source.reset();
  for (TypeParam* agent : {&copy, &assigned}) {
    EXPECT_STREQ("Instance002", agent->getFocus());
    EXPECT_EQ(type, agent->getClassEnumAAT());
    if (section == nullptr) continue;
    // The forced read cannot be answered from a copied cache. It has to go through the copy's own
    // store, and the 2 was stored only in Instance002.
    EXPECT_EQ(2u, agent->getAgentInstallStatus("c1", true));
    EXPECT_STREQ("11.0", agent->getAgentVersion("c1"));
    EXPECT_EQ(1, agent->isAgentInstallInactive("c1"));
  }
}

// --- Install status ---------------------------------------------------------------

TEST_F(AgentTest, InstallStatusIsKeptForTheClientItWasReadFor) {
  // The two clients get different numbers so that each answer shows which client it belongs to.
  SetNumber(Machine("c1", "MSSQLAgent"), "nINSTALL", 1);
  SetNumber(Machine("c2", "MSSQLAgent"), "nINSTALL", 2);
  ZBPI_MSSqlAgent agent;
  EXPECT_EQ(1u, agent.getAgentInstallStatus("c1", false));
  EXPECT_EQ(2u, agent.getAgentInstallStatus("c2", false)) << "another client reads again";
  EXPECT_EQ(1, agent.isAgentInstallInactive("c2"));
  // An agent keeps one client's status at a time. This call for c1 replaces what was kept for c2,
  // and the checks after the deletion rely on c1 being the kept one.
  EXPECT_EQ(0, agent.isAgentInstallInactive("c1"));
  EXPECT_EQ(1, agent.isAgentInstallActive("c1"));

  Delete(Machine("c1", "MSSQLAgent"), "nINSTALL");
  EXPECT_EQ(1u, agent.getAgentInstallStatus("c1", false)) << "kept for c1";
  // The forced read finds no value, answers 0 and replaces the kept 1, which the calls after it
  // then see.
  EXPECT_EQ(0u, agent.getAgentInstallStatus("c1", true));
  EXPECT_EQ(1, agent.invalidApplicationAgentType("c1"));
  EXPECT_EQ(0, agent.isAgentInstallActive("c1"));
  EXPECT_EQ(nullptr, agent.getAgentVersion("c1")) << "not installed: nothing read";
  // c2 has status 2. Inactive still counts as a valid agent type; only 0 makes it invalid.
  EXPECT_EQ(0, agent.invalidApplicationAgentType("c2"));
}

TEST_F(AgentTest, VersionAndHomeAreReadOnceAndRetriedAfterAFailure) {
  // An inactive agent, status 2, is enough for the version and home folder to be read; with status
  // 0 nothing would be.
  SetNumber(Machine("c1", "MSSQLAgent"), "nINSTALL", 2);
  ZBPI_MSSqlAgent agent;
  // Nothing is stored yet, and the null answers are not kept: the same object finds both values
  // once they are written below.
  EXPECT_EQ(nullptr, agent.getAgentVersion("c1"));
  EXPECT_EQ(nullptr, agent.getAgentDirectory("c1"));
  SetText("MSSQLAgent", "sVERSION", "11.0.0(BUILD80)");
  SetText("MSSQLAgent", "dHOME", "/opt/sql");
  EXPECT_STREQ("11.0.0(BUILD80)", agent.getAgentVersion("c1"));
  EXPECT_STREQ("/opt/sql", agent.getAgentDirectory("c1"));
  // The store changes, but this agent has had a successful read and goes on answering with the old
  // texts. A new object is needed to see new ones.
  SetText("MSSQLAgent", "sVERSION", "12");
  SetText("MSSQLAgent", "dHOME", "/opt/other");
  EXPECT_STREQ("11.0.0(BUILD80)", agent.getAgentVersion("c1"));
  EXPECT_STREQ("/opt/sql", agent.getAgentDirectory("c1"));

  // The version lives in a 257-byte buffer: 256 characters do not fit.
  SetText("MSSQLAgent", "sVERSION", std::string(256, 'v'));
  // A new agent, because the first one would answer from its kept version. The refused read keeps
  // nothing, so the same object can then read the 255 characters: 257 bytes, less one held back,
  // less the terminator.
  ZBPI_MSSqlAgent fresh;
  EXPECT_EQ(nullptr, fresh.getAgentVersion("c1"));
  SetText("MSSQLAgent", "sVERSION", std::string(255, 'v'));
  EXPECT_EQ(std::string(255, 'v'), fresh.getAgentVersion("c1"));
}

// --- Refused client names ---------------------------------------------------------------

TEST_F(AgentTest, UnsafeClientNamesAreRefusedBeforeAnyAccess) {
  // Values that a name taken as a path would reach.
  SetNumber("Machines\\a\\b\\MSSQLAgent", "nINSTALL", 1);
  // Together with the values around it, this is bait: an unsafe name that got through could find
  // status 1, a version or a folder, and the call would no longer give its failure value. With an
  // empty store the checks would pass for the wrong reason.
  SetNumber("Machines\\MSSQLAgent", "nINSTALL", 1);
  SetNumber("MSSQLAgent", "nINSTALL", 1);
  SetText("MSSQLAgent", "sVERSION", "11");
  SetText("MSSQLAgent", "dHOME", "/opt/sql");
  SetText("NAS\\Client List\\NAS_a\\b", "sCLIENTNAME", "b");
  SetText("NAS\\Client List\\NAS_a", "sCLIENTNAME", "a");

  using Member = std::function<bool(const char*)>;  // true: the failure value
  // Failure values differ: 0 for most numbers, 1 for invalidApplicationAgentType, null for texts.
  // Each lambda turns its own into true and builds a new agent, so nothing kept from an earlier
  // name can answer.
  const struct {
    const char* name;
    Member call;
  } members[] = {
      {"getAgentInstallStatus",
       [](const char* n) { return ZBPI_MSSqlAgent().getAgentInstallStatus(n, true) == 0; }},
      {"invalidApplicationAgentType",
       [](const char* n) { return ZBPI_MSSqlAgent().invalidApplicationAgentType(n) == 1; }},
      {"isAgentInstallActive",
       [](const char* n) { return ZBPI_MSSqlAgent().isAgentInstallActive(n) == 0; }},
      {"getAgentDirectory",
       [](const char* n) { return ZBPI_MSSqlAgent().getAgentDirectory(n) == nullptr; }},
      {"getAgentVersion",
       [](const char* n) { return ZBPI_MSSqlAgent().getAgentVersion(n) == nullptr; }},
      {"configNASClient",
       [](const char* n) { return ZBPI_NASAgent().configNASClient(n, "host1") == 0; }},
      {"deConfigNASClient",
       [](const char* n) { return ZBPI_NASAgent().deConfigNASClient(n) == 0; }},
  };
  // Taken after the bait is stored, so that a later difference can only come from the calls under
  // test.
  const std::string before = zbtest::DumpStoreKey();
  for (const auto& m : members) {
    for (const char* name : {static_cast<const char*>(nullptr), "", "a\\b", "a/b", "..", "."}) {
      SCOPED_TRACE(std::string(m.name) + " of " + (name != nullptr ? name : "null"));
      EXPECT_TRUE(m.call(name));
      // Compared after each single call, so that a stray write is reported with the member and
      // name that caused it.
      EXPECT_EQ(before, zbtest::DumpStoreKey());
    }
  }
  // The refusal is recorded as such.
  ZBPI_MSSqlAgent agent;
  EXPECT_EQ(nullptr, agent.getAgentDirectory("a/b"));
  EXPECT_EQ(kZbpiErrNullArgument, agent.getLastError());
  ZBPI_NASAgent nas;
  EXPECT_EQ(0, nas.deConfigNASClient(".."));
  EXPECT_EQ(kZbpiErrNullArgument, nas.getLastError());
  // The NAS agent gives the refusal twice, as the common error number and as a text of its own.
  EXPECT_STREQ("Invalid client name passed as input.", nas.GetNASErrorTxt());
}

// --- The rules the agents add ----------------------------------------------------------

TEST_F(AgentTest, SafeNameRule) {
  // Dots are refused only when they are the whole name, "." or "..", so "a.b" and "..a" pass.
  // Either kind of slash is refused anywhere, even alone.
  const struct {
    const char* name;
    bool safe;
  } rows[] = {
      {"c1", true},     {"a.b", true},  {"..a", true}, {"with space", true},
      {nullptr, false}, {"", false},    {".", false},  {"..", false},
      {"a\\b", false},  {"a/b", false}, {"/", false},  {"\\", false},
  };
  ZBPlatformInfo store;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name != nullptr ? row.name : "null");
    // A new error for each row, so that the number recorded for a refused name cannot be mistaken
    // for the next row's result.
    ZbRoleError error;
    EXPECT_EQ(row.safe, ZbRoleReader(store, error).SafeName(row.name));
    EXPECT_EQ(row.safe ? 0u : kZbpiErrNullArgument, error.number);
  }
}

// Bounded offers the read one byte less than the size it is given, and the text needs its
// terminator as well. A buffer of n bytes therefore holds at most n - 2 characters.
TEST_F(AgentTest, BoundedRuleRefusesBuffersWithoutRoom) {
  SetText("MSSQLAgent", "sVERSION", "1");
  const ZbRoleSetting row{.section = "MSSQLAgent", .name = "sVERSION", .kind = ZbRoleKind::kText};
  ZBPlatformInfo store;
  ZbRoleError error;
  const ZbRoleReader reader(store, error);
  // Filled with a visible character so that a write into the buffer, or the lack of one, can be
  // seen.
  char buffer[3] = {'#', '#', '#'};
  EXPECT_EQ(nullptr, reader.Bounded(row, buffer, 0));
  EXPECT_EQ('#', buffer[0]) << "size 0: not touched";
  EXPECT_EQ(nullptr, reader.Bounded(row, buffer, 1));
  // With size 1 the single byte is set to the terminator, so a caller who ignores the null result
  // still has an empty string.
  EXPECT_EQ('\0', buffer[0]);
  EXPECT_EQ(UINT32_MAX, error.number);
  EXPECT_EQ(nullptr, reader.Bounded(row, buffer, 2)) << "one byte offered: no room for \"1\"";
  // Size 3 offers two bytes, just enough for the character and its terminator.
  EXPECT_STREQ("1", reader.Bounded(row, buffer, 3));
}

}  // namespace
