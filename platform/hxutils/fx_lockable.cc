/*
 * Keeps the holder's thread id and lock time in two separate relaxed atomics, so a reader racing
 * with a change may see one field updated before the other.
 */
#include "platform/hxutils/fx_lockable.h"

#include "platform/os/thread.h"

FXLockableResource::~FXLockableResource() = default;

CTimeStamp FXLockableResource::GetLockTime() const {
  return CTimeStamp::FromFileTime(lockTime_.load(std::memory_order_relaxed));
}

void FXLockableResource::SetLockOwner() {
  lockTime_.store(CTimeStamp::Now().AsFileTime(), std::memory_order_relaxed);
  owner_.store(zb::os::GetCurrentThreadId(), std::memory_order_relaxed);
}

void FXLockableResource::ClearLockOwner() {
  owner_.store(0, std::memory_order_relaxed);
  lockTime_.store(0, std::memory_order_relaxed);
}
