/*
 * Wraps named events, semaphores and mutexes as locks between processes, and adds process identity
 * and broken-down time. The MD lock classes share a base with the handle, name, owner thread and
 * time of taking: set() calls acquired() once it has the object, and unset() calls released()
 * before giving it back. If the LogLocks setting is not zero, those two calls also write and
 * remove an entry for the named lock in the store. CNamedMutex stands apart: it counts nested
 * locks, checks the calling thread and reports through a CError object.
 */
#include "shared/zblib/mdsync.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "common/zblib/shared/named_object_log.h"
#include "platform/os/error.h"
#include "platform/os/fork.h"
#include "platform/os/mutex.h"
#include "platform/os/process_identity.h"
#include "platform/os/registry.h"
#include "platform/os/thread.h"
#include "platform/zbfocus/zbpi_focus.h"
#include "shared/zblib/evdebug.h"

namespace {

using zb::os::Handle;
using zb::os::kDefaultObjectMode;
using zb::os::kInfinite;
using zb::os::kWaitAbandoned0;
using zb::os::kWaitFailed;
using zb::os::kWaitObject0;
using zb::os::kWaitTimeout;

// Holds the LogLocks setting and, below it, the Locks key for the trace entries.
constexpr char kFamilyKey[] = "Software\\Zembrik Systems\\Solmira";

// --- Lock tracing -----------------------------------------------------------

struct TraceState {
  zb::os::Mutex mu;  // a RegKey serves one thread at a time
  zb::os::RegKey locks ZB_GUARDED_BY(mu);
  std::string exe;  // at most 259 characters, as the Windows buffer held
};

// Serialises setting up and resetting the trace; readers go by the atomics.
// A forked child makes it anew (ForgetTraceInChild).
zb::os::Mutex g_trace_setup_mu;
// True once the setup has run, whether or not tracing came on.
std::atomic<bool> g_trace_done{false};
// Null while tracing is off. Once published, the state's exe text no longer changes and is read
// without its mutex; only the key needs it.
std::atomic<TraceState*> g_trace{nullptr};

// A forked child sets the trace up anew: a parent thread may have held the
// setup lock (across store calls) or the trace's key at the fork. The
// parent's trace is left as it is.
void ForgetTraceInChild() {
  // Built in place over the old mutex without unlocking or destroying it: the thread that may hold
  // it does not exist in the child.
  new (&g_trace_setup_mu) zb::os::Mutex();
  // Relaxed order is enough, since a forked child starts with a single thread.
  g_trace.store(nullptr, std::memory_order_relaxed);
  g_trace_done.store(false, std::memory_order_relaxed);
}

void HandleForks() {
  // A function-local static is initialised once, so the handler is registered a single time
  // however often this is called.
  static const bool added = zb::os::AddForkHandlers(nullptr, nullptr, ForgetTraceInChild);
  (void)added;
}

void SetUpLockTracing() {
  // The acquire pairs with the release at the end of the setup, so a thread that sees true also
  // sees the finished trace pointer.
  if (g_trace_done.load(std::memory_order_acquire)) return;
  // Before the mutex is taken, so that no fork can find it held with the child handler still
  // missing.
  HandleForks();
  zb::os::MutexHold guard(&g_trace_setup_mu);
  // Another thread may have finished the setup while this one waited for the mutex.
  if (g_trace_done.load(std::memory_order_relaxed)) return;
  zb::os::RegKey family;
  // Creating a key that is there only opens it (no write), also for a
  // reader who may not write the store.
  const bool opened = family.Create(HKEY_LOCAL_MACHINE, kFamilyKey, KEY_READ,
                                    REG_OPTION_NON_VOLATILE, nullptr) == ERROR_SUCCESS;
  if (opened) {
    uint8_t bytes[4] = {};
    uint32_t size = sizeof(bytes);
    uint32_t type = 0;
    uint32_t value = 0;
    // A value of any other size counts as 0, which leaves tracing off.
    if (family.QueryValue("LogLocks", &type, bytes, &size) == ERROR_SUCCESS && size == 4) {
      // Lowest byte first: 02 01 00 00 gives 2 + 256 = 258. The top byte is made unsigned before
      // the shift because a byte of 128 or more would overflow a signed int.
      value =
          bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
    }
    if (value != 0) {
      auto* state = new TraceState();
      bool made = false;
      {
        // Not yet shared, but the key is still the mutex's to touch.
        zb::os::MutexHold hold(&state->mu);
        // By full path: the family key is open for reading only.
        made = state->locks.Create(HKEY_LOCAL_MACHINE, std::string(kFamilyKey) + "\\Locks",
                                   KEY_ALL_ACCESS, REG_OPTION_VOLATILE, nullptr) == ERROR_SUCCESS;
      }
      if (made) {
        // Must be filled in before the pointer is stored, as other threads read it from then on.
        state->exe = zb::os::CurrentExecutablePath().substr(0, 259);
        g_trace.store(state, std::memory_order_release);
      } else {
        delete state;
      }
    }
  }
  // Set after a failure too, so the store is asked once and a changed setting goes unnoticed until
  // a fork or a reset.
  g_trace_done.store(true, std::memory_order_release);
}

// Stores one value per lock, named after the lock, with "process:thread:executable:time" as its
// text. Unnamed locks are not traced. A failed write is ignored, so tracing cannot make a lock
// fail.
void WriteTrace(const char* name) {
  TraceState* state = g_trace.load(std::memory_order_acquire);
  if (state == nullptr || name[0] == '\0') return;
  time_t now = time(nullptr);
  char when[64] = {};
  if (ctime_r(&now, when) == nullptr) when[0] = '\0';
  // ctime_r ends its text with a line break, which is cut off here.
  when[strcspn(when, "\n")] = '\0';
  char text[1024];
  snprintf(text, sizeof(text), "%d:%d:%s:%s", static_cast<int>(zb::os::GetCurrentProcessId()),
           static_cast<int>(zb::os::GetCurrentThreadId()), state->exe.c_str(), when);
  // Held only for the store call; the text is formatted before it.
  zb::os::MutexHold guard(&state->mu);
  (void)state->locks.SetValue(name, REG_SZ, text, static_cast<uint32_t>(strlen(text) + 1));
}

void DeleteTrace(const char* name) {
  TraceState* state = g_trace.load(std::memory_order_acquire);
  if (state == nullptr || name[0] == '\0') return;
  zb::os::MutexHold guard(&state->mu);
  (void)state->locks.DeleteValue(name);
}

}  // namespace

// --- MDObjectBase -------------------------------------------------------------

void MDObjectBase::resetLockTracingForTesting() {
  HandleForks();
  zb::os::MutexHold guard(&g_trace_setup_mu);
  // Other threads use the state through a bare pointer, so no lock may be taken or given back
  // elsewhere while this runs. The next object constructed reads the setting again.
  delete g_trace.exchange(nullptr);
  g_trace_done.store(false);
}

MDObjectBase::MDObjectBase() { SetUpLockTracing(); }

MDObjectBase::MDObjectBase(const char* name, bool addInstance) {
  SetUpLockTracing();
  std::string full = name != nullptr ? name : "";
  if (addInstance) {
    const char* focus = ZBPI_Focus::getFocus();
    // Without an instance name the lock would be shared with other instances, and a null pointer
    // must not reach the append below.
    if (focus == nullptr || *focus == '\0') ZBPI_Focus::doCrashThisProcess(true, nullptr);
    full += focus;
  }
  // A name cut to fit the buffer could equal that of another lock, so one that is too long is not
  // accepted.
  if (full.size() > static_cast<size_t>(kMaxName)) ZBPI_Focus::doCrashThisProcess(true, nullptr);
  setName(full.c_str());
}

// Only closes the handle. A holder calls unset() first, since that is what removes the trace
// entry.
MDObjectBase::~MDObjectBase() {
  handle_.Close();
  owner_ = 0;
  time_ = 0;
}

void MDObjectBase::setName(const char* name) {
  // Null becomes an empty name, and a name longer than the buffer is cut.
  snprintf(name_, sizeof(name_), "%s", name != nullptr ? name : "");
}

// Called only after the object has been had, so the owner and time recorded are those of the new
// holder.
void MDObjectBase::acquired() {
  owner_ = zb::os::GetCurrentThreadId();
  time_ = static_cast<int32_t>(time(nullptr));
  WriteTrace(name_);
}

// Must run before the object is given back. Afterwards the next holder may already have written
// its own entry under the same name, and this would delete it.
void MDObjectBase::released() {
  owner_ = 0;
  time_ = 0;
  DeleteTrace(name_);
}

// --- MDEvent --------------------------------------------------------------------

MDEvent::MDEvent() {
  (void)zb::os::CreateEventObject(nullptr, true, true, kDefaultObjectMode, &handle_, nullptr);
}

// The event starts signalled, which here means free.
MDEvent::MDEvent(const char* name, bool addInstance) : MDObjectBase(name, addInstance) {
  (void)zb::os::CreateEventObject(objectName(), true, true, kDefaultObjectMode, &handle_, nullptr);
  if (!handle_.valid()) LogRefusedNamedObject("MDEvent::MDEvent", name_);
}

// Works the other way round from a plain event: set() clears the signal, so those waiting on it
// block until unset(). It does not wait, ignores the time given and succeeds even if the event was
// already set, so it excludes nobody.
bool MDEvent::set(uint32_t /*milliseconds*/) {
  if (zb::os::ResetEventObject(handle_) != ERROR_SUCCESS) return false;
  acquired();
  return true;
}

void MDEvent::unset() {
  released();
  (void)zb::os::SetEventObject(handle_);
}

// A wait of zero that times out means the signal is cleared. The event is manual-reset, so the
// test does not use up the signal. A failed wait reads as not set.
bool MDEvent::isSet() { return zb::os::WaitForObject(handle_, 0) == kWaitTimeout; }

// --- MDLock ---------------------------------------------------------------------

void MDLock::create(const char* name) {
  // The restricted list first, default security when that fails.
  if (zb::os::CreateSemaphoreObject(name, 1, 1, kMDObjectModeAllUsers, &handle_, nullptr) !=
      ERROR_SUCCESS) {
    (void)zb::os::CreateSemaphoreObject(name, 1, 1, kDefaultObjectMode, &handle_, nullptr);
  }
  // Logged only when the second try has failed as well. The count of 1 with a maximum of 1 is what
  // makes the semaphore a lock.
  if (!handle_.valid()) LogRefusedNamedObject("MDLock::MDLock", name);
}

// Without a name other processes cannot open it; it is shared only through copies of this object.
MDLock::MDLock() { create(nullptr); }

MDLock::MDLock(const char* name, bool addInstance) : MDObjectBase(name, addInstance) {
  // Takes the name from the base, which has already added the instance.
  create(objectName());
}

// The copy refers to the same semaphore, so the two objects exclude each other. Owner and time
// stay unset, as the copy has not taken the lock.
MDLock::MDLock(const MDLock& other) : MDObjectBase() {
  (void)other.handle_.Duplicate(&handle_);
  setName(other.name_);
}

// Unlike the copy constructor this takes over owner and time too. The own handle is closed first,
// hence the test for self-assignment.
MDLock& MDLock::operator=(const MDLock& other) {
  if (this == &other) return *this;
  handle_.Close();
  (void)other.handle_.Duplicate(&handle_);
  setName(other.name_);
  owner_ = other.owner_;
  time_ = other.time_;
  return *this;
}

namespace {

// A holder that died gave its count to this taker (the platform layer keeps
// who took the lock): the lock is had either way.
bool TakeLock(const Handle& semaphore, uint32_t milliseconds) {
  const uint32_t r = zb::os::WaitForSemaphoreAsLock(semaphore, milliseconds);
  return r == kWaitObject0 || r == kWaitAbandoned0;
}

}  // namespace

bool MDLock::set(uint32_t milliseconds) {
  if (!TakeLock(handle_, milliseconds)) return false;
  acquired();
  return true;
}

// Waits in steps and opens the semaphore by name again after each failed one, so it moves on if
// the name has come to mean a new object. With total 1000 and step 300 it tries four times and
// gives up at 1200: the wait may pass the total by up to one step, and a total of 0 still waits
// one step.
bool MDLock::set(uint32_t total, uint32_t step, const char* name) {
  // With a step of 0 the time waited would not grow and the loop would not end.
  if (step == 0) step = 1;
  // 64 bits, so the sum cannot wrap round below a total near the 32-bit limit.
  uint64_t waited = 0;
  for (;;) {
    if (TakeLock(handle_, step)) {
      acquired();
      return true;
    }
    handle_.Close();
    // The object now held is the one named `name`; trace under that name.
    setName(name);
    create(objectName());
    waited += step;
    if (waited > total) return false;
  }
}

void MDLock::unset() {
  released();
  (void)zb::os::ReleaseSemaphoreObject(handle_, 1, nullptr);
}

bool MDLock::isSet() {
  // The only test is to take the lock: if that works it was free and is given back at once.
  // owner_, time_ and the trace are left alone, and a failed wait reads as not set.
  uint32_t r = zb::os::WaitForObject(handle_, 0);
  if (r == kWaitObject0) {
    (void)zb::os::ReleaseSemaphoreObject(handle_, 1, nullptr);
    return false;
  }
  return r == kWaitTimeout;
}

// --- MDMutex --------------------------------------------------------------------

MDMutex::MDMutex() {
  (void)zb::os::CreateMutexObject(nullptr, false, kDefaultObjectMode, &handle_, nullptr);
}

MDMutex::MDMutex(const char* name, bool addInstance) : MDObjectBase(name, addInstance) {
  (void)zb::os::CreateMutexObject(objectName(), false, kDefaultObjectMode, &handle_, nullptr);
  if (!handle_.valid()) LogRefusedNamedObject("MDMutex::MDMutex", name_);
}

bool MDMutex::set(uint32_t milliseconds) {
  uint32_t r = zb::os::WaitForObject(handle_, milliseconds);
  // An abandoned mutex counts as taken. The caller is not told that the last holder ended without
  // releasing it, so the data it guards may be half changed.
  if (r != kWaitObject0 && r != kWaitAbandoned0) return false;
  acquired();
  return true;
}

void MDMutex::unset() {
  released();
  (void)zb::os::ReleaseMutexObject(handle_);
}

bool MDMutex::isSet() {
  uint32_t r = zb::os::WaitForObject(handle_, 0);
  // Taken by the test itself, so it must be released again. A failed wait falls through and reads
  // as not set.
  if (r == kWaitObject0 || r == kWaitAbandoned0) {
    (void)zb::os::ReleaseMutexObject(handle_);
    return false;
  }
  return r == kWaitTimeout;
}

// --- MDProcess ------------------------------------------------------------------

MDProcess::MDProcess() = default;

// Takes an identity recorded earlier and asks the system nothing, so it may describe a process
// that has ended.
MDProcess::MDProcess(uint32_t processId, uint32_t startLow, uint32_t startHigh, const char* name)
    : processId_(processId) {
  startTime_.dwLowDateTime = startLow;
  startTime_.dwHighDateTime = startHigh;
  snprintf(name_, sizeof(name_), "%s", name != nullptr ? name : "");
}

// Start time and name are looked up now. If the process is gone they become zero and "", and the
// object can still be used.
MDProcess::MDProcess(uint64_t processId) : processId_(static_cast<uint32_t>(processId)) {
  if (!getRunningProcessStartTime(&startTime_)) startTime_ = HxFileTime();
  if (!getRunningProcessName()) name_[0] = '\0';
}

void MDProcess::setProcessInfo() {
  processId_ = zb::os::GetCurrentProcessId();
  if (!getRunningProcessStartTime(&startTime_)) startTime_ = HxFileTime();
  if (!getRunningProcessName()) name_[0] = '\0';
}

// Leaves name_ as it was on failure; its callers clear it themselves.
bool MDProcess::getRunningProcessName() {
  std::string name;
  if (!zb::os::GetProcessImageName(processId_, &name)) return false;
  snprintf(name_, sizeof(name_), "%s", name.c_str());
  return true;
}

bool MDProcess::getRunningProcessStartTime(HxFileTime* startTime) {
  uint64_t ft = 0;
  if (startTime == nullptr || !zb::os::GetProcessStartTime(processId_, &ft)) return false;
  // Splits the 64-bit time into halves: 0x0000000200000001 gives low 1 and high 2.
  startTime->dwLowDateTime = static_cast<uint32_t>(ft);
  startTime->dwHighDateTime = static_cast<uint32_t>(ft >> 32);
  return true;
}

bool MDProcess::isAlive() const {
  uint32_t r = zb::os::QueryProcessRunning(processId_);
  // Access denied means the process is there but may not be queried. Only the id is checked, so a
  // new process that was given the same id looks alive too; comparing start times with == tells
  // them apart.
  return r == ERROR_SUCCESS || r == ERROR_ACCESS_DENIED;
}

// Goes by the id alone, without comparing the start time.
bool MDProcess::terminate() { return zb::os::TerminateProcessById(processId_) == ERROR_SUCCESS; }

// Id and start time together identify a process; the name is left out. Two objects with the same
// id and unknown start times are equal.
bool MDProcess::operator==(const MDProcess& other) const {
  return processId_ == other.processId_ &&
         startTime_.dwLowDateTime == other.startTime_.dwLowDateTime &&
         startTime_.dwHighDateTime == other.startTime_.dwHighDateTime;
}

// --- MDTime -----------------------------------------------------------------------

void MDTime::init() { init(static_cast<int32_t>(time(nullptr))); }

void MDTime::init(int32_t seconds) {
  // A time before the epoch is taken as the epoch itself.
  if (seconds < 0) seconds = 0;
  time_ = seconds;
  time_t t = seconds;
  struct tm local = {};
  // On failure time_ is already new while the fields below keep their old values.
  if (localtime_r(&t, &local) == nullptr) return;
  // tm_year counts from 1900, so 100 becomes 2000. The month is kept as tm gives it, with January
  // as 0.
  year_ = local.tm_year + 1900;
  month_ = local.tm_mon;
  dayOfWeek_ = local.tm_wday;
  hour_ = local.tm_hour;
  minute_ = local.tm_min;
  day_ = local.tm_mday;
  second_ = local.tm_sec;
}

// Copies the fields only; time_ keeps its earlier value.
void MDTime::init(const Time& t) {
  year_ = t.year;
  month_ = t.month;
  day_ = t.day;
  dayOfWeek_ = t.dayOfWeek;
  hour_ = t.hour;
  minute_ = t.minute;
  second_ = t.second;
}

void MDTime::init(const char* text) {
  if (text == nullptr) return;
  // strtok_r writes into its text, so it works on a copy.
  std::string copy(text);
  // The order is that of dbStringFormat, with the day sixth: "100:4:2:9:30:17:5:" gives weekday 2
  // and day 17. Missing fields keep their values, those past the seventh are ignored, and empty
  // ones are skipped, which moves later values forward.
  int32_t* fields[] = {&year_, &month_, &dayOfWeek_, &hour_, &minute_, &day_, &second_};
  char* save = nullptr;
  int i = 0;
  for (char* tok = strtok_r(copy.data(), ":", &save); tok != nullptr && i < 7;
       tok = strtok_r(nullptr, ":", &save)) {
    *fields[i++] = static_cast<int32_t>(strtol(tok, nullptr, 10));
  }
}

// Here the day comes third, so init(text) would not read this text back correctly. The buffer must
// hold kTextSize bytes.
void MDTime::getStringRep(char* buffer) const {
  snprintf(buffer, kTextSize, "%d:%d:%d:%d:%d:%d:%d", year_, month_, day_, dayOfWeek_, hour_,
           minute_, second_);
}

// The form that init(text) reads; the closing colon adds no field there.
void MDTime::dbStringFormat(char* buffer) const {
  snprintf(buffer, kTextSize, "%d:%d:%d:%d:%d:%d:%d:", year_, month_, dayOfWeek_, hour_, minute_,
           day_, second_);
}

// The reverse of init(const Time&); time_ is not passed on.
void MDTime::constructSessionMsg(Time& t) const {
  t.year = year_;
  t.month = month_;
  t.day = day_;
  t.dayOfWeek = dayOfWeek_;
  t.hour = hour_;
  t.minute = minute_;
  t.second = second_;
}

int64_t MDTime::getCurrentTimeInMSecs() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  // Whole seconds plus the rest give the same number again: 1234 is 1000 + 234.
  return (ms / 1000) * 1000 + ms % 1000;
}

// --- CNamedMutex ------------------------------------------------------------------

CNamedMutex::CNamedMutex(const char* name, CError* error, bool sharedAcl)
    : error_(error), ownsError_(error == nullptr) {
  // Without a CError from the caller the object makes its own, and ownsError_ records that the
  // destructor must delete it.
  if (ownsError_) error_ = new CError();
  // The access list is a file mode here: building it cannot fail.
  const uint32_t mode = sharedAcl ? kMDObjectModeAllUsers : kDefaultObjectMode;
  bool existed = false;
  // The mutex is not taken on creation, so created and opened ones start alike and both need
  // lock().
  if (zb::os::CreateMutexObject(name, false, mode, &mutex_, &existed) != ERROR_SUCCESS) {
    // The last error is read before the log call, which could change it.
    setError(static_cast<int>(zb::os::GetLastError()),
             "CNamedMutex(): Mutex handle was not created or opened");
    LogRefusedNamedObject("CNamedMutex::CNamedMutex", name);
    return;
  }
  if (existed) {
    setError(0, "CNamedMutex(): Mutex was opened. lockCount = %u", lockCount_);
  } else {
    setError(0, "CNamedMutex(): Mutex was created. lockCount = %u", lockCount_);
  }
}

CNamedMutex::~CNamedMutex() {
  // Gives back each nested lock still held. unlock() refuses on another thread without lowering
  // the count, so the loop has to stop at -1 or it would not end.
  while (lockCount_ != 0) {
    if (unlock() == -1) break;
  }
  if (mutex_.valid()) {
    mutex_.Close();
    setError(0, "~CNamedMutex(): Handle to Named Mutex was closed successfully.");
  }
  // Comes last because setError above still writes to it; a CError of the caller stays with the
  // caller.
  if (ownsError_) delete error_;
}

// Returns the number of nested locks now held, 1 for the first, or -1 with the cause in the
// CError. A negative time waits without limit.
int32_t CNamedMutex::lock(int32_t milliseconds, bool acceptAbandoned) {
  if (!mutex_.valid()) {
    setError(-1, "lock(): Internal CNamedMutex error: m_hMutex = NULL");
    return -1;
  }
  const uint32_t wait = milliseconds < 0 ? kInfinite : static_cast<uint32_t>(milliseconds);
  const uint32_t r = zb::os::WaitForObject(mutex_, wait);
  if (r == kWaitTimeout) {
    setError(-2, "lock(): Timeout(%d) expired", milliseconds);
    return -1;
  }
  if (r == kWaitFailed) {
    setSystemError("lock(): WaitForSingleObject(): faild.");
    return -1;
  }
  if (r != kWaitObject0 && r != kWaitAbandoned0) {
    setError(-4, "lock(): WaitForSingleObject returned unknown value");
    return -1;
  }
  // Held now, abandoned or not: record it so unlock can give it back.
  locker_ = zb::os::GetCurrentThreadId();
  ++lockCount_;
  // This -1 differs from the others: the mutex is held and counted, so the caller must still call
  // unlock(). Code -3 tells it apart.
  if (r == kWaitAbandoned0 && !acceptAbandoned) {
    setError(-3, "lock(): Acquired mutex is ABANDONED");
    return -1;
  }
  // Reached only when the 32-bit count has wrapped round.
  if (lockCount_ == 0) {
    setError(-1, "lock(): internal CNamedMutex error: m_lockCount = 0 after increment");
    return -1;
  }
  setError(0, "lock(): mutex acquired successfully.");
  return static_cast<int32_t>(lockCount_);
}

// Returns the number of locks still held, 0 when the mutex is free, or -1. Only the thread that
// locked it may unlock it.
int32_t CNamedMutex::unlock() {
  if (!mutex_.valid()) {
    setError(-1, "unlock(): Internal CNamedMutex error: m_hMutex = NULL");
    return -1;
  }
  const uint32_t self = zb::os::GetCurrentThreadId();
  if (lockCount_ == 0 || locker_ != self) {
    EvDebug().Debug("CNamedMutex::unlock()",
                    "Unlocking mutex which was not locked or acquired by this thread "
                    "(lockCount=%u; lockerId=%u; Current-TID=%u",
                    lockCount_, locker_, self);
    setError(-2,
             "unlock(): Unlocking mutex which was not locked or acquired by this thread "
             "(lockCount=%u; lockerId=%u; our Current-TID=%u",
             lockCount_, locker_, self);
    return -1;
  }
  // Done before the release, because another thread may take the mutex right after it and record
  // itself in locker_. If the release then fails, the count has been lowered all the same.
  if (--lockCount_ == 0) locker_ = 0;
  if (zb::os::ReleaseMutexObject(mutex_) != ERROR_SUCCESS) {
    setSystemError("unlock(): ReleaseMutex(): failed.");
    return -1;
  }
  setError(0, "unlock(): mutex released successfully.");
  return static_cast<int32_t>(lockCount_);
}

int CNamedMutex::getErrorCode() const { return error_ != nullptr ? error_->getCode() : 0; }

const char* CNamedMutex::getErrorText() const {
  return error_ != nullptr ? error_->getText() : nullptr;
}

// Code 0 is used for success messages, so the CError describes the last step whether it failed or
// not.
void CNamedMutex::setError(int code, const char* format, ...) {
  if (error_ == nullptr) return;
  va_list args;
  va_start(args, format);
  error_->_set(code, format, args);
  va_end(args);
}

// Takes no code, unlike setError; the CError is left to supply it.
void CNamedMutex::setSystemError(const char* format, ...) {
  if (error_ == nullptr) return;
  va_list args;
  va_start(args, format);
  error_->_setSystem(format, args);
  va_end(args);
}
