// ZBPassword's network passwords: encrypt keys, the converters between plain
// texts and network texts, and the bridges to the object's stored text.
#include <algorithm>
#include <cstring>
#include <cwchar>

#include "common/zbdatacrypt/zbpassword_legacy.h"
#include "platform/os/utf.h"
#include "shared/zbdatacrypt/zbpassword.h"

namespace {

using zbpwd::secure_u16string;

char KeyForm(unsigned long key) { return static_cast<char>((key >> 24) & 0xFF); }
uint32_t KeyIndex(unsigned long key) { return static_cast<uint32_t>(key & 0xFF); }

// The bytes a network text spells under `key`, held to what a result of
// 511 bytes (form '1') or 511 UTF-16 units (form '2') takes.
uint32_t NetworkBytes(std::string_view text, unsigned long key, secure_string* bytes) {
  const bool wide = KeyForm(key) == '2';
  if (text.size() >= (wide ? 2048u : 1024u)) return kZbPwdErrPlainTooLong;
  zbpwd::LegacyTables tables;
  if (const uint32_t code = zbpwd::LoadLegacyTables(&tables); code != 0) return code;
  secure_string symbols;
  if (zbpwd::LegacyDecode(tables, text, KeyIndex(key), true, &symbols) != 0)
    return kZbPwdErrDecrypt;
  const size_t most = (wide ? 2 : 1) * ZBPassword::kMaxPlain;
  if ((symbols.size() + 1) / 2 > most) return kZbPwdErrPlainTooLong;
  zbpwd::LegacyBytes(symbols, bytes);
  return 0;
}

// The network text of plain bytes under `key`; draws continue the
// generator's sequence.
uint32_t NetworkText(const secure_string& bytes, unsigned long key, secure_string* text) {
  zbpwd::LegacyTables tables;
  if (const uint32_t code = zbpwd::LoadLegacyTables(&tables); code != 0) return code;
  secure_string hex;
  zbpwd::LegacyAppendHex(bytes, &hex);
  return zbpwd::LegacyEncode(tables, hex, KeyIndex(key), text);
}

secure_string LittleEndian(const secure_u16string& units) {
  secure_string bytes;
  for (char16_t unit : units) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

// Hands a text with its terminator to a caller's buffer of `capacity`
// characters: *len is the size needed; true when it fitted or only the size
// was asked (a null buffer).
template <class Text, class Char>
bool CopyOut(const Text& text, Char* out, unsigned capacity, unsigned* len) {
  *len = static_cast<unsigned>(text.size() + 1);
  if (out == nullptr) return true;
  if (capacity < *len) return false;
  std::copy(text.c_str(), text.c_str() + text.size() + 1, out);
  return true;
}

}  // namespace

unsigned long ZBPassword::createEncryptKey() {
  zbpwd::LegacyTables tables;
  uint32_t index = 0;
  if (zbpwd::LoadLegacyTables(&tables) == 0) {
    index = zbpwd::LegacyKeyIndex(tables, zbpwd::LegacyClockSeed());
  } else {
    // Any index serves a key; the tables are needed only to use it.
    zbpwd::LegacySeed(zbpwd::LegacyClockSeed());
    index = zbpwd::LegacyDraw(61);
  }
  return static_cast<unsigned long>((version_ & 0xFF) << 24 | index);
}

int ZBPassword::validateEncryptKey(unsigned long key) {
  const char form = KeyForm(key);
  if ((form != '1' && form != '2') || KeyIndex(key) > 61)
    return fail("validateEncryptKey", kZbPwdErrBadKey);
  return 1;
}

int ZBPassword::setEncryptVersion(unsigned long version) {
  if (version != '1' && version != '2') return fail("getEncryptVersion", kZbPwdErrForm);
  version_ = static_cast<uint32_t>(version);
  return 1;
}

int ZBPassword::networkEncrypt(const char* plain, char* out, unsigned* len, unsigned long key) {
  constexpr const char* kTag = "networkEncrypt";
  if (plain == nullptr || len == nullptr) return fail(kTag, kZbPwdErrBadArgument);
  const size_t length = std::strlen(plain);
  if (length > kMaxPlain) return fail(kTag, kZbPwdErrPlainTooLong);
  const unsigned capacity = *len;
  *len = 0;
  if (validateEncryptKey(key) == 0) return 0;
  const std::string_view text(plain, length);
  secure_string bytes;
  if (KeyForm(key) == '2') {
    // A '2' key carries UTF-16 units: a text that is not UTF-8 would travel
    // as replacement characters, another password than the caller's.
    if (!zb::os::IsValidUtf8(text)) return fail(kTag, kZbPwdErrBadArgument);
    bytes = LittleEndian(zbpwd::Utf16FromUtf8(text));
  } else {
    bytes.assign(text.data(), text.size());
  }
  secure_string network;
  if (const uint32_t code = NetworkText(bytes, key, &network); code != 0) return fail(kTag, code);
  if (!CopyOut(network, out, capacity, len)) return fail(kTag, kZbPwdErrBadArgument);
  return 1;
}

int ZBPassword::networkEncrypt(const wchar_t* plain, char* out, unsigned* len, unsigned long key) {
  constexpr const char* kTag = "networkEncrypt";
  if (plain == nullptr || len == nullptr) return fail(kTag, kZbPwdErrBadArgument);
  if (zbpwd::Utf16Units(plain) > kMaxPlain) return fail(kTag, kZbPwdErrPlainTooLong);
  const unsigned capacity = *len;
  *len = 0;
  if (validateEncryptKey(key) == 0) return 0;
  if (!zbpwd::IsUnicode(plain)) return fail(kTag, kZbPwdErrBadArgument);
  const secure_string narrow = zbpwd::Utf8FromWide(plain);
  secure_string bytes;
  if (KeyForm(key) == '2') {
    bytes = LittleEndian(zbpwd::Utf16FromUtf8(narrow));
  } else {
    // A '1' key carries the UTF-8 form, held to the narrow bound.
    if (narrow.size() > kMaxPlain) return fail(kTag, kZbPwdErrPlainTooLong);
    bytes = narrow;
  }
  secure_string network;
  if (const uint32_t code = NetworkText(bytes, key, &network); code != 0) return fail(kTag, code);
  if (!CopyOut(network, out, capacity, len)) return fail(kTag, kZbPwdErrBadArgument);
  return 1;
}

int ZBPassword::networkDecrypt(const char* text, char* out, unsigned* len, unsigned long key) {
  constexpr const char* kTag = "networkDecrypt";
  if (text == nullptr || len == nullptr) return fail(kTag, kZbPwdErrBadArgument);
  const unsigned capacity = *len;
  *len = 0;
  if (validateEncryptKey(key) == 0) return 0;
  secure_string bytes;
  if (const uint32_t code = NetworkBytes(text, key, &bytes); code != 0) return fail(kTag, code);
  secure_string plain;
  if (KeyForm(key) == '2') {
    const secure_u16string units = zbpwd::LegacyUnits(bytes);
    if (!zbpwd::IsUtf16(units)) return fail(kTag, kZbPwdErrDecrypt);
    plain = zbpwd::Utf8FromUtf16(units);
    if (plain.size() > kMaxPlain) return fail(kTag, kZbPwdErrPlainTooLong);
  } else {
    plain.assign(bytes.c_str());
  }
  if (!CopyOut(plain, out, capacity, len)) return fail(kTag, kZbPwdErrBadArgument);
  return 1;
}

int ZBPassword::networkDecrypt(const char* text, wchar_t* out, unsigned* len, unsigned long key) {
  constexpr const char* kTag = "networkDecrypt";
  if (text == nullptr || len == nullptr) return fail(kTag, kZbPwdErrBadArgument);
  const unsigned capacity = *len;
  *len = 0;
  if (validateEncryptKey(key) == 0) return 0;
  secure_string bytes;
  if (const uint32_t code = NetworkBytes(text, key, &bytes); code != 0) return fail(kTag, code);
  // Bytes that are no UTF-8 and units that are no UTF-16 have no wide form.
  if (KeyForm(key) != '2' && !zb::os::IsValidUtf8(bytes.c_str()))
    return fail(kTag, kZbPwdErrDecrypt);
  const secure_u16string units =
      KeyForm(key) == '2' ? zbpwd::LegacyUnits(bytes) : zbpwd::Utf16FromUtf8(bytes.c_str());
  if (!zbpwd::IsUtf16(units)) return fail(kTag, kZbPwdErrDecrypt);
  const secure_wstring plain = zbpwd::WideFromUtf16(units);
  if (!CopyOut(plain, out, capacity, len)) return fail(kTag, kZbPwdErrBadArgument);
  return 1;
}

int ZBPassword::getNetworkEncPwd(char* out, unsigned* len, unsigned long* key) {
  constexpr const char* kTag = "getNetworkEncPwd";
  if (len == nullptr || key == nullptr) return fail(kTag, kZbPwdErrBadArgument);
  const unsigned capacity = *len;
  *len = 0;
  if (stored_[0] != '1' && stored_[0] != '2') return fail(kTag, kZbPwdErrForm);
  zbpwd::LegacyTables tables;
  if (const uint32_t code = zbpwd::LoadLegacyTables(&tables); code != 0) return fail(kTag, code);
  secure_string symbols;
  if (storedLength_ < 3 ||
      zbpwd::LegacyDecode(tables, std::string_view(stored_ + 1, 2), 0, false, &symbols) != 0)
    return fail(kTag, kZbPwdErrDecrypt);
  // An index no key may carry makes the text unreadable, as it does for
  // the stored-text reader.
  const long index = zbpwd::LegacyPairValue(symbols);
  if (index < 0 || index > 61) return fail(kTag, kZbPwdErrDecrypt);
  *key = static_cast<unsigned long>(static_cast<unsigned char>(stored_[0])) << 24 |
         static_cast<unsigned long>(index);
  *len = storedLength_ - 2;
  if (out == nullptr) return 1;
  if (capacity < *len) return fail(kTag, kZbPwdErrBadArgument);
  std::memcpy(out, stored_ + 3, storedLength_ - 2);
  return 1;
}

int ZBPassword::putNetworkEncPwd(const char* text, unsigned long key) {
  constexpr const char* kTag = "putNetworkEncPwd";
  if (text == nullptr) return fail(kTag, kZbPwdErrBadArgument);
  if (validateEncryptKey(key) == 0) return 0;
  const size_t length = std::strlen(text);
  secure_string bytes;
  if (const uint32_t code = NetworkBytes(std::string_view(text, length), key, &bytes); code != 0)
    return fail(kTag, code);
  // The plain length counts the bytes of the UTF-8 form under either key, the
  // size of the narrow buffer a reader needs; a '2' text whose UTF-8 form a
  // narrow buffer cannot hold is refused, as the narrow reader refuses it.
  size_t plainLength = std::strlen(bytes.c_str());
  if (KeyForm(key) == '2') {
    plainLength = zbpwd::Utf8FromUtf16(zbpwd::LegacyUnits(bytes)).size();
    if (plainLength > kMaxPlain) return fail(kTag, kZbPwdErrPlainTooLong);
  }
  if (length + 3 > kMaxStored) return fail(kTag, kZbPwdErrStoredTooLong);

  zbpwd::LegacyTables tables;
  if (const uint32_t code = zbpwd::LoadLegacyTables(&tables); code != 0) return fail(kTag, code);
  const auto index = static_cast<unsigned char>(KeyIndex(key));
  secure_string keyText;
  zbpwd::LegacyAppendHex(std::string_view(reinterpret_cast<const char*>(&index), 1), &keyText);
  secure_string stored(1, KeyForm(key));
  if (const uint32_t code = zbpwd::LegacyEncode(tables, keyText, 0, &stored); code != 0)
    return fail(kTag, code);
  stored.append(text, length);
  setText(stored.data(), stored.size());
  plainLength_ = static_cast<uint32_t>(plainLength);
  return 1;
}
