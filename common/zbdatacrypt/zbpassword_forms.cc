// The family slots and the plain-text conversions of the password forms.
#include "common/zbdatacrypt/zbpassword_forms.h"

#include <atomic>
#include <cwchar>
#include <string>

#include "common/zbdatacrypt/zbpassword_legacy.h"
#include "platform/os/secure_memory.h"
#include "platform/os/utf.h"
#include "shared/zbdatacrypt/zbpassword.h"

namespace zbpwd {
namespace {

// Maps a form character to one of two engine slots, and converts, checks and compares plain
// passwords. Both slots start with the built engines, so lookups need no setup; a swap changes
// what later lookups return, not a pointer already handed out. The conversions share one
// measure-then-fill helper and replace invalid input, so DecryptWide and SamePlain test the bytes
// as UTF-8 before they widen them.
const FormFamily* BuiltFamily(FamilySlot slot) {
  return slot == FamilySlot::kStrong ? &StrongFamily() : &LegacyFamily();
}

std::atomic<const FormFamily*> g_strong{&StrongFamily()};
std::atomic<const FormFamily*> g_legacy{&LegacyFamily()};

std::atomic<const FormFamily*>& Slot(FamilySlot slot) {
  return slot == FamilySlot::kStrong ? g_strong : g_legacy;
}

// Converts into a wiping container of exactly the size the text needs:
// a container that grew would free an unwiped part of the password.
template <class Secure, class In>
Secure Exactly(In in, size_t (*convert)(In, typename Secure::value_type*)) {
  // The first call, given a null target, only measures; the second fills the buffer made to that
  // size, so both must see the same text.
  Secure out(convert(in, nullptr), typename Secure::value_type{});
  convert(in, out.data());
  return out;
}

}  // namespace

uint32_t FormFamily::DecryptWide(std::string_view stored, std::string_view keyString,
                                 secure_u16string* plain) const {
  // The narrow copy sits in a wiping string, so each return path clears it; on failure the
  // caller's output is emptied too, leaving no earlier password there.
  secure_string narrow;
  const uint32_t code = Decrypt(stored, keyString, &narrow);
  if (code != 0) {
    plain->clear();
    return code;
  }
  // Bytes that are no UTF-8 have no wide form: U+FFFD would be another password.
  if (!zb::os::IsValidUtf8(narrow)) {
    plain->clear();
    return kZbPwdErrDecrypt;
  }
  *plain = Utf16FromUtf8(narrow);
  return 0;
}

const FormFamily* FamilyOf(char form) {
  switch (form) {
    case '3':
    case '5':
    case '8':
      return g_strong.load(std::memory_order_acquire);
    case '1':
    case '2':
      return g_legacy.load(std::memory_order_acquire);
    default:
      return nullptr;
  }
}

// Only codes outside the list are blamed on the key getter: kZbPwdErrNoKey for form '5' gives
// "getV5EncKey", while kZbPwdErrDecrypt keeps the caller's name.
const char* FailureTag(char form, uint32_t code, const char* own) {
  if (form != '5' && form != '8') return own;
  switch (code) {
    case kZbPwdErrEncrypt:
    case kZbPwdErrDecrypt:
    case kZbPwdErrStoredTooLong:
    case kZbPwdErrPlainTooLong:
    case kZbPwdErrForm:
      return own;
    default:
      return form == '5' ? "getV5EncKey" : "getV8EncKey";
  }
}

const FormFamily* SetFamilyForTesting(FamilySlot slot, const FormFamily* family) {
  if (family == nullptr) family = BuiltFamily(slot);
  // The exchange hands back the previous pointer in one step, so a test can restore it; the slot
  // takes no ownership, and the family must outlive its use.
  return Slot(slot).exchange(family, std::memory_order_acq_rel);
}

secure_string Utf8FromWide(const wchar_t* text) {
  if (text == nullptr) return {};
  return Exactly<secure_string, std::wstring_view>(text, &zb::os::WideToUtf8);
}

secure_string Utf8FromUtf16(std::u16string_view text) {
  return Exactly<secure_string, std::u16string_view>(text, &zb::os::Utf16ToUtf8);
}

secure_u16string Utf16FromUtf8(std::string_view text) {
  return Exactly<secure_u16string, std::string_view>(text, &zb::os::Utf8ToUtf16);
}

secure_wstring WideFromUtf16(std::u16string_view text) {
  return Exactly<secure_wstring, std::u16string_view>(text, &zb::os::Utf16ToWide);
}

secure_wstring WideFromUtf8(std::string_view text) {
  return Exactly<secure_wstring, std::string_view>(text, &zb::os::Utf8ToWide);
}

size_t Utf16Units(const wchar_t* text) {
  size_t units = 0;
  // A character past U+FFFF needs a surrogate pair: "a" followed by U+1F600 counts 1 + 2 = 3
  // units. The text must not be null.
  for (; *text != L'\0'; ++text) units += static_cast<uint32_t>(*text) > 0xFFFF ? 2 : 1;
  return units;
}

bool IsUnicode(const wchar_t* text) {
  for (; *text != L'\0'; ++text) {
    const auto c = static_cast<uint32_t>(*text);
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return false;
  }
  return true;
}

bool IsUtf16(std::u16string_view units) {
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u < 0xD800 || u > 0xDFFF) continue;
    // A low surrogate reached here has no high one before it. D83D DE00 passes and the extra step
    // skips DE00; D83D 0041 fails, as does D83D at the end.
    if (u > 0xDBFF || i + 1 == units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF)
      return false;
    ++i;
  }
  return true;
}

namespace {

template <class C>
bool SameChars(std::basic_string_view<C> a, std::basic_string_view<C> b) {
  // Lengths are compared first, so a difference in length does show in the time taken.
  return a.size() == b.size() && zb::os::SameSecret(a.data(), b.data(), a.size() * sizeof(C));
}

}  // namespace

bool SameText(std::string_view a, std::string_view b) { return SameChars(a, b); }

bool SamePlain(const HeldPlain& a, const HeldPlain& b) {
  if (a.units == b.units) return a.units ? SameText(a.u16, b.u16) : SameText(a.bytes, b.bytes);
  const HeldPlain& bytes = a.units ? b : a;
  const HeldPlain& units = a.units ? a : b;
  // The validity test must come first: a lone byte FF would widen to U+FFFD and match a stored
  // password that really is U+FFFD.
  return zb::os::IsValidUtf8(bytes.bytes) && SameText(Utf16FromUtf8(bytes.bytes), units.u16);
}
bool SameText(std::u16string_view a, std::u16string_view b) { return SameChars(a, b); }
bool SameText(std::wstring_view a, std::wstring_view b) { return SameChars(a, b); }

}  // namespace zbpwd
