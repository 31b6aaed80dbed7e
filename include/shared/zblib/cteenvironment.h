// CTEenvironment: the small toolbox of the product's message-text engines.
//
// It keeps the English text of the last error (wide), decodes the "MsgTab_"
// and "MsgNewLine_" placeholders of message texts into plain or HTML forms,
// converts text between the ANSI code page (UTF-8 here), UTF-8 and wide text
// (optionally mending the encoding name of an XML declaration), formats a
// time stamp, and writes wide debug lines into the process's default log.
// Nothing here throws. An object belongs to one thread; the static-free
// members keep no state between calls.
//
// Wide formats follow the C library's wide printf: %ls for wide text, %s for
// narrow text.
//
// ZbChkHeap names the state of the run time's heap in the default log (or on
// standard output when that log is not initialised).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

// Message type of the debug calls; any other value is accepted too.
enum TNDebugType : int32_t {
  TNDebugDetail = 2048,  // written at level 6
  TNDebugNote = 4096,    // written at level 2
  TNDebugPlain = 8192,   // written at level 0, as is every other value
};

class CTEenvironment {
 public:
  CTEenvironment() = default;
  CTEenvironment(const CTEenvironment&) = default;
  CTEenvironment& operator=(const CTEenvironment&) = default;
  ~CTEenvironment() = default;

  const wchar_t* getLastErrorEnglishW() const { return lastErrorEnglish_.c_str(); }
  std::wstring getLastErrorEnglishStrW() const { return lastErrorEnglish_; }

  // Formats at most 8191 characters into the last error; a null format
  // changes nothing; a format that cannot be filled leaves a fallback text
  // naming the format.
  void setLastErrorEnglishA(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void setLastErrorEnglishW(const wchar_t* format, ...);
  // The text itself (not a format) becomes the last error.
  void setLastErrorEnglishStrA(const std::string& text);
  void setLastErrorEnglishStrW(const std::wstring& text);
  // Kept for callers; does nothing.
  void setLastError(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Every "MsgTab_" becomes " \t" (html: "&#09;"); every "MsgNewLine_"
  // becomes " \r\n" (html: "<br/>").
  std::wstring DecodeMsgTab(std::wstring text, bool html);
  std::wstring DecodeHvarNewLine(std::wstring text, bool html);

  // "MM/DD hh:mm:ss" of the local time of `t`, or "INVALID TIME  " for t <= 0
  // or a time that cannot be converted; cut to length - 1 characters.
  void TimeToStr(int64_t t, char* buffer, unsigned length);

  // Narrow forms: do nothing and return 0.
  int logDebug(const char* function, TNDebugType type, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  int logDebug(const char* function, TNDebugType type, int64_t id, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  int logDebug(const char* function, TNDebugType type, int64_t id, int64_t id2, const char* text,
               const char* format, ...) __attribute__((format(printf, 7, 8)));

  // Writes "<function> - <text> - " and the message (each cut to 4095
  // characters) into the default log at the type's level; the ids are not
  // shown, a missing text leaves its column empty. Always 0.
  int logDebugW(const char* function, TNDebugType type, const wchar_t* format, ...);
  int logDebugW(const char* function, TNDebugType type, int64_t id, const wchar_t* format, ...);
  int logDebugW(const char* function, TNDebugType type, int64_t id, int64_t id2,
                const wchar_t* text, const wchar_t* format, ...);
  int logDebugW(const char* function, TNDebugType type, bool hasId, int64_t id, bool hasId2,
                int64_t id2, const wchar_t* text, const wchar_t* format, va_list args);

 protected:
  void resetLastError() { lastErrorEnglish_.clear(); }

  // `out` is untouched when `in` is not valid in the ANSI code page.
  void convertANSIToUTF8(const std::string& in, std::string& out);
  // With `fixEncoding`, a declaration encoding="UTF-16" (or another UTF-16
  // name) is renamed UTF-8, padded with spaces to keep the text's length; a
  // declaration naming any other encoding is left alone.
  void convertUTF16ToUTF8(const std::wstring& in, std::string& out, bool fixEncoding);
  // `out` is untouched when `in` is not valid UTF-8. With `fixEncoding`, a
  // declaration encoding="UTF-8" is renamed UTF-16; others are left alone.
  void convertUTF8ToUTF16(const std::string& in, std::wstring& out, bool fixEncoding);

 private:
  std::wstring lastErrorEnglish_;
  int32_t reserved_ = 0;  // carried along by copies, never read
};

// Checks the run time's heap and logs the result with the caller's position.
// True when the heap is consistent.
bool ZbChkHeap(const char* file, int line);
// The text ZbChkHeap logs for a heap-check result (-1 .. -6).
const char* ZbHeapCheckText(int result);
