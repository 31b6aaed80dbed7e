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

const FormFamily* BuiltFamily(FamilySlot slot) {
  return slot == FamilySlot::kStrong ? &StrongFamily() : &LegacyFamily();
}

std::atomic<const FormFamily*> g_strong{&StrongFamily()};
std::atomic<const FormFamily*> g_legacy{&LegacyFamily()};

std::atomic<const FormFamily*>& Slot(FamilySlot slot) {
  return slot == FamilySlot::kStrong ? g_strong : g_legacy;
}

// Moves a codec result into a wiping container and wipes the original.
template <class Secure, class Plain>
Secure Keep(Plain&& text) {
  Secure kept(text.data(), text.size());
  zb::os::SecureZero(text.data(), text.capacity() * sizeof(text[0]));
  return kept;
}

}  // namespace

uint32_t FormFamily::DecryptWide(std::string_view stored, std::string_view keyString,
                                 secure_u16string* plain) const {
  secure_string narrow;
  const uint32_t code = Decrypt(stored, keyString, &narrow);
  if (code != 0) {
    plain->clear();
    return code;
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

const FormFamily* SetFamilyForTesting(FamilySlot slot, const FormFamily* family) {
  if (family == nullptr) family = BuiltFamily(slot);
  return Slot(slot).exchange(family, std::memory_order_acq_rel);
}

secure_string Utf8FromWide(const wchar_t* text) {
  if (text == nullptr) return {};
  return Keep<secure_string>(zb::os::WideToUtf8(text));
}

secure_string Utf8FromUtf16(std::u16string_view text) {
  return Keep<secure_string>(zb::os::Utf16ToUtf8(text));
}

secure_u16string Utf16FromUtf8(std::string_view text) {
  return Keep<secure_u16string>(zb::os::Utf8ToUtf16(text));
}

secure_wstring WideFromUtf16(std::u16string_view text) {
  return Keep<secure_wstring>(zb::os::Utf16ToWide(text));
}

secure_wstring WideFromUtf8(std::string_view text) {
  return Keep<secure_wstring>(zb::os::Utf8ToWide(text));
}

size_t Utf16Units(const wchar_t* text) {
  size_t units = 0;
  for (; *text != L'\0'; ++text) units += static_cast<uint32_t>(*text) > 0xFFFF ? 2 : 1;
  return units;
}

}  // namespace zbpwd
