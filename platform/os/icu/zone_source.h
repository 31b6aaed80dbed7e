// The entry points of libzbos_icu, the module that reads the machine's time
// zones from ICU.
//
// zbos does not link ICU: loading it costs every process of the product a few
// milliseconds at start, and only the time-zone calls need it. timezones.cc
// loads this module from zbos's own folder on the first zone request and
// resolves these two functions by name; when the module or ICU is missing,
// the zone calls answer "no zones" (an empty list, an empty name).
//
// Both sides are built from one tree with one compiler, so the functions pass
// C++ types. They are thread-safe (ICU's zone calls are).
#pragma once

#include <string>
#include <vector>

#include "platform/os/timezones.h"

namespace zb::os::icu_zones {

inline constexpr char kModuleFile[] = "libzbos_icu.so";

// Every Windows zone ICU knows, unsorted. False when ICU cannot give its list.
inline constexpr char kListZonesSymbol[] = "ZbOsIcuListZones";
using ListZonesFn = bool (*)(std::vector<SystemTimeZone>* zones);

// The Windows zone id of the host's zone (TZ, else /etc/localtime); false
// when it has none.
inline constexpr char kCurrentZoneSymbol[] = "ZbOsIcuCurrentZone";
using CurrentZoneFn = bool (*)(std::string* key_name);

}  // namespace zb::os::icu_zones
