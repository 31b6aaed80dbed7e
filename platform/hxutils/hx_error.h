// CHxError: the utility library's error value, returned by value.
//
// An error is a 32-bit code plus a chain of items; each item records where it
// was made (FXCodeLocation) and may carry a number and a text. A default-built
// CHxError is success. Windows error numbers are kept in the family code
// 0x80070000 | number (as Windows' HRESULT_FROM_WIN32), plain integers in the
// family FXErrorUtil::ErrorInt makes. Values are cheap to copy: items are
// shared and never changed once pushed. Not thread-safe per value.
//
// Code families:
//   0x80070000 | n     Windows error number n (0 < n <= 0xFFFF)
//   0xE0000000 | n     ErrorInt number n, 0 <= n <= 0xFFFF
//   0xE0010000 | low16 ErrorInt number outside that range; the whole number
//                      stays in the item (FXErrorUtil::GetInt)
//   0xEC01.., 0xEC02.., 0xEC03..  the VS and MM families of the host programs
// A plain code 1..0xFFFF given to CHxError directly counts as that Windows
// number: Is() and FXErrorUtil::IsWin32 match both forms.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zb::os {
struct Errno;
}

// Where an error was made: source file, qualified function name, line.
struct FXCodeLocation {
  FXCodeLocation(const char* file, const char* function, int line)
      : file(file ? file : ""), function(function ? function : ""), line(line) {}
  std::string file;
  std::string function;
  int line = 0;
};

// FX_CODE_LOCATION("Class::Method") names the current place.
#define FX_CODE_LOCATION(function) FXCodeLocation(__FILE__, (function), __LINE__)

// Output forms of an error text.
enum EErrorOutputFormat : int32_t {
  eErrorOutputDefault = 0,  // full text: items with their locations
  eErrorOutputShort = 1,    // one short line for a log
  eErrorOutputUser = 2,     // a text a person can read
};

class FXErrorItem;
using FXErrorItemPtr = std::shared_ptr<FXErrorItem>;

// Base of every error item.
class FXErrorItem {
 public:
  explicit FXErrorItem(const FXCodeLocation& location) : location_(location) {}
  virtual ~FXErrorItem() = default;
  virtual std::string Format(EErrorOutputFormat format) const;
  // "<function> (<file base name>:<line>)".
  virtual std::string AsString() const;
  virtual FXErrorItemPtr CloneItem() const;
  const FXCodeLocation& Location() const { return location_; }

 private:
  FXCodeLocation location_;
};

// An item with a number and an optional text: what ErrorWin32 and ErrorInt
// push. AsString is the location text followed by "/<KIND>.<number>" and, with
// a text, "-<text>"; Format(1 or 2) is "<text> (<KIND>.<number>)" or
// "Error (<KIND>.<number>)" without a text.
class FXErrorItemNumber : public FXErrorItem {
 public:
  FXErrorItemNumber(const FXCodeLocation& location, const char* kind, int64_t number,
                    std::string text)
      : FXErrorItem(location), kind_(kind), number_(number), text_(std::move(text)) {}
  std::string Format(EErrorOutputFormat format) const override;
  std::string AsString() const override;
  FXErrorItemPtr CloneItem() const override;
  const char* Kind() const { return kind_; }
  int64_t Number() const { return number_; }
  const std::string& Text() const { return text_; }

 private:
  const char* kind_;  // static text: "WIN32", "INT"
  int64_t number_;
  std::string text_;
};

class CHxError {
 public:
  CHxError() = default;  // success
  CHxError(uint32_t code, FXErrorItemPtr item);
  static CHxError Success() { return CHxError(); }

  bool IsError() const { return code_ != 0; }
  // True when the error's code, or a code that matches it, equals `code`.
  bool Is(uint32_t code) const;
  bool IsNot(uint32_t code) const { return !Is(code); }
  uint32_t GetErrorCode() const { return code_; }
  // The whole chain as one text; never holds more than the items carry.
  // Default form: "[0x<code>] <first item> <- <next item> ..." with every
  // item's location; short and user forms: the items' own texts joined by
  // "; " (bare locations left out), "Error (0x<code>)" when none has one.
  // Success reads "Success".
  std::string AsString(EErrorOutputFormat format = eErrorOutputDefault) const;

  // Push a location or an item on the chain; the code stays.
  CHxError& Push(const FXCodeLocation& location);
  CHxError& Push(FXErrorItemPtr item);

  const std::vector<FXErrorItemPtr>& Items() const { return items_; }

  // Makes the value success again.
  void Clear() {
    code_ = 0;
    items_.clear();
  }

 private:
  uint32_t code_ = 0;
  std::vector<FXErrorItemPtr> items_;
};

namespace FXErrorUtil {

inline constexpr uint32_t kWin32Family = 0x80070000u;
inline constexpr uint32_t kIntFamily = 0xE0000000u;
inline constexpr uint32_t kIntHighFamily = 0xE0010000u;

// The code ErrorInt gives the number `code`.
uint32_t IntCode(int32_t code);

// An error with a plain integer code and an optional printf-style text.
CHxError ErrorInt(const FXCodeLocation& location, int32_t code);
CHxError ErrorInt(const FXCodeLocation& location, int32_t code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// An error with a Windows error number and an optional text (the system
// text of the number when none is given). Number 0 still gives an error,
// coded as ERROR_INVALID_FUNCTION, since the caller is reporting a failure.
CHxError ErrorWin32(const FXCodeLocation& location, uint32_t win32);
// An error for a failed system call: the Windows number of `err` and the text
// "<what> [<path>]: <the errno's text>".
CHxError ErrorErrno(const FXCodeLocation& location, zb::os::Errno err, const char* what,
                    const std::string& path);
CHxError ErrorWin32(const FXCodeLocation& location, uint32_t win32, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The number of an ErrorInt error (the whole number kept in its item); 0 for
// success, -1 for an error of another family.
int32_t GetInt(const CHxError& error);
bool IsInt(const CHxError& error, int32_t code);

// Whether `error` carries the Windows error number `win32`.
bool IsWin32(const CHxError& error, uint32_t win32);
// The Windows error number the error carries, 0 for success, ERROR_INVALID_FUNCTION (1)
// for an error of another family.
uint32_t GetWin32(const CHxError& error);
// Every code that matches `code` (the code itself, and its Windows form for a
// Windows number).
std::set<int32_t> GetMatches(uint32_t code);

}  // namespace FXErrorUtil
