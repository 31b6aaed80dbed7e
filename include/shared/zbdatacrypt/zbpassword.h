// ZBPassword: one password, held as its stored text.
//
// A stored text is at most 2048 characters; its first character names the
// form it was written in: '1' and '2' legacy scrambling (narrow and wide),
// '3', '5' and '8' key-wrapped under a key string, the instance key and the
// machine key, '4', '6' and '7' one-way hashes. The registry and the product's
// other programs only ever see stored texts; a plain password exists only in
// a caller's buffer or a secure string, for the moment an operation needs it.
// The object keeps the text, its lengths and the last error, and hands each
// operation to the engine of the form (common/zbdatacrypt/zbpassword_forms.h).
//
// Operations return 1 or 0; a failure leaves one code of the table below in
// getLastError() (a later success does not reset it) and never throws. Buffer
// results follow one size rule: *len holds the capacity on entry and the size
// needed, terminator included, on return (also when the capacity was too
// small); a null buffer makes the call a size query. Wide buffers are wchar_t
// and *len counts wchar_t elements, while plain-text limits count UTF-16
// units, the form in which a wide password is stored.
//
// No error text, log line or printed line carries a plain or stored text.
//
// Thread-safety: none inside; one thread uses an object at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/zbdatacrypt/secure_string.h"

class EvEvent;
class ZbcBucket;
namespace zbpwd {
struct HeldPlain;
}

// Error numbers of the password family.
inline constexpr uint32_t kZbPwdErrBadArgument = 0x14000003;   // null, empty, too small
inline constexpr uint32_t kZbPwdErrEncrypt = 0x14000004;       // encryption failed
inline constexpr uint32_t kZbPwdErrDecrypt = 0x14000005;       // wrong key or damaged text
inline constexpr uint32_t kZbPwdErrMismatch = 0x14000006;      // the passwords differ
inline constexpr uint32_t kZbPwdErrBadKey = 0x14000008;        // key damaged or invalid
inline constexpr uint32_t kZbPwdErrProtect = 0x14000009;       // data protection or signer
inline constexpr uint32_t kZbPwdErrKeyWrite = 0x14000016;      // machine key not written
inline constexpr uint32_t kZbPwdErrTokenVersion = 0x1400001A;  // token not of version "001"
inline constexpr uint32_t kZbPwdErrKeyException = 0x140000AA;  // machine key read or made
inline constexpr uint32_t kZbPwdErrNoMemory = 0x140000AB;
inline constexpr uint32_t kZbPwdErrNoKey = 0x140000AC;  // key missing
inline constexpr uint32_t kZbPwdErrStoredTooLong = 0x140000AD;
inline constexpr uint32_t kZbPwdErrForm = 0x140000AE;  // form or version not accepted
inline constexpr uint32_t kZbPwdErrPlainTooLong = 0x140000AF;
inline constexpr uint32_t kZbPwdErrTokenExpired = 0x3D0004AF;

class ZBPassword {
 public:
  // Longest stored text, and longest plain text of a character-buffer call.
  static constexpr uint32_t kMaxStored = 2048;
  static constexpr uint32_t kMaxPlain = 511;
  // The versions getEncPwd re-encrypts to: the form character << 24. Any
  // other version (callers pass 0xFFFFFFFF) gives the stored text as it is.
  static constexpr unsigned long kVersion1 = 0x31000000;
  static constexpr unsigned long kVersion2 = 0x32000000;
  static constexpr unsigned long kVersion3 = 0x33000000;
  static constexpr unsigned long kVersion5 = 0x35000000;
  static constexpr unsigned long kVersion8 = 0x38000000;
  static constexpr unsigned long kVersionAsStored = 0xFFFFFFFF;

  // Empty text, last error 0, version '2'.
  ZBPassword() = default;
  // A verbose object also prints each failure's operation and code.
  explicit ZBPassword(int verbose) : verbose_(verbose) {}
  // The event is the caller's; it is kept and copied, never used.
  explicit ZBPassword(EvEvent* event) : event_(event) {}
  ZBPassword(const ZBPassword&) = default;
  ZBPassword& operator=(const ZBPassword&) = default;
  // Wipes the stored text.
  ~ZBPassword();

  void setEvent(EvEvent* event) { event_ = event; }

  unsigned long getLastError() const { return lastError_; }
  // The form character of the last encryption (0x32 in a new object).
  unsigned long getEncryptVersion() const { return version_; }
  // Plain length of the last encryption or decryption, plus one.
  unsigned int getPwdSize() const { return plainLength_ + 1; }

  static bool isV8Password(const char* stored) { return stored != nullptr && stored[0] == '8'; }
  static bool isHashPassword(const char* stored) {
    return stored != nullptr && (stored[0] == '4' || stored[0] == '6' || stored[0] == '7');
  }

  // --- Encryptions ---------------------------------------------------------------
  // The character-buffer forms keep the new stored text in the object (also
  // when `out` proves too small) and copy it out; the secure-string forms
  // leave the object alone and write only `out`. Plain texts of 512 bytes (or
  // UTF-16 units) or more are refused (0x140000AF); a wide text's UTF-8 form is
  // held to the same bound. The secure-string forms refuse (0x140000AF) a plain
  // text whose stored text would pass kMaxStored, which no reader takes: 1007
  // bytes at most for the wrapped forms.

  // Form '3' under the built-in key string.
  int encrypt(const char* plain);
  int encrypt(const char* plain, char* out, unsigned* len);
  int encrypt(const wchar_t* plain);
  int encrypt(const wchar_t* plain, char* out, unsigned* len);
  // Form '3' under `keyString` (null: the built-in key string).
  int encryptStrong(const char* plain, char* out, unsigned* len, const char* keyString);
  int encryptStrong(const wchar_t* plain, char* out, unsigned* len, const char* keyString);
  int encryptStrong(const secure_string& plain, secure_string& out, const char* keyString);
  // Form '5' under the instance key.
  int encryptV5(const char* plain, char* out, unsigned* len);
  int encryptV5(const wchar_t* plain, char* out, unsigned* len);
  int encryptV5(const secure_string& plain, secure_string& out);
  // Form '8' under the machine key, or form '3' while the machine key is off.
  int encryptV8(const char* plain, char* out, unsigned* len);
  int encryptV8(const wchar_t* plain, char* out, unsigned* len);
  int encryptV8(const secure_string& plain, secure_string& out);
  // Version '1' or '2' writes a legacy form, '3' is encryptStrong.
  int encryptWithVersion(const char* plain, char* out, unsigned* len, char version);

  // The same password in another form. The secure-string forms copy a text
  // already in the target form; the buffer forms always decrypt and re-wrap
  // (and leave `stored` as the object's text).
  int ConvertToV3(const secure_string& stored, secure_string& out);
  int ConvertToV5(const secure_string& stored, secure_string& out);
  int ConvertToV8(const secure_string& stored, secure_string& out);
  int ConvertToV3(const char* stored, char* out, unsigned* len);
  int ConvertToV8(const char* stored, char* out, unsigned* len);
  // There is no "ASM" form: both return 0 and never write `out`.
  int ConvertToASM(const secure_string& stored, secure_string& out);
  int encryptASM(const secure_string& plain, secure_string& out);

  // --- Decryptions -----------------------------------------------------------------
  // The object's stored text, at most 511 characters (UTF-8 bytes, or wchar_t
  // of at most 511 UTF-16 units). A reader gives the password stored or fails
  // (0x14000005), never replacement characters: form '2' units with a lone
  // surrogate have no narrow or wide form, bytes that are no UTF-8 no wide one.
  int decrypt(char* out, unsigned* len);
  int decrypt(wchar_t* out, unsigned* len);
  // `stored` becomes the object's text, then as above; a failure to decrypt
  // leaves the object empty, a refused argument leaves it as it was.
  int decrypt(const char* stored, char* out, unsigned* len);
  int decrypt(const char* stored, wchar_t* out, unsigned* len);
  // The same with the key string of form '3' (null: the built-in one).
  int decrypt(const char* stored, char* out, unsigned* len, const char* keyString);
  int decrypt(const char* stored, wchar_t* out, unsigned* len, const char* keyString);
  // Any reversible form into a secure string; the wrapped forms leave the
  // object alone and read form '3' under the built-in key string. A stored
  // text over kMaxStored is refused as too long, whatever its form.
  int decrypt(const secure_string& stored, secure_string& plain);
  int decrypt(const secure_string& stored, secure_wstring& plain);

  // --- Stored text in and out ----------------------------------------------------------
  // The stored text, or the same password re-encrypted for `version` (forms
  // '1', '2' and '3' all give form '3'). The object is left as it was.
  int getEncPwd(char* out, unsigned* len, unsigned long version);
  // What getEncPwd reports as the size for `version`; 0 when it fails.
  unsigned int getEncPwdSize(unsigned long version);
  // Takes a stored text of form '1', '2', '3' or '8' once it proves to
  // decrypt; any failure leaves the object empty (never the old password).
  int putEncPwd(const char* stored);

  // --- Comparisons ------------------------------------------------------------------------
  // 1 when `stored` (form '1', '2', '3' or '5') and the object's text hold the
  // same password; 0x14000006 when they differ. Texts compare in the form they
  // keep (form '2' as UTF-16 units, the others as bytes), never through a
  // conversion that could make two passwords one.
  int compareEncPwd(const char* stored);
  // 1 when the object's text holds `plain`.
  int comparePwd(const char* plain);
  int comparePwd(const wchar_t* plain);

  // --- Network passwords --------------------------------------------------------------
  // A network password travels as the body of a legacy stored text (form '1'
  // or '2' without its three-character header) and an encrypt key: the form
  // character << 24 | the key index (0 to 61; bits 8-23 are not read). Every
  // member refuses a key of another form or index with 0x14000008.

  // A new key for the object's version.
  unsigned long createEncryptKey();
  // 1 when `key` names form '1' or '2' and an index up to 61.
  int validateEncryptKey(unsigned long key);
  // '1' or '2' becomes the version; anything else is 0x140000AE.
  int setEncryptVersion(unsigned long version);
  // The network text of `plain` under `key` (a wide text under a '1' key
  // carries its UTF-8 bytes, held to 511 of them). The object's text stays.
  int networkEncrypt(const char* plain, char* out, unsigned* len, unsigned long key);
  int networkEncrypt(const wchar_t* plain, char* out, unsigned* len, unsigned long key);
  // The plain text of a network text: at most 511 UTF-8 bytes, or wchar_t of
  // at most 511 UTF-16 units; a text that would decode to more is refused
  // (0x140000AF).
  int networkDecrypt(const char* text, char* out, unsigned* len, unsigned long key);
  int networkDecrypt(const char* text, wchar_t* out, unsigned* len, unsigned long key);
  // The body and key of the object's legacy text (0x140000AE for another
  // form).
  int getNetworkEncPwd(char* out, unsigned* len, unsigned long* key);
  // The object's text becomes the legacy text of `text` under `key` once
  // the pair proves to decrypt; on any failure the object is left as it was.
  int putNetworkEncPwd(const char* text, unsigned long key);

  // --- UTF-8 and wide text -------------------------------------------------------------
  // The whole text (embedded zeros too) converted into a wiping string of
  // exactly its size; invalid sequences become U+FFFD. Empty in, empty out.
  static secure_wstring UTF8StringToWideString(const secure_string& utf8);
  static secure_string WideStringToUTF8String(const secure_wstring& wide);

  // --- Keys of forms '5' and '8' -----------------------------------------------------
  // The instance key's bytes (the process's instance, else the product's
  // "sZBPasswordFocus", else "Instance001"); 0x140000AC when it has none,
  // 0x14000008 when it does not decrypt or unwrap.
  int getV5EncKey(ZbcBucket& key);
  // Whether encryptV8 writes form '8' (else form '3'). Records no error.
  static bool isV8EncryptionEnabled();

  // --- One-way hashes and signed tokens ------------------------------------------------
  // Hash forms: "7" (PBKDF2-HMAC-SHA256 of the password under the salt's
  // characters, 1000 rounds, one 32-byte block, lower-case hex), "6" (the
  // same rounds without the block index) and "4" (Base64 of SHA-1 over the
  // password and the salt's UTF-16LE units). The caller keeps the salt; an
  // empty password hashes with plain SHA-256 rounds (no HMAC key).
  // Failures of the random source or the hashers throw ZbException.

  // A new salt (hex of 32 random bytes) and the form-"7" text under it.
  int hashPassword(const std::string& password, std::string* salt, std::string* hash);
  // The form-"7" text under `salt`; an empty salt is refused (0x14000003), as
  // validatePassword refuses it.
  int hashPassword(const std::string& password, const std::string& salt, std::string* hash);
  // 1 when `password` is the one `stored` holds: hash forms recomputed under
  // `salt` (empty: 0x14000003), reversible forms decrypted (the object then
  // holds `stored`) and compared whole. A mismatch is 0 with no code.
  int validatePassword(const std::string& password, const std::string& stored, std::string salt);

  // Checks a token "S001" + two-digit length L + L-digit expiry (Unix
  // seconds) + signature hex, issued for `data`, through libzbsiglib's
  // zbVerifySignature over SHA-512(data + expiry digits). 1 when the check
  // ran (`valid` tells its outcome); 0 with `valid` false when the token is
  // malformed (0x14000003, 0x1400001A), expired (0x3D0004AF, compared in
  // 64-bit seconds), its hex is bad (0x14000004) or the library is not
  // usable (0x14000009, tried again at the next call).
  int verify(const secure_basic_string<char>& data, const secure_basic_string<char>& token,
             bool& valid);

 private:
  int hashPasswordV6(const std::string& password, std::string& salt, std::string* hash);
  // The shared rounds: the hash becomes `form` + hex of the result.
  int hashPasswordInternal(const std::string& password, std::vector<unsigned char>& first,
                           std::string* hash, int form);
  int verifyToken(const secure_basic_string<char>& data, const secure_basic_string<char>& token,
                  bool& valid);
  // The machine key's 32 bytes; `create` makes it when there is none.
  int getV8EncKey(ZbcBucket& key, bool create);

 private:
  // The object emptied after a failed write or read of its text.
  void clearText();
  // Replaces the text; false when it is longer than kMaxStored.
  bool setText(const char* text, size_t length);
  int fail(const char* tag, uint32_t code);

  // Every character-buffer encryption: the form asked, the key string of
  // form '3' (null: the built-in one).
  int encryptBuffer(const char* tag, char form, const char* plain, char* out, unsigned* len,
                    const char* keyString);
  int encryptBufferWide(const char* tag, char form, const wchar_t* plain, char* out, unsigned* len,
                        const char* keyString);
  int encryptSecure(char form, const secure_string& plain, secure_string& out,
                    const char* keyString);
  int convertSecure(char form, const secure_string& stored, secure_string& out);
  // The plain text of the object's own stored text, at most kMaxPlain bytes
  // (narrow) or UTF-16 units (wide); 0 or an error code.
  uint32_t readHeld(secure_string* plain) const;
  uint32_t readHeldWide(secure_basic_string<char16_t>* plain) const;
  // The plain text in the form the stored text keeps it, for comparisons.
  uint32_t readPlain(zbpwd::HeldPlain* plain) const;
  // The character-buffer decryption of the object's own text.
  int decryption(char* out, unsigned* len);
  // The wide read also gives the plain text's UTF-16 units.
  int decryption(wchar_t* out, unsigned* len, uint32_t* units16 = nullptr);
  int takeAndDecrypt(const char* tag, const char* stored, char* out, unsigned* len);
  int takeAndDecrypt(const char* tag, const char* stored, wchar_t* out, unsigned* len);

  char stored_[kMaxStored + 1] = {};
  uint32_t storedLength_ = 0;
  uint32_t plainLength_ = 0;
  uint32_t lastError_ = 0;
  uint32_t version_ = '2';
  int verbose_ = 0;
  // Key string of form '3' for the character-buffer decryption; empty means
  // the built-in one.
  secure_string keyString_;
  EvEvent* event_ = nullptr;
};

// UTF-8 to wide text for callers with standard strings and plain buffers
// (the password forms themselves convert into wiping strings). Counts are
// wchar_t elements; invalid sequences become U+FFFD.
//
// `*out` becomes the wide form of the NUL-terminated text; the result is the
// units written including the terminator, or 0 (and an empty `*out`) for a
// null or empty text.
int zbUtf8ToWideString(std::wstring* out, const char* utf8);
// The same into `out` of `capacity` units, always terminated in its last
// unit. The result is the units written including the terminator; for a
// text that does not fit, the negative count of missing units (capacity -
// needed) with as much as fits written. A null or empty text writes an empty
// text and gives 0; a null `out` or a capacity of 0 writes nothing and gives
// the units needed.
int zbUtf8ToWideBuffer(wchar_t* out, const char* utf8, unsigned capacity);
// The same with the arguments in the other order (zbWideToUtf8String is in
// shared/zblib/zbmodule.h); a negative capacity counts as 0.
int zbWideToUtf8StringArg(std::string* out, const wchar_t* text);
int zbUtf8ToWideStringArg(const char* utf8, std::wstring* out);
int zbUtf8ToWideBufferArg(wchar_t* out, const char* utf8, int capacity);

// A stored text as the settings store reads it, with the error of its
// decryption.
class zbpassword_string : public secure_string {
 public:
  using secure_string::secure_string;
  using secure_string::operator=;

  // The plain text; empty when the text is empty or does not decrypt (the
  // error word then tells why).
  secure_string decryptSecureString();

  uint32_t error = 0;
};
