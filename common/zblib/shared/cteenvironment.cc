// The text-engine environment and the heap check.
#include "shared/zblib/cteenvironment.h"

#include <stdio.h>
#include <wchar.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwctype>
#include <string_view>

#include "platform/hxutils/fx_string.h"
#include "platform/hxutils/fx_wide_format.h"
#include "platform/os/utf.h"
#include "platform/os/winerror.h"
#include "shared/zblib/evdebug.h"

namespace {

constexpr size_t kLastErrorChars = 8191;
constexpr size_t kLogChars = 4095;
// Room for 4095 characters of three UTF-8 bytes each (12285 bytes), so a line cut to kLogChars is
// cut again only when it holds enough four-byte characters.
constexpr size_t kLogBytes = 12287;

// UTF-8 of `wide`, cut at a character boundary to `max` bytes.
std::string Utf8Cut(std::wstring_view wide, size_t max) {
  std::string text = zb::os::WideToUtf8(wide);
  if (text.size() <= max) return text;
  // text[end] is the first byte to be dropped. If it is a continuation byte, the cut falls inside
  // a character, so the loop backs up to the lead byte and drops the whole character. With "é" (C3
  // A9) and max 1, end goes from 1 to 0 and the result is empty.
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

// The search resumes behind the inserted text, so a replacement that contains the marker is not
// expanded again. The marker must not be empty: find would match at every position and the loop
// would not end.
void ReplaceEvery(std::wstring& text, std::wstring_view marker, std::wstring_view with) {
  size_t at = 0;
  while ((at = text.find(marker, at)) != std::wstring::npos) {
    text.replace(at, marker.size(), with);
    at += with.size();
  }
}

bool EqualsNoCase(std::wstring_view a, std::wstring_view b) {
  // Equal lengths are settled first, since the loop indexes both views with one counter.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::towupper(a[i]) != std::towupper(b[i])) return false;
  }
  return true;
}

// The quoted name of the declaration's encoding: `*name_at` and `*name_len`
// locate the name inside the quotes. False when "encoding=" is not followed
// by a quoted name.
bool FindEncodingName(std::wstring_view text, size_t* name_at, size_t* name_len) {
  const size_t at = text.find(L"encoding=");
  if (at == std::wstring_view::npos) return false;
  // "encoding=" has 9 characters. For encoding="UTF-16" found at 20, the opening quote is at 29,
  // the name starts at 30, the closing quote is at 36 and the length is 36 - 29 - 1 = 6.
  const size_t quote = at + 9;
  if (quote >= text.size() || (text[quote] != L'"' && text[quote] != L'\'')) return false;
  // The name ends at the same kind of quote that opened it; the other kind does not close it.
  const size_t close = text.find(text[quote], quote + 1);
  if (close == std::wstring_view::npos) return false;
  *name_at = quote + 1;
  *name_len = close - quote - 1;
  return true;
}

bool IsUtf16Name(std::wstring_view name) {
  for (const wchar_t* known : {L"UTF-16", L"UTF-16LE", L"UTF-16BE", L"UCS-2"}) {
    if (EqualsNoCase(name, known)) return true;
  }
  return false;
}

// EvDebug drops a line whose level is above the current debug level, so type 2048 needs a debug
// level of at least 6 and type 4096 at least 2, while other types pass from 0 up.
int LevelOf(TNDebugType type) {
  switch (static_cast<int32_t>(type)) {
    case 2048:
      return 6;
    case 4096:
      return 2;
    default:
      return 0;
  }
}

}  // namespace

// --- Last error ---------------------------------------------------------------------

void CTEenvironment::setLastErrorEnglishA(const char* format, ...) {
  if (format == nullptr) return;
  std::string text;
  va_list args;
  va_start(args, format);
  const CHxError err = FXString::FormatArgList(text, format, args, kLastErrorChars);
  va_end(args);
  // ERROR_INSUFFICIENT_BUFFER does not count as a failure: the text the formatter left is kept.
  // Other errors store a message that quotes the raw format instead.
  if (err.IsError() && !err.Is(ERROR_INSUFFICIENT_BUFFER)) {
    text = FXString::Format("TNEnvironment -- setLastErrorEnglishA threw an exception on: [%s]",
                            format);
  }
  std::wstring wide = zb::os::Utf8ToWide(text);
  // The fallback message is built without a limit, so the bound is applied here to whichever text
  // was chosen.
  if (wide.size() > kLastErrorChars) wide.resize(kLastErrorChars);
  lastErrorEnglish_ = std::move(wide);
}

void CTEenvironment::setLastErrorEnglishW(const wchar_t* format, ...) {
  if (format == nullptr) return;
  std::wstring text;
  va_list args;
  va_start(args, format);
  const bool ok = FXString::FormatWide(text, format, args, kLastErrorChars);
  va_end(args);
  if (!ok) {
    text = L"TNEnvironment -- setLastErrorEnglishW threw an exception on: [";
    // The quoted format is bounded before it is appended and the whole message again below, so a
    // very long format loses its closing bracket.
    text.append(format, std::min(std::wcslen(format), kLastErrorChars));
    text += L"]";
    if (text.size() > kLastErrorChars) text.resize(kLastErrorChars);
  }
  lastErrorEnglish_ = std::move(text);
}

// Stored as given: percent signs are plain text here, and kLastErrorChars is not applied.
void CTEenvironment::setLastErrorEnglishStrA(const std::string& text) {
  lastErrorEnglish_ = zb::os::Utf8ToWide(text);
}

void CTEenvironment::setLastErrorEnglishStrW(const std::wstring& text) { lastErrorEnglish_ = text; }

void CTEenvironment::setLastError(const char*, ...) {}

// --- Placeholders and time ------------------------------------------------------------

std::wstring CTEenvironment::DecodeMsgTab(std::wstring text, bool html) {
  static const std::wstring kMarker = L"MsgTab_";
  // "aMsgTab_b" becomes "a&#09;b" for HTML and otherwise "a", a space, a tab and "b".
  ReplaceEvery(text, kMarker, html ? L"&#09;" : L" \t");
  return text;
}

std::wstring CTEenvironment::DecodeHvarNewLine(std::wstring text, bool html) {
  static const std::wstring kMarker = L"MsgNewLine_";
  ReplaceEvery(text, kMarker, html ? L"<br/>" : L" \r\n");
  return text;
}

void CTEenvironment::TimeToStr(int64_t t, char* buffer, unsigned length) {
  if (buffer == nullptr || length == 0) return;
  buffer[0] = '\0';
  const time_t value = static_cast<time_t>(t);
  tm local;
  tzset();  // localtime_r need not look at TZ again by itself
  // Zero and negative times take the invalid branch, as does a value localtime_r cannot convert.
  if (t > 0 && localtime_r(&value, &local) != nullptr) {
    // tm_mon counts from 0, hence the + 1. The result has 14 characters, so a buffer under 15
    // bytes gets a shortened text.
    std::snprintf(buffer, length, "%02d/%02d %02d:%02d:%02d", local.tm_mon + 1, local.tm_mday,
                  local.tm_hour, local.tm_min, local.tm_sec);
  } else {
    // The two trailing spaces bring this text to the same 14 characters as a formatted time.
    std::snprintf(buffer, length, "%s", "INVALID TIME  ");
  }
  buffer[length - 1] = '\0';
}

// --- Conversions --------------------------------------------------------------------

void CTEenvironment::convertANSIToUTF8(const std::string& in, std::string& out) {
  // The ANSI code page is UTF-8: the round through wide text only checks it.
  std::wstring wide;
  // Input that is not valid UTF-8 leaves `out` as it was, and the caller gets no other sign of it.
  if (!zb::os::Utf8ToWideStrict(in, &wide)) return;
  out = zb::os::WideToUtf8(wide);
}

void CTEenvironment::convertUTF16ToUTF8(const std::wstring& in, std::string& out,
                                        bool fixEncoding) {
  if (in.empty()) {
    out.clear();
    return;
  }
  std::wstring text = in;
  size_t name_at = 0;
  size_t name_len = 0;
  // Only a UTF-16 name is wrong once the text is UTF-8; the name and its
  // closing quote become UTF-8" padded with spaces, so the length stays.
  if (fixEncoding && FindEncodingName(text, &name_at, &name_len) &&
      IsUtf16Name(std::wstring_view(text).substr(name_at, name_len))) {
    // For "UTF-16LE" the name and its quote take 9 characters, so UTF-8 and the quote (6) get 3
    // spaces. The shortest accepted name, UCS-2, leaves exactly 6, so the resize cannot cut off
    // the quote.
    std::wstring with = L"UTF-8";
    // The character before the name is the opening quote, which FindEncodingName has matched with
    // the closing one.
    with += text[name_at - 1];
    with.resize(name_len + 1, L' ');
    text.replace(name_at, name_len + 1, with);
  }
  out = FXString::ToString(text);
}

void CTEenvironment::convertUTF8ToUTF16(const std::string& in, std::wstring& out,
                                        bool fixEncoding) {
  std::wstring text;
  // As in convertANSIToUTF8, invalid input returns with `out` unchanged.
  if (!zb::os::Utf8ToWideStrict(in, &text)) return;
  size_t name_at = 0;
  size_t name_len = 0;
  if (fixEncoding && FindEncodingName(text, &name_at, &name_len) &&
      EqualsNoCase(std::wstring_view(text).substr(name_at, name_len), L"UTF-8")) {
    // Only the name is replaced and the quotes stay, so the text grows by one character.
    text.replace(name_at, name_len, L"UTF-16");
  }
  out = std::move(text);
}

// --- Debug lines --------------------------------------------------------------------

int CTEenvironment::logDebug(const char*, TNDebugType, const char*, ...) { return 0; }
int CTEenvironment::logDebug(const char*, TNDebugType, int64_t, const char*, ...) { return 0; }
int CTEenvironment::logDebug(const char*, TNDebugType, int64_t, int64_t, const char*, const char*,
                             ...) {
  return 0;
}

// The variadic overloads pack their arguments into a va_list for the last overload, which does the
// work. va_end has to wait until that call has read the list.
int CTEenvironment::logDebugW(const char* function, TNDebugType type, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  logDebugW(function, type, false, 0, false, 0, nullptr, format, args);
  va_end(args);
  return 0;
}

int CTEenvironment::logDebugW(const char* function, TNDebugType type, int64_t id,
                              const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  logDebugW(function, type, true, id, false, 0, nullptr, format, args);
  va_end(args);
  return 0;
}

int CTEenvironment::logDebugW(const char* function, TNDebugType type, int64_t id, int64_t id2,
                              const wchar_t* text, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  logDebugW(function, type, true, id, true, id2, text, format, args);
  va_end(args);
  return 0;
}

int CTEenvironment::logDebugW(const char* function, TNDebugType type, bool, int64_t, bool, int64_t,
                              const wchar_t* text, const wchar_t* format, va_list args) {
  if (format == nullptr) return 0;
  // Function "F" with text "T" gives the prefix "F - T - "; a null text leaves both separators in
  // place.
  std::wstring prefix = zb::os::Utf8ToWide(function != nullptr ? function : "");
  prefix += L" - ";
  if (text != nullptr) prefix += text;
  prefix += L" - ";
  if (prefix.size() > kLogChars) prefix.resize(kLogChars);
  std::wstring message;
  // A message that cannot be formatted is dropped whole, without a substitute line.
  if (!FXString::FormatWide(message, format, args, kLogChars)) return 0;
  const std::string prefix8 = Utf8Cut(prefix, kLogBytes);
  const std::string message8 = Utf8Cut(message, kLogBytes);
  // The finished message goes through "%s", so percent signs in it are not read as a format again.
  // Job id -1 is not 0, so EvDebug does not put the instance's job id in its place. The level is
  // tested only here, after the formatting is done.
  EvDebug().DebugJob(LevelOf(type), prefix8.c_str(), -1, "%s", message8.c_str());
  return 0;
}

// --- Heap check ---------------------------------------------------------------------

const char* ZbHeapCheckText(int result) {
  // HeapCheck below yields only -1 and -2; a code without a case, such as -5, gets the default
  // text.
  switch (result) {
    case -1:
      return "Heap has not been initialized.";
    case -2:
      return "Heap appears to be consistent.";
    case -3:
      return "Initial header information is bad or cannot be found.";
    case -4:
      return "Bad node has been found or heap is damaged.";
    case -6:
      return "Pointer into heap is not valid.";
    default:
      return "_heapchk() returned unknown value";
  }
}

namespace {

// glibc has no walk of the whole heap: it checks the chunks an allocation or
// a release touches and stops the process when one is damaged. A round of
// allocations of several size classes is the check we have; a process that
// comes back from it has a heap glibc found consistent.
int HeapCheck() {
  for (size_t size : {16u, 200u, 2000u, 70000u}) {
    // The volatile pointer keeps the compiler from removing the malloc and free as a pair without
    // effect, which would leave nothing checked.
    void* volatile block = std::malloc(size);
    if (block == nullptr) return -1;
    std::free(block);
  }
  return -2;
}

}  // namespace

bool ZbChkHeap(const char* file, int line) {
  const int result = HeapCheck();
  const char* text = ZbHeapCheckText(result);
  const char* where = file != nullptr ? file : "";
  EvDebug debug;
  // The result is reported on every call, good or bad. Until the log is initialised it goes to
  // standard output, because the handle would drop the line.
  if (debug.IsInitialized()) {
    debug.Debug("::ZbChkHeap", "File [%s] Line [%d], [%d][%s]", where, line, result, text);
  } else {
    std::printf("%s() - File [%s] Line [%d], [%d][%s]\n", "::ZbChkHeap", where, line, result, text);
  }
  return result == -2;
}
