// ZBRuntimePlatformInfo: process-wide overrides in front of the settings store.
#include "shared/zblib/zbruntimeplatforminfo.h"

#include <cstring>

#include "common/zblib/shared/stored_passwords.h"
#include "platform/hxutils/fx_string.h"
#include "platform/os/fork.h"
#include "shared/zblib/evdebug.h"

// Answers settings reads from in-memory overrides first, and from store_ only when the table for
// the wanted type has no entry. The tables are static, so an override set anywhere in the process
// counts for every object until clear. One lock covers the tables, and the core reads keep it
// through the store call as well. The pointer, unsigned, long, buffer, trimmed and list forms end
// in the three core reads, so they see the same overrides.
ZbCriticalSection ZBRuntimePlatformInfo::c_mapLock;
std::unordered_map<std::string, bool> ZBRuntimePlatformInfo::c_boolMap;
std::unordered_map<std::string, int32_t> ZBRuntimePlatformInfo::c_intMap;
std::unordered_map<std::string, std::string> ZBRuntimePlatformInfo::c_stringMap;
// Keys whose value name was judged a password when overrideString ran. The key alone can't always
// tell: section "a" with name "x/y" gives "a/x/y", from which KeyNamesPassword would test just
// "y".
std::unordered_set<std::string> ZBRuntimePlatformInfo::c_secretKeys;
const std::vector<std::string> ZBRuntimePlatformInfo::c_defaultDelimiters = {",", ";", " ", ":",
                                                                             "|"};

namespace {

// A fork takes the tables' lock first of all but the sections whose holders
// read overrides (a reader holds it over its store read, so its holder
// finishes that read), so a child finds the tables whole and the lock free.
// Called before each take (the first registers that).
void HoldMapsAcrossFork() {
  zb::os::HoldAcrossFork<&ZBRuntimePlatformInfo::c_mapLock, zb::os::kForkOrderOverrides>();
}

// Section "Net" and name "Port" make "Net/Port". The tables compare keys byte for byte, so
// "Net/port" misses that entry.
std::string MakeKey(const std::string& section, const std::string& valueName) {
  return section + "/" + valueName;
}

// A key put into the table by hand carries no record of its value name: take
// the text after the last "/", which is the value name for every sane key.
bool KeyNamesPassword(const std::string& key) {
  const size_t slash = key.rfind('/');
  return zbpi::IsPasswordValueName(slash == std::string::npos ? key : key.substr(slash + 1));
}

}  // namespace

// --- Overrides ------------------------------------------------------------------

void ZBRuntimePlatformInfo::overrideBoolean(const std::string& section,
                                            const std::string& valueName, bool value) {
  HoldMapsAcrossFork();
  ZbCriticalSectionLock hold(&c_mapLock);
  // Replaces an earlier override of the same key, so the last one wins.
  c_boolMap[MakeKey(section, valueName)] = value;
}

void ZBRuntimePlatformInfo::overrideNumber(const std::string& section, const std::string& valueName,
                                           int32_t value) {
  HoldMapsAcrossFork();
  ZbCriticalSectionLock hold(&c_mapLock);
  // Kept signed; the unsigned reads turn -1 back into 4294967295.
  c_intMap[MakeKey(section, valueName)] = value;
}

// The mark and the text go in under one hold of the lock, so dump can't meet a password whose key
// isn't marked yet.
void ZBRuntimePlatformInfo::overrideString(const std::string& section, const std::string& valueName,
                                           const std::string& value) {
  const std::string key = MakeKey(section, valueName);
  HoldMapsAcrossFork();
  ZbCriticalSectionLock hold(&c_mapLock);
  // Judged here because the value name is still separate from its section. A second override of
  // the key leaves the mark in place.
  if (zbpi::IsPasswordValueName(valueName)) c_secretKeys.insert(key);
  c_stringMap[key] = value;
}

// All tables empty under one hold, so a reader finds either the old overrides or none. The store
// is not touched, and later reads fall through to it.
void ZBRuntimePlatformInfo::clear() {
  HoldMapsAcrossFork();
  ZbCriticalSectionLock hold(&c_mapLock);
  c_boolMap.clear();
  c_intMap.clear();
  c_stringMap.clear();
  c_secretKeys.clear();
}

// Holds the lock for the whole listing, which makes it one snapshot but keeps overrides and reads
// waiting while the lines are logged. Entries come in hash order, not sorted.
void ZBRuntimePlatformInfo::dump() {
  static constexpr char kFunction[] = "ZBRuntimePlatformInfo::dump";
  EvDebug log;
  HoldMapsAcrossFork();
  ZbCriticalSectionLock hold(&c_mapLock);
  log.DebugLvl(kFunction, 0, "Dumping additional settings overriden from TS");
  for (const auto& [key, value] : c_boolMap) {
    log.DebugLvl(kFunction, 0, "[%s]=[%d]", key.c_str(), value ? 1 : 0);
  }
  for (const auto& [key, value] : c_intMap) {
    log.DebugLvl(kFunction, 0, "[%s]=[%d]", key.c_str(), value);
  }
  for (const auto& [key, value] : c_stringMap) {
    // A password's text, even encrypted, stays out of the log.
    const bool secret = c_secretKeys.count(key) != 0 || KeyNamesPassword(key);
    // The key is printed either way. The mask has a fixed width, so it doesn't give away the
    // password's length.
    log.DebugLvl(kFunction, 0, "[%s]=[%s]", key.c_str(), secret ? "********" : value.c_str());
  }
}

// --- Reads ----------------------------------------------------------------------

int ZBRuntimePlatformInfo::getBoolean(const std::string& section, const std::string& valueName,
                                      bool& value) {
  const std::string key = MakeKey(section, valueName);
  HoldMapsAcrossFork();
  ZbCriticalSectionLock hold(&c_mapLock);
  // Looks in the boolean table alone: a number or string override under the same key has no effect
  // here.
  if (const auto it = c_boolMap.find(key); it != c_boolMap.end()) {
    value = it->second;
    return 1;
  }
  // The store fills value itself and its return code is passed on as it is.
  return store_.getBoolean(section.c_str(), valueName.c_str(), &value);
}

// Core of the number reads. It writes value only on success, and the forms built on it keep that
// rule.
int ZBRuntimePlatformInfo::getNumber(const std::string& section, const std::string& valueName,
                                     int& value) {
  const std::string key = MakeKey(section, valueName);
  HoldMapsAcrossFork();
  ZbCriticalSectionLock hold(&c_mapLock);
  if (const auto it = c_intMap.find(key); it != c_intMap.end()) {
    value = it->second;
    return 1;
  }
  uint32_t stored = 0;
  if (store_.getNumber(section.c_str(), valueName.c_str(), &stored) == 0) return 0;
  // The store hands out unsigned numbers; the same 32 bits are taken as signed, so 4294967295
  // becomes -1.
  value = static_cast<int32_t>(stored);
  return 1;
}

// Core of the string reads. An override with empty text still counts as found and returns 1.
int ZBRuntimePlatformInfo::getString(const std::string& section, const std::string& valueName,
                                     std::string& value) {
  const std::string key = MakeKey(section, valueName);
  HoldMapsAcrossFork();
  ZbCriticalSectionLock hold(&c_mapLock);
  if (const auto it = c_stringMap.find(key); it != c_stringMap.end()) {
    value = it->second;
    return 1;
  }
  return store_.getString(section.c_str(), valueName.c_str(), &value);
}

// --- Other forms ----------------------------------------------------------------

int ZBRuntimePlatformInfo::getBoolean(const std::string& section, const std::string& valueName,
                                      bool* value) {
  // A null pointer gives 0 without a lookup. The dereferenced argument selects the reference
  // overload, so the call doesn't come back here.
  return value == nullptr ? 0 : getBoolean(section, valueName, *value);
}

int ZBRuntimePlatformInfo::getNumber(const std::string& section, const std::string& valueName,
                                     unsigned int& value) {
  int read = 0;
  if (getNumber(section, valueName, read) == 0) return 0;
  // Undoes the signed step of the core read: -1 becomes 4294967295.
  value = static_cast<unsigned int>(read);
  return 1;
}

int ZBRuntimePlatformInfo::getNumber(const std::string& section, const std::string& valueName,
                                     long& value) {
  int read = 0;
  if (getNumber(section, valueName, read) == 0) return 0;
  // Widening keeps the sign, so -1 stays -1.
  value = read;
  return 1;
}

int ZBRuntimePlatformInfo::getNumber(const std::string& section, const std::string& valueName,
                                     unsigned long& value) {
  int read = 0;
  if (getNumber(section, valueName, read) == 0) return 0;
  // The step through uint32_t stops sign extension where long has 64 bits: -1 gives 4294967295,
  // not 18446744073709551615.
  value = static_cast<uint32_t>(read);
  return 1;
}

int ZBRuntimePlatformInfo::getNumber(const std::string& section, const std::string& valueName,
                                     int* value) {
  return value == nullptr ? 0 : getNumber(section, valueName, *value);
}

int ZBRuntimePlatformInfo::getNumber(const std::string& section, const std::string& valueName,
                                     unsigned int* value) {
  return value == nullptr ? 0 : getNumber(section, valueName, *value);
}

int ZBRuntimePlatformInfo::getNumber(const std::string& section, const std::string& valueName,
                                     long* value) {
  return value == nullptr ? 0 : getNumber(section, valueName, *value);
}

int ZBRuntimePlatformInfo::getNumber(const std::string& section, const std::string& valueName,
                                     unsigned long* value) {
  return value == nullptr ? 0 : getNumber(section, valueName, *value);
}

int ZBRuntimePlatformInfo::getString(const std::string& section, const std::string& valueName,
                                     std::string* value) {
  return value == nullptr ? 0 : getString(section, valueName, *value);
}

// On entry length is the buffer's capacity, on success the bytes written, both counting the NUL.
// "abc" needs 4: with 4 it is copied and length stays 4, with 3 the result is 0. A 0 therefore
// means either no value or too little room.
int ZBRuntimePlatformInfo::getString(const std::string& section, const std::string& valueName,
                                     char* buffer, int* length) {
  if (buffer == nullptr || length == nullptr) return 0;
  std::string text;
  if (getString(section, valueName, text) == 0) return 0;
  // Room for the terminating NUL, or nothing changes.
  if (*length < 0 || text.size() >= static_cast<size_t>(*length)) return 0;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  *length = static_cast<int>(text.size() + 1);
  return 1;
}

// Here length is a copy, so the written size is not reported back to the caller.
int ZBRuntimePlatformInfo::getString(const std::string& section, const std::string& valueName,
                                     char* buffer, int length) {
  return getString(section, valueName, buffer, &length);
}

int ZBRuntimePlatformInfo::getStringTrim(const std::string& section, const std::string& valueName,
                                         std::string& value) {
  if (getString(section, valueName, value) == 0) return 0;
  // Spaces and tabs are the characters given to trim, so a line break is kept. A value that ends
  // up empty still returns 1.
  value = FXString::Trim(value, " \t");
  return 1;
}

int ZBRuntimePlatformInfo::getStringTrim(const std::string& section, const std::string& valueName,
                                         std::string* value) {
  return value == nullptr ? 0 : getStringTrim(section, valueName, *value);
}

// Splits the whole text by the first delimiter, then every piece by the next, and so on. With ","
// and ";" the text "a,b;c" becomes "a" and "b;c", then "a", "b" and "c". When there is no value,
// items keeps what the caller had in it.
int ZBRuntimePlatformInfo::getStringList(const std::string& section, const std::string& valueName,
                                         std::vector<std::string>& items,
                                         const std::vector<std::string>* delimiters) {
  if (delimiters == nullptr) delimiters = &c_defaultDelimiters;
  std::string text;
  if (getString(section, valueName, text) == 0) return 0;
  std::vector<std::string> pieces{text};
  for (const std::string& delimiter : *delimiters) {
    // Each pass builds the list anew, so items ends up with the last pass's pieces only.
    items.clear();
    for (const std::string& piece : pieces) {
      std::vector<std::string> parts;
      FXString::SplitArguments(piece, delimiter, parts, FXString::kSplitDefault);
      items.insert(items.end(), parts.begin(), parts.end());
    }
    // Copied, not moved: the next pass clears items while reading pieces, and after the last pass
    // items is the caller's result.
    pieces = items;
  }
  return 1;
}
