// Periodic tasks of a host program, run on the host's ZbThreadPool.
//
// The host describes its tasks in a static table of ZbPeriodicTaskItem rows
// (ended by a row whose name is null) and hands it, a manager name and its
// pool to a ZbPeriodicTaskMgr. The manager's thread makes one pass a second:
// each enabled task's OnStart once, then its OnTimer every frequency seconds,
// its OnStop when the task is switched off or the manager stops. Callbacks
// run on the pool with serial id 0; one task never has two callbacks queued
// or running. An entry returning non-zero, or throwing, disables the task
// until the store switches it on again.
//
// Settings live in the section "PeriodicTasks\<manager name>" as strings
// named after the task: "_frequency" (seconds), "_enable" (0 or 1) and, for
// rows with a persistent schedule, "_lastRunTime" (seconds since 1970). The
// manager re-reads them every 30 s and marks what it applied with a leading
// "*", so an unmarked value is a new setting.
//
// Entries come from the row or, when the row names a library, from that
// library in the product's base home folder ("Base"/"dBASEHOME"): the name
// must be a plain file name, and the file passes the library's trust check
// for code loaded at run time.
//
// The pool must outlive the manager and its queued callbacks; the tasks
// themselves live until their last queued callback has run.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared/zblib/zbsync.h"
#include "shared/zblib/zbthread.h"

class CHxLibrary;
class ZbThreadPool;
class ZbPeriodicTaskMgr;
class ZbPeriodicTaskStatus;

using ZbPeriodicTaskEntry = int (*)(ZbPeriodicTaskStatus* task);

// One row of a host's task table.
struct ZbPeriodicTaskItem {
  const char* taskName;  // null ends the table
  bool enabledByDefault;
  bool allowedOnScaleCompute;
  bool persistentSchedule;
  int32_t defaultFrequency;  // seconds
  int32_t reserved;
  const char* libraryName;  // null: the row's own entries
  const char* onStartName;
  const char* onTimerName;
  const char* onStopName;
  ZbPeriodicTaskEntry onStart;
  ZbPeriodicTaskEntry onTimer;
  ZbPeriodicTaskEntry onStop;
  void* userData;
};

enum eTaskStatus : int32_t { TaskNotStarted = 100, TaskStarted = 101 };

class ZbPeriodicTaskStatus {
 public:
  ZbPeriodicTaskStatus(ZbPeriodicTaskMgr* manager, const ZbPeriodicTaskItem* row, bool enabled);
  ~ZbPeriodicTaskStatus();
  ZbPeriodicTaskStatus(const ZbPeriodicTaskStatus&) = delete;
  ZbPeriodicTaskStatus& operator=(const ZbPeriodicTaskStatus&) = delete;

  bool isEnabled();
  bool setEnabled(bool enabled);
  bool isRunning();
  bool setRunning(bool running);
  eTaskStatus getStatus();
  eTaskStatus setStatus(eTaskStatus status);
  int getFrequency();
  int setFrequency(int seconds);
  long getLastRunTime();
  long setLastRunTime(long seconds);
  const char* getTaskName() const { return row_->taskName; }
  bool hasPersistentSchedule() const { return row_->persistentSchedule; }
  void** refUserData() { return &userData_; }
  // The manager's quit flag; true once the manager has gone.
  bool isTaskMgrQuit() const;

  // Applies the store's settings (every present value on the first read,
  // only unmarked ones later) and marks what it applied.
  void UpdateStatusFromReg(bool firstRead);
  bool getRegValue(const std::string& section, const std::string& name, bool* isNew,
                   unsigned long* value);
  void setRegValue(const std::string& section, const std::string& name, unsigned long value);
  long getLastRunTimeFromReg();
  int setLastRunTimeInReg(long seconds);
  bool loadCbFuncs();
  bool freeCbFuncs();
  // The library's path in the base home folder; empty without a library
  // name, without a home folder, or for a name that is not a plain file name.
  std::string getDllPath();

  unsigned int RunOnStart();
  unsigned int RunOnTimer();
  unsigned int RunOnStop();
  // Pool entries: run the member on the task held by the heap-held shared
  // pointer `job`, then free it.
  static unsigned int RunOnStartStatic(void* job);
  static unsigned int RunOnTimerStatic(void* job);
  static unsigned int RunOnStopStatic(void* job);

 private:
  std::string section() const;
  // Runs `entry`; a throw is a failure (-1) with a line naming `what`.
  int callEntry(ZbPeriodicTaskEntry entry, const char* what);

  std::string managerName_;
  std::shared_ptr<std::atomic<bool>> managerQuit_;
  const ZbPeriodicTaskItem* row_;
  bool enabled_;
  bool running_ = false;
  eTaskStatus status_ = TaskNotStarted;
  int32_t frequency_;
  int32_t lastRunTime_ = 0;
  void* userData_;
  ZbPeriodicTaskEntry onStart_ = nullptr;
  ZbPeriodicTaskEntry onTimer_ = nullptr;
  ZbPeriodicTaskEntry onStop_ = nullptr;
  ZbCriticalSection lock_;
  std::unique_ptr<CHxLibrary> library_;  // the task library while loaded
};

class ZbPeriodicTaskMgr {
 public:
  // Seconds since 1970 for the schedule; tests replace it (null: the wall
  // time at start plus a monotonic clock's progress).
  using Clock = int64_t (*)();
  static void SetClockForTesting(Clock clock);

  ZbPeriodicTaskMgr(const char* name, ZbThreadPool* pool, const ZbPeriodicTaskItem* table);
  // Stops the manager; tasks live on while callbacks hold them. In a forked
  // child the manager's thread is the parent's: stopping there waits for
  // nothing and leaves the parent's thread handle alone.
  ~ZbPeriodicTaskMgr();
  // A manager of the same name, table and pool over the same tasks, with
  // the quit flag's value. The thread is not shared: the copy has none until
  // it starts its own, and each manager stops only its own. The tasks keep
  // reporting the quit flag of the manager that loaded them.
  ZbPeriodicTaskMgr(const ZbPeriodicTaskMgr& other);
  ZbPeriodicTaskMgr& operator=(const ZbPeriodicTaskMgr&) = delete;

  // False when the thread cannot start (also for a second start).
  bool StartPeriodicTasks();
  void StopPeriodicTasks();
  bool isQuitFlagOn() const { return quit_->load(); }
  std::string getMgrName() const { return name_; }
  size_t taskCount() const { return tasks_.size(); }
  static unsigned int RunPeriodicTasksStatic(void* manager);

 private:
  friend class ZbPeriodicTaskStatus;
  void RunPeriodicTasks();
  void queue(const std::shared_ptr<ZbPeriodicTaskStatus>& task, unsigned int (*entry)(void*));

  std::string name_;
  const ZbPeriodicTaskItem* table_;
  std::vector<std::shared_ptr<ZbPeriodicTaskStatus>> tasks_;
  ZbThreadPool* pool_;
  ZbThread thread_;
  uint32_t threadForkGeneration_ = 0;  // the process that started the thread
  // Shared with the tasks, which may outlive the manager.
  std::shared_ptr<std::atomic<bool>> quit_;
};
