// TNTimeZone: the Windows time-zone database, read once per process, and the
// re-entrant forms of the run time's look-ups that return shared storage.
//
// The zones come from the settings store (HKEY_LOCAL_MACHINE, the keys below
// zb::os::kTimeZonesKeyPath); a store without those keys is read through to
// the machine's own zones (platform/os/timezones.h). The list is filled by the
// first successful fetch, under a process-wide lock, and never refreshed.
// Failures are reported only as false, an empty string or a missing zone.
//
// The ZB_ wrappers use the libc _r forms: each thread has its own storage for
// callers that pass none, so every wrapper is safe on any thread. With a
// caller's record the result lives in that record alone.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "platform/os/host_lookup.h"

class TNTimeZone {
 public:
  // 1 when the zone has a daylight-saving rule (its daylight month is set).
  int hasDaylight = 0;
  // Biases in seconds + 86400 (local time + bias = UTC; subtract 86400).
  int bias = 0;
  int daylightBias = 0;
  int standardBias = 0;
  // Start of daylight time: month 1-12 (0 none), occurrence 1-5 of the
  // weekday (5 the last), weekday (0 Sunday), local minutes after midnight.
  int daylightMonth = 0;
  int daylightWeek = 0;
  int daylightDayOfWeek = 0;
  int daylightMinute = 0;
  // Return to standard time, the same way.
  int standardMonth = 0;
  int standardWeek = 0;
  int standardDayOfWeek = 0;
  int standardMinute = 0;
  std::string displayName;   // UTF-8
  std::string standardName;  // localized standard-time name ("Std")
  std::string keyName;       // the zone's key: its English standard-time name

  // Every zone read, in key order; empty until the first successful fetch.
  static std::vector<TNTimeZone> lstTimeZones;

  // Fills lstTimeZones unless it already holds zones. False when the zone
  // root cannot be read; true also when no zone could be (the next call
  // tries again). Zones whose name, "Display", "Std" or "TZI" cannot be read
  // (or are too long, or "TZI" is shorter than 44 bytes) are skipped.
  static bool fetchTimeZonesFromRegistry();
  // The list as it stands; does not fill it.
  static std::vector<TNTimeZone>& getTimeZoneList();
  // displayName of the zone whose keyName is `name` (case-sensitive); empty
  // when there is none or the list cannot be filled.
  static std::string getDisplayNameFromEnglishStdName(const char* name);
  // keyName of the first zone whose standardName is `name`; else empty.
  static std::string getEnglishStdNameFromLocalStdName(const char* name);
  // The English name of the current zone: by the run time's standard-time
  // name, else the store's "TimeZoneKeyName", else the machine's zone.
  static std::string getEnglishTimeZoneStdName();

  // Makes this object a copy of the current zone: the first whose
  // standardName is the run time's standard-time name, else the zone whose
  // keyName is getEnglishTimeZoneStdName(). False when none is found.
  bool init();
};

// The callers' records of the socket wrappers, HostEntData and ServEntData,
// come from platform/os/host_lookup.h.

// asctime of `time`. Without a buffer (or when formatting fails) the result is
// the calling thread's own storage (null on failure); else at most `length`
// bytes are copied, the last byte of the buffer is always NUL, and the result
// is `buffer`.
char* ZB_asctime(const tm* time, char* buffer, unsigned length);
// The same over the local time of a 32-bit time value; null when the
// conversion fails.
char* ZB_ctime(const int32_t* time, char* buffer, unsigned length);
// UTC and local broken-down time of a 32-bit time value: into `out` (and
// `out` returned) or into the calling thread's storage; null on failure.
tm* ZB_gmtime(const int32_t* time, tm* out);
tm* ZB_localtime(const int32_t* time, tm* out);
// Host and service look-ups: into the record (its names and lists stay valid
// as long as the record) or into the calling thread's storage (valid until
// the thread's next look-up); null when the look-up fails.
hostent* ZB_gethostbyaddr(const char* address, int length, int type, HostEntData* data);
servent* ZB_getservbyname(const char* name, const char* protocol, ServEntData* data);
