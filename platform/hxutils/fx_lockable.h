// FXLockableResource: the utility library's interface of a lock that may be
// held across a time-out, such as a named mutex shared by processes.
//
// A resource is taken with Lock (with a time-out, in whole seconds, or
// without limit) or TryLock and given back with Unlock. The taker records
// itself as the owner (SetLockOwner) and clears the record before it gives
// the lock back, so a diagnostic can tell which thread holds it. The record
// may be read from any thread; the locking itself is the implementation's.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/hxutils/hx_time.h"

class FXLockableResource {
 public:
  FXLockableResource() = default;
  virtual ~FXLockableResource();
  FXLockableResource(const FXLockableResource&) = delete;
  FXLockableResource& operator=(const FXLockableResource&) = delete;

  // Waits up to `timeout`; true when the caller now holds the resource.
  virtual bool Lock(const CTimeInterval& timeout) = 0;
  // The same without waiting.
  virtual bool TryLock() = 0;
  // Waits without limit.
  virtual void Lock() = 0;
  // Gives the resource back; true on success.
  virtual bool Unlock() = 0;
  // Lock with a time-out in whole seconds.
  virtual bool Lock(uint32_t seconds) = 0;

  // The id of the thread recorded as holder; 0 when none is recorded.
  uint32_t GetLockOwner() const { return owner_.load(std::memory_order_relaxed); }
  // The time the holder took the resource (clear when none is recorded).
  CTimeStamp GetLockTime() const;

 protected:
  // Records the calling thread, and the time, as the holder.
  void SetLockOwner();
  // Forgets the holder.
  void ClearLockOwner();

 private:
  std::atomic<uint32_t> owner_{0};
  std::atomic<int64_t> lockTime_{0};  // file time of SetLockOwner
};
