// Intrusive reference counts: lifetimes, misuse, and last-reference triggers,
// alone and under eight threads.

#include "shared/zblib/zbsp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "shared/zblib/zbexception.h"

namespace {

// Counts its own destructions.
class Counted : public SPEnabled {
 public:
  explicit Counted(std::atomic<int>* deaths) : deaths_(deaths) {}
  ~Counted() override { ++*deaths_; }

 private:
  std::atomic<int>* deaths_;
};

std::string MessageOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const ZbException& e) {
    return e.formatError();
  }
  return "nothing thrown";
}

// The count lock is free for other threads (they could not read a count
// otherwise, and this would never return).
int32_t CountSeenFromAnotherThread(const SPEnabled* object) {
  int32_t count = 0;
  std::thread([&] { count = object->getCount(); }).join();
  return count;
}

struct TriggerLog {
  std::atomic<int> calls{0};
  std::atomic<bool> lockWasHeld{false};
  SPEnabled* object = nullptr;
  SPBase* ownerRef = nullptr;  // dropped by the trigger when set
};

void OnLastRef(void* arg) {
  auto* log = static_cast<TriggerLog*>(arg);
  ++log->calls;
  if (CountSeenFromAnotherThread(log->object) != 1) log->lockWasHeld = true;
  if (log->ownerRef != nullptr) *log->ownerRef = nullptr;  // 1 -> 0 inside the trigger
}

TEST(ZbSpTest, LifetimeFollowsTheReferences) {
  std::atomic<int> deaths{0};
  auto* object = new Counted(&deaths);
  EXPECT_EQ(0, object->getCount());
  {
    SPBase first(object);
    EXPECT_EQ(1, object->getCount());
    SPBase second(first);
    SPBase third;
    third = second;
    EXPECT_EQ(3, object->getCount());
    third = third;  // itself: no change
    EXPECT_EQ(3, object->getCount());
    third = object;  // the same object again through a pointer
    EXPECT_EQ(3, object->getCount());
    EXPECT_EQ(object, third.get());
    object->incCount();
    EXPECT_EQ(4, object->getCount());
    object->decCount();
  }
  EXPECT_EQ(1, deaths.load());

  // A copy of an object is a new object nobody holds; assignment keeps counts.
  auto* original = new Counted(&deaths);
  SPBase hold(original);
  Counted copy(*original);
  EXPECT_EQ(0, copy.getCount());
  copy = *original;
  EXPECT_EQ(0, copy.getCount());
  EXPECT_EQ(1, original->getCount());

  // Handing over between pointers: the new one is taken before the old goes.
  auto* next = new Counted(&deaths);
  SPBase other(next);
  hold = other;
  EXPECT_EQ(2, deaths.load()) << "original went";
  EXPECT_EQ(2, next->getCount());
}

// Tries to take a reference to itself while it is being destroyed, when its
// count reads -1.
class Resurrector : public SPEnabled {
 public:
  ~Resurrector() override {
    count = getCount();
    incMessage = MessageOf([&] { incCount(); });
    assignMessage = MessageOf([&] { SPBase ref(this); });
    countAfter = getCount();
  }
  static inline int32_t count = 0;
  static inline int32_t countAfter = 0;
  static inline std::string incMessage;
  static inline std::string assignMessage;
};

TEST(ZbSpTest, MisuseThrowsAndChangesNothing) {
  std::atomic<int> deaths{0};
  auto* object = new Counted(&deaths);
  EXPECT_EQ("SPEnabled::decCount(): SPEnabled object is corrupt (count<=0).",
            MessageOf([&] { object->decCount(); }));
  EXPECT_EQ(0, object->getCount());
  EXPECT_EQ(0, deaths.load()) << "still alive";
  delete object;  // never referenced: its owner destroys it

  { SPBase last(new Resurrector); }
  EXPECT_EQ(-1, Resurrector::count);
  EXPECT_EQ("SPEnabled::incCount(): Can't resurrect dead objects.", Resurrector::incMessage);
  EXPECT_EQ("SPBase::assign(): Can't resurrect dead objects.", Resurrector::assignMessage);
  EXPECT_EQ(-1, Resurrector::countAfter);
}

TEST(ZbSpTest, TriggerRunsEachTimeTheCountFallsToOne) {
  std::atomic<int> deaths{0};
  auto* object = new Counted(&deaths);
  TriggerLog log;
  log.object = object;
  object->addLastRefTrigger(OnLastRef, &log);
  SPBase owner(object);
  {
    SPBase other(object);
    EXPECT_EQ(0, log.calls.load());
  }
  EXPECT_EQ(1, log.calls.load());
  {
    SPBase again(object);
    SPBase more(again);
  }
  EXPECT_EQ(2, log.calls.load()) << "3 -> 2 -> 1: once";
  EXPECT_FALSE(log.lockWasHeld.load());

  // The trigger drops the owner's reference itself: 1 -> 0 without deadlock.
  log.ownerRef = &owner;
  { SPBase last(object); }
  EXPECT_EQ(3, log.calls.load());
  EXPECT_EQ(1, deaths.load());
  EXPECT_EQ(nullptr, owner.get());
}

TEST(ZbSpTest, ReplacedOrRemovedTriggerIsNotCalled) {
  std::atomic<int> deaths{0};
  auto* object = new Counted(&deaths);
  TriggerLog first;
  TriggerLog second;
  first.object = second.object = object;
  object->addLastRefTrigger(OnLastRef, &first);
  object->addLastRefTrigger(OnLastRef, &second);
  SPBase owner(object);
  SPBase(owner).get();
  EXPECT_EQ(0, first.calls.load());
  EXPECT_EQ(1, second.calls.load());
  object->addLastRefTrigger(nullptr, nullptr);
  SPBase(owner).get();
  EXPECT_EQ(1, second.calls.load());
}

// Eight threads take and drop references to shared objects while an owner
// keeps one: the trigger runs once per fall to 1, never under the lock, and
// every object dies exactly once.
TEST(ZbSpTest, EightThreadsShareObjects) {
  constexpr int kThreads = 8;
  constexpr int kObjects = 200;
  std::atomic<int> deaths{0};
  std::vector<SPBase> owners(kObjects);
  std::vector<TriggerLog> logs(kObjects);
  for (int i = 0; i < kObjects; ++i) {
    auto* object = new Counted(&deaths);
    logs[i].object = object;
    object->addLastRefTrigger(OnLastRef, &logs[i]);
    owners[i] = object;
  }
  // Every thread takes a reference to every object, then all drop them at
  // once: each count falls to 1 exactly once.
  std::vector<std::vector<SPBase>> held(kThreads, std::vector<SPBase>(kObjects));
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kObjects; ++i) held[t][i] = owners[i];
      ++ready;
      while (ready.load() != kThreads) std::this_thread::yield();
      for (int i = 0; i < kObjects; ++i) {
        SPBase extra(held[t][i]);  // churn: 2 -> ... never to 1 while held
        held[t][i] = nullptr;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kObjects; ++i) {
    EXPECT_EQ(1, logs[i].calls.load()) << i;
    EXPECT_FALSE(logs[i].lockWasHeld.load()) << i;
    EXPECT_EQ(1, logs[i].object->getCount());
  }
  EXPECT_EQ(0, deaths.load());

  // Now the owners go from eight threads at once, each with a copy racing.
  std::vector<SPBase> copies(owners);
  for (int t = 0; t < kThreads; ++t) {
    threads[t] = std::thread([&, t] {
      for (int i = t; i < kObjects; i += kThreads) {
        owners[i] = nullptr;
        copies[i] = nullptr;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(kObjects, deaths.load());
}

}  // namespace
