// Dates and times in the forms of a Windows locale id, from ICU's locale
// data. Part of libzbos_icu.
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/uloc.h>

#include <memory>
#include <type_traits>

#include "platform/os/icu/locale_source.h"

namespace {

using zb::os::icu_locales::LocaleAsk;

// Goes through ICU's name for the locale, since icu::Locale is built from a name and not from a
// number. A failure here becomes answer 1 of the entry point.
bool LocaleOf(uint32_t lcid, icu::Locale* locale) {
  char name[ULOC_FULLNAME_CAPACITY];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = uloc_getLocaleForLCID(lcid, name, sizeof name, &status);
  if (U_FAILURE(status) || length <= 0) return false;
  *locale = icu::Locale(name);
  return !locale->isBogus();
}

// Only a SimpleDateFormat can show its pattern; a null or other format gives false, which the
// caller reports as 2.
bool PatternOf(icu::DateFormat* format, icu::UnicodeString* pattern) {
  auto* simple = dynamic_cast<icu::SimpleDateFormat*>(format);
  if (simple == nullptr) return false;
  simple->toPattern(*pattern);
  return true;
}

// Windows' short dates give the year in full.
void FullYear(icu::UnicodeString* pattern) {
  // The longest run is looked for first: a search for "yy" would also match inside "yyyy" and make
  // six letters of it. "M/d/yy" becomes "M/d/yyyy", and "d.M.y" becomes "d.M.yyyy".
  if (pattern->indexOf(u"yyy") >= 0) return;
  const int32_t at = pattern->indexOf(u"yy");
  if (at >= 0) {
    pattern->replace(at, 2, u"yyyy");
  } else if (const int32_t one = pattern->indexOf(u'y'); one >= 0) {
    pattern->replace(one, 1, u"yyyy");
  }
}

// The locale's time in 24 hours, its day-period marker and the blanks next
// to it dropped.
void Force24Hours(icu::UnicodeString* pattern) {
  // Works letter by letter, so "hh" becomes "HH" and keeps its padding: "h:mm:ss a" ends as
  // "H:mm:ss".
  icu::UnicodeString out;
  for (int32_t i = 0; i < pattern->length(); ++i) {
    const char16_t c = (*pattern)[i];
    if (c == u'h' || c == u'K' || c == u'k') {
      out.append(u'H');
    } else if (c == u'a' || c == u'b' || c == u'B') {
      // Blanks before the marker are already in the output and are taken back from there, the
      // plain one as well as the two no-break forms.
      while (!out.isEmpty() && (out[out.length() - 1] == u' ' || out[out.length() - 1] == 0x202F ||
                                out[out.length() - 1] == 0x00A0)) {
        out.truncate(out.length() - 1);
      }
      // Passes over repeats of the marker letter and the blanks after it, so a leading marker as
      // in "a h:mm" leaves "H:mm" with no blank in front.
      while (i + 1 < pattern->length() &&
             ((*pattern)[i + 1] == c || (*pattern)[i + 1] == u' ' || (*pattern)[i + 1] == 0x202F ||
              (*pattern)[i + 1] == 0x00A0)) {
        ++i;
      }
    } else {
      out.append(c);
    }
  }
  *pattern = out;
}

bool Format(const icu::Locale& locale, const icu::UnicodeString& pattern, int32_t year,
            int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second,
            std::string* text) {
  UErrorCode status = U_ZERO_ERROR;
  // The fields are already local: format them as they stand, in GMT.
  icu::SimpleDateFormat format(pattern, locale, status);
  if (U_FAILURE(status)) return false;
  // The calendar adopts the zone it is given, while getGMT() returns one that ICU owns, hence the
  // clone.
  icu::GregorianCalendar calendar(icu::TimeZone::getGMT()->clone(), locale, status);
  if (U_FAILURE(status)) return false;
  // A new calendar holds the current time; without this its milliseconds would stay in the result.
  calendar.clear();
  // ICU counts months from 0, so January goes in as 0.
  calendar.set(year, month - 1, day, hour, minute, second);
  const UDate when = calendar.getTime(status);
  if (U_FAILURE(status)) return false;
  // Without this the format would use the process's default zone and shift the hour, or even the
  // day.
  format.setTimeZone(*icu::TimeZone::getGMT());
  icu::UnicodeString out;
  format.format(when, out);
  // toUTF8String appends, so old text must go first. The failure returns above leave `*text` as it
  // was.
  text->clear();
  out.toUTF8String(*text);
  return true;
}

}  // namespace

extern "C" {

// `fields` is read for a date or a time only, three values each; the order question never touches
// it.
__attribute__((visibility("default"))) int32_t ZbOsIcuLocaleText(uint32_t lcid, LocaleAsk ask,
                                                                 const int32_t* fields,
                                                                 std::string* text) {
  icu::Locale locale;
  if (!LocaleOf(lcid, &locale)) return 1;
  icu::UnicodeString pattern;
  if (ask == LocaleAsk::kTime24) {
    std::unique_ptr<icu::DateFormat> time(
        icu::DateFormat::createTimeInstance(icu::DateFormat::kMedium, locale));
    if (time == nullptr || !PatternOf(time.get(), &pattern)) return 2;
    Force24Hours(&pattern);
    // The date is a filler: the pattern prints the time alone.
    return Format(locale, pattern, 2000, 1, 1, fields[0], fields[1], fields[2], text) ? 0 : 2;
  }
  std::unique_ptr<icu::DateFormat> date(
      icu::DateFormat::createDateInstance(icu::DateFormat::kShort, locale));
  if (date == nullptr || !PatternOf(date.get(), &pattern)) return 2;
  if (ask == LocaleAsk::kShortDateOrder) {
    // Compares where each letter first stands: "M/d/yy" has month 0, day 2, year 4 and gives "0";
    // "dd/MM/y" has the day before the month and gives "1"; "y-MM-dd" gives "2".
    const int32_t year = pattern.indexOf(u'y');
    const int32_t month = pattern.indexOf(u'M');
    const int32_t day = pattern.indexOf(u'd');
    if (year < 0 || month < 0 || day < 0) return 2;
    *text = year < month && year < day ? "2" : day < month ? "1" : "0";
    return 0;
  }
  FullYear(&pattern);
  return Format(locale, pattern, fields[0], fields[1], fields[2], 0, 0, 0, text) ? 0 : 2;
}

}  // extern "C"

// A lookup by name checks no types, so the build must stop when the function and the header's
// pointer type differ.
static_assert(std::is_same_v<decltype(&ZbOsIcuLocaleText), zb::os::icu_locales::LocaleTextFn>);
