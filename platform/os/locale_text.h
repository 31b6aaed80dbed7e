// Dates and times in the forms a Windows locale id (LCID) names, from ICU's
// locale data (in libzbos_icu, loaded on first use as for the time zones).
//
// Each returns 0 with the text, ERROR_INVALID_PARAMETER when the id names no
// locale ICU knows, or ERROR_NOT_SUPPORTED when ICU is missing or fails.
// Safe from any thread; a terminate already pending acts as a call starts,
// one asked for meanwhile after it returns (ICU holds its own locks).
#pragma once

#include <cstdint>
#include <string>

namespace zb::os {

// The order of the locale's short date, as Windows' LOCALE_IDATE gives it:
// "0" month-day-year, "1" day-month-year, "2" year-month-day.
[[nodiscard]] uint32_t LocaleShortDateOrder(uint32_t lcid, std::string* order);
// The date in the locale's own short form, the year in full.
[[nodiscard]] uint32_t LocaleShortDate(uint32_t lcid, int year, int month, int day,
                                       std::string* text);
// The time in the locale's form, in 24 hours without a day-period marker.
[[nodiscard]] uint32_t LocaleTime24(uint32_t lcid, int hour, int minute, int second,
                                    std::string* text);

}  // namespace zb::os
