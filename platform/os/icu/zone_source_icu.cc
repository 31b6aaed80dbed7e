// libzbos_icu: the machine's time zones through ICU. Windows ids come from
// ICU's zone mapping, rules from the main IANA zone of each id near today.
// Loaded by timezones.cc on first use (see zone_source.h).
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
#include <cstdlib>
#include <memory>
#include <set>
#include <type_traits>

#include "platform/os/icu/zone_source.h"

namespace zb::os {
namespace {

constexpr int32_t kMsPerMinute = 60 * 1000;
// 86,400,000, which still fits 32 bits.
constexpr int32_t kMsPerDay = 24 * 60 * kMsPerMinute;

std::string ToUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// The Windows form of an annual rule. `extra_ms` turns a rule given in
// standard or UTC time into the wall time in effect before the change.
TziDate DateFromRule(const icu::DateTimeRule& rule, int32_t raw_ms, int32_t saving_before_ms) {
  TziDate d;
  // ICU's months start at 0 and Windows' at 1: March is 2 there and 3 here.
  d.month = static_cast<uint16_t>(rule.getRuleMonth() + 1);
  const int32_t dom = rule.getRuleDayOfMonth();
  int32_t week = 1;
  switch (rule.getDateRuleType()) {
    case icu::DateTimeRule::DOW:
      // A negative week counts from the month's end; Windows writes the last one as 5.
      week = rule.getRuleWeekInMonth() < 0 ? 5 : rule.getRuleWeekInMonth();
      break;
    case icu::DateTimeRule::DOW_GEQ_DOM:
      // "Sunday on or after the 8th" is the second Sunday: (8 - 1) / 7 + 1 = 2.
      week = (dom - 1) / 7 + 1;
      break;
    case icu::DateTimeRule::DOW_LEQ_DOM:
      // "Sunday on or before the 14th" falls on the 8th to 14th, so 14 / 7 = 2; a limit of 31
      // means the last one, 5.
      week = dom >= 28 ? 5 : std::max(1, dom / 7);
      break;
    case icu::DateTimeRule::DOM:
      week = (dom - 1) / 7 + 1;
      break;
  }
  d.day = static_cast<uint16_t>(std::clamp(week, 1, 5));
  // Windows counts weekdays from Sunday as 0, one less than ICU.
  const int32_t dow = rule.getRuleDayOfWeek();  // 1 = Sunday; 0 for a DOM rule
  d.day_of_week = static_cast<uint16_t>(dow >= 1 ? dow - 1 : 0);

  int64_t ms = rule.getRuleMillisInDay();
  // A rule in wall time needs nothing added. Central Europe changes at 1:00 UTC with a raw offset
  // of one hour: 1 + 1 + 0 = 2:00 into daylight time, and 1 + 1 + 1 = 3:00 back out of it.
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

// Fills `*out` only on success, so a caller can drop an id that gives false.
bool ZoneFromIcu(const std::string& windows_id, SystemTimeZone* out) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString iana;
  // "001" is the region code for the world and picks the id's main zone, not that of one country.
  icu::TimeZone::getIDForWindowsID(icu::UnicodeString::fromUTF8(windows_id), "001", iana, status);
  if (U_FAILURE(status) || iana.isEmpty()) return false;
  std::unique_ptr<icu::TimeZone> tz(icu::TimeZone::createTimeZone(iana));
  // Only a BasicTimeZone can give its rules.
  auto* basic = dynamic_cast<icu::BasicTimeZone*>(tz.get());
  if (basic == nullptr) return false;

  icu::InitialTimeZoneRule* initial = nullptr;
  icu::AnnualTimeZoneRule* std_rule = nullptr;
  icu::AnnualTimeZoneRule* dst_rule = nullptr;
  basic->getSimpleRulesNear(icu::Calendar::getNow(), initial, std_rule, dst_rule, status);
  // The caller owns the three rules. They are wrapped before the status is checked, so an early
  // return frees them too.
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
  // "Pacific Standard Time" gives "Pacific Daylight Time"; an id without the word, such as "UTC",
  // keeps one name for both.
  const size_t at = zone.dlt_name.find("Standard");
  if (at != std::string::npos) zone.dlt_name.replace(at, 8, "Daylight");
  // Windows' bias is what is added to local time to get UTC, so the sign turns: one hour east is
  // -60.
  zone.tzi.bias = -raw / kMsPerMinute;
  // A zone without daylight time near today has no such rules; its daylight bias and both dates
  // then keep their initial values.
  if (std_rule != nullptr && dst_rule != nullptr && dst_rule->getRule() != nullptr &&
      std_rule->getRule() != nullptr) {
    const int32_t saving = dst_rule->getDSTSavings();
    zone.tzi.daylight_bias = -saving / kMsPerMinute;
    // The third argument is the saving in force just before each change: none when daylight time
    // starts, the full saving when it ends.
    zone.tzi.daylight_date = DateFromRule(*dst_rule->getRule(), raw, 0);
    zone.tzi.standard_date = DateFromRule(*std_rule->getRule(), raw, saving);
  }
  const int32_t minutes = raw / kMsPerMinute;
  char prefix[32];
  // The sign is printed apart from the digits, as -30 / 60 is 0 and would lose it. -210 minutes
  // gives "(UTC-03:30) ".
  std::snprintf(prefix, sizeof(prefix), "(UTC%c%02d:%02d) ", minutes < 0 ? '-' : '+',
                std::abs(minutes) / 60, std::abs(minutes) % 60);
  zone.display = prefix + zone.iana_id;
  *out = std::move(zone);
  return true;
}

}  // namespace
}  // namespace zb::os

extern "C" {

__attribute__((visibility("default"))) bool ZbOsIcuListZones(
    std::vector<zb::os::SystemTimeZone>* zones) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::StringEnumeration> ids(icu::TimeZone::createEnumeration(status));
  if (U_FAILURE(status) || ids == nullptr) return false;
  // Many IANA zones share one Windows id; the set keeps each id once.
  std::set<std::string> windows_ids;
  while (const icu::UnicodeString* id = ids->snext(status)) {
    if (U_FAILURE(status)) break;
    // A status of its own for each id: ICU calls do nothing when handed a failed one, so one bad
    // mapping would otherwise end the whole walk.
    UErrorCode st = U_ZERO_ERROR;
    icu::UnicodeString win;
    icu::TimeZone::getWindowsID(*id, win, st);
    if (U_SUCCESS(st) && !win.isEmpty()) windows_ids.insert(zb::os::ToUtf8(win));
  }
  for (const std::string& win : windows_ids) {
    zb::os::SystemTimeZone zone;
    // Adds to what `zones` already holds and leaves out ids without usable rules.
    if (zb::os::ZoneFromIcu(win, &zone)) zones->push_back(std::move(zone));
  }
  return true;
}

__attribute__((visibility("default"))) bool ZbOsIcuCurrentZone(std::string* key_name) {
  // Asks for the host's own zone, as ICU's default can be changed within the process.
  std::unique_ptr<icu::TimeZone> host(icu::TimeZone::detectHostTimeZone());
  if (host == nullptr) return false;
  icu::UnicodeString id;
  host->getID(id);
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString win;
  icu::TimeZone::getWindowsID(id, win, status);
  if (U_FAILURE(status)) return false;
  *key_name = zb::os::ToUtf8(win);
  return true;
}

}  // extern "C"

// Callers find both functions by name alone, so their types are checked against the header here.
static_assert(std::is_same_v<decltype(&ZbOsIcuListZones), zb::os::icu_zones::ListZonesFn>);
static_assert(std::is_same_v<decltype(&ZbOsIcuCurrentZone), zb::os::icu_zones::CurrentZoneFn>);
