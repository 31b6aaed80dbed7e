// Product version texts and mangled host names.
//
// GetAllInfoFromVersionStr reads the forms the product writes ("11.20.5",
// "11.0.200.5", "11 SP20 HPK5", "11 SP20.5", "11 SP20b", "SP20", "20") into a
// ZbStdVersion; FormatZbStdVersionString gives back "release.sp.update".
// Numbers in a version text are decimal, also with leading zeros ("08" is 8),
// or hexadecimal after "0x"; each stops at the first other character, a text
// without one reads 0, and values beyond 32 bits saturate.
//
// A mangled host name joins host, client, port 1, port 2 and an extra text
// with "*", leaving out empty fields at the end; fields are not escaped.
// All functions are pure and thread-safe; none throws for bad input.
#pragma once

#include <cstdint>
#include <string>

// A version: eight fields, all -1 until set.
struct ZbStdVersion {
  int32_t release = -1;
  int32_t reserved1 = -1;
  int32_t servicePack = -1;
  int32_t servicePackLetter = -1;  // 1 for "a" ... 26 for "z"
  int32_t reserved4 = -1;
  int32_t reserved5 = -1;
  int32_t update = -1;
  int32_t reserved7 = -1;
};

// The field GetInfoFromVersionStr returns.
enum VersionFields : int32_t {
  VERSION_RELEASE = 0,
  VERSION_SERVICE_PACK = 2,
  VERSION_SERVICE_PACK_LETTER = 3,
  VERSION_UPDATE = 8,
};

// CompareSPVersion's answer.
enum SP_VERSION_COMPARE : int32_t {
  SP_VERSION_INVALID = -1,  // a version cannot be read
  SP_VERSION_EQUAL = 0,
  SP_VERSION_OLDER = 1,  // the first is older than the second
  SP_VERSION_NEWER = 2,  // the first is newer
};

// True when the text has one of the forms; fields the form does not give
// keep their values, and a text of no form leaves the structure unchanged.
bool GetAllInfoFromVersionStr(const char* versionText, ZbStdVersion& version);
inline bool GetAllInfoFromVersionStr(const std::string& versionText, ZbStdVersion& version) {
  return GetAllInfoFromVersionStr(versionText.c_str(), version);
}
// One field of the parsed text; -1 when the text is no version, the field
// is unset or `field` is not a VersionFields value.
int GetInfoFromVersionStr(const char* versionText, VersionFields field);
inline int GetInfoFromVersionStr(const std::string& versionText, VersionFields field) {
  return GetInfoFromVersionStr(versionText.c_str(), field);
}
// "release.sp.update"; empty unless release > 0, sp >= 0 and update >= 0.
std::string FormatZbStdVersionString(const ZbStdVersion& version);

// Service packs of 1000 and more compare as major (/100) and minor (%100).
SP_VERSION_COMPARE CompareSPVersion(const char* first, const char* second);
SP_VERSION_COMPARE CompareSPVersion(const char* first, int second);
SP_VERSION_COMPARE CompareSPVersion(int first, int second);

// A null text counts as empty; a port of 0 as not given.
std::string MangleHostName(const char* host, const char* client, int port1, int port2,
                           const char* extra);
std::string MangleHostName(const char* host, const char* client, int port1, int port2);
// Fills each output whose pointer is not null. At most five fields are read;
// anything after a sixth "*"-separated field is dropped. Ports read as
// decimal numbers, 0 when empty or not numeric.
void DemangleHostName(const char* mangled, std::string* host, std::string* client, int* port1,
                      int* port2, std::string* extra);
void DemangleHostName(const char* mangled, std::string& host, std::string& client, int& port1,
                      int& port2, std::string& extra);
void DemangleHostName(const char* mangled, std::string& host, std::string& client, int& port1,
                      int& port2);
std::string GetHostNameFromMangledHostName(const char* mangled);
std::string GetClientNameFromMangledHostName(const char* mangled);
