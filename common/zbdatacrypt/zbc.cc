// The codecs of Zbc: hex, CRC-32 register update, rsync checksum.
#include "shared/zbdatacrypt/zbc.h"

#include <cstring>

#include "shared/zblib/zbbyteorder.h"
#include "shared/zblib/zbexception.h"

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Writes two digits for each byte, high half first, so byte 0x3f becomes "3f". It is a template so
// that the plain and the secure string type share one loop. Null data or a length below one adds
// nothing.
template <class String>
void AppendHex(const void* data, int length, String* out) {
  if (data == nullptr || length <= 0) return;
  const auto* bytes = static_cast<const unsigned char*>(data);
  // Widened before doubling, because an int would overflow for lengths from 2^30 up.
  out->reserve(static_cast<size_t>(length) * 2);
  for (int i = 0; i < length; ++i) {
    out->push_back(kHexDigits[bytes[i] >> 4]);
    out->push_back(kHexDigits[bytes[i] & 0x0f]);
  }
}

// Gives 0 to 15, or -1 for a character that is no hex digit. Capitals are folded first, so "0A"
// and "0a" decode alike.
int HexValue(char c) {
  if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool IsTrailingSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::string Zbc::bin2hex(const void* data, int length) {
  std::string text;
  AppendHex(data, length, &text);
  return text;
}

std::string Zbc::bin2hex(const ZbcBucket& bucket) {
  return bin2hex(bucket.getData(), bucket.getSize());
}

secure_basic_string<char> Zbc::bin2hex_s(const void* data, int length) {
  secure_basic_string<char> text;
  AppendHex(data, length, &text);
  return text;
}

secure_basic_string<char> Zbc::bin2hex_s(const ZbcBucket& bucket) {
  return bin2hex_s(bucket.getData(), bucket.getSize());
}

// Null, empty or all-space text gives an empty bucket. Space is dropped at the end only, so
// "0a1F\n" gives the two bytes 0a 1f.
ZbcBucket Zbc::hex2bin(const char* text) {
  if (text == nullptr) return ZbcBucket();
  size_t length = std::strlen(text);
  while (length > 0 && IsTrailingSpace(text[length - 1])) --length;
  // Characters are checked before the length, so " 0a" is an illegal
  // character rather than an odd length.
  for (size_t i = 0; i < length; ++i) {
    if (HexValue(text[i]) < 0) {
      throw ZbException("Zbc::hex2bin", "Cannot convert hex to bin: Illegal character encountered.",
                        "zbc", __LINE__, -1);
    }
  }
  if (length % 2 != 0) {
    throw ZbException("Zbc::hex2bin",
                      "Cannot convert hex to bin: Input string does not have an even length.",
                      "zbc", __LINE__, -1);
  }
  // Bucket sizes are ints, so the cast below must not be reached with a larger count.
  if (length / 2 > static_cast<size_t>(INT32_MAX)) {
    throw ZbException("Zbc::hex2bin", "Not enough memory", "zbc", __LINE__, -1);
  }
  ZbcBucket bytes(static_cast<int>(length / 2));
  unsigned char* out = bytes.getData();
  for (size_t i = 0; i < length; i += 2) {
    // Both reads are in range and neither can yield -1, as the checks above have passed every
    // character and an even length.
    const int high = HexValue(text[i]);
    const int low = HexValue(text[i + 1]);
    out[i / 2] = static_cast<unsigned char>(high << 4 | low);
  }
  return bytes;
}

void Zbc::crc32(const void* data, int length, uint32_t* reg) {
  if (data == nullptr || length <= 0 || reg == nullptr) return;
  zb_crc32(data, static_cast<uint32_t>(length), reg);
}

uint32_t Zbc::rsync(const void* data, int length) { return rsyncUpdate(0, data, length); }

// The low half is the sum of the bytes and the high half the sum of those running sums, each
// modulo 2^16. From 0, bytes 1 and 2 give a = 1, 3 and b = 1, 4, so 0x00040003. Passing the result
// back in continues the same checksum over the next piece.
uint32_t Zbc::rsyncUpdate(uint32_t sum, const void* data, int length) {
  if (data == nullptr || length <= 0) return sum;
  const auto* bytes = static_cast<const unsigned char*>(data);
  uint32_t a = sum & 0xffff;
  uint32_t b = sum >> 16;
  for (int i = 0; i < length; ++i) {
    a = (a + bytes[i]) & 0xffff;
    b = (b + a) & 0xffff;
  }
  return b << 16 | a;
}

// Slides a window by one byte without rereading it; windowLength must be the number of bytes that
// sum covers. From bytes 1,2 to 2,3: a = 3 + 3 - 1 = 5 and b = 4 + 5 - 2 * 1 = 7, the same as
// summing 2,3 afresh. Unsigned wraparound does no harm, since only the low 16 bits are kept.
uint32_t Zbc::rsyncRoll(uint32_t sum, int windowLength, unsigned char out, unsigned char in) {
  const uint32_t a = ((sum & 0xffff) + in - out) & 0xffff;
  const uint32_t b = ((sum >> 16) + a - static_cast<uint32_t>(windowLength) * out) & 0xffff;
  return b << 16 | a;
}

// A count outside 1 to 8 copies nothing and is not reported. The two ranges must not overlap, as
// memcpy requires.
void copySmallBytes(void* destination, const void* source, int count) {
  if (count < 1 || count > 8) return;
  std::memcpy(destination, source, static_cast<size_t>(count));
}
