// A terminate takes effect in every blocking wait of the library: the thread
// ends with the code given to terminate, and what it held is given back.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/kernel_object.h"
#include "platform/os/thread.h"
#include "shared/zblib/mdsync.h"
#include "shared/zblib/zbexception.h"
#include "shared/zblib/zbsync.h"
#include "support/test_env.h"

namespace {

// 'S' once the thread sleeps in the kernel.
char ThreadState(uint32_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

uint32_t RunWait(void* arg) {
  (*static_cast<std::function<void()>*>(arg))();
  return 1;  // the wait came back: not what a terminate should give
}

struct Case {
  const char* name;
  std::function<void()> wait;
};

TEST(TerminateWaitTest, EveryWaitKindEndsWithTheTerminateCode) {
  zbtest::TestEnv env;

  ZbEvent event(true);
  ZbSemaphore semaphore(0);
  ZbSemaphore named_semaphore(0, 1, "terminate.semaphore");
  ZbMonitor monitor;
  MDMutex md_mutex("terminate.mdmutex", true);
  MDLock md_lock("terminate.mdlock", true);
  CNamedMutex named_mutex("terminate.cnamed", nullptr, false);
  ZbSharedLock shared(2, nullptr);
  zb::os::Handle any_event, any_semaphore, all_event, all_mutex;
  bool existed = false;
  ASSERT_EQ(zb::os::CreateEventObject(nullptr, true, false, 0600, &any_event, &existed), 0u);
  ASSERT_EQ(zb::os::CreateSemaphoreObject("terminate.any", 0, 5, 0600, &any_semaphore, &existed),
            0u);
  ASSERT_EQ(zb::os::CreateEventObject(nullptr, true, true, 0600, &all_event, &existed), 0u);
  ASSERT_EQ(zb::os::CreateMutexObject("terminate.all", false, 0600, &all_mutex, &existed), 0u);

  // This thread holds what the waits want.
  ASSERT_TRUE(md_mutex.set(0));
  ASSERT_TRUE(md_lock.set(0));
  ASSERT_EQ(named_mutex.lock(0, true), 1);
  ASSERT_EQ(zb::os::WaitForObject(all_mutex, 0), zb::os::kWaitObject0);
  ASSERT_TRUE(shared.getSharedLock(0));

  const zb::os::Handle* any[] = {&any_event, &any_semaphore};
  const zb::os::Handle* all[] = {&all_event, &all_mutex};
  const std::vector<Case> cases = {
      {"ZbEvent::wait", [&] { event.wait(); }},
      {"ZbEvent::wait(ms)", [&] { event.wait(60000); }},
      {"ZbSemaphore::wait", [&] { semaphore.wait(); }},
      {"ZbSemaphore::wait(ms)", [&] { semaphore.wait(60000); }},
      {"named ZbSemaphore::wait", [&] { named_semaphore.wait(); }},
      {"ZbMonitor::wait",
       [&] {
         ZbMonitorLock held(&monitor);
         monitor.wait();
       }},
      {"MDMutex::set", [&] { md_mutex.set(zb::os::kInfinite); }},
      {"MDMutex::set(ms)", [&] { md_mutex.set(60000); }},
      {"MDLock::set", [&] { md_lock.set(zb::os::kInfinite); }},
      {"CNamedMutex::lock", [&] { named_mutex.lock(-1, true); }},
      {"wait for any", [&] { zb::os::WaitForObjects(any, 2, false, zb::os::kInfinite); }},
      {"wait for all", [&] { zb::os::WaitForObjects(all, 2, true, zb::os::kInfinite); }},
      {"ZbSharedLock::getExclusiveLock", [&] { shared.getExclusiveLock(); }},
  };

  uint32_t code = 70;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto wait = c.wait;
    zb::os::ThreadHandle handle = nullptr;
    uint32_t tid = 0;
    ASSERT_EQ(zb::os::StartThread(RunWait, &wait, &handle, &tid), 0u);
    // Terminate once it sleeps (a terminate before would do as well: the wait
    // is where it takes effect either way).
    for (int i = 0; i < 500 && ThreadState(tid) != 'S'; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ++code;
    EXPECT_TRUE(zb::os::TerminateThread(handle, code));
    EXPECT_EQ(zb::os::WaitForThread(handle, 10000), zb::os::kWaitObject0);
    uint32_t exit_code = 0;
    EXPECT_TRUE(zb::os::GetThreadExitCode(handle, &exit_code));
    EXPECT_EQ(exit_code, code);
    EXPECT_TRUE(zb::os::CloseThreadHandle(handle));
  }

  // The monitor's waiter left it free: another thread enters and leaves.
  std::function<void()> enter = [&] { ZbMonitorLock again(&monitor); };
  zb::os::ThreadHandle enterer = nullptr;
  ASSERT_EQ(zb::os::StartThread(RunWait, &enter, &enterer, nullptr), 0u);
  EXPECT_EQ(zb::os::WaitForThread(enterer, 10000), zb::os::kWaitObject0);
  EXPECT_TRUE(zb::os::CloseThreadHandle(enterer));

  // The terminated exclusive acquirer gave back the slot it had taken.
  EXPECT_TRUE(shared.getSharedLock(0));
  EXPECT_FALSE(shared.getSharedLock(0));
  shared.release();
  shared.release();
  // The waits left the objects usable.
  semaphore.release(1);
  EXPECT_TRUE(semaphore.wait(0));
  event.set();
  EXPECT_TRUE(event.wait(0));
  md_mutex.unset();
  EXPECT_TRUE(md_mutex.set(0));
  md_mutex.unset();
  md_lock.unset();
  EXPECT_EQ(named_mutex.unlock(), 0);
  EXPECT_EQ(zb::os::ReleaseMutexObject(all_mutex), 0u);
  EXPECT_EQ(zb::os::WaitForObjects(all, 2, true, 0), zb::os::kWaitObject0);
  EXPECT_EQ(zb::os::ReleaseMutexObject(all_mutex), 0u);
}

}  // namespace
