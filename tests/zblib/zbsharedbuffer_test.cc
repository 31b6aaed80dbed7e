#include "shared/zblib/zbsharedbuffer.h"

#include <grp.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/os/kernel_object.h"
#include "support/mount_namespace.h"
#include "support/test_env.h"

namespace {

constexpr uid_t kNobody = 65534;

class SharedBufferTest : public ::testing::Test {
 protected:
  zbtest::TestEnv env_;
};

// Runs `fn` in a child that has become user nobody.
int RunAsNobody(const std::function<int()>& fn) {
  return zbtest::RunInChild([&] {
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0) {
      return 90;
    }
    return fn();
  });
}

TEST_F(SharedBufferTest, CreatorFillsLaterCreatorsAndOpenersShare) {
  SharedProcessBuffer first("blockA", 64, true);
  ASSERT_NE(first.GetBuffer(), nullptr) << first.GetErrStr();
  EXPECT_EQ(first.GetLastErrNo(), 0u);
  EXPECT_NE(first.GetErrStr().find("Success CreateFileMappingA(blockA)"), std::string::npos);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(first.GetBuffer()[i], 0);
  std::strcpy(first.GetBuffer(), "kept");

  // Another process creating the same block finds it and must not wipe it.
  EXPECT_EQ(0, zbtest::RunInChild([] {
              SharedProcessBuffer second("blockA", 64, true);
              if (second.GetBuffer() == nullptr) return 1;
              if (second.GetLastErrNo() != ERROR_ALREADY_EXISTS) return 2;
              if (std::strcmp(second.GetBuffer(), "kept") != 0) return 3;
              SharedProcessBuffer opener("blockA", 64, false);
              if (opener.GetBuffer() == nullptr || opener.GetLastErrNo() != 0) return 4;
              return std::strcmp(opener.GetBuffer(), "kept") == 0 ? 0 : 5;
            }));
}

// The block is every account's to write, and to cut short: a user then gets
// no buffer (ERROR_INVALID_HANDLE) instead of zeros it would take for what
// its peers wrote.
TEST_F(SharedBufferTest, ABlockCutShortGivesNoBuffer) {
  SharedProcessBuffer mine("cutblock", 64, true);
  ASSERT_NE(mine.GetBuffer(), nullptr) << mine.GetErrStr();
  std::strcpy(mine.GetBuffer(), "written");
  const std::string path = std::string("/dev/shm/") + getenv("SOLMIRA_OBJECTS") + ".o.cutblock";
  ASSERT_EQ(RunAsNobody([&] { return truncate(path.c_str(), 0) == 0 ? 0 : 1; }), 0);
  EXPECT_EQ(mine.GetBuffer(), nullptr);
  EXPECT_EQ(mine.GetLastErrNo(), ERROR_INVALID_HANDLE);
  SyncBufferAccess guard(mine, true);
  EXPECT_EQ(guard.GetBuffer(), nullptr);
}

TEST_F(SharedBufferTest, NothingIsMappedPastTheEndOrForAMissingName) {
  SharedProcessBuffer missing("nobodyMadeThis", 16, false);
  EXPECT_EQ(missing.GetBuffer(), nullptr);
  EXPECT_EQ(missing.GetLastErrNo(), ERROR_FILE_NOT_FOUND);
  EXPECT_NE(missing.GetErrStr().find("(369)"), std::string::npos);

  SharedProcessBuffer small("small", 16, true);
  ASSERT_NE(small.GetBuffer(), nullptr);
  // A peer that believes the block is larger gets no view rather than one
  // that reaches past the block.
  SharedProcessBuffer opener("small", 4096, false);
  EXPECT_EQ(opener.GetBuffer(), nullptr);
  EXPECT_EQ(opener.GetLastErrNo(), ERROR_INVALID_PARAMETER);
  EXPECT_NE(opener.GetErrStr().find("(362)"), std::string::npos);
  SharedProcessBuffer creator("small", 4096, true);
  EXPECT_EQ(creator.GetBuffer(), nullptr);
  EXPECT_NE(creator.GetErrStr().find("(341)"), std::string::npos);
}

// On a /dev/shm with too little room a block or its lock cannot
// be made: the call fails, rather than going on as this process's own memory
// that its peers never see.
TEST_F(SharedBufferTest, NoRoomForTheBlockFailsInsteadOfSharingNothing) {
  const int status = zbtest::RunInChild([] {
    if (zbtest::EnterPrivateMountNamespace() != 0) return zbtest::kNoMountRights;
    if (mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=1m") != 0) return zbtest::kNoMountRights;
    struct Case {
      int size;
      bool fits;
    };
    for (const Case c : {Case{8 << 20, false}, Case{64 << 10, true}}) {
      SharedProcessBufferSync block("roomy", c.size, true);
      if (block.GetBuffer() == nullptr) {
        if (c.fits) return 1;
        if (block.GetLastErrNo() != ERROR_NOT_ENOUGH_MEMORY) return 2;
        continue;
      }
      if (!c.fits) return 3;
      // Whatever was made is shared: a peer's write is seen here.
      const pid_t peer = fork();
      if (peer == 0) {
        SharedProcessBufferSync mine("roomy", c.size, false);
        if (mine.GetBuffer() == nullptr) _exit(1);
        mine.GetBuffer()[c.size - 1] = 'p';
        _exit(0);
      }
      int peerStatus = 0;
      if (waitpid(peer, &peerStatus, 0) != peer || peerStatus != 0) return 4;
      if (block.GetBuffer()[c.size - 1] != 'p') return 5;
    }
    // Filled by another block, the room left cannot hold even a lock.
    SharedProcessBuffer filler("filler", 900 << 10, true);
    if (filler.GetBuffer() == nullptr) return 6;
    SharedProcessBuffer late("late", 256 << 10, true);
    return late.GetBuffer() == nullptr ? 0 : 7;
  });
  if (status == zbtest::kNoMountRights) GTEST_SKIP() << "no right to mount here";
  EXPECT_EQ(status, 0);
}

TEST_F(SharedBufferTest, APeerThatCanOpenTheBlockCanLockIt) {
  SharedProcessBufferSync block("world", 32, true);
  ASSERT_NE(block.GetBuffer(), nullptr);
  {
    SyncBufferAccess access(block, true);
    ASSERT_TRUE(access.IsLock());
  }
  EXPECT_EQ(0, RunAsNobody([] {
              SharedProcessBufferSync peer("world", 32, false);
              if (peer.GetBuffer() == nullptr) return 1;
              SyncBufferAccess access(peer, true);
              if (!access.IsLock()) return 2;
              std::strcpy(access.GetBuffer(), "peer");
              access.Unlock();
              return access.IsLock() ? 3 : 0;
            }));
  EXPECT_STREQ(block.GetBuffer(), "peer");
}

TEST_F(SharedBufferTest, ALockLeftByADeadHolderIsTakenOver) {
  SharedProcessBufferSync block("orphan", 32, true);
  // No guard of ours is open while the holder dies: the buffer itself keeps
  // the lock, and so its abandoned state.
  ASSERT_EQ(0, zbtest::RunInChild([] {
              SharedProcessBufferSync peer("orphan", 32, false);
              SyncBufferAccess access(peer, true);
              if (!access.IsLock()) return 1;
              _exit(0);  // ends holding the lock
            }));
  SyncBufferAccess access(block, true);
  EXPECT_TRUE(access.IsLock());
  EXPECT_EQ(access.GetLastErrNo(), zb::os::kWaitAbandoned0);
  access.Unlock();
  EXPECT_FALSE(access.IsLock());
  access.Lock();
  EXPECT_EQ(access.GetLastErrNo(), zb::os::kWaitObject0);
}

TEST_F(SharedBufferTest, SignalNamesAndWaits) {
  SharedProcessBufferWithSignal session(3, "sig", 16, true);
  ASSERT_NE(session.GetBuffer(), nullptr) << session.GetErrStr();
  zb::os::Handle named;
  ASSERT_EQ(zb::os::OpenEventObject("sig.smevent.SessionID.3", &named), 0u);

  SharedProcessBufferWithSignal plain("sig", 16, false);
  ASSERT_NE(plain.GetBuffer(), nullptr);
  // Another process sets the signal; the wait takes it and the auto-reset
  // event is clear again.
  EXPECT_EQ(0, zbtest::RunInChild([] {
              SharedProcessBufferWithSignal peer("sig", 16, false);
              return peer.setEvent() ? 0 : 1;
            }));
  EXPECT_TRUE(plain.waitForEvent(nullptr, 0, 0));
  EXPECT_EQ(zb::os::WaitForObject(named, 0), zb::os::kWaitTimeout);

  // An extra handle ends the wait: false, and which one in the last error.
  zb::os::Handle first, second;
  bool existed = false;
  ASSERT_EQ(zb::os::CreateEventObject(nullptr, true, false, 0660, &first, &existed), 0u);
  ASSERT_EQ(zb::os::CreateEventObject(nullptr, true, true, 0660, &second, &existed), 0u);
  void* extra[2] = {&first, &second};
  EXPECT_FALSE(plain.waitForEvent(extra, 2, 0));
  EXPECT_EQ(plain.GetLastErrNo(), 2u);
  EXPECT_NE(plain.GetErrStr().find("WaitForMultipleObjects failed with 2"), std::string::npos);

  SharedProcessBufferWithSignal unmapped("noSuchBlock", 16, false);
  EXPECT_EQ(unmapped.GetErrStr(),
            "SharedProcessBufferWithSignal_Base::SharedProcessBufferWithSignal_Base(616): "
            "-Error-: GetBuffer");
  // The number is the thread's last error after the event: none for a new
  // event, "already exists" for one made before.
  EXPECT_EQ(unmapped.GetLastErrNo(), 99999u);
  SharedProcessBufferWithSignal again("noSuchBlock", 16, false);
  EXPECT_EQ(again.GetLastErrNo(), ERROR_ALREADY_EXISTS);
}

// A signal waited for in a loop with other handles beside it fails its wait
// whenever another handle ends it; each failure adds a line to the error
// text, which must not grow for the life of the buffer.
TEST_F(SharedBufferTest, ErrorTextStaysBoundedOverManyFailedWaits) {
  SharedProcessBufferWithSignal block("loop", 16, true);
  ASSERT_NE(block.GetBuffer(), nullptr) << block.GetErrStr();
  zb::os::Handle other;
  bool existed = false;
  ASSERT_EQ(zb::os::CreateEventObject(nullptr, true, true, 0660, &other, &existed), 0u);
  void* extra[1] = {&other};
  for (int i = 0; i < 20000; ++i) ASSERT_FALSE(block.waitForEvent(extra, 1, 0));
  EXPECT_EQ(block.GetLastErrNo(), 1u);
  const std::string& text = block.GetErrStr();
  EXPECT_LE(text.size(), 65536u);
  // The newest line is kept.
  const std::string last = "WaitForMultipleObjects failed with 1;EN=";
  EXPECT_NE(text.rfind(last), std::string::npos);
  EXPECT_GT(text.rfind(last), text.size() - 100);
}

TEST_F(SharedBufferTest, NamedSemaphores) {
  void* handle = nullptr;
  bool exists = true;
  uint32_t error = 99;
  ASSERT_TRUE(ZBSemaphorUtil::createSemaphor(handle, "sem", exists, error, 1));
  EXPECT_FALSE(exists);

  void* again = nullptr;
  ASSERT_TRUE(ZBSemaphorUtil::createSemaphor(again, "sem", exists, error, 1));
  EXPECT_TRUE(exists);
  EXPECT_EQ(error, ERROR_ALREADY_EXISTS);

  bool timedOut = false;
  EXPECT_FALSE(ZBSemaphorUtil::waitForResource(handle, 0, timedOut, error));
  EXPECT_TRUE(timedOut);
  EXPECT_EQ(error, zb::os::kWaitTimeout);

  EXPECT_TRUE(ZBSemaphorUtil::releaseResource("sem", error));
  EXPECT_EQ(error, 1u);
  // At its maximum: the release result, not an error number.
  EXPECT_FALSE(ZBSemaphorUtil::releaseResource(again, error));
  EXPECT_EQ(error, 0u);
  EXPECT_TRUE(ZBSemaphorUtil::waitForResource("sem", 0, timedOut, error));
  EXPECT_FALSE(timedOut);

  EXPECT_FALSE(ZBSemaphorUtil::waitForResource("noSuchSem", 0, timedOut, error));
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
  error = 77;
  EXPECT_FALSE(ZBSemaphorUtil::releaseResource(static_cast<void*>(nullptr), error));
  EXPECT_EQ(error, 77u);

  // Every local user may use a named semaphore.
  EXPECT_EQ(0, RunAsNobody([] {
              uint32_t peerError = 0;
              return ZBSemaphorUtil::releaseResource("sem", peerError) ? 0 : 1;
            }));
  ZBSemaphorUtil::destroySemaphor(again);
  ZBSemaphorUtil::destroySemaphor(handle);
}

TEST_F(SharedBufferTest, SharedMemoryCalls) {
  void* mapping = nullptr;
  uint32_t error = 0;
  void* view = ZBSharedMemUtil::createSharedMemory("mem", mapping, 128, error);
  ASSERT_NE(view, nullptr);
  ASSERT_NE(mapping, nullptr);

  void* second = reinterpret_cast<void*>(1);
  EXPECT_EQ(ZBSharedMemUtil::createSharedMemory("mem", second, 128, error), nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(error, ERROR_ALREADY_EXISTS);

  void* byName = nullptr;
  EXPECT_EQ(ZBSharedMemUtil::getSharedMemoryByName(byName, "mem", 4096, error, true), nullptr);
  EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
  char* shared =
      static_cast<char*>(ZBSharedMemUtil::getSharedMemoryByName(byName, "mem", 128, error, false));
  ASSERT_NE(shared, nullptr);
  std::strcpy(static_cast<char*>(view), "seen");
  EXPECT_STREQ(shared, "seen");
  const char* readOnly = static_cast<char*>(ZBSharedMemUtil::getSharedMemory(mapping, 128, error));
  ASSERT_NE(readOnly, nullptr);
  EXPECT_STREQ(readOnly, "seen");
  EXPECT_TRUE(ZBSharedMemUtil::deleteSharedMemory(const_cast<char*>(readOnly), error));

  EXPECT_FALSE(ZBSharedMemUtil::closeSharedMemory(mapping, shared + 1, error));
  EXPECT_NE(mapping, nullptr);
  EXPECT_TRUE(ZBSharedMemUtil::deleteSharedMemory(view, error));
  EXPECT_TRUE(ZBSharedMemUtil::closeSharedMemory(mapping, view, error));
  EXPECT_EQ(mapping, nullptr);
  EXPECT_TRUE(ZBSharedMemUtil::closeSharedMemory(byName, nullptr, error));
}

// Ending a view first and its mapping then works alike for both kinds of
// view: the mapping closes, and with the last handle the block's name goes.
TEST_F(SharedBufferTest, ClosingAfterDeletingTheViewClosesTheMapping) {
  for (const bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly ? "read-only view" : "writable view");
    void* mapping = nullptr;
    uint32_t error = 0;
    void* view = readOnly
                     ? ZBSharedMemUtil::getSharedMemoryByName(mapping, "ended", 128, error, true)
                     : ZBSharedMemUtil::createSharedMemory("ended", mapping, 128, error);
    ASSERT_NE(view, nullptr) << error;
    EXPECT_TRUE(ZBSharedMemUtil::deleteSharedMemory(view, error));
    EXPECT_TRUE(ZBSharedMemUtil::closeSharedMemory(mapping, view, error));
    EXPECT_EQ(mapping, nullptr);
    zb::os::Handle gone;
    EXPECT_EQ(zb::os::OpenSharedMemory("ended", &gone), ERROR_FILE_NOT_FOUND);
  }
}

// A view is unmapped only through the mapping that made it: the address of
// an ended view, taken again by another block's view, stays that view's.
TEST_F(SharedBufferTest, AnEndedViewsAddressTakenAgainIsNotUnmappedByItsOldMapping) {
  uint32_t error = 0;
  void* second = nullptr;
  char* writable =
      static_cast<char*>(ZBSharedMemUtil::createSharedMemory("second", second, 128, error));
  ASSERT_NE(writable, nullptr) << error;
  writable[0] = 's';
  void* first = nullptr;
  void* stale = ZBSharedMemUtil::getSharedMemoryByName(first, "first", 128, error, true);
  ASSERT_NE(stale, nullptr) << error;
  ASSERT_TRUE(ZBSharedMemUtil::deleteSharedMemory(stale, error));

  // The kernel hands the freed range out again, usually at once.
  std::vector<void*> others;
  char* live = nullptr;
  for (int i = 0; i < 64 && live != stale; ++i) {
    if (live != nullptr) others.push_back(live);
    live = static_cast<char*>(ZBSharedMemUtil::getSharedMemory(second, 128, error));
    ASSERT_NE(live, nullptr) << error;
  }
  for (void* other : others) EXPECT_TRUE(ZBSharedMemUtil::deleteSharedMemory(other, error));
  if (live != stale) GTEST_SKIP() << "no view of the second block took the ended view's address";

  EXPECT_TRUE(ZBSharedMemUtil::closeSharedMemory(first, stale, error));
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(zbtest::RunInChild([live] { return live[0] == 's' ? 0 : 1; }), 0);
  EXPECT_TRUE(ZBSharedMemUtil::closeSharedMemory(second, live, error));
}

// Whether writing `byte` kills the writer with SIGSEGV (tried in a child).
bool WriteFaults(char* byte) {
  return zbtest::RunInChild([byte] {
           const rlimit none = {0, 0};
           setrlimit(RLIMIT_CORE, &none);
           signal(SIGSEGV, SIG_DFL);  // a sanitizer's handler would exit instead
           *byte = 'X';
           return 0;
         }) == 128 + SIGSEGV;
}

TEST_F(SharedBufferTest, ReadOnlyViewsRefuseWrites) {
  void* mapping = nullptr;
  uint32_t error = 0;
  char* writable =
      static_cast<char*>(ZBSharedMemUtil::createSharedMemory("ro", mapping, 128, error));
  ASSERT_NE(writable, nullptr);
  std::strcpy(writable, "fixed");
  writable[127] = 'z';

  void* byName = nullptr;
  void* otherName = nullptr;
  struct View {
    const char* how;
    char* view;
  };
  const View views[] = {
      {"getSharedMemory",
       static_cast<char*>(ZBSharedMemUtil::getSharedMemory(mapping, 128, error))},
      {"getSharedMemory, whole",
       static_cast<char*>(ZBSharedMemUtil::getSharedMemory(mapping, 0, error))},
      {"getSharedMemoryByName",
       static_cast<char*>(ZBSharedMemUtil::getSharedMemoryByName(byName, "ro", 128, error, true))},
      {"getSharedMemoryByName, whole",
       static_cast<char*>(ZBSharedMemUtil::getSharedMemoryByName(otherName, "ro", 0, error, true))},
  };
  for (const View& v : views) {
    SCOPED_TRACE(v.how);
    ASSERT_NE(v.view, nullptr) << error;
    EXPECT_STREQ(v.view, "fixed");
    EXPECT_EQ(v.view[127], 'z');
    // A stray write kills its writer and changes nothing that others read.
    EXPECT_TRUE(WriteFaults(v.view));
    EXPECT_STREQ(writable, "fixed");
  }
  // They are views of the block, not copies.
  writable[0] = 'F';
  for (const View& v : views) EXPECT_EQ(v.view[0], 'F') << v.how;

  // A block without a name (anonymous memory) the same.
  void* unnamed = nullptr;
  char* own = static_cast<char*>(ZBSharedMemUtil::createSharedMemory(nullptr, unnamed, 64, error));
  ASSERT_NE(own, nullptr);
  char* seen = static_cast<char*>(ZBSharedMemUtil::getSharedMemory(unnamed, 0, error));
  ASSERT_NE(seen, nullptr);
  own[63] = 'u';
  EXPECT_EQ(seen[63], 'u');
  EXPECT_TRUE(WriteFaults(seen));
  EXPECT_EQ(own[0], 0);
  EXPECT_TRUE(ZBSharedMemUtil::closeSharedMemory(unnamed, seen, error));

  // A block that does not exist has no whole to view.
  void* missing = nullptr;
  EXPECT_EQ(ZBSharedMemUtil::getSharedMemoryByName(missing, "noSuchMem", 0, error, true), nullptr);
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(ZBSharedMemUtil::getSharedMemory(mapping, 129, error), nullptr);
  EXPECT_EQ(error, ERROR_INVALID_PARAMETER);

  EXPECT_TRUE(ZBSharedMemUtil::deleteSharedMemory(views[0].view, error));
  EXPECT_TRUE(ZBSharedMemUtil::deleteSharedMemory(views[1].view, error));
  EXPECT_TRUE(ZBSharedMemUtil::closeSharedMemory(byName, views[2].view, error));
  EXPECT_TRUE(ZBSharedMemUtil::closeSharedMemory(otherName, views[3].view, error));
  // An ended view is no view any more.
  EXPECT_FALSE(ZBSharedMemUtil::closeSharedMemory(mapping, views[2].view, error));
  EXPECT_TRUE(ZBSharedMemUtil::closeSharedMemory(mapping, writable, error));
}

}  // namespace
