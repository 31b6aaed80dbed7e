// ZBPassword: one-way password hashes (forms '4', '6', '7') and the check of a
// plain password against a stored text of any form.
#include <cstring>
#include <string>
#include <vector>

#include "common/zbdatacrypt/zbpassword_forms.h"
#include "platform/hxutils/fx_utf.h"
#include "platform/hxutils/hx_base64.h"
#include "platform/os/secure_memory.h"
#include "shared/zbdatacrypt/zbc.h"
#include "shared/zbdatacrypt/zbc_bucket.h"
#include "shared/zbdatacrypt/zbc_hash.h"
#include "shared/zbdatacrypt/zbpassword.h"

namespace {

constexpr int kRounds = 1000;
constexpr int kDigestLength = 32;
constexpr int kSaltBytes = 32;
// The block index PBKDF2 appends to the salt for its first (only) block.
constexpr unsigned char kFirstBlock[] = {0, 0, 0, 1};

int ByteCount(size_t size) { return size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size); }

// A std::string that held hash input or a candidate, wiped before it goes.
struct WipedString {
  std::string text;
  ~WipedString() { zb::os::SecureZero(text.data(), text.capacity()); }
};

}  // namespace

int ZBPassword::hashPassword(const std::string& password, std::string* salt, std::string* hash) {
  if (salt == nullptr || hash == nullptr)
    return fail("ZBPassword::hashPassword", kZbPwdErrBadArgument);
  unsigned char random[kSaltBytes];
  Zbc::getRand(random, kSaltBytes);
  *salt = Zbc::bin2hex(random, kSaltBytes);
  zb::os::SecureZero(random, sizeof(random));
  return hashPassword(password, *salt, hash);
}

int ZBPassword::hashPassword(const std::string& password, const std::string& salt,
                             std::string* hash) {
  // An empty salt would make a text that validatePassword can never accept.
  if (salt.empty()) return fail("ZBPassword::hashPassword", kZbPwdErrBadArgument);
  std::vector<unsigned char> first(salt.begin(), salt.end());
  first.insert(first.end(), std::begin(kFirstBlock), std::end(kFirstBlock));
  return hashPasswordInternal(password, first, hash, '7');
}

int ZBPassword::hashPasswordV6(const std::string& password, std::string& salt, std::string* hash) {
  std::vector<unsigned char> first(salt.begin(), salt.end());
  return hashPasswordInternal(password, first, hash, '6');
}

int ZBPassword::hashPasswordInternal(const std::string& password, std::vector<unsigned char>& first,
                                     std::string* hash, int form) {
  if (first.empty() || hash == nullptr) {
    return fail("ZBPassword::hashPasswordInternal", kZbPwdErrBadArgument);
  }
  // The password is the HMAC key; an empty one leaves plain SHA-256 rounds.
  ZbcSHA256 hasher;
  hasher.setKey(password.data(), ByteCount(password.size()));
  ZbcBucket u(first.data(), ByteCount(first.size()));
  ZbcBucket t(kDigestLength);
  for (int round = 0; round < kRounds; ++round) {
    hasher.reset();
    hasher.addData(u);
    u = hasher.finish();
    for (int i = 0; i < kDigestLength; ++i) t[i] ^= u[i];
  }
  hash->assign(1, static_cast<char>(form));
  hash->append(Zbc::bin2hex(t));
  return 1;
}

int ZBPassword::validatePassword(const std::string& password, const std::string& stored,
                                 std::string salt) {
  constexpr const char* kTag = "ZBPassword::validatePassword";
  const char form = stored.empty() ? '\0' : stored[0];
  switch (form) {
    case '4': {
      if (salt.empty()) return fail(kTag, kZbPwdErrBadArgument);
      std::vector<char16_t> units(salt.size());
      const char* source = salt.data();
      char16_t* target = units.data();
      if (FXUTF::ConvertUTF8ToUTF16(&source, salt.data() + salt.size(), &target,
                                    units.data() + units.size(), FXUTF::kStrictConversion)
              .IsError()) {
        return 0;
      }
      std::vector<unsigned char> saltBytes;
      for (const char16_t* unit = units.data(); unit != target; ++unit) {
        saltBytes.push_back(static_cast<unsigned char>(*unit & 0xFF));
        saltBytes.push_back(static_cast<unsigned char>(*unit >> 8));
      }
      ZbcSHA1 hasher;
      hasher.addData(password.data(), ByteCount(password.size()));
      hasher.addData(saltBytes.data(), ByteCount(saltBytes.size()));
      const ZbcBucket digest = hasher.finish();
      const std::string candidate = "4" + HxBase64::Encode(digest.getData(), digest.getSize());
      return zbpwd::SameText(candidate, stored) ? 1 : 0;
    }
    case '6':
    case '7': {
      if (salt.empty()) return fail(kTag, kZbPwdErrBadArgument);
      WipedString candidate;
      const int made = form == '6' ? hashPasswordV6(password, salt, &candidate.text)
                                   : hashPassword(password, salt, &candidate.text);
      return made == 1 && zbpwd::SameText(candidate.text, stored) ? 1 : 0;
    }
    default: {
      // A reversible form: decrypt and compare the whole plain text, so that
      // neither a prefix nor an empty password matches a longer one.
      unsigned size = 0;
      if (decrypt(stored.c_str(), static_cast<char*>(nullptr), &size) == 0) return 0;
      // Compared in the form the text keeps it: form '2' as UTF-16 units.
      zbpwd::HeldPlain held;
      if (readPlain(&held) != 0) return 0;
      zbpwd::HeldPlain given;
      given.bytes.assign(password.data(), password.size());
      return zbpwd::SamePlain(given, held) ? 1 : 0;
    }
  }
}
