#include "shared/zblib/zbexception.h"

#include <cxxabi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "platform/hxutils/hx_library.h"
#include "platform/os/error.h"
#include "platform/os/fork.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbsync.h"

namespace {

// --- ZbException texts ---------------------------------------------------------

// Shared defaults: never freed, never copied.
const char kUnknown[] = "unknown";
const char kNoMemory[] = "Not enough memory";

bool IsDefault(const char* text) { return text == kUnknown || text == kNoMemory; }

// A heap copy of `text`, or `fallback` for null or when memory runs out.
const char* Duplicate(const char* text, const char* fallback) {
  if (text == nullptr) return fallback;
  char* copy = ::strdup(text);
  return copy != nullptr ? copy : fallback;
}

// A copy of another exception's field: its defaults stay defaults.
const char* CopyField(const char* text, const char* fallback) {
  return IsDefault(text) ? text : Duplicate(text, fallback);
}

void FreeField(const char* text) {
  if (!IsDefault(text)) std::free(const_cast<char*>(text));
}

// --- CError texts --------------------------------------------------------------

// Longest intermediate text, before the stored text's cut.
constexpr size_t kMaxWorkText = 1023;

}  // namespace

// --- ZbException ------------------------------------------------------------------

ZbException::ZbException(const char* funcName, const char* message, const char* fileName,
                         int lineNum, int errNo)
    : funcName_(kUnknown),
      message_(kNoMemory),
      fileName_(kUnknown),
      lineNum_(lineNum),
      errNo_(errNo) {
  init(funcName, message, fileName);
}

ZbException::ZbException(const char* funcName, const std::string& message, const char* fileName,
                         int lineNum, int errNo)
    : ZbException(funcName, message.c_str(), fileName, lineNum, errNo) {}

void ZbException::init(const char* funcName, const char* message, const char* fileName) {
  funcName_ = Duplicate(funcName, kUnknown);
  message_ = Duplicate(message, kNoMemory);
  fileName_ = Duplicate(fileName, kUnknown);
  if (errNo_ > 0) {
    logMessage("ZbException::init(): func_name=%s, file_name=%s, message='%s', errno= %d",
               funcName_, fileName_, message_, errNo_);
  } else {
    logMessage("ZbException::init(): func_name=%s, file_name=%s, message='%s'", funcName_,
               fileName_, message_);
  }
}

ZbException::ZbException(const ZbException& other)
    : funcName_(CopyField(other.funcName_, kUnknown)),
      message_(CopyField(other.message_, kNoMemory)),
      fileName_(CopyField(other.fileName_, kUnknown)),
      lineNum_(other.lineNum_),
      errNo_(other.errNo_) {}

ZbException& ZbException::operator=(const ZbException& other) {
  if (this == &other) return *this;
  const char* funcName = CopyField(other.funcName_, kUnknown);
  const char* message = CopyField(other.message_, kNoMemory);
  const char* fileName = CopyField(other.fileName_, kUnknown);
  release();
  funcName_ = funcName;
  message_ = message;
  fileName_ = fileName;
  lineNum_ = other.lineNum_;
  errNo_ = other.errNo_;
  return *this;
}

ZbException::~ZbException() { release(); }

void ZbException::release() {
  FreeField(funcName_);
  FreeField(message_);
  FreeField(fileName_);
  funcName_ = kUnknown;
  message_ = kNoMemory;
  fileName_ = kUnknown;
}

std::string ZbException::formatError() const {
  std::string text(funcName_);
  text += "(): ";
  text += message_;
  return text;
}

void ZbException::setMessage(const char* message) {
  FreeField(message_);
  message_ = Duplicate(message, kNoMemory);
  logMessage("ZbException::setMessage(): message='%s'", message_);
}

void ZbException::logMessage(const char* format, ...) {
  if (format == nullptr) return;
  char line[2048];
  va_list args;
  va_start(args, format);
  const int written = std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  if (written < 0) return;
  try {
    EvDebug().debug("%s", line);
  } catch (const abi::__forced_unwind&) {
    throw;  // a terminate's unwind goes on
  } catch (...) {
    // A line that cannot be written is dropped; the throw it describes goes on.
  }
}

// --- CError -------------------------------------------------------------------------

CError::CError() : code_(0) { std::memset(text_, 0, sizeof(text_)); }

void CError::set(int code) {
  code_ = code;
  std::snprintf(text_, sizeof(text_), "%s", "NoText");
}

void CError::set(int code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  _set(code, format, args);
  va_end(args);
}

void CError::_set(int code, const char* format, va_list args) {
  if (format == nullptr) {
    set(code);
    return;
  }
  code_ = code;
  char work[kMaxWorkText + 1];
  if (std::vsnprintf(work, sizeof(work), format, args) < 0) work[0] = '\0';
  _nrvtfEscSequenceCleanUp(work);
  std::snprintf(text_, sizeof(text_), "%s", work);
}

void CError::setSystem(const char* format, ...) {
  // Read before anything else can change it.
  const uint32_t error = zb::os::GetLastError();
  va_list args;
  va_start(args, format);
  setSystemText(error, format, args);
  va_end(args);
}

void CError::_setSystem(const char* format, va_list args) {
  setSystemText(zb::os::GetLastError(), format, args);
}

void CError::setSystemText(uint32_t error, const char* format, va_list args) {
  if (error == 0) {
    code_ = 0;
    std::snprintf(text_, sizeof(text_), "%s", "No Errors");
    return;
  }
  char caller[kMaxWorkText + 1] = "";
  if (format != nullptr && std::vsnprintf(caller, sizeof(caller), format, args) < 0)
    caller[0] = '\0';
  std::string system = zb::os::Win32ErrorText(error);
  if (system.size() > 2047) system.resize(2047);
  set(static_cast<int32_t>(error), "%s (SYSTEM: %s)", caller,
      system.empty() ? "No text found" : system.c_str());
}

void CError::_nrvtfEscSequenceCleanUp(char* text) {
  if (text == nullptr) return;
  for (char* p = text; *p != '\0'; ++p) {
    if (*p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') *p = ' ';
  }
}

// --- The localized-message library ------------------------------------------------------

namespace {

// Guards loading and freeing; made when the library loads. Held only inside
// a fork step (a load or a free calls the dynamic loader), so a fork finds it
// free: the step ends before the fork, and none begins during it.
ZbCriticalSection g_localeLock;
// Kept loaded for the process: the library's own shut-down does not free it.
CHxLibrary g_localeLibrary(/*free_on_destroy=*/false);
// Set while g_localeLibrary holds the loaded library; read without the lock.
std::atomic<CHxLibrary*> g_localeModule{nullptr};
std::atomic<EvGetLocTextVAArgsFn> g_evGetLocTextVAArgs{nullptr};

}  // namespace

CHxLibrary* getLocaleMessagesSingleton() {
  if (CHxLibrary* module = g_localeModule.load(std::memory_order_acquire)) return module;
  const zb::os::ForkStep step;
  // A child forked while a load was under way: the lock may stay held.
  if (!step.ok()) return nullptr;
  ZbCriticalSectionLock guard(&g_localeLock);
  if (CHxLibrary* module = g_localeModule.load(std::memory_order_acquire)) return module;
  if (g_localeLibrary.Load("Parvendi_C.dll").IsError()) return nullptr;
  g_localeModule.store(&g_localeLibrary, std::memory_order_release);
  return &g_localeLibrary;
}

EvGetLocTextVAArgsFn getEvGetLocTextVAArgs() {
  if (EvGetLocTextVAArgsFn entry = g_evGetLocTextVAArgs.load(std::memory_order_acquire))
    return entry;
  CHxLibrary* module = getLocaleMessagesSingleton();
  if (module == nullptr) return nullptr;
  void* address = nullptr;
  if (module->GetAddress("EvGetLocTextVAArgs", &address).IsError()) return nullptr;
  // Racing threads store the same address.
  const auto entry = reinterpret_cast<EvGetLocTextVAArgsFn>(address);
  g_evGetLocTextVAArgs.store(entry, std::memory_order_release);
  return entry;
}

void deleteLocaleMessagesSingleton() {
  const zb::os::ForkStep step;
  if (!step.ok()) return;
  ZbCriticalSectionLock guard(&g_localeLock);
  if (g_localeModule.load(std::memory_order_acquire) == nullptr) return;
  g_evGetLocTextVAArgs.store(nullptr, std::memory_order_release);
  g_localeModule.store(nullptr, std::memory_order_release);
  (void)g_localeLibrary.Free();
}
