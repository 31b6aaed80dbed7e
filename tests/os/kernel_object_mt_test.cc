// Kernel objects across threads and processes, including processes that die
// holding them.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/os/error.h"
#include "platform/os/kernel_object.h"
#include "platform/os/kernel_object_impl.h"
#include "platform/os/kernel_object_segment.h"
#include "platform/os/process_identity.h"
#include "support/child_watch.h"
#include "support/object_holder.h"
#include "support/sanitizers.h"
#include "support/test_env.h"

namespace zb::os {
namespace {

class KernelObjectMtTest : public ::testing::Test {
 protected:
  zbtest::TestEnv env_;
};

// A child that runs `fn`, then tells the parent through a pipe and waits to
// be killed.
pid_t StartHolder(const std::function<bool()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    char ok = fn() ? 'y' : 'n';
    if (write(fds[1], &ok, 1) != 1) _exit(3);
    for (;;) pause();
  }
  close(fds[1]);
  char ok = 0;
  ssize_t n = read(fds[0], &ok, 1);
  close(fds[0]);
  if (n != 1 || ok != 'y') {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

void KillAndReap(pid_t pid) {
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

TEST_F(KernelObjectMtTest, ProcessThatDiesHoldingAMutexAbandonsIt) {
  Handle m;
  ASSERT_EQ(CreateMutexObject("dying_owner", false, kDefaultObjectMode, &m, nullptr),
            ERROR_SUCCESS);
  int rc = zbtest::RunInChild([] {
    Handle h;
    if (OpenMutexObject("dying_owner", &h) != ERROR_SUCCESS) return 1;
    if (WaitForObject(h, 0) != kWaitObject0) return 2;
    if (WaitForObject(h, 0) != kWaitObject0) return 3;  // held twice
    _exit(0);
  });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(WaitForObject(m, 5000), kWaitAbandoned0);
  // The new owner holds it once, normally.
  std::thread other([&] { EXPECT_EQ(WaitForObject(m, 0), kWaitTimeout); });
  other.join();
  EXPECT_EQ(ReleaseMutexObject(m), ERROR_SUCCESS);
  EXPECT_EQ(WaitForObject(m, 0), kWaitObject0);
  EXPECT_EQ(ReleaseMutexObject(m), ERROR_SUCCESS);
}

// A forked child is another thread: it neither owns what its parent's
// forking thread holds nor can it give it back, whether that thread is the
// main one or not.
TEST_F(KernelObjectMtTest, AForkedChildDoesNotOwnItsParentsMutex) {
  for (const bool from_other_thread : {false, true}) {
    SCOPED_TRACE(from_other_thread ? "forked by another thread" : "forked by the main thread");
    Handle m;
    ASSERT_EQ(CreateMutexObject("forked_owner", false, kDefaultObjectMode, &m, nullptr),
              ERROR_SUCCESS);
    int rc = -1;
    auto take_and_fork = [&] {
      if (WaitForObject(m, 0) != kWaitObject0) return;
      rc = zbtest::RunInChild([&] {
        if (WaitForObject(m, 0) != kWaitTimeout) return 1;
        return ReleaseMutexObject(m) == ERROR_NOT_OWNER ? 0 : 2;
      });
      EXPECT_EQ(ReleaseMutexObject(m), ERROR_SUCCESS);
    };
    if (from_other_thread) {
      std::thread t(take_and_fork);
      t.join();
    } else {
      take_and_fork();
    }
    EXPECT_EQ(rc, 0);
    m.Close();
  }
}

// A forked child's first named call takes no lock that another thread of
// its parent may have held at the fork. Each child runs under an alarm: a
// call that waits for such a lock ends it with SIGALRM.
TEST_F(KernelObjectMtTest, AForkedChildsFirstNamedCallNeverWaitsForItsParentsThreads) {
  Handle lock, there;
  ASSERT_EQ(CreateSemaphoreObject("fork_lock", 1, 1, kDefaultObjectMode, &lock, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(CreateMutexObject("fork_there", false, kDefaultObjectMode, &there, nullptr),
            ERROR_SUCCESS);
  struct Busy {
    const char* label;
    std::function<void()> step;
  };
  const Busy busy[] = {
      {"a thread takes a semaphore as a lock",
       [&] {
         if (WaitForSemaphoreAsLock(lock, kInfinite) == kWaitObject0) {
           (void)ReleaseSemaphoreObject(lock, 1, nullptr);
         }
       }},
      {"a thread opens and closes",
       [] {
         Handle h;
         (void)OpenMutexObject("fork_there", &h);
       }},
  };
  struct First {
    const char* label;
    std::function<bool()> call;
  };
  const First first[] = {
      {"open",
       [] {
         Handle h;
         return OpenMutexObject("fork_there", &h) == ERROR_SUCCESS;
       }},
      {"create",
       [] {
         Handle h;
         return CreateEventObject("fork_new", false, false, kDefaultObjectMode, &h, nullptr) ==
                ERROR_SUCCESS;
       }},
  };
  // Under AddressSanitizer a child may also wait for ever on the runtime's
  // own allocator lock, which a busy parent thread held at the fork (see
  // support/child_watch.h): such a child is counted apart, a hang anywhere
  // else fails the row.
  ASSERT_EQ(zbtest::NoteSanitizerRuntime(), zbtest::kAddressSanitizer);
  for (const Busy& b : busy) {
    for (const First& f : first) {
      SCOPED_TRACE(std::string(b.label) + ", first call in the child: " + f.label);
      std::atomic<bool> stop{false};
      std::thread worker([&] {
        while (!stop.load()) b.step();
      });
      int hung = 0;
      int in_sanitizer = 0;
      for (int i = 0; i < 40; ++i) {
        const int rc = zbtest::RunInChild([&] {
          zbtest::WatchChild(20);
          return f.call() ? 0 : 1;
        });
        if (rc == zbtest::kChildInSanitizer) {
          ++in_sanitizer;
          continue;
        }
        EXPECT_TRUE(rc == 0 || rc == 128 + SIGALRM) << rc;
        if (rc == 128 + SIGALRM && ++hung > 0) break;  // one is enough to tell
      }
      stop.store(true);
      worker.join();
      EXPECT_EQ(hung, 0);
      if (in_sanitizer > 0) {
        std::printf("%s, %s: %d of 40 children waited on the sanitizer runtime's own lock\n",
                    b.label, f.label, in_sanitizer);
      }
      // A child that died inside the object's lock costs the parent nothing.
      EXPECT_EQ(WaitForSemaphoreAsLock(lock, 20000), kWaitObject0);
      EXPECT_EQ(ReleaseSemaphoreObject(lock, 1, nullptr), ERROR_SUCCESS);
    }
  }
}

// --- A holder that executes another program ----------------------------------

constexpr const char* kExecTest = "--gtest_filter=KernelObjectMtTest.AHolderThatExecsIsGone";

// Replaces the calling process's program by this test program in `role`
// (see ExecRole), in the same object namespace.
[[noreturn]] void ExecThisTest(const char* role) {
  setenv("ZBTEST_EXEC_OBJECTS", getenv("SOLMIRA_OBJECTS"), 1);
  setenv("ZBTEST_EXEC_ROLE", role, 1);
  execl("/proc/self/exe", "kernel_object_mt_test", kExecTest, static_cast<char*>(nullptr));
  _exit(120);
}

[[noreturn]] void ExecSleep() {
  execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
  _exit(121);
}

// What the program started by ExecThisTest does, as a test.
void ExecRole(const std::string& role) {
  setenv("SOLMIRA_OBJECTS", getenv("ZBTEST_EXEC_OBJECTS"), 1);
  Handle h;
  if (role == "mutex_probe") {
    // The image before this one took the mutex: this one never did.
    ASSERT_EQ(OpenMutexObject("exec_m", &h), ERROR_SUCCESS);
    EXPECT_EQ(ReleaseMutexObject(h), ERROR_NOT_OWNER);
    EXPECT_EQ(WaitForObject(h, 0), kWaitAbandoned0);
    EXPECT_EQ(ReleaseMutexObject(h), ERROR_SUCCESS);
  } else if (role == "semaphore_probe") {
    ASSERT_EQ(OpenSemaphoreObject("exec_s", &h), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSemaphoreAsLock(h, 5000), kWaitAbandoned0);
  } else if (role == "thread_execs") {
    // The leader holds; another thread executes a program.
    ASSERT_EQ(OpenMutexObject("exec_m", &h), ERROR_SUCCESS);
    ASSERT_EQ(WaitForObject(h, 0), kWaitObject0);
    std::thread([] { ExecSleep(); }).detach();
    for (;;) pause();
  }
}

// A holder whose program is replaced (execve keeps its process and thread
// ids and start time) is gone: a waiter elsewhere gets the abandoned
// result, and the new program is not the holder.
TEST_F(KernelObjectMtTest, AHolderThatExecsIsGone) {
  if (const char* role = getenv("ZBTEST_EXEC_ROLE")) {
    ExecRole(role);
    return;
  }
  Handle m, s;
  ASSERT_EQ(CreateMutexObject("exec_m", false, kDefaultObjectMode, &m, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(CreateSemaphoreObject("exec_s", 1, 1, kDefaultObjectMode, &s, nullptr), ERROR_SUCCESS);
  enum class Then { kSleep, kProbe, kThreadExecs };
  struct Case {
    const char* label;
    bool semaphore;  // else the mutex
    Then then;
  };
  const Case cases[] = {
      {"mutex holder execs: a waiter elsewhere", false, Then::kSleep},
      {"a non-leader thread execs while the leader holds", false, Then::kThreadExecs},
      {"mutex holder execs: the new program", false, Then::kProbe},
      {"lock semaphore holder execs: a waiter elsewhere", true, Then::kSleep},
      {"lock semaphore holder execs: the new program", true, Then::kProbe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
      if (c.then == Then::kThreadExecs) ExecThisTest("thread_execs");
      Handle h;
      const bool took = c.semaphore ? OpenSemaphoreObject("exec_s", &h) == ERROR_SUCCESS &&
                                          WaitForSemaphoreAsLock(h, 0) == kWaitObject0
                                    : OpenMutexObject("exec_m", &h) == ERROR_SUCCESS &&
                                          WaitForObject(h, 0) == kWaitObject0;
      if (!took) _exit(122);
      if (c.then == Then::kProbe) ExecThisTest(c.semaphore ? "semaphore_probe" : "mutex_probe");
      ExecSleep();
    }
    ASSERT_GT(child, 0);
    if (c.then == Then::kProbe) {
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
      // Once the child holds, wait for it as another process would.
      kobj::Segment* seg = (c.semaphore ? s : m).impl()->seg;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while ((c.semaphore ? kobj::Get(seg->count) != 0 : kobj::Get(seg->owner) == 0) &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the exec done
      EXPECT_EQ(c.semaphore ? WaitForSemaphoreAsLock(s, 10000) : WaitForObject(m, 10000),
                kWaitAbandoned0);
      KillAndReap(child);
    }
    if (c.semaphore) {
      (void)ReleaseSemaphoreObject(s, 1, nullptr);
    } else {
      while (ReleaseMutexObject(m) == ERROR_SUCCESS) {
      }
    }
  }
}

TEST_F(KernelObjectMtTest, SleepingWaiterGetsTheMutexWhenTheOwnerIsKilled) {
  Handle m;
  ASSERT_EQ(CreateMutexObject("killed_owner", false, kDefaultObjectMode, &m, nullptr),
            ERROR_SUCCESS);
  pid_t holder = StartHolder([] {
    Handle h;
    return OpenMutexObject("killed_owner", &h) == ERROR_SUCCESS &&
           WaitForObject(h, 0) == kWaitObject0 && (h.Close(), true);
  });
  ASSERT_GT(holder, 0);
  std::thread waiter([&] {
    EXPECT_EQ(WaitForObject(m, kInfinite), kWaitAbandoned0);
    EXPECT_EQ(ReleaseMutexObject(m), ERROR_SUCCESS);
  });
  KillAndReap(holder);
  waiter.join();
}

TEST_F(KernelObjectMtTest, EventAndSemaphoreSignalBetweenProcesses) {
  Handle go, done;
  ASSERT_EQ(CreateEventObject("go", false, false, kDefaultObjectMode, &go, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(CreateSemaphoreObject("done", 0, 10, kDefaultObjectMode, &done, nullptr),
            ERROR_SUCCESS);
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    Handle g, d;
    if (OpenEventObject("go", &g) != ERROR_SUCCESS) _exit(1);
    if (OpenSemaphoreObject("done", &d) != ERROR_SUCCESS) _exit(2);
    for (int i = 0; i < 3; ++i) {
      if (WaitForObject(g, 10000) != kWaitObject0) _exit(3);
      if (ReleaseSemaphoreObject(d, 1, nullptr) != ERROR_SUCCESS) _exit(4);
    }
    _exit(0);
  }
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(SetEventObject(go), ERROR_SUCCESS);
    ASSERT_EQ(WaitForObject(done, 10000), kWaitObject0) << i;
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(KernelObjectMtTest, WaitForAnyWakesOnAnotherProcessesSignal) {
  Handle a, b;
  ASSERT_EQ(CreateEventObject("any_a", true, false, kDefaultObjectMode, &a, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(CreateSemaphoreObject("any_b", 0, 1, kDefaultObjectMode, &b, nullptr), ERROR_SUCCESS);
  const Handle* set[] = {&a, &b};
  std::thread poster([] {
    zbtest::RunInChild([] {
      Handle s;
      if (OpenSemaphoreObject("any_b", &s) != ERROR_SUCCESS) return 1;
      return ReleaseSemaphoreObject(s, 1, nullptr) == ERROR_SUCCESS ? 0 : 2;
    });
  });
  EXPECT_EQ(WaitForObjects(set, 2, false, 10000), kWaitObject0 + 1);
  poster.join();
}

// kill -9 of a process that created and holds each kind leaves nothing that
// blocks the next process: the dead segment is taken over on the next create.
TEST_F(KernelObjectMtTest, KilledHolderLeavesNothingBehind) {
  pid_t holder = StartHolder([] {
    static Handle m, e, s, mem;
    return CreateMutexObject("k_mutex", true, kDefaultObjectMode, &m, nullptr) == 0 &&
           CreateEventObject("k_event", true, false, kDefaultObjectMode, &e, nullptr) == 0 &&
           CreateSemaphoreObject("k_sem", 0, 1, kDefaultObjectMode, &s, nullptr) == 0 &&
           CreateSharedMemory("k_mem", 64, kDefaultObjectMode, &mem, nullptr) == 0 &&
           (static_cast<char*>(SharedMemoryAddress(mem))[0] = 'x', true);
  });
  ASSERT_GT(holder, 0);
  KillAndReap(holder);

  int rc = zbtest::RunInChild([] {
    Handle m, e, s, mem;
    bool existed = true;
    // Opening finds nothing: everyone who had these is gone.
    if (OpenMutexObject("k_mutex", &m) != ERROR_FILE_NOT_FOUND) return 1;
    if (CreateMutexObject("k_mutex", false, kDefaultObjectMode, &m, &existed) != 0 || existed)
      return 2;
    if (WaitForObject(m, 0) != kWaitObject0) return 3;
    if (CreateEventObject("k_event", true, true, kDefaultObjectMode, &e, &existed) != 0 || existed)
      return 4;
    if (WaitForObject(e, 0) != kWaitObject0) return 5;
    if (CreateSemaphoreObject("k_sem", 1, 1, kDefaultObjectMode, &s, &existed) != 0 || existed)
      return 6;
    if (WaitForObject(s, 0) != kWaitObject0) return 7;
    if (CreateSharedMemory("k_mem", 64, kDefaultObjectMode, &mem, &existed) != 0 || existed)
      return 8;
    if (static_cast<char*>(SharedMemoryAddress(mem))[0] != 0) return 9;
    return ReleaseMutexObject(m) == ERROR_SUCCESS ? 0 : 10;
  });
  EXPECT_EQ(rc, 0);
  // The last closer (the second child) removed every segment.
  for (const char* name : {"k_mutex", "k_event", "k_sem", "k_mem"}) {
    std::string path = std::string("/dev/shm/") + getenv("SOLMIRA_OBJECTS") + ".o." + name;
    EXPECT_NE(access(path.c_str(), F_OK), 0) << name;
  }
}

// A process killed inside a call, holding an object's own bookkeeping lock,
// must not wedge the object for everybody else.
TEST_F(KernelObjectMtTest, DeathInsideTheBookkeepingLockIsRepaired) {
  Handle e;
  ASSERT_EQ(CreateEventObject("wedge", true, false, kDefaultObjectMode, &e, nullptr),
            ERROR_SUCCESS);
  const std::string path = std::string("/dev/shm/") + getenv("SOLMIRA_OBJECTS") + ".o.wedge";
  ASSERT_EQ(zbtest::RunInChild([&] {
              int fd = open(path.c_str(), O_RDWR);
              if (fd < 0) return 1;
              void* mem =
                  mmap(nullptr, kobj::HeaderSize(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
              if (mem == MAP_FAILED) return 2;
              if (kobj::LockSegment(static_cast<kobj::Segment*>(mem)) != ERROR_SUCCESS) return 3;
              _exit(0);
            }),
            0);
  EXPECT_EQ(SetEventObject(e), ERROR_SUCCESS);
  EXPECT_EQ(WaitForObject(e, 1000), kWaitObject0);
  Handle again;
  EXPECT_EQ(OpenEventObject("wedge", &again), ERROR_SUCCESS);
}

// An object's bookkeeping lock lies in memory that each of its users can
// write. Its lock word left as held by a thread that never ends (thread id
// 1) makes every open and every call fail after a bounded wait (shortened
// here) instead of hanging. The calls run in a child with an alarm, so a
// hang shows as that signal.
TEST_F(KernelObjectMtTest, ALockWordHeldForEverFailsCallsInsteadOfHangingThem) {
  kobj::SetSegmentLockLimitForTesting(300);
  Handle e, s, mem;
  ASSERT_EQ(CreateEventObject("held_e", true, false, 0666, &e, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(CreateSemaphoreObject("held_s", 1, 1, 0666, &s, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(CreateSharedMemory("held_m", 64, 0666, &mem, nullptr), ERROR_SUCCESS);
  const auto set_lock_word = [](const Handle& h, int word) {
    std::atomic_ref<uint64_t>(h.impl()->seg->lock).store(static_cast<uint64_t>(word));
  };
  const int rc = zbtest::RunInChild([&] {
    alarm(60);
    // Mappings of its own: it would share the ones it inherited, which
    // never ask the lock again.
    e.Close();
    s.Close();
    if (syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
        syscall(SYS_setresuid, 65533, 65533, 65533) != 0) {
      return 100;
    }
    Handle ce, cs;
    if (OpenEventObject("held_e", &ce) != 0 || OpenSemaphoreObject("held_s", &cs) != 0) return 1;
    for (const Handle* h : {&ce, &cs, &mem}) set_lock_word(*h, 1);
    const auto timed_out = [](uint32_t result) {
      return result == kWaitFailed && GetLastError() == ERROR_TIMEOUT;
    };
    if (SetEventObject(ce) != ERROR_TIMEOUT) return 2;
    if (ResetEventObject(ce) != ERROR_TIMEOUT) return 3;
    if (!timed_out(WaitForObject(ce, kInfinite))) return 4;
    const Handle* both[] = {&ce, &cs};
    if (!timed_out(WaitForObjects(both, 2, false, kInfinite))) return 5;
    if (!timed_out(WaitForObjects(both, 2, true, kInfinite))) return 6;
    if (ReleaseSemaphoreObject(cs, 1, nullptr) != ERROR_TIMEOUT) return 7;
    if (!timed_out(WaitForSemaphoreAsLock(cs, kInfinite))) return 8;
    ce.Close();  // returns, and leaves the object as it is
    Handle again, block;
    if (OpenEventObject("held_e", &again) != ERROR_TIMEOUT || again.valid()) return 9;
    if (OpenSharedMemory("held_m", &block) != ERROR_TIMEOUT || block.valid()) return 10;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  for (const Handle* h : {&e, &s, &mem}) set_lock_word(*h, 0);
  kobj::SetSegmentLockLimitForTesting(0);
  // Free again, the objects work as before.
  EXPECT_EQ(SetEventObject(e), ERROR_SUCCESS);
  EXPECT_EQ(WaitForObject(e, 0), kWaitObject0);
}

// Every account may write an object of mode 0666. A stranger keeps writing
// chosen addresses over the words of the header where a lock could keep
// pointers while root uses the objects: root's calls may fail, never crash
// or hang (they run in a child with an alarm).
TEST_F(KernelObjectMtTest, AStrangersWritesInTheHeaderNeverSteerRoot) {
  kobj::SetSegmentLockLimitForTesting(300);
  const char* names[] = {"Victim", "victim_e", "victim_x"};
  Handle mem, e, x;
  ASSERT_EQ(CreateSharedMemory(names[0], 64, 0666, &mem, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(CreateEventObject(names[1], false, false, 0666, &e, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(CreateMutexObject(names[2], false, 0666, &x, nullptr), ERROR_SUCCESS);
  const std::string prefix = std::string("/dev/shm/") + getenv("SOLMIRA_OBJECTS") + ".o.";
  zbtest::ObjectHolder stranger(65534, [&] {
    std::vector<std::atomic_ref<uint64_t>> words;
    for (const char* name : names) {
      const int fd = open((prefix + name).c_str(), O_RDWR);
      if (fd < 0) return false;
      void* at = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (at == MAP_FAILED) return false;
      // Past the fixed fields, through the lock and the mutex's owner.
      for (size_t offset = 32; offset < 96; offset += 8) {
        if (offset == 32) continue;  // the lock word itself only delays
        words.emplace_back(*reinterpret_cast<uint64_t*>(static_cast<char*>(at) + offset));
      }
    }
    std::thread([words] {
      for (uint64_t round = 0;; ++round) {
        for (size_t i = 0; i < words.size(); ++i) words[i].store(0x1000 + 8 * (round % 64));
      }
    }).detach();
    return true;
  });
  ASSERT_TRUE(stranger.ready());
  const int rc = zbtest::RunInChild([&] {
    // A loaded machine runs fewer rounds; the alarm only catches a call that
    // never returns.
    alarm(240);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int round = 0; round < 2000 && std::chrono::steady_clock::now() < until; ++round) {
      Handle block, event;
      (void)OpenSharedMemory(names[0], &block);
      (void)OpenEventObject(names[1], &event);
      (void)SetEventObject(e);
      (void)WaitForObject(e, 0);
      if (WaitForObject(x, 0) == kWaitObject0) (void)ReleaseMutexObject(x);
    }
    return 0;
  });
  EXPECT_EQ(rc, 0);
  kobj::SetSegmentLockLimitForTesting(0);
}

// A wait for all takes the objects' locks in the order of their ids, which
// a stranger may change while the wait sorts them: the wait may fail, never
// crash (in a child with an alarm).
TEST_F(KernelObjectMtTest, IdsChangingUnderAWaitForAllNeverCrashIt) {
  constexpr int kObjects = 64;
  std::vector<Handle> events(kObjects);
  std::vector<const Handle*> all;
  for (int i = 0; i < kObjects; ++i) {
    const std::string name = "ids_" + std::to_string(i);
    ASSERT_EQ(CreateEventObject(name.c_str(), true, true, 0666, &events[i], nullptr), 0u);
    all.push_back(&events[i]);
  }
  const std::string prefix = std::string("/dev/shm/") + getenv("SOLMIRA_OBJECTS") + ".o.ids_";
  zbtest::ObjectHolder stranger(65534, [&] {
    std::vector<std::atomic_ref<uint64_t>> ids;
    for (int i = 0; i < kObjects; ++i) {
      const int fd = open((prefix + std::to_string(i)).c_str(), O_RDWR);
      if (fd < 0) return false;
      void* at = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (at == MAP_FAILED) return false;
      ids.emplace_back(*reinterpret_cast<uint64_t*>(static_cast<char*>(at) + 8));
    }
    std::thread([ids] {
      for (uint64_t round = 1;; ++round) {
        for (size_t i = 0; i < ids.size(); ++i)
          ids[i].store((round * 2654435761u + i * 40503u) % 97);
      }
    }).detach();
    return true;
  });
  ASSERT_TRUE(stranger.ready());
  const int rc = zbtest::RunInChild([&] {
    alarm(240);  // as above
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int round = 0; round < 20000 && std::chrono::steady_clock::now() < until; ++round) {
      (void)WaitForObjects(all.data(), kObjects, true, 0);
    }
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// A waiter never trusts a word others may write to wake it. A stranger
// keeps the waiters count at 0 (so a set skips the wake) or cuts the file
// short under the sleeping waiter (whose futex then never hears the set):
// the wait still ends within a bounded delay, taken or failed. Each row runs
// in a child with an alarm, so a waiter that sleeps on shows as that signal.
TEST_F(KernelObjectMtTest, AWaiterLooksAgainWhateverOthersWriteOrCut) {
  enum class Attack { kZeroWaiters, kCutShort };
  enum class WaitKind { kEvent, kSemaphore, kLock, kAny, kAll };
  struct Row {
    const char* label;
    Attack attack;
    WaitKind wait;
  };
  const Row rows[] = {
      {"event, wake swallowed", Attack::kZeroWaiters, WaitKind::kEvent},
      {"semaphore, wake swallowed", Attack::kZeroWaiters, WaitKind::kSemaphore},
      {"lock, wake swallowed", Attack::kZeroWaiters, WaitKind::kLock},
      {"any, wake swallowed", Attack::kZeroWaiters, WaitKind::kAny},
      {"all, wake swallowed", Attack::kZeroWaiters, WaitKind::kAll},
      {"event, file cut", Attack::kCutShort, WaitKind::kEvent},
      {"lock, file cut", Attack::kCutShort, WaitKind::kLock},
      {"any, file cut", Attack::kCutShort, WaitKind::kAny},
      {"all, file cut", Attack::kCutShort, WaitKind::kAll},
  };
  const std::string prefix = std::string("/dev/shm/") + getenv("SOLMIRA_OBJECTS") + ".o.";
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string suffix = std::to_string(index++);
    const std::string names[] = {"wake_e" + suffix, "wake_s" + suffix};
    Handle e, s;
    ASSERT_EQ(CreateEventObject(names[0].c_str(), false, false, 0666, &e, nullptr), 0u);
    // The lock row takes the count first, so its wait sleeps.
    ASSERT_EQ(CreateSemaphoreObject(names[1].c_str(), 0, 1, 0666, &s, nullptr), 0u);
    const bool cut = row.attack == Attack::kCutShort;
    // The stranger starts first: a process forked from one with threads
    // starts none under ThreadSanitizer. The count it keeps at 0 is the one
    // each sleeping wait adds itself to.
    std::unique_ptr<zbtest::ObjectHolder> stranger;
    if (!cut) {
      stranger = std::make_unique<zbtest::ObjectHolder>(65534, [&] {
        std::vector<std::atomic_ref<uint32_t>> words;
        for (const std::string& name : names) {
          const int fd = open((prefix + name).c_str(), O_RDWR);
          if (fd < 0) return false;
          void* at = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
          if (at == MAP_FAILED) return false;
          words.emplace_back(static_cast<kobj::Segment*>(at)->waiters);
        }
        std::thread([words] {
          for (;;) {
            for (const auto& w : words) w.store(0);
          }
        }).detach();
        return true;
      });
      ASSERT_TRUE(stranger->ready());
    }
    const int rc = zbtest::RunInChild([&] {
      alarm(20);
      std::atomic<uint32_t> result{UINT32_MAX - 1};
      std::atomic<uint32_t> error{0};
      std::thread waiter([&] {
        const Handle* both[] = {&e, &s};
        uint32_t r = kWaitFailed;
        switch (row.wait) {
          case WaitKind::kEvent:
            r = WaitForObject(e, kInfinite);
            break;
          case WaitKind::kSemaphore:
            r = WaitForObject(s, kInfinite);
            break;
          case WaitKind::kLock:
            r = WaitForSemaphoreAsLock(s, kInfinite);
            break;
          case WaitKind::kAny:
            r = WaitForObjects(both, 2, false, kInfinite);
            break;
          case WaitKind::kAll:
            r = WaitForObjects(both, 2, true, kInfinite);
            break;
        }
        error = GetLastError();
        result = r;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // asleep by now
      if (cut) {
        const int done = zbtest::RunInChild([&] {
          if (syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
              syscall(SYS_setresuid, 65534, 65534, 65534) != 0) {
            return 100;
          }
          for (const std::string& name : names) {
            if (truncate((prefix + name).c_str(), 0) != 0) return 1;
          }
          return 0;
        });
        if (done != 0) return 20 + done;
      }
      (void)SetEventObject(e);
      (void)ReleaseSemaphoreObject(s, 1, nullptr);
      waiter.join();
      if (cut) {
        return result == kWaitFailed && error == ERROR_INVALID_HANDLE ? 0 : 10;
      }
      return result == kWaitObject0 || result == kWaitObject0 + 1 ? 0 : 11;
    });
    EXPECT_EQ(rc, 0);
  }
}

// The bookkeeping lock names its holder by thread id and start time. A
// holder that died leaves its word behind; its id, taken since by another
// process that lives on, is not taken for the holder.
TEST_F(KernelObjectMtTest, ALockWordOfAReusedIdIsTakenOver) {
  kobj::SetSegmentLockLimitForTesting(3000);
  Handle e;
  ASSERT_EQ(CreateEventObject("reused_id", false, false, 0666, &e, nullptr), 0u);
  pid_t idle = StartHolder([] { return true; });
  ASSERT_GT(idle, 0);
  char state = 0;
  uint64_t ticks = 0;
  ASSERT_TRUE(ReadProcessStat(static_cast<uint32_t>(idle), &state, &ticks));
  // What a thread of that id that started a moment earlier left held.
  const uint64_t word = ((ticks - 1) & 0xFFFFFFFFu) << 32 | static_cast<uint32_t>(idle);
  std::atomic_ref<uint64_t>(e.impl()->seg->lock).store(word);
  EXPECT_EQ(SetEventObject(e), ERROR_SUCCESS);
  EXPECT_EQ(WaitForObject(e, 0), kWaitObject0);
  Handle again;
  EXPECT_EQ(OpenEventObject("reused_id", &again), ERROR_SUCCESS);
  KillAndReap(idle);
  kobj::SetSegmentLockLimitForTesting(0);
}

// The instrument for the whole class: another account writes random values
// into every word of the headers (the lock word, the waiters count, the
// mutex's owner, the opener table and the rest) and cuts the files short,
// while root's users run every call, waits without a limit included, with
// the objects signalled all along. Every call returns within a bound or
// fails; no signal ends a process. A fresh set of objects is attacked in
// each of a few slots of time, and cut at the end of its slot.
TEST_F(KernelObjectMtTest, AHostileWriterMakesCallsFailButNeverHangOrKill) {
  constexpr int kSlots = 5;
  constexpr int64_t kSlotNs = 800'000'000;
  // Wide: a busy machine. A segment lock a stranger keeps costs a call 300 ms
  // (the child's limit), and every wait ends by its slot's cut.
  constexpr int64_t kCallBoundNs = 20'000'000'000;
  // What the workers open, then the event the signaller creates: a create
  // that finds the name gone (its opener table, written over, named nobody
  // alive) makes a fresh event that no stranger cuts, which no worker may
  // then wait on.
  const char* kinds[] = {"x", "e", "m", "s", "b", "c"};
  constexpr int kOpened = 5;
  const auto name_of = [](const char* kind, int slot) {
    return std::string("hw_") + kind + std::to_string(slot);
  };
  std::vector<Handle> made;
  for (int slot = 0; slot < kSlots; ++slot) {
    Handle x, e, m, s, b, c;
    ASSERT_EQ(CreateMutexObject(name_of("x", slot).c_str(), false, 0666, &x, nullptr), 0u);
    ASSERT_EQ(CreateEventObject(name_of("e", slot).c_str(), false, false, 0666, &e, nullptr), 0u);
    ASSERT_EQ(CreateEventObject(name_of("m", slot).c_str(), true, false, 0666, &m, nullptr), 0u);
    ASSERT_EQ(CreateSemaphoreObject(name_of("s", slot).c_str(), 0, 1, 0666, &s, nullptr), 0u);
    ASSERT_EQ(CreateSharedMemory(name_of("b", slot).c_str(), 64, 0666, &b, nullptr), 0u);
    ASSERT_EQ(CreateEventObject(name_of("c", slot).c_str(), false, false, 0666, &c, nullptr), 0u);
    for (Handle* h : {&x, &e, &m, &s, &b, &c}) made.push_back(std::move(*h));
  }
  const auto now_ns = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  const int64_t start = now_ns() + 500'000'000;
  const auto slot_at = [&](int64_t t) { return t < start ? -1 : int((t - start) / kSlotNs); };
  const std::string prefix = std::string("/dev/shm/") + getenv("SOLMIRA_OBJECTS") + ".o.";
  const size_t header = kobj::HeaderSize();

  zbtest::ObjectHolder stranger(65534, [&] {
    std::vector<std::vector<uint64_t*>> words(kSlots);
    // Kept open to cut the files themselves: its writes to the opener table
    // may make the child remove a name, or the signaller make the name anew,
    // while the child's threads still wait on the first file.
    std::vector<std::vector<int>> files(kSlots);
    for (int slot = 0; slot < kSlots; ++slot) {
      for (const char* kind : kinds) {
        const std::string path = prefix + name_of(kind, slot);
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return false;
        files[slot].push_back(fd);
        void* at = mmap(nullptr, header, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (at == MAP_FAILED) return false;
        words[slot].push_back(static_cast<uint64_t*>(at));
      }
    }
    std::thread([=] {
      std::mt19937_64 random(static_cast<uint64_t>(now_ns()));
      const uint64_t live = static_cast<uint64_t>(syscall(SYS_gettid));
      const size_t count = header / sizeof(uint64_t);
      // The first words hold every field but the name and the table.
      constexpr size_t kFields = 16;
      for (int slot = 0; slot < kSlots; ++slot) {
        while (slot_at(now_ns()) < slot) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::vector<std::vector<uint64_t>> original;
        for (uint64_t* base : words[slot]) original.emplace_back(base, base + kFields);
        const int64_t cut_at = start + slot * kSlotNs + kSlotNs * 4 / 5;
        while (now_ns() < cut_at) {
          const size_t object = random() % words[slot].size();
          const size_t word = random() % 4 != 0 ? random() % kFields : random() % count;
          const uint64_t was = word < kFields ? original[object][word] : 0;
          uint64_t value = 0;
          switch (random() % 8) {
            case 0:
            case 1:
              value = was;
              break;
            case 2:
              value = 0;
              break;
            case 3:
              value = random();
              break;
            case 4:
              value = random() % 4;
              break;
            case 5:
              value = live | (random() % 2 == 0 ? 0 : random() << 32);
              break;
            case 6:
              value = was + 1;
              break;
            default:
              value = was - 1;
              break;
          }
          std::atomic_ref<uint64_t>(words[slot][object][word]).store(value);
          if (random() % 64 == 0) std::this_thread::yield();
        }
        for (const int fd : files[slot]) (void)ftruncate(fd, 0);
      }
    }).detach();
    return true;
  });
  ASSERT_TRUE(stranger.ready());

  const int rc = zbtest::RunInChild([&]() -> int {
    alarm(240);  // only a call that never returns meets it
    kobj::SetSegmentLockLimitForTesting(300);
    std::atomic<bool> stop{false};
    std::atomic<int> failure{0};  // stays 0: the watchdog ends the child itself
    constexpr int kWorkers = 6;
    std::atomic<int64_t> busy_since[kWorkers];
    for (auto& b : busy_since) b = 0;
    // Runs one call, marked busy for the watchdog.
    const auto call = [&](int worker, const auto& fn) {
      busy_since[worker] = now_ns();
      fn();
      busy_since[worker] = 0;
    };
    const auto worker = [&](int index, const auto& round) {
      for (int slot = std::max(0, slot_at(now_ns())); slot < kSlots && failure == 0;
           slot = std::max(slot + 1, slot_at(now_ns()))) {
        Handle h[kOpened];
        while (slot_at(now_ns()) <= slot && failure == 0) {
          for (int k = 0; k < kOpened; ++k) {
            if (h[k].valid()) continue;
            const std::string name = name_of(kinds[k], slot);
            call(index, [&] {
              switch (k) {
                case 0:
                  (void)OpenMutexObject(name.c_str(), &h[k]);
                  break;
                case 1:
                case 2:
                  (void)OpenEventObject(name.c_str(), &h[k]);
                  break;
                case 3:
                  (void)OpenSemaphoreObject(name.c_str(), &h[k]);
                  break;
                default:
                  (void)OpenSharedMemory(name.c_str(), &h[k]);
                  break;
              }
            });
          }
          round(index, h);
          // Calls on a damaged or cut object fail at once: no busy loop.
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        call(index, [&] {
          for (Handle& one : h) one.Close();
        });
      }
    };
    std::vector<std::thread> threads;
    // The signaller: every call that changes or reads an object.
    threads.emplace_back(worker, 0, [&](int i, Handle* h) {
      call(i, [&] {
        (void)SetEventObject(h[1]);
        (void)SetEventObject(h[2]);
        (void)ReleaseSemaphoreObject(h[3], 1, nullptr);
        if (WaitForObject(h[0], 0) < kWaitTimeout) (void)ReleaseMutexObject(h[0]);
        (void)ResetEventObject(h[2]);
        (void)SetEventObject(h[2]);
        Handle again;
        bool existed = false;
        (void)CreateEventObject(name_of("c", slot_at(now_ns())).c_str(), false, false, 0666, &again,
                                &existed);
        uint32_t owner = 0;
        (void)GetObjectOwner(h[4], &owner);
        if (auto* bytes = static_cast<volatile uint8_t*>(SharedMemoryAddress(h[4]))) {
          bytes[SharedMemorySize(h[4]) - 1] = bytes[0] + 1;
        }
        const void* view = nullptr;
        if (MapReadOnlyView(h[4], 0, &view) == ERROR_SUCCESS) {
          (void)static_cast<const volatile uint8_t*>(view)[0];
          (void)UnmapReadOnlyView(view);
        }
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    // Waits without a limit, one kind each.
    threads.emplace_back(worker, 1, [&](int i, Handle* h) {
      call(i, [&] { (void)WaitForObject(h[1], kInfinite); });
    });
    threads.emplace_back(worker, 2, [&](int i, Handle* h) {
      call(i, [&] { (void)WaitForObject(h[3], kInfinite); });
      call(i, [&] {
        if (WaitForSemaphoreAsLock(h[3], kInfinite) < kWaitTimeout) {
          (void)ReleaseSemaphoreObject(h[3], 1, nullptr);
        }
      });
    });
    threads.emplace_back(worker, 3, [&](int i, Handle* h) {
      const Handle* any[] = {&h[1], &h[2], &h[3]};
      const Handle* all[] = {&h[2], &h[0]};
      call(i, [&] { (void)WaitForObjects(any, 3, false, kInfinite); });
      call(i, [&] {
        if (WaitForObjects(all, 2, true, kInfinite) < kWaitTimeout) (void)ReleaseMutexObject(h[0]);
      });
    });
    threads.emplace_back(worker, 4, [&](int i, Handle* h) {
      call(i, [&] {
        if (WaitForObject(h[0], kInfinite) < kWaitTimeout) (void)ReleaseMutexObject(h[0]);
      });
    });
    threads.emplace_back(worker, 5, [&](int i, Handle* h) {
      call(i, [&] { (void)WaitForObject(h[2], kInfinite); });
    });
    std::thread watchdog([&] {
      while (!stop) {
        const int64_t now = now_ns();
        for (int i = 0; i < kWorkers; ++i) {
          const int64_t since = busy_since[i];
          // Reported at once: the call may never return to be joined. By
          // the system call: ThreadSanitizer's _exit would report the
          // unjoined workers and end with its own status instead.
          if (since != 0 && now - since > kCallBoundNs) syscall(SYS_exit_group, 10 + i);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    for (auto& t : threads) t.join();
    stop = true;
    watchdog.join();
    return failure.load();
  });
  EXPECT_EQ(rc, 0) << (rc > 128 ? "ended by a signal"
                       : rc >= 10 && rc < 16
                           ? "a call of worker " + std::to_string(rc - 10) + " exceeded its bound"
                           : std::string("ended otherwise (a sanitizer's report?)"));
}

// Views come and go in many threads at once, each at an address that a
// moment before held another thread's view or the guard page of an open
// that failed: every view shows the block, and no thread's reads are taken
// for another's writes.
TEST_F(KernelObjectMtTest, ViewsMadeAndDroppedByManyThreadsShowTheirBlock) {
  Handle mem;
  ASSERT_EQ(CreateSharedMemory("views", 4096, kDefaultObjectMode, &mem, nullptr), ERROR_SUCCESS);
  static_cast<uint8_t*>(SharedMemoryAddress(mem))[0] = 42;
  // Held by another process, so each open here maps it.
  const pid_t holder = StartHolder([] {
    static Handle mutex;
    return CreateMutexObject("views_m", false, kDefaultObjectMode, &mutex, nullptr) ==
           ERROR_SUCCESS;
  });
  ASSERT_GT(holder, 0);
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if (t == 0) {
          // Mapped and guarded, then refused: not an event.
          Handle h;
          if (OpenEventObject("views_m", &h) != ERROR_INVALID_HANDLE) wrong.fetch_add(1);
          continue;
        }
        const void* view = nullptr;
        if (MapReadOnlyView(mem, 0, &view) != ERROR_SUCCESS ||
            static_cast<const uint8_t*>(view)[0] != 42 || UnmapReadOnlyView(view) != 0) {
          wrong.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  KillAndReap(holder);
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(KernelObjectMtTest, ThreadsContendingKeepACounterExact) {
  Handle m;
  ASSERT_EQ(CreateMutexObject("counter", false, kDefaultObjectMode, &m, nullptr), ERROR_SUCCESS);
  constexpr int kThreads = 6;
  constexpr int kRounds = 2000;
  int64_t counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Half the takes go through the multi-object path.
        const Handle* one[] = {&m};
        uint32_t r =
            (t % 2 == 0) ? WaitForObject(m, kInfinite) : WaitForObjects(one, 1, false, kInfinite);
        ASSERT_EQ(r, kWaitObject0);
        ++counter;
        ASSERT_EQ(ReleaseMutexObject(m), ERROR_SUCCESS);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, int64_t{kThreads} * kRounds);
}

TEST_F(KernelObjectMtTest, ProcessesContendingKeepASharedCounterExact) {
  Handle m, mem;
  ASSERT_EQ(CreateMutexObject("pcounter", false, kDefaultObjectMode, &m, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(CreateSharedMemory("pcounter_mem", sizeof(int64_t), kDefaultObjectMode, &mem, nullptr),
            ERROR_SUCCESS);
  constexpr int kProcs = 4;
  constexpr int kRounds = 2000;
  std::vector<pid_t> kids;
  fflush(nullptr);
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      Handle hm, hmem;
      if (OpenMutexObject("pcounter", &hm) != 0 || OpenSharedMemory("pcounter_mem", &hmem) != 0)
        _exit(1);
      auto* value = static_cast<volatile int64_t*>(SharedMemoryAddress(hmem));
      for (int i = 0; i < kRounds; ++i) {
        if (WaitForObject(hm, kInfinite) != kWaitObject0) _exit(2);
        *value = *value + 1;
        if (ReleaseMutexObject(hm) != 0) _exit(3);
      }
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(*static_cast<int64_t*>(SharedMemoryAddress(mem)), int64_t{kProcs} * kRounds);
}

TEST_F(KernelObjectMtTest, WaitAllAcrossThreadsNeverDeadlocks) {
  // Two groups take the same pair in opposite orders; wait-all must order
  // its locks itself.
  Handle a, b;
  ASSERT_EQ(CreateMutexObject("pair_a", false, kDefaultObjectMode, &a, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(CreateSemaphoreObject("pair_b", 1, 1, kDefaultObjectMode, &b, nullptr), ERROR_SUCCESS);
  int64_t inside = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const Handle* ab[] = {&a, &b};
      const Handle* ba[] = {&b, &a};
      for (int i = 0; i < 500; ++i) {
        ASSERT_EQ(WaitForObjects(t % 2 ? ab : ba, 2, true, kInfinite), kWaitObject0);
        ++inside;
        ASSERT_EQ(ReleaseSemaphoreObject(b, 1, nullptr), ERROR_SUCCESS);
        ASSERT_EQ(ReleaseMutexObject(a), ERROR_SUCCESS);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(inside, 2000);
}

}  // namespace
}  // namespace zb::os
