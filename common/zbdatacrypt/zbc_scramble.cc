// The scrambled blob: header (method byte, 7 IV bytes), Blowfish CBC61 body,
// one ECB trailer block carrying the CRC-32 register and the last block's
// valid-byte count.
#include "shared/zbdatacrypt/zbc_scramble.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "common/zbdatacrypt/zbc_builtin_key.h"
#include "platform/os/secure_memory.h"
#include "shared/zbdatacrypt/zbc.h"
#include "shared/zblib/zbexception.h"

namespace {

constexpr const char* kSourceFile = "zbc_scramble";
constexpr const char* kScramble = "ZbcScrambler::scramble";
constexpr const char* kDescramble = "ZbcScrambler::descramble";
constexpr unsigned char kMethod = 0x00;
constexpr int kBlock = 8;
constexpr int kHeader = 8;
constexpr int kTrailer = 8;
// Header, trailer and the padding of the last body block, at most.
constexpr int kOverhead = 24;

[[noreturn]] void Raise(const char* function, const std::string& message) {
  throw ZbException(function, message, kSourceFile, __LINE__, -1);
}

// Byte 7 of the IV is not stored: both sides derive it from the others.
unsigned char IvCheckByte(const unsigned char* iv) { return iv[0] ^ iv[2] ^ iv[4] ^ iv[6]; }

// Wipes a stack block on every way out.
struct WipedBlock {
  unsigned char bytes[kBlock] = {};
  ~WipedBlock() { zb::os::SecureZero(bytes, sizeof(bytes)); }
};

}  // namespace

ZbcScrambler::ZbcScrambler() : iv_(kBlock) {
  cipher_.setKey(ZbcBuiltinKey(zb::os::MachineKey::kScramblerKey, "ZbcScrambler", kSourceFile));
}

int ZbcScrambler::scramble(const void* src, int length, void* dst, int dstLength, bool final) {
  if (length == 0) return 0;
  if (src == nullptr) Raise(kScramble, "Cannot scramble data: NULL data passed as input.");
  if (length < 0) Raise(kScramble, "Cannot scramble data: Invalid data length.");
  if (dst == nullptr ||
      static_cast<int64_t>(dstLength) < static_cast<int64_t>(length) + kOverhead) {
    Raise(kScramble,
          "Cannot scramble data: Destination buffer should be at least 24 bytes longer than the "
          "source one.");
  }
  auto* out = static_cast<unsigned char*>(dst);
  int written = 0;
  if (first_) {
    crc_ = 0xFFFFFFFFu;
    iv_ = Zbc::getRand(kBlock);
    iv_[7] = IvCheckByte(iv_.getData());
    cipher_.setIV(iv_);
    out[0] = kMethod;
    std::memcpy(out + 1, iv_.getData(), kBlock - 1);
    first_ = false;
    written = kHeader;
  }
  written += cipher_.encCBC61(src, out + written, length);
  Zbc::crc32(src, length, &crc_);
  if (final) {
    WipedBlock trailer;
    trailer.bytes[0] = static_cast<unsigned char>(crc_ >> 24);
    trailer.bytes[1] = static_cast<unsigned char>(crc_ >> 16);
    trailer.bytes[2] = static_cast<unsigned char>(crc_ >> 8);
    trailer.bytes[3] = static_cast<unsigned char>(crc_);
    trailer.bytes[4] = static_cast<unsigned char>((length - 1) % kBlock + 1);
    Zbc::getRand(trailer.bytes + 5, 3);
    cipher_.encBlock(trailer.bytes, out + written);
    written += kTrailer;
    reset();
  }
  return written;
}

int ZbcScrambler::descramble(const void* src, int length, void* dst, int dstLength, bool final) {
  if (length == 0) return 0;
  if (src == nullptr) Raise(kDescramble, "Cannot descramble data: NULL data passed as input.");
  if (dst == nullptr || dstLength < length) {
    Raise(kDescramble,
          "Cannot descramble data: Destination buffer should be as big as the source one.");
  }
  const int frame = (first_ ? kHeader : 0) + (final ? kTrailer : 0);
  if (length <= frame) Raise(kDescramble, "Cannot descramble data: It's too short.");
  const auto* in = static_cast<const unsigned char*>(src);
  int offset = 0;
  if (first_) {
    crc_ = 0xFFFFFFFFu;
    if (in[0] != kMethod) {
      Raise(kDescramble, "Scrambled data is corrupt: unrecognized scrambling method.");
    }
    std::memcpy(iv_.getData(), in + 1, kBlock - 1);
    iv_[7] = IvCheckByte(iv_.getData());
    cipher_.setIV(iv_);
    first_ = false;
    offset = kHeader;
  }
  const int body = length - offset - (final ? kTrailer : 0);
  // A body that is not whole blocks is refused here by the cipher.
  const int decrypted = cipher_.decCBC61(in + offset, dst, body);
  if (!final) {
    Zbc::crc32(dst, decrypted, &crc_);
    return decrypted;
  }
  WipedBlock trailer;
  cipher_.decBlock(in + offset + body, trailer.bytes);
  // A writer never stores 0: the last block holds 1 to 8 data bytes.
  const int valid = trailer.bytes[4];
  if (valid == 0 || valid > kBlock) {
    Raise(kDescramble, "Scrambled data is corrupt: Invalid last block valid byte counter.");
  }
  // decrypted >= 8 (a non-empty run of whole blocks), so count >= 1.
  const int count = decrypted - kBlock + valid;
  Zbc::crc32(dst, count, &crc_);
  const uint32_t stored = static_cast<uint32_t>(trailer.bytes[0]) << 24 |
                          static_cast<uint32_t>(trailer.bytes[1]) << 16 |
                          static_cast<uint32_t>(trailer.bytes[2]) << 8 | trailer.bytes[3];
  if (stored != crc_) Raise(kDescramble, "Scrambled data is corrupt: CRC32 mismatch.");
  reset();
  return count;
}

ZbcBucket ZbcScrambler::scramble(const ZbcBucket& data) {
  const int size = data.getSize();
  // Past this the destination could not be sized; the check above reports it.
  ZbcBucket out(size <= INT32_MAX - kOverhead ? size + kOverhead : 0);
  out.resize(scramble(data.getData(), size, out.getData(), out.getSize(), true));
  return out;
}

ZbcBucket ZbcScrambler::descramble(const ZbcBucket& blob) {
  ZbcBucket out(blob.getSize());
  out.resize(descramble(blob.getData(), blob.getSize(), out.getData(), out.getSize(), true));
  return out;
}
