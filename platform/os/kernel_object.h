// Kernel objects with Windows semantics: mutex, event, semaphore, shared memory.
//
// A named object is a shared-memory segment (shm_open) under the namespace
// $SOLMIRA_OBJECTS (default "solmira"), so processes that use one name meet in
// one object and two namespaces never do. "Global\" and "Local\" prefixes name
// the same machine-wide object. An unnamed object (null or empty name) lives in
// private memory and works the same way. Mutexes are recursive and robust: when
// the owning thread has ended, the next waiter gets WAIT_ABANDONED and owns
// the mutex. The
// last closer removes a segment; a segment whose openers all died is taken over
// by the next creator. File modes (e.g. 0600, 0660, 0666) stand in for access
// lists.
//
// Every call returns a Windows error number (0 = success) unless said
// otherwise, and sets the thread's last error (platform/os/error.h). Waits
// take milliseconds (kInfinite = no limit) on the monotonic clock. Handles are
// move-only owners; a Handle may be used from any thread.
//
// Names: mutexes, events, semaphores and shared memory share one namespace, so
// opening or creating a name that holds another kind is ERROR_INVALID_HANDLE.
// Names are case-sensitive, at most 260 characters after the prefix
// (ERROR_FILENAME_EXCED_RANGE); a bare prefix is ERROR_INVALID_NAME; opening a
// name nobody holds is ERROR_FILE_NOT_FOUND; a mode that does not let the
// caller read and write is ERROR_ACCESS_DENIED (waiting needs both here).
// Creating an existing object returns 0 with the last error
// ERROR_ALREADY_EXISTS and *existed true, and ignores the creation arguments.
//
// Owners. Windows lets only privileged accounts make "Global\" names, and a
// service's session-local names are out of reach of users' sessions. Here,
// with one machine-wide namespace, the owner of an object's file decides:
//   - a "Global\" object is made only by root or the service account
//     ($SOLMIRA_SERVICE_ACCOUNT), and used only when one of them owns it;
//   - a privileged caller (root or the service account) uses any other named
//     object, shared memory included, only when root, the service account or
//     its own user owns it;
//   - ordinary users share their other names with each other.
// Creating or opening a name refused for its owner is ERROR_ACCESS_DENIED,
// and LastRefusedObjectOwner says whose it is (for the caller's log); making
// a new "Global\" object as anyone else is ERROR_ACCESS_DENIED too. So a
// stranger cannot hold a privileged process's object: he can only make it
// fail at once. An object of root or the service account has one name: one
// whose file has a second link (a hard link another account made of it
// under another name) is refused with ERROR_ACCESS_DENIED under either name
// (LastRefusedObjectFile names the file) while the object has users, and
// cleared once it has none. Root's objects also carry the name they were
// made under where only a privileged process can write it (a trusted
// attribute); one that names another name is refused the same way, one
// without a tie (made where ties cannot be written) is used. Where trusted
// attributes cannot be written (a container without CAP_SYS_ADMIN, a user
// namespace's root) root's objects are made without a tie, after one line
// in the system log.
//
// An object's state lives in memory that every process whose mode lets it
// open the object can write (a mode of 0666 is every account), under a lock
// there. Between processes only the file's mode protects it: such a writer
// can make others judge a held mutex free or abandoned, or all openers dead
// (a second object is then built under the name). Inside one process,
// which thread holds a mutex is kept in the process's own memory: a writer
// can make its calls wait or fail, never let two threads of one process
// hold one mutex, nor one take or give back what it never took. The shared
// memory holds integers only, each checked before use, so what such a
// writer can do is bounded: a call waits for the lock at most 10
// seconds (its holders keep it for a few stores) and then fails with
// ERROR_TIMEOUT, a wait with kWaitFailed and that last error; a close then
// just lets go of the object, which stays as it is. Whoever can write the
// file can also cut it short under every mapping: the process does not die
// of it (platform/os/mapping_guard.h). Its calls on that object fail with
// ERROR_INVALID_HANDLE from then on, waits included (see "Waits"), and shared
// memory reads as zeros and is no longer shared (SharedMemoryIntact tells).
// Users who share a block across accounts trust each other with its contents
// and its life.
//
// Closing a handle never releases a mutex the thread holds (as on Windows):
// the object stays until the hold ends or the thread dies. Handles survive
// fork() in the child, but only the process that opened an object counts as
// its opener: a child that must keep an object alive opens it itself. Its
// open shares the mapping its inherited handles use (one mapping per object
// in every process), so a mutex taken through both is one hold of the
// child's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/os/winerror.h"

namespace zb::os {

inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;
inline constexpr uint32_t kWaitObject0 = 0;        // WAIT_OBJECT_0 (+ index)
inline constexpr uint32_t kWaitAbandoned0 = 0x80;  // WAIT_ABANDONED_0 (+ index)
inline constexpr uint32_t kWaitTimeout = 258;      // WAIT_TIMEOUT
inline constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;
inline constexpr uint32_t kDefaultObjectMode = 0660;

enum class ObjectKind : uint8_t { kNone, kMutex, kEvent, kSemaphore, kSharedMemory };

struct KernelObjectImpl;  // defined by the implementation

class Handle {
 public:
  Handle();
  ~Handle();
  Handle(Handle&& other) noexcept;
  Handle& operator=(Handle&& other) noexcept;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // A second owner of the same object (Windows' DuplicateHandle).
  [[nodiscard]] uint32_t Duplicate(Handle* out) const;
  bool valid() const { return impl_ != nullptr; }
  ObjectKind kind() const;
  // The full name without namespace; empty for an unnamed object.
  std::string name() const;
  void Close();

  KernelObjectImpl* impl() const { return impl_; }
  explicit Handle(KernelObjectImpl* impl) : impl_(impl) {}

 private:
  KernelObjectImpl* impl_ = nullptr;
};

// Registers the fork handlers of the table of named objects now (the first
// create or open does it otherwise). Prepare handlers run newest first, so a
// layer that creates named objects while holding locks its own fork handlers
// take calls this before registering them. Nothing tells when the process's
// table of fork handlers (platform/os/fork.h, 16 entries) is already full:
// a forked child's thread then keeps the holder word of the parent's forking
// thread and its mappings' records, and may give back that thread's holds.
void EnsureKernelObjectForkHandlers();

// Mutex. ReleaseMutexObject by a thread that does not own it: ERROR_NOT_OWNER.
// A hold is taken over (WAIT_ABANDONED) only while it is the very hold the
// waiter judged gone: every take is counted in the object, and a holder that
// gave the mutex back and took it again meanwhile keeps it. A holder that
// executes another program is gone: a waiter elsewhere gets WAIT_ABANDONED
// once it sees the holder's process no longer maps the object (a waiter that
// may not look into it, another account's process when the waiter is not
// root or one /proc hides from it, waits as for a live holder), and the new
// program is not the owner; a new program that opens the object again keeps
// waiters waiting. A waiter behind a live holder sleeps until the mutex is
// given back (or, for a holder's death, the next look). A forked child holds
// nothing its parent's threads took, through its inherited handles too. A create or open that
// cannot read this process's start time (e.g. no descriptor free) fails with that error.
[[nodiscard]] uint32_t CreateMutexObject(const char* name, bool initial_owner, uint32_t mode,
                                         Handle* out, bool* existed);
[[nodiscard]] uint32_t OpenMutexObject(const char* name, Handle* out);
[[nodiscard]] uint32_t ReleaseMutexObject(const Handle& mutex);

// Event, manual or auto reset.
[[nodiscard]] uint32_t CreateEventObject(const char* name, bool manual_reset, bool initial_state,
                                         uint32_t mode, Handle* out, bool* existed);
// The same for an event whose existence says "this user's instance runs":
// an existing event counts only when the caller's own effective user made
// it. Another user's is refused before anything of it is mapped or waited
// for (ERROR_ACCESS_DENIED; LastRefusedObjectOwner says whose).
[[nodiscard]] uint32_t CreateOwnEventObject(const char* name, bool manual_reset, bool initial_state,
                                            uint32_t mode, Handle* out, bool* existed);
[[nodiscard]] uint32_t OpenEventObject(const char* name, Handle* out);
[[nodiscard]] uint32_t SetEventObject(const Handle& event);
[[nodiscard]] uint32_t ResetEventObject(const Handle& event);

// Semaphore with an enforced maximum: a release past it is ERROR_TOO_MANY_POSTS
// and changes nothing.
[[nodiscard]] uint32_t CreateSemaphoreObject(const char* name, int32_t initial, int32_t maximum,
                                             uint32_t mode, Handle* out, bool* existed);
[[nodiscard]] uint32_t OpenSemaphoreObject(const char* name, Handle* out);
[[nodiscard]] uint32_t ReleaseSemaphoreObject(const Handle& semaphore, int32_t count,
                                              int32_t* previous);

// A semaphore of maximum 1 taken as a lock (the MD lock): a wait like
// WaitForObject that remembers the taking process until the count is
// released or taken plainly. A waiter that finds the count held by a process
// that has ended, or runs another program since, takes it over:
// kWaitAbandoned0, as for a mutex. A process is
// the holder, not a thread: a holding process's threads are not watched. A
// semaphore of another maximum is waited for plainly.
uint32_t WaitForSemaphoreAsLock(const Handle& semaphore, uint32_t timeout_ms);

// Waits. Result: kWaitObject0 (+index) signalled (a mutex is then owned, an
// auto-reset event reset, a semaphore decremented), kWaitAbandoned0 (+index)
// for a mutex whose owner died, kWaitTimeout, or kWaitFailed with the last
// error set. WaitForObjects with wait_all takes all objects at once or none.
// Every wait that blocks is a cancellation point: a TerminateThread
// (platform/os/thread.h) ends a thread sleeping here, holding nothing it took
// for the wait. No wait relies on being woken through memory others may
// write: a sleeping wait looks at its objects again at least every 100 ms, so
// a wake someone swallowed costs that delay and an object cut short fails
// the wait (ERROR_INVALID_HANDLE) within it.
uint32_t WaitForObject(const Handle& object, uint32_t timeout_ms);
uint32_t WaitForObjects(const Handle* const* objects, uint32_t count, bool wait_all,
                        uint32_t timeout_ms);

// The user who made a named object (the owner of its file): who can be trusted
// to stand behind it, since anyone may create a name first. An unnamed object
// is this process's own (its effective user). ERROR_INVALID_HANDLE for an
// empty handle.
[[nodiscard]] uint32_t GetObjectOwner(const Handle& object, uint32_t* uid);

// After this thread's last create or open failed with ERROR_ACCESS_DENIED for
// the owner of the object (see "Owners" above): true with that user's id.
// False after any other outcome: every create and open clears it first.
bool LastRefusedObjectOwner(uint32_t* uid);

// After this thread's last create or open failed for a file under the name
// that it cannot use (ERROR_INVALID_HANDLE for one of another layout version,
// left by another build, that a live process may still map): true with the
// file's path, for the caller's log. False after any other outcome. A file
// of another layout that no process maps is removed and the name made anew.
bool LastRefusedObjectFile(std::string* path);

// Shared memory of a fixed size, zero-filled when created. Its memory (like
// every named object's) is taken when it is made: without room in /dev/shm
// the create fails with ERROR_NOT_ENOUGH_MEMORY. The mapping lives as long
// as the handle. Its address and size are this process's own, taken
// when it opened the block: what others write in the block later changes
// neither.
[[nodiscard]] uint32_t CreateSharedMemory(const char* name, uint64_t size, uint32_t mode,
                                          Handle* out, bool* existed);
[[nodiscard]] uint32_t OpenSharedMemory(const char* name, Handle* out);
void* SharedMemoryAddress(const Handle& memory);
uint64_t SharedMemorySize(const Handle& memory);
// False once the block's file was cut short under this process's mapping
// (its bytes then read as zeros and are shared with nobody), or its header
// no longer reads as an object's; false for a handle that is not shared
// memory. ERROR_INVALID_HANDLE is then the last error.
bool SharedMemoryIntact(const Handle& memory);

// A second view of the block's first `size` bytes (0: the whole block) that
// can only be read: a write through it faults (SIGSEGV), so a stray write
// cannot change what others read. More than the block is
// ERROR_INVALID_PARAMETER. The view outlives the handle; end it with
// UnmapReadOnlyView (ERROR_INVALID_ADDRESS, 487, for an address that is not
// such a view).
[[nodiscard]] uint32_t MapReadOnlyView(const Handle& memory, uint64_t size, const void** view);
[[nodiscard]] uint32_t UnmapReadOnlyView(const void* view);

}  // namespace zb::os
