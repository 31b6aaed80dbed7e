// Threads with Windows handle semantics, over pthreads.
//
// StartThread runs a routine on a new thread and hands back a handle: an
// opaque value that stays valid until CloseThreadHandle, whether or not the
// thread still runs (closing a handle never stops the thread). While the
// thread runs its exit code reads STILL_ACTIVE (259); once the routine has
// returned it is the routine's result. Waits take milliseconds (kInfinite: no
// limit) on the monotonic clock. Thread ids are the kernel's ids (gettid), so
// they match what logs and /proc show.
//
// Handles are checked on every call: a closed or unknown handle fails with
// ERROR_INVALID_HANDLE instead of touching freed memory. Every function may be
// called from any thread; failures set the thread's last error.
//
// Linux cannot stop or freeze another thread at an arbitrary point, so:
// - TerminateThread cancels the thread at its next cancellation point (a wait,
//   a sleep, blocking I/O); its stack unwinds, so destructors run and scoped
//   locks are released. A routine that never reaches such a point runs on. A
//   catch (...) that swallows the unwind without rethrowing ends the process.
// - SuspendThread sends the thread a real-time signal (SuspendSignalNumber()) whose
//   handler parks it until ResumeThread; like Windows, it returns before the
//   thread has stopped. A thread that blocks that signal is not suspended.
#pragma once

#include <cstdint>

#include "platform/os/kernel_object.h"  // kInfinite, kWaitObject0, kWaitTimeout, kWaitFailed
#include "platform/os/winerror.h"

namespace zb::os {

// The signal that parks a suspended thread. Host programs leave it alone.
int SuspendSignalNumber();

using ThreadHandle = void*;
using ThreadRoutine = uint32_t (*)(void* arg);

// Starts `routine(arg)` on a new thread with the default stack size. On
// success `*handle` gets a new handle and `*thread_id` (may be null) the new
// thread's id, known before this returns. On failure returns the Windows
// error (also the last error; errno holds the pthread error), `*handle` is
// untouched and nothing runs.
[[nodiscard]] uint32_t StartThread(ThreadRoutine routine, void* arg, ThreadHandle* handle,
                                   uint32_t* thread_id);

// Closes one handle. False (ERROR_INVALID_HANDLE) for a handle that is not open.
bool CloseThreadHandle(ThreadHandle handle);

// A second, independent handle of the same thread (Windows' DuplicateHandle).
[[nodiscard]] uint32_t DuplicateThreadHandle(ThreadHandle handle, ThreadHandle* out);

// kWaitObject0 (0) when the thread has ended, kWaitTimeout (258) when it has
// not within `timeout_ms`, kWaitFailed (0xFFFFFFFF) for a bad handle.
uint32_t WaitForThread(ThreadHandle handle, uint32_t timeout_ms);

// STILL_ACTIVE while the thread runs, then its exit code. False for a bad
// handle or a null `code`; `*code` is then untouched.
bool GetThreadExitCode(ThreadHandle handle, uint32_t* code);

// The id of the handle's thread; 0 for a bad handle.
uint32_t GetThreadId(ThreadHandle handle);

// Asks the thread to end with `exit_code` (see the header comment). True when
// the request was made or the thread had already ended.
bool TerminateThread(ThreadHandle handle, uint32_t exit_code);

// Raise or lower the thread's suspend count; the thread is parked while the
// count is above 0. Both return the previous count, or UINT32_MAX on failure
// (a bad handle; a count already at 127 for SuspendThread).
uint32_t SuspendThread(ThreadHandle handle);
uint32_t ResumeThread(ThreadHandle handle);

// The calling thread's id.
uint32_t GetCurrentThreadId();

// Whether a TerminateThread may end the calling thread at its cancellation
// points (it may, by default); returns the previous setting. Code that holds
// a lock, or state that only its own end would put right, turns it off
// around that; a request made meanwhile acts at the first cancellation point
// after it is turned on again.
bool SetThreadTerminable(bool on);

// A wait a terminate may end on purpose inside a section that holds
// terminates off (TerminableWait): entering turns terminates on and notes
// the wait as chosen, leaving undoes both. InChosenWait says whether the
// calling thread is in one, for checks of where terminates can act.
void EnterChosenWait();
void LeaveChosenWait();
bool InChosenWait();

}  // namespace zb::os
