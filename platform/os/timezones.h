// The machine's time zones in the form Windows keeps them in its registry.
//
// Windows stores its zone database under kTimeZonesKeyPath (one key per zone,
// named by its English standard-time name, with the texts "Display", "Std",
// "Dlt" and the 44-byte binary "TZI") and the current zone under
// kTimeZoneInformationKeyPath ("TimeZoneKeyName"). Here the same data comes
// from ICU's copy of tzdata: every Windows zone id ICU knows, with the rules
// of its main IANA zone near the present day.
//
// Readers look in the registry first and ask this source when the registry
// has no such keys (see TNTimeZone); WriteTimeZoneKeys copies the source into
// a hive for a person or tool that wants to see the keys. Thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/registry.h"

namespace zb::os {

inline constexpr char kTimeZonesKeyPath[] =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones";
inline constexpr char kTimeZoneInformationKeyPath[] =
    "SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation";

// A SYSTEMTIME as a zone rule uses it: `day` is the occurrence of
// `day_of_week` in the month (1 to 5, 5 the last), year 0, hour the local
// time before the change.
struct TziDate {
  uint16_t year = 0;
  uint16_t month = 0;        // 0: no rule
  uint16_t day_of_week = 0;  // 0 Sunday
  uint16_t day = 0;
  uint16_t hour = 0;
  uint16_t minute = 0;
  uint16_t second = 0;
  uint16_t milliseconds = 0;
};

// REG_TZI_FORMAT: biases in minutes, local time + bias = UTC.
struct TziRecord {
  int32_t bias = 0;
  int32_t standard_bias = 0;
  int32_t daylight_bias = 0;
  TziDate standard_date;
  TziDate daylight_date;
};

inline constexpr size_t kTziSize = 44;

// The record's little-endian bytes, as Windows writes "TZI".
std::array<uint8_t, kTziSize> EncodeTzi(const TziRecord& record);
// Reads the first 44 bytes; false (out untouched) when `size` is smaller.
bool DecodeTzi(const uint8_t* data, size_t size, TziRecord* out);

struct SystemTimeZone {
  std::string key_name;  // Windows zone id, e.g. "W. Europe Standard Time"
  std::string display;   // "(UTC+01:00) Europe/Berlin"
  std::string std_name;  // English standard-time name (the key name)
  std::string dlt_name;  // English daylight-time name
  std::string iana_id;   // the IANA zone the rules come from
  TziRecord tzi;
};

// Every Windows zone ICU knows, sorted by key name without regard to case.
// Empty when ICU cannot give its zone list.
std::vector<SystemTimeZone> ListSystemTimeZones();

// The Windows zone id of the machine's current zone (TZ, else
// /etc/localtime); empty when it has none.
std::string CurrentTimeZoneKeyName();

// Writes the zone keys and the current zone's "TimeZoneKeyName" into `hive`,
// replacing what the zone keys held. A Windows error number.
[[nodiscard]] uint32_t WriteTimeZoneKeys(RegHive hive);

}  // namespace zb::os
