// Impersonation through the library's calls: the log test and its cache,
// CImpersonator nesting and failures, and what a store or log write does
// while a thread impersonates.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/credentials.h"
#include "platform/os/error.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbexception.h"
#include "shared/zblib/zbplatforminfo.h"
#include "shared/zblib/zbtoken.h"
#include "support/fake_accounts.h"
#include "support/test_env.h"

namespace {

// Alice and bob are in the group that may write the log; carol is not.
ZbTokenHandle NewToken(uint32_t uid, std::vector<uint32_t> groups) {
  zb::os::AccessToken t;
  t.uid = uid;
  t.gid = uid;
  t.groups = std::move(groups);
  t.sid = zb::os::UserSid(uid);
  return ZbNewTokenHandle(t);
}

class Impersonation : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
    zbtest::LogWritableByGroup(env_, zbtest::kSharedGroup);
  }
  void TearDown() override {
    EXPECT_TRUE(ZbRevertToSelf());
    ZbCloseToken(alice_);
    ZbCloseToken(bob_);
    ZbCloseToken(carol_);
  }
  std::string LogText() {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(env_.Path("log"))) {
      std::ifstream in(e.path());
      std::stringstream s;
      s << in.rdbuf();
      all += s.str();
    }
    return all;
  }

  zbtest::TestEnv env_;
  ZbTokenHandle alice_ = NewToken(zbtest::kAlice, {zbtest::kAlice, zbtest::kSharedGroup});
  ZbTokenHandle bob_ = NewToken(zbtest::kBob, {zbtest::kBob, zbtest::kSharedGroup});
  ZbTokenHandle carol_ = NewToken(zbtest::kCarol, {zbtest::kCarol});
};

TEST_F(Impersonation, TheLogTestRefusesAUserWhoCannotWriteTheLog) {
  EXPECT_EQ(ZBImpersonateLoggedOnUser(carol_, true), 0);
  EXPECT_EQ(zb::os::GetLastError(), ERROR_ACCOUNT_RESTRICTION);
  EXPECT_EQ(geteuid(), 0u);
  // Without the test the same user is impersonated.
  EXPECT_EQ(ZBImpersonateLoggedOnUser(carol_, false), 1);
  EXPECT_EQ(geteuid(), zbtest::kCarol);
  // A failing call drops the earlier impersonation first, never keeps it.
  EXPECT_EQ(ZBImpersonateLoggedOnUser(carol_, true), 0);
  EXPECT_EQ(geteuid(), 0u);
  EXPECT_EQ(ZBImpersonateLoggedOnUser(nullptr, false), 0);
  EXPECT_EQ(zb::os::GetLastError(), ERROR_INVALID_HANDLE);

  ASSERT_EQ(ZBImpersonateLoggedOnUser(alice_, true), 1);
  EXPECT_EQ(geteuid(), zbtest::kAlice);
  EXPECT_NE(LogText().find("caching user sid [" + alice_->sid + "]"), std::string::npos);
  EXPECT_TRUE(ZbRevertToSelf());
  EXPECT_EQ(geteuid(), 0u);
}

// Root's own log folder and file opened to the accounts impersonation serves,
// by a group or by an access list: the file is used as it is (not moved
// aside, its permissions and list kept), and the log test lets such a user
// be impersonated and write lines.
TEST_F(Impersonation, TheLogTestPassesForAUserTheGroupOrAccessListNames) {
  constexpr uint32_t kGroup = 6100;
  struct Row {
    const char* what;
    uint32_t uid;
    std::vector<uint32_t> groups;
    bool acl;  // an access list names the user; else the file's group holds him
  };
  const Row rows[] = {
      {"a group of the folder and file", 5101, {5101, kGroup}, false},
      {"an access list for the user", 5102, {5102}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string uid = std::to_string(row.uid);
    if (row.acl && std::system("command -v setfacl >/dev/null 2>&1") != 0) {
      std::cout << "setfacl is missing (apt-get install acl): the access list row is skipped\n";
      continue;
    }
    const std::string folder = env_.Path(std::string("log-") + (row.acl ? "acl" : "group"));
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    if (row.acl) {
      ASSERT_EQ(std::system(("setfacl -m u:" + uid + ":rwx '" + folder + "'").c_str()), 0);
    } else {
      ASSERT_EQ(chown(folder.c_str(), 0, kGroup), 0);
      ASSERT_EQ(chmod(folder.c_str(), 0775), 0);
    }
    zbtest::StartDefaultLogIn(folder);
    const std::string file = folder + "/zbd.log";
    if (row.acl) {
      ASSERT_EQ(std::system(("setfacl -m u:" + uid + ":rw '" + file + "'").c_str()), 0);
    } else {
      ASSERT_EQ(chown(file.c_str(), 0, kGroup), 0);
      ASSERT_EQ(chmod(file.c_str(), 0664), 0);
    }
    struct stat before {};
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    // A fresh start of the log, as a new process makes it: the file is
    // looked at again.
    EvDebug::CleanupDefaultFileHandle();
    ASSERT_TRUE(EvDebug().initialize(EvDebug::getLogId("zbd"), 0, false, ""));

    ZbTokenHandle user = NewToken(row.uid, row.groups);
    EXPECT_EQ(ZBImpersonateLoggedOnUser(user, true), 1) << zb::os::GetLastError();
    EXPECT_EQ(geteuid(), row.uid);
    EvDebug().Debug("TheLogTest", "a line as the user");
    EXPECT_TRUE(ZbRevertToSelf());
    ZbCloseToken(user);
    EvDebug::CleanupDefaultFileHandle();

    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      names.push_back(e.path().filename());
    }
    EXPECT_EQ(names, std::vector<std::string>{"zbd.log"}) << "nothing moved aside";
    struct stat after {};
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode) << "the owner's permissions stay";
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("a line as the user"), std::string::npos);
  }
}

TEST_F(Impersonation, NestedGuardsRestoreTheOuterIdentity) {
  {
    CImpersonator none(nullptr);
    EXPECT_FALSE(none.isActive());
  }
  {
    CImpersonator outer(alice_);
    EXPECT_EQ(geteuid(), zbtest::kAlice);
    {
      CImpersonator inner(bob_);
      EXPECT_EQ(geteuid(), zbtest::kBob);
    }
    EXPECT_EQ(geteuid(), zbtest::kAlice);
    // An inner guard that fails leaves the thread as the outer one made it.
    try {
      CImpersonator failing(carol_, true);
      ADD_FAILURE() << "carol cannot write the log";
    } catch (const ZbException& e) {
      EXPECT_EQ(e.getErrno(), static_cast<int>(ERROR_ACCOUNT_RESTRICTION));
      EXPECT_STREQ(e.getMessage(), "Impersonation Error: ImpersonateLoggedOnUser failed");
    }
    EXPECT_EQ(geteuid(), zbtest::kAlice);
    ZbTokenHandle current = ZbOpenThreadToken();
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(current->uid, zbtest::kAlice);
    ZbCloseToken(current);
  }
  EXPECT_EQ(geteuid(), 0u);
  EXPECT_EQ(ZbOpenThreadToken(), nullptr);
  EXPECT_EQ(zb::os::GetLastError(), ERROR_NO_TOKEN);
}

// A guard that cannot give the thread its identity back says so, rather
// than letting the caller go on as if it were itself again.
TEST_F(Impersonation, AGuardThatCannotRestoreSaysSo) {
  const int rc = zbtest::RunInChild([&]() -> int {
    CImpersonator as(alice_, false);
    if (geteuid() != zbtest::kAlice) return 10;
    // Alice's id saved as well: root's effective id comes back, the whole
    // identity of the process cannot.
    if (syscall(SYS_setresuid, -1, -1, zbtest::kAlice) != 0) return 11;
    if (as.End() != ERROR_PRIVILEGE_NOT_HELD) return 12;
    return as.End() == 0 && !as.isActive() ? 0 : 13;
  });
  EXPECT_EQ(rc, 0);
}

// A store write is made as the user (who may not write the machine's
// settings); a read works; the log line goes to the process's open log.
TEST_F(Impersonation, StoreAndLogWritesRunAsTheUser) {
  ZBPlatformInfo store;
  ASSERT_TRUE(store.setString("Base", "sProbe", "before", 0));
  ASSERT_EQ(chmod(env_.registry().c_str(), 0644), 0);
  {
    CImpersonator as(alice_, false);
    ZBPlatformInfo user;
    EXPECT_FALSE(user.setString("Base", "sProbe", "by alice", 0));
    std::string value;
    EXPECT_EQ(user.getString("Base", "sProbe", &value), 1);
    EXPECT_EQ(value, "before");
    EvDebug().Debug("StoreAndLogWritesRunAsTheUser", "line written as alice");
  }
  EXPECT_TRUE(store.setString("Base", "sProbe", "after", 0));
  EXPECT_NE(LogText().find("line written as alice"), std::string::npos);
}

TEST(TokenCalls, NullAndMissingTokens) {
  ZbTokenHandle untouched = reinterpret_cast<ZbTokenHandle>(0x1);
  EXPECT_EQ(GetAdminToken(nullptr, untouched), 1);
  EXPECT_EQ(untouched, reinterpret_cast<ZbTokenHandle>(0x1));
  zb::os::AccessToken plain;
  ZbTokenHandle token = ZbNewTokenHandle(plain);
  ZbTokenHandle admin = token;
  EXPECT_EQ(GetAdminToken(token, admin), 0);
  EXPECT_EQ(admin, nullptr);
  EXPECT_EQ(zb::os::GetLastError(), ERROR_NO_SUCH_LOGON_SESSION);
  ZbCloseToken(token);
}

}  // namespace
