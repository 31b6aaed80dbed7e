// The machine's time zones through ICU: Windows ids from ICU's zone mapping,
// rules from the main IANA zone of each id.
#include "platform/os/timezones.h"

#include <unicode/basictz.h>
#include <unicode/calendar.h>
#include <unicode/dtrule.h>
#include <unicode/strenum.h>
#include <unicode/timezone.h>
#include <unicode/tzrule.h>
#include <unicode/ucal.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>

#include "platform/os/utf.h"

namespace zb::os {
namespace {

constexpr int32_t kMsPerMinute = 60 * 1000;
constexpr int32_t kMsPerDay = 24 * 60 * kMsPerMinute;

void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void PutI32(uint8_t* p, int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}
uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
int32_t GetI32(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                              (static_cast<uint32_t>(p[2]) << 16) |
                              (static_cast<uint32_t>(p[3]) << 24));
}

void PutDate(uint8_t* p, const TziDate& d) {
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

std::string ToUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// The Windows form of an annual rule. `extra_ms` turns a rule given in
// standard or UTC time into the wall time in effect before the change.
TziDate DateFromRule(const icu::DateTimeRule& rule, int32_t raw_ms, int32_t saving_before_ms) {
  TziDate d;
  d.month = static_cast<uint16_t>(rule.getRuleMonth() + 1);
  const int32_t dom = rule.getRuleDayOfMonth();
  int32_t week = 1;
  switch (rule.getDateRuleType()) {
    case icu::DateTimeRule::DOW:
      week = rule.getRuleWeekInMonth() < 0 ? 5 : rule.getRuleWeekInMonth();
      break;
    case icu::DateTimeRule::DOW_GEQ_DOM:
      week = (dom - 1) / 7 + 1;
      break;
    case icu::DateTimeRule::DOW_LEQ_DOM:
      week = dom >= 28 ? 5 : std::max(1, dom / 7);
      break;
    case icu::DateTimeRule::DOM:
      week = (dom - 1) / 7 + 1;
      break;
  }
  d.day = static_cast<uint16_t>(std::clamp(week, 1, 5));
  const int32_t dow = rule.getRuleDayOfWeek();  // 1 = Sunday; 0 for a DOM rule
  d.day_of_week = static_cast<uint16_t>(dow >= 1 ? dow - 1 : 0);

  int64_t ms = rule.getRuleMillisInDay();
  if (rule.getTimeRuleType() == icu::DateTimeRule::STANDARD_TIME) ms += saving_before_ms;
  if (rule.getTimeRuleType() == icu::DateTimeRule::UTC_TIME) ms += raw_ms + saving_before_ms;
  // Windows cannot name midnight of the next day: 24:00 becomes 23:59:59.999.
  ms = std::clamp<int64_t>(ms, 0, kMsPerDay - 1);
  d.hour = static_cast<uint16_t>(ms / 3600000);
  d.minute = static_cast<uint16_t>(ms / kMsPerMinute % 60);
  d.second = static_cast<uint16_t>(ms / 1000 % 60);
  d.milliseconds = static_cast<uint16_t>(ms % 1000);
  return d;
}

bool ZoneFromIcu(const std::string& windows_id, SystemTimeZone* out) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString iana;
  icu::TimeZone::getIDForWindowsID(icu::UnicodeString::fromUTF8(windows_id), "001", iana, status);
  if (U_FAILURE(status) || iana.isEmpty()) return false;
  std::unique_ptr<icu::TimeZone> tz(icu::TimeZone::createTimeZone(iana));
  auto* basic = dynamic_cast<icu::BasicTimeZone*>(tz.get());
  if (basic == nullptr) return false;

  icu::InitialTimeZoneRule* initial = nullptr;
  icu::AnnualTimeZoneRule* std_rule = nullptr;
  icu::AnnualTimeZoneRule* dst_rule = nullptr;
  basic->getSimpleRulesNear(icu::Calendar::getNow(), initial, std_rule, dst_rule, status);
  std::unique_ptr<icu::InitialTimeZoneRule> own_initial(initial);
  std::unique_ptr<icu::AnnualTimeZoneRule> own_std(std_rule);
  std::unique_ptr<icu::AnnualTimeZoneRule> own_dst(dst_rule);
  if (U_FAILURE(status) || initial == nullptr) return false;

  const int32_t raw = initial->getRawOffset();
  SystemTimeZone zone;
  zone.key_name = windows_id;
  zone.iana_id = ToUtf8(iana);
  zone.std_name = windows_id;
  zone.dlt_name = windows_id;
  const size_t at = zone.dlt_name.find("Standard");
  if (at != std::string::npos) zone.dlt_name.replace(at, 8, "Daylight");
  zone.tzi.bias = -raw / kMsPerMinute;
  if (std_rule != nullptr && dst_rule != nullptr && dst_rule->getRule() != nullptr &&
      std_rule->getRule() != nullptr) {
    const int32_t saving = dst_rule->getDSTSavings();
    zone.tzi.daylight_bias = -saving / kMsPerMinute;
    zone.tzi.daylight_date = DateFromRule(*dst_rule->getRule(), raw, 0);
    zone.tzi.standard_date = DateFromRule(*std_rule->getRule(), raw, saving);
  }
  const int32_t minutes = raw / kMsPerMinute;
  char prefix[32];
  std::snprintf(prefix, sizeof(prefix), "(UTC%c%02d:%02d) ", minutes < 0 ? '-' : '+',
                std::abs(minutes) / 60, std::abs(minutes) % 60);
  zone.display = prefix + zone.iana_id;
  *out = std::move(zone);
  return true;
}

uint32_t SetText(RegKey& key, const char* name, const std::string& text) {
  return key.SetValue(name, REG_SZ, text.c_str(), static_cast<uint32_t>(text.size() + 1));
}

}  // namespace

std::array<uint8_t, kTziSize> EncodeTzi(const TziRecord& record) {
  std::array<uint8_t, kTziSize> bytes{};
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

std::vector<SystemTimeZone> ListSystemTimeZones() {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::StringEnumeration> ids(icu::TimeZone::createEnumeration(status));
  std::vector<SystemTimeZone> zones;
  if (U_FAILURE(status) || ids == nullptr) return zones;
  std::set<std::string> windows_ids;
  while (const icu::UnicodeString* id = ids->snext(status)) {
    if (U_FAILURE(status)) break;
    UErrorCode st = U_ZERO_ERROR;
    icu::UnicodeString win;
    icu::TimeZone::getWindowsID(*id, win, st);
    if (U_SUCCESS(st) && !win.isEmpty()) windows_ids.insert(ToUtf8(win));
  }
  for (const std::string& win : windows_ids) {
    SystemTimeZone zone;
    if (ZoneFromIcu(win, &zone)) zones.push_back(std::move(zone));
  }
  std::sort(zones.begin(), zones.end(), [](const SystemTimeZone& a, const SystemTimeZone& b) {
    return FoldCase(a.key_name) < FoldCase(b.key_name);
  });
  return zones;
}

std::string CurrentTimeZoneKeyName() {
  std::unique_ptr<icu::TimeZone> host(icu::TimeZone::detectHostTimeZone());
  if (host == nullptr) return {};
  icu::UnicodeString id;
  host->getID(id);
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString win;
  icu::TimeZone::getWindowsID(id, win, status);
  if (U_FAILURE(status)) return {};
  return ToUtf8(win);
}

uint32_t WriteTimeZoneKeys(RegHive hive) {
  const std::vector<SystemTimeZone> zones = ListSystemTimeZones();
  RegKey root;
  uint32_t rc =
      root.Create(hive, kTimeZonesKeyPath, KEY_ALL_ACCESS, REG_OPTION_NON_VOLATILE, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  for (const SystemTimeZone& zone : zones) {
    RegKey key;
    rc = key.Create(root, zone.key_name, KEY_ALL_ACCESS, REG_OPTION_NON_VOLATILE, nullptr);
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
  if (current.empty()) return ERROR_SUCCESS;
  RegKey info;
  rc = info.Create(hive, kTimeZoneInformationKeyPath, KEY_ALL_ACCESS, REG_OPTION_NON_VOLATILE,
                   nullptr);
  if (rc == ERROR_SUCCESS) rc = SetText(info, "TimeZoneKeyName", current);
  return rc;
}

}  // namespace zb::os
