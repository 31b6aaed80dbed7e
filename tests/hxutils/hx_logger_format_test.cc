// The logger's quick formatter gives exactly vsnprintf's text, or declines.
#include "platform/hxutils/hx_logger_format.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

// One format call rendered twice; quick stays empty when the formatter declines, while reference
// is filled either way.
struct Result {
  bool handled = false;
  std::string quick;
  std::string reference;
};

// The attribute lets the compiler check each call's arguments against its format string, as for
// printf.
Result Both(size_t cap, const char* format, ...) __attribute__((format(printf, 2, 3)));
Result Both(size_t cap, const char* format, ...) {
  Result r;
  char quick[256];
  char reference[512];
  va_list a, b;
  va_start(a, format);
  // Reading a va_list uses it up, so the copy for vsnprintf must be taken before FormatPlain walks
  // the first one.
  va_copy(b, a);
  size_t length = 0;
  // cap must not exceed the 256 bytes of quick; a smaller value such as 4 provokes the refusal of
  // text that does not fit.
  r.handled = hx_logger_internal::FormatPlain(quick, cap, format, a, length);
  // The text is taken by its reported length, so a wrong length fails the comparison and no
  // terminating null is relied on.
  if (r.handled) r.quick.assign(quick, length);
  vsnprintf(reference, sizeof(reference), format, b);
  r.reference = reference;
  va_end(b);
  va_end(a);
  return r;
}

TEST(HxLoggerFormatTest, PlainConversionsMatchVsnprintf) {
  const char* volatile null_text = nullptr;  // opaque: glibc prints "(null)"
  const Result rows[] = {
      Both(256, "plain text"),
      Both(256, "%d of [%s]", 42, "five"),
      Both(256, "%d %i %u", INT_MIN, INT_MAX, UINT_MAX),
      Both(256, "%ld %lld %lu %llu", LONG_MIN, LLONG_MAX, ULONG_MAX, ULLONG_MAX),
      Both(256, "%zu %zd %jd %ju", static_cast<size_t>(SIZE_MAX), static_cast<ssize_t>(-1),
           static_cast<intmax_t>(INTMAX_MIN), static_cast<uintmax_t>(UINTMAX_MAX)),
      Both(256, "%x %X %lx %llX", 0xdeadbeefu, 0xabcu, 0x1ul, 0xFFFFFFFFFFFFFFFFull),
      Both(256, "%c%c%%%s", 'a', 'b', ""),
      Both(256, "%s", null_text),
      Both(256, "%d", 0),
  };
  for (const Result& r : rows) {
    ASSERT_TRUE(r.handled) << r.reference;
    EXPECT_EQ(r.quick, r.reference);
  }
}

TEST(HxLoggerFormatTest, DeclinesWhatItDoesNotHandle) {
  const Result rows[] = {
      Both(256, "%5d", 1),          // width
      Both(256, "%-3s|", "x"),      // flag
      Both(256, "%.2f", 1.5),       // floating point
      Both(256, "%p", nullptr),     // pointer
      Both(4, "%s", "too long"),    // does not fit
      Both(4, "longer than four"),  // literal does not fit
  };
  for (const Result& r : rows) EXPECT_FALSE(r.handled) << r.reference;
}

}  // namespace
