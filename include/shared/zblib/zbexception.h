// The library's three error forms and its localized-message library.
//
// ZbException is what every core primitive throws, by value: the throwing
// function ("Class::method", or the bare class for a constructor), a message,
// the base name of the source file, the line and a system error number (-1
// when none is meant). Building one with arguments writes one line to the
// process's default debug log; copies write nothing. Its texts are never null:
// a missing text, or one that cannot be copied for want of memory, reads as a
// shared default.
//
// CError is a plain value of a code and a text of at most 512 characters,
// filled by classes that report instead of throwing. CErrorMessageId is a
// 32-bit message identifier (subsystem in bits 24-31, index in bits 0-23);
// CErrorMessage pairs one with its text.
//
// The localized-message library "Parvendi_C.dll" is optional: it is loaded on
// first demand and shared by the whole process; when it is absent callers go
// without localized texts. Message texts never carry secrets.
//
// None of these values is shared between threads; the message-library
// functions are thread-safe.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <utility>

class CHxLibrary;

// The part of a source path behind its last separator: what a thrower passes
// as its file name, ZbException(..., zbSourceBaseName(__FILE__), __LINE__, -1).
constexpr const char* zbSourceBaseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  return base;
}

// --- ZbException --------------------------------------------------------------

class ZbException {
 public:
  // Keeps copies of the texts (null: the default) and writes the creation line.
  ZbException(const char* funcName, const char* message, const char* fileName, int lineNum,
              int errNo);
  ZbException(const char* funcName, const std::string& message, const char* fileName, int lineNum,
              int errNo);
  ZbException(const ZbException& other);
  ZbException& operator=(const ZbException& other);
  virtual ~ZbException();

  const char* getFuncName() const { return funcName_; }
  const char* getMessage() const { return message_; }
  const char* getFileName() const { return fileName_; }
  int getLineNum() const { return lineNum_; }
  int getErrno() const { return errNo_; }

  // "<function>(): <message>"; file, line and error number are left out.
  std::string formatError() const;

  // Formats one line (cut at 2047 characters) and writes it to the process's
  // default log at level 0. Never fails outward.
  static void logMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

 protected:
  // Replaces the message (null: the default) and logs the new one.
  void setMessage(const char* message);

 private:
  void init(const char* funcName, const char* message, const char* fileName);
  void release();

  const char* funcName_;
  const char* message_;
  const char* fileName_;
  int lineNum_;
  int errNo_;
};

// --- CError ---------------------------------------------------------------------

class CError {
 public:
  static constexpr int kMaxText = 512;

  CError();
  CError(const CError&) = default;
  CError& operator=(const CError&) = default;
  ~CError() = default;

  int getCode() const { return code_; }
  const char* getText() const { return text_; }

  // The code with the text "NoText".
  void set(int code);
  // The code with the formatted text: line breaks become blanks, at most
  // 512 characters are kept.
  void set(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void _set(int code, const char* format, va_list args) __attribute__((format(printf, 3, 0)));
  // The calling thread's last error as the code, with the text
  // "<caller's text> (SYSTEM: <system's text>)"; code 0 and "No Errors" when
  // there is no last error.
  void setSystem(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void _setSystem(const char* format, va_list args) __attribute__((format(printf, 2, 0)));

 protected:
  // Turns every newline, carriage return, vertical tab and form feed into a
  // blank, in place; null is left alone.
  static void _nrvtfEscSequenceCleanUp(char* text);

 private:
  void setSystemText(uint32_t error, const char* format, va_list args)
      __attribute__((format(printf, 3, 0)));

  char text_[kMaxText + 1];
  int32_t code_;
};

// --- CErrorMessageId / CErrorMessage ---------------------------------------------

class CErrorMessageId {
 public:
  CErrorMessageId() = default;
  CErrorMessageId(uint8_t subSystemId, uint32_t index) { messageId(subSystemId, index); }
  CErrorMessageId(uint32_t id) : id_(id) {}
  CErrorMessageId(const CErrorMessageId&) = default;
  CErrorMessageId& operator=(const CErrorMessageId&) = default;
  CErrorMessageId& operator=(uint32_t id) {
    id_ = id;
    return *this;
  }

  // Stores index | subsystem << 24 and returns it. The index is kept as
  // given: callers keep it below 2^24.
  uint32_t messageId(uint8_t subSystemId, uint32_t index) {
    id_ = index | (static_cast<uint32_t>(subSystemId) << 24);
    return id_;
  }
  uint32_t messageId() const { return id_; }
  uint32_t index() const { return id_ & 0x00FFFFFFu; }
  uint8_t subSystemId() const { return static_cast<uint8_t>(id_ >> 24); }

  bool operator==(const CErrorMessageId& other) const { return id_ == other.id_; }
  bool operator!=(const CErrorMessageId& other) const { return id_ != other.id_; }
  bool operator==(uint32_t id) const { return id_ == id; }
  bool operator!=(uint32_t id) const { return id_ != id; }

 private:
  uint32_t id_ = 0;
};

class CErrorMessage {
 public:
  CErrorMessage() = default;
  CErrorMessage(const CErrorMessageId& id, std::string text) : id_(id), text_(std::move(text)) {}
  CErrorMessage(const CErrorMessage&) = default;
  CErrorMessage& operator=(const CErrorMessage&) = default;
  ~CErrorMessage() = default;

  const CErrorMessageId& id() const { return id_; }
  const std::string& text() const { return text_; }
  void set(const CErrorMessageId& id, std::string text) {
    id_ = id;
    text_ = std::move(text);
  }

 private:
  CErrorMessageId id_;
  std::string text_;
};

// --- The localized-message library -------------------------------------------------

// Its entry "EvGetLocTextVAArgs": writes the text of `messageId`, formatted
// with `args`, into `buffer` of `size` bytes and returns it. Callers pass 0
// as `reserved`.
using EvGetLocTextVAArgsFn = const char* (*)(uint32_t messageId, char* buffer, uint32_t size,
                                             uint32_t reserved, va_list args);

// The library, loaded on the first call by its plain name (the library's own
// folder, then the system's search path); null when it cannot be loaded, and
// the next call tries again. Further entries (such as "EvGetLocTextFormat")
// are looked up in it with CHxLibrary::GetAddress.
CHxLibrary* getLocaleMessagesSingleton();
// The library's "EvGetLocTextVAArgs", looked up once; null when the library
// or the entry is missing.
EvGetLocTextVAArgsFn getEvGetLocTextVAArgs();
// Frees the library and forgets the entry; a later call loads it afresh.
void deleteLocaleMessagesSingleton();
