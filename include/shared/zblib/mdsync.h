// Named kernel objects, process identity and broken-down time.
//
// Processes of one product instance coordinate through named objects:
//
//   MDLock lock("ZBMAMntPathRegLock", true);   // "ZBMAMntPathRegLockInstance001"
//   if (lock.set(5000)) {                      // one-count semaphore, 5 s at most
//     ...                                      // owner and time are recorded
//     lock.unset();
//   }
//
// MDEvent is a set/unset flag (a manual-reset event: "set" means reset), MDLock
// a one-count named semaphore (a process that dies holding it gives its count
// to the next taker), MDMutex a named mutex. Each records the thread
// that took it and when, and, when the value "LogLocks" of
// "Software\Zembrik Systems\Solmira" is not 0 at the process's first MD object,
// leaves a trace of every hold under the volatile key "Locks" beside it: a
// value named after the object with "pid:tid:executable:ctime-text".
// MD objects report failure only through false results; each object is used
// by one thread at a time.
//
// MDProcess identifies a process by id and start time (a Windows file time),
// MDTime is a local broken-down time with two colon-separated text forms.
//
// CNamedMutex is the older re-entrant named mutex that never throws: every
// step overwrites its CError with a code (0 success, -1 internal error, -2
// time-out or not the holder, -3 abandoned, -4 unknown wait result, or a
// system error number) and a text.
//
// Access: objects made with the restricted list of the named-object security
// descriptor get mode 0666 (every local user, standing in for Authenticated
// Users); default security is kDefaultObjectMode (0660).
#pragma once

#include <cstdint>

#include "platform/hxutils/hx_time.h"
#include "platform/os/kernel_object.h"
#include "shared/zblib/zbexception.h"

// Mode for objects whose Windows access list grants Authenticated Users.
inline constexpr uint32_t kMDObjectModeAllUsers = 0666;

// --- The MD objects ---------------------------------------------------------

class MDObjectBase {
 public:
  static constexpr int kMaxName = 1023;

  MDObjectBase(const MDObjectBase&) = delete;
  MDObjectBase& operator=(const MDObjectBase&) = delete;

  const zb::os::Handle& getHandle() const { return handle_; }
  // Seconds since 1970 (UTC) of the last acquisition; 0 after release.
  int32_t getLastTimeAcquired() const { return time_; }
  // Thread id of the last acquirer; 0 after release.
  uint32_t getOwner() const { return owner_; }
  // The full name; "" for an unnamed object.
  const char* getName() const { return name_; }

  // Tests: forget the lock-tracing set-up so the next MD object runs it again.
  // No MD object may be in use meanwhile.
  static void resetLockTracingForTesting();

 protected:
  // Runs the lock-tracing set-up (once per process) and builds the full
  // name: `name` followed, when `addInstance`, by the instance name. No
  // instance name, or a full name over 1023 characters, stops the process.
  MDObjectBase(const char* name, bool addInstance);
  MDObjectBase();
  // Closes the handle and clears owner and time; neither releases the object
  // nor removes the trace.
  ~MDObjectBase();

  // Records the caller as owner, now as the time, and writes the trace.
  void acquired();
  // Clears owner and time and removes the trace.
  void released();
  // Name for creating the object; null for an unnamed one.
  const char* objectName() const { return name_[0] != '\0' ? name_ : nullptr; }
  void setName(const char* name);

  zb::os::Handle handle_;
  uint32_t owner_ = 0;
  int32_t time_ = 0;
  char name_[kMaxName + 1] = {};
};

class MDEvent : public MDObjectBase {
 public:
  // An unnamed event.
  MDEvent();
  // A manual-reset event, created signalled (the flag clear), or opened.
  MDEvent(const char* name, bool addInstance);
  ~MDEvent() = default;

  // Raises the flag (resets the event); `milliseconds` is not used.
  bool set(uint32_t milliseconds);
  // Lowers the flag (signals the event).
  void unset();
  // True while the flag is up, as seen by every process with the same name.
  bool isSet();
};

class MDLock : public MDObjectBase {
 public:
  MDLock();
  // A semaphore of count 1 and maximum 1, created or opened.
  MDLock(const char* name, bool addInstance);
  // Copies share the source's object (the handle is duplicated) and its name;
  // a copy does not hold the lock (owner and time 0).
  MDLock(const MDLock& other);
  // Closes this handle, duplicates the source's and copies name, owner and time.
  MDLock& operator=(const MDLock& other);
  ~MDLock() = default;

  // Takes the lock within `milliseconds`.
  bool set(uint32_t milliseconds);
  // Waits in steps of `step` ms, up to `total` ms, making the semaphore anew
  // under `name` (the full name) after each failed step. A step of 0 counts
  // as 1 ms, so the wait always ends.
  bool set(uint32_t total, uint32_t step, const char* name);
  void unset();
  // True when another holder has the lock; leaves it as it was.
  bool isSet();

 private:
  void create(const char* name);
};

class MDMutex : public MDObjectBase {
 public:
  MDMutex();
  // A mutex, not owned, created or opened.
  MDMutex(const char* name, bool addInstance);
  ~MDMutex() = default;

  // Takes the mutex within `milliseconds`; an abandoned mutex counts as taken.
  bool set(uint32_t milliseconds);
  void unset();
  // True when the mutex is held by another thread.
  bool isSet();
};

// Holds the named mutex `name` for a scope, waited for without limit; a
// mutex whose holder died counts as taken.
class MDMutexHold {
 public:
  MDMutexHold(const char* name, bool addInstance)
      : mutex_(name, addInstance), held_(mutex_.set(zb::os::kInfinite)) {}
  ~MDMutexHold() {
    if (held_) mutex_.unset();
  }
  MDMutexHold(const MDMutexHold&) = delete;
  MDMutexHold& operator=(const MDMutexHold&) = delete;
  bool held() const { return held_; }

 private:
  MDMutex mutex_;
  bool held_;
};

// --- MDProcess ----------------------------------------------------------------

class MDProcess {
 public:
  static constexpr int kMaxName = 255;

  MDProcess();
  MDProcess(uint32_t processId, uint32_t startLow, uint32_t startHigh, const char* name);
  // Looks up start time and name of the running process (its low 32 bits);
  // 0 and "" when they cannot be had.
  explicit MDProcess(uint64_t processId);
  MDProcess(const MDProcess&) = default;
  MDProcess& operator=(const MDProcess&) = default;

  // Id, start time and name of the calling process.
  void setProcessInfo();
  bool getRunningProcessName();
  bool getRunningProcessStartTime(HxFileTime* startTime);
  // True while the process runs, also when it belongs to somebody else.
  bool isAlive() const;
  // Ends the process; true on success.
  bool terminate();

  uint32_t getProcessId() const { return processId_; }
  const char* getProcessName() const { return name_; }
  const HxFileTime* getStartTime() const { return &startTime_; }

  // Same id and start time; the name is not compared.
  bool operator==(const MDProcess& other) const;

 private:
  uint32_t processId_ = 0;
  HxFileTime startTime_;
  char name_[kMaxName + 1] = {};
};

// --- MDTime -------------------------------------------------------------------

struct Time {
  int32_t year;
  int32_t month;
  int32_t day;
  int32_t dayOfWeek;
  int32_t hour;
  int32_t minute;
  int32_t second;
};

class MDTime {
 public:
  // The longest text either form can produce, with its NUL.
  static constexpr int kTextSize = 85;

  MDTime() = default;
  MDTime(const MDTime&) = default;
  MDTime& operator=(const MDTime&) = default;

  // Now.
  void init();
  // The local time of `seconds` since 1970; a negative value counts as 0.
  void init(int32_t seconds);
  // The seven fields of `t`; the seconds are left alone.
  void init(const Time& t);
  // The database form (see dbStringFormat); missing parts stay as they are,
  // and so do the seconds.
  void init(const char* text);

  uint32_t getYear() const { return static_cast<uint32_t>(year_); }
  uint32_t getMonth() const { return static_cast<uint32_t>(month_); }          // 0-11
  uint32_t getDay() const { return static_cast<uint32_t>(day_); }              // 1-31
  uint32_t getDayOfWeek() const { return static_cast<uint32_t>(dayOfWeek_); }  // Sunday 0
  uint32_t getHour() const { return static_cast<uint32_t>(hour_); }
  uint32_t getMinute() const { return static_cast<uint32_t>(minute_); }
  uint32_t getSecond() const { return static_cast<uint32_t>(second_); }
  int32_t getSecondsSince() const { return time_; }

  int32_t operator-(const MDTime& other) const { return time_ - other.time_; }
  bool operator>(const MDTime& other) const { return time_ > other.time_; }

  // "year:month:day:dayOfWeek:hour:minute:second" into `buffer` (kTextSize bytes).
  void getStringRep(char* buffer) const;
  // "year:month:dayOfWeek:hour:minute:day:second:" into `buffer` (kTextSize bytes).
  void dbStringFormat(char* buffer) const;
  void constructSessionMsg(Time& t) const;

  // Milliseconds since 1970.
  static int64_t getCurrentTimeInMSecs();

 private:
  int32_t time_ = -1;
  int32_t year_ = 0;
  int32_t month_ = 0;
  int32_t dayOfWeek_ = 0;
  int32_t hour_ = 0;
  int32_t minute_ = 0;
  int32_t day_ = 0;
  int32_t second_ = 0;
};

// --- CNamedMutex --------------------------------------------------------------

class CNamedMutex {
 public:
  // Creates or opens the mutex `name`, not owned. `error` (may be null: one
  // is made and owned) receives every report. `sharedAcl` asks for the
  // restricted access list (mode 0666) instead of default security.
  CNamedMutex(const char* name, CError* error, bool sharedAcl);
  ~CNamedMutex();
  CNamedMutex(const CNamedMutex&) = delete;
  CNamedMutex& operator=(const CNamedMutex&) = delete;

  // Waits up to `milliseconds` (negative: no limit). The new lock count, or
  // -1. An abandoned mutex is held either way; without `acceptAbandoned` the
  // result is -1 with code -3, and unlock or the destructor gives it back.
  int32_t lock(int32_t milliseconds, bool acceptAbandoned);
  // The remaining lock count, or -1 (not held by the caller, or failed).
  int32_t unlock();

  uint32_t getLockCount() const { return lockCount_; }
  int getErrorCode() const;
  const char* getErrorText() const;

  void setError(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void setSystemError(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  zb::os::Handle mutex_;
  uint32_t lockCount_ = 0;
  uint32_t locker_ = 0;
  CError* error_ = nullptr;
  bool ownsError_ = false;
};
