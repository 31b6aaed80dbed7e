// The strong forms '3', '5' and '8': the AES-256 key wrap of the plain
// UTF-8 bytes under the SHA-256 of a key string, the instance key or the
// machine key; the stored text is the form character and lower-case hex.
#include <string>
#include <string_view>

#include "common/zbdatacrypt/zbpassword_forms.h"
#include "common/zbdatacrypt/zbpassword_keys.h"
#include "platform/os/machine_keys.h"
#include "shared/zbdatacrypt/zbc.h"
#include "shared/zbdatacrypt/zbc_ciphers.h"
#include "shared/zbdatacrypt/zbc_keywrap.h"
#include "shared/zbdatacrypt/zbpassword.h"
#include "shared/zblib/zbexception.h"

namespace zbpwd {
namespace {

// A secure string's bytes are already the limit's unit; the wrapper takes
// an int length.
constexpr size_t kMaxWrapped = 65535;
constexpr size_t kDefaultKeyString = 38;

// The bytes the AES key is hashed from. Form '8' reads the machine key
// without making it when `create` is false.
uint32_t KeyBytes(char form, std::string_view keyString, bool create, ZbcBucket* bytes) {
  switch (form) {
    case '3': {
      if (!keyString.empty()) {
        *bytes = ZbcBucket(keyString.data(), static_cast<int>(keyString.size()));
        return 0;
      }
      ZbcBucket builtIn(static_cast<int>(kDefaultKeyString));
      std::string why;
      if (const uint32_t code = zb::os::ReadMachineKey(zb::os::MachineKey::kPasswordKeyString,
                                                       builtIn.getData(), kDefaultKeyString, &why);
          code != 0) {
        return MachineKeyFailure(code, why);
      }
      *bytes = builtIn;
      return 0;
    }
    case '5':
      return GetV5Key(bytes);
    case '8':
      return GetV8Key(bytes, create);
    default:
      return kZbPwdErrForm;
  }
}

class StrongForms final : public FormFamily {
 public:
  char Target(char form) const override {
    return form == '8' && !V8EncryptionEnabled() ? '3' : form;
  }

  uint32_t Encrypt(char form, std::string_view plain, std::string_view keyString,
                   secure_string* stored) const override {
    stored->clear();
    ZbcBucket key;
    if (const uint32_t code = KeyBytes(form, keyString, true, &key); code != 0) return code;
    try {
      ZbcAES aes;
      aes.setKey(Zbc::sha256(key));
      ZbcKeyWrap wrap(&aes);
      const ZbcBucket wrapped = wrap.wrap(ZbcBucket(plain.data(), static_cast<int>(plain.size())));
      *stored = Zbc::bin2hex_s(wrapped);
      stored->insert(stored->begin(), form);
    } catch (const ZbException&) {
      stored->clear();
      return kZbPwdErrEncrypt;
    }
    return 0;
  }

  uint32_t Decrypt(std::string_view stored, std::string_view keyString,
                   secure_string* plain) const override {
    plain->clear();
    if (stored.size() > kMaxWrapped) return kZbPwdErrStoredTooLong;
    if (stored.size() < 2) return kZbPwdErrDecrypt;
    ZbcBucket key;
    if (const uint32_t code = KeyBytes(stored[0], keyString, false, &key); code != 0) return code;
    try {
      ZbcAES aes;
      aes.setKey(Zbc::sha256(key));
      ZbcKeyWrap wrap(&aes);
      const secure_string hex(stored.substr(1));
      const ZbcBucket bytes = wrap.unWrap(Zbc::hex2bin(hex.c_str()));
      plain->assign(reinterpret_cast<const char*>(bytes.getData()),
                    static_cast<size_t>(bytes.getSize()));
    } catch (const ZbException&) {
      plain->clear();
      return kZbPwdErrDecrypt;
    }
    return 0;
  }
};

}  // namespace

const FormFamily& StrongFamily() {
  static const StrongForms forms;
  return forms;
}

}  // namespace zbpwd
