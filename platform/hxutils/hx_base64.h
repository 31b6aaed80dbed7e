// HxBase64: Base64 with the standard alphabet of RFC 4648 and "=" padding.
//
// Decoding is strict: a length that is not a multiple of 4, a character
// outside the alphabet (white space included), misplaced padding or non-zero
// bits under the padding are refused with ERROR_INVALID_DATA, and the output
// is then untouched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hxutils/hx_error.h"

namespace HxBase64 {

std::string Encode(const void* data, size_t size);
inline std::string Encode(std::string_view bytes) { return Encode(bytes.data(), bytes.size()); }

CHxError Decode(std::string_view text, std::vector<uint8_t>& out);
CHxError Decode(std::string_view text, std::string& out);

}  // namespace HxBase64
