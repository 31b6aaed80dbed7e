#include "platform/os/kernel_object.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/os/error.h"
#include "platform/os/kernel_object_impl.h"
#include "platform/os/kernel_object_segment.h"
#include "platform/os/mapping_guard.h"
#include "platform/os/process_identity.h"
#include "support/mount_namespace.h"
#include "support/object_holder.h"
#include "support/test_env.h"

namespace zb::os {
namespace {

// One creator per kind, so the tables below can run every case on each.
using Creator = uint32_t (*)(const char* name, Handle* out, bool* existed);
using Opener = uint32_t (*)(const char* name, Handle* out);

uint32_t NewMutex(const char* name, Handle* out, bool* existed) {
  return CreateMutexObject(name, false, kDefaultObjectMode, out, existed);
}
uint32_t NewEvent(const char* name, Handle* out, bool* existed) {
  return CreateEventObject(name, true, false, kDefaultObjectMode, out, existed);
}
uint32_t NewSemaphore(const char* name, Handle* out, bool* existed) {
  return CreateSemaphoreObject(name, 0, 4, kDefaultObjectMode, out, existed);
}
uint32_t NewMemory(const char* name, Handle* out, bool* existed) {
  return CreateSharedMemory(name, 100, kDefaultObjectMode, out, existed);
}

struct KindCase {
  const char* label;
  ObjectKind kind;
  Creator create;
  Opener open;
};

const KindCase kKinds[] = {
    {"mutex", ObjectKind::kMutex, NewMutex, OpenMutexObject},
    {"event", ObjectKind::kEvent, NewEvent, OpenEventObject},
    {"semaphore", ObjectKind::kSemaphore, NewSemaphore, OpenSemaphoreObject},
    {"memory", ObjectKind::kSharedMemory, NewMemory, OpenSharedMemory},
};

std::string SegmentPath(const std::string& name) {
  return std::string("/dev/shm/") + getenv("SOLMIRA_OBJECTS") + ".o." + name;
}

class KernelObjectTest : public ::testing::Test {
 protected:
  zbtest::TestEnv env_;
};

TEST_F(KernelObjectTest, CreateOpenAndExistedPerKind) {
  for (const KindCase& k : kKinds) {
    SCOPED_TRACE(k.label);
    std::string name = std::string("Global\\kind_") + k.label;
    Handle missing;
    EXPECT_EQ(k.open(name.c_str(), &missing), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(missing.valid());

    Handle first;
    bool existed = true;
    ASSERT_EQ(k.create(name.c_str(), &first, &existed), ERROR_SUCCESS);
    EXPECT_FALSE(existed);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(first.kind(), k.kind);
    EXPECT_EQ(first.name(), std::string("kind_") + k.label);

    // "Local\" and the bare name reach the same object.
    Handle second;
    ASSERT_EQ(k.create((std::string("Local\\kind_") + k.label).c_str(), &second, &existed),
              ERROR_SUCCESS);
    EXPECT_TRUE(existed);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);

    Handle third;
    ASSERT_EQ(k.open((std::string("kind_") + k.label).c_str(), &third), ERROR_SUCCESS);
    EXPECT_EQ(third.kind(), k.kind);

    // The last closer removes it.
    first.Close();
    second.Close();
    EXPECT_EQ(access(SegmentPath(std::string("kind_") + k.label).c_str(), F_OK), 0);
    third.Close();
    EXPECT_NE(access(SegmentPath(std::string("kind_") + k.label).c_str(), F_OK), 0);
    EXPECT_EQ(k.open(name.c_str(), &missing), ERROR_FILE_NOT_FOUND);
  }
}

TEST_F(KernelObjectTest, AnotherKindUnderTheSameNameIsInvalidHandle) {
  for (const KindCase& holder : kKinds) {
    Handle held;
    ASSERT_EQ(holder.create("shared_name", &held, nullptr), ERROR_SUCCESS);
    for (const KindCase& other : kKinds) {
      if (other.kind == holder.kind) continue;
      SCOPED_TRACE(std::string(holder.label) + " vs " + other.label);
      Handle h;
      bool existed = false;
      EXPECT_EQ(other.create("shared_name", &h, &existed), ERROR_INVALID_HANDLE);
      EXPECT_FALSE(h.valid());
      EXPECT_EQ(other.open("shared_name", &h), ERROR_INVALID_HANDLE);
      EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
  }
}

TEST_F(KernelObjectTest, NamesAreCheckedAndEscaped) {
  Handle h;
  EXPECT_EQ(NewMutex("Global\\", &h, nullptr), ERROR_INVALID_NAME);
  EXPECT_EQ(NewMutex(std::string(261, 'x').c_str(), &h, nullptr), ERROR_FILENAME_EXCED_RANGE);
  // Odd bytes and path characters never leave /dev/shm.
  const char* odd[] = {"a/b",
                       "../up",
                       "dot.ted",
                       "sp ace",
                       "\xc3\xa9t\xc3\xa9",
                       "back\\slash",
                       std::string(260, 'y').c_str()};
  std::string long_name(260, 'y');
  odd[6] = long_name.c_str();
  for (const char* name : odd) {
    SCOPED_TRACE(name);
    Handle a;
    Handle b;
    ASSERT_EQ(NewEvent(name, &a, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(OpenEventObject(name, &b), ERROR_SUCCESS);
    ASSERT_EQ(SetEventObject(a), ERROR_SUCCESS);
    EXPECT_EQ(WaitForObject(b, 0), kWaitObject0);
  }
  // Names are case-sensitive, as Windows object names are.
  Handle upper;
  Handle lower;
  ASSERT_EQ(NewMutex("CaseName", &upper, nullptr), ERROR_SUCCESS);
  bool existed = true;
  ASSERT_EQ(NewMutex("casename", &lower, &existed), ERROR_SUCCESS);
  EXPECT_FALSE(existed);
}

TEST_F(KernelObjectTest, ModeIsKeptWhateverTheUmask) {
  mode_t old = umask(077);
  Handle h;
  ASSERT_EQ(CreateMutexObject("moded", false, 0666, &h, nullptr), ERROR_SUCCESS);
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(SegmentPath("moded").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  EXPECT_EQ(lstat(SegmentPath("moded").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(KernelObjectTest, AccessDeniedForAnotherUserWithoutRights) {
  Handle h;
  ASSERT_EQ(CreateMutexObject("private", false, 0600, &h, nullptr), ERROR_SUCCESS);
  Handle open_all;
  ASSERT_EQ(CreateEventObject("open", true, false, 0666, &open_all, nullptr), ERROR_SUCCESS);
  int rc = zbtest::RunInChild([] {
    if (setgid(65534) != 0 || setuid(65534) != 0) return 10;
    Handle m;
    if (OpenMutexObject("private", &m) != ERROR_ACCESS_DENIED) return 11;
    Handle e;
    if (OpenEventObject("open", &e) != ERROR_SUCCESS) return 12;
    return SetEventObject(e) == ERROR_SUCCESS ? 0 : 13;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(WaitForObject(open_all, 0), kWaitObject0);
}

TEST_F(KernelObjectTest, SemaphoreEnforcesItsMaximum) {
  Handle s;
  ASSERT_EQ(CreateSemaphoreObject("sem", 1, 3, kDefaultObjectMode, &s, nullptr), ERROR_SUCCESS);
  int32_t prev = -1;
  ASSERT_EQ(ReleaseSemaphoreObject(s, 2, &prev), ERROR_SUCCESS);
  EXPECT_EQ(prev, 1);
  // Past the maximum: refused, count unchanged.
  EXPECT_EQ(ReleaseSemaphoreObject(s, 1, &prev), ERROR_TOO_MANY_POSTS);
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  EXPECT_EQ(ReleaseSemaphoreObject(s, INT32_MAX, nullptr), ERROR_TOO_MANY_POSTS);
  EXPECT_EQ(ReleaseSemaphoreObject(s, 0, nullptr), ERROR_INVALID_PARAMETER);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForObject(s, 0), kWaitObject0) << i;
  EXPECT_EQ(WaitForObject(s, 0), kWaitTimeout);

  struct Bad {
    int32_t initial, maximum;
  } bad[] = {{-1, 1}, {0, 0}, {2, 1}, {0, -5}};
  for (const Bad& b : bad) {
    Handle h;
    EXPECT_EQ(CreateSemaphoreObject(nullptr, b.initial, b.maximum, kDefaultObjectMode, &h, nullptr),
              ERROR_INVALID_PARAMETER)
        << b.initial << "/" << b.maximum;
  }
}

TEST_F(KernelObjectTest, AutoAndManualResetEvents) {
  Handle manual;
  Handle autoev;
  ASSERT_EQ(CreateEventObject("manual", true, true, kDefaultObjectMode, &manual, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(CreateEventObject("auto", false, true, kDefaultObjectMode, &autoev, nullptr),
            ERROR_SUCCESS);
  // Initially signalled; a manual event stays so, an automatic one lets one through.
  EXPECT_EQ(WaitForObject(manual, 0), kWaitObject0);
  EXPECT_EQ(WaitForObject(manual, 0), kWaitObject0);
  EXPECT_EQ(WaitForObject(autoev, 0), kWaitObject0);
  EXPECT_EQ(WaitForObject(autoev, 0), kWaitTimeout);

  ASSERT_EQ(ResetEventObject(manual), ERROR_SUCCESS);
  EXPECT_EQ(WaitForObject(manual, 20), kWaitTimeout);
  ASSERT_EQ(SetEventObject(autoev), ERROR_SUCCESS);
  ASSERT_EQ(SetEventObject(autoev), ERROR_SUCCESS);  // does not count
  EXPECT_EQ(WaitForObject(autoev, 0), kWaitObject0);
  EXPECT_EQ(WaitForObject(autoev, 0), kWaitTimeout);

  // A sleeping waiter is woken by a set from another thread.
  std::thread setter([&] { EXPECT_EQ(SetEventObject(manual), ERROR_SUCCESS); });
  EXPECT_EQ(WaitForObject(manual, kInfinite), kWaitObject0);
  setter.join();

  // Wrong kinds for the calls.
  EXPECT_EQ(SetEventObject(Handle()), ERROR_INVALID_HANDLE);
  Handle sem;
  ASSERT_EQ(NewSemaphore(nullptr, &sem, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(SetEventObject(sem), ERROR_INVALID_HANDLE);
  EXPECT_EQ(ReleaseMutexObject(sem), ERROR_INVALID_HANDLE);
}

TEST_F(KernelObjectTest, MutexIsRecursiveAndOwned) {
  Handle m;
  ASSERT_EQ(CreateMutexObject("rec", true, kDefaultObjectMode, &m, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(WaitForObject(m, 0), kWaitObject0);  // owned twice now

  // Another thread neither gets it nor may release it.
  std::thread other([&] {
    EXPECT_EQ(WaitForObject(m, 20), kWaitTimeout);
    EXPECT_EQ(ReleaseMutexObject(m), ERROR_NOT_OWNER);
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  });
  other.join();

  ASSERT_EQ(ReleaseMutexObject(m), ERROR_SUCCESS);
  std::thread still_held([&] { EXPECT_EQ(WaitForObject(m, 0), kWaitTimeout); });
  still_held.join();
  ASSERT_EQ(ReleaseMutexObject(m), ERROR_SUCCESS);
  EXPECT_EQ(ReleaseMutexObject(m), ERROR_NOT_OWNER);

  std::thread taker([&] {
    EXPECT_EQ(WaitForObject(m, 1000), kWaitObject0);
    EXPECT_EQ(ReleaseMutexObject(m), ERROR_SUCCESS);
  });
  taker.join();

  // The initial ownership belongs only to the creator.
  std::thread opener([] {
    Handle again;
    bool existed = false;
    ASSERT_EQ(CreateMutexObject("rec", true, kDefaultObjectMode, &again, &existed), ERROR_SUCCESS);
    EXPECT_TRUE(existed);
    EXPECT_EQ(ReleaseMutexObject(again), ERROR_NOT_OWNER);
  });
  opener.join();
}

// Whoever may write a mutex's file may write its owner word: inside one
// process that never lets a second thread hold it, nor "take" it again and
// release another thread's hold.
TEST_F(KernelObjectTest, AnOwnerWordOthersWriteNeverGivesASecondThreadTheMutex) {
  struct Case {
    const char* label;
    bool write_other_threads_word;  // else the word is zeroed
  };
  const Case cases[] = {{"owner word zeroed", false},
                        {"the other thread's own word written", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Handle m;
    ASSERT_EQ(CreateMutexObject("written_owner", false, 0666, &m, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(WaitForObject(m, 0), kWaitObject0);
    std::atomic_ref<uint64_t> owner(m.impl()->seg->owner);
    std::atomic<uint64_t> other_word{0};
    std::atomic<bool> written{false};
    std::thread other([&] {
      other_word.store(kobj::SelfHolderWord());
      while (!written.load()) std::this_thread::yield();
      EXPECT_NE(WaitForObject(m, 0), kWaitObject0);
      EXPECT_EQ(ReleaseMutexObject(m), ERROR_NOT_OWNER);
    });
    while (other_word.load() == 0) std::this_thread::yield();
    owner.store(c.write_other_threads_word ? other_word.load() : 0);
    written.store(true);
    other.join();
    // This thread's hold is whole.
    EXPECT_EQ(ReleaseMutexObject(m), ERROR_SUCCESS);
    EXPECT_EQ(ReleaseMutexObject(m), ERROR_NOT_OWNER);
  }
}

TEST_F(KernelObjectTest, ThreadThatExitsHoldingAMutexAbandonsIt) {
  Handle m;
  ASSERT_EQ(NewMutex("thread_abandon", &m, nullptr), ERROR_SUCCESS);
  std::thread holder([&] { EXPECT_EQ(WaitForObject(m, 0), kWaitObject0); });
  holder.join();
  EXPECT_EQ(WaitForObject(m, 1000), kWaitAbandoned0);
  // Now owned normally.
  EXPECT_EQ(ReleaseMutexObject(m), ERROR_SUCCESS);
  EXPECT_EQ(WaitForObject(m, 0), kWaitObject0);
  EXPECT_EQ(ReleaseMutexObject(m), ERROR_SUCCESS);
}

TEST_F(KernelObjectTest, ClosingTheHandleDoesNotReleaseAHeldMutex) {
  Handle m;
  ASSERT_EQ(NewMutex("held_close", &m, nullptr), ERROR_SUCCESS);
  Handle dup;
  ASSERT_EQ(m.Duplicate(&dup), ERROR_SUCCESS);
  ASSERT_EQ(WaitForObject(m, 0), kWaitObject0);
  m.Close();
  std::thread other([&] { EXPECT_EQ(WaitForObject(dup, 0), kWaitTimeout); });
  other.join();
  EXPECT_EQ(ReleaseMutexObject(dup), ERROR_SUCCESS);
  std::thread after([&] {
    EXPECT_EQ(WaitForObject(dup, 0), kWaitObject0);
    EXPECT_EQ(ReleaseMutexObject(dup), ERROR_SUCCESS);
  });
  after.join();
}

TEST_F(KernelObjectTest, WaitsTimeOut) {
  Handle m, e, s;
  ASSERT_EQ(CreateMutexObject("t_m", true, kDefaultObjectMode, &m, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(NewEvent("t_e", &e, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(NewSemaphore(nullptr, &s, nullptr), ERROR_SUCCESS);
  std::thread other([&] { EXPECT_EQ(WaitForObject(m, 30), kWaitTimeout); });
  other.join();
  EXPECT_EQ(WaitForObject(e, 30), kWaitTimeout);
  EXPECT_EQ(WaitForObject(s, 30), kWaitTimeout);
  const Handle* both[] = {&e, &s};
  EXPECT_EQ(WaitForObjects(both, 2, false, 30), kWaitTimeout);
  EXPECT_EQ(WaitForObjects(both, 2, true, 30), kWaitTimeout);
  EXPECT_EQ(WaitForObject(Handle(), 0), kWaitFailed);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(ReleaseMutexObject(m), ERROR_SUCCESS);
}

TEST_F(KernelObjectTest, WaitForAnyReturnsTheLowestSignalledIndex) {
  Handle e0, e1, s2;
  ASSERT_EQ(CreateEventObject(nullptr, false, false, 0, &e0, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(CreateEventObject("any_e1", false, true, kDefaultObjectMode, &e1, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(CreateSemaphoreObject("any_s2", 1, 1, kDefaultObjectMode, &s2, nullptr), ERROR_SUCCESS);
  const Handle* set[] = {&e0, &e1, &s2};
  EXPECT_EQ(WaitForObjects(set, 3, false, 0), kWaitObject0 + 1);
  EXPECT_EQ(WaitForObjects(set, 3, false, 0), kWaitObject0 + 2);
  EXPECT_EQ(WaitForObjects(set, 3, false, 0), kWaitTimeout);

  std::thread setter([&] { EXPECT_EQ(SetEventObject(e0), ERROR_SUCCESS); });
  EXPECT_EQ(WaitForObjects(set, 3, false, kInfinite), kWaitObject0);
  setter.join();

  EXPECT_EQ(WaitForObjects(set, 0, false, 0), kWaitFailed);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(KernelObjectTest, WaitForAllTakesEverythingOrNothing) {
  Handle m, e, s;
  ASSERT_EQ(NewMutex("all_m", &m, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(CreateEventObject("all_e", false, true, kDefaultObjectMode, &e, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(CreateSemaphoreObject("all_s", 0, 2, kDefaultObjectMode, &s, nullptr), ERROR_SUCCESS);
  const Handle* set[] = {&m, &e, &s};

  // The semaphore is empty: nothing is taken, the event stays set and the
  // mutex free.
  EXPECT_EQ(WaitForObjects(set, 3, true, 0), kWaitTimeout);
  std::thread probe([&] {
    EXPECT_EQ(WaitForObject(m, 0), kWaitObject0);
    EXPECT_EQ(ReleaseMutexObject(m), ERROR_SUCCESS);
  });
  probe.join();

  // Once the semaphore is released from another thread, all three are taken.
  std::thread releaser([&] { EXPECT_EQ(ReleaseSemaphoreObject(s, 1, nullptr), ERROR_SUCCESS); });
  EXPECT_EQ(WaitForObjects(set, 3, true, 2000), kWaitObject0);
  releaser.join();
  EXPECT_EQ(WaitForObject(e, 0), kWaitTimeout);  // auto event consumed
  EXPECT_EQ(WaitForObject(s, 0), kWaitTimeout);  // semaphore back to 0
  std::thread owned([&] { EXPECT_EQ(WaitForObject(m, 0), kWaitTimeout); });
  owned.join();
  EXPECT_EQ(ReleaseMutexObject(m), ERROR_SUCCESS);

  // The same object twice is refused.
  const Handle* twice[] = {&e, &e};
  EXPECT_EQ(WaitForObjects(twice, 2, true, 0), kWaitFailed);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(KernelObjectTest, WaitForAllReportsAnAbandonedMutex) {
  Handle e, m;
  ASSERT_EQ(CreateEventObject(nullptr, true, true, 0, &e, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(NewMutex(nullptr, &m, nullptr), ERROR_SUCCESS);
  std::thread holder([&] { EXPECT_EQ(WaitForObject(m, 0), kWaitObject0); });
  holder.join();
  ASSERT_EQ(ResetEventObject(e), ERROR_SUCCESS);
  const Handle* set[] = {&e, &m};
  // The mutex is taken and given back while the event is not set: the
  // abandonment must still reach whoever gets it.
  EXPECT_EQ(WaitForObjects(set, 2, true, 0), kWaitTimeout);
  ASSERT_EQ(SetEventObject(e), ERROR_SUCCESS);
  EXPECT_EQ(WaitForObjects(set, 2, true, 0), kWaitAbandoned0 + 1);
  EXPECT_EQ(ReleaseMutexObject(m), ERROR_SUCCESS);
}

TEST_F(KernelObjectTest, TwoNamespacesNeverMeet) {
  Handle a;
  ASSERT_EQ(NewEvent("ns_object", &a, nullptr), ERROR_SUCCESS);
  {
    zbtest::TestEnv other;  // switches SOLMIRA_OBJECTS
    Handle b;
    EXPECT_EQ(OpenEventObject("ns_object", &b), ERROR_FILE_NOT_FOUND);
    bool existed = true;
    ASSERT_EQ(NewEvent("ns_object", &b, &existed), ERROR_SUCCESS);
    EXPECT_FALSE(existed);
    ASSERT_EQ(SetEventObject(b), ERROR_SUCCESS);
  }
  EXPECT_EQ(WaitForObject(a, 0), kWaitTimeout);
}

TEST_F(KernelObjectTest, UnnamedObjectsAreSeparate) {
  Handle a, b;
  bool existed = true;
  ASSERT_EQ(CreateEventObject(nullptr, true, false, 0, &a, &existed), ERROR_SUCCESS);
  EXPECT_FALSE(existed);
  ASSERT_EQ(CreateEventObject("", true, false, 0, &b, &existed), ERROR_SUCCESS);
  EXPECT_FALSE(existed);
  EXPECT_EQ(a.name(), "");
  ASSERT_EQ(SetEventObject(a), ERROR_SUCCESS);
  EXPECT_EQ(WaitForObject(a, 0), kWaitObject0);
  EXPECT_EQ(WaitForObject(b, 0), kWaitTimeout);
  Handle none;
  EXPECT_EQ(OpenEventObject(nullptr, &none), ERROR_INVALID_PARAMETER);

  // A duplicate is the same object and outlives the original.
  Handle dup;
  ASSERT_EQ(b.Duplicate(&dup), ERROR_SUCCESS);
  b.Close();
  ASSERT_EQ(SetEventObject(dup), ERROR_SUCCESS);
  EXPECT_EQ(WaitForObject(dup, 0), kWaitObject0);
  Handle moved(std::move(dup));
  EXPECT_FALSE(dup.valid());
  EXPECT_EQ(moved.kind(), ObjectKind::kEvent);
}

TEST_F(KernelObjectTest, SharedMemoryIsZeroedSizedAndShared) {
  Handle a;
  ASSERT_EQ(CreateSharedMemory("mem", 10000, kDefaultObjectMode, &a, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(SharedMemorySize(a), 10000u);
  auto* p = static_cast<unsigned char*>(SharedMemoryAddress(a));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(p[i], 0) << i;
  memcpy(p + 9990, "tenbytes!", 10);

  int rc = zbtest::RunInChild([] {
    Handle b;
    if (OpenSharedMemory("mem", &b) != ERROR_SUCCESS) return 1;
    if (SharedMemorySize(b) != 10000) return 2;
    auto* q = static_cast<char*>(SharedMemoryAddress(b));
    if (strcmp(q + 9990, "tenbytes!") != 0) return 3;
    q[0] = 'X';
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(p[0], 'X');

  // A second create keeps the first size.
  Handle c;
  bool existed = false;
  ASSERT_EQ(CreateSharedMemory("mem", 50, kDefaultObjectMode, &c, &existed), ERROR_SUCCESS);
  EXPECT_TRUE(existed);
  EXPECT_EQ(SharedMemorySize(c), 10000u);
  EXPECT_EQ(WaitForObject(c, 0), kWaitFailed);
  EXPECT_EQ(CreateSharedMemory("zero", 0, kDefaultObjectMode, &c, nullptr),
            ERROR_INVALID_PARAMETER);
}

// Every user of a block can write its header: its size and place are taken
// once, when the block is opened, and checked then. A header changed later
// moves no view of this process and makes none larger; a new open sees the
// damage and refuses the block.
TEST_F(KernelObjectTest, ViewsKeepTheSizeAndPlaceTheBlockHadWhenOpened) {
  struct Row {
    const char* label;
    uint64_t kobj::Segment::*field;
    uint64_t value;
  };
  const Row rows[] = {
      {"size", &kobj::Segment::data_size, uint64_t{1} << 20},
      {"offset", &kobj::Segment::data_offset, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Handle h;
    ASSERT_EQ(CreateSharedMemory(row.label, 100, 0666, &h, nullptr), ERROR_SUCCESS);
    auto* data = static_cast<char*>(SharedMemoryAddress(h));
    memset(data, 'd', 100);
    auto* header = reinterpret_cast<kobj::Segment*>(data - kobj::HeaderSize());
    header->*row.field = row.value;

    EXPECT_EQ(SharedMemorySize(h), 100u);
    EXPECT_EQ(SharedMemoryAddress(h), data);
    const void* view = nullptr;
    EXPECT_EQ(MapReadOnlyView(h, 4096, &view), ERROR_INVALID_PARAMETER);
    ASSERT_EQ(MapReadOnlyView(h, 0, &view), ERROR_SUCCESS);
    EXPECT_EQ(memcmp(view, data, 100), 0);
    EXPECT_EQ(UnmapReadOnlyView(view), ERROR_SUCCESS);
    const int opened = zbtest::RunInChild([&] {
      // Without the mapping it inherited, which it would share.
      h.Close();
      Handle again;
      return static_cast<int>(OpenSharedMemory(row.label, &again));
    });
    EXPECT_EQ(opened, static_cast<int>(ERROR_INVALID_HANDLE));
  }
}

TEST_F(KernelObjectTest, ForeignFileUnderTheNameIsNotTrusted) {
  // A symlink planted under an object's name is not followed.
  std::string path = SegmentPath("planted");
  ASSERT_EQ(symlink(env_.Path("target").c_str(), path.c_str()), 0);
  Handle h;
  EXPECT_NE(NewMutex("planted", &h, nullptr), ERROR_SUCCESS);
  EXPECT_FALSE(h.valid());
  unlink(path.c_str());
  EXPECT_NE(access(env_.Path("target").c_str(), F_OK), 0);
}

// A file an earlier build left under a name (same magic, another layout
// version): reclaimed once no process maps it, whoever made it; refused,
// with the file named, while one does. Run as a machine of its own: every
// process there is one whose mappings root may read.
TEST_F(KernelObjectTest, AFileOfAnEarlierLayoutIsReclaimedOnceNobodyMapsIt) {
  ZBTEST_RUN_AS_MACHINE("");
  struct Case {
    const char* label;
    uint32_t owner;
    bool mapped;  // a live process maps the file
    bool reclaimed;
  };
  const Case cases[] = {
      {"root's, nobody maps it", 0, false, true},
      {"a stranger's, nobody maps it", 65534, false, true},
      {"root's, a live process maps it", 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name =
        std::string("old_layout_") + (c.mapped ? "m" : "u") + std::to_string(c.owner);
    const std::string path = SegmentPath(name);
    {
      const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0660);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kobj::HeaderSize())), 0);
      const uint32_t head[2] = {kobj::kMagic, kobj::kLayoutVersion - 1u};
      ASSERT_EQ(pwrite(fd, head, sizeof(head), 0), static_cast<ssize_t>(sizeof(head)));
      ASSERT_EQ(fchown(fd, c.owner, c.owner), 0);
      close(fd);
    }
    std::unique_ptr<zbtest::ObjectHolder> mapper;
    if (c.mapped) {
      mapper = std::make_unique<zbtest::ObjectHolder>(0, [&] {
        const int fd = open(path.c_str(), O_RDWR);
        return fd >= 0 &&
               mmap(nullptr, kobj::HeaderSize(), PROT_READ, MAP_SHARED, fd, 0) != MAP_FAILED;
      });
      ASSERT_TRUE(mapper->ready());
    }
    Handle h;
    bool existed = true;
    const uint32_t code = NewMutex(name.c_str(), &h, &existed);
    std::string refused;
    if (c.reclaimed) {
      EXPECT_EQ(code, ERROR_SUCCESS);
      EXPECT_FALSE(existed);
      EXPECT_FALSE(LastRefusedObjectFile(&refused));
    } else {
      EXPECT_EQ(code, ERROR_INVALID_HANDLE);
      EXPECT_TRUE(LastRefusedObjectFile(&refused));
      EXPECT_EQ(refused, path);
      mapper.reset();
      // Once its last user has gone, the name is made anew.
      EXPECT_EQ(NewMutex(name.c_str(), &h, &existed), ERROR_SUCCESS);
      EXPECT_FALSE(existed);
    }
  }
}

// Another account may hard-link root's object (mode 0666) under another
// name and rewrite its header to match. Root never takes the alias for the
// name: refused while the object has users, whether this process maps it
// or another does; once the original is gone, the name is made anew.
TEST_F(KernelObjectTest, AnAliasAnotherAccountLinkedIsNeverRootsObject) {
  struct Case {
    const char* label;
    const char* original;
    bool mapped_here;    // else another root process holds it
    bool original_gone;  // this process closes the original first
  };
  const Case cases[] = {
      {"this process maps the original", "orig_here", true, false},
      {"another process maps the original", "orig_there", false, false},
      {"the original removed by its last closer", "orig_gone", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string forged = std::string("Forged_") + c.original;
    Handle original;
    std::unique_ptr<zbtest::ObjectHolder> owner;
    if (c.mapped_here) {
      ASSERT_EQ(CreateMutexObject(c.original, false, 0666, &original, nullptr), ERROR_SUCCESS);
    } else {
      owner = std::make_unique<zbtest::ObjectHolder>(0, [&] {
        auto* h = new Handle();
        return CreateMutexObject(c.original, false, 0666, h, nullptr) == ERROR_SUCCESS;
      });
      ASSERT_TRUE(owner->ready());
    }
    zbtest::ObjectHolder stranger(65534, [&] {
      const std::string from = SegmentPath(c.original);
      const std::string to = SegmentPath(forged);
      if (link(from.c_str(), to.c_str()) != 0) return false;
      const int fd = open(to.c_str(), O_RDWR);
      if (fd < 0) return false;
      const auto len = static_cast<uint32_t>(forged.size());
      const bool ok =
          pwrite(fd, &len, sizeof(len), offsetof(kobj::Segment, name_len)) == sizeof(len) &&
          pwrite(fd, forged.data(), len, offsetof(kobj::Segment, name)) == len;
      close(fd);
      return ok;
    });
    ASSERT_TRUE(stranger.ready());
    if (c.original_gone) original.Close();
    Handle h;
    bool existed = true;
    const uint32_t created = CreateMutexObject(forged.c_str(), false, 0600, &h, &existed);
    std::string refused;
    if (c.original_gone) {
      EXPECT_EQ(created, ERROR_SUCCESS);
      EXPECT_FALSE(existed);
      struct stat st;
      ASSERT_EQ(stat(SegmentPath(forged).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    } else {
      EXPECT_EQ(created, ERROR_ACCESS_DENIED);
      EXPECT_FALSE(h.valid());
      EXPECT_TRUE(LastRefusedObjectFile(&refused));
      EXPECT_EQ(refused, SegmentPath(forged));
      EXPECT_EQ(OpenMutexObject(forged.c_str(), &h), ERROR_ACCESS_DENIED);
      unlink(SegmentPath(forged).c_str());
    }
  }
}

// A one-count semaphore taken as a lock is given back for a holder that
// died; a count taken plainly (a signal consumed) never is, and neither is
// one of a semaphore with a greater maximum.
TEST_F(KernelObjectTest, LockSemaphoreOfADeadHolderPassesOn) {
  struct Row {
    int32_t maximum;
    bool as_lock;  // how the dead process took it
    uint32_t expected;
  };
  const Row rows[] = {
      {1, true, kWaitAbandoned0},
      {1, false, kWaitTimeout},
      {2, true, kWaitTimeout},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "maximum " << row.maximum << ", lock " << row.as_lock);
    const std::string name = "lock" + std::to_string(index++);
    Handle s;
    ASSERT_EQ(CreateSemaphoreObject(name.c_str(), row.maximum, row.maximum, kDefaultObjectMode, &s,
                                    nullptr),
              ERROR_SUCCESS);
    const int rc = zbtest::RunInChild([&] {
      for (int32_t i = 0; i < row.maximum; ++i) {
        const uint32_t r = row.as_lock ? WaitForSemaphoreAsLock(s, 0) : WaitForObject(s, 0);
        if (r != kWaitObject0) return 1;
      }
      return 0;
    });
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(WaitForSemaphoreAsLock(s, 200), row.expected);
    if (row.expected == kWaitAbandoned0) {
      // Now this process's: released, the next taker gets it plainly.
      ASSERT_EQ(ReleaseSemaphoreObject(s, 1, nullptr), ERROR_SUCCESS);
      EXPECT_EQ(WaitForSemaphoreAsLock(s, 0), kWaitObject0);
    }
  }
}

// Runs `fn` as `uid` (in a child unless root) and returns its result.
int RunAs(uint32_t uid, const std::function<int()>& fn) {
  if (uid == 0) return fn();
  return zbtest::RunInChild([&] {
    if (syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
        syscall(SYS_setresuid, uid, uid, uid) != 0) {
      return 200;
    }
    return fn();
  });
}

// Whoever may write an object's file can cut it short under every mapping of
// it. The users of the object live on: their calls on it fail and the block
// (and a view of it) reads as zeros. Each user runs in a child with an alarm,
// so a SIGBUS or a hang shows in its exit status.
TEST_F(KernelObjectTest, AFileCutShortFailsCallsInsteadOfKillingItsUsers) {
  struct Row {
    const char* label;
    uint32_t maker;
    uint32_t user;
  };
  const Row rows[] = {
      {"root's own all-users objects", 0, 0},
      {"objects two users share", 65534, 65533},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string suffix = std::to_string(index++);
    const std::string names[] = {"cut_e" + suffix, "cut_m" + suffix, "cut_x" + suffix};
    zbtest::ObjectHolder holder(row.maker, [&] {
      return CreateEventObject(names[0].c_str(), true, false, 0666, new Handle(), nullptr) == 0 &&
             CreateSharedMemory(names[1].c_str(), 8192, 0666, new Handle(), nullptr) == 0 &&
             CreateMutexObject(names[2].c_str(), false, 0666, new Handle(), nullptr) == 0;
    });
    ASSERT_TRUE(holder.ready());
    const int rc = zbtest::RunInChild([&] {
      return RunAs(row.user, [&] {
        alarm(60);
        Handle e, m, x;
        if (OpenEventObject(names[0].c_str(), &e) != 0 ||
            OpenSharedMemory(names[1].c_str(), &m) != 0 ||
            OpenMutexObject(names[2].c_str(), &x) != 0) {
          return 1;
        }
        auto* bytes = static_cast<volatile uint8_t*>(SharedMemoryAddress(m));
        bytes[0] = 7;
        bytes[5000] = 7;
        const void* view = nullptr;
        if (MapReadOnlyView(m, 0, &view) != 0) return 2;
        // Cut short by another account (or, between users, by one of them).
        const int cut = zbtest::RunInChild([&] {
          if (getuid() == 0 && (syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
                                syscall(SYS_setresuid, 65534, 65534, 65534) != 0)) {
            return 1;
          }
          for (const std::string& name : names) {
            if (truncate(SegmentPath(name).c_str(), 0) != 0) return 2;
          }
          return 0;
        });
        if (cut != 0) return 10 + cut;
        if (bytes[5000] != 0 || bytes[0] != 0) return 3;
        if (static_cast<const volatile uint8_t*>(view)[0] != 0) return 4;
        if (SetEventObject(e) != ERROR_INVALID_HANDLE) return 5;
        if (WaitForObject(x, 0) != kWaitFailed || GetLastError() != ERROR_INVALID_HANDLE) return 6;
        if (UnmapReadOnlyView(view) != 0) return 7;
        e.Close();
        m.Close();
        x.Close();
        return 0;
      });
    });
    EXPECT_EQ(rc, 0);
  }
}

// A name made first by someone else: a privileged caller is refused at once
// (not left waiting on a stranger's held mutex) and learns whose it is;
// global names belong to root and the service account only; ordinary users
// keep sharing with each other.
TEST_F(KernelObjectTest, OwnerRuleForNamesOthersMadeFirst) {
  env_.SetEnv("SOLMIRA_SERVICE_ACCOUNT", "daemon");  // uid 1 on Debian
  constexpr uint32_t kStranger = 65534;
  constexpr uint32_t kOther = 65533;
  constexpr uint32_t kService = 1;
  constexpr int32_t kNoOwner = -1;
  struct Row {
    uint32_t maker;
    const char* made_as;
    const KindCase* kind;
    uint32_t user;
    const char* used_as;
    bool create;  // else open
    uint32_t expected;
    int32_t refused_owner;
  };
  const KindCase* mutex = &kKinds[0];
  const KindCase* event = &kKinds[1];
  const KindCase* semaphore = &kKinds[2];
  const KindCase* memory = &kKinds[3];
  const Row rows[] = {
      // A stranger's object under any spelling of a name root uses.
      {kStranger, "sq", mutex, 0, "Global\\sq", true, ERROR_ACCESS_DENIED, kStranger},
      {kStranger, "Local\\sq", event, 0, "sq", false, ERROR_ACCESS_DENIED, kStranger},
      {kStranger, "sq", semaphore, 0, "sq", true, ERROR_ACCESS_DENIED, kStranger},
      {kStranger, "sq", mutex, kService, "sq", false, ERROR_ACCESS_DENIED, kStranger},
      // Shared memory too: its owner could cut it short under root.
      {kStranger, "sq", memory, 0, "sq", false, ERROR_ACCESS_DENIED, kStranger},
      {kStranger, "sq", memory, kOther, "sq", false, ERROR_SUCCESS, kNoOwner},
      // Users share session names, but a global one only from root or the service.
      {kStranger, "sq", event, kOther, "sq", false, ERROR_SUCCESS, kNoOwner},
      {kStranger, "sq", event, kOther, "Global\\sq", false, ERROR_ACCESS_DENIED, kStranger},
      // What root and the service make, everybody may use.
      {0, "Global\\sq", mutex, kStranger, "Global\\sq", false, ERROR_SUCCESS, kNoOwner},
      {kService, "Global\\sq", event, 0, "Global\\sq", true, ERROR_SUCCESS, kNoOwner},
      {0, "sq", semaphore, kService, "sq", false, ERROR_SUCCESS, kNoOwner},
      {kService, "sq", mutex, kStranger, "Global\\sq", false, ERROR_SUCCESS, kNoOwner},
  };
  int index = 0;
  for (const Row& row : rows) {
    // A name of its own per row: a child that ends leaves its objects behind.
    const std::string suffix = std::to_string(index++);
    const std::string made_as = row.made_as + suffix;
    const std::string used_as = row.used_as + suffix;
    SCOPED_TRACE(std::string(row.kind->label) + " made by " + std::to_string(row.maker) + " as " +
                 made_as + ", used by " + std::to_string(row.user) + " as " + used_as);
    zbtest::ObjectHolder holder(row.maker, [&] {
      auto* h = new Handle();
      const char* name = made_as.c_str();
      if (row.kind == mutex) {
        // Held, as a stranger who wants to block its users would.
        return CreateMutexObject(name, true, 0666, h, nullptr) == ERROR_SUCCESS;
      }
      if (row.kind == memory) return CreateSharedMemory(name, 64, 0666, h, nullptr) == 0;
      if (row.kind == event) return CreateEventObject(name, true, false, 0666, h, nullptr) == 0;
      return CreateSemaphoreObject(name, 0, 1, 0666, h, nullptr) == ERROR_SUCCESS;
    });
    ASSERT_TRUE(holder.ready());
    const int got = RunAs(row.user, [&] {
      Handle h;
      const uint32_t rc = row.create ? row.kind->create(used_as.c_str(), &h, nullptr)
                                     : row.kind->open(used_as.c_str(), &h);
      if (rc != row.expected || h.valid() != (rc == ERROR_SUCCESS)) return 1;
      uint32_t owner = 0;
      const bool refused = LastRefusedObjectOwner(&owner);
      if (refused != (row.refused_owner != kNoOwner)) return 2;
      if (refused && owner != static_cast<uint32_t>(row.refused_owner)) return 3;
      // Any later create or open answers for itself, whatever ends it.
      Handle later;
      (void)OpenEventObject("", &later);
      if (LastRefusedObjectOwner(&owner)) return 4;
      if (refused) (void)row.kind->open(used_as.c_str(), &later);
      (void)CreateEventObject(nullptr, true, false, 0600, &later, nullptr);
      if (LastRefusedObjectOwner(&owner)) return 5;
      return 0;
    });
    EXPECT_EQ(got, 0);
  }

  // What a stranger left behind when he ended is no object any more.
  {
    zbtest::ObjectHolder gone(kStranger, [] {
      return CreateMutexObject("left", true, 0666, new Handle(), nullptr) == ERROR_SUCCESS;
    });
    ASSERT_TRUE(gone.ready());
    gone.LetGo();
    Handle h;
    bool existed = true;
    ASSERT_EQ(CreateMutexObject("Global\\left", false, 0600, &h, &existed), ERROR_SUCCESS);
    EXPECT_FALSE(existed);
    uint32_t owner = 1;
    ASSERT_EQ(GetObjectOwner(h, &owner), ERROR_SUCCESS);
    EXPECT_EQ(owner, 0u);
  }

  // Only root and the service make a new global name.
  const uint32_t makers[] = {kStranger, kService};
  for (uint32_t maker : makers) {
    const int got = RunAs(maker, [] {
      Handle h;
      const uint32_t rc = CreateEventObject("Global\\fresh", true, false, 0666, &h, nullptr);
      uint32_t owner = 0;
      if (LastRefusedObjectOwner(&owner)) return 9;
      return rc == ERROR_SUCCESS ? 0 : static_cast<int>(rc);
    });
    EXPECT_EQ(got, maker == kService ? 0 : static_cast<int>(ERROR_ACCESS_DENIED)) << maker;
  }
}

// A create or open refused for its arguments answers for itself too: what
// an earlier call was refused for (a stranger's object, a file of another
// layout) is forgotten before any check.
TEST_F(KernelObjectTest, ACallRefusedForItsArgumentsForgetsEarlierRefusals) {
  zbtest::ObjectHolder stranger(65534, [] {
    return CreateMutexObject("strangers", false, 0666, new Handle(), nullptr) == ERROR_SUCCESS;
  });
  ASSERT_TRUE(stranger.ready());
  const std::string old_layout = SegmentPath("old_layout_kept");
  {
    const int fd = open(old_layout.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kobj::HeaderSize())), 0);
    const uint32_t head[2] = {kobj::kMagic, kobj::kLayoutVersion - 1u};
    ASSERT_EQ(pwrite(fd, head, sizeof(head), 0), static_cast<ssize_t>(sizeof(head)));
    close(fd);
  }
  zbtest::ObjectHolder mapper(0, [&] {
    const int fd = open(old_layout.c_str(), O_RDWR);
    return fd >= 0 && mmap(nullptr, kobj::HeaderSize(), PROT_READ, MAP_SHARED, fd, 0) != MAP_FAILED;
  });
  ASSERT_TRUE(mapper.ready());
  struct Refusal {
    const char* label;
    std::function<uint32_t(Handle*)> call;
    uint32_t code;
  };
  const Refusal refusals[] = {
      {"a stranger's object", [](Handle* h) { return OpenMutexObject("strangers", h); },
       ERROR_ACCESS_DENIED},
      {"a file of another layout",
       [](Handle* h) { return CreateMutexObject("old_layout_kept", false, 0600, h, nullptr); },
       ERROR_INVALID_HANDLE},
  };
  struct BadCall {
    const char* label;
    std::function<uint32_t(Handle*)> call;
  };
  const BadCall bad_calls[] = {
      {"a semaphore of maximum 0",
       [](Handle* h) { return CreateSemaphoreObject("sx", 0, 0, 0600, h, nullptr); }},
      {"a semaphore over its maximum",
       [](Handle* h) { return CreateSemaphoreObject("sx", 2, 1, 0600, h, nullptr); }},
      {"shared memory of no size",
       [](Handle* h) { return CreateSharedMemory("sx", 0, 0600, h, nullptr); }},
      {"a create with no handle",
       [](Handle*) { return CreateMutexObject("sx", false, 0600, nullptr, nullptr); }},
      {"an open with no handle", [](Handle*) { return OpenEventObject("sx", nullptr); }},
      {"an open of no name", [](Handle* h) { return OpenMutexObject("", h); }},
  };
  for (const Refusal& refusal : refusals) {
    for (const BadCall& bad : bad_calls) {
      SCOPED_TRACE(std::string(bad.label) + " after " + refusal.label);
      Handle h;
      ASSERT_EQ(refusal.call(&h), refusal.code);
      uint32_t owner = 0;
      std::string file;
      ASSERT_TRUE(LastRefusedObjectOwner(&owner) || LastRefusedObjectFile(&file));
      EXPECT_EQ(bad.call(&h), ERROR_INVALID_PARAMETER);
      EXPECT_FALSE(LastRefusedObjectOwner(&owner));
      EXPECT_FALSE(LastRefusedObjectFile(&file));
    }
  }
}

// A process's entries in an opener table go with its mappings: while it has
// two mappings of an object (one on its way out as the next is made) it has
// two entries, and each mapping's close takes back its own. Another
// process's open or close in between must leave both, or the last entry goes
// while a mapping is in use, and the next closer elsewhere removes the name
// of an object still held here.
TEST_F(KernelObjectTest, AProcessKeepsAnEntryForEveryMappingItHas) {
  Handle mine;
  ASSERT_EQ(CreateMutexObject("entries", false, 0600, &mine, nullptr), ERROR_SUCCESS);
  kobj::Segment* seg = mine.impl()->seg;
  // A second mapping joins.
  ASSERT_EQ(kobj::LockSegment(seg), ERROR_SUCCESS);
  const uint64_t second = kobj::AddOpener(seg);
  ASSERT_NE(second, 0u);
  kobj::UnlockSegment(seg);
  // Another process opens and closes meanwhile: both prune the table.
  const auto open_and_close = [] {
    Handle h;
    return OpenMutexObject("entries", &h) == ERROR_SUCCESS ? 0 : 1;
  };
  ASSERT_EQ(zbtest::RunInChild(open_and_close), 0);
  // The second mapping goes.
  ASSERT_EQ(kobj::LockSegment(seg), ERROR_SUCCESS);
  kobj::RemoveOpener(seg, second);
  kobj::UnlockSegment(seg);
  // Another process's close must not take the object for unused.
  ASSERT_EQ(zbtest::RunInChild(open_and_close), 0);
  struct stat st;
  ASSERT_EQ(stat(SegmentPath("entries").c_str(), &st), 0) << "the name was removed";
  EXPECT_EQ(st.st_ino, mine.impl()->ino);
}

// Another account that may write an object's opener table fills it with
// entries of a process that lives (pid 1), with its real start time or none:
// entries are judged by liveness and start time, and one process counts
// once, so root's own opens still find room.
TEST_F(KernelObjectTest, AFilledOpenerTableNeverRefusesAnOpen) {
  char state = 0;
  uint64_t init_start = 0;
  ASSERT_TRUE(ReadProcessStat(1, &state, &init_start));
  const uint64_t starts[] = {0, init_start};
  int index = 0;
  for (const uint64_t start : starts) {
    SCOPED_TRACE(start);
    const std::string name = "filled" + std::to_string(index++);
    Handle e;
    ASSERT_EQ(CreateEventObject(name.c_str(), true, false, 0666, &e, nullptr), 0u);
    kobj::Segment* seg = e.impl()->seg;
    for (uint32_t i = 1; i < kobj::kMaxOpeners; ++i) {
      seg->openers[i].pid = 1;
      seg->openers[i].start_ticks = start;
    }
    seg->opener_high = kobj::kMaxOpeners;
    const int rc = zbtest::RunInChild([&] {
      for (int round = 0; round < 3; ++round) {
        Handle h;
        if (OpenEventObject(name.c_str(), &h) != ERROR_SUCCESS) return 1;
      }
      return 0;
    });
    EXPECT_EQ(rc, 0);
  }
}

// A name is removed only while it leads to the object being removed, and the
// header's "unlinked" mark (others may write it) decides nothing: a
// stranger's zeroed opener table makes the next creator build a new object
// under the name, which the first object's last close must leave standing;
// a mark set by a stranger must not send openers away.
// A process's first named call with its descriptor table (nearly) full:
// the object it makes is one others see alive, or the call fails and the
// next one, with descriptors again, works.
TEST_F(KernelObjectTest, AFirstCallWithoutFreeDescriptorsNeverMakesADeadObject) {
  for (const int spare : {0, 1, 2, 3}) {
    SCOPED_TRACE("free descriptors: " + std::to_string(spare));
    const std::string name = "no_fds_" + std::to_string(spare);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    if (child == 0) {
      close(fds[0]);
      // Fill the table, then give back `spare` descriptors.
      std::vector<int> filler;
      for (int fd; (fd = dup(2)) >= 0;) filler.push_back(fd);
      for (int i = 0; i < spare && !filler.empty(); ++i) {
        close(filler.back());
        filler.pop_back();
      }
      Handle m;
      uint32_t code = CreateMutexObject(name.c_str(), true, kDefaultObjectMode, &m, nullptr);
      if (code != ERROR_SUCCESS && code != ERROR_TOO_MANY_OPEN_FILES) _exit(10);
      for (int fd : filler) close(fd);
      if (code != ERROR_SUCCESS) {
        // Nothing of the failure is kept.
        code = CreateMutexObject(name.c_str(), true, kDefaultObjectMode, &m, nullptr);
      }
      const char ok = code == ERROR_SUCCESS ? 'y' : 'n';
      if (write(fds[1], &ok, 1) != 1) _exit(11);
      for (;;) pause();
    }
    close(fds[1]);
    char ok = 0;
    ASSERT_EQ(read(fds[0], &ok, 1), 1);
    close(fds[0]);
    EXPECT_EQ(ok, 'y');
    // The child holds the mutex: it is alive to this process, which neither
    // finds the name gone nor takes the mutex.
    Handle h;
    EXPECT_EQ(OpenMutexObject(name.c_str(), &h), ERROR_SUCCESS);
    if (h.valid()) {
      EXPECT_EQ(WaitForObject(h, 0), kWaitTimeout);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
}

TEST_F(KernelObjectTest, NamesAreRemovedOnlyWhileTheyLeadToTheObject) {
  Handle marked;
  ASSERT_EQ(CreateEventObject("marked", true, false, 0666, &marked, nullptr), 0u);
  std::atomic_ref<uint8_t>(marked.impl()->seg->unlinked).store(1);
  EXPECT_EQ(zbtest::RunInChild([] {
              Handle h;
              return static_cast<int>(OpenEventObject("marked", &h));
            }),
            0);

  Handle first;
  ASSERT_EQ(CreateEventObject("split", true, false, 0666, &first, nullptr), 0u);
  kobj::Segment* seg = first.impl()->seg;
  for (uint32_t i = 0; i < kobj::kMaxOpeners; ++i) seg->openers[i] = kobj::Opener{};
  zbtest::ObjectHolder second(0, [&] {
    // Without the mapping it inherited, which it would share.
    first.Close();
    bool existed = true;
    return CreateEventObject("split", true, false, 0666, new Handle(), &existed) == 0 && !existed;
  });
  ASSERT_TRUE(second.ready());
  // What a stranger may write: the first object claims its name again.
  std::atomic_ref<uint8_t>(seg->unlinked).store(0);
  first.Close();
  EXPECT_EQ(access(SegmentPath("split").c_str(), F_OK), 0);
  Handle third;
  EXPECT_EQ(OpenEventObject("split", &third), ERROR_SUCCESS);
}

// A mapping that cannot be guarded against its file being cut short is not
// made: the create, the open or the view fails instead of leaving a mapping
// whose cut would end the process.
TEST_F(KernelObjectTest, AMappingThatCannotBeGuardedIsRefused) {
  Handle made;
  ASSERT_EQ(CreateSharedMemory("unguarded", 64, kDefaultObjectMode, &made, nullptr), 0u);
  const int rc = zbtest::RunInChild([&] {
    // Without the mapping it inherited, which it would share.
    made.Close();
    // Every slot of the guard taken by addresses nobody maps.
    static char filler[kMaxGuardedMappings];
    size_t taken = 0;
    while (taken < kMaxGuardedMappings && GuardMapping(filler + taken, 1, false)) ++taken;
    Handle h;
    const void* view = nullptr;
    if (OpenSharedMemory("unguarded", &h) != ERROR_NOT_ENOUGH_MEMORY || h.valid()) return 1;
    if (CreateEventObject("unguarded_e", true, false, 0600, &h, nullptr) !=
            ERROR_NOT_ENOUGH_MEMORY ||
        h.valid()) {
      return 2;
    }
    UnguardMapping(filler);
    if (OpenSharedMemory("unguarded", &h) != ERROR_SUCCESS) return 3;
    GuardMapping(filler, 1, false);
    if (MapReadOnlyView(h, 0, &view) != ERROR_NOT_ENOUGH_MEMORY || view != nullptr) return 4;
    for (size_t i = 0; i < taken; ++i) UnguardMapping(filler + i);
    if (MapReadOnlyView(h, 0, &view) != ERROR_SUCCESS) return 5;
    return UnmapReadOnlyView(view) == ERROR_SUCCESS ? 0 : 6;
  });
  EXPECT_EQ(rc, 0);
}

// A thread that takes none of its host's signals blocks all but the faults'
// own: a fault's signal blocked would end the process whatever the guard.
TEST_F(KernelObjectTest, AThreadThatTakesNoSignalsSurvivesACutBlock) {
  const int rc = zbtest::RunInChild([] {
    Handle m;
    if (CreateSharedMemory("quiet", 8192, 0600, &m, nullptr) != 0) return 1;
    auto* bytes = static_cast<volatile uint8_t*>(SharedMemoryAddress(m));
    bytes[100] = 7;
    if (truncate(SegmentPath("quiet").c_str(), 0) != 0) return 2;
    int read = -1;
    std::thread quiet([&] {
      BlockAllButFaultSignals(nullptr);
      read = bytes[100];
    });
    quiet.join();
    return read == 0 ? 0 : 3;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace zb::os
