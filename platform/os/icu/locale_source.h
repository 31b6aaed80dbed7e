// The entry point of libzbos_icu for dates and times in a Windows locale's
// forms (see zone_source.h for why ICU lives in a module of its own).
#pragma once

#include <cstdint>
#include <string>

namespace zb::os::icu_locales {

enum class LocaleAsk : int32_t {
  kShortDateOrder,  // `*text` "0" month-day-year, "1" day-month-year, "2" year-month-day
  kShortDate,       // fields: year, month (1-12), day
  kTime24,          // fields: hour, minute, second
};

// 0 with `*text`; 1 when `lcid` names no locale ICU knows; 2 when ICU fails.
inline constexpr char kLocaleTextSymbol[] = "ZbOsIcuLocaleText";
using LocaleTextFn = int32_t (*)(uint32_t lcid, LocaleAsk ask, const int32_t* fields,
                                 std::string* text);

}  // namespace zb::os::icu_locales
