// The periodic task manager: its task list and its once-a-second thread.

#include "shared/zblib/zbperiodictaskmgr.h"

#include <chrono>

#include "platform/hxutils/hx_time.h"
#include "platform/os/cancel_guard.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbplatforminfo.h"
#include "shared/zblib/zbthreadpool.h"
#include "zbfork_leftovers.h"

namespace {

constexpr int64_t kJobId = -123456;
constexpr int64_t kRegistryPeriod = 30;
std::atomic<ZbPeriodicTaskMgr::Clock> g_clock{nullptr};

}  // namespace

void ZbPeriodicTaskMgr::SetClockForTesting(Clock clock) { g_clock = clock; }

ZbPeriodicTaskMgr::ZbPeriodicTaskMgr(const char* name, ZbThreadPool* pool,
                                     const ZbPeriodicTaskItem* table)
    : name_(name != nullptr ? name : ""),
      table_(table),
      pool_(pool),
      quit_(std::make_shared<std::atomic<bool>>(false)) {
  const char* fn = "ZbPeriodicTaskMgr::ZbPeriodicTaskMgr";
  const bool scaleCompute = ZBPlatformInfo(0, 0).isScaleCompute();
  if (table == nullptr) {
    EvDebug().Debug(fn, "Task list is NULL for manager [%s].  Cannot continue", name_.c_str());
    return;
  }
  // The row with a null taskName ends the table. A task whose functions cannot be loaded is
  // dropped here for good, since the loop walks tasks_ and not the table.
  for (const ZbPeriodicTaskItem* row = table; row->taskName != nullptr; ++row) {
    if (scaleCompute && !row->allowedOnScaleCompute) {
      EvDebug().Debug(fn, "Not adding ZbScale-incompatible task [%s][%s]", name_.c_str(),
                      row->taskName);
      continue;
    }
    auto task = std::make_shared<ZbPeriodicTaskStatus>(this, row, row->enabledByDefault);
    if (task->loadCbFuncs()) {
      tasks_.push_back(task);
      EvDebug().Debug(fn, "Adding task [%s][%s]", name_.c_str(), row->taskName);
    } else {
      EvDebug().Debug(fn, "Not adding task [%s][%s]", name_.c_str(), row->taskName);
    }
  }
}

// The copy shares the task objects but has a quit flag of its own, started at the other's value,
// so a stop of one manager does not end the other's loop.
ZbPeriodicTaskMgr::ZbPeriodicTaskMgr(const ZbPeriodicTaskMgr& other)
    : name_(other.name_),
      table_(other.table_),
      tasks_(other.tasks_),
      pool_(other.pool_),
      quit_(std::make_shared<std::atomic<bool>>(other.quit_->load())) {}

ZbPeriodicTaskMgr::~ZbPeriodicTaskMgr() {
  // The stop joins the thread: a wait, which a destructor must not be.
  const zb::os::CancelGuard noTerminate;
  StopPeriodicTasks();
}

bool ZbPeriodicTaskMgr::StartPeriodicTasks() {
  // Cleared before the thread exists: a flag left from an earlier stop would end the new loop
  // before its first round.
  quit_->store(false);
  threadForkGeneration_ = zb::os::ForkGeneration();
  if (thread_.createThread(&RunPeriodicTasksStatic, this) == nullptr) return false;
  EvDebug().DebugLvl("ZbPeriodicTaskMgr::StartPeriodicTasks", 2, kJobId,
                     "Starting periodic task mgr [%s] with %d tasks", name_.c_str(),
                     static_cast<int>(tasks_.size()));
  return true;
}

void ZbPeriodicTaskMgr::StopPeriodicTasks() {
  const char* fn = "ZbPeriodicTaskMgr::StopPeriodicTasks";
  EvDebug().DebugLvl(fn, 2, kJobId, "Stopping periodic tasks [%s]", name_.c_str());
  quit_->store(true);
  if (!thread_.threadInProgress()) return;  // never started
  if (zbfork::ForkedSince(threadForkGeneration_)) {
    // A forked child: the thread and its handle are the parent's.
    zbfork::Abandon(thread_);
    return;
  }
  // The ended thread's handle stays held, so the manager is not started again.
  if (thread_.joinThread(5000)) return;
  // Five seconds leave room for the loop's one-second sleep and the queueing of the OnStops. The
  // callbacks themselves run in the pool and are not part of this wait.
  EvDebug().Debug(fn,
                  "Period task manager [%s] mainthread did not stop in %d seconds. "
                  "Terminating it",
                  name_.c_str(), 5);
  thread_.terminateThread();
}

unsigned int ZbPeriodicTaskMgr::RunPeriodicTasksStatic(void* manager) {
  if (manager != nullptr) static_cast<ZbPeriodicTaskMgr*>(manager)->RunPeriodicTasks();
  return 0;
}

void ZbPeriodicTaskMgr::queue(const std::shared_ptr<ZbPeriodicTaskStatus>& task,
                              unsigned int (*entry)(void*)) {
  // Set before the handover: the callback clears the flag when it ends, and setting it afterwards
  // could undo that and leave the task marked running for good. It also keeps the loop from
  // queueing the task a second time.
  task->setRunning(true);
  // A reference on the heap keeps the task alive while the job waits in the pool, even past the
  // manager's end; RunHeld takes it over and deletes it.
  auto* held = new std::shared_ptr<ZbPeriodicTaskStatus>(task);
  if (pool_ == nullptr || pool_->doWork(0, entry, held, nullptr) == 0) {
    // Nothing will run it: give the task back its turn.
    delete held;
    task->setRunning(false);
  }
}

void ZbPeriodicTaskMgr::RunPeriodicTasks() {
  const char* fn = "ZbPeriodicTaskMgr::RunPeriodicTasks";
  const char* name = name_.c_str();
  const Clock testClock = g_clock.load();
  const int64_t t0 = testClock != nullptr ? testClock() : hx::NowUnixSecondsCoarse();
  // With t0 = 1000 and 45 seconds gone on the steady clock, now() gives 1045, whatever was done to
  // the wall clock meanwhile.
  const auto mono0 = std::chrono::steady_clock::now();
  auto now = [&]() -> int64_t {
    if (const Clock c = g_clock.load()) return c();
    // The schedule follows a monotonic clock, not changes of the wall time.
    return t0 + std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                 mono0)
                    .count();
  };
  int64_t nextRead = now() + kRegistryPeriod;
  for (const auto& task : tasks_) {
    task->UpdateStatusFromReg(true);
    if (task->isEnabled()) {
      EvDebug().DebugLvl(fn, 2, kJobId, "[%s][%s] queuing OnStart ", name, task->getTaskName());
      queue(task, &ZbPeriodicTaskStatus::RunOnStartStatic);
    }
  }
  while (!quit_->load()) {
    const int64_t t = now();
    const bool reread = t >= nextRead;
    if (reread) nextRead = t + kRegistryPeriod;
    for (const auto& task : tasks_) {
      if (reread) task->UpdateStatusFromReg(false);
      const bool enabled = task->isEnabled();
      const eTaskStatus status = task->getStatus();
      // RunOnStart sets TaskStarted on success, so this branch also serves tasks switched on later
      // and those whose first queueing failed.
      if (enabled && status == TaskNotStarted) {
        if (!task->isRunning()) queue(task, &ZbPeriodicTaskStatus::RunOnStartStatic);
      } else if (enabled && status == TaskStarted &&
                 t >= int64_t{task->getLastRunTime()} + task->getFrequency()) {
        // With a last run at 1000 and a frequency of 60 the task gets here from t = 1060 on. A
        // skipped turn leaves the last run time alone, so the task stays due until a round finds
        // it idle.
        if (task->isRunning()) {
          EvDebug().DebugLvl(fn, 20, kJobId, "[%s][%s] still running. Skipping this turn.", name,
                             task->getTaskName());
        } else if (task->isEnabled()) {
          EvDebug().DebugLvl(fn, 20, kJobId, "[%s][%s] calling OnTimer", name, task->getTaskName());
          // Moved before the queueing, because RunOnTimer writes this value to the store. The next
          // period counts from t, so missed periods are not made up.
          task->setLastRunTime(static_cast<long>(t));
          queue(task, &ZbPeriodicTaskStatus::RunOnTimerStatic);
        }
      } else if (!enabled && status == TaskStarted && !task->isRunning()) {
        // A task switched off gets its OnStop once its current callback has ended; RunOnStop then
        // sets TaskNotStarted, which ends this branch for it.
        queue(task, &ZbPeriodicTaskStatus::RunOnStopStatic);
      }
      if (quit_->load()) break;
    }
    HXSLEEP(1000);
  }
  EvDebug().Debug(fn, "[%s] Calling OnStops and stopping main thread", name);
  // Queued, not awaited: this thread may end before the callbacks have run.
  for (const auto& task : tasks_) {
    if (task->isEnabled() && task->getStatus() == TaskStarted) {
      queue(task, &ZbPeriodicTaskStatus::RunOnStopStatic);
    }
  }
  EvDebug().Debug(fn, "[%s] Main Thread Exiting", name);
}
