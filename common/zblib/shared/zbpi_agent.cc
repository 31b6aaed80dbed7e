/*
 * Converts between agent types and AM ids, finds the display name of an AM id, and reads an
 * agent's install status, folder and version from the settings. A table with one row per type,
 * checked at compile time, drives the conversions and gives each object its section name at
 * construction. The install status is the gate for the settings: the folder and version getters
 * ask for it first and return null without it. Status, display name and version are kept in
 * members of the object, so a later call can change a text returned earlier.
 */
#include "shared/zblib/zbpi_agent.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "platform/hxutils/hx_library.h"
#include "shared/zblib/zbexception.h"

namespace {

// One agent kind: its type number, AM id (0: none), section (null: none) and
// the message id of its display name (0: none).
struct AgentKind {
  uint32_t type;
  // Not in step with the type: type 2 has AM id 7, type 7 has AM id 3.
  uint32_t amId;
  // Shared by several types, as types 1 and 11 are both "FileSystemAgent", so a section does not
  // lead back to one type.
  const char* section;
  uint32_t messageId;
};

// Indexed by type - 1.
constexpr AgentKind kAgentKinds[] = {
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
constexpr uint32_t kAgentKindCount = sizeof(kAgentKinds) / sizeof(kAgentKinds[0]);

// AM ids that are not the AM id of the type they stand for.
struct AmAlias {
  uint32_t amId;
  uint32_t type;
};
// Searched after the main table and for one direction alone. AM id 78 gives type 47, whose own AM
// id is 46, so converting there and back turns 78 into 46.
constexpr AmAlias kAmAliases[] = {
    {78, 47}, {88, 13}, {89, 116}, {90, 115}, {1000, 55}, {1013, 65},
};

// AM ids that map back to no type although a type has them: 0 stands for
// "none" and belongs to several types, and 105 (type 114) is a name only.
constexpr uint32_t kAmIdsWithoutType[] = {0, 105};

// AM ids that no type has, with the message id of their display name.
struct AmName {
  uint32_t amId;
  uint32_t messageId;
};
// Searched when no type has the id. The aliases need rows here too, because names are not looked
// up through kAmAliases: 78 gets the same message as type 47, while 89 gets one that its type 116
// lacks.
constexpr AmName kAmNames[] = {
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
// An AM id whose display name is this literal rather than a message.
constexpr uint32_t kDesktopSearchServer = 1070;

// The table is what makes the conversions right: rows in type order, and no
// AM id other than 0 on two types.
constexpr bool TableInTypeOrder() {
  // KindOfType relies on a row's position, so a row out of place would answer for another type.
  for (uint32_t i = 0; i < kAgentKindCount; ++i) {
    if (kAgentKinds[i].type != i + 1) return false;
  }
  return true;
}
// Searches by AM id stop at the first match, so a repeated id would hide the later type. The inner
// loop starts at i + 1 to compare each pair once.
constexpr bool AmIdsDistinct() {
  for (uint32_t i = 0; i < kAgentKindCount; ++i) {
    for (uint32_t j = i + 1; j < kAgentKindCount; ++j) {
      if (kAgentKinds[i].amId != 0 && kAgentKinds[i].amId == kAgentKinds[j].amId) return false;
    }
  }
  return true;
}
// A new type goes at the end of the table with the next number, and the 117 here must be raised
// with it; otherwise the build stops.
static_assert(kAgentKindCount == 117 && TableInTypeOrder(), "agent table out of order");
static_assert(AmIdsDistinct(), "an AM id on two agent types");

// Type 2 gives row 1. Type 0 and types above 117 give null; the lower bound is needed because 0 -
// 1 would wrap to a huge index.
const AgentKind* KindOfType(uint32_t type) {
  return type >= 1 && type <= kAgentKindCount ? &kAgentKinds[type - 1] : nullptr;
}

// 0 means no message: the id is unknown or its row has none. The table's answer is final, so AM id
// 1006 (type 42) gives 0 without a look at kAmNames. AM id 0 is turned away first, as it would
// match the row of type 23.
uint32_t MessageIdOfAm(uint32_t amId) {
  if (amId == 0) return 0;
  for (const AgentKind& kind : kAgentKinds) {
    if (kind.amId == amId) return kind.messageId;
  }
  for (const AmName& name : kAmNames) {
    if (name.amId == amId) return name.messageId;
  }
  return 0;
}

// The message library's "EvGetLocTextFormat" (message id, buffer, its size,
// reserved null), looked up at every call; null when the library is missing.
using LocTextFormatFn = const char* (*)(uint32_t messageId, char* buffer, uint32_t size,
                                        const void* reserved);

// Null covers both a missing library and a missing symbol; getAATName answers both with the same
// fixed text.
LocTextFormatFn getLocTextFormatFunction() {
  CHxLibrary* module = getLocaleMessagesSingleton();
  if (module == nullptr) return nullptr;
  void* address = nullptr;
  if (module->GetAddress("EvGetLocTextFormat", &address).IsError()) return nullptr;
  return reinterpret_cast<LocTextFormatFn>(address);
}

// The install status of an agent lives under the client's own section.
constexpr ZbRoleSetting kAgentInstall{.section = nullptr,
                                      .name = "nINSTALL",
                                      .kind = ZbRoleKind::kNumber,
                                      .record = ZbRoleRecord::kNumber};
// The section stays null here and is supplied through In() at the call, since it depends on the
// object's agent type.
constexpr ZbRoleSetting kAgentHome{.section = nullptr,
                                   .name = "dHOME",
                                   .kind = ZbRoleKind::kText,
                                   .record = ZbRoleRecord::kNumberAndText};
constexpr ZbRoleSetting kAgentVersion{.section = nullptr,
                                      .name = "sVERSION",
                                      .kind = ZbRoleKind::kText,
                                      .record = ZbRoleRecord::kNumber};

}  // namespace

ZBPI_ApplicationAgentBase::ZBPI_ApplicationAgentBase(ZBPI_ApplicationAgentType type)
    : agentType_(type) {
  // A type outside the table has no row and leaves sectionName_ as it was initialised. With a null
  // section the install status reads as 0.
  if (const AgentKind* kind = KindOfType(type)) sectionName_ = kind->section;
}

ZBPI_ApplicationAgentBase::ZBPI_ApplicationAgentBase(ZBPI_ApplicationAgentType type, EvDebug* debug)
    : ZBPI_ApplicationAgentBase(type) {
  store().setEvent(debug);
}

// Exclusions come first, then the table, then the aliases. 7 gives type 2, and 78 gives type 47 as
// an alias; 105 gives the zero value although type 114 has it, and so does an unknown id.
ZBPI_ApplicationAgentBase::ZBPI_ApplicationAgentType ZBPI_ApplicationAgentBase::convertAMToEnumAAT(
    uint32_t amId) {
  for (uint32_t none : kAmIdsWithoutType) {
    if (amId == none) return ZBPI_ApplicationAgentType{};
  }
  for (const AgentKind& kind : kAgentKinds) {
    if (kind.amId == amId) return ZBPI_ApplicationAgentType{kind.type};
  }
  for (const AmAlias& alias : kAmAliases) {
    if (alias.amId == amId) return ZBPI_ApplicationAgentType{alias.type};
  }
  return ZBPI_ApplicationAgentType{};
}

// 0 covers an unknown type as well as one without an AM id. The way back is not assured: type 114
// gives 105, which convertAMToEnumAAT maps to no type.
uint32_t ZBPI_ApplicationAgentBase::convertEnumToAMAAT(ZBPI_ApplicationAgentType type) {
  const AgentKind* kind = KindOfType(type);
  return kind != nullptr ? kind->amId : 0;
}

// Does not depend on the object's own agent type. The message library's function gets name_ as its
// buffer, so copy the text before the next call on the same object. An AM id without a message
// gives an empty string, not null.
const char* ZBPI_ApplicationAgentBase::getAATName(uint32_t amId) {
  if (amId == kDesktopSearchServer) return "Desktop Search Server";
  const uint32_t messageId = MessageIdOfAm(amId);
  if (messageId == 0) return "";
  LocTextFormatFn format = getLocTextFormatFunction();
  if (format == nullptr) return "Failed to load Parvendi_c.dll";
  // Emptied so that a call that writes nothing does not leave the previous name behind.
  name_[0] = '\0';
  const char* name = format(messageId, name_, sizeof(name_) - 1, nullptr);
  // Ends the text in the byte that was held back from the function, so name_ is terminated even if
  // the text filled the rest.
  name_[sizeof(name_) - 1] = '\0';
  return name != nullptr ? name : "";
}

// A nonzero status is cached with the client it belongs to. 0 does not count as cached, so an
// agent installed later is found without a refresh. A refused client name or a type without a
// section gives 0 and leaves the cache as it was.
uint32_t ZBPI_ApplicationAgentBase::getAgentInstallStatus(const char* clientName, bool refresh) {
  // The null test must come before the comparison, as a std::string must not be compared with a
  // null pointer.
  if (installStatus_ != 0 && !refresh && clientName != nullptr && installClient_ == clientName)
    return installStatus_;
  if (!reader().SafeName(clientName) || sectionName_ == nullptr) return 0;
  const std::string section =
      ZBPlatformInfo::getSectionName("Machines", clientName) + "\\" + sectionName_;
  uint32_t status = 0;
  if (!reader().Read(kAgentInstall.In(section.c_str()), &status)) status = 0;
  installStatus_ = status;
  installClient_ = status != 0 ? clientName : "";
  return installStatus_;
}

// Mind the direction: 1 means that this client has no install status, 0 that it has one.
int ZBPI_ApplicationAgentBase::invalidApplicationAgentType(const char* clientName) {
  return getAgentInstallStatus(clientName, false) == 0 ? 1 : 0;
}

// The left operand has to run first: it brings installStatus_ up to date for this client before
// the comparison reads it. Asking for status 0 gives 0, since an agent with that status is already
// invalid.
int ZBPI_ApplicationAgentBase::isAgentInstallStatus(const char* clientName, uint32_t status) {
  return invalidApplicationAgentType(clientName) == 0 && installStatus_ == status ? 1 : 0;
}

// The client name decides whether there is an answer at all; the folder itself is looked up under
// the agent's section, without the client in the section name.
const char* ZBPI_ApplicationAgentBase::getAgentDirectory(const char* clientName) {
  if (invalidApplicationAgentType(clientName) != 0 || sectionName_ == nullptr) return nullptr;
  return reader().Cached(kAgentHome.In(sectionName_), homeDirectory_);
}

const char* ZBPI_ApplicationAgentBase::getAgentVersion(const char* clientName) {
  if (invalidApplicationAgentType(clientName) != 0) return nullptr;
  // A version once read is kept; while the buffer is empty, the next call reads again.
  if (version_[0] != '\0') return version_;
  if (sectionName_ == nullptr) return nullptr;
  return reader().Bounded(kAgentVersion.In(sectionName_), version_, sizeof(version_));
}
