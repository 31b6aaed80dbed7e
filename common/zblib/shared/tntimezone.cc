// The time-zone list and the re-entrant run-time wrappers.
#include "shared/zblib/tntimezone.h"

#include <time.h>

#include <cstring>
#include <mutex>

#include "platform/os/fork.h"
#include "platform/os/mutex.h"
#include "platform/os/registry.h"
#include "platform/os/timezones.h"
#include "platform/os/utf.h"
#include "shared/zblib/zbmodule.h"

std::vector<TNTimeZone> TNTimeZone::lstTimeZones;

namespace {

constexpr int kDayShift = 86400;
// The buffers of the Windows form: key names of 128 characters, "Display" of
// 128 bytes of UTF-16, "Std" and "TZI" of 128 bytes, "TimeZoneKeyName" of
// 1024 bytes of UTF-16.
constexpr size_t kNameChars = 128;
constexpr size_t kDisplayUnits = 64;
constexpr uint32_t kValueBytes = 128;
constexpr size_t kKeyNameUnits = 512;

// Guards the first fill of lstTimeZones, across store reads: a forked child
// makes it anew (the list is published whole or not at all).
zb::os::Mutex g_listMutex;

// tzset() rewrites tzname: read it under one lock. A forked child neither
// waits for it nor for the C library's zone lock, which a parent thread may
// have held at the fork: it reads the name the parent last set (so it never
// takes this lock either).
zb::os::Mutex g_standardNameMutex;
std::string RunTimeStandardName() {
  if (zb::os::ForkGeneration() != 0) return tzname[0] != nullptr ? tzname[0] : "";
  zb::os::MutexHold lock(&g_standardNameMutex);
  tzset();
  return tzname[0] != nullptr ? tzname[0] : "";
}

size_t Utf16Units(std::string_view utf8) { return zb::os::Utf8ToUtf16(utf8).size(); }

// A text value read into a buffer of `bytes`; the text ends at its first NUL.
bool QueryText(const zb::os::RegKey& key, const char* name, uint32_t bytes, std::string* text) {
  std::string buffer(bytes, '\0');
  uint32_t size = bytes;
  if (key.QueryValue(name, nullptr, buffer.data(), &size) != ERROR_SUCCESS) return false;
  buffer.resize(size);
  *text = buffer.substr(0, buffer.find('\0'));
  return true;
}

// A wide text of at most `units` UTF-16 units with its NUL, as UTF-8.
bool QueryWideText(const zb::os::RegKey& key, const char* name, size_t units, std::string* text) {
  // Enough UTF-8 bytes for any text that fits `units`.
  std::string raw;
  if (!QueryText(key, name, static_cast<uint32_t>(units * 3), &raw)) return false;
  if (Utf16Units(raw) + 1 > units) return false;
  const std::wstring wide = zb::os::Utf8ToWide(raw);
  zbWideToUtf8String(wide.c_str(), text);
  return true;
}

int Shift(int32_t minutes) { return minutes * 60 + kDayShift; }

TNTimeZone FromRecord(const zb::os::TziRecord& r) {
  TNTimeZone zone;
  zone.bias = Shift(r.bias);
  zone.standardBias = Shift(r.standard_bias);
  zone.daylightBias = Shift(r.daylight_bias);
  zone.daylightMonth = r.daylight_date.month;
  zone.daylightWeek = r.daylight_date.day;
  zone.daylightDayOfWeek = r.daylight_date.day_of_week;
  zone.daylightMinute = r.daylight_date.hour * 60 + r.daylight_date.minute;
  zone.standardMonth = r.standard_date.month;
  zone.standardWeek = r.standard_date.day;
  zone.standardDayOfWeek = r.standard_date.day_of_week;
  zone.standardMinute = r.standard_date.hour * 60 + r.standard_date.minute;
  zone.hasDaylight = zone.daylightMonth != 0 ? 1 : 0;
  return zone;
}

// One zone key; false when any part cannot be read.
bool ReadZone(const zb::os::RegKey& root, const std::string& name, TNTimeZone* zone) {
  if (Utf16Units(name) + 1 > kNameChars) return false;
  zb::os::RegKey key;  // closed on every road out
  if (key.Open(root, name, KEY_READ) != ERROR_SUCCESS) return false;
  std::string display, standard;
  if (!QueryWideText(key, "Display", kDisplayUnits, &display)) return false;
  if (!QueryText(key, "Std", kValueBytes, &standard)) return false;
  uint8_t tzi[kValueBytes];
  uint32_t size = sizeof(tzi);
  if (key.QueryValue("TZI", nullptr, tzi, &size) != ERROR_SUCCESS) return false;
  zb::os::TziRecord record;
  if (!zb::os::DecodeTzi(tzi, size, &record)) return false;
  *zone = FromRecord(record);
  zone->displayName = std::move(display);
  zone->standardName = std::move(standard);
  zone->keyName = name;
  return true;
}

// The machine's own zones, for a store that keeps none.
void ReadSystemZones(std::vector<TNTimeZone>* zones) {
  for (const zb::os::SystemTimeZone& system : zb::os::ListSystemTimeZones()) {
    TNTimeZone zone = FromRecord(system.tzi);
    zone.displayName = system.display;
    zone.standardName = system.std_name;
    zone.keyName = system.key_name;
    zones->push_back(std::move(zone));
  }
}

}  // namespace

bool TNTimeZone::fetchTimeZonesFromRegistry() {
  zb::os::ReplaceLockInChild<&g_listMutex>();
  zb::os::MutexHold lock(&g_listMutex);
  if (!lstTimeZones.empty()) return true;
  zb::os::RegKey root;
  const uint32_t rc = root.Open(HKEY_LOCAL_MACHINE, zb::os::kTimeZonesKeyPath, KEY_READ);
  std::vector<TNTimeZone> zones;
  if (rc == ERROR_FILE_NOT_FOUND) {
    ReadSystemZones(&zones);
  } else {
    zb::os::RegKeyInfo info;
    if (rc != ERROR_SUCCESS || root.QueryInfo(&info) != ERROR_SUCCESS) {
      lstTimeZones.clear();
      return false;
    }
    for (uint32_t i = 0; i < info.subkeys; ++i) {
      std::string name;
      TNTimeZone zone;
      if (root.EnumKey(i, &name) != ERROR_SUCCESS) continue;
      if (ReadZone(root, name, &zone)) zones.push_back(std::move(zone));
    }
  }
  lstTimeZones = std::move(zones);
  return true;
}

std::vector<TNTimeZone>& TNTimeZone::getTimeZoneList() { return lstTimeZones; }

std::string TNTimeZone::getDisplayNameFromEnglishStdName(const char* name) {
  if (name == nullptr || !fetchTimeZonesFromRegistry()) return {};
  for (const TNTimeZone& zone : lstTimeZones) {
    if (zone.keyName == name) return zone.displayName;
  }
  return {};
}

std::string TNTimeZone::getEnglishStdNameFromLocalStdName(const char* name) {
  if (name == nullptr || !fetchTimeZonesFromRegistry()) return {};
  for (const TNTimeZone& zone : lstTimeZones) {
    if (zone.standardName == name) return zone.keyName;
  }
  return {};
}

std::string TNTimeZone::getEnglishTimeZoneStdName() {
  std::string english = getEnglishStdNameFromLocalStdName(RunTimeStandardName().c_str());
  if (!english.empty()) return english;
  zb::os::RegKey key;
  uint32_t rc = key.Open(HKEY_LOCAL_MACHINE, zb::os::kTimeZoneInformationKeyPath, KEY_READ);
  if (rc == ERROR_SUCCESS) {
    std::string text;
    std::string raw(kKeyNameUnits * 3, '\0');
    uint32_t size = static_cast<uint32_t>(raw.size());
    rc = key.QueryValue("TimeZoneKeyName", nullptr, raw.data(), &size);
    if (rc == ERROR_SUCCESS) {
      raw.resize(size);
      text = raw.substr(0, raw.find('\0'));
      return Utf16Units(text) + 1 <= kKeyNameUnits ? text : std::string();
    }
  }
  // A store without the key (or the value) leaves the answer to the machine.
  return rc == ERROR_FILE_NOT_FOUND ? zb::os::CurrentTimeZoneKeyName() : std::string();
}

bool TNTimeZone::init() {
  const std::string standard = RunTimeStandardName();
  if (!fetchTimeZonesFromRegistry()) return false;
  for (const TNTimeZone& zone : lstTimeZones) {
    if (zone.standardName == standard) {
      *this = zone;
      return true;
    }
  }
  // Linux names standard time by an abbreviation ("CET") that no zone's
  // "Std" carries: take the current zone by its key instead.
  const std::string english = getEnglishTimeZoneStdName();
  if (english.empty()) return false;
  for (const TNTimeZone& zone : lstTimeZones) {
    if (zone.keyName == english) {
      *this = zone;
      return true;
    }
  }
  return false;
}

// --- Re-entrant wrappers --------------------------------------------------------

namespace {

// asctime_r needs 26 bytes; room to spare for wide years.
thread_local char t_asctime[64];
thread_local tm t_tm;
thread_local HostEntData t_host;
thread_local ServEntData t_serv;

char* CopyOut(const char* text, char* buffer, unsigned length) {
  if (text == nullptr || buffer == nullptr || length == 0) return const_cast<char*>(text);
  std::strncpy(buffer, text, length);
  buffer[length - 1] = '\0';
  return buffer;
}

}  // namespace

char* ZB_asctime(const tm* time, char* buffer, unsigned length) {
  if (time == nullptr) return nullptr;
  return CopyOut(asctime_r(time, t_asctime), buffer, length);
}

char* ZB_ctime(const int32_t* time, char* buffer, unsigned length) {
  if (time == nullptr) return nullptr;
  const time_t t = *time;
  tm local;
  tzset();  // localtime_r need not look at TZ again by itself
  if (localtime_r(&t, &local) == nullptr) return nullptr;
  return CopyOut(asctime_r(&local, t_asctime), buffer, length);
}

tm* ZB_gmtime(const int32_t* time, tm* out) {
  if (time == nullptr) return nullptr;
  const time_t t = *time;
  tm result;
  if (gmtime_r(&t, &result) == nullptr) return nullptr;
  tm* target = out != nullptr ? out : &t_tm;
  *target = result;
  return target;
}

tm* ZB_localtime(const int32_t* time, tm* out) {
  if (time == nullptr) return nullptr;
  const time_t t = *time;
  tm result;
  tzset();
  if (localtime_r(&t, &result) == nullptr) return nullptr;
  tm* target = out != nullptr ? out : &t_tm;
  *target = result;
  return target;
}

hostent* ZB_gethostbyaddr(const char* address, int length, int type, HostEntData* data) {
  return zb::os::LookUpHostByAddress(address, length, type, data != nullptr ? data : &t_host);
}

servent* ZB_getservbyname(const char* name, const char* protocol, ServEntData* data) {
  return zb::os::LookUpService(name, protocol, data != nullptr ? data : &t_serv);
}
