/*
 * Formats wide text with glibc's own functions after translating the format string. Both
 * formatters first pass the format through WideFormatForGlibc, then format while a Utf8TextLocale
 * is in scope, so narrow arguments are decoded as UTF-8. The translation alters only the size and
 * letter of text conversions, so the arguments are still taken in the same order.
 */
#include "platform/hxutils/fx_wide_format.h"

#include <locale.h>
#include <stdio.h>
#include <wchar.h>

#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <string_view>

namespace FXString {
namespace {

bool IsSpecChar(wchar_t c) {
  // Flags, width, precision, "*" and the "$" of positional arguments.
  return (c >= L'0' && c <= L'9') || c == L'-' || c == L'+' || c == L' ' || c == L'#' ||
         c == L'\'' || c == L'*' || c == L'$' || c == L'.';
}

bool IsLengthChar(wchar_t c) {
  return c == L'h' || c == L'l' || c == L'L' || c == L'q' || c == L'j' || c == L'z' || c == L't' ||
         c == L'w';
}

// glibc reads narrow arguments in the thread's locale; the library's narrow
// text is UTF-8 whatever the process chose. Restores the caller's on exit.
class Utf8TextLocale {
 public:
  Utf8TextLocale() {
    // Made once and shared by all threads, so it is never freed. If it cannot be made, `previous_`
    // stays null and the caller's locale remains in force.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8 != static_cast<locale_t>(0)) previous_ = uselocale(utf8);
  }
  ~Utf8TextLocale() {
    if (previous_ != static_cast<locale_t>(0)) uselocale(previous_);
  }
  Utf8TextLocale(const Utf8TextLocale&) = delete;
  Utf8TextLocale& operator=(const Utf8TextLocale&) = delete;

 private:
  locale_t previous_ = static_cast<locale_t>(0);
};

}  // namespace

std::wstring WideFormatForGlibc(const wchar_t* format) {
  std::wstring out;
  if (format == nullptr) return out;
  const wchar_t* p = format;
  while (*p != L'\0') {
    if (*p != L'%') {
      out += *p++;
      continue;
    }
    out += *p++;
    // Taking both signs together keeps the "s" of "%%s" plain text.
    if (*p == L'%') {
      out += *p++;
      continue;
    }
    while (IsSpecChar(*p)) out += *p++;
    const wchar_t* length = p;
    while (IsLengthChar(*p)) ++p;
    const std::wstring_view size(length, static_cast<size_t>(p - length));
    const wchar_t conversion = *p;
    // Stops before stepping over the NUL; an unfinished "%5l" is copied as it stands.
    if (conversion == L'\0') {
      out.append(size);
      break;
    }
    ++p;
    const bool text = conversion == L's' || conversion == L'S';
    const bool letter = conversion == L'c' || conversion == L'C';
    if (!text && !letter) {
      out.append(size);
      out += conversion;
      continue;
    }
    bool wide;
    // An explicit size outweighs the letter's case: "%-10S" becomes "%-10s" and "%5s" becomes
    // "%5ls", but "%lS" becomes "%ls".
    if (size.empty()) {
      wide = conversion == L's' || conversion == L'c';
    } else if (size == L"l" || size == L"w") {
      wide = true;
    } else if (size == L"h") {
      wide = false;
    } else {
      // No meaning for text: left for glibc to judge.
      out.append(size);
      out += conversion;
      continue;
    }
    if (wide) out += L'l';
    out += text ? L's' : L'c';
  }
  return out;
}

int VswprintfWide(wchar_t* buffer, size_t count, const wchar_t* format, va_list args) {
  const std::wstring glibc_format = WideFormatForGlibc(format);
  Utf8TextLocale utf8;
  return vswprintf(buffer, count, glibc_format.c_str(), args);
}

bool FormatWide(std::wstring& out, const wchar_t* format, va_list args, size_t max_length) {
  if (format == nullptr) return false;
  const std::wstring glibc_format = WideFormatForGlibc(format);
  wchar_t* buffer = nullptr;
  size_t size = 0;
  // The stream grows as needed, where vswprintf would need the length beforehand.
  FILE* stream = open_wmemstream(&buffer, &size);
  if (stream == nullptr) return false;
  int written;
  {
    Utf8TextLocale utf8;
    written = vfwprintf(stream, glibc_format.c_str(), args);
  }
  // fclose comes first in the test so that it runs even after a failed write; only then are
  // `buffer` and `size` final.
  const bool ok = std::fclose(stream) == 0 && written >= 0;
  // Cutting is no error: "abcdef" with a `max_length` of 4 gives "abcd" and true.
  if (ok) out.assign(buffer, max_length == 0 ? size : std::min(size, max_length));
  std::free(buffer);
  return ok;
}

}  // namespace FXString
