// ZBPassword: secure-string reads, stored texts in and out, comparisons and
// conversions between forms.
#include <cstring>

#include "common/zbdatacrypt/zbpassword_forms.h"
#include "platform/os/secure_memory.h"
#include "platform/os/utf.h"
#include "shared/zbdatacrypt/zbpassword.h"

namespace {

// A plain-text buffer that is wiped when it goes.
template <class C>
struct PlainBuffer {
  C text[ZBPassword::kMaxPlain + 1] = {};
  // Counted in characters, terminator included, not in bytes; the difference matters for the
  // wchar_t buffer.
  unsigned capacity = ZBPassword::kMaxPlain + 1;
  ~PlainBuffer() { zb::os::SecureZero(text, sizeof(text)); }
};

}  // namespace

// --- Secure-string reads --------------------------------------------------------------

int ZBPassword::decrypt(const secure_string& stored, secure_string& plain) {
  constexpr const char* kTag = "decrypt";
  // Cleared before stored is read, so the two must be different strings; after a failure found
  // below, the caller does not see its old content.
  plain.clear();
  if (stored.empty()) return fail(kTag, kZbPwdErrBadArgument);
  // Every stored text that enters here is held to the stored-text limit
  // before its form is looked at, so an over-long text reads as too long
  // whatever its first character.
  if (stored.size() > kMaxStored) return fail(kTag, kZbPwdErrStoredTooLong);
  switch (stored[0]) {
    case '3':
    case '5':
    case '8': {
      // The wrapped forms leave the object alone; form '3' always reads
      // under the built-in key string here.
      constexpr const char* kEngine = "decryptInternal";
      const uint32_t code = zbpwd::FamilyOf(stored[0])->Decrypt(stored, "", &plain);
      if (code != 0) return fail(zbpwd::FailureTag(stored[0], code, kEngine), code);
      return 1;
    }
    case '1':
    case '2': {
      PlainBuffer<char> buffer;
      // Forms '1' and '2' take the route by which putEncPwd loads a text into this object, so
      // unlike the wrapped forms this read is not neutral to what the object holds.
      if (takeAndDecrypt(kTag, stored.c_str(), buffer.text, &buffer.capacity) == 0) return 0;
      plain.assign(buffer.text);
      return 1;
    }
    default:
      return fail(kTag, kZbPwdErrForm);
  }
}

int ZBPassword::decrypt(const secure_string& stored, secure_wstring& plain) {
  secure_string narrow;
  plain.clear();
  // The narrow overload has already recorded the error, so it is not reported a second time.
  if (decrypt(stored, narrow) == 0) return 0;
  // Bytes that are no UTF-8 have no wide form: U+FFFD would be another password.
  if (!zb::os::IsValidUtf8(narrow)) return fail("decrypt", kZbPwdErrDecrypt);
  plain = UTF8StringToWideString(narrow);
  return 1;
}

// --- Stored text in and out --------------------------------------------------------------

int ZBPassword::getEncPwd(char* out, unsigned* len, unsigned long version) {
  constexpr const char* kTag = "getEncPwd";
  if (len == nullptr) return fail(kTag, kZbPwdErrBadArgument);
  // len is both input and output: the capacity must be saved before it is zeroed, and the zero is
  // what a caller sees when reading or encrypting fails.
  const unsigned capacity = *len;
  *len = 0;
  secure_string text;
  switch (version) {
    case kVersion1:
    case kVersion2:
    case kVersion3:
    case kVersion5:
    case kVersion8: {
      secure_string plain;
      const uint32_t code = readHeld(&plain);
      if (code != 0) return fail(kTag, code);
      // Re-encrypt in a copy: this object keeps its text, version and lengths.
      ZBPassword work(*this);
      // The null buffer asks only for the size; the text itself is taken from the copy's stored_
      // afterwards.
      unsigned size = 0;
      int done = 0;
      if (version == kVersion5)
        done = work.encryptV5(plain.c_str(), nullptr, &size);
      else if (version == kVersion8)
        done = work.encryptV8(plain.c_str(), nullptr, &size);
      else  // the legacy forms are never written here
        done = work.encryptStrong(plain.c_str(), nullptr, &size, nullptr);
      if (done == 0) {
        // The failure was recorded in the copy, so it is carried over for this object's
        // getLastError.
        lastError_ = work.lastError_;
        return 0;
      }
      text.assign(work.stored_, work.storedLength_);
      break;
    }
    default:
      // Any other version value returns the held text unchanged, with no decryption.
      text.assign(stored_, storedLength_);
      break;
  }
  *len = static_cast<unsigned>(text.size() + 1);
  if (out == nullptr) return 1;
  // *len already holds the size needed, terminator included, so the caller can retry with a larger
  // buffer.
  if (capacity < *len) return fail(kTag, kZbPwdErrBadArgument);
  std::memcpy(out, text.c_str(), text.size() + 1);
  return 1;
}

// Does the whole of getEncPwd's work, re-encryption included, to learn the size. The terminator is
// counted, so a 40-character text gives 41, and 0 means failure.
unsigned int ZBPassword::getEncPwdSize(unsigned long version) {
  unsigned size = 0;
  return getEncPwd(nullptr, &size, version) != 0 ? size : 0;
}

int ZBPassword::putEncPwd(const char* stored) {
  constexpr const char* kTag = "putEncPwd";
  // Fails closed: a refused text leaves the object holding no password, never
  // the one it held before.
  if (stored == nullptr) {
    clearText();
    return fail(kTag, kZbPwdErrBadArgument);
  }
  if (std::strlen(stored) > kMaxStored) {
    clearText();
    return fail(kTag, kZbPwdErrStoredTooLong);
  }
  switch (stored[0]) {
    case '1':
    case '3':
    case '8': {
      // The plain text is thrown away and wiped on return; decrypting it makes the result depend
      // on the text being readable, not just on its first character.
      PlainBuffer<char> buffer;
      return takeAndDecrypt(kTag, stored, buffer.text, &buffer.capacity);
    }
    case '2': {
      // Form '2' holds UTF-16 units, so it is read into a wide buffer, where the room needed does
      // not depend on its UTF-8 length.
      PlainBuffer<wchar_t> buffer;
      return takeAndDecrypt(kTag, stored, buffer.text, &buffer.capacity);
    }
    // Form '5' ends here too, as does an empty text, whose first character is the terminator.
    default:
      clearText();
      return fail(kTag, kZbPwdErrForm);
  }
}

// --- Comparisons -------------------------------------------------------------------------

int ZBPassword::compareEncPwd(const char* stored) {
  constexpr const char* kTag = "compareEncPwd";
  if (stored == nullptr) return fail(kTag, kZbPwdErrBadArgument);
  const size_t length = std::strlen(stored);
  if (length > kMaxStored) return fail(kTag, kZbPwdErrStoredTooLong);
  if (stored[0] != '1' && stored[0] != '2' && stored[0] != '3' && stored[0] != '5')
    return fail(kTag, kZbPwdErrForm);
  // The given text is read in a separate object, so this one keeps its own password.
  ZBPassword other;
  other.setText(stored, length);
  zbpwd::HeldPlain theirs;
  zbpwd::HeldPlain mine;
  // The given text is read first: if neither can be read, its code is the one reported.
  uint32_t code = other.readPlain(&theirs);
  if (code == 0) code = readPlain(&mine);
  if (code != 0) return fail(kTag, code);
  // A mismatch and a failed read both return 0; only the recorded error code tells them apart.
  return zbpwd::SamePlain(theirs, mine) ? 1 : fail(kTag, kZbPwdErrMismatch);
}

int ZBPassword::comparePwd(const char* plain) {
  constexpr const char* kTag = "comparePwd";
  if (plain == nullptr) return fail(kTag, kZbPwdErrBadArgument);
  if (std::strlen(plain) > kMaxPlain) return fail(kTag, kZbPwdErrPlainTooLong);
  zbpwd::HeldPlain mine;
  const uint32_t code = readPlain(&mine);
  if (code != 0) return fail(kTag, code);
  zbpwd::HeldPlain given;
  given.bytes.assign(plain);
  return zbpwd::SamePlain(given, mine) ? 1 : fail(kTag, kZbPwdErrMismatch);
}

int ZBPassword::comparePwd(const wchar_t* plain) {
  constexpr const char* kTag = "comparePwd";
  if (plain == nullptr) return fail(kTag, kZbPwdErrBadArgument);
  if (zbpwd::Utf16Units(plain) > kMaxPlain) return fail(kTag, kZbPwdErrPlainTooLong);
  zbpwd::HeldPlain mine;
  const uint32_t code = readPlain(&mine);
  // The held password is read before the argument is checked for Unicode, so a read failure is
  // reported ahead of a mismatch.
  if (code != 0) return fail(kTag, code);
  // A wide text that is no Unicode is no password any writer stores.
  if (!zbpwd::IsUnicode(plain)) return fail(kTag, kZbPwdErrMismatch);
  zbpwd::HeldPlain given;
  // Marks the given text as UTF-16 units, so that SamePlain looks at u16 and not at bytes.
  given.units = true;
  given.u16 = zbpwd::Utf16FromUtf8(zbpwd::Utf8FromWide(plain));
  return zbpwd::SamePlain(given, mine) ? 1 : fail(kTag, kZbPwdErrMismatch);
}

// --- Conversions ---------------------------------------------------------------------------

int ZBPassword::convertSecure(char form, const secure_string& stored, secure_string& out) {
  // A text already in the wanted form is copied without being decrypted, so success here does not
  // show that it can be read. An empty text falls through to decrypt, which refuses it.
  if (!stored.empty() && stored[0] == form) {
    out = stored;
    return 1;
  }
  secure_string plain;
  if (decrypt(stored, plain) == 0) return 0;
  return encryptSecure(form, plain, out, nullptr);
}

int ZBPassword::ConvertToV3(const secure_string& stored, secure_string& out) {
  return convertSecure('3', stored, out);
}

int ZBPassword::ConvertToV5(const secure_string& stored, secure_string& out) {
  return convertSecure('5', stored, out);
}

int ZBPassword::ConvertToV8(const secure_string& stored, secure_string& out) {
  return convertSecure('8', stored, out);
}

int ZBPassword::ConvertToV3(const char* stored, char* out, unsigned* len) {
  PlainBuffer<char> buffer;
  // Unlike convertSecure there is no shortcut for a text already in the target form: it is
  // decrypted and encrypted anew, passing through this object on the way.
  if (takeAndDecrypt("decrypt", stored, buffer.text, &buffer.capacity) == 0) return 0;
  return encrypt(buffer.text, out, len);
}

int ZBPassword::ConvertToV8(const char* stored, char* out, unsigned* len) {
  PlainBuffer<char> buffer;
  if (takeAndDecrypt("decrypt", stored, buffer.text, &buffer.capacity) == 0) return 0;
  // The plain text stays in the buffer until encryptV8 has returned, and is then wiped by the
  // buffer's destructor on every path out.
  return encryptV8(buffer.text, out, len);
}

int ZBPassword::ConvertToASM(const secure_string& stored, secure_string&) {
  secure_string plain;
  decrypt(stored, plain);
  return 0;
}

int ZBPassword::encryptASM(const secure_string&, secure_string&) { return 0; }

// --- zbpassword_string ---------------------------------------------------------------------

secure_string zbpassword_string::decryptSecureString() {
  secure_string plain;
  // An empty string counts as no password and not as a malformed text: the result is empty and
  // error is left alone.
  if (empty()) return plain;
  ZBPassword reader;
  if (reader.decrypt(static_cast<const secure_string&>(*this), plain) == 0) {
    // error is written only on failure, so a value from an earlier call survives a later success.
    // An empty result alone does not tell failure from an empty password.
    error = static_cast<uint32_t>(reader.getLastError());
    plain.clear();
  }
  return plain;
}
