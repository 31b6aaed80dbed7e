// Threads of the library and of its host programs.
//
// ZbThread is the handle of one thread. Every thread it starts runs, after
// its routine returns, the process-wide exit callbacks in the order they were
// registered (oldest first), holding the callback list's lock while they run;
// components register their per-thread clean-up there. A thread that is
// terminated does not run them.
//
// ZBThread is a thin polymorphic thread object for host programs: a ZbThread
// on the heap plus joining with an exit-status flag and the text of the last
// system error. Its threads always exit with code 0.
//
// Neither class is thread-safe: one owner thread uses each object. The
// callback list is safe to use from any thread. A callback may register
// further callbacks while it runs, but must not remove any. Copies of either
// class share the thread: each copy holds a handle of its own.
//
// Thread ids are the kernel's ids. See platform/os/thread.h for what
// terminating and suspending mean on Linux.
#pragma once

#include <cstdint>
#include <string>

// A thread routine: takes its argument, returns the thread's exit code.
using ZbThreadRoutine = uint32_t (*)(void* arg);
// An exit callback.
using ZbAtExitCallback = void (*)(void* arg);

class ZbThread {
 public:
  // Holds `handle` (null: none); the thread id stays 0.
  explicit ZbThread(void* handle = nullptr);
  // Closes the held handle; the thread runs on.
  ~ZbThread();
  // The copy holds a second handle of the same thread.
  ZbThread(const ZbThread& other);
  ZbThread& operator=(const ZbThread& other);

  // Starts `routine(arg)` on a new thread. Null, starting nothing, when a
  // handle is held already or the start fails (the system's error is then the
  // last error, and errno tells why).
  void* createThread(ZbThreadRoutine routine, void* arg);

  // Waits without limit, closes and forgets the handle; whether the wait
  // succeeded. False when no handle is held.
  bool joinThread();
  // Whether the thread ended within `milliseconds`; the handle is kept.
  bool joinThread(uint32_t milliseconds);

  bool resumeThread();
  bool suspendThread();
  // Terminates the thread with exit code 0, closes and forgets the handle.
  bool terminateThread();
  // Closes and forgets the handle; the thread runs on, detached. Always true.
  bool endThread();

  // The thread's exit code (STILL_ACTIVE, 259, while it runs).
  bool GetThreadExitCode(uint32_t* exitCode);

  // Takes `handle` as the held one; a handle held before is not closed.
  void handleThread(void* handle);
  bool threadInProgress() const { return handle_ != nullptr; }
  uint32_t getThreadID() const { return threadId_; }
  static uint32_t getCurrentThreadID();
  // Does nothing.
  void exitThread() {}

  // Appends the pair to the exit-callback list unless it is there already;
  // a null function is ignored.
  static void addAtExitCB(ZbAtExitCallback fn, void* arg);
  // Removes the equal pair, if present; a null function is ignored.
  static void delAtExitCB(ZbAtExitCallback fn, void* arg);

 private:
  static uint32_t threadTrampoline(void* record);

  void* handle_;
  uint32_t threadId_;
};

class ZBThread {
 public:
  ZBThread();
  // Deletes the held ZbThread, which closes its handle.
  virtual ~ZBThread();
  // The copy holds a ZbThread of its own on the same thread.
  ZBThread(const ZBThread& other);
  ZBThread& operator=(const ZBThread& other);

  // Starts `routine(arg)`; false when a thread is in progress or the start
  // fails. The middle integer of the second form has no effect.
  bool createThread(ZbThreadRoutine routine, void* arg);
  bool createThread(ZbThreadRoutine routine, int unused, void* arg);

  // False when there is no thread or it does not end within `milliseconds`
  // (`exitedWithZero` untouched); otherwise stores whether the exit code is 0
  // when `exitedWithZero` is given, and returns true. The handle is kept.
  bool joinThread(uint32_t milliseconds, bool* exitedWithZero = nullptr);

  bool resumeThread();
  bool suspendThread();
  bool terminateThread();
  // The held thread's endThread; false when there is none.
  bool detachThread();

  // The text of the calling thread's last system error: empty when there is
  // none, "ERROR:<number>" when the system has no text for it.
  static std::string getLastError();

  uint32_t getThreadID() const;
  ZbThread* getThreadObject() const { return thread_; }
  bool threadInProgress() const { return thread_ != nullptr && thread_->threadInProgress(); }
  static uint32_t getCurrentThreadID();

 private:
  static uint32_t threadStartThunk(void* record);

  ZbThread* thread_;
};
