// The bridge between the utility library's log writer and the log handle.
//
// The utility library writes its own lines through g_ptrLogWriter. The first
// log initialisation that creates a logger installs a CEvDebugWrapper there,
// so those lines land in the process default log under its level and
// switches. A thread that works for the writer keeps the wrapper that
// GetThreadWrapper gives it (CEvDebugThreadInstanceWrapper) and drops it on
// the same thread: while it lives, a handle with an instance of its own makes
// that instance the thread's log.
//
// Also here: the streaming hook (every line a logger writes is offered to the
// "ZbScale" library's "zbScaleLog" when the machine has a compute id) and the
// scope that suspends it on one thread.
//
// Thread safety: the wrapper may be called from any thread; a thread wrapper
// and a suspend scope belong to the thread that made them.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>

#include "platform/hxutils/hx_logwriter.h"

class EvDebug;
class ThLvlEvDebugFileInstance;

// Forwards the utility library's lines to a log handle. Names, mask and
// Initialize are the base's.
class CEvDebugWrapper : public CLogWriterWrapperBase {
 public:
  explicit CEvDebugWrapper(std::shared_ptr<EvDebug> handle);
  ~CEvDebugWrapper() override;

  void LogV(int32_t level, const char* function, uint32_t line, int64_t jobId, const char* prefix,
            const char* format, va_list args) override __attribute__((format(printf, 7, 0)));
  void Log(int32_t level, const char* function, uint32_t line, int64_t jobId, const char* prefix,
           const char* format, ...) override __attribute__((format(printf, 7, 8)));
  // The handle's refresh and effective debug level; 0 / nothing without one.
  void RefreshAllParams() override;
  int32_t GetDebugLevel() override;
  void SetDebugLevel(int32_t level) override;
  // A CEvDebugThreadInstanceWrapper sharing this wrapper's handle.
  std::shared_ptr<CLogWriterInterfaceThreadWrapper> GetThreadWrapper() override;

 private:
  std::shared_ptr<EvDebug> handle_;
};

// Keeps a share of a handle and, when the handle has an instance of its own,
// a scope that makes that instance the current thread's log. Destroy it on
// the thread that made it.
class CEvDebugThreadInstanceWrapper : public CLogWriterInterfaceThreadWrapper {
 public:
  explicit CEvDebugThreadInstanceWrapper(std::shared_ptr<EvDebug> handle);
  ~CEvDebugThreadInstanceWrapper() override;

 private:
  std::shared_ptr<EvDebug> handle_;
  std::shared_ptr<ThLvlEvDebugFileInstance> scope_;
};

// While alive, lines of this thread are written but not streamed.
class EvDebugZbScaleSuspendStreaming {
 public:
  EvDebugZbScaleSuspendStreaming();
  ~EvDebugZbScaleSuspendStreaming();
  EvDebugZbScaleSuspendStreaming(const EvDebugZbScaleSuspendStreaming&) = delete;
  // Does nothing: a scope belongs to the block that made it.
  EvDebugZbScaleSuspendStreaming& operator=(const EvDebugZbScaleSuspendStreaming&) { return *this; }
};

// Binds the streaming library once per process (every call when forced):
// with a compute id ("sComputeID", or forced without one) and a home folder
// ("Base"/"dBASEHOME"), loads <home>/libZbScale.so and installs the hook
// when it has "zbScaleLog". Called by the message path before each line.
void bindScaleStreaming(bool forced);

// The hook given to the loggers: hands (application name, line) to the
// streaming entry unless this thread suspended streaming or is inside the
// entry already. Never takes the line (false).
bool streamLogMessageHook(class CHxLogger* logger, int level, const char* text);
