// The machine's time zones in their Windows form. The zone data comes from
// ICU through libzbos_icu, loaded on the first request (icu/zone_source.h);
// the byte form and the registry copy are here.
#include "platform/os/timezones.h"

#include <algorithm>

#include "platform/os/cancel_guard.h"
#include "platform/os/fork.h"
#include "platform/os/icu/zone_source.h"
#include "platform/os/icu_module_internal.h"
#include "platform/os/module.h"
#include "platform/os/utf.h"

namespace zb::os {
namespace {

// Shifting by value rather than copying memory gives the same low-byte-first order on any host:
// 0x07E8 becomes E8 07.
void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
// Works on the unsigned form, so a negative bias is stored as its two's complement: -60 becomes C4
// FF FF FF.
void PutI32(uint8_t* p, int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}
uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
int32_t GetI32(const uint8_t* p) {
  // Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or more
  // would be shifted into the sign bit.
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                              (static_cast<uint32_t>(p[2]) << 16) |
                              (static_cast<uint32_t>(p[3]) << 24));
}

void PutDate(uint8_t* p, const TziDate& d) {
  // The array fixes the stored order, in which day_of_week comes before day. GetDate reads the
  // same eight fields at offsets 0 to 14, so the two must change together.
  const uint16_t fields[8] = {d.year, d.month,  d.day_of_week, d.day,
                              d.hour, d.minute, d.second,      d.milliseconds};
  for (int i = 0; i < 8; ++i) PutU16(p + 2 * i, fields[i]);
}
TziDate GetDate(const uint8_t* p) {
  TziDate d;
  d.year = GetU16(p);
  d.month = GetU16(p + 2);
  d.day_of_week = GetU16(p + 4);
  d.day = GetU16(p + 6);
  d.hour = GetU16(p + 8);
  d.minute = GetU16(p + 10);
  d.second = GetU16(p + 12);
  d.milliseconds = GetU16(p + 14);
  return d;
}

// The ICU module's entry points, bound once; both null when the module or
// ICU cannot be loaded, which the callers take for "no zones".
struct ZoneSource {
  icu_zones::ListZonesFn list = nullptr;
  icu_zones::CurrentZoneFn current = nullptr;
};

const ZoneSource& Source() {
  // The static's initializer runs once even when threads race here, and a failed load is kept too:
  // later calls get the same null pointers without another try.
  static const ZoneSource source = [] {
    ZoneSource bound;
    void* module = IcuModule();
    void* list = nullptr;
    void* current = nullptr;
    // Both symbols must resolve before either is stored, so a caller never sees one pointer set
    // and the other null.
    if (module == nullptr || !FindSymbol(module, icu_zones::kListZonesSymbol, &list, nullptr) ||
        !FindSymbol(module, icu_zones::kCurrentZoneSymbol, &current, nullptr) || list == nullptr ||
        current == nullptr) {
      return bound;
    }
    bound.list = reinterpret_cast<icu_zones::ListZonesFn>(list);
    bound.current = reinterpret_cast<icu_zones::CurrentZoneFn>(current);
    return bound;
  }();
  return source;
}

uint32_t SetText(RegKey& key, const char* name, const std::string& text) {
  // The stored size counts the terminating NUL, so an empty text still writes one byte.
  return key.SetValue(name, REG_SZ, text.c_str(), static_cast<uint32_t>(text.size() + 1));
}

}  // namespace

std::array<uint8_t, kTziSize> EncodeTzi(const TziRecord& record) {
  std::array<uint8_t, kTziSize> bytes{};
  // Three 4-byte biases fill offsets 0 to 11, then two 16-byte dates start at 12 and 28 and end at
  // 44, which is kTziSize. DecodeTzi mirrors these offsets.
  PutI32(bytes.data(), record.bias);
  PutI32(bytes.data() + 4, record.standard_bias);
  PutI32(bytes.data() + 8, record.daylight_bias);
  PutDate(bytes.data() + 12, record.standard_date);
  PutDate(bytes.data() + 28, record.daylight_date);
  return bytes;
}

bool DecodeTzi(const uint8_t* data, size_t size, TziRecord* out) {
  if (data == nullptr || size < kTziSize || out == nullptr) return false;
  TziRecord r;
  r.bias = GetI32(data);
  r.standard_bias = GetI32(data + 4);
  r.daylight_bias = GetI32(data + 8);
  r.standard_date = GetDate(data + 12);
  r.daylight_date = GetDate(data + 28);
  *out = r;
  return true;
}

// Both entries hold terminates off to their end: ICU holds its own locks.
std::vector<SystemTimeZone> ListSystemTimeZones() {
  // Declared first and so destroyed last: it still holds when the fork step below is released.
  const EntryGuard no_terminate;
  std::vector<SystemTimeZone> zones;
  {
    // ICU's own locks, and the first load behind Source(): a fork waits.
    const ForkStep step;
    if (!step.ok()) return {};
    const ZoneSource& source = Source();
    // A failed call returns a fresh empty list, dropping whatever was already put into zones.
    if (source.list == nullptr || !source.list(&zones)) return {};
  }
  // Sorting runs after the fork step's scope has closed, so a fork need not wait for it.
  std::sort(zones.begin(), zones.end(), [](const SystemTimeZone& a, const SystemTimeZone& b) {
    return FoldCase(a.key_name) < FoldCase(b.key_name);
  });
  return zones;
}

std::string CurrentTimeZoneKeyName() {
  const EntryGuard no_terminate;
  std::string key_name;
  const ForkStep step;
  if (!step.ok()) return {};
  const ZoneSource& source = Source();
  if (source.current == nullptr || !source.current(&key_name)) return {};
  return key_name;
}

uint32_t WriteTimeZoneKeys(RegHive hive) {
  // An empty list is no error here: the root key is still created and the current zone is still
  // tried.
  const std::vector<SystemTimeZone> zones = ListSystemTimeZones();
  RegKey root;
  uint32_t rc =
      root.Create(hive, kTimeZonesKeyPath, KEY_ALL_ACCESS, REG_OPTION_NON_VOLATILE, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  for (const SystemTimeZone& zone : zones) {
    RegKey key;
    rc = key.Create(root, zone.key_name, KEY_ALL_ACCESS, REG_OPTION_NON_VOLATILE, nullptr);
    // The first failing write leaves its code in rc, which skips the zone's remaining values and
    // ends the loop below. Zones written before it stay in the hive, as nothing is rolled back.
    if (rc == ERROR_SUCCESS) rc = SetText(key, "Display", zone.display);
    if (rc == ERROR_SUCCESS) rc = SetText(key, "Std", zone.std_name);
    if (rc == ERROR_SUCCESS) rc = SetText(key, "Dlt", zone.dlt_name);
    if (rc == ERROR_SUCCESS) {
      const auto tzi = EncodeTzi(zone.tzi);
      rc = key.SetValue("TZI", REG_BINARY, tzi.data(), static_cast<uint32_t>(tzi.size()));
    }
    if (rc != ERROR_SUCCESS) return rc;
  }
  const std::string current = CurrentTimeZoneKeyName();
  // Having no current zone counts as success, and the hive's TimeZoneKeyName is then left as it
  // was.
  if (current.empty()) return ERROR_SUCCESS;
  RegKey info;
  rc = info.Create(hive, kTimeZoneInformationKeyPath, KEY_ALL_ACCESS, REG_OPTION_NON_VOLATILE,
                   nullptr);
  if (rc == ERROR_SUCCESS) rc = SetText(info, "TimeZoneKeyName", current);
  return rc;
}

}  // namespace zb::os
