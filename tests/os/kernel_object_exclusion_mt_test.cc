// What mutual exclusion of named mutexes rests on: holders judged gone only
// for the very hold judged, waiters that sleep behind a live holder, one
// mapping (and one record of holds) per object in a process, a forked
// child's inherited handles, and the rules for objects with a second name.
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/os/error.h"
#include "platform/os/kernel_object.h"
#include "platform/os/kernel_object_impl.h"
#include "support/account_child.h"
#include "support/mount_namespace.h"
#include "support/object_holder.h"
#include "support/sanitizers.h"
#include "support/test_env.h"

namespace zb::os {
namespace {

class KernelObjectExclusionTest : public ::testing::Test {
 protected:
  zbtest::TestEnv env_;
};

std::string SegmentPath(const std::string& name) {
  return std::string("/dev/shm/") + getenv("SOLMIRA_OBJECTS") + ".o." + name;
}

// What every holder writes while inside: a second thread inside at once,
// anywhere, is counted.
struct Tally {
  int64_t count;
  int32_t inside;
  int32_t overlaps;
  int32_t abandoned;
  int32_t failed;
};

// Each thread of each process takes the mutex `rounds` times, counting in
// the shared tally while it holds it.
struct ChurnRow {
  const char* label;
  int processes;
  int threads;
  // How each call reaches the mutex: a handle kept for the whole run, one
  // opened and closed per call while the test keeps the object alive, or
  // one created (or opened) and closed per call with nobody keeping it.
  enum Reach { kKept, kOpenPerCall, kCreatePerCall } reach;
};

void HoldAndCount(const Handle& m, Tally* tally) {
  const uint32_t r = WaitForObject(m, 60'000);
  if (r == kWaitAbandoned0) std::atomic_ref<int32_t>(tally->abandoned).fetch_add(1);
  if (r != kWaitObject0 && r != kWaitAbandoned0) {
    std::atomic_ref<int32_t>(tally->failed).fetch_add(1);
    return;
  }
  if (std::atomic_ref<int32_t>(tally->inside).exchange(1) != 0) {
    std::atomic_ref<int32_t>(tally->overlaps).fetch_add(1);
  }
  // A read, a pause and a write: a second holder in between loses a count.
  const int64_t seen = std::atomic_ref<int64_t>(tally->count).load(std::memory_order_relaxed);
  if ((seen & 7) == 0) sched_yield();
  std::atomic_ref<int64_t>(tally->count).store(seen + 1, std::memory_order_relaxed);
  std::atomic_ref<int32_t>(tally->inside).store(0);
  if (ReleaseMutexObject(m) != ERROR_SUCCESS) std::atomic_ref<int32_t>(tally->failed).fetch_add(1);
}

TEST_F(KernelObjectExclusionTest, ChurnNeverLetsTwoHoldersIn) {
  const ChurnRow rows[] = {
      {"4 processes x 2 threads, open per call", 4, 2, ChurnRow::kOpenPerCall},
      {"4 processes x 4 threads, open per call", 4, 4, ChurnRow::kOpenPerCall},
      {"4 processes x 4 threads, handles kept", 4, 4, ChurnRow::kKept},
      {"4 processes x 2 threads, create per call, nobody keeps it", 4, 2, ChurnRow::kCreatePerCall},
  };
  const int rounds = zbtest::kThreadSanitizer ? 100 : 400;
  int index = 0;
  for (const ChurnRow& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string name = "Global\\churn" + std::to_string(index);
    const std::string memory = "churn_tally" + std::to_string(index++);
    Handle keep, mem;
    if (row.reach != ChurnRow::kCreatePerCall) {
      ASSERT_EQ(CreateMutexObject(name.c_str(), false, 0600, &keep, nullptr), ERROR_SUCCESS);
    }
    ASSERT_EQ(CreateSharedMemory(memory.c_str(), sizeof(Tally), 0600, &mem, nullptr),
              ERROR_SUCCESS);
    auto* tally = static_cast<Tally*>(SharedMemoryAddress(mem));
    std::vector<pid_t> kids;
    for (int p = 0; p < row.processes; ++p) {
      kids.push_back(zbtest::StartAs(0, [&] {
        Handle own_mem;
        if (OpenSharedMemory(memory.c_str(), &own_mem) != ERROR_SUCCESS) return 1;
        auto* shared = static_cast<Tally*>(SharedMemoryAddress(own_mem));
        std::vector<std::thread> threads;
        for (int t = 0; t < row.threads; ++t) {
          threads.emplace_back([&] {
            Handle kept;
            if (row.reach == ChurnRow::kKept &&
                OpenMutexObject(name.c_str(), &kept) != ERROR_SUCCESS) {
              std::atomic_ref<int32_t>(shared->failed).fetch_add(1);
              return;
            }
            for (int i = 0; i < rounds; ++i) {
              if (row.reach == ChurnRow::kKept) {
                HoldAndCount(kept, shared);
                continue;
              }
              Handle h;
              const uint32_t got = row.reach == ChurnRow::kOpenPerCall
                                       ? OpenMutexObject(name.c_str(), &h)
                                       : CreateMutexObject(name.c_str(), false, 0600, &h, nullptr);
              if (got != ERROR_SUCCESS) {
                std::atomic_ref<int32_t>(shared->failed).fetch_add(1);
                continue;
              }
              HoldAndCount(h, shared);
            }
          });
        }
        for (auto& th : threads) th.join();
        return 0;
      }));
    }
    for (pid_t pid : kids) EXPECT_EQ(zbtest::WaitChild(pid), 0);
    EXPECT_EQ(tally->overlaps, 0);
    EXPECT_EQ(tally->abandoned, 0);
    EXPECT_EQ(tally->failed, 0);
    EXPECT_EQ(tally->count, int64_t{row.processes} * row.threads * rounds);
  }
}

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Waiters behind a hold of several seconds sleep: their process's CPU time
// stays a small part of the wait, whether the holder is another process or
// a thread of their own, and however many of them wait.
TEST_F(KernelObjectExclusionTest, WaitersBehindALiveHolderSleep) {
  struct Row {
    const char* label;
    bool holder_here;  // else another process holds it
    int waiters;
  };
  const Row rows[] = {
      {"one waiter, holder in another process", false, 1},
      {"three waiters, holder in another process", false, 3},
      {"two waiters, holder a thread of their process", true, 2},
  };
  constexpr uint32_t kWaitMs = 5000;
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string name = "long_hold" + std::to_string(index++);
    Handle m;
    ASSERT_EQ(CreateMutexObject(name.c_str(), false, 0600, &m, nullptr), ERROR_SUCCESS);
    std::unique_ptr<zbtest::ObjectHolder> holder;
    if (!row.holder_here) {
      holder = std::make_unique<zbtest::ObjectHolder>(0, [&] {
        auto* h = new Handle();
        return OpenMutexObject(name.c_str(), h) == ERROR_SUCCESS &&
               WaitForObject(*h, 0) == kWaitObject0;
      });
      ASSERT_TRUE(holder->ready());
    }
    const int code = zbtest::RunInChild([&] {
      Handle own;
      if (OpenMutexObject(name.c_str(), &own) != ERROR_SUCCESS) return 1;
      std::atomic<bool> held{false};
      std::atomic<bool> done{false};
      std::thread local_holder;
      if (row.holder_here) {
        local_holder = std::thread([&] {
          if (WaitForObject(own, 0) != kWaitObject0) return;
          held = true;
          while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
          (void)ReleaseMutexObject(own);
        });
        while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      const double before = ProcessCpuSeconds();
      std::atomic<int> timed_out{0};
      std::vector<std::thread> waiters;
      for (int i = 0; i < row.waiters; ++i) {
        waiters.emplace_back([&] {
          if (WaitForObject(own, kWaitMs) == kWaitTimeout) ++timed_out;
        });
      }
      for (auto& w : waiters) w.join();
      const double used = ProcessCpuSeconds() - before;
      done = true;
      if (local_holder.joinable()) local_holder.join();
      if (timed_out != row.waiters) return 2;
      fprintf(stderr, "%s: %.3f s of CPU in %u ms\n", row.label, used, kWaitMs);
      // A spinning waiter uses about the whole wait; a sleeping one a small
      // part of it (more under a sanitizer's instrumentation).
      const double limit = zbtest::kAddressSanitizer || zbtest::kThreadSanitizer ? 2.5 : 0.5;
      return used < limit ? 0 : 3;
    });
    EXPECT_EQ(code, 0) << "1: no open, 2: a waiter got the mutex, 3: waiters spun";
  }
}

// Where /proc hides other accounts' processes (hidepid=2), a waiter that
// cannot look at the holder waits as for a live one: it never takes over a
// hold that still runs.
TEST_F(KernelObjectExclusionTest, AHolderHiddenFromTheWaiterCountsAsLive) {
  const int code = zbtest::RunInChild([&] {
    if (zbtest::EnterPrivateMountNamespace() != 0) return zbtest::kNoMountRights;
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "hidepid=2") != 0) {
      return zbtest::kNoMountRights;
    }
    zbtest::ObjectHolder holder(0, [] {
      auto* m = new Handle();
      auto* s = new Handle();
      return CreateMutexObject("Global\\hidden_m", false, 0666, m, nullptr) == ERROR_SUCCESS &&
             WaitForObject(*m, 0) == kWaitObject0 &&
             CreateSemaphoreObject("Global\\hidden_s", 1, 1, 0666, s, nullptr) == ERROR_SUCCESS &&
             WaitForSemaphoreAsLock(*s, 0) == kWaitObject0;
    });
    if (!holder.ready()) return 10;
    const pid_t waiter = zbtest::StartAs(65534, [] {
      Handle m, s;
      if (OpenMutexObject("Global\\hidden_m", &m) != ERROR_SUCCESS ||
          OpenSemaphoreObject("Global\\hidden_s", &s) != ERROR_SUCCESS) {
        return 11;
      }
      if (WaitForObject(m, 1500) != kWaitTimeout) return 12;
      if (WaitForSemaphoreAsLock(s, 1500) != kWaitTimeout) return 13;
      return 0;
    });
    return zbtest::WaitChild(waiter);
  });
  if (code == zbtest::kNoMountRights) GTEST_SKIP() << "no right to mount a /proc of our own here";
  EXPECT_EQ(code, 0) << "12: the mutex was taken over, 13: the semaphore lock was";
}

// Threads racing their first open of one object share one mapping, so the
// process's one record of holds decides recursion and exclusion.
TEST_F(KernelObjectExclusionTest, ThreadsRacingAFirstOpenShareOneMapping) {
  constexpr int kThreads = 8;
  for (const bool made_here : {false, true}) {
    SCOPED_TRACE(made_here ? "the threads create it" : "another process made it");
    for (int round = 0; round < 30; ++round) {
      const std::string name =
          std::string("first_open") + (made_here ? "c" : "o") + std::to_string(round);
      std::unique_ptr<zbtest::ObjectHolder> maker;
      if (!made_here) {
        maker = std::make_unique<zbtest::ObjectHolder>(0, [&] {
          return CreateMutexObject(name.c_str(), false, 0600, new Handle(), nullptr) ==
                 ERROR_SUCCESS;
        });
        ASSERT_TRUE(maker->ready());
      }
      Handle handles[kThreads];
      std::atomic<int> ready{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          ++ready;
          while (ready < kThreads) {
          }
          const uint32_t r =
              made_here ? CreateMutexObject(name.c_str(), false, 0600, &handles[t], nullptr)
                        : OpenMutexObject(name.c_str(), &handles[t]);
          EXPECT_EQ(r, ERROR_SUCCESS);
        });
      }
      for (auto& th : threads) th.join();
      for (int t = 1; t < kThreads; ++t) ASSERT_EQ(handles[t].impl(), handles[0].impl());
      // A take through one handle is a recursion through another, and keeps
      // every other thread out until both are given back.
      ASSERT_EQ(WaitForObject(handles[0], 0), kWaitObject0);
      ASSERT_EQ(WaitForObject(handles[1], 0), kWaitObject0);
      ASSERT_EQ(ReleaseMutexObject(handles[2]), ERROR_SUCCESS);
      std::thread other([&] { EXPECT_EQ(WaitForObject(handles[3], 0), kWaitTimeout); });
      other.join();
      ASSERT_EQ(ReleaseMutexObject(handles[4]), ERROR_SUCCESS);
    }
  }
}

// The racing threads of the test below: each waits in the open, between its
// map and its mapping's entry in the table, until all have mapped.
std::atomic<int> g_mapped{0};
int g_racers = 0;

void MeetTheOtherRacers() {
  g_mapped.fetch_add(1);
  // Bounded, so that an open that never comes fails the test instead of
  // hanging it.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (g_mapped.load() < g_racers && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Threads of one process that all map an object before any of them puts
// its mapping in the process's table leave their process one opener entry:
// the object outlives its other users' leaving while the process holds it,
// and goes with the process's own last close.
TEST_F(KernelObjectExclusionTest, ThreadsRacingAFirstOpenKeepTheirProcessAnOpener) {
  constexpr int kThreads = 128;
  for (const bool create : {false, true}) {
    SCOPED_TRACE(create ? "the threads create the existing name" : "the threads open it");
    const std::string name = std::string("racing_entries") + (create ? "c" : "o");
    std::vector<std::unique_ptr<zbtest::ObjectHolder>> others;
    for (int i = 0; i < 3; ++i) {
      others.push_back(std::make_unique<zbtest::ObjectHolder>(0, [&] {
        return CreateMutexObject(name.c_str(), false, 0600, new Handle(), nullptr) == ERROR_SUCCESS;
      }));
      ASSERT_TRUE(others.back()->ready());
    }
    g_mapped = 0;
    g_racers = kThreads;
    kobj::SetOpenRaceHookForTesting(MeetTheOtherRacers);
    std::vector<Handle> handles(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const uint32_t r = create
                               ? CreateMutexObject(name.c_str(), false, 0600, &handles[t], nullptr)
                               : OpenMutexObject(name.c_str(), &handles[t]);
        EXPECT_EQ(r, ERROR_SUCCESS);
      });
    }
    for (auto& th : threads) th.join();
    kobj::SetOpenRaceHookForTesting(nullptr);
    ASSERT_EQ(g_mapped.load(), kThreads) << "the threads did not all race";
    for (int t = 1; t < kThreads; ++t) ASSERT_EQ(handles[t].impl(), handles[0].impl());

    ASSERT_EQ(WaitForObject(handles[0], 0), kWaitObject0);
    // The last first: each holder keeps a copy of the earlier ones' pipes.
    for (auto it = others.rbegin(); it != others.rend(); ++it) EXPECT_EQ((*it)->LetGo(), 0);
    // A newcomer finds the object this process holds, not a new one.
    const int newcomer = zbtest::RunInChild([&] {
      Handle h;
      bool existed = false;
      if (CreateMutexObject(name.c_str(), false, 0600, &h, &existed) != ERROR_SUCCESS) return 1;
      if (!existed) return 2;
      return WaitForObject(h, 50) == kWaitTimeout ? 0 : 3;
    });
    EXPECT_EQ(newcomer, 0);
    ASSERT_EQ(ReleaseMutexObject(handles[0]), ERROR_SUCCESS);
    handles.clear();
    struct stat st;
    EXPECT_NE(stat(SegmentPath(name).c_str(), &st), 0) << "an entry outlived its mapping";
  }
}

// A forked child holds nothing its parent's threads took: it takes the
// mutex through the handle it inherited once the parent's holder lets go.
TEST_F(KernelObjectExclusionTest, AForkedChildTakesThroughAnInheritedHandle) {
  Handle m;
  ASSERT_EQ(CreateMutexObject("inherited", false, 0600, &m, nullptr), ERROR_SUCCESS);
  int looked[2];
  ASSERT_EQ(pipe(looked), 0);
  std::atomic<bool> held{false};
  std::thread holder([&] {
    ASSERT_EQ(WaitForObject(m, 0), kWaitObject0);
    held = true;
    // Held until the child has found it taken, then a little longer.
    char byte = 0;
    EXPECT_EQ(read(looked[0], &byte, 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(ReleaseMutexObject(m), ERROR_SUCCESS);
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    alarm(60);
    // Not yet: the parent's thread holds it.
    const bool busy = WaitForObject(m, 0) == kWaitTimeout;
    const bool not_owner = ReleaseMutexObject(m) == ERROR_NOT_OWNER;
    if (write(looked[1], "x", 1) != 1) _exit(5);
    if (!busy) _exit(1);
    if (!not_owner) _exit(2);
    if (WaitForObject(m, 20'000) != kWaitObject0) _exit(3);
    _exit(ReleaseMutexObject(m) == ERROR_SUCCESS ? 0 : 4);
  }
  holder.join();
  close(looked[0]);
  close(looked[1]);
  EXPECT_EQ(zbtest::WaitChild(child), 0);
}

// In a forked child too, every handle of one object is one mapping: a take
// through the handle it inherited and one through a handle it opened are
// one hold of the child's, which ends with its last give-back while another
// process waits; and the child's open makes it an opener of its own, so the
// object outlives its parent's close.
TEST_F(KernelObjectExclusionTest, AForkedChildsInheritedAndOpenedHandlesAreOneHold) {
  for (const bool inherited_first : {true, false}) {
    SCOPED_TRACE(inherited_first ? "taken first through the inherited handle"
                                 : "taken first through the opened handle");
    const std::string name = std::string("child_recursion") + (inherited_first ? "i" : "o");
    Handle m;
    ASSERT_EQ(CreateMutexObject(name.c_str(), false, 0600, &m, nullptr), ERROR_SUCCESS);
    int up[2], down[2];
    ASSERT_EQ(pipe(up), 0);
    ASSERT_EQ(pipe(down), 0);
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
      alarm(60);
      close(up[0]);
      close(down[1]);
      char byte = 0;
      Handle opened;
      if (OpenMutexObject(name.c_str(), &opened) != ERROR_SUCCESS) _exit(1);
      const Handle& first = inherited_first ? m : opened;
      const Handle& second = inherited_first ? opened : m;
      if (WaitForObject(first, 0) != kWaitObject0) _exit(2);
      if (WaitForObject(second, 0) != kWaitObject0) _exit(3);
      if (ReleaseMutexObject(second) != ERROR_SUCCESS) _exit(4);
      if (write(up[1], "h", 1) != 1 || read(down[0], &byte, 1) != 1) _exit(5);
      if (ReleaseMutexObject(first) != ERROR_SUCCESS) _exit(6);
      if (ReleaseMutexObject(first) != ERROR_NOT_OWNER) _exit(7);
      if (write(up[1], "r", 1) != 1) _exit(8);
      // Alive until the parent is done: an end would abandon a hold.
      while (read(down[0], &byte, 1) > 0) {
      }
      _exit(0);
    }
    close(up[1]);
    close(down[0]);
    char byte = 0;
    Handle again;
    if (read(up[0], &byte, 1) == 1) {
      // Held once still, by the child alone.
      m.Close();
      EXPECT_EQ(OpenMutexObject(name.c_str(), &again), ERROR_SUCCESS);
    }
    if (again.valid()) {
      EXPECT_EQ(WaitForObject(again, 50), kWaitTimeout);
      uint32_t got = kWaitFailed;
      std::thread waiter([&] {
        got = WaitForObject(again, 30'000);
        if (got == kWaitObject0) {
          EXPECT_EQ(ReleaseMutexObject(again), ERROR_SUCCESS);
        }
      });
      EXPECT_EQ(write(down[1], "g", 1), 1);
      waiter.join();
      EXPECT_EQ(got, kWaitObject0);
      EXPECT_EQ(read(up[0], &byte, 1), 1);
      EXPECT_EQ(byte, 'r');
    }
    close(down[1]);
    close(up[0]);
    EXPECT_EQ(zbtest::WaitChild(child), 0);
  }
}

// A thread of this process that ended holding the mutex leaves it
// abandoned once; after another process took it over and gave it back, a
// take here is a plain one.
TEST_F(KernelObjectExclusionTest, AnAbandonmentTakenOverElsewhereIsNotReportedAgain) {
  Handle m;
  ASSERT_EQ(CreateMutexObject("taken_over", false, 0600, &m, nullptr), ERROR_SUCCESS);
  std::thread([&] { ASSERT_EQ(WaitForObject(m, 0), kWaitObject0); }).join();
  const int other = zbtest::RunInChild([] {
    Handle h;
    if (OpenMutexObject("taken_over", &h) != ERROR_SUCCESS) return 1;
    if (WaitForObject(h, 10'000) != kWaitAbandoned0) return 2;
    return ReleaseMutexObject(h) == ERROR_SUCCESS ? 0 : 3;
  });
  ASSERT_EQ(other, 0);
  EXPECT_EQ(WaitForObject(m, 0), kWaitObject0);
  EXPECT_EQ(ReleaseMutexObject(m), ERROR_SUCCESS);
}

// Inside a user namespace, root has CAP_SYS_ADMIN there but may not write
// trusted attributes: named objects are made all the same.
TEST_F(KernelObjectExclusionTest, ObjectsAreMadeInsideAUserNamespace) {
  const int code = zbtest::RunInChild([] {
    if (unshare(CLONE_NEWUSER) != 0) return 77;
    const int fd = open("/proc/self/uid_map", O_WRONLY);
    const bool mapped = fd >= 0 && write(fd, "0 0 1", 5) == 5;
    if (fd >= 0) close(fd);
    if (!mapped) return 77;
    Handle m, e, s, mem;
    if (CreateMutexObject("Global\\ns_m", false, 0600, &m, nullptr) != ERROR_SUCCESS) return 1;
    if (CreateEventObject("Global\\ns_e", true, false, 0600, &e, nullptr) != ERROR_SUCCESS) {
      return 2;
    }
    if (CreateSemaphoreObject("Global\\ns_s", 1, 1, 0600, &s, nullptr) != ERROR_SUCCESS) return 3;
    if (CreateSharedMemory("Global\\ns_mem", 64, 0600, &mem, nullptr) != ERROR_SUCCESS) return 4;
    Handle again;
    return OpenMutexObject("Global\\ns_m", &again) == ERROR_SUCCESS ? 0 : 5;
  });
  if (code == 77) GTEST_SKIP() << "no user namespace here";
  EXPECT_EQ(code, 0);
}

// Drops CAP_SYS_ADMIN from the calling (single-threaded) process: root as
// in a container that may not use trusted attributes.
bool DropSysAdmin() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_SYS_ADMIN / 32].effective &= ~(1u << (CAP_SYS_ADMIN % 32));
  data[CAP_SYS_ADMIN / 32].permitted &= ~(1u << (CAP_SYS_ADMIN % 32));
  return syscall(SYS_capset, &header, data) == 0;
}

// An object of root or the service account has one name: a second one
// another account linked in is refused while the object is in use, tie or
// no tie, whoever asks; the object under its own name is used by root
// whether or not its maker could tie it.
TEST_F(KernelObjectExclusionTest, AnObjectOfRootOrTheServiceWithASecondNameIsRefused) {
  env_.SetEnv("SOLMIRA_SERVICE_ACCOUNT", "daemon");
  const uid_t service = 1;  // daemon
  struct Row {
    const char* label;
    uid_t maker;
    bool maker_ties;  // root with CAP_SYS_ADMIN
    bool asker_ties;
  };
  const Row rows[] = {
      {"root's tied object, asked by root", 0, true, true},
      {"root's tied object, asked by root without the capability", 0, true, false},
      {"root's untied object, asked by root", 0, false, true},
      {"root's untied object, asked by root without the capability", 0, false, false},
      {"the service account's object, asked by root", service, false, true},
      {"the service account's object, asked by root without the capability", service, false, false},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string original = "Global\\Svc" + std::to_string(index);
    const std::string alias = "Global\\Alias" + std::to_string(index++);
    const std::string original_file = SegmentPath("Svc" + std::to_string(index - 1));
    const std::string alias_file = SegmentPath("Alias" + std::to_string(index - 1));
    zbtest::ObjectHolder maker(row.maker, [&] {
      if (row.maker == 0 && !row.maker_ties && !DropSysAdmin()) return false;
      auto* h = new Handle();
      return CreateEventObject(original.c_str(), true, false, 0666, h, nullptr) == ERROR_SUCCESS;
    });
    ASSERT_TRUE(maker.ready());
    // Its own name, one link: root uses it, tied or not.
    const int own = zbtest::RunInChild([&] {
      if (!row.asker_ties && !DropSysAdmin()) return 9;
      Handle h;
      return OpenEventObject(original.c_str(), &h) == ERROR_SUCCESS ? 0 : 1;
    });
    EXPECT_EQ(own, 0) << "its own name refused";
    zbtest::ObjectHolder stranger(
        65534, [&] { return link(original_file.c_str(), alias_file.c_str()) == 0; });
    ASSERT_TRUE(stranger.ready());
    const int asked = zbtest::RunInChild([&] {
      if (!row.asker_ties && !DropSysAdmin()) return 9;
      Handle h;
      bool existed = false;
      if (CreateEventObject(alias.c_str(), true, false, 0600, &h, &existed) !=
          ERROR_ACCESS_DENIED) {
        return 1;
      }
      std::string refused;
      if (!LastRefusedObjectFile(&refused) || refused != alias_file) return 2;
      if (OpenEventObject(alias.c_str(), &h) != ERROR_ACCESS_DENIED) return 3;
      return 0;
    });
    EXPECT_EQ(asked, 0) << "1: the alias was used, 2: the file not named, 3: opened";
    unlink(alias_file.c_str());
  }
}

}  // namespace
}  // namespace zb::os
