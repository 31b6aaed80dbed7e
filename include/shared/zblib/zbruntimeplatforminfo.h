// ZBRuntimePlatformInfo: settings pushed into the process at run time that
// take precedence over the settings store.
//
// A host program that has received extra settings from its management server
// pushes each one with overrideBoolean, overrideNumber or overrideString. From
// then on every read of the same section and value name through any object of
// this class in the process answers with the pushed value; a read that finds
// none falls back to the store through the object's own handle. Nothing is
// written to the store and no other process sees the overrides.
//
//   ZBRuntimePlatformInfo::overrideNumber("Base", "nRetries", 5);
//   ZBRuntimePlatformInfo rpi;
//   int n = 0;
//   rpi.getNumber("Base", "nRetries", n);  // 1, n == 5
//
// Keys are section + "/" + value name exactly as given: "~Base" and "Base"
// are different keys. The three tables are separate, so a string override
// never answers a number read. Reads return 1 or 0; a failed fall-back leaves
// the store's register error in the held handle (getStore()).
//
// The tables are process-wide and guarded by c_mapLock, which a read holds
// across its fall-back to the store. A host that touches the tables directly
// holds it too. Objects are small values owned by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/os/thread_annotations.h"
#include "shared/zblib/zbplatforminfo.h"
#include "shared/zblib/zbsync.h"

class ZBRuntimePlatformInfo {
 public:
  ZBRuntimePlatformInfo() = default;
  ZBRuntimePlatformInfo(const ZBRuntimePlatformInfo&) = default;
  ZBRuntimePlatformInfo(ZBRuntimePlatformInfo&&) = default;
  ZBRuntimePlatformInfo& operator=(const ZBRuntimePlatformInfo&) = default;
  ZBRuntimePlatformInfo& operator=(ZBRuntimePlatformInfo&&) = default;
  ~ZBRuntimePlatformInfo() = default;

  // Insert or replace one override. Only running out of memory can fail.
  static void overrideBoolean(const std::string& section, const std::string& valueName, bool value)
      ZB_EXCLUDES(c_mapLock);
  static void overrideNumber(const std::string& section, const std::string& valueName,
                             int32_t value) ZB_EXCLUDES(c_mapLock);
  static void overrideString(const std::string& section, const std::string& valueName,
                             const std::string& value) ZB_EXCLUDES(c_mapLock);
  // Empties all three tables.
  static void clear() ZB_EXCLUDES(c_mapLock);
  // Writes every override to the process's default log at level 0. The text
  // of a password override is not written: a value name starting with "p",
  // or the name of any value the store keeps as a password ("sSQLAccess",
  // "Lukspassphrase", "dJOBRESULTSDIR_Password", ...; any section, any case).
  static void dump() ZB_EXCLUDES(c_mapLock);

  // Reads: the override of the read's own type, else the store. Outputs
  // change only on success; a null pointer gives 0.
  int getBoolean(const std::string& section, const std::string& valueName, bool& value)
      ZB_EXCLUDES(c_mapLock);
  int getBoolean(const std::string& section, const std::string& valueName, bool* value);
  int getNumber(const std::string& section, const std::string& valueName, int& value)
      ZB_EXCLUDES(c_mapLock);
  int getNumber(const std::string& section, const std::string& valueName, unsigned int& value);
  // long is sign-extended from 32 bits; unsigned long keeps the 32-bit
  // pattern (-1 reads as 0xFFFFFFFF), as both are 32 bits where the
  // settings come from.
  int getNumber(const std::string& section, const std::string& valueName, long& value);
  int getNumber(const std::string& section, const std::string& valueName, unsigned long& value);
  int getNumber(const std::string& section, const std::string& valueName, int* value);
  int getNumber(const std::string& section, const std::string& valueName, unsigned int* value);
  int getNumber(const std::string& section, const std::string& valueName, long* value);
  int getNumber(const std::string& section, const std::string& valueName, unsigned long* value);
  int getString(const std::string& section, const std::string& valueName, std::string& value)
      ZB_EXCLUDES(c_mapLock);
  int getString(const std::string& section, const std::string& valueName, std::string* value);
  // *length gives the buffer size and receives the text length + 1. A text
  // that does not fit with its NUL gives 0 and changes nothing.
  int getString(const std::string& section, const std::string& valueName, char* buffer,
                int* length);
  int getString(const std::string& section, const std::string& valueName, char* buffer, int length);
  // Without blanks and tabs at either end (overrides too).
  int getStringTrim(const std::string& section, const std::string& valueName, std::string& value);
  int getStringTrim(const std::string& section, const std::string& valueName, std::string* value);
  // Splits at each delimiter in turn, every piece again at the next; null
  // delimiters: c_defaultDelimiters. An empty list leaves `items` as it was.
  int getStringList(const std::string& section, const std::string& valueName,
                    std::vector<std::string>& items, const std::vector<std::string>* delimiters);

  // The held store handle, for its register error and last error text.
  ZBPlatformInfo& getStore() { return store_; }

  // Process-wide tables, keyed by section + "/" + value name.
  // A fork takes it first of the library's locks but those whose holders read
  // overrides (platform/os/fork.h's order), so a child finds it free.
  static ZbCriticalSection c_mapLock;
  static std::unordered_map<std::string, bool> c_boolMap ZB_GUARDED_BY(c_mapLock);
  static std::unordered_map<std::string, int32_t> c_intMap ZB_GUARDED_BY(c_mapLock);
  static std::unordered_map<std::string, std::string> c_stringMap ZB_GUARDED_BY(c_mapLock);
  // ",", ";", " ", ":", "|"; fixed at load, so read without the lock.
  static const std::vector<std::string> c_defaultDelimiters;

 private:
  // Keys of c_stringMap pushed under a password's value name: dump hides
  // their text even when the section itself holds a "/".
  static std::unordered_set<std::string> c_secretKeys ZB_GUARDED_BY(c_mapLock);

  ZBPlatformInfo store_;
};
