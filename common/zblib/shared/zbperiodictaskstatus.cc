// The state of one periodic task: accessors, settings in the store, entry
// functions from the row or a task library, and the callbacks the pool runs.

#include <cxxabi.h>

#include <cstdlib>
#include <ctime>
#include <exception>

#include "platform/hxutils/fx_file.h"
#include "platform/hxutils/hx_library.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbexception.h"
#include "shared/zblib/zbperiodictaskmgr.h"
#include "shared/zblib/zbpi_base.h"
#include "shared/zblib/zbplatforminfo.h"

namespace {

constexpr int64_t kJobId = -123456;

// Every field of the state is read and written under the task's lock.
template <typename T>
T ReadLocked(ZbCriticalSection& lock, const T& field) {
  ZbCriticalSectionLock guard(&lock);
  return field;
}
template <typename T>
T WriteLocked(ZbCriticalSection& lock, T& field, T value) {
  ZbCriticalSectionLock guard(&lock);
  return field = value;
}

}  // namespace

// Takes the manager's name and a share in its quit flag rather than the manager itself, so a job
// still in the pool can outlive the manager. The row is kept by pointer and must live as long as
// the task.
ZbPeriodicTaskStatus::ZbPeriodicTaskStatus(ZbPeriodicTaskMgr* manager,
                                           const ZbPeriodicTaskItem* row, bool enabled)
    : managerName_(manager != nullptr ? manager->name_ : std::string()),
      managerQuit_(manager != nullptr ? manager->quit_ : nullptr),
      row_(row),
      enabled_(enabled),
      frequency_(row->defaultFrequency),
      userData_(row->userData),
      library_(std::make_unique<CHxLibrary>(true)) {}

// A queued job holds a reference to the task, so the library is not unloaded under a running
// callback.
ZbPeriodicTaskStatus::~ZbPeriodicTaskStatus() { freeCbFuncs(); }

// --- Accessors ----------------------------------------------------------------------

bool ZbPeriodicTaskStatus::isEnabled() { return ReadLocked(lock_, enabled_); }
bool ZbPeriodicTaskStatus::setEnabled(bool enabled) {
  return WriteLocked(lock_, enabled_, enabled);
}
bool ZbPeriodicTaskStatus::isRunning() { return ReadLocked(lock_, running_); }
bool ZbPeriodicTaskStatus::setRunning(bool running) {
  return WriteLocked(lock_, running_, running);
}
eTaskStatus ZbPeriodicTaskStatus::getStatus() { return ReadLocked(lock_, status_); }
eTaskStatus ZbPeriodicTaskStatus::setStatus(eTaskStatus status) {
  return WriteLocked(lock_, status_, status);
}
int ZbPeriodicTaskStatus::getFrequency() { return ReadLocked(lock_, frequency_); }
int ZbPeriodicTaskStatus::setFrequency(int seconds) {
  return WriteLocked(lock_, frequency_, seconds);
}
long ZbPeriodicTaskStatus::getLastRunTime() { return ReadLocked(lock_, lastRunTime_); }
long ZbPeriodicTaskStatus::setLastRunTime(long seconds) {
  return WriteLocked(lock_, lastRunTime_, static_cast<int32_t>(seconds));
}
// The flag is atomic, so the task's lock is not taken. A task without a manager counts as told to
// quit.
bool ZbPeriodicTaskStatus::isTaskMgrQuit() const {
  return managerQuit_ == nullptr || managerQuit_->load();
}

// --- Settings -----------------------------------------------------------------------

std::string ZbPeriodicTaskStatus::section() const { return "PeriodicTasks\\" + managerName_; }

// A leading '*' marks a value that setRegValue wrote; one without it is new. "*300" gives 300 and
// not new, "60" gives 60 and new. Reading stops at the first character that is no digit, so "60s"
// also gives 60 and "off" gives 0. A missing or empty text returns false with *value at 0.
bool ZbPeriodicTaskStatus::getRegValue(const std::string& section, const std::string& name,
                                       bool* isNew, unsigned long* value) {
  *isNew = false;
  *value = 0;
  std::string text;
  if (ZBPlatformInfo(0, 0).getString(section.c_str(), name.c_str(), &text) != 1 || text.empty()) {
    return false;
  }
  const char* p = text.c_str();
  if (*p == '*') {
    ++p;
  } else {
    *isNew = true;
  }
  while (*p == ' ' || *p == '\t') ++p;
  unsigned long n = 0;
  for (; *p >= '0' && *p <= '9'; ++p) n = n * 10 + static_cast<unsigned long>(*p - '0');
  *value = n;
  return true;
}

// Writes the value with its '*', so that later reads pass over it until a plain number is stored.
void ZbPeriodicTaskStatus::setRegValue(const std::string& section, const std::string& name,
                                       unsigned long value) {
  const std::string text = "*" + std::to_string(value);
  ZBPlatformInfo(0, 0).setString(section.c_str(), name.c_str(), text.c_str());
}

// 0 stands for a failed read as well as for no earlier run.
long ZbPeriodicTaskStatus::getLastRunTimeFromReg() {
  uint64_t value = 0;
  const std::string name = std::string(getTaskName()) + "_lastRunTime";
  if (ZBPlatformInfo(0, 0).getLongLong(section().c_str(), name.c_str(), &value) != 1) return 0;
  return static_cast<int32_t>(value);
}

int ZbPeriodicTaskStatus::setLastRunTimeInReg(long seconds) {
  const std::string name = std::string(getTaskName()) + "_lastRunTime";
  // Widened through int64_t, so a negative value keeps its sign in the 64 stored bits. RunOnTimer
  // takes a result of 0 as a failed write.
  return ZBPlatformInfo(0, 0).setLongLong(section().c_str(), name.c_str(),
                                          static_cast<uint64_t>(static_cast<int64_t>(seconds)));
}

// Brings frequency and enable state in line with the store. The first read accepts whatever is
// stored; later reads accept a value without the '*' and write it back with one, so a change is
// taken once. With a default of 3600 and "*600" stored, the first read sets 600 and the next ones
// leave it; storing "60" then gives 60 and leaves "*60" behind.
void ZbPeriodicTaskStatus::UpdateStatusFromReg(bool firstRead) {
  const char* fn = "ZbPeriodicTaskStatus::UpdateStatusFromReg";
  const std::string sec = section();
  const std::string task = getTaskName();
  bool isNew = false;
  unsigned long value = 0;

  int frequency = getFrequency();
  // The fallback when the store gives no usable value: the row's default at first, the current
  // value afterwards.
  int wanted = firstRead ? row_->defaultFrequency : frequency;
  if (getRegValue(sec, task + "_frequency", &isNew, &value) && (isNew || firstRead)) {
    wanted = static_cast<int>(value);
    setRegValue(sec, task + "_frequency", value);
  }
  if (wanted != frequency) {
    setFrequency(wanted);
    EvDebug().Debug(fn, "Setting frequency for [%s][%s] to %d secs", managerName_.c_str(),
                    task.c_str(), wanted);
  }

  const bool enabled = isEnabled();
  unsigned long state = firstRead ? (row_->enabledByDefault ? 1 : 0) : (enabled ? 1 : 0);
  if (getRegValue(sec, task + "_enable", &isNew, &value) && (isNew || firstRead)) {
    state = value;
    // A nonzero number counts as on and is stored as "*1".
    setRegValue(sec, task + "_enable", value != 0 ? 1 : 0);
  }
  if (state != (enabled ? 1ul : 0ul)) {
    setEnabled(state != 0);
    EvDebug().Debug(fn, "Setting state of [%s][%s] to %s", managerName_.c_str(), task.c_str(),
                    state != 0 ? "enabled" : "disabled");
    // `enabled` still holds the state before the change, so this is a task being switched on:
    // TaskNotStarted makes the manager's loop queue its OnStart.
    if (!enabled) setStatus(TaskNotStarted);
  }
}

// --- Entry functions ----------------------------------------------------------------

std::string ZbPeriodicTaskStatus::getDllPath() {
  // An empty result means no library, a refused name or no home directory.
  if (row_->libraryName == nullptr) return std::string();
  const std::string name = row_->libraryName;
  // Only a plain file name keeps the library inside the product's folder.
  if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      name == "." || name == "..") {
    return std::string();
  }
  ZBPI_Base base;
  const char* home = base.getHomeDirectory();
  if (home == nullptr || *home == '\0') return std::string();
  return std::string(home) + "/" + CHxLibrary::GetLibraryNameForName(name);
}

// Fills the three entry pointers from the row itself or, if the row names a library, by symbol
// lookup there. False makes the manager leave the task out. OnTimer is required in both forms;
// OnStart and OnStop may be null.
bool ZbPeriodicTaskStatus::loadCbFuncs() {
  const char* fn = "ZbPeriodicTaskStatus::loadCbFuncs";
  const char* mgr = managerName_.c_str();
  const char* task = getTaskName();
  onStart_ = onTimer_ = onStop_ = nullptr;
  if (row_->libraryName == nullptr) {
    if (row_->onTimer == nullptr) {
      EvDebug().Debug(fn, "Not adding task [%s][%s] as OnTimer function is NULL", mgr, task);
      return false;
    }
    onStart_ = row_->onStart;
    onTimer_ = row_->onTimer;
    onStop_ = row_->onStop;
    return true;
  }
  const char* library = row_->libraryName;
  if (row_->onTimerName == nullptr) {
    EvDebug().Debug(fn, "Not adding task [%s][%s] as OnTimer function is NULL. Dll [%s]", mgr, task,
                    library);
    return false;
  }
  const std::string path = getDllPath();
  if (path.empty()) {
    EvDebug().Debug(fn,
                    "Failed to get the home directory from registry. Not loading task [%s] [%s] "
                    "[%s]",
                    mgr, task, library);
    return false;
  }
  bool exists = false;
  if (CHxError e = CHxPath::Exists(path, exists); e.IsError()) {
    EvDebug().Debug(fn, "[%s][%s] Failed to check if library [%s] exist. Error: %s", mgr, task,
                    path.c_str(), e.AsString().c_str());
    return false;
  }
  if (!exists) {
    EvDebug().DebugLvl(fn, 2, kJobId, "[%s][%s] library [%s] not found. Skipping task", mgr, task,
                       path.c_str());
    return false;
  }
  if (CHxError e = library_->Load(path, false); e.IsError()) {
    EvDebug().Debug(fn, "[%s][%s] Failed to load library [%s]. Error: %s", mgr, task, path.c_str(),
                    e.AsString().c_str());
    library_->Free();
    return false;
  }
  // A null name is skipped, but a name that is given must be found: one missing symbol rejects the
  // whole task, even if it is the optional OnStart or OnStop.
  const std::pair<const char*, ZbPeriodicTaskEntry*> entries[] = {
      {row_->onTimerName, &onTimer_}, {row_->onStartName, &onStart_}, {row_->onStopName, &onStop_}};
  for (const auto& [entry, slot] : entries) {
    if (entry == nullptr) continue;
    void* address = nullptr;
    if (CHxError e = library_->GetAddress(entry, &address); e.IsError()) {
      EvDebug().Debug(fn, "[%s][%s] Failed to get entry point [%s] in library [%s]. Error: %s", mgr,
                      task, entry, path.c_str(), e.AsString().c_str());
      // Cleared together with the unload, since entries found earlier in the loop point into the
      // library.
      onStart_ = onTimer_ = onStop_ = nullptr;
      library_->Free();
      return false;
    }
    *slot = reinterpret_cast<ZbPeriodicTaskEntry>(address);
  }
  EvDebug().DebugLvl(fn, 2, kJobId, "[%s][%s] Successfully loaded library [%s].", mgr, task,
                     path.c_str());
  return true;
}

bool ZbPeriodicTaskStatus::freeCbFuncs() {
  library_->Free();
  // Written for every task with a library path, loaded or not.
  const std::string path = getDllPath();
  if (!path.empty()) {
    EvDebug().Debug("ZbPeriodicTaskStatus::freeCbFuncs",
                    "[%s][%s] Successfully unloaded library [%s].", managerName_.c_str(),
                    getTaskName(), path.c_str());
  }
  onStart_ = onTimer_ = onStop_ = nullptr;
  return true;
}

// --- Callbacks ----------------------------------------------------------------------

int ZbPeriodicTaskStatus::callEntry(ZbPeriodicTaskEntry entry, const char* what) {
  std::string message;
  // Exceptions other than a forced unwind end here and become -1, so they do not reach the pool's
  // thread. RunOnStart and RunOnTimer treat -1 like other nonzero results and disable the task;
  // RunOnStop ignores it.
  try {
    return entry(this);
  } catch (const ZbException& e) {
    message = e.formatError();
  } catch (const char* text) {
    message = text != nullptr ? text : "";
  } catch (const std::exception& e) {
    message = e.what();
  } catch (const abi::__forced_unwind&) {
    // This handler must stand before catch (...): under glibc a thread cancellation swallowed by a
    // handler aborts the process.
    throw;  // a terminate's unwind goes on
  } catch (...) {
    message = "unknown exception";
  }
  EvDebug().Error("ZbPeriodicTaskStatus::callEntry", "[%s] [%s] %s threw: %s. Disabling task",
                  managerName_.c_str(), getTaskName(), what, message.c_str());
  return -1;
}

// Runs in the pool. The last run time is set first and TaskStarted last, because the loop looks at
// the schedule as soon as the status says started. With a stored last run of 1000 and a frequency
// of 3600, a process starting at 2000 has its first OnTimer at 4600; without a persistent schedule
// the time is 0 and the task is due at once.
unsigned int ZbPeriodicTaskStatus::RunOnStart() {
  const char* fn = "ZbPeriodicTaskStatus::RunOnStart";
  const char* mgr = managerName_.c_str();
  EvDebug().DebugLvl(fn, 2, kJobId, "[%s] [%s] OnStart called", mgr, getTaskName());
  if (hasPersistentSchedule()) {
    const long last = getLastRunTimeFromReg();
    setLastRunTime(last);
    char text[32] = "?";
    const time_t t = static_cast<time_t>(last);
    struct tm local;
    if (localtime_r(&t, &local) != nullptr) {
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    }
    EvDebug().DebugLvl(fn, 2, kJobId, "Setting lastRunTime of [%s][%s] to %s", mgr, getTaskName(),
                       text);
  } else {
    setLastRunTime(0);
  }
  const int r = onStart_ != nullptr ? callEntry(onStart_, "OnStart") : 0;
  // Taken after the callback has returned, so the loop's accessors do not wait for a slow OnStart.
  ZbCriticalSectionLock guard(&lock_);
  if (r != 0) {
    status_ = TaskNotStarted;
    // Left enabled, a failed task would have its OnStart queued again in the next round.
    enabled_ = false;
    EvDebug().Debug(fn, "[%s] [%s] OnStart returned %d. Disabling task", mgr, getTaskName(), r);
  } else {
    status_ = TaskStarted;
  }
  running_ = false;
  return 0;
}

unsigned int ZbPeriodicTaskStatus::RunOnTimer() {
  const char* fn = "ZbPeriodicTaskStatus::RunOnTimer";
  const char* mgr = managerName_.c_str();
  EvDebug().DebugLvl(fn, 2, kJobId, "[%s] [%s] OnTimer called", mgr, getTaskName());
  // The time goes to the store before the callback runs, so a process that ends during OnTimer
  // does not repeat that run right after its next start. A failed write is logged and the task
  // runs all the same.
  if (hasPersistentSchedule() && setLastRunTimeInReg(getLastRunTime()) == 0) {
    EvDebug().Debug(fn, "[%s][%s] Failed to set lastRunTime in Registry", mgr, getTaskName());
  }
  int r;
  if (onTimer_ == nullptr) {
    EvDebug().Debug(fn, "[%s] [%s] Fatal error OnTimer is NULL. Disabling task.", mgr,
                    getTaskName());
    r = -1;
  } else {
    r = callEntry(onTimer_, "OnTimer");
  }
  if (r != 0) {
    EvDebug().Debug(fn, "[%s] [%s]. OnTimer returned non zero. Disabling task", mgr, getTaskName());
    // Called directly on this pool thread, not queued, so a task that fails still gets its OnStop
    // after OnTimer has returned.
    RunOnStop();
    setEnabled(false);
  }
  setRunning(false);
  return 0;
}

unsigned int ZbPeriodicTaskStatus::RunOnStop() {
  EvDebug().DebugLvl("ZbPeriodicTaskStatus::RunOnStop", 2, kJobId, "[%s] [%s] OnStop called",
                     managerName_.c_str(), getTaskName());
  setRunning(true);
  // The result is dropped: the task becomes TaskNotStarted whatever OnStop returns. enabled_ is
  // left alone, so RunOnTimer has to disable the task itself.
  if (onStop_ != nullptr) callEntry(onStop_, "OnStop");
  ZbCriticalSectionLock guard(&lock_);
  status_ = TaskNotStarted;
  running_ = false;
  return 0;
}

namespace {

using TaskRef = std::shared_ptr<ZbPeriodicTaskStatus>;

// Turns a member function into the plain function the pool calls. It takes ownership of the
// reference that queue() put on the heap and frees it when the member returns or unwinds, so a job
// pointer must be run once and no more.
template <unsigned int (ZbPeriodicTaskStatus::*Member)()>
unsigned int RunHeld(void* job) {
  std::unique_ptr<TaskRef> held(static_cast<TaskRef*>(job));
  if (held != nullptr && *held != nullptr) ((**held).*Member)();
  return 0;
}

}  // namespace

unsigned int ZbPeriodicTaskStatus::RunOnStartStatic(void* job) {
  return RunHeld<&ZbPeriodicTaskStatus::RunOnStart>(job);
}
unsigned int ZbPeriodicTaskStatus::RunOnTimerStatic(void* job) {
  return RunHeld<&ZbPeriodicTaskStatus::RunOnTimer>(job);
}
unsigned int ZbPeriodicTaskStatus::RunOnStopStatic(void* job) {
  return RunHeld<&ZbPeriodicTaskStatus::RunOnStop>(job);
}
