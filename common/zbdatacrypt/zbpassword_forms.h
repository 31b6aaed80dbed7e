// The engines behind ZBPassword's stored forms, one family per engine.
//
// ZBPassword keeps the text and the size rules; a family turns a plain
// password into a stored text of one of its forms and back:
//   strong  '3', '5', '8'  key wrap under a key string, the instance key or
//                          the machine key
//   legacy  '1', '2'       the legacy scrambling of UTF-8 bytes or UTF-16 units
// A family owns its keys, its randomness and its own checks of a stored text;
// it never sees the object. Tests may put a family of their own in a slot.
//
// Plain texts cross as UTF-8 bytes in secure strings; the wide read exists so
// that form '2' can give its UTF-16 units without a round trip through UTF-8.
//
// Thread-safety: families are stateless or lock their own state; the slots
// are atomic.
#pragma once

#include <cstdint>
#include <string_view>

#include "shared/zbdatacrypt/secure_string.h"

namespace zbpwd {

using secure_u16string = secure_basic_string<char16_t>;

class FormFamily {
 public:
  virtual ~FormFamily() = default;

  // The form an encryption asked for `form` writes (form '8' falls back to
  // '3' while machine-key encryption is off).
  virtual char Target(char form) const { return form; }

  // Writes the stored text of `plain` in `form`, form character first.
  // `keyString` is form '3''s key string; empty means the built-in one.
  // 0, or an error code of the password table with `stored` empty.
  virtual uint32_t Encrypt(char form, std::string_view plain, std::string_view keyString,
                           secure_string* stored) const = 0;

  // The plain UTF-8 bytes of a stored text of this family (form character
  // first; at least two characters). 0 or an error code.
  virtual uint32_t Decrypt(std::string_view stored, std::string_view keyString,
                           secure_string* plain) const = 0;

  // The same as UTF-16 units: by default the UTF-8 result converted.
  virtual uint32_t DecryptWide(std::string_view stored, std::string_view keyString,
                               secure_u16string* plain) const;
};

enum class FamilySlot : uint8_t { kStrong, kLegacy };

// The built strong engine (zbpassword_strong.cc).
const FormFamily& StrongFamily();

// The family that reads and writes `form`, or null for a form no family
// writes reversibly (hashes, tokens, anything else).
const FormFamily* FamilyOf(char form);

// Puts `family` (null: the built one) in a slot, returning what was there.
// For tests that drive the object over a stand-in engine.
const FormFamily* SetFamilyForTesting(FamilySlot slot, const FormFamily* family);

// The name a failure of a family's `code` for `form` is reported under: the
// key getters of forms '5' and '8' ("getV5EncKey", "getV8EncKey") report a
// missing or unusable key; the wrap itself, and every other form, fail under
// the caller's `own` name.
const char* FailureTag(char form, uint32_t code, const char* own);

// Plain texts between the wide and narrow encodings, in wiping containers.
// The lenient conversions of the project's codec: invalid sequences become
// U+FFFD.
secure_string Utf8FromWide(const wchar_t* text);
secure_string Utf8FromUtf16(std::u16string_view text);
secure_u16string Utf16FromUtf8(std::string_view text);
secure_wstring WideFromUtf16(std::u16string_view text);
secure_wstring WideFromUtf8(std::string_view text);
// UTF-16 units of a NUL-terminated wide text.
size_t Utf16Units(const wchar_t* text);
// Whether a NUL-terminated wide text is Unicode (no surrogate, nothing past
// U+10FFFF). A writer converts only such a text: any other would become
// replacement characters, and another password than the caller's be stored.
bool IsUnicode(const wchar_t* text);
// Whether UTF-16 units pair every surrogate. A narrow reader gives only such
// units: any other has no UTF-8 form, and U+FFFD would be another password.
bool IsUtf16(std::u16string_view units);

// A plain text as its stored form keeps it: UTF-16 units for form '2', bytes
// for every other form. Compared in that form, no conversion can make two
// different passwords meet (bytes that are no UTF-8 all read as U+FFFD).
struct HeldPlain {
  bool units = false;
  secure_string bytes;
  secure_u16string u16;
};
// Bytes against units compare as units, and only when the bytes are UTF-8.
bool SamePlain(const HeldPlain& a, const HeldPlain& b);

// Whether two passwords, plain texts or check values are the same, in a time
// that does not depend on where they first differ: a caller learns nothing
// of a stored password a character at a time.
bool SameText(std::string_view a, std::string_view b);
bool SameText(std::u16string_view a, std::u16string_view b);
bool SameText(std::wstring_view a, std::wstring_view b);

}  // namespace zbpwd
