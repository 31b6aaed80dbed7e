/*
 * Provides the null and standard error log writers and the slot through which threads share and
 * replace the current one. A line given to Log passes to the virtual LogV, where the base drops it
 * and the stderr writer hands it to its own CHxLogger. The slot gives out shared pointer copies,
 * so a writer stays alive for its caller after another thread replaces it. Names and slot contents
 * share g_logWriterLock, and HoldWritersAcrossFork must run before that lock is taken.
 */
#include "platform/hxutils/hx_logwriter.h"

#include "platform/hxutils/hx_logger.h"
#include "platform/os/fork.h"

zb::os::Mutex hx_internal::g_logWriterLock;

namespace {
// Called before each take (the first registers that).
void HoldWritersAcrossFork() {
  zb::os::HoldAcrossFork<&hx_internal::g_logWriterLock, zb::os::kForkOrderComponentLeaf>();
}
}  // namespace

using hx_internal::g_logWriterLock;

CLogWriterInterfaceThreadWrapper::~CLogWriterInterfaceThreadWrapper() = default;
CLogWriterInterface::~CLogWriterInterface() = default;
CLogWriterWrapperBase::~CLogWriterWrapperBase() = default;

CHxError CLogWriterWrapperBase::Initialize() { return CHxError::Success(); }

void CLogWriterWrapperBase::SetLogAppName(const std::string& name) {
  HoldWritersAcrossFork();
  zb::os::MutexHold hold(&g_logWriterLock);
  appName_ = name;
}

void CLogWriterWrapperBase::SetLogFileName(const std::string& name) {
  HoldWritersAcrossFork();
  zb::os::MutexHold hold(&g_logWriterLock);
  fileName_ = name;
}

std::string CLogWriterWrapperBase::GetLogAppName() const {
  HoldWritersAcrossFork();
  zb::os::MutexHold hold(&g_logWriterLock);
  return appName_;
}

std::string CLogWriterWrapperBase::GetLogFileName() const {
  HoldWritersAcrossFork();
  zb::os::MutexHold hold(&g_logWriterLock);
  return fileName_;
}

void CLogWriterWrapperBase::Log(int32_t level, const char* function, uint32_t line, int64_t jobId,
                                const char* prefix, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // LogV is virtual, so a writer that overrides it alone also receives the lines given to Log. No
  // level is tested on the way.
  LogV(level, function, line, jobId, prefix, format, args);
  va_end(args);
}

void CLogWriterWrapperBase::LogV(int32_t, const char*, uint32_t, int64_t, const char*, const char*,
                                 va_list) {}

void CLogWriterWrapperBase::RefreshAllParams() {}

int32_t CLogWriterWrapperBase::GetDebugLevel() { return level_.load(); }
void CLogWriterWrapperBase::SetDebugLevel(int32_t level) { level_.store(level); }
uint32_t CLogWriterWrapperBase::GetDebugMask() { return mask_.load(); }
void CLogWriterWrapperBase::SetDebugMask(uint32_t mask) { mask_.store(mask); }

std::shared_ptr<CLogWriterInterfaceThreadWrapper> CLogWriterWrapperBase::GetThreadWrapper() {
  return std::make_shared<CLogWriterInterfaceThreadWrapper>();
}

namespace {

class NullLogWriter final : public CLogWriterWrapperBase {
 public:
  // With level -1 a caller's test for GetDebugLevel() >= 0 fails and it skips the call; a line
  // logged anyway ends in the base's empty LogV.
  NullLogWriter() : CLogWriterWrapperBase(-1) {}
};

// Writes through a CHxLogger that sends its lines to standard error; the
// logger filters by the writer's level.
class StderrLogWriter final : public CLogWriterWrapperBase {
 public:
  StderrLogWriter() : CLogWriterWrapperBase(-1) {
    logger_.SetLogToStderr(true);
    // The logger keeps a level of its own, which starts at 1; without this call it would disagree
    // with the -1 given to the base.
    logger_.SetDebugLevel(-1);
  }

  void LogV(int32_t level, const char* function, uint32_t line, int64_t jobId, const char* prefix,
            const char* format, va_list args) override {
    logger_.LogMessageV(level, 0, function, line, jobId, prefix, format, args);
  }

  void SetDebugLevel(int32_t level) override {
    // Both copies must change together: GetDebugLevel answers from the base's, while the logger
    // filters by its own.
    CLogWriterWrapperBase::SetDebugLevel(level);
    logger_.SetDebugLevel(level);
  }

 private:
  CHxLogger logger_;
};

}  // namespace

std::shared_ptr<CLogWriterInterface> CreateNullLogWriter() {
  return std::make_shared<NullLogWriter>();
}

std::shared_ptr<CLogWriterInterface> CreateStderrLogWriter() {
  return std::make_shared<StderrLogWriter>();
}

void HxLogWriterSlot::MakeFirst() const {
  if (first_made_.load(std::memory_order_acquire)) return;
  Pointer (*make)() = nullptr;
  {
    HoldWritersAcrossFork();
    zb::os::MutexHold hold(&g_logWriterLock);
    make = make_first_;
  }
  // Two threads may both get here and make a writer. `make` must not use this slot: make_first_ is
  // still set, so it would come back here without end.
  Pointer made = make != nullptr ? make() : nullptr;
  HoldWritersAcrossFork();
  zb::os::MutexHold hold(&g_logWriterLock);
  // Tested again because another thread may have finished meanwhile and even stored a writer of
  // its own: make_first_ is then null, and that writer must stay.
  if (make_first_ != nullptr) {
    writer_.swap(made);
    make_first_ = nullptr;
  }
  first_made_.store(true, std::memory_order_release);
}  // a writer made by a thread that came second drops here, after the unlock

HxLogWriterSlot::Pointer HxLogWriterSlot::load() const {
  MakeFirst();
  HoldWritersAcrossFork();
  zb::os::MutexHold hold(&g_logWriterLock);
  return writer_;
}

void HxLogWriterSlot::store(Pointer writer) {
  // The old writer is released outside the lock: its destructor may log.
  exchange(std::move(writer));
}

HxLogWriterSlot::Pointer HxLogWriterSlot::exchange(Pointer writer) {
  // Needed even though the first writer is replaced at once: were make_first_ left set, the next
  // load would put the first writer over the one stored here.
  MakeFirst();
  HoldWritersAcrossFork();
  zb::os::MutexHold hold(&g_logWriterLock);
  writer_.swap(writer);
  return writer;
}

bool HxLogWriterSlot::compare_exchange_strong(Pointer& expected, Pointer desired) {
  MakeFirst();
  Pointer current;
  {
    HoldWritersAcrossFork();
    zb::os::MutexHold hold(&g_logWriterLock);
    // Compares object addresses, so two null pointers match as well.
    if (writer_ == expected) {
      writer_.swap(desired);
      return true;  // `desired` now holds the old writer and drops it unlocked
    }
    current = writer_;
  }
  expected = std::move(current);  // the caller's old copy drops unlocked
  return false;
}

// Never destroyed: threads and other libraries' destructors may still write
// while the process ends.
HxLogWriterSlot& g_ptrLogWriter = *new HxLogWriterSlot(&CreateStderrLogWriter);
