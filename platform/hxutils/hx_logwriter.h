// Log writers: where the utility library's own diagnostic lines go.
//
// Code of the utility library writes its lines through the process-wide
// writer g_ptrLogWriter. A host replaces it (the instance library installs a
// bridge into its default log at its first log initialisation, and puts the
// null writer back before it unloads). Until then the writer is a stderr
// writer that writes error lines (level below 0) to standard error and drops
// the rest.
//
// g_ptrLogWriter is a guarded shared pointer that is never destroyed, so it
// outlives an unload of the libraries that replace it, and every access is
// race-free: read it with load() (and keep the copy for the call), replace it
// with store(), exchange() or compare_exchange_strong():
//   if (auto writer = g_ptrLogWriter.load(); writer && writer->GetDebugLevel() >= 0)
//     writer->Log(0, "Class::Method", __LINE__, 0, nullptr, "value %d", v);
// The writers here are safe to call from any thread.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/hxutils/hx_error.h"
#include "platform/os/mutex.h"
#include "platform/os/thread_annotations.h"

namespace hx_internal {
// The one lock of the log writers' names and of the writer slots, held for a
// copy or a swap alone (a first writer is made without it): a fork takes it
// after the facilities' locks, so a child finds it free and what it guards
// whole.
extern zb::os::Mutex g_logWriterLock;
}  // namespace hx_internal

// Kept by a thread while a writer's per-thread setting applies to it.
class CLogWriterInterfaceThreadWrapper {
 public:
  CLogWriterInterfaceThreadWrapper() = default;
  virtual ~CLogWriterInterfaceThreadWrapper();
  CLogWriterInterfaceThreadWrapper(const CLogWriterInterfaceThreadWrapper&) = delete;
  CLogWriterInterfaceThreadWrapper& operator=(const CLogWriterInterfaceThreadWrapper&) = delete;
};

// A writer of log lines. A line of level n (0 or more) is meant to be written
// when the writer's debug level is at least n; a line of level -1 always.
class CLogWriterInterface {
 public:
  virtual ~CLogWriterInterface();
  virtual CHxError Initialize() = 0;
  virtual void SetLogAppName(const std::string& name) = 0;
  virtual void SetLogFileName(const std::string& name) = 0;
  // `function` and `prefix` may be null; a job id of 0 means none.
  virtual void Log(int32_t level, const char* function, uint32_t line, int64_t jobId,
                   const char* prefix, const char* format, ...)
      __attribute__((format(printf, 7, 8))) = 0;
  virtual void LogV(int32_t level, const char* function, uint32_t line, int64_t jobId,
                    const char* prefix, const char* format, va_list args)
      __attribute__((format(printf, 7, 0))) = 0;
  virtual void RefreshAllParams() = 0;
  virtual int32_t GetDebugLevel() = 0;
  virtual void SetDebugLevel(int32_t level) = 0;
  virtual uint32_t GetDebugMask() = 0;
  virtual void SetDebugMask(uint32_t mask) = 0;
  // A wrapper that the calling thread keeps while it works for this writer;
  // destroy it on the thread that got it.
  virtual std::shared_ptr<CLogWriterInterfaceThreadWrapper> GetThreadWrapper() = 0;
};

// Defaults for writers: names, level and mask are kept, Log forwards to LogV,
// LogV discards, RefreshAllParams does nothing, GetThreadWrapper returns a
// wrapper that does nothing.
class CLogWriterWrapperBase : public CLogWriterInterface {
 public:
  explicit CLogWriterWrapperBase(int32_t level = 0) : level_(level) {}
  ~CLogWriterWrapperBase() override;

  CHxError Initialize() override;
  void SetLogAppName(const std::string& name) override;
  void SetLogFileName(const std::string& name) override;
  void Log(int32_t level, const char* function, uint32_t line, int64_t jobId, const char* prefix,
           const char* format, ...) override __attribute__((format(printf, 7, 8)));
  void LogV(int32_t level, const char* function, uint32_t line, int64_t jobId, const char* prefix,
            const char* format, va_list args) override __attribute__((format(printf, 7, 0)));
  void RefreshAllParams() override;
  int32_t GetDebugLevel() override;
  void SetDebugLevel(int32_t level) override;
  uint32_t GetDebugMask() override;
  void SetDebugMask(uint32_t mask) override;
  std::shared_ptr<CLogWriterInterfaceThreadWrapper> GetThreadWrapper() override;

  std::string GetLogAppName() const;
  std::string GetLogFileName() const;

 private:
  std::string appName_ ZB_GUARDED_BY(hx_internal::g_logWriterLock);
  std::string fileName_ ZB_GUARDED_BY(hx_internal::g_logWriterLock);
  std::atomic<int32_t> level_;
  std::atomic<uint32_t> mask_{0};
};

// A writer that discards every line; its debug level is -1.
std::shared_ptr<CLogWriterInterface> CreateNullLogWriter();
// The writer g_ptrLogWriter starts with: lines that pass its debug level
// (initially -1: error lines only) go to standard error in the layout of
// CHxLogger.
std::shared_ptr<CLogWriterInterface> CreateStderrLogWriter();

// A shared pointer to a writer that many threads read and replace at once;
// the operations of std::atomic<std::shared_ptr>, behind a small lock.
// The first writer is made by `make_first` on the first access, not when the
// library loads: a process that never logs through it never makes it.
class HxLogWriterSlot {
 public:
  using Pointer = std::shared_ptr<CLogWriterInterface>;
  explicit HxLogWriterSlot(Pointer (*make_first)()) : make_first_(make_first) {}
  HxLogWriterSlot(const HxLogWriterSlot&) = delete;
  HxLogWriterSlot& operator=(const HxLogWriterSlot&) = delete;

  Pointer load() const;
  void store(Pointer writer);
  Pointer exchange(Pointer writer);
  // Replaces the writer with `desired` when it is `expected` (same object);
  // otherwise copies the present writer into `expected`. True when replaced.
  bool compare_exchange_strong(Pointer& expected, Pointer desired);

 private:
  // Makes the first writer, unless it was made: outside the lock (a writer's
  // making may take the logger's locks), the first one made kept.
  void MakeFirst() const ZB_EXCLUDES(hx_internal::g_logWriterLock);

  mutable std::atomic<bool> first_made_{false};
  mutable Pointer (*make_first_)() ZB_GUARDED_BY(hx_internal::g_logWriterLock);
  mutable Pointer writer_ ZB_GUARDED_BY(hx_internal::g_logWriterLock);
};

// The process-wide writer of the utility library's own lines (see above).
extern HxLogWriterSlot& g_ptrLogWriter;
