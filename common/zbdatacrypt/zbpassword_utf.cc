// The UTF-8 and wide-text conversions of the password layer, over the
// project's one codec.
#include <climits>
#include <cwchar>
#include <string>
#include <string_view>

#include "platform/os/utf.h"
#include "shared/zbdatacrypt/zbpassword.h"
#include "shared/zblib/zbmodule.h"

namespace {

// Clamps at INT_MAX, so a huge size_t count never turns negative in the int results below.
int Count(size_t units) { return units >= INT_MAX ? INT_MAX : static_cast<int>(units); }

}  // namespace

secure_wstring ZBPassword::UTF8StringToWideString(const secure_string& utf8) {
  const std::string_view in(utf8.data(), utf8.size());
  // The call with a null output only measures; the string is sized from it, and the second call
  // fills it.
  secure_wstring out(zb::os::Utf8ToWide(in, nullptr), L'\0');
  zb::os::Utf8ToWide(in, out.data());
  return out;
}

secure_string ZBPassword::WideStringToUTF8String(const secure_wstring& wide) {
  const std::wstring_view in(wide.data(), wide.size());
  secure_string out(zb::os::WideToUtf8(in, nullptr), '\0');
  zb::os::WideToUtf8(in, out.data());
  return out;
}

// Returns the length with the terminator, so "ab" gives 3, but null or empty input gives 0, not 1.
int zbUtf8ToWideString(std::wstring* out, const char* utf8) {
  if (out == nullptr) return 0;
  if (utf8 == nullptr || utf8[0] == '\0') {
    out->clear();
    return 0;
  }
  const std::string_view in(utf8);
  out->assign(zb::os::Utf8ToWide(in, nullptr), L'\0');
  zb::os::Utf8ToWide(in, out->data());
  return Count(out->size() + 1);
}

// A positive result means the text fit; a negative one is the number of units short. "hello" needs
// 6: with capacity 4 the buffer gets "hel" and a terminator, and the result is -2.
int zbUtf8ToWideBuffer(wchar_t* out, const char* utf8, unsigned capacity) {
  if (utf8 == nullptr || utf8[0] == '\0') {
    if (out != nullptr && capacity > 0) out[0] = L'\0';
    return 0;
  }
  const std::string_view in(utf8);
  const size_t units = zb::os::Utf8ToWide(in, nullptr);
  const size_t needed = units + 1;
  // A size query: nothing is written, and the result is positive although no text was stored.
  if (out == nullptr || capacity == 0) return Count(needed);
  if (capacity >= needed) {
    zb::os::Utf8ToWide(in, out);
    out[units] = L'\0';
    // The last unit is always the terminator, as the caller's buffer ends.
    out[capacity - 1] = L'\0';
    return Count(needed);
  }
  // As much as fits, through a wiping string (the text may be a password).
  secure_wstring whole(units, L'\0');
  zb::os::Utf8ToWide(in, whole.data());
  // Capacity is at least 1 and below needed here, so the subtraction cannot wrap and the copy
  // stays inside the converted text.
  std::wmemcpy(out, whole.data(), capacity - 1);
  out[capacity - 1] = L'\0';
  const size_t missing = needed - capacity;
  return missing >= static_cast<size_t>(INT_MAX) ? INT_MIN : -static_cast<int>(missing);
}

int zbWideToUtf8StringArg(std::string* out, const wchar_t* text) {
  return zbWideToUtf8String(text, out);
}

int zbUtf8ToWideStringArg(const char* utf8, std::wstring* out) {
  return zbUtf8ToWideString(out, utf8);
}

int zbUtf8ToWideBufferArg(wchar_t* out, const char* utf8, int capacity) {
  // A negative capacity becomes 0, a size query, instead of a huge unsigned value.
  return zbUtf8ToWideBuffer(out, utf8, capacity < 0 ? 0u : static_cast<unsigned>(capacity));
}
