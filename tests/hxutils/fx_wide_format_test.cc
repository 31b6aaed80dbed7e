// Wide formats read %s/%c as wide and %S/%C as narrow text, whatever glibc says.
#include "platform/hxutils/fx_wide_format.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

namespace {

std::wstring Rewritten(const wchar_t* format) { return FXString::WideFormatForGlibc(format); }

TEST(FxWideFormatTest, RewritesTextConversionsOnly) {
  struct Case {
    const wchar_t* format;
    const wchar_t* glibc;
  };
  const Case cases[] = {
      {L"%s", L"%ls"},
      {L"%S", L"%s"},
      {L"%c", L"%lc"},
      {L"%C", L"%c"},
      {L"%S - %s - ", L"%s - %ls - "},
      // Explicit sizes keep their meaning.
      {L"%ls %lc %hs %hc", L"%ls %lc %s %c"},
      {L"%lS %hS %ws %wc", L"%ls %s %ls %lc"},
      // Flags, width, precision, "*" and positions stay where they were.
      {L"%-10.3s|%*S|%.*c", L"%-10.3ls|%*s|%.*lc"},
      {L"%2$s %1$S", L"%2$ls %1$s"},
      {L"%#08x %+d %lld %5.2f %zu %p %n", L"%#08x %+d %lld %5.2f %zu %p %n"},
      // "%%" is a percent sign, also right before a letter.
      {L"100%% %%s %%%s", L"100%% %%s %%%ls"},
      {L"", L""},
      {L"plain", L"plain"},
      // A format cut short is passed on as it stands.
      {L"end %", L"end %"},
      {L"end %-5", L"end %-5"},
      {L"end %l", L"end %l"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Rewritten(c.format), c.glibc) << testing::PrintToString(std::wstring(c.format));
  }
  EXPECT_EQ(Rewritten(nullptr), L"");
}

int Vsw(wchar_t* buffer, size_t count, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = FXString::VswprintfWide(buffer, count, format, args);
  va_end(args);
  return n;
}

std::wstring Formatted(size_t max, const wchar_t* format, ...) {
  std::wstring out = L"untouched";
  va_list args;
  va_start(args, format);
  if (!FXString::FormatWide(out, format, args, max)) out = L"<failed>";
  va_end(args);
  return out;
}

TEST(FxWideFormatTest, FormatsWithTheLibrarysMeaning) {
  // Narrow text is UTF-8 whatever the process's locale.
  EXPECT_EQ(Formatted(0, L"%S - %s - ", "caf\xc3\xa9", L"w\u00e9de"), L"caf\u00e9 - w\u00e9de - ");
  EXPECT_EQ(Formatted(0, L"[%5.2s|%-4S]", L"wide", "nw"), L"[   wi|nw  ]");
  EXPECT_EQ(Formatted(0, L"%c%C%lc%hc", L'\u00e9', 'n', L'w', 'h'), L"\u00e9nwh");
  EXPECT_EQ(Formatted(0, L"%d%% %ls %hs", 7, L"l", "h"), L"7% l h");
  EXPECT_EQ(Formatted(3, L"%s", L"abcdef"), L"abc");
  EXPECT_EQ(Formatted(0, L"%S", "bad \xff utf8"), L"<failed>");

  wchar_t buffer[16];
  EXPECT_EQ(Vsw(buffer, 16, L"%S=%s", "a", L"b"), 3);
  EXPECT_EQ(std::wstring(buffer), L"a=b");
  EXPECT_EQ(Vsw(buffer, 4, L"%s", L"toolong"), -1);
}

}  // namespace
