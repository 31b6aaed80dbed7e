// FXUTF: UTF conversions of the utility library between buffers, over the
// project's one codec (platform/os/utf.h).
//
// The buffer forms take pointers to the start and end of the source and of
// the target; on success both start pointers are moved past what was read and
// written. On failure nothing is written and the pointers stay. Flags:
// kStrictConversion (0) refuses invalid input with ERROR_INVALID_DATA;
// kLenientConversion (1) puts U+FFFD in its place. A target too small for the
// whole result is ERROR_INSUFFICIENT_BUFFER.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/hxutils/hx_error.h"

namespace FXUTF {

inline constexpr uint32_t kStrictConversion = 0;
inline constexpr uint32_t kLenientConversion = 1;

CHxError ConvertUTF8ToUTF16(const char** source_start, const char* source_end,
                            char16_t** target_start, char16_t* target_end, uint32_t flags);
CHxError ConvertUTF16ToUTF8(const char16_t** source_start, const char16_t* source_end,
                            char** target_start, char* target_end, uint32_t flags);

// Whole-text forms; `out` is untouched on failure.
CHxError UTF8ToUTF16(std::string_view utf8, std::u16string& out,
                     uint32_t flags = kStrictConversion);
CHxError UTF16ToUTF8(std::u16string_view utf16, std::string& out,
                     uint32_t flags = kStrictConversion);

}  // namespace FXUTF
