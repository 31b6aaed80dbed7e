// ZBPassword::verify: the check of a signed, expiring token.
#include <cxxabi.h>

#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "common/zbdatacrypt/zbsiglib_binding.h"
#include "platform/hxutils/hx_time.h"
#include "shared/zbdatacrypt/zbc.h"
#include "shared/zbdatacrypt/zbc_bucket.h"
#include "shared/zbdatacrypt/zbc_hash.h"
#include "shared/zbdatacrypt/zbpassword.h"
#include "shared/zblib/zbexception.h"

namespace {

constexpr const char* kTag = "verify";
constexpr size_t kLengthAt = 4;
constexpr size_t kExpiryAt = 6;

// A decimal number as the C library's string-to-integer calls read one:
// leading blanks and a sign, then digits up to the first other character.
// Nothing when there is no digit or the value does not fit in 64 bits.
std::optional<int64_t> ParseDecimal(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const size_t firstDigit = i;
  uint64_t magnitude = 0;
  const uint64_t limit = negative ? uint64_t{1} << 63 : uint64_t{INT64_MAX};
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (i == firstDigit) return std::nullopt;
  if (!negative) return static_cast<int64_t>(magnitude);
  return magnitude == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(magnitude);
}

int64_t NowUnixSeconds() {
  const int64_t ticks = hx::NowAsFileTime() - hx::kUnixEpochAsFileTime;
  // Whole seconds, rounded down also before 1970.
  return ticks >= 0 ? ticks / hx::kTicksPerSecond : -((-ticks - 1) / hx::kTicksPerSecond) - 1;
}

}  // namespace

int ZBPassword::verify(const secure_basic_string<char>& data,
                       const secure_basic_string<char>& token, bool& valid) {
  valid = false;
  try {
    return verifyToken(data, token, valid);
  } catch (const ZbException&) {
    valid = false;
    return fail(kTag, kZbPwdErrEncrypt);
  } catch (const abi::__forced_unwind&) {
    throw;  // a terminate's unwind goes on
  } catch (...) {
    valid = false;
    return fail(kTag, kZbPwdErrBadArgument);
  }
}

int ZBPassword::verifyToken(const secure_basic_string<char>& data,
                            const secure_basic_string<char>& token, bool& valid) {
  const std::string_view text(token.data(), token.size());
  if (text.size() < 4 || text[0] != 'S') return fail(kTag, kZbPwdErrBadArgument);
  if (text.substr(1, 3) != "001") return fail(kTag, kZbPwdErrTokenVersion);
  if (text.size() < kExpiryAt) return fail(kTag, kZbPwdErrBadArgument);

  const std::optional<int64_t> fieldLength = ParseDecimal(text.substr(kLengthAt, 2));
  if (!fieldLength || *fieldLength < 0) return fail(kTag, kZbPwdErrBadArgument);
  const std::string_view expiryField = text.substr(kExpiryAt, static_cast<size_t>(*fieldLength));
  const std::optional<int64_t> expiry = ParseDecimal(expiryField);
  if (!expiry) return fail(kTag, kZbPwdErrBadArgument);
  // Whole 64-bit seconds: a 32-bit view would wrap in 2038 and let an old
  // token's low bits read as a time far ahead.
  if (*expiry < NowUnixSeconds()) return fail(kTag, kZbPwdErrTokenExpired);

  const size_t signatureAt = kExpiryAt + static_cast<size_t>(*fieldLength);
  if (signatureAt > text.size()) return fail(kTag, kZbPwdErrBadArgument);

  ZbcSHA512 hasher;
  hasher.addData(data.data(), static_cast<int>(data.size()));
  hasher.addData(expiryField.data(), static_cast<int>(expiryField.size()));
  const ZbcBucket digest = hasher.finish();
  const secure_basic_string<char> signatureHex(text.substr(signatureAt));
  const ZbcBucket signature = Zbc::hex2bin(signatureHex.c_str());

  const ZbVerifySignatureFn entry = zbpwd::SignatureEntry();
  if (entry == nullptr) return fail(kTag, kZbPwdErrProtect);
  valid = entry(digest, signature);
  return 1;
}
