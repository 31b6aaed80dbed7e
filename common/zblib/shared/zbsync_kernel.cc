// The classes over kernel objects: event, semaphore, shared lock, named mutex.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "common/zblib/shared/named_object_log.h"
#include "common/zblib/shared/zbsync_internal.h"
#include "platform/os/error.h"
#include "shared/zblib/zbsync.h"

namespace {

// Default security of a named object: the creator's user and group only.
constexpr uint32_t kDefaultMode = zb::os::kDefaultObjectMode;

// Creates (or opens) a named object with the library's access list, falling
// back to default security when the list cannot be built or the creation with
// it fails. `create` is called with the mode; returns the last error number.
template <typename Create>
uint32_t CreateWithLibraryAccess(const char* name, Create create) {
  ZbSecurityDescriptor descriptor;
  if (name != nullptr && *name != '\0' && buildSystemAdminsUsersDacl(&descriptor)) {
    if (create(descriptor.mode) == 0) return 0;
  }
  const uint32_t error = create(kDefaultMode);
  if (error != 0) LogRefusedNamedObject("ZbSync", name);
  return error;
}

}  // namespace

// --- Security descriptor ------------------------------------------------------

bool buildSystemAdminsUsersDacl(ZbSecurityDescriptor* descriptor, char* errorText,
                                size_t errorTextSize) {
  if (descriptor == nullptr) {
    if (errorText != nullptr && errorTextSize > 0) {
      const std::string text = zb::os::Win32ErrorText(ERROR_INVALID_PARAMETER);
      const size_t length = std::min(text.size(), errorTextSize - 1);
      std::memcpy(errorText, text.data(), length);
      errorText[length] = '\0';
    }
    return false;
  }
  // LocalSystem, the Administrators and Authenticated Users all get read and
  // write: every logged-on user.
  descriptor->daclPresent = true;
  descriptor->mode = 0666;
  return true;
}

// --- ZbEvent ------------------------------------------------------------------

ZbEvent::ZbEvent(bool manualReset) {
  bool existed = false;
  const uint32_t error =
      zb::os::CreateEventObject(nullptr, manualReset, false, kDefaultMode, &handle_, &existed);
  if (error != 0) ZBSYNC_THROW_SYSTEM("ZbEvent", error);
}

ZbEvent::~ZbEvent() = default;

void ZbEvent::set() {
  const uint32_t error = zb::os::SetEventObject(handle_);
  if (error != 0) ZBSYNC_THROW_SYSTEM("ZbEvent::set", error);
}

void ZbEvent::reset() {
  const uint32_t error = zb::os::ResetEventObject(handle_);
  if (error != 0) ZBSYNC_THROW_SYSTEM("ZbEvent::reset", error);
}

void ZbEvent::wait() { (void)zb::os::WaitForObject(handle_, zb::os::kInfinite); }

bool ZbEvent::wait(uint32_t milliseconds) {
  return zb::os::WaitForObject(handle_, milliseconds) == zb::os::kWaitObject0;
}

// --- ZbSemaphore --------------------------------------------------------------

ZbSemaphore::ZbSemaphore(int32_t initial) {
  if (initial < 0) ZBSYNC_THROW("ZbSemaphore", "Init value may not be negative.");
  bool existed = false;
  const uint32_t error = zb::os::CreateSemaphoreObject(nullptr, initial, kDefaultMaximum,
                                                       kDefaultMode, &handle_, &existed);
  if (error != 0) ZBSYNC_THROW_SYSTEM("ZbSemaphore", error);
}

ZbSemaphore::ZbSemaphore(int32_t initial, int32_t maximum, const char* name) {
  if (initial < 0) ZBSYNC_THROW("ZbSemaphore", "Init value may not be negative.");
  if (maximum < 0) ZBSYNC_THROW("ZbSemaphore", "Max value may not be negative.");
  const uint32_t error = CreateWithLibraryAccess(name, [&](uint32_t mode) {
    bool existed = false;
    return zb::os::CreateSemaphoreObject(name, initial, maximum, mode, &handle_, &existed);
  });
  if (error != 0) ZBSYNC_THROW_SYSTEM("ZbSemaphore", error);
}

ZbSemaphore::~ZbSemaphore() = default;

void ZbSemaphore::release(int32_t count) {
  if (count <= 0) ZBSYNC_THROW("ZbSemaphore::release", "Increment must be positive.");
  int32_t previous = 0;
  const uint32_t error = zb::os::ReleaseSemaphoreObject(handle_, count, &previous);
  if (error != 0) ZBSYNC_THROW_SYSTEM("ZbSemaphore::release", error);
}

void ZbSemaphore::wait() { (void)zb::os::WaitForObject(handle_, zb::os::kInfinite); }

bool ZbSemaphore::wait(uint32_t milliseconds) {
  return zb::os::WaitForObject(handle_, milliseconds) == zb::os::kWaitObject0;
}

// --- ZbSharedLock -------------------------------------------------------------

ZbSharedLock::ZbSharedLock(int32_t slots, const char* name)
    : slots_(slots),
      name_(name != nullptr ? name : ""),
      free_(slots),
      semaphore_(slots, slots, name) {
  if (name_.empty()) return;
  // Exclusive acquirers of every process that uses the name meet here.
  const std::string mutexName = name_ + "#exclusive";
  const uint32_t error = CreateWithLibraryAccess(mutexName.c_str(), [&](uint32_t mode) {
    bool existed = false;
    return zb::os::CreateMutexObject(mutexName.c_str(), false, mode, &exclusiveMutex_, &existed);
  });
  if (error != 0) ZBSYNC_THROW_SYSTEM("ZbSharedLock", error);
}

ZbSharedLock::~ZbSharedLock() = default;

bool ZbSharedLock::getSharedLock(uint32_t milliseconds) {
  ZbCriticalSectionLock entry(&entryLock_);
  if (!semaphore_.wait(milliseconds)) return false;
  free_.fetch_sub(1);
  return true;
}

namespace {

// The slots (and the cross-process mutex) an exclusive acquirer holds so far.
// Given back unless kept: after a failed wait, and when a terminate unwinds
// the waiting thread, so the slots stay whole.
class PartialExclusive {
 public:
  PartialExclusive(std::atomic<int32_t>* free, const zb::os::Handle& semaphore,
                   const zb::os::Handle* mutex)
      : free_(free), semaphore_(semaphore), mutex_(mutex) {}
  ~PartialExclusive() {
    if (kept_) return;
    free_->fetch_add(taken_);
    if (taken_ > 0) (void)zb::os::ReleaseSemaphoreObject(semaphore_, taken_, nullptr);
    if (mutex_ != nullptr) (void)zb::os::ReleaseMutexObject(*mutex_);
  }
  PartialExclusive(const PartialExclusive&) = delete;
  PartialExclusive& operator=(const PartialExclusive&) = delete;
  void tookOne() {
    free_->fetch_sub(1);
    ++taken_;
  }
  void keep() { kept_ = true; }

 private:
  std::atomic<int32_t>* free_;
  const zb::os::Handle& semaphore_;
  const zb::os::Handle* mutex_;
  int32_t taken_ = 0;
  bool kept_ = false;
};

}  // namespace

bool ZbSharedLock::getExclusiveLock() {
  ZbCriticalSectionLock entry(&entryLock_);
  // Another process's exclusive acquirer may be collecting slots: wait until
  // it has them all, or the two would each hold part and wait for ever.
  const bool named = exclusiveMutex_.valid();
  if (named) {
    const uint32_t result = zb::os::WaitForObject(exclusiveMutex_, zb::os::kInfinite);
    if (result != zb::os::kWaitObject0 && result != zb::os::kWaitAbandoned0) {
      ZBSYNC_THROW_SYSTEM("ZbSharedLock::getExclusiveLock", zb::os::GetLastError());
    }
  }
  {
    PartialExclusive held(&free_, semaphore_.getHandle(), named ? &exclusiveMutex_ : nullptr);
    for (int32_t taken = 0; taken < slots_; ++taken) {
      if (zb::os::WaitForObject(semaphore_.getHandle(), zb::os::kInfinite) !=
          zb::os::kWaitObject0) {
        ZBSYNC_THROW_SYSTEM("ZbSharedLock::getExclusiveLock", zb::os::GetLastError());
      }
      held.tookOne();
    }
    held.keep();
  }
  free_.fetch_sub(1);  // reads -1: held exclusive
  if (named) (void)zb::os::ReleaseMutexObject(exclusiveMutex_);
  return true;
}

void ZbSharedLock::release() {
  int32_t expected = -1;
  if (free_.compare_exchange_strong(expected, slots_)) {
    semaphore_.release(slots_);
    return;
  }
  // One shared slot; a process that holds nothing gives nothing back (which
  // would push the semaphore past its maximum and the count past n).
  int32_t current = expected;
  do {
    if (current >= slots_) return;
  } while (!free_.compare_exchange_weak(current, current + 1));
  semaphore_.release(1);
}

// --- ZbSharedLockHelper -------------------------------------------------------

ZbSharedLockHelper::ZbSharedLockHelper(ZbSharedLock* lock, bool exclusive) {
  take(lock, exclusive);
}

ZbSharedLockHelper::~ZbSharedLockHelper() { forceUnlock(); }

void ZbSharedLockHelper::forceUnlock() {
  ZbSharedLock* lock = lock_;
  lock_ = nullptr;
  if (lock != nullptr) lock->release();
}

void ZbSharedLockHelper::reset(ZbSharedLock* lock, bool exclusive) {
  forceUnlock();
  take(lock, exclusive);
}

void ZbSharedLockHelper::take(ZbSharedLock* lock, bool exclusive) {
  if (lock == nullptr) return;
  if (exclusive) {
    lock->getExclusiveLock();
  } else if (!lock->getSharedLock(zb::os::kInfinite)) {
    return;  // a failed wait holds nothing
  }
  lock_ = lock;
}

// --- FXNamedMutex -------------------------------------------------------------

FXNamedMutex::FXNamedMutex(const std::string& name) {
  bool existed = false;
  // A failure leaves no handle; every later wait then fails at once.
  if (zb::os::CreateMutexObject(name.c_str(), false, kDefaultMode, &handle_, &existed) != 0) {
    LogRefusedNamedObject("FXNamedMutex::FXNamedMutex", name.c_str());
  }
}

FXNamedMutex::~FXNamedMutex() = default;

bool FXNamedMutex::acquire(uint32_t milliseconds) {
  if (!handle_.valid()) return false;
  const uint32_t result = zb::os::WaitForObject(handle_, milliseconds);
  // An abandoned mutex is ours all the same.
  if (result != zb::os::kWaitObject0 && result != zb::os::kWaitAbandoned0) return false;
  SetLockOwner();
  return true;
}

bool FXNamedMutex::Lock(const CTimeInterval& timeout) {
  // A finite interval stays finite: the largest wait is one below kInfinite.
  const int64_t ms = std::clamp<int64_t>(timeout.AsMilliseconds(), 0, zb::os::kInfinite - 1);
  return acquire(static_cast<uint32_t>(ms));
}

bool FXNamedMutex::TryLock() { return acquire(0); }

void FXNamedMutex::Lock() {
  if (!acquire(zb::os::kInfinite)) {
    ZbException::logMessage("FXNamedMutex::Lock(): the wait for the mutex failed (error %u)",
                            handle_.valid() ? zb::os::GetLastError() : ERROR_INVALID_HANDLE);
  }
}

bool FXNamedMutex::Unlock() {
  ClearLockOwner();
  return handle_.valid() && zb::os::ReleaseMutexObject(handle_) == 0;
}

bool FXNamedMutex::Lock(uint32_t seconds) {
  return Lock(CTimeInterval::FromSeconds(static_cast<int64_t>(seconds)));
}

// --- FXLockGuard --------------------------------------------------------------

void FXLockGuard::lock() {
  if (resource_ == nullptr || held_) return;
  resource_->Lock();
  held_ = true;
}

bool FXLockGuard::lock(const CTimeInterval& timeout) {
  if (resource_ != nullptr && !held_) held_ = resource_->Lock(timeout);
  return held_;
}

void FXLockGuard::unlock() {
  if (resource_ == nullptr || !held_) return;
  resource_->Unlock();
  held_ = false;
}
