// Application agents: the role objects of the agents that protect one kind of
// application or data on a client (file systems, SQL Server, Exchange, ...).
//
// Every agent kind has a type number (1 to 117), the number the management
// server knows it by (its AM id), the section of the instance that holds its
// settings, and a message id that names it in the localized-message library
// "Parvendi_C.dll". ZBPI_ApplicationAgentBase is a client role object
// (ZBPI_ToviClient) for one kind; the agent classes below fix the kind and add
// nothing. Like every role object an agent object lives on its caller's
// stack, belongs to one thread at a time, never throws, and reads the store
// only when asked (nothing at construction beyond its client part).
//
// A client name becomes a key path component ("Machines\<client>\<section>"):
// a null, empty, "." or ".." name, or one holding "\" or "/", is refused with
// the member's failure value and last error 0x14000003 before anything is read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/zblib/zbpi_client.h"
#include "shared/zblib/zbpi_pruning.h"

class EvDebug;

class ZBPI_ApplicationAgentBase : public ZBPI_ToviClient {
 public:
  // The agent kinds by type number (1 to 117); 0 is none. The numbers are
  // used as they are: the kinds have no names of their own.
  enum ZBPI_ApplicationAgentType : uint32_t {};

  // Type 1 (the file-system agent).
  ZBPI_ApplicationAgentBase() : ZBPI_ApplicationAgentBase(ZBPI_ApplicationAgentType{1}) {}
  explicit ZBPI_ApplicationAgentBase(ZBPI_ApplicationAgentType type);
  // The log object (not owned) goes to the store.
  ZBPI_ApplicationAgentBase(ZBPI_ApplicationAgentType type, EvDebug* debug);
  // The type of an AM id; 0 (no section, no values) for an AM id no type has.
  explicit ZBPI_ApplicationAgentBase(uint32_t amId)
      : ZBPI_ApplicationAgentBase(convertAMToEnumAAT(amId)) {}
  ZBPI_ApplicationAgentBase(uint32_t amId, EvDebug* debug)
      : ZBPI_ApplicationAgentBase(convertAMToEnumAAT(amId), debug) {}

  // The type of an AM id: 0 for 0 (the AM id of several types without one),
  // for 105 (named, but it maps back to no type) and for AM ids the table
  // does not know; a few further AM ids map to a type of another AM id.
  static ZBPI_ApplicationAgentType convertAMToEnumAAT(uint32_t amId);
  // The AM id of a type; 0 for a type without one or outside 1..117.
  static uint32_t convertEnumToAMAAT(ZBPI_ApplicationAgentType type);

  ZBPI_ApplicationAgentType getClassEnumAAT() const { return agentType_; }
  uint32_t getClassAMAAT() const { return convertEnumToAMAAT(agentType_); }

  // The display name of an AM id from the message library; the empty text
  // for an AM id without a message id, "Desktop Search Server" for 1070, and
  // "Failed to load Parvendi_c.dll" when the library cannot be loaded. Valid
  // until the next name lookup on this object.
  const char* getAATName(uint32_t amId);
  const char* getAATName(ZBPI_ApplicationAgentType type) {
    return getAATName(convertEnumToAMAAT(type));
  }
  const char* getAATName() { return getAATName(agentType_); }

  // "Machines\<client>\<section>"/"nINSTALL": 1 active, 2 inactive, 3 failed;
  // 0 when it cannot be read, for an agent without a section, and for an
  // unsafe client name. Kept for the client it was read for while non-zero:
  // another client, or `refresh`, reads again.
  uint32_t getAgentInstallStatus(const char* clientName, bool refresh);
  // 1 when the agent is not installed on the client (its status reads 0).
  int invalidApplicationAgentType(const char* clientName);
  // 1 when the agent is installed on the client with that status.
  int isAgentInstallActive(const char* clientName) { return isAgentInstallStatus(clientName, 1); }
  int isAgentInstallInactive(const char* clientName) { return isAgentInstallStatus(clientName, 2); }
  int isAgentInstallFailed(const char* clientName) { return isAgentInstallStatus(clientName, 3); }

  // "<section>"/"dHOME" of an agent installed on the client, kept after the
  // first success; null when not installed or unreadable (the store's error
  // number and text copied).
  const char* getAgentDirectory(const char* clientName);
  // "<section>"/"sVERSION" (at most 255 characters) of an agent installed on
  // the client, kept after the first success; null when not installed or
  // unreadable (the store's error number copied).
  const char* getAgentVersion(const char* clientName);

 protected:
  // The agent's section, relative to the instance; null for a kind without one.
  const char* sectionName() const { return sectionName_; }

 private:
  int isAgentInstallStatus(const char* clientName, uint32_t status);

  const char* sectionName_ = nullptr;  // a constant text of the agent table
  ZBPI_ApplicationAgentType agentType_{};
  uint32_t installStatus_ = 0;
  std::string installClient_;  // the client installStatus_ was read for
  std::string homeDirectory_;
  char version_[257] = {};
  char name_[129] = {};
};

// An agent class that fixes its type and adds nothing: each class below is
// one declaration over it.
template <uint32_t kType>
class ZbAgentOfType : public ZBPI_ApplicationAgentBase {
 public:
  ZbAgentOfType() : ZBPI_ApplicationAgentBase(ZBPI_ApplicationAgentType{kType}) {}
  explicit ZbAgentOfType(EvDebug* debug)
      : ZBPI_ApplicationAgentBase(ZBPI_ApplicationAgentType{kType}, debug) {}
};

// The agent classes, by type. The classes with values of their own (SQL
// Server, Exchange mailbox, SharePoint, NAS, virtual server) are in
// zbpi_agent_values.h.
class ZBPI_Win2KFileSystemAgent : public ZbAgentOfType<1> {
 public:
  using ZbAgentOfType::ZbAgentOfType;
};
class ZBPI_LotusNotesDOCAgent : public ZbAgentOfType<2> {
 public:
  using ZbAgentOfType::ZbAgentOfType;
};
class ZBPI_LotusNotesDBAgent : public ZbAgentOfType<3> {
 public:
  using ZbAgentOfType::ZbAgentOfType;
};
class ZBPI_MSExchangeDBAgent : public ZbAgentOfType<5> {
 public:
  using ZbAgentOfType::ZbAgentOfType;
};
class ZBPI_NDSAgent : public ZbAgentOfType<10> {
 public:
  using ZbAgentOfType::ZbAgentOfType;
};
class ZBPI_ProxyHostAgent : public ZbAgentOfType<25> {
 public:
  using ZbAgentOfType::ZbAgentOfType;
};
class ZBPI_QuorvelEXDBAgent : public ZbAgentOfType<26> {
 public:
  using ZbAgentOfType::ZbAgentOfType;
};
class ZBPI_QuorvelEXMBAgent : public ZbAgentOfType<27> {
 public:
  using ZbAgentOfType::ZbAgentOfType;
};
class ZBPI_QuorvelEX2KDBAgent : public ZbAgentOfType<28> {
 public:
  using ZbAgentOfType::ZbAgentOfType;
};
class ZBPI_QuorvelEX2KMBAgent : public ZbAgentOfType<29> {
 public:
  using ZbAgentOfType::ZbAgentOfType;
};
class ZBPI_QuorvelFSAgent : public ZbAgentOfType<30> {
 public:
  using ZbAgentOfType::ZbAgentOfType;
};
class ZBPI_SANVolBkp : public ZbAgentOfType<32> {
 public:
  using ZbAgentOfType::ZbAgentOfType;
};
class ZBPI_WinXPFileSystemAgent : public ZbAgentOfType<33> {
 public:
  using ZbAgentOfType::ZbAgentOfType;
};
class ZBPI_WinXP64FileSystemAgent : public ZbAgentOfType<34> {
 public:
  using ZbAgentOfType::ZbAgentOfType;
};
class ZBPI_MSExchangeMBPubFolderAgent : public ZbAgentOfType<35> {
 public:
  using ZbAgentOfType::ZbAgentOfType;
};
class ZBPI_GranularADAgent : public ZbAgentOfType<39> {
 public:
  using ZbAgentOfType::ZbAgentOfType;
};
class ZBPI_WinDOTNET32FileSystemAgent : public ZbAgentOfType<43> {
 public:
  using ZbAgentOfType::ZbAgentOfType;
};
class ZBPI_WinDOTNET64FileSystemAgent : public ZbAgentOfType<44> {
 public:
  using ZbAgentOfType::ZbAgentOfType;
};
class ZBPI_MSExchange2KPubFolderAgent : public ZbAgentOfType<45> {
 public:
  using ZbAgentOfType::ZbAgentOfType;
};
class ZBPI_MSExchange2KDataMigratorAgent : public ZbAgentOfType<46> {
 public:
  using ZbAgentOfType::ZbAgentOfType;
};
class ZBPI_UnixLotusNotesDBAgent : public ZbAgentOfType<51> {
 public:
  using ZbAgentOfType::ZbAgentOfType;
};
class ZBPI_UnixLotusNotesDOCAgent : public ZbAgentOfType<53> {
 public:
  using ZbAgentOfType::ZbAgentOfType;
};
class ZBPI_MSWinFSDataMigratorAgent : public ZbAgentOfType<64> {
 public:
  using ZbAgentOfType::ZbAgentOfType;
};
class ZBPI_FSImage : public ZbAgentOfType<73> {
 public:
  using ZbAgentOfType::ZbAgentOfType;
};
class ZBPI_OnlineContentIndexingAgent : public ZbAgentOfType<74> {
 public:
  using ZbAgentOfType::ZbAgentOfType;
};
class ZBPI_MSExchange2KDataArchiverAgent : public ZbAgentOfType<79> {
 public:
  using ZbAgentOfType::ZbAgentOfType;
};
class ZBPI_UnixLotusNotes6DBAgent : public ZbAgentOfType<102> {
 public:
  using ZbAgentOfType::ZbAgentOfType;
};
class ZBPI_MSSharePointSRMAgent : public ZbAgentOfType<113> {
 public:
  using ZbAgentOfType::ZbAgentOfType;
};
class ZBPI_MSExchangeOnlineCIAgent : public ZbAgentOfType<114> {
 public:
  using ZbAgentOfType::ZbAgentOfType;
};

// Type 95, known to its callers by AM id 82.
class ZBPI_MSExchangePubFolderDMAgent : public ZBPI_ApplicationAgentBase {
 public:
  ZBPI_MSExchangePubFolderDMAgent() : ZBPI_ApplicationAgentBase(kAmId) {}
  explicit ZBPI_MSExchangePubFolderDMAgent(EvDebug* debug)
      : ZBPI_ApplicationAgentBase(kAmId, debug) {}

 private:
  static constexpr uint32_t kAmId = 82;
};

// The file-system agent (type 1) keeps the media agent's storage lists.
#include "shared/zblib/zbpi_filesystemagent.h"  // IWYU pragma: export
