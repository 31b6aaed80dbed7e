// Reporting-network and SDK roles: ZBPI_ToviNetChild (platform type 8),
// ZBPI_ToviNetParent (16) and ZBPI_HovarinSDK (128).
//
// A child keeps none of its values in the settings store: each getter loads
// the reporting-network plug-in named by "Library"/"sLNTNDYNAMIC" (entry
// "Library"/"sLPTNDYNAMIC") through ZBPI_Library, lets its entry fill a fresh
// PlatHvarRegStruct and returns one field; nothing of the record is kept. The
// parent reads its own names from section "ToviNet", cached once non-empty.
//
// Role objects (see zbpi_base.h): built on the stack, asked and dropped;
// nothing throws. Texts a child returns are new[] copies the caller frees
// with delete[]. One thread at a time per object.
#pragma once

#include <cstdint>
#include <string>

#include "shared/zbdatacrypt/secure_string.h"
#include "shared/zblib/zbpi_base.h"

class EvDebug;

// The record the plug-in entry fills in place. Every number starts at 0 and
// every text empty; the password is held in wiping storage, so its text is
// cleared when the record goes. A plug-in fills it through these members, so
// it is built against this header with the library's C++ standard library.
struct PlatHvarRegStruct {
  int32_t state = 0;  // 1 when the child is active
  uint32_t lastRegistrationModifiedTime = 0;
  std::wstring activeAgentName;
  std::string activeAgentHostName;
  std::wstring toviCellName;
  std::string toviCellHostName;
  uint32_t toviCellNumber = 0;
  uint32_t reserved = 0;  // passed on as 0, not read
  std::string version;
  secure_string networkPassword;
  int32_t connectionType = 0;
  int32_t primaryServer = 0;  // non-zero when the child is the primary server
};

// The reporting-network plug-in's entry: (lookup mode, lookup name, record).
// Its result is not used.
extern "C" {
using ZbToviNetEntry = int (*)(int32_t lookupMode, const char* lookupName,
                               PlatHvarRegStruct* record);
}

// What a plug-in call came to.
enum ZBPI_Library_Enum : int32_t {
  ZBPI_LIBRARY_CALLED = 0,      // the entry was called
  ZBPI_LIBRARY_NOT_LOADED = 1,  // the library could not be loaded
  ZBPI_LIBRARY_NO_ENTRY = 2,    // the library has no such entry
};

class ZBPI_ToviNetChild : public ZBPI_PlatformBase {
 public:
  // The longest lookup name kept; a longer one is cut.
  static constexpr uint32_t kLookupNameMax = 256;

  ZBPI_ToviNetChild() : ZBPI_PlatformBase(ZBPI_PLATFORM_TOVINETCHILD) {}
  explicit ZBPI_ToviNetChild(EvDebug* debug)
      : ZBPI_PlatformBase(ZBPI_PLATFORM_TOVINETCHILD, debug) {}

  // Calls the plug-in over `record`: true when its entry was called.
  bool open(PlatHvarRegStruct& record);
  ZBPI_Library_Enum openEx(PlatHvarRegStruct& record);

  // The name the plug-in looks up (at most 256 characters kept; null is
  // empty), as a display name (mode 1) or an interface name (mode 0). 1.
  int setLookupHvarDisplayName(const char* name) { return setLookup(name, 1); }
  int setLookupHvarInterfaceName(const char* name) { return setLookup(name, 0); }
  const char* getLookupName() const { return lookupName_.c_str(); }
  // -1 not set, 1 display name, 0 interface name.
  int32_t getLookupMode() const { return lookupMode_; }

  // One field of a fresh record each; null or 0 when the plug-in call fails.
  wchar_t* getActiveAgentName();
  char* getActiveAgentHostName();
  wchar_t* getToviCellName();
  char* getToviCellHostName();
  unsigned long getToviCellNumber();
  char* getVersion();
  char* getNetworkPassword();
  int getConnectionType();
  unsigned long getLastRegistrationModifiedTime();
  int isPrimaryServer();
  // 1 when the record's state is 1; 0 otherwise or when the call fails.
  int getToviNetChildActive();
  // The call's outcome; `active` true only when the entry was called and
  // the state is 1.
  ZBPI_Library_Enum getToviNetChildActive(bool& active);

  // Answered without a lookup.
  const char* getPassiveAgentHostName() const { return ""; }
  char* getActiveAgentNetworkPassword() const { return nullptr; }
  char* getPassiveAgentNetworkPassword() const { return nullptr; }
  unsigned long getToviNetID() const { return 0; }
  unsigned long getSessionPoolTimeOut() const { return 0; }
  // The plug-in owns these values: the setters store nothing and return 1.
  int setActiveAgentHostName(const char*) { return 1; }
  int setActiveAgentName(const wchar_t*) { return 1; }
  int setActiveAgentNetworkPassword(const char*) { return 1; }
  int setToviCellHostName(const char*) { return 1; }
  int setToviCellName(const wchar_t*) { return 1; }
  int setToviCellNumber(unsigned long) { return 1; }
  int setToviNetChildActive(int) { return 1; }
  int setToviNetID(unsigned long) { return 1; }
  int setConnectionType(int) { return 1; }
  int setLastRegistrationModifiedTime(unsigned long) { return 1; }
  int setNetworkPassword(const char*) { return 1; }
  int setPassiveAgentHostName(const char*) { return 1; }
  int setPassiveAgentNetworkPassword(const char*) { return 1; }
  int setVersion(const char*) { return 1; }

 private:
  int setLookup(const char* name, int32_t mode);

  std::string lookupName_;
  int32_t lookupMode_ = -1;
};

class ZBPI_ToviNetParent : public ZBPI_PlatformBase {
 public:
  ZBPI_ToviNetParent() : ZBPI_PlatformBase(ZBPI_PLATFORM_TOVINETPARENT) {}
  explicit ZBPI_ToviNetParent(EvDebug* debug)
      : ZBPI_PlatformBase(ZBPI_PLATFORM_TOVINETPARENT, debug) {}

  // "ToviNet"/"sHVARHOSTNAME" and "sVERSION" (at most 1024 characters), kept
  // once non-empty; an empty text (never null) and the store's failure
  // number when unreadable.
  const char* getHvarHostName();
  const char* getHvarVersion();
  // "ToviNet"/"sHVARNAME" (at most 1023 bytes of UTF-8) as wide text, kept
  // once non-empty; an empty text when unreadable.
  const wchar_t* getHvarName();

 private:
  std::string hvarHostName_;
  std::string hvarVersion_;
  std::wstring hvarName_;
};

// The SDK role: no values of its own.
class ZBPI_HovarinSDK : public ZBPI_PlatformBase {
 public:
  ZBPI_HovarinSDK() : ZBPI_PlatformBase(ZBPI_PLATFORM_HOVARINSDK) {}
  explicit ZBPI_HovarinSDK(EvDebug*) : ZBPI_PlatformBase(ZBPI_PLATFORM_HOVARINSDK) {}
};
