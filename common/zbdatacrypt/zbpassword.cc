// ZBPassword: the object, its encryptions and its character-buffer reads.
#include "shared/zbdatacrypt/zbpassword.h"

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "common/zbdatacrypt/zbpassword_forms.h"
#include "platform/os/secure_memory.h"
#include "platform/os/utf.h"

namespace {

// A secure-string plain text or stored text may be longer than a buffer one.
constexpr size_t kMaxSecurePlain = 16383;

// The legacy writer stores the empty password as its form character alone.
// No other form is ever one character long: any other lone character is a
// damaged text, never the empty password.
uint32_t LoneCharacter(char form) { return form == '1' || form == '2' ? 0 : kZbPwdErrForm; }

}  // namespace

ZBPassword::~ZBPassword() { zb::os::SecureZero(stored_, sizeof(stored_)); }

// Returns 0, the failure result of the int methods, so a caller can record the code and leave with
// one return statement.
int ZBPassword::fail(const char* tag, uint32_t code) {
  lastError_ = code;
  // The tag and the number only: never a password or a stored text.
  if (verbose_ != 0) std::printf("\nError: ZBPassword::%s %ld\n", tag, static_cast<long>(code));
  return 0;
}

// Both lengths go with the text, so no count is left describing a text that is gone. version_ and
// lastError_ keep their values.
void ZBPassword::clearText() {
  zb::os::SecureZero(stored_, sizeof(stored_));
  storedLength_ = 0;
  plainLength_ = 0;
}

// The length is checked before the wipe, so a refused text leaves the held one as it was. Wiping
// the whole array also leaves zeros behind a shorter new text, and encryptBuffer copies the first
// of them out as the terminator. plainLength_ is left to the caller, which knows the plain text.
bool ZBPassword::setText(const char* text, size_t length) {
  if (length > kMaxStored) return false;
  zb::os::SecureZero(stored_, sizeof(stored_));
  std::memcpy(stored_, text, length);
  storedLength_ = static_cast<uint32_t>(length);
  return true;
}

// --- Encryptions --------------------------------------------------------------------

int ZBPassword::encryptBuffer(const char* tag, char form, const char* plain, char* out,
                              unsigned* len, const char* keyString) {
  // The text is encrypted into a local string, then held in the object, and only then copied to
  // the caller. A refusal in the argument checks leaves the held text alone, while a failed
  // encryption clears it.
  const zbpwd::FormFamily* family = zbpwd::FamilyOf(form);
  if (family == nullptr) return fail(tag, kZbPwdErrForm);
  // From here on form is what Target returned, so version_, the failure tags and the tests for
  // '1', '2' and '3' go by that and not by the character the caller passed.
  form = family->Target(form);
  if (plain == nullptr || len == nullptr) return fail(tag, kZbPwdErrBadArgument);
  const size_t plainLength = std::strlen(plain);
  if (plainLength > kMaxPlain) return fail(tag, kZbPwdErrPlainTooLong);
  // *len works both ways: it brings the size of out and takes back the size needed, terminator
  // included. It must be read before it is zeroed, and the zero is what a caller sees if
  // encryption fails.
  const unsigned capacity = *len;
  *len = 0;
  version_ = static_cast<unsigned char>(form);
  secure_string stored;
  const uint32_t code = family->Encrypt(form, std::string_view(plain, plainLength),
                                        keyString != nullptr ? keyString : "", &stored);
  if (code != 0) {
    // Without this the object would go on holding the previous password's text after a failed
    // attempt to replace it.
    clearText();
    // The legacy forms are written by the writer "encryption".
    return fail(form == '1' || form == '2' ? "encryption" : zbpwd::FailureTag(form, code, tag),
                code);
  }
  // setText keeps the old text when it refuses the new one, so the old one has to be cleared here.
  if (!setText(stored.data(), stored.size())) {
    clearText();
    return fail(tag, form == '3' ? kZbPwdErrEncrypt : kZbPwdErrStoredTooLong);
  }
  // Form '2' stores UTF-16 units, and its plain length counts them.
  plainLength_ = static_cast<uint32_t>(
      form == '2' ? zb::os::Utf8ToUtf16(std::string_view(plain, plainLength), nullptr)
                  : plainLength);
  *len = storedLength_ + 1;
  // With a null out the result stays in the object and *len tells its size, which is how
  // encrypt(plain) works.
  if (out == nullptr) return 1;
  // The object already holds the new text at this point, and *len keeps the size needed. For a
  // stored text of 24 characters and a capacity of 20, the call fails with *len at 25.
  if (capacity < *len) return fail(tag, kZbPwdErrBadArgument);
  std::memcpy(out, stored_, storedLength_ + 1);
  return 1;
}

// Converts to UTF-8 and leaves the rest to encryptBuffer, which also checks len. The length is
// tested twice because one UTF-16 unit can take up to three bytes: 100 euro signs are 100 units
// but 300 bytes. A refusal here leaves *len as the caller set it.
int ZBPassword::encryptBufferWide(const char* tag, char form, const wchar_t* plain, char* out,
                                  unsigned* len, const char* keyString) {
  if (plain == nullptr) return fail(tag, kZbPwdErrBadArgument);
  if (zbpwd::Utf16Units(plain) > kMaxPlain) return fail(tag, kZbPwdErrPlainTooLong);
  if (!zbpwd::IsUnicode(plain)) return fail(tag, kZbPwdErrBadArgument);
  // The wide forms store the UTF-8 form, held to the narrow bound.
  const secure_string narrow = zbpwd::Utf8FromWide(plain);
  if (narrow.size() > kMaxPlain) return fail(tag, kZbPwdErrPlainTooLong);
  return encryptBuffer(tag, form, narrow.c_str(), out, len, keyString);
}

// Works from string to string: the text held in the object and its lengths stay untouched, and
// only a failure is recorded through fail. The form must be one that FamilyOf knows; the callers
// pass '3', '5' or '8'. plain and out must be different strings, because out is emptied before
// plain is read.
int ZBPassword::encryptSecure(char form, const secure_string& plain, secure_string& out,
                              const char* keyString) {
  out.clear();
  const zbpwd::FormFamily* family = zbpwd::FamilyOf(form);
  form = family->Target(form);
  if (plain.size() > kMaxSecurePlain) return fail("encryptInternal", kZbPwdErrPlainTooLong);
  const uint32_t code = family->Encrypt(form, plain, keyString != nullptr ? keyString : "", &out);
  if (code != 0) return fail(zbpwd::FailureTag(form, code, "encryptInternal"), code);
  // No reader takes a stored text over the limit: one made would be lost.
  if (out.size() > kMaxStored) {
    out.clear();
    return fail("encryptInternal", kZbPwdErrPlainTooLong);
  }
  return 1;
}

// The result is kept in the object only. The local len is needed because encryptBuffer refuses a
// null one.
int ZBPassword::encrypt(const char* plain) {
  unsigned len = 0;
  return encryptStrong(plain, nullptr, &len, nullptr);
}

int ZBPassword::encrypt(const char* plain, char* out, unsigned* len) {
  return encryptStrong(plain, out, len, nullptr);
}

int ZBPassword::encrypt(const wchar_t* plain) {
  unsigned len = 0;
  return encryptStrong(plain, nullptr, &len, nullptr);
}

int ZBPassword::encrypt(const wchar_t* plain, char* out, unsigned* len) {
  return encryptStrong(plain, out, len, nullptr);
}

// Form '3' is the one whose callers can give a key string; encryptBuffer takes a null one as "".
// The key string is used for this call and is not kept in keyString_.
int ZBPassword::encryptStrong(const char* plain, char* out, unsigned* len, const char* keyString) {
  return encryptBuffer("encryptStrong", '3', plain, out, len, keyString);
}

int ZBPassword::encryptStrong(const wchar_t* plain, char* out, unsigned* len,
                              const char* keyString) {
  return encryptBufferWide("encryptStrong(wchar_t)", '3', plain, out, len, keyString);
}

int ZBPassword::encryptStrong(const secure_string& plain, secure_string& out,
                              const char* keyString) {
  return encryptSecure('3', plain, out, keyString);
}

int ZBPassword::encryptV5(const char* plain, char* out, unsigned* len) {
  return encryptBuffer("encryptV5", '5', plain, out, len, nullptr);
}

int ZBPassword::encryptV5(const wchar_t* plain, char* out, unsigned* len) {
  return encryptBufferWide("encryptV5(wchar_t)", '5', plain, out, len, nullptr);
}

int ZBPassword::encryptV5(const secure_string& plain, secure_string& out) {
  return encryptSecure('5', plain, out, nullptr);
}

int ZBPassword::encryptV8(const char* plain, char* out, unsigned* len) {
  return encryptBuffer("encryptV8", '8', plain, out, len, nullptr);
}

int ZBPassword::encryptV8(const wchar_t* plain, char* out, unsigned* len) {
  return encryptBufferWide("encryptV8(wchar_t)", '8', plain, out, len, nullptr);
}

int ZBPassword::encryptV8(const secure_string& plain, secure_string& out) {
  return encryptSecure('8', plain, out, nullptr);
}

// Takes '1', '2' and '3' only; '5' and '8' are refused here and have methods of their own. The
// arguments are checked before the version, so a null plain with version '9' reports the bad
// argument, not the form.
int ZBPassword::encryptWithVersion(const char* plain, char* out, unsigned* len, char version) {
  constexpr const char* kTag = "encryptWithVersion";
  if (version == '3') return encryptStrong(plain, out, len, nullptr);
  if (plain == nullptr || len == nullptr) return fail(kTag, kZbPwdErrBadArgument);
  if (std::strlen(plain) > kMaxPlain) return fail(kTag, kZbPwdErrPlainTooLong);
  if (version != '1' && version != '2') {
    *len = 0;
    return fail(kTag, kZbPwdErrForm);
  }
  return encryptBuffer(kTag, version, plain, out, len, nullptr);
}

// --- Character-buffer reads --------------------------------------------------------------

uint32_t ZBPassword::readHeld(secure_string* plain) const {
  // Decrypts the held text with keyString_, choosing the family by the first stored character. The
  // error code is returned and not recorded, since the method is const; decryption passes it on to
  // fail.
  plain->clear();
  // A held "1" gives success with an empty plain text, while a held "3" gives kZbPwdErrForm.
  if (storedLength_ == 1) return LoneCharacter(stored_[0]);
  const zbpwd::FormFamily* family = zbpwd::FamilyOf(stored_[0]);
  if (family == nullptr) return kZbPwdErrForm;
  const uint32_t code =
      family->Decrypt(std::string_view(stored_, storedLength_), keyString_, plain);
  if (code != 0) return code;
  // A plain text ends at its first zero; one longer than a buffer holds is
  // refused as too long, never cut to fit.
  plain->resize(std::strlen(plain->c_str()));
  if (plain->size() > kMaxPlain) {
    plain->clear();
    return kZbPwdErrPlainTooLong;
  }
  return 0;
}

// Takes the same steps as readHeld, but kMaxPlain bounds UTF-16 units here and bytes there.
uint32_t ZBPassword::readHeldWide(zbpwd::secure_u16string* plain) const {
  plain->clear();
  if (storedLength_ == 1) return LoneCharacter(stored_[0]);
  const zbpwd::FormFamily* family = zbpwd::FamilyOf(stored_[0]);
  if (family == nullptr) return kZbPwdErrForm;
  const uint32_t code =
      family->DecryptWide(std::string_view(stored_, storedLength_), keyString_, plain);
  if (code != 0) return code;
  plain->resize(std::char_traits<char16_t>::length(plain->c_str()));
  if (plain->size() > kMaxPlain) {
    plain->clear();
    return kZbPwdErrPlainTooLong;
  }
  return 0;
}

// Sets plain->units to tell the caller which member was filled: u16 for form '2', bytes for the
// others. The other member is not touched.
uint32_t ZBPassword::readPlain(zbpwd::HeldPlain* plain) const {
  plain->units = storedLength_ > 0 && stored_[0] == '2';
  return plain->units ? readHeldWide(&plain->u16) : readHeld(&plain->bytes);
}

// Reads the held text without changing it, so it can be called again, for instance first with a
// null out to learn the size. A plain text of 8 bytes sets *len to 9, and a buffer of 8 is then
// refused with *len still at 9.
int ZBPassword::decryption(char* out, unsigned* len) {
  constexpr const char* tag = "decryption";
  if (len == nullptr) return fail(tag, kZbPwdErrBadArgument);
  if (plainLength_ > kMaxPlain) return fail(tag, kZbPwdErrPlainTooLong);
  const unsigned capacity = *len;
  *len = 0;
  secure_string plain;
  const uint32_t code = readHeld(&plain);
  // The narrow read of form '2' is decryption_v2pass's.
  if (code != 0)
    return fail(zbpwd::FailureTag(stored_[0], code, stored_[0] == '2' ? "decryption_v2pass" : tag),
                code);
  *len = static_cast<unsigned>(plain.size() + 1);
  if (out == nullptr) return 1;
  if (capacity < *len) return fail(tag, kZbPwdErrBadArgument);
  std::memcpy(out, plain.c_str(), plain.size() + 1);
  return 1;
}

// *len counts wchar_t here, terminator included. units16 reports the UTF-16 length separately
// because the two can differ: with a 32-bit wchar_t, a character above U+FFFF is two units but one
// wchar_t.
int ZBPassword::decryption(wchar_t* out, unsigned* len, uint32_t* units16) {
  constexpr const char* tag = "decryption";
  if (len == nullptr) return fail(tag, kZbPwdErrBadArgument);
  if (plainLength_ > kMaxPlain) return fail(tag, kZbPwdErrPlainTooLong);
  const unsigned capacity = *len;
  *len = 0;
  zbpwd::secure_u16string units;
  const uint32_t code = readHeldWide(&units);
  if (code != 0) return fail(zbpwd::FailureTag(stored_[0], code, tag), code);
  // A lone surrogate has no wide form here: U+FFFD would be another password.
  if (!zbpwd::IsUtf16(units)) return fail(tag, kZbPwdErrDecrypt);
  const secure_wstring plain = zbpwd::WideFromUtf16(units);
  if (units16 != nullptr) *units16 = static_cast<uint32_t>(units.size());
  *len = static_cast<unsigned>(plain.size() + 1);
  if (out == nullptr) return 1;
  if (capacity < *len) return fail(tag, kZbPwdErrBadArgument);
  std::wmemcpy(out, plain.c_str(), plain.size() + 1);
  return 1;
}

// Replaces the held text with the caller's and decrypts it. A null argument or an overlong text is
// refused before the old text is touched.
int ZBPassword::takeAndDecrypt(const char* tag, const char* stored, char* out, unsigned* len) {
  if (stored == nullptr || len == nullptr) return fail(tag, kZbPwdErrBadArgument);
  if (!setText(stored, std::strlen(stored))) return fail(tag, kZbPwdErrStoredTooLong);
  // Any failure drops the text just taken, even when only the buffer was too small. *len then
  // still tells the size needed, but the caller has to pass the stored text again.
  if (decryption(out, len) == 0) {
    clearText();
    return 0;
  }
  // *len includes the terminator, so a *len of 9 means a plain text of 8 bytes.
  plainLength_ = *len - 1;
  return 1;
}

int ZBPassword::takeAndDecrypt(const char* tag, const char* stored, wchar_t* out, unsigned* len) {
  if (stored == nullptr || len == nullptr) return fail(tag, kZbPwdErrBadArgument);
  if (!setText(stored, std::strlen(stored))) return fail(tag, kZbPwdErrStoredTooLong);
  // The plain length of a wide text counts UTF-16 units.
  uint32_t units = 0;
  if (decryption(out, len, &units) == 0) {
    clearText();
    return 0;
  }
  plainLength_ = units;
  return 1;
}

// Reads the text already held and keeps it on failure, unlike the overloads that take a stored
// text.
int ZBPassword::decrypt(char* out, unsigned* len) { return decryption(out, len); }

int ZBPassword::decrypt(wchar_t* out, unsigned* len) { return decryption(out, len); }

// keyString_ is not reset here, so a key string given to an earlier decrypt stays in use.
int ZBPassword::decrypt(const char* stored, char* out, unsigned* len) {
  return takeAndDecrypt("decrypt", stored, out, len);
}

int ZBPassword::decrypt(const char* stored, wchar_t* out, unsigned* len) {
  return takeAndDecrypt("decrypt", stored, out, len);
}

// The key string must be in keyString_ before the read, because readHeld takes it from there. It
// stays set after the call, even a failed one, and a null empties it.
int ZBPassword::decrypt(const char* stored, char* out, unsigned* len, const char* keyString) {
  keyString_.assign(keyString != nullptr ? keyString : "");
  return takeAndDecrypt("decrypt", stored, out, len);
}

int ZBPassword::decrypt(const char* stored, wchar_t* out, unsigned* len, const char* keyString) {
  keyString_.assign(keyString != nullptr ? keyString : "");
  return takeAndDecrypt("decrypt", stored, out, len);
}
