// The MM and VS error families of the host programs.
//
// Two further code families of CHxError (platform/hxutils/hx_error.h), made
// and read through free functions of FXErrorUtil. An MM number from 0 to
// 0xFFFF is coded 0xEC020000 | n, any other MM number 0xEC030000 | (n & 0xFFFF),
// so GetMM gives back 0..0x1FFFF whole and of other numbers the low 16 bits
// with the range bit. VS numbers are 16-bit: 0xEC010000 | (n & 0xFFFF).
// The library itself never raises these codes. No shared state: values are
// owned by the caller. A description longer than kMaxMMVSDescription bytes is
// cut and stored behind the mark "[BUFFEROVERFLOW] " instead of failing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/hxutils/hx_error.h"

// The family an item belongs to: its name in texts.
struct FXErrorFamilyMM {
  static constexpr const char* kName = "MM";
};
struct FXErrorFamilyVS {
  static constexpr const char* kName = "VS";
};

// Family item: a code location and a number.
template <typename Family>
class FXErrorItemNumbered : public FXErrorItem {
 public:
  FXErrorItemNumbered(const FXCodeLocation& location, int32_t number)
      : FXErrorItem(location), number_(number) {}
  ~FXErrorItemNumbered() override = default;
  // Forms 1 and 2: "Error (MM.<n>)"; any other form: AsString().
  std::string Format(EErrorOutputFormat format) const override;
  // The base text followed by "/MM.<n>".
  std::string AsString() const override;
  FXErrorItemPtr CloneItem() const override;
  int32_t Number() const { return number_; }

 private:
  int32_t number_;
};

// Family item with a description text.
template <typename Family>
class FXErrorItemDescribed : public FXErrorItemNumbered<Family> {
 public:
  FXErrorItemDescribed(const FXCodeLocation& location, int32_t number, std::string description)
      : FXErrorItemNumbered<Family>(location, number), description_(std::move(description)) {}
  // Form 2: "<description> (MM.<n>)"; otherwise as the plain item.
  std::string Format(EErrorOutputFormat format) const override;
  // The plain item's text followed by "-<description>".
  std::string AsString() const override;
  FXErrorItemPtr CloneItem() const override;
  const std::string& Description() const { return description_; }

 private:
  std::string description_;
};

extern template class FXErrorItemNumbered<FXErrorFamilyMM>;
extern template class FXErrorItemNumbered<FXErrorFamilyVS>;
extern template class FXErrorItemDescribed<FXErrorFamilyMM>;
extern template class FXErrorItemDescribed<FXErrorFamilyVS>;

using FXErrorItemMM = FXErrorItemNumbered<FXErrorFamilyMM>;
using FXErrorItemMMDescription = FXErrorItemDescribed<FXErrorFamilyMM>;
using FXErrorItemVS = FXErrorItemNumbered<FXErrorFamilyVS>;
using FXErrorItemVSDescription = FXErrorItemDescribed<FXErrorFamilyVS>;

namespace FXErrorUtil {

inline constexpr uint32_t kVSFamily = 0xEC010000u;
inline constexpr uint32_t kMMFamily = 0xEC020000u;
inline constexpr uint32_t kMMHighFamily = 0xEC030000u;
// Longest description kept whole, in bytes.
inline constexpr size_t kMaxMMVSDescription = 4095;

// The family codes of a number.
uint32_t MMCode(int32_t n);
uint32_t VSCode(int32_t n);
// Whether a code belongs to the family: bit 29 set and bits 16-27 equal to
// 0xC02 or 0xC03 (MM), 0xC01 (VS).
bool IsMMCode(uint32_t code);
bool IsVSCode(uint32_t code);

// A new error of the family; with a non-empty format the item carries the
// formatted description.
CHxError ErrorMM(const FXCodeLocation& location, int32_t n);
CHxError ErrorMM(const FXCodeLocation& location, int32_t n, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
CHxError ErrorVS(const FXCodeLocation& location, int32_t n);
CHxError ErrorVS(const FXCodeLocation& location, int32_t n, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Pushes an item of the family on `error` (its code stays) and returns it.
CHxError& PushMM(CHxError& error, const FXCodeLocation& location, int32_t n);
CHxError& PushMM(CHxError& error, const FXCodeLocation& location, int32_t n, const char* format,
                 ...) __attribute__((format(printf, 4, 5)));
CHxError& PushVS(CHxError& error, const FXCodeLocation& location, int32_t n);
CHxError& PushVS(CHxError& error, const FXCodeLocation& location, int32_t n, const char* format,
                 ...) __attribute__((format(printf, 4, 5)));

// The family number the error carries: 0 for success, 0xFFFF when neither its
// code nor a code matching it belongs to the family.
int32_t GetMM(const CHxError& error);
int32_t GetVS(const CHxError& error);

// CHxError::Is / IsNot of the family code of n.
bool IsMM(const CHxError& error, int32_t n);
bool IsNotMM(const CHxError& error, int32_t n);
bool IsVS(const CHxError& error, int32_t n);
bool IsNotVS(const CHxError& error, int32_t n);

}  // namespace FXErrorUtil
