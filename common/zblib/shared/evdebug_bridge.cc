// The bridge of the utility library's lines, the streaming hook and the
// logging-service clean-up.

#include "shared/zblib/evdebug_writer.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "common/zblib/shared/evdebug_internal.h"
#include "platform/hxutils/hx_library.h"
#include "platform/hxutils/hx_logger.h"
#include "platform/os/fork.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbpi_base.h"
#include "shared/zblib/zbplatforminfo.h"
#include "shared/zblib/zbsync.h"

// --- The bridge -----------------------------------------------------------------------

CEvDebugWrapper::CEvDebugWrapper(std::shared_ptr<EvDebug> handle) : handle_(std::move(handle)) {}

CEvDebugWrapper::~CEvDebugWrapper() = default;

void CEvDebugWrapper::Log(int32_t level, const char* function, uint32_t line, int64_t jobId,
                          const char* prefix, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogV(level, function, line, jobId, prefix, format, args);
  va_end(args);
}

void CEvDebugWrapper::LogV(int32_t level, const char* function, uint32_t line, int64_t jobId,
                           const char* prefix, const char* format, va_list args) {
  if (handle_) {
    handle_->handleMsgEventDebug_NEW(level, function, line, -1, jobId, prefix, format, args);
  }
}

void CEvDebugWrapper::RefreshAllParams() {
  if (handle_) handle_->refreshAllParams();
}

int32_t CEvDebugWrapper::GetDebugLevel() { return handle_ ? handle_->getDebugLevel() : 0; }

void CEvDebugWrapper::SetDebugLevel(int32_t level) {
  if (handle_) handle_->setDebugLevel(level);
}

std::shared_ptr<CLogWriterInterfaceThreadWrapper> CEvDebugWrapper::GetThreadWrapper() {
  return std::make_shared<CEvDebugThreadInstanceWrapper>(handle_);
}

CEvDebugThreadInstanceWrapper::CEvDebugThreadInstanceWrapper(std::shared_ptr<EvDebug> handle)
    : handle_(std::move(handle)) {
  if (handle_ && handle_->GetFileInstance() != nullptr) {
    scope_ = std::make_shared<ThLvlEvDebugFileInstance>(handle_->GetFileInstance());
  }
}

// The scope ends first: it pops this thread's stack.
CEvDebugThreadInstanceWrapper::~CEvDebugThreadInstanceWrapper() { scope_.reset(); }

namespace {

// Whether the bridge went in; set under the logger-list lock.
std::atomic<bool> g_bridgeInstalled{false};

}  // namespace

void EvDebug::ConfigureHxUtils() {
  if (g_bridgeInstalled.exchange(true)) return;
  auto handle = std::make_shared<EvDebug>(nullptr);
  g_ptrLogWriter.store(std::make_shared<CEvDebugWrapper>(std::move(handle)));
}

// --- The streaming hook ---------------------------------------------------------------

namespace {

using StreamEntry = void (*)(const char* application, const char* text);

constexpr int32_t kStreamNotAttempted = 0;
constexpr int32_t kStreamUnderWay = -1;
constexpr int32_t kStreamDone = 1;

std::atomic<int32_t> g_streamState{kStreamNotAttempted};
std::atomic<StreamEntry> g_streamEntry{nullptr};
thread_local int32_t t_suspendStreaming = 0;

// Held only inside a fork step (bindScaleStreaming), so a fork finds it free.
// Constant-initialised and never destroyed: lines may be written by
// destructors at exit.
constinit ZbCriticalSection g_streamLock;
ZbCriticalSection& StreamLock() { return g_streamLock; }

// Loads <home>/libZbScale.so and keeps its entry; the library stays loaded.
void LoadStreamingLibrary() {
  ZBPI_Base base;
  const char* home = base.getHomeDirectory();
  if (home == nullptr || *home == '\0') return;
  CHxLibrary library(false);
  const std::string file = CHxLibrary::GetLibraryNameForName("ZbScale");
  if (library.Load(std::string(home) + "/" + file, false).IsError()) return;
  void* address = nullptr;
  if (library.GetAddress("zbScaleLog", &address).IsError() || address == nullptr) return;
  g_streamEntry.store(reinterpret_cast<StreamEntry>(address), std::memory_order_release);
  CHxLogger::SetLogMessageHook(&streamLogMessageHook);
}

}  // namespace

void bindScaleStreaming(bool forced) {
  if (!forced && g_streamState.load(std::memory_order_acquire) == kStreamDone) return;
  // The lock is held over a module's load, so only inside a fork step: a
  // fork finds it free (the step ends first and none begins during it).
  const zb::os::ForkStep step;
  if (!step.ok()) return;
  ZbCriticalSectionLock guard(&StreamLock());
  // A line written on this thread during the attempt gets here again (the
  // lock admits its own thread) and leaves.
  if (!forced && g_streamState.load(std::memory_order_acquire) != kStreamNotAttempted) return;
  g_streamState.store(kStreamUnderWay, std::memory_order_release);
  ZBPlatformInfo store;
  if (forced || !store.getComputeID().empty()) LoadStreamingLibrary();
  g_streamState.store(kStreamDone, std::memory_order_release);
}

void EvDebug::forceZbScaleStreaming() { bindScaleStreaming(true); }

bool streamLogMessageHook(CHxLogger* logger, int /*level*/, const char* text) {
  const StreamEntry entry = g_streamEntry.load(std::memory_order_acquire);
  if (entry == nullptr || t_suspendStreaming != 0) return false;
  // Lines the entry itself writes on this thread are not streamed again.
  ++t_suspendStreaming;
  entry(logger != nullptr ? logger->GetAppName().c_str() : "", text);
  --t_suspendStreaming;
  return false;
}

EvDebugZbScaleSuspendStreaming::EvDebugZbScaleSuspendStreaming() { ++t_suspendStreaming; }

EvDebugZbScaleSuspendStreaming::~EvDebugZbScaleSuspendStreaming() { --t_suspendStreaming; }

// --- The logging-service clean-up -----------------------------------------------------

namespace {

using ServiceCleanup = bool (*)();
std::atomic<ServiceCleanup> g_serviceCleanup{nullptr};

}  // namespace

void EvDebug::cleanupAsyncLoggingInProcess() {
  static const char kFunction[] = "cleanupThreadPoolForProcess";
  ServiceCleanup cleanup = g_serviceCleanup.load(std::memory_order_acquire);
  if (cleanup == nullptr) {
    static const char kLibrary[] = "libzbloggingservice";
    CHxLibrary library(false);
    const CHxError loaded = library.Load(kLibrary, true);
    if (loaded.IsError()) {
      EvDebug().Debug(kFunction, "EvDebug::cleanupThreadPool: Failed load library %s :%s\n",
                      kLibrary, loaded.AsString().c_str());
      return;
    }
    void* address = nullptr;
    const CHxError found = library.GetAddress(kFunction, &address);
    if (found.IsError() || address == nullptr) {
      EvDebug().Debug(kFunction, "EvDebug::cleanupThreadPool: Error is %s\n",
                      found.IsError() ? found.AsString().c_str() : "null entry");
      return;
    }
    cleanup = reinterpret_cast<ServiceCleanup>(address);
    g_serviceCleanup.store(cleanup, std::memory_order_release);
  }
  if (cleanup()) {
    EvDebug().Debug(kFunction, "EvDebug::cleanupThreadPool: Threadpool successfully cleaned\n");
  } else {
    EvDebug().Debug(kFunction, "EvDebug::cleanupThreadPool: Faled to cleanyp thread pool\n");
  }
}

// --- Unload -----------------------------------------------------------------------------

void evdebug_internal::HandBackLogWriter() {
  // The utility library stays loaded after us: nothing of ours may be left
  // where it calls.
  std::shared_ptr<CLogWriterInterface> current = g_ptrLogWriter.load();
  if (dynamic_cast<CEvDebugWrapper*>(current.get()) != nullptr) {
    g_ptrLogWriter.compare_exchange_strong(current, CreateNullLogWriter());
  }
  if (g_streamEntry.load(std::memory_order_acquire) != nullptr) {
    CHxLogger::SetLogMessageHook(nullptr);
  }
}
