/*
 * Packs MM and VS error numbers into 32-bit codes, builds errors that carry such a code with a
 * matching item, and gets the number back out of an error. A family is a type parameter of the
 * item classes, so both share one implementation and differ in name and code. The Error functions
 * make a new error from code and item, while the Push functions add an item to an existing one.
 * The look-ups work on codes, not on items, so encoding and decoding must stay in step.
 */
#include "shared/zblib/fxerror_mmvs.h"

#include <cstdarg>
#include <memory>

#include "platform/hxutils/fx_string.h"

namespace {

// Has to be set in addition to the family number: the family is read from bits 16 to 27, so this
// bit, number 29, is not covered by that comparison.
constexpr uint32_t kFamilyBit = 0x20000000u;

// The description of a text form; empty when there is no format to fill.
std::string VDescription(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
std::string VDescription(const char* format, va_list args) {
  std::string text;
  if (format == nullptr || *format == '\0') return text;
  const CHxError cut =
      FXString::FormatArgList(text, format, args, FXErrorUtil::kMaxMMVSDescription);
  // Formatting that reports an error, as for a text over the maximum length, still yields the text
  // it produced, with this marker in front.
  if (cut.IsError()) text.insert(0, "[BUFFEROVERFLOW] ");
  return text;
}

// The item the Error and Push forms build: the description item only when a
// format was given.
template <typename Family>
FXErrorItemPtr MakeItem(const FXCodeLocation& location, int32_t n, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
template <typename Family>
FXErrorItemPtr MakeItem(const FXCodeLocation& location, int32_t n, const char* format,
                        va_list args) {
  if (format == nullptr || *format == '\0')
    return std::make_shared<FXErrorItemNumbered<Family>>(location, n);
  return std::make_shared<FXErrorItemDescribed<Family>>(location, n, VDescription(format, args));
}

// Step 2-4 of the number look-up: the error's own code first, then every code
// matching it in ascending signed order.
template <typename InFamily, typename Decode>
int32_t FindNumber(const CHxError& error, InFamily in_family, Decode decode) {
  // No error gives 0, and an error without a code of the family gives 0xFFFF. The test must come
  // first so that a success is never looked up among the matches.
  if (!error.IsError()) return 0;
  const uint32_t code = error.GetErrorCode();
  if (in_family(code)) return decode(code);
  for (const int32_t match : FXErrorUtil::GetMatches(code)) {
    const uint32_t candidate = static_cast<uint32_t>(match);
    if (in_family(candidate)) return decode(candidate);
  }
  return 0xFFFF;
}

// Undoes MMCode: family 0xC03 stands for numbers above 0xFFFF, so bit 16 is put back. Only that
// one bit is restored, hence numbers up to 0x1FFFF survive the round trip.
int32_t DecodeMM(uint32_t code) {
  const int32_t low = static_cast<int32_t>(code & 0xFFFFu);
  return ((code >> 16) & 0xFFFu) == 0xC03u ? (low | 0x10000) : low;
}

int32_t DecodeVS(uint32_t code) { return static_cast<int32_t>(code & 0xFFFFu); }

}  // namespace

// --- Items ------------------------------------------------------------------------

template <typename Family>
std::string FXErrorItemNumbered<Family>::Format(EErrorOutputFormat format) const {
  // Both forms leave out the location; other formats get the full text.
  if (format == eErrorOutputShort || format == eErrorOutputUser)
    return FXString::Format("Error (%s.%d)", Family::kName, number_);
  return AsString();
}

template <typename Family>
std::string FXErrorItemNumbered<Family>::AsString() const {
  return FXErrorItem::AsString() + FXString::Format("/%s.%d", Family::kName, number_);
}

template <typename Family>
FXErrorItemPtr FXErrorItemNumbered<Family>::CloneItem() const {
  return std::make_shared<FXErrorItemNumbered>(*this);
}

template <typename Family>
std::string FXErrorItemDescribed<Family>::Format(EErrorOutputFormat format) const {
  // The user form puts the description first, while the short form falls through to the base and
  // shows only the number. Number() needs "this->" because the base class depends on the template
  // parameter.
  if (format == eErrorOutputUser)
    return FXString::Format("%s (%s.%d)", description_.c_str(), Family::kName, this->Number());
  return FXErrorItemNumbered<Family>::Format(format);
}

template <typename Family>
std::string FXErrorItemDescribed<Family>::AsString() const {
  return FXErrorItemNumbered<Family>::AsString() + "-" + description_;
}

// Needs its own override: the base version would copy only the numbered part and lose the
// description.
template <typename Family>
FXErrorItemPtr FXErrorItemDescribed<Family>::CloneItem() const {
  return std::make_shared<FXErrorItemDescribed>(*this);
}

// The member bodies exist only in this source file, so the templates are instantiated here for
// both families. A new family needs its own two lines, or code using it won't link.
template class FXErrorItemNumbered<FXErrorFamilyMM>;
template class FXErrorItemNumbered<FXErrorFamilyVS>;
template class FXErrorItemDescribed<FXErrorFamilyMM>;
template class FXErrorItemDescribed<FXErrorFamilyVS>;

// --- Codes ------------------------------------------------------------------------

namespace FXErrorUtil {

// 70000 is 0x11170, above 0xFFFF, so it becomes the high family with 0x1170 in the low half, and
// DecodeMM turns that back into 70000.
uint32_t MMCode(int32_t n) {
  const uint32_t u = static_cast<uint32_t>(n);
  return u <= 0xFFFFu ? (kMMFamily | u) : (kMMHighFamily | (u & 0xFFFFu));
}

// Masked: an unmasked number above 0xFFFF would spill into the family bits
// and make a code of another family.
uint32_t VSCode(int32_t n) { return kVSFamily | (static_cast<uint32_t>(n) & 0xFFFFu); }

bool IsMMCode(uint32_t code) {
  const uint32_t family = (code >> 16) & 0xFFFu;
  return (code & kFamilyBit) != 0 && (family == 0xC02u || family == 0xC03u);
}

bool IsVSCode(uint32_t code) {
  return (code & kFamilyBit) != 0 && ((code >> 16) & 0xFFFu) == 0xC01u;
}

CHxError ErrorMM(const FXCodeLocation& location, int32_t n) {
  return CHxError(MMCode(n), std::make_shared<FXErrorItemMM>(location, n));
}

// The code depends on the number alone; the text goes only into the item. va_end must wait until
// MakeItem has formatted the arguments.
CHxError ErrorMM(const FXCodeLocation& location, int32_t n, const char* format, ...) {
  va_list args;
  va_start(args, format);
  FXErrorItemPtr item = MakeItem<FXErrorFamilyMM>(location, n, format, args);
  va_end(args);
  return CHxError(MMCode(n), std::move(item));
}

CHxError ErrorVS(const FXCodeLocation& location, int32_t n) {
  return CHxError(VSCode(n), std::make_shared<FXErrorItemVS>(location, n));
}

CHxError ErrorVS(const FXCodeLocation& location, int32_t n, const char* format, ...) {
  va_list args;
  va_start(args, format);
  FXErrorItemPtr item = MakeItem<FXErrorFamilyVS>(location, n, format, args);
  va_end(args);
  return CHxError(VSCode(n), std::move(item));
}

// Hands over just the item; unlike ErrorMM, it makes no code from the number.
CHxError& PushMM(CHxError& error, const FXCodeLocation& location, int32_t n) {
  return error.Push(std::make_shared<FXErrorItemMM>(location, n));
}

CHxError& PushMM(CHxError& error, const FXCodeLocation& location, int32_t n, const char* format,
                 ...) {
  va_list args;
  va_start(args, format);
  FXErrorItemPtr item = MakeItem<FXErrorFamilyMM>(location, n, format, args);
  va_end(args);
  return error.Push(std::move(item));
}

CHxError& PushVS(CHxError& error, const FXCodeLocation& location, int32_t n) {
  return error.Push(std::make_shared<FXErrorItemVS>(location, n));
}

CHxError& PushVS(CHxError& error, const FXCodeLocation& location, int32_t n, const char* format,
                 ...) {
  va_list args;
  va_start(args, format);
  FXErrorItemPtr item = MakeItem<FXErrorFamilyVS>(location, n, format, args);
  va_end(args);
  return error.Push(std::move(item));
}

// Test and decoder must belong to the same family, as the decoder doesn't check the code it gets.
int32_t GetMM(const CHxError& error) { return FindNumber(error, IsMMCode, DecodeMM); }

int32_t GetVS(const CHxError& error) { return FindNumber(error, IsVSCode, DecodeVS); }

bool IsMM(const CHxError& error, int32_t n) { return error.Is(MMCode(n)); }
bool IsNotMM(const CHxError& error, int32_t n) { return error.IsNot(MMCode(n)); }
// The number goes through the same masking as when the error was made, so 65537 and 1 are the same
// VS number here.
bool IsVS(const CHxError& error, int32_t n) { return error.Is(VSCode(n)); }
bool IsNotVS(const CHxError& error, int32_t n) { return error.IsNot(VSCode(n)); }

}  // namespace FXErrorUtil
