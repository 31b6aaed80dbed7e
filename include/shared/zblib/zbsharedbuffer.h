// Fixed-size blocks of memory shared between cooperating processes by name,
// with a named lock and a named signal, and static helpers for named
// semaphores and shared memory.
//
// For a block named N (the caller's name, any "Global\" prefix included):
//   N             the memory, mode 0666: every local user may map it
//   N.smlock      the lock (a robust mutex), mode 0666 like the block, so a
//                 peer that can open the block can also lock it
//   N.smevent     the signal (auto-reset event), mode 0666; or
//                 N.smevent.SessionID.<id>, or a name the caller gives
// Peers that use these names meet in one object; "Global\" names follow the
// platform's trust rule (made and trusted only when root or the service
// account owns them).
//
// A block is as large as its creator made it. Opening or creating it with a
// larger size maps nothing (error 87), so nobody reads or writes past the end
// of a block someone else made smaller.
//
// The buffer classes never throw and never log: each failure is a last error
// number and a line appended to the error text, which keeps its newest 64 KiB. A buffer object
// belongs to one thread at a time; a SyncBufferAccess is locked and unlocked on one thread.
//
// The handles of ZBSemaphorUtil and ZBSharedMemUtil are `zb::os::Handle*`
// passed as void*; the caller owns them and ends them with destroySemaphor or
// closeSharedMemory. Extra handles given to waitForEvent are the same kind.
#pragma once

#include <cstdint>
#include <string>

#include "platform/os/kernel_object.h"

struct SharedProcessBufferImpl;
struct SyncBufferAccess_pmpl;

class SharedProcessBuffer {
 public:
  // Creates (zero-filled, under the block's lock) or opens block `name` of
  // `size` bytes.
  SharedProcessBuffer(const char* name, int size, bool create);
  virtual ~SharedProcessBuffer();
  SharedProcessBuffer(const SharedProcessBuffer&) = delete;
  SharedProcessBuffer& operator=(const SharedProcessBuffer&) = delete;

  // The first byte of the block; null when it is not mapped, or when its
  // file was cut short under this process (the last error is then 6).
  char* GetBuffer();
  const std::string& GetErrStr() const;
  uint32_t GetLastErrNo() const;

 protected:
  const char* GetNameOfMyMapView() const;
  void SetLastErrNo(uint32_t number);
  void AppendErrStr(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void ReplaceErrStr(const char* text);

 private:
  friend class SyncBufferAccess;
  SharedProcessBufferImpl* impl_;
};

// A shared buffer meant to be guarded by a SyncBufferAccess.
class SharedProcessBufferSync : public SharedProcessBuffer {
 public:
  SharedProcessBufferSync(const char* name, int size, bool create)
      : SharedProcessBuffer(name, size, create) {}
};

class SharedProcessBufferWithSignal_Base : public SharedProcessBufferSync {
 public:
  ~SharedProcessBufferWithSignal_Base() override;
  virtual bool setEvent() = 0;
  virtual bool pulseEvent() = 0;
  virtual bool resetEvent() = 0;
  // Waits without limit for the signal, or with `extra` handles (at most 63)
  // for the signal and those: any one, or all with `waitAll`. True when the
  // signal (or all) ended the wait; otherwise GetLastErrNo tells what did
  // (1 + the index of an extra handle, 0x80 + index for an abandoned mutex).
  virtual bool waitForEvent(void** extra, uint32_t count, int waitAll) = 0;

 protected:
  SharedProcessBufferWithSignal_Base(const char* eventName, const char* name, int size,
                                     bool create);
  zb::os::Handle event_;
};

class SharedProcessBufferWithSignal : public SharedProcessBufferWithSignal_Base {
 public:
  // The signal is N.smevent.
  SharedProcessBufferWithSignal(const char* name, int size, bool create);
  // The signal is N.smevent.SessionID.<sessionId>.
  SharedProcessBufferWithSignal(uint32_t sessionId, const char* name, int size, bool create);
  // The signal is `eventName`.
  SharedProcessBufferWithSignal(const char* eventName, const char* name, int size, bool create);
  ~SharedProcessBufferWithSignal() override;

  bool setEvent() override;
  // Sets the signal and clears it at once: a waiter may miss it (PulseEvent
  // is no more reliable on Windows). Prefer setEvent.
  bool pulseEvent() override;
  bool resetEvent() override;
  bool waitForEvent(void** extra, uint32_t count, int waitAll) override;
};

// A scoped hold of the block's lock (N.smlock). A lock whose holder died is
// taken over: Lock then records 0x80 and the lock is held.
class SyncBufferAccess {
 public:
  SyncBufferAccess(SharedProcessBuffer& buffer, bool lockNow);
  ~SyncBufferAccess();
  SyncBufferAccess(const SyncBufferAccess&) = delete;
  SyncBufferAccess& operator=(const SyncBufferAccess&) = delete;

  void Lock();
  void Unlock();
  bool IsLock() const;
  char* GetBuffer();
  // The last wait result or release error.
  uint32_t GetLastErrNo() const;

 private:
  SharedProcessBuffer& buffer_;
  SyncBufferAccess_pmpl* pmpl_;
};

// Semaphores start with count 0. Error outs get Windows error numbers.
class ZBSemaphorUtil {
 public:
  static bool createSemaphor(void*& handle, uint32_t& error, int32_t maximum);
  // Named: open to every local user; an existing semaphore is opened and
  // `alreadyExists` set.
  static bool createSemaphor(void*& handle, const char* name, bool& alreadyExists, uint32_t& error,
                             int32_t maximum);
  static bool openSemaphor(void*& handle, const char* name, uint32_t& error);
  // Releases one unit; `error` gets the release's result (1 or 0), so a
  // semaphore at its maximum gives false and 0.
  static bool releaseResource(void* handle, uint32_t& error);
  static bool releaseResource(const char* name, uint32_t& error);
  // Takes one unit within `milliseconds`; `error` gets the wait's result.
  static bool waitForResource(void* handle, uint32_t milliseconds, bool& timedOut, uint32_t& error);
  static bool waitForResource(const char* name, uint32_t milliseconds, bool& timedOut,
                              uint32_t& error);
  static void destroySemaphor(void* handle);
};

// A writable view is the block's memory itself; it lives as long as its
// mapping. A read-only view is the block's pages mapped again without write
// access: a write through it kills the writer (SIGSEGV) instead of changing
// what others read. It lives until deleteSharedMemory or closeSharedMemory
// ends it. A size of 0 views the whole block.
class ZBSharedMemUtil {
 public:
  // A new block; null (and the mapping null, error 183) when the name exists.
  static void* createSharedMemory(const char* name, void*& mapping, int size, uint32_t& error);
  // A new read-only view of the mapping's block.
  static void* getSharedMemory(void*& mapping, int size, uint32_t& error);
  // Creates or opens the block; a size of 0 only opens one that exists.
  static void* getSharedMemoryByName(void*& mapping, const char* name, int size, uint32_t& error,
                                     bool readOnly);
  static bool closeSharedMemory(void*& mapping, void* view, uint32_t& error);
  static bool deleteSharedMemory(void* view, uint32_t& error);
};
