// Tokens, SIDs and impersonation of the calling thread, as root.
#include "platform/os/credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/error.h"
#include "platform/os/process.h"
#include "platform/os/scoped_handle.h"
#include "support/fake_accounts.h"
#include "support/test_env.h"

namespace {

using zb::os::AccessToken;

// Builds a token by hand, without looking up an account. The first group doubles as the primary
// gid, so `groups` must not be empty, and it is read before the vector is moved away.
AccessToken Token(uint32_t uid, std::vector<uint32_t> groups) {
  AccessToken t;
  t.uid = uid;
  t.gid = groups.front();
  t.groups = std::move(groups);
  t.user = "u" + std::to_string(uid);
  t.sid = zb::os::UserSid(uid);
  return t;
}

// Gives each test three files that tell identities apart: one for root, one for alice, and one
// that a non-root user can open only through the shared group. Without root the tests are skipped,
// since changing ids needs the privilege.
class Credentials : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
    // Others may pass through the folder but not list it. Without this search right alice could
    // not open even her own file, and the access checks would fail for the wrong reason.
    ASSERT_EQ(chmod(env_.dir().c_str(), 0711), 0);
    MakeFile("root_only", 0, 0, 0600);
    MakeFile("alice_only", zbtest::kAlice, zbtest::kAlice, 0600);
    MakeFile("shared_group", 0, zbtest::kSharedGroup, 0660);
  }
  // Runs also after a failed assertion, so a test that stops while impersonating does not leave
  // the thread as alice for the next one.
  void TearDown() override { EXPECT_EQ(zb::os::RevertToProcess(), 0u); }

  void MakeFile(const char* name, uint32_t uid, uint32_t gid, mode_t mode) {
    const std::string path = env_.Path(name);
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY, mode);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
    // The mode given to open is cut by the umask: 0660 under 022 would become 0640, and the group
    // could not write. chmod sets it exactly.
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }
  bool CanOpen(const char* name) {
    // Read and write together, so either right missing counts as no access.
    const int fd = open(env_.Path(name).c_str(), O_RDWR);
    if (fd < 0) return false;
    close(fd);
    return true;
  }

  zbtest::TestEnv env_;
  const AccessToken alice_ = Token(zbtest::kAlice, {zbtest::kAlice, zbtest::kSharedGroup});
  const AccessToken bob_ = Token(zbtest::kBob, {zbtest::kBob});
};

TEST(Sids, MapAccountsAndGroupsBothWays) {
  struct Row {
    uint32_t id;
    bool group;
    std::string prefix;
  } rows[] = {
      {0, false, "S-1-5-18"},       {5001, false, "S-1-5-21-"},       {60000, false, "S-1-5-21-"},
      {100, false, "S-1-22-1-100"}, {65534, false, "S-1-22-1-65534"}, {27, true, "S-1-22-2-27"},
  };
  for (const Row& r : rows) {
    const std::string sid = r.group ? zb::os::GroupSid(r.id) : zb::os::UserSid(r.id);
    EXPECT_EQ(sid.rfind(r.prefix, 0), 0u) << sid;
    // Both outputs start with wrong values, so a call that returns true without filling them in is
    // caught.
    uint32_t id = 99;
    bool group = !r.group;
    ASSERT_TRUE(zb::os::IdOfSid(sid, &id, &group)) << sid;
    EXPECT_EQ(id, r.id);
    EXPECT_EQ(group, r.group);
  }
  uint32_t id = 0;
  bool group = false;
  // In turn: nothing at all, no number, a trailing letter, a number beyond 32 bits, and a
  // well-formed SID that stands for no uid or gid here.
  for (const char* junk :
       {"", "S-1-22-1-", "S-1-22-1-12x", "S-1-22-1-99999999999", "S-1-5-32-544"}) {
    EXPECT_FALSE(zb::os::IdOfSid(junk, &id, &group)) << junk;
  }
}

TEST_F(Credentials, ImpersonationChangesAccessUntilReverted) {
  ASSERT_TRUE(CanOpen("root_only"));
  ASSERT_EQ(zb::os::ImpersonateToken(alice_), 0u);
  EXPECT_EQ(geteuid(), zbtest::kAlice);
  EXPECT_FALSE(CanOpen("root_only"));
  EXPECT_TRUE(CanOpen("alice_only"));
  // Root owns this file, so alice gets in only by her second group: the token's whole group list
  // must be applied, not just its gid.
  EXPECT_TRUE(CanOpen("shared_group"));
  ASSERT_NE(zb::os::ThreadToken(), nullptr);
  EXPECT_EQ(zb::os::ThreadToken()->uid, zbtest::kAlice);

  // A new impersonation replaces the first whole: bob has none of alice's groups.
  ASSERT_EQ(zb::os::ImpersonateToken(bob_), 0u);
  EXPECT_EQ(geteuid(), zbtest::kBob);
  EXPECT_FALSE(CanOpen("alice_only"));
  EXPECT_FALSE(CanOpen("shared_group"));

  ASSERT_EQ(zb::os::RevertToProcess(), 0u);
  EXPECT_EQ(geteuid(), 0u);
  EXPECT_EQ(zb::os::ThreadToken(), nullptr);
  EXPECT_TRUE(CanOpen("root_only"));
}

TEST_F(Credentials, AsProcessIdentityPutsTheImpersonationBack) {
  ASSERT_EQ(zb::os::ImpersonateToken(alice_), 0u);
  {
    zb::os::AsProcessIdentity asProcess;
    EXPECT_TRUE(CanOpen("root_only"));
  }
  EXPECT_EQ(geteuid(), zbtest::kAlice);
  EXPECT_FALSE(CanOpen("root_only"));
}

// A child started while the thread impersonates is the process's: with the
// user's effective id beside root's real id it could make itself root again.
TEST_F(Credentials, ChildrenStartAsTheProcess) {
  ASSERT_EQ(zb::os::ImpersonateToken(alice_), 0u);
  zb::os::ScopedChild child;
  ASSERT_EQ(zb::os::SpawnProcess("sh", {"sh", "-c", "test \"$(id -u) $(id -ru)\" = \"0 0\""},
                                 zb::os::ChildHandles{}, false, &child),
            0u);
  // Starts at 99 so that an exit code never filled in does not pass for success; the shell's
  // `test` gives 0 only when effective and real uid are both 0.
  uint32_t code = 99;
  ASSERT_EQ(zb::os::WaitChild(child.release(), &code), 0u);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(geteuid(), zbtest::kAlice);
}

std::vector<gid_t> Groups() {
  // The first call, with size 0, only asks for the count; the second fills the list. On Linux the
  // groups belong to the calling thread, which is what lets the tests below compare threads.
  std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)));
  groups.resize(static_cast<size_t>(getgroups(static_cast<int>(groups.size()), groups.data())));
  return groups;
}

// Groups are part of who a thread is: a token with the process's ids but
// other groups is undone whole, also on a thread that inherited it.
TEST_F(Credentials, RevertPutsTheProcessGroupsBack) {
  const std::vector<gid_t> process = Groups();
  const AccessToken rootElsewhere = Token(0, {0, zbtest::kSharedGroup});
  // If the process already had exactly these groups, the checks below would prove nothing.
  ASSERT_NE(process, std::vector<gid_t>({0, zbtest::kSharedGroup}));
  ASSERT_EQ(zb::os::ImpersonateToken(rootElsewhere), 0u);
  // A plain std::thread starts with its creator's ids and groups. This one undoes them by a
  // revert, the next by the guard, and neither touches the creator, which still has the foreign
  // groups until its own revert below.
  std::thread([&] {
    ASSERT_EQ(Groups(), std::vector<gid_t>({0, zbtest::kSharedGroup}));
    EXPECT_EQ(zb::os::RevertToProcess(), 0u);
    EXPECT_EQ(Groups(), process);
  }).join();
  std::thread([&] {
    zb::os::AsProcessIdentity asProcess;
    EXPECT_EQ(asProcess.error(), 0u);
    EXPECT_EQ(Groups(), process);
  }).join();
  EXPECT_EQ(zb::os::RevertToProcess(), 0u);
  EXPECT_EQ(Groups(), process);
}

// A thread that inherited an impersonation acts as the process under the
// guard, as a revert would make it; one whose way back is gone is told so.
TEST_F(Credentials, AsProcessIdentityActsOnInheritedIdsAndSaysWhenItCannot) {
  ASSERT_EQ(zb::os::ImpersonateToken(alice_), 0u);
  std::thread([&] {
    ASSERT_EQ(geteuid(), zbtest::kAlice);
    {
      zb::os::AsProcessIdentity asProcess;
      EXPECT_EQ(asProcess.error(), 0u);
      EXPECT_EQ(geteuid(), 0u);
      EXPECT_TRUE(CanOpen("root_only"));
    }
  }).join();
  // Runs in a child process because the damage to the ids cannot be undone; each return code names
  // the step that failed.
  const int rc = zbtest::RunInChild([&]() -> int {
    // The child begins as alice like its parent. It must be root again first, so that the new
    // thread inherits root's real, effective and saved ids and only the saved one is lost for
    // good.
    if (zb::os::RevertToProcess() != 0) return 9;
    int result = 0;
    std::thread([&] {
      // The saved id moved: the thread can take root's effective id back,
      // never the whole identity.
      if (syscall(SYS_setresuid, -1, zbtest::kBob, zbtest::kBob) != 0) {
        result = 10;
        return;
      }
      zb::os::AsProcessIdentity asProcess;
      if (asProcess.error() != ERROR_PRIVILEGE_NOT_HELD) result = 11;
      if (zb::os::RevertToProcess() != ERROR_PRIVILEGE_NOT_HELD) result = 12;
    }).join();
    return result;
  });
  EXPECT_EQ(rc, 0);
  // Putting the impersonation back is reported as well.
  {
    zb::os::AsProcessIdentity asProcess;
    EXPECT_EQ(asProcess.error(), 0u);
    // Restoring early gives the caller the error that a destructor cannot return. The check after
    // the block shows that the destructor then leaves alice in place.
    EXPECT_EQ(asProcess.Restore(), 0u);
    EXPECT_EQ(geteuid(), zbtest::kAlice);
  }
  EXPECT_EQ(geteuid(), zbtest::kAlice);
  const int restore = zbtest::RunInChild([&]() -> int {
    zb::os::AsProcessIdentity asProcess;
    // Privilege gone while acting as the process: alice cannot come back.
    if (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setresuid, 65534, 65534, 65534) != 0)
      return 10;
    return asProcess.Restore() == ERROR_PRIVILEGE_NOT_HELD ? 0 : 11;
  });
  EXPECT_EQ(restore, 0);
}

// Ids the system calls read as "leave unchanged" are refused before anything
// moves.
TEST_F(Credentials, TokensThatWouldChangeNothingAreRefused) {
  ASSERT_EQ(zb::os::ImpersonateToken(alice_), 0u);
  // One bad id in each place: the uid, the gid, and a later group. UINT32_MAX is the -1 that
  // setresuid and setresgid take as "keep", so letting it through could report success with the
  // old identity.
  for (const AccessToken& bad :
       {Token(UINT32_MAX, {5001}), Token(5001, {UINT32_MAX}), Token(5001, {5001, UINT32_MAX})}) {
    EXPECT_EQ(zb::os::ImpersonateToken(bad), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(geteuid(), zbtest::kAlice);
  }
}

// Without the privilege the change fails and the thread is left as it was.
TEST_F(Credentials, AnUnprivilegedProcessCannotImpersonate) {
  const AccessToken alice = alice_;
  const int rc = zbtest::RunInChild([&]() -> int {
    // The uid goes last: once it is no longer root's, the thread may not change its groups or gid.
    // The raw system calls change only the calling thread, unlike glibc's wrappers.
    if (syscall(SYS_setgroups, 0, nullptr) != 0 ||
        syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
        syscall(SYS_setresuid, 65534, 65534, 65534) != 0) {
      return 10;
    }
    if (zb::os::ImpersonateToken(alice) != ERROR_PRIVILEGE_NOT_HELD) return 11;
    if (geteuid() != 65534 || getegid() != 65534) return 12;
    if (zb::os::ThreadToken() != nullptr) return 13;
    // Reverting succeeds even without privilege, because the failed impersonation left nothing to
    // undo.
    return zb::os::RevertToProcess() == 0 ? 0 : 14;
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(Credentials, EffectiveAccessFollowsModesAndTheThreadsIdentity) {
  const std::string rootOnly = env_.Path("root_only");
  EXPECT_EQ(zb::os::CheckEffectiveAccess(rootOnly.c_str(), true, true, false), 0);
  ASSERT_EQ(zb::os::ImpersonateToken(alice_), 0u);
  // The answer is an errno value, not one of the Windows-style codes used elsewhere. It must
  // follow the effective id: access(2) judges by the real id, which is still root's here.
  EXPECT_EQ(zb::os::CheckEffectiveAccess(rootOnly.c_str(), true, false, false), EACCES);
  EXPECT_EQ(zb::os::CheckEffectiveAccess(env_.Path("shared_group").c_str(), true, true, false), 0);
  EXPECT_EQ(zb::os::CheckEffectiveAccess(env_.Path("missing").c_str(), true, false, false), ENOENT);
}

TEST(AccountTokens, ShapesFollowTheAccountAndUac) {
  ZB_RUN_WITH_FAKE_ACCOUNTS();
  // Reused for every lookup on purpose or not, it shows that each call replaces the earlier
  // result: root's token must have no link although bob's had one just before.
  AccessToken t;
  ASSERT_EQ(zb::os::TokenForAccount("alice", true, &t), 0u);
  EXPECT_EQ(t.uid, zbtest::kAlice);
  EXPECT_EQ(t.groups, (std::vector<uint32_t>{zbtest::kAlice, zbtest::kSharedGroup}));
  EXPECT_EQ(t.elevationType, zb::os::TokenElevationType::kDefault);
  EXPECT_FALSE(t.elevated);
  EXPECT_EQ(t.linked, nullptr);
  EXPECT_EQ(t.sid, zb::os::UserSid(zbtest::kAlice));

  ASSERT_EQ(zb::os::TokenForAccount("bob", false, &t), 0u);
  EXPECT_EQ(t.elevationType, zb::os::TokenElevationType::kDefault);
  EXPECT_TRUE(t.elevated);
  EXPECT_EQ(t.linked, nullptr);

  // With the flag set, an administrator's token is split: bob gets a limited one without the sudo
  // group, linked to a full one that has it and links back to a limited one. Alice, who has no
  // such group, and root get a single token even with the flag.
  ASSERT_EQ(zb::os::TokenForAccount("bob", true, &t), 0u);
  EXPECT_EQ(t.elevationType, zb::os::TokenElevationType::kLimited);
  EXPECT_FALSE(t.elevated);
  EXPECT_EQ(t.groups, (std::vector<uint32_t>{zbtest::kBob, zbtest::kSharedGroup}));
  ASSERT_NE(t.linked, nullptr);
  EXPECT_EQ(t.linked->elevationType, zb::os::TokenElevationType::kFull);
  EXPECT_TRUE(t.linked->elevated);
  EXPECT_EQ(t.linked->groups,
            (std::vector<uint32_t>{zbtest::kSudoGroup, zbtest::kBob, zbtest::kSharedGroup}));
  ASSERT_NE(t.linked->linked, nullptr);
  EXPECT_EQ(t.linked->linked->elevationType, zb::os::TokenElevationType::kLimited);

  ASSERT_EQ(zb::os::TokenForAccount("root", true, &t), 0u);
  EXPECT_TRUE(t.elevated);
  EXPECT_EQ(t.linked, nullptr);
  EXPECT_EQ(t.sid, "S-1-5-18");

  EXPECT_EQ(zb::os::TokenForAccount("nosuchuser", false, &t), ERROR_NONE_MAPPED);
  EXPECT_EQ(zb::os::TokenForAccount("", false, &t), ERROR_NONE_MAPPED);
}

}  // namespace
