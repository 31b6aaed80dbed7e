/*
 * Converts between UTF-8 and UTF-16 through the codec in platform/os/utf.h and reports the outcome
 * as a CHxError. The buffer functions check their pointers, run the whole-text functions into a
 * local string and copy that out only once it is known to fit. The start pointers move last, so a
 * caller sees the full result or no change, with no partial progress to resume from.
 */
#include "platform/hxutils/fx_utf.h"

#include <algorithm>

#include "platform/os/utf.h"
#include "platform/os/winerror.h"

namespace FXUTF {
namespace {

// `where` carries the public function's name because __LINE__ here is this helper's own line, the
// same for every caller.
CHxError Invalid(const char* where) {
  return FXErrorUtil::ErrorWin32(FXCodeLocation(__FILE__, where, __LINE__), ERROR_INVALID_DATA,
                                 "Invalid UTF sequence in the source text");
}

CHxError TooSmall(const char* where) {
  return FXErrorUtil::ErrorWin32(FXCodeLocation(__FILE__, where, __LINE__),
                                 ERROR_INSUFFICIENT_BUFFER, "The target buffer is too small");
}

}  // namespace

CHxError UTF8ToUTF16(std::string_view utf8, std::u16string& out, uint32_t flags) {
  // Only this bit is tested, so flags without it convert strictly whatever else they hold.
  if ((flags & kLenientConversion) != 0) {
    out = zb::os::Utf8ToUtf16(utf8);
    return CHxError::Success();
  }
  // Strict input is checked on the way to wide text, then split into UTF-16 units: U+1F600 is one
  // wchar_t on Linux and becomes two char16_t.
  std::wstring wide;
  if (!zb::os::Utf8ToWideStrict(utf8, &wide)) return Invalid("FXUTF::UTF8ToUTF16");
  out = zb::os::WideToUtf16(wide);
  return CHxError::Success();
}

CHxError UTF16ToUTF8(std::u16string_view utf16, std::string& out, uint32_t flags) {
  if ((flags & kLenientConversion) != 0) {
    out = zb::os::Utf16ToUtf8(utf16);
    return CHxError::Success();
  }
  std::string text;
  if (!zb::os::Utf16ToUtf8Strict(utf16, &text)) return Invalid("FXUTF::UTF16ToUTF8");
  out = std::move(text);
  return CHxError::Success();
}

CHxError ConvertUTF8ToUTF16(const char** source_start, const char* source_end,
                            char16_t** target_start, char16_t* target_end, uint32_t flags) {
  // The null tests must come first, as the range tests dereference both start pointers. An empty
  // source passes.
  if (source_start == nullptr || *source_start == nullptr || target_start == nullptr ||
      *target_start == nullptr || source_end < *source_start || target_end < *target_start)
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION("FXUTF::ConvertUTF8ToUTF16"),
                                   ERROR_INVALID_PARAMETER);
  std::u16string converted;
  CHxError error =
      UTF8ToUTF16(std::string_view(*source_start, static_cast<size_t>(source_end - *source_start)),
                  converted, flags);
  if (error.IsError()) return error.Push(FX_CODE_LOCATION("FXUTF::ConvertUTF8ToUTF16"));
  // Counts char16_t units with no room for a NUL, as none is written.
  if (converted.size() > static_cast<size_t>(target_end - *target_start))
    return TooSmall("FXUTF::ConvertUTF8ToUTF16");
  *target_start = std::copy(converted.begin(), converted.end(), *target_start);
  *source_start = source_end;
  return CHxError::Success();
}

CHxError ConvertUTF16ToUTF8(const char16_t** source_start, const char16_t* source_end,
                            char** target_start, char* target_end, uint32_t flags) {
  if (source_start == nullptr || *source_start == nullptr || target_start == nullptr ||
      *target_start == nullptr || source_end < *source_start || target_end < *target_start)
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION("FXUTF::ConvertUTF16ToUTF8"),
                                   ERROR_INVALID_PARAMETER);
  std::string converted;
  CHxError error = UTF16ToUTF8(
      std::u16string_view(*source_start, static_cast<size_t>(source_end - *source_start)),
      converted, flags);
  if (error.IsError()) return error.Push(FX_CODE_LOCATION("FXUTF::ConvertUTF16ToUTF8"));
  // Counts bytes: U+20AC is one unit but three bytes, so ten of them need a target of 30.
  if (converted.size() > static_cast<size_t>(target_end - *target_start))
    return TooSmall("FXUTF::ConvertUTF16ToUTF8");
  *target_start = std::copy(converted.begin(), converted.end(), *target_start);
  *source_start = source_end;
  return CHxError::Success();
}

}  // namespace FXUTF
