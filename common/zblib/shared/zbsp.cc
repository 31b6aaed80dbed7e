#include "shared/zblib/zbsp.h"

#include <map>

#include "common/zblib/shared/zbsync_internal.h"
#include "platform/os/fork.h"
#include "shared/zblib/zbsync.h"

namespace {

struct Trigger {
  SPTriggerFn fn;
  void* arg;
};

// The reference-count lock: constant-initialised, so it works before (and
// after) every other constructor of the library.
constinit ZbCriticalSection g_countLock;
// Taken inside every other lock and held only for a count or a table change:
// a fork takes it last, so a child finds it free and the counts whole.
// Every take goes through here (the first registers that).
ZbCriticalSection* CountLock() {
  zb::os::HoldAcrossFork<&g_countLock, zb::os::kForkOrderRefCounts>();
  return &g_countLock;
}

// The trigger table is built before every other object of the library with a
// constructor and destroyed after them, so SPBase objects of other globals may
// come and go at load and unload.
std::map<const SPEnabled*, Trigger> g_triggers __attribute__((init_priority(101)));

// Leaves the lock before an exception leaves the operation.
// The count lock is handed from function to function (dismiss, then
// releaseAndLeave), which the thread-safety analysis cannot follow.
class LeaveOnThrow {
 public:
  LeaveOnThrow() ZB_NO_THREAD_SAFETY_ANALYSIS { CountLock()->enter(true); }
  ~LeaveOnThrow() ZB_NO_THREAD_SAFETY_ANALYSIS {
    if (held_) g_countLock.leave();
  }
  LeaveOnThrow(const LeaveOnThrow&) = delete;
  LeaveOnThrow& operator=(const LeaveOnThrow&) = delete;
  // The caller leaves it (or hands it on) from here.
  void dismiss() { held_ = false; }
  void leave() ZB_NO_THREAD_SAFETY_ANALYSIS {
    held_ = false;
    g_countLock.leave();
  }

 private:
  bool held_ = true;
};

constexpr char kDead[] = "Can't resurrect dead objects.";
constexpr char kCorrupt[] = "SPEnabled object is corrupt (count<=0).";

}  // namespace

// --- SPEnabled ----------------------------------------------------------------

SPEnabled::~SPEnabled() {
  CountLock();
  ZbCriticalSectionLock hold(&g_countLock);
  g_triggers.erase(this);
}

void SPEnabled::incCount() {
  LeaveOnThrow hold;
  if (count_ < 0) {
    hold.leave();  // no log line is written under the lock
    ZBSYNC_THROW("SPEnabled::incCount", kDead);
  }
  ++count_;
}

void SPEnabled::decCount() {
  LeaveOnThrow hold;
  if (count_ <= 0) {
    hold.leave();
    ZBSYNC_THROW("SPEnabled::decCount", kCorrupt);
  }
  hold.dismiss();
  releaseAndLeave(this);
}

int32_t SPEnabled::getCount() const {
  CountLock();
  ZbCriticalSectionLock hold(&g_countLock);
  return count_;
}

void SPEnabled::addLastRefTrigger(SPTriggerFn fn, void* arg) {
  CountLock();
  ZbCriticalSectionLock hold(&g_countLock);
  if (fn == nullptr) {
    g_triggers.erase(this);
  } else {
    g_triggers[this] = Trigger{fn, arg};
  }
}

// Leaves the count lock its caller took.
void SPEnabled::releaseAndLeave(SPEnabled* object) ZB_NO_THREAD_SAFETY_ANALYSIS {
  const int32_t count = --object->count_;
  if (count == 0) {
    object->count_ = -1;
    g_countLock.leave();
    object->destroy();
    return;
  }
  if (count == 1) {
    const auto found = g_triggers.find(object);
    if (found != g_triggers.end()) {
      // A copy: once the lock is left the object may change or go.
      const Trigger trigger = found->second;
      g_countLock.leave();
      trigger.fn(trigger.arg);
      return;
    }
  }
  g_countLock.leave();
}

// --- SPBase -------------------------------------------------------------------

SPBase::~SPBase() {
  CountLock()->enter(true);
  SPEnabled* old = object_;
  object_ = nullptr;
  if (old != nullptr) {
    SPEnabled::releaseAndLeave(old);
  } else {
    g_countLock.leave();
  }
}

SPBase& SPBase::assign(const SPBase& other) {
  if (&other == this) return *this;
  // `other` belongs to the calling thread: its pointer is read without the lock.
  return assign(other.object_);
}

SPBase& SPBase::assign(SPEnabled* object) {
  LeaveOnThrow hold;
  if (object != nullptr) {
    if (object->count_ < 0) {
      hold.leave();
      ZBSYNC_THROW("SPBase::assign", kDead);
    }
    ++object->count_;
  }
  SPEnabled* old = object_;
  object_ = object;
  if (old == nullptr) return *this;
  if (old->count_ < 1) {
    hold.leave();
    ZBSYNC_THROW("SPBase::assign", kCorrupt);
  }
  hold.dismiss();
  SPEnabled::releaseAndLeave(old);
  return *this;
}
