// Pool workers run every job as the process: neither an identity a job left
// behind nor the one of the thread that started the worker reaches the next
// job.

#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <cstdint>

#include "platform/os/credentials.h"
#include "shared/zblib/zbthreadpool.h"
#include "shared/zblib/zbthreadpool2.h"
#include "support/test_env.h"

namespace {

// Differs both from 0, the id a worker should have between jobs, and from UINT32_MAX, the mark of
// a slot not yet written.
constexpr uint32_t kNobody = 65534;

zb::os::AccessToken Nobody() {
  zb::os::AccessToken token;
  token.uid = kNobody;
  token.gid = kNobody;
  token.groups = {kNobody};
  return token;
}

struct Seen {
  std::atomic<uint32_t> impersonated{UINT32_MAX};
  std::atomic<uint32_t> next{UINT32_MAX};
};

// Impersonates and never reverts.
void LeaveNobodyBehind(void* arg) {
  auto* seen = static_cast<Seen*>(arg);
  // Stored only when the switch succeeds: after a failure the slot keeps UINT32_MAX and the test's
  // comparison with kNobody fails, so the test can't pass without a real impersonation.
  if (zb::os::ImpersonateToken(Nobody()) == 0) seen->impersonated = zb::os::ThreadEffectiveUserId();
}
void RecordIdentity(void* arg) { static_cast<Seen*>(arg)->next = zb::os::ThreadEffectiveUserId(); }

// ZbThreadPool takes jobs that return unsigned int, ZbThreadPool2 jobs that return nothing; the
// wrappers let both run the same bodies.
unsigned int LeaveNobodyBehind1(void* arg) {
  LeaveNobodyBehind(arg);
  return 0;
}
unsigned int RecordIdentity1(void* arg) {
  RecordIdentity(arg);
  return 0;
}

class PoolIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "impersonation needs root";
  }
  zbtest::TestEnv env_;
};

TEST_F(PoolIdentity, ALeftoverImpersonationEndsWithItsJob) {
  {
    ZbThreadPool pool;
    // One worker at the start, as maximum and as minimum: the second job has to run on the thread
    // the first one left impersonating.
    ASSERT_TRUE(pool.initThreadPool("Identity", 60, 1, 1, 1));
    Seen seen;
    ASSERT_NE(pool.doWork(&LeaveNobodyBehind1, &seen), 0u);
    ASSERT_TRUE(pool.waitForAllThreads(true, false, false, 300));
    ASSERT_NE(pool.doWork(&RecordIdentity1, &seen), 0u);
    ASSERT_TRUE(pool.waitForAllThreads(true, false, false, 300));
    EXPECT_EQ(pool.getCurrentThreadCount(), 1u);  // the same worker ran both
    EXPECT_EQ(seen.impersonated.load(), kNobody);
    EXPECT_EQ(seen.next.load(), 0u);
  }
  {
    ZbThreadPool2 pool;
    ASSERT_TRUE(pool.initThreadPool("Identity2", 60, 1, 1, 1));
    // Destroyed before the pool, so each job must have ended by then; the waits see to that.
    Seen seen;
    pool.doWork(&LeaveNobodyBehind, &seen);
    ASSERT_TRUE(pool.wait());
    pool.doWork(&RecordIdentity, &seen);
    ASSERT_TRUE(pool.wait());
    EXPECT_EQ(pool.getCurrentThreadCount(), 1u);
    EXPECT_EQ(seen.impersonated.load(), kNobody);
    EXPECT_EQ(seen.next.load(), 0u);
  }
  // The jobs switched only their own worker's identity; the test's thread is still root.
  EXPECT_EQ(geteuid(), 0u);
}

TEST_F(PoolIdentity, AWorkerDoesNotInheritItsCreatorsImpersonation) {
  ZbThreadPool2 pool;
  Seen seen;
  ASSERT_EQ(zb::os::ImpersonateToken(Nobody()), 0u);
  // Both the first worker and the job are started while impersonating.
  const bool initialised = pool.initThreadPool("Inherit", 60, 1, 1, 1);
  // No ASSERT before the revert: a failing one would return from the test with this thread still
  // impersonating. The result is kept and checked afterwards.
  if (initialised) pool.doWork(&RecordIdentity, &seen);
  ASSERT_EQ(zb::os::RevertToProcess(), 0u);
  ASSERT_TRUE(initialised);
  ASSERT_TRUE(pool.wait());
  EXPECT_EQ(seen.next.load(), 0u);
}

}  // namespace
