// Impersonation is a property of one thread: other threads stay the process,
// threads started meanwhile start as the process, and an ending thread takes
// its identity with it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/os/credentials.h"
#include "platform/os/thread.h"
#include "support/fake_accounts.h"
#include "support/test_env.h"

namespace {

using zb::os::AccessToken;

AccessToken Token(uint32_t uid) {
  AccessToken t;
  t.uid = uid;
  t.gid = uid;
  t.groups = {uid};
  t.sid = zb::os::UserSid(uid);
  return t;
}

class ThreadIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
    ASSERT_EQ(chmod(env_.dir().c_str(), 0711), 0);
    ASSERT_EQ(mkdir(env_.Path("drop").c_str(), 0777), 0);
    ASSERT_EQ(chmod(env_.Path("drop").c_str(), 0777), 0);
    rootOnly_ = env_.Path("root_only");
    const int fd = open(rootOnly_.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  void TearDown() override { EXPECT_EQ(zb::os::RevertToProcess(), 0u); }

  bool CanOpenRootOnly() const {
    const int fd = open(rootOnly_.c_str(), O_RDWR);
    if (fd < 0) return false;
    close(fd);
    return true;
  }

  zbtest::TestEnv env_;
  std::string rootOnly_;
};

// One thread acts as alice while the main thread keeps opening a root-only
// file: glibc's setresuid would have moved both.
TEST_F(ThreadIdentity, OneThreadImpersonatesWhileAnotherStaysRoot) {
  std::promise<void> impersonating, done;
  std::shared_future<void> doneFuture = done.get_future().share();
  std::atomic<int> failures{0};
  std::thread worker([&] {
    if (zb::os::ImpersonateToken(Token(zbtest::kAlice)) != 0) ++failures;
    if (geteuid() != zbtest::kAlice || CanOpenRootOnly()) ++failures;
    // A file made now belongs to alice.
    const std::string made = env_.Path("drop/made_by_alice");
    const int fd = open(made.c_str(), O_CREAT | O_WRONLY, 0600);
    if (fd < 0)
      ++failures;
    else
      close(fd);
    impersonating.set_value();
    doneFuture.wait();
    if (CanOpenRootOnly()) ++failures;
    if (zb::os::RevertToProcess() != 0 || !CanOpenRootOnly()) ++failures;
  });
  impersonating.get_future().wait();
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(CanOpenRootOnly());
  EXPECT_EQ(geteuid(), 0u);
  done.set_value();
  worker.join();
  EXPECT_EQ(failures.load(), 0);
  struct stat st;
  ASSERT_EQ(stat(env_.Path("drop/made_by_alice").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, zbtest::kAlice);
}

uint32_t ReportIdentity(void* out) {
  *static_cast<uint32_t*>(out) = geteuid() + (zb::os::ThreadToken() != nullptr ? 1000000 : 0);
  return 0;
}

uint32_t ImpersonateAndEnd(void*) { return zb::os::ImpersonateToken(Token(zbtest::kBob)); }

TEST_F(ThreadIdentity, ThreadsStartAsTheProcess) {
  // A thread that ends while impersonating hands nothing on.
  zb::os::ThreadHandle ended;
  uint32_t tid = 0;
  ASSERT_EQ(zb::os::StartThread(ImpersonateAndEnd, nullptr, &ended, &tid), 0u);
  ASSERT_EQ(zb::os::WaitForThread(ended, zb::os::kInfinite), zb::os::kWaitObject0);
  EXPECT_EQ(geteuid(), 0u);

  ASSERT_EQ(zb::os::ImpersonateToken(Token(zbtest::kAlice)), 0u);
  for (int i = 0; i < 3; ++i) {
    uint32_t seen = 12345;
    zb::os::ThreadHandle handle;
    ASSERT_EQ(zb::os::StartThread(ReportIdentity, &seen, &handle, &tid), 0u);
    ASSERT_EQ(zb::os::WaitForThread(handle, zb::os::kInfinite), zb::os::kWaitObject0);
    EXPECT_EQ(seen, 0u) << "a thread started by an impersonating thread is the process";
  }
  // A thread not started by the library inherits its creator's ids; it can
  // still revert, and impersonate someone else.
  std::thread plain([] {
    EXPECT_EQ(geteuid(), zbtest::kAlice);
    EXPECT_EQ(zb::os::RevertToProcess(), 0u);
    EXPECT_EQ(geteuid(), 0u);
  });
  plain.join();
  std::thread other([] {
    EXPECT_EQ(zb::os::ImpersonateToken(Token(zbtest::kBob)), 0u);
    EXPECT_EQ(geteuid(), zbtest::kBob);
  });
  other.join();
  EXPECT_EQ(geteuid(), zbtest::kAlice);
}

}  // namespace
