/*
 * Builds error values, renders them as text and translates between code families. The Error
 * functions format a text and end in MakeWin32 or MakeInt, which pair the 32-bit code with a
 * numbered item. Callers push further items as the error passes up, and AsString walks them in
 * that order. The queries at the end judge an error by its code, and GetInt also searches the
 * items, because a code has room for just 16 bits of the number.
 */
#include "platform/hxutils/hx_error.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/hxutils/fx_string.h"
#include "platform/os/error.h"

namespace {

// The result points into the caller's string, so that string must outlive it. Both separators
// count: "a/b.cc" and "a\b.cc" give "b.cc", and a path without one comes back whole.
const char* BaseName(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

// Texts from the system table end in "\r\n"; an item keeps a single line.
std::string TrimLineEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text;
}

// The 0 tells the compiler that the arguments arrive as a va_list, so it checks only the format
// string here.
std::string VFormatText(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
std::string VFormatText(const char* format, va_list args) {
  std::string text;
  // A null or empty format leaves the text empty, which ErrorWin32 takes as the cue to use the
  // system text.
  if (format != nullptr && *format != '\0') (void)FXString::FormatArgList(text, format, args);
  return text;
}

CHxError MakeWin32(const FXCodeLocation& location, uint32_t win32, std::string text) {
  // Only the low 16 bits go into the code, while the item keeps the whole number. Number 5 gives
  // 0x80070005.
  const uint32_t code = win32 == 0 ? 0 : (FXErrorUtil::kWin32Family | (win32 & 0xFFFFu));
  auto item = std::make_shared<FXErrorItemNumber>(location, "WIN32", win32, std::move(text));
  // Number 0 is not a failure, but a caller asked for an error: keep the item
  // on an ERROR_INVALID_FUNCTION code so that the value still reads as one.
  return CHxError(code != 0 ? code : (FXErrorUtil::kWin32Family | ERROR_INVALID_FUNCTION), item);
}

CHxError MakeInt(const FXCodeLocation& location, int32_t number, std::string text) {
  auto item = std::make_shared<FXErrorItemNumber>(location, "INT", number, std::move(text));
  return CHxError(FXErrorUtil::IntCode(number), item);
}

}  // namespace

std::string FXErrorItem::Format(EErrorOutputFormat format) const {
  // A bare location carries nothing a reader of a short or user text needs.
  if (format == eErrorOutputShort || format == eErrorOutputUser) return std::string();
  return AsString();
}

std::string FXErrorItem::AsString() const {
  return FXString::Format("%s (%s:%d)", location_.function.c_str(), BaseName(location_.file),
                          location_.line);
}

FXErrorItemPtr FXErrorItem::CloneItem() const { return std::make_shared<FXErrorItem>(*this); }

std::string FXErrorItemNumber::Format(EErrorOutputFormat format) const {
  if (format != eErrorOutputShort && format != eErrorOutputUser) return AsString();
  if (text_.empty()) return FXString::Format("Error (%s.%" PRId64 ")", kind_, number_);
  return FXString::Format("%s (%s.%" PRId64 ")", text_.c_str(), kind_, number_);
}

std::string FXErrorItemNumber::AsString() const {
  std::string out = FXErrorItem::AsString();
  out += FXString::Format("/%s.%" PRId64, kind_, number_);
  if (!text_.empty()) {
    out += '-';
    out += text_;
  }
  return out;
}

// Overridden so that cloning through a base pointer keeps the number and the text; the base
// version would copy the location alone.
FXErrorItemPtr FXErrorItemNumber::CloneItem() const {
  return std::make_shared<FXErrorItemNumber>(*this);
}

CHxError::CHxError(uint32_t code, FXErrorItemPtr item) : code_(code) {
  // A null item is allowed and gives an error with a code and an empty chain.
  if (item) items_.push_back(std::move(item));
}

bool CHxError::Is(uint32_t code) const {
  if (code == code_) return true;
  // Lets both forms of a Windows number match: Is(5) holds for code 0x80070005, and Is(0x80070005)
  // for a plain code 5.
  return FXErrorUtil::GetMatches(code_).count(static_cast<int32_t>(code)) != 0;
}

std::string CHxError::AsString(EErrorOutputFormat format) const {
  if (!IsError()) return "Success";
  std::string out;
  if (format == eErrorOutputShort || format == eErrorOutputUser) {
    for (const auto& item : items_) {
      std::string part = item->Format(format);
      // Bare locations format to nothing here; skipping them avoids stray separators.
      if (part.empty()) continue;
      if (!out.empty()) out += "; ";
      out += part;
    }
    if (out.empty()) out = FXString::Format("Error (0x%08X)", code_);
    return out;
  }
  out = FXString::Format("[0x%08X]", code_);
  // Items in the order pushed: where the error was made, then every level it passed.
  for (size_t i = 0; i < items_.size(); ++i) {
    out += i == 0 ? " " : " <- ";
    out += items_[i]->Format(format);
  }
  return out;
}

CHxError& CHxError::Push(const FXCodeLocation& location) {
  return Push(std::make_shared<FXErrorItem>(location));
}

CHxError& CHxError::Push(FXErrorItemPtr item) {
  if (item) items_.push_back(std::move(item));
  return *this;
}

namespace FXErrorUtil {

uint32_t IntCode(int32_t code) {
  // The cast turns negative numbers into large ones, so they land in the high family: 5 gives
  // 0xE0000005, 70000 (0x11170) gives 0xE0011170 and -1 gives 0xE001FFFF. No result is 0, so even
  // number 0 makes an error.
  const uint32_t n = static_cast<uint32_t>(code);
  return n <= 0xFFFFu ? (kIntFamily | n) : (kIntHighFamily | (n & 0xFFFFu));
}

CHxError ErrorInt(const FXCodeLocation& location, int32_t code) {
  return MakeInt(location, code, std::string());
}

CHxError ErrorInt(const FXCodeLocation& location, int32_t code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = VFormatText(format, args);
  va_end(args);
  return MakeInt(location, code, std::move(text));
}

CHxError ErrorWin32(const FXCodeLocation& location, uint32_t win32) {
  return MakeWin32(location, win32, TrimLineEnd(zb::os::Win32ErrorText(win32)));
}

CHxError ErrorWin32(const FXCodeLocation& location, uint32_t win32, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = VFormatText(format, args);
  va_end(args);
  if (text.empty()) text = TrimLineEnd(zb::os::Win32ErrorText(win32));
  return MakeWin32(location, win32, std::move(text));
}

CHxError ErrorErrno(const FXCodeLocation& location, zb::os::Errno err, const char* what,
                    const std::string& path) {
  return ErrorWin32(location, zb::os::Win32FromErrno(err), "%s [%s]: %s", what, path.c_str(),
                    std::strerror(err.value));
}

// Different numbers can share a high-family code: 70000 and 135536 both give 0xE0011170. The whole
// number therefore comes from the first INT item whose own code equals the error's, which passes
// over items pushed for other errors. If none fits, the low 16 bits are the answer.
int32_t GetInt(const CHxError& error) {
  if (!error.IsError()) return 0;
  const uint32_t code = error.GetErrorCode();
  if ((code & 0xFFFF0000u) != kIntFamily && (code & 0xFFFF0000u) != kIntHighFamily) return -1;
  for (const auto& item : error.Items()) {
    const auto* number = dynamic_cast<const FXErrorItemNumber*>(item.get());
    // Compares the characters of the kind, not the pointers, since equal literals need not share
    // an address.
    if (number != nullptr && std::string_view(number->Kind()) == "INT" &&
        IntCode(static_cast<int32_t>(number->Number())) == code)
      return static_cast<int32_t>(number->Number());
  }
  return static_cast<int32_t>(code & 0xFFFFu);
}

bool IsInt(const CHxError& error, int32_t code) {
  // The code is compared as well because GetInt returns -1 for other families, and -1 can also be
  // a real ErrorInt number.
  return error.IsError() && error.GetErrorCode() == IntCode(code) && GetInt(error) == code;
}

bool IsWin32(const CHxError& error, uint32_t win32) {
  // 0 means success, and a number above 0xFFFF would spill into the family bits, so neither can
  // match.
  if (!error.IsError() || win32 == 0 || win32 > 0xFFFFu) return false;
  const uint32_t code = error.GetErrorCode();
  return code == (kWin32Family | win32) || code == win32;
}

uint32_t GetWin32(const CHxError& error) {
  if (!error.IsError()) return ERROR_SUCCESS;
  const uint32_t code = error.GetErrorCode();
  // 0x80070005 and a plain 5 both give 5; an ErrorInt code such as 0xE0000005 belongs to another
  // family and gives ERROR_INVALID_FUNCTION.
  if ((code & 0xFFFF0000u) == kWin32Family) return code & 0xFFFFu;
  if (code <= 0xFFFFu) return code;
  return ERROR_INVALID_FUNCTION;
}

std::set<int32_t> GetMatches(uint32_t code) {
  std::set<int32_t> matches{static_cast<int32_t>(code)};
  // The low half must not be 0, or 0x80070000 would match 0, the code of success. The codes are
  // stored signed, so callers must cast before a look-up, as Is does.
  if ((code & 0xFFFF0000u) == kWin32Family && (code & 0xFFFFu) != 0)
    matches.insert(static_cast<int32_t>(code & 0xFFFFu));
  else if (code != 0 && code <= 0xFFFFu)
    matches.insert(static_cast<int32_t>(kWin32Family | code));
  return matches;
}

}  // namespace FXErrorUtil
