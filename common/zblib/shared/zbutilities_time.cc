// Duration and time-stamp texts.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/os/locale_text.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbutilities.h"

namespace {

// Room for three 32-bit values of ten digits, two colons and the terminator: 30 + 2 + 1.
constexpr size_t kDurationBuffer = 33;
// The longest locale text is a date of 11, a clock of 9 and two blanks, 22 characters, plus the
// terminator.
constexpr size_t kTimeBuffer = 23;
constexpr char kBlankTime[] = "                    ";  // 20 blanks

// The format must take three unsigned 32-bit values. 3725 seconds splits into 1, 2 and 5. A
// negative part wraps: -5 seconds has 4294967291 as its last part, which is why the buffer must
// allow for ten digits in each.
char* Duration(int64_t seconds, char* buffer, const char* format) {
  if (buffer == nullptr) return nullptr;
  // Each part prints as an unsigned 32-bit value, as the texts always have.
  const auto hours = static_cast<uint32_t>(seconds / 3600);
  const auto minutes = static_cast<uint32_t>((seconds % 3600) / 60);
  const auto rest = static_cast<uint32_t>(seconds % 60);
  std::snprintf(buffer, kDurationBuffer, format, hours, minutes, rest);
  return buffer;
}

// Windows keeps a short date in 12 bytes and a time in 10; a longer text
// is a failure there, and so here.
constexpr size_t kMaxDate = 11;
constexpr size_t kMaxClock = 9;

// Gives false when the locale lookup fails or the text is too long. With ownShortDate the locale's
// own pattern is used; otherwise only its day, month and year order is, with fixed slashes and
// widths.
bool LocaleDateText(uint32_t localeId, bool ownShortDate, const std::tm& local, std::string* text) {
  const int year = local.tm_year + 1900;
  const int month = local.tm_mon + 1;
  if (ownShortDate) {
    return zb::os::LocaleShortDate(localeId, year, month, local.tm_mday, text) == 0 &&
           text->size() <= kMaxDate;
  }
  std::string order;
  if (const uint32_t rc = zb::os::LocaleShortDateOrder(localeId, &order); rc != 0) {
    std::printf("\nerr [%u] from GetLocaleInfo", rc);
    return false;
  }
  std::printf("\ndateFormat = [%s]", order.c_str());
  char date[16];
  // For 5 March 2024, "1" gives 05/03/2024, "2" gives 2024/03/05 and any other order gives
  // 03/05/2024.
  if (order == "1") {
    std::snprintf(date, sizeof date, "%02d/%02d/%04d", local.tm_mday, month, year);
  } else if (order == "2") {
    std::snprintf(date, sizeof date, "%04d/%02d/%02d", year, month, local.tm_mday);
  } else {
    std::snprintf(date, sizeof date, "%02d/%02d/%04d", month, local.tm_mday, year);
  }
  *text = date;
  return text->size() <= kMaxDate;
}

bool LocaleTimeText(uint32_t localeId, const std::tm& local, std::string* text) {
  return zb::os::LocaleTime24(localeId, local.tm_hour, local.tm_min, local.tm_sec, text) == 0 &&
         text->size() <= kMaxClock;
}

// The caller's buffer needs kTimeBuffer bytes. Null comes back only for a null buffer; a time that
// is not positive or cannot be converted leaves blanks, so the result can still be printed.
char* TimeText(int64_t time, char* buffer, uint32_t localeId, bool ownShortDate) {
  static const char kFunction[] = "::ZbTime";
  if (buffer == nullptr) {
    EvDebug().Error(kFunction, "Invalid buffer passed in");
    return nullptr;
  }
  buffer[0] = '\0';
  if (time <= 0) {
    EvDebug().Error(kFunction, "Invalid time (%lld) passed in", static_cast<long long>(time));
    // The size counts the terminator, so the buffer ends up as a complete string.
    std::memcpy(buffer, kBlankTime, sizeof kBlankTime);
    return buffer;
  }
  const std::time_t t = static_cast<std::time_t>(time);
  std::tm local{};
  // localtime_r is not required to read the time zone setting itself, so it is loaded here first.
  tzset();
  if (localtime_r(&t, &local) == nullptr) {
    EvDebug().Error(kFunction, "Failed to convert (%lld) to localtime",
                    static_cast<long long>(time));
    std::memcpy(buffer, kBlankTime, sizeof kBlankTime);
    return buffer;
  }
  // Locale 0 means the fixed form, year first and with a closing blank. For a four-digit year it
  // is 20 characters, as wide as the blank text.
  if (localeId == 0) {
    std::snprintf(buffer, kTimeBuffer, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return buffer;
  }
  std::string date, clock;
  if (!LocaleDateText(localeId, ownShortDate, local, &date)) date = kBlankTime;
  if (!LocaleTimeText(localeId, local, &clock)) {
    std::memcpy(buffer, kBlankTime, sizeof kBlankTime);
    return buffer;
  }
  // The time pads to eight places with zeros, as the texts always have.
  if (clock.size() < 8) clock.insert(0, 8 - clock.size(), '0');
  std::snprintf(buffer, kTimeBuffer, "%s %s ", date.c_str(), clock.c_str());
  return buffer;
}

}  // namespace

// Hours are padded to six places with blanks: 3725 seconds prints as five blanks and then 1:02:05.
char* ZbDuration(int64_t seconds, char* buffer) {
  return Duration(seconds, buffer, "%6" PRIu32 ":%02" PRIu32 ":%02" PRIu32);
}

// Pads hours with zeros to two places, so 3725 gives 01:02:05; from 100 hours on the text grows
// wider.
char* ZbDurationConstantWidth(int64_t seconds, char* buffer) {
  return Duration(seconds, buffer, "%02" PRIu32 ":%02" PRIu32 ":%02" PRIu32);
}

// The 32-bit time ends in January 2038; ZbTimeBig takes later ones.
char* ZbTime(int32_t time, char* buffer, uint32_t localeId, bool ownShortDate) {
  return TimeText(time, buffer, localeId, ownShortDate);
}

char* ZbTimeBig(int64_t time, char* buffer, uint32_t localeId, bool ownShortDate) {
  return TimeText(time, buffer, localeId, ownShortDate);
}
