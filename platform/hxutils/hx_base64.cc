/*
 * Turns bytes into Base64 text and back. Encoding packs each three bytes into a 24-bit word and
 * splits it into four 6-bit alphabet indexes. Both decoders run through one template that reverses
 * this group by group into a local buffer. The caller's output is replaced only after the last
 * group has passed, so a refusal midway leaves it as it was.
 */
#include "platform/hxutils/hx_base64.h"

#include "platform/os/winerror.h"

namespace HxBase64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int ValueOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

CHxError Bad(const char* why) {
  return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION("HxBase64::Decode"), ERROR_INVALID_DATA,
                                 "Invalid Base64 text: %s", why);
}

template <typename Out>
CHxError DecodeInto(std::string_view text, Out& out) {
  if (text.size() % 4 != 0) return Bad("length is not a multiple of 4");
  Out decoded;
  // An upper bound: padding only makes the result shorter, so "QQ==" reserves 3 bytes and yields
  // 1.
  decoded.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=') {
        // Padding only in the last group, only in its last two places, and
        // nothing but padding after it.
        if (!last || j < 2) return Bad("misplaced padding");
        ++pad;
        // Zero keeps the padding from adding bits to the word put together below.
        v[j] = 0;
        continue;
      }
      if (pad != 0) return Bad("misplaced padding");
      v[j] = ValueOf(c);
      if (v[j] < 0) return Bad("character outside the alphabet");
    }
    const uint32_t bits = (static_cast<uint32_t>(v[0]) << 18) |
                          (static_cast<uint32_t>(v[1]) << 12) | (static_cast<uint32_t>(v[2]) << 6) |
                          static_cast<uint32_t>(v[3]);
    // Without this check several texts would decode to the same byte. "QQ==" gives 0x410000, whose
    // low 16 bits are clear, and decodes to "A"; "QR==" gives 0x411000 and is refused.
    if ((pad == 1 && (bits & 0xFFu) != 0) || (pad == 2 && (bits & 0xFFFFu) != 0))
      return Bad("non-zero bits under the padding");
    decoded.push_back(static_cast<typename Out::value_type>(bits >> 16));
    if (pad < 2) decoded.push_back(static_cast<typename Out::value_type>((bits >> 8) & 0xFFu));
    if (pad < 1) decoded.push_back(static_cast<typename Out::value_type>(bits & 0xFFu));
  }
  out = std::move(decoded);
  return CHxError::Success();
}

}  // namespace

std::string Encode(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::string out;
  // Rounds up to whole groups: 4 bytes make 2 groups, so 8 characters.
  out.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const uint32_t bits = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(bits >> 18) & 63];
    out += kAlphabet[(bits >> 12) & 63];
    out += kAlphabet[(bits >> 6) & 63];
    out += kAlphabet[bits & 63];
  }
  if (const size_t rest = size - i; rest != 0) {
    // One or two bytes are left. The missing ones count as zero bits, which the decoder insists
    // on: a lone "A" becomes 0x410000 and then "QQ==".
    uint32_t bits = uint32_t{bytes[i]} << 16;
    if (rest == 2) bits |= uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[(bits >> 18) & 63];
    out += kAlphabet[(bits >> 12) & 63];
    out += rest == 2 ? kAlphabet[(bits >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

CHxError Decode(std::string_view text, std::vector<uint8_t>& out) { return DecodeInto(text, out); }
CHxError Decode(std::string_view text, std::string& out) { return DecodeInto(text, out); }

}  // namespace HxBase64
