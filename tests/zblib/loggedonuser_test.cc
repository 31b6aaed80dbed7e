// Logon of accounts through a fake PAM service, the tokens it makes (with
// and without UAC), and the account texts.
#include "shared/zblib/loggedonuser.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/os/credentials.h"
#include "platform/os/error.h"
#include "platform/os/pam_logon.h"
#include "shared/zbdatacrypt/zbpassword.h"
#include "shared/zblib/zbplatforminfo.h"
#include "support/fake_accounts.h"
#include "support/test_env.h"

namespace {

bool HasGroup(ZbTokenHandle token, uint32_t gid) {
  return std::find(token->groups.begin(), token->groups.end(), gid) != token->groups.end();
}

void TurnUacOn() {
  ASSERT_TRUE(ZBPlatformInfo().setRegInt(
      "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System", "EnableLUA", 1));
}

TEST(LoggedOnUserTexts, UserSpecificationSplitsAtTheFirstBackslash) {
  struct Row {
    const char* spec;
    const char* domain;
    const char* user;
    const char* both;
  } rows[] = {
      {"user1", "", "user1", "user1"},     {"CORP\\user1", "CORP", "user1", "CORP\\user1"},
      {"CORP\\", "CORP", "", "CORP\\"},    {"\\user1", "", "user1", "user1"},
      {"A\\B\\c", "A", "B\\c", "A\\B\\c"},
  };
  for (const Row& r : rows) {
    CLoggedOnUser u(r.spec, "pw", false);
    EXPECT_STREQ(u.GetDomain(), r.domain) << r.spec;
    EXPECT_STREQ(u.GetUser(), r.user) << r.spec;
    EXPECT_STREQ(u.GetDomainAndUser(), r.both) << r.spec;
  }
  CLoggedOnUser u("CORP\\user1", "pw", false);
  EXPECT_STREQ(u.GetDomainAndUser(), "CORP\\user1");
  u.Init("OTHER", "user2", "pw", false);
  EXPECT_STREQ(u.GetDomainAndUser(), "OTHER\\user2");
}

TEST(LoggedOnUserTexts, NoUserLogsOnToNothing) {
  zbtest::TestEnv env;
  CLoggedOnUser u;
  EXPECT_EQ(u.Logon(), 0);
  EXPECT_EQ(u.GetToken(), nullptr);
  CLoggedOnUserV2 v;
  EXPECT_EQ(v.Logon(), 0);
  EXPECT_EQ(v.GetToken(), nullptr);
  EXPECT_EQ(v.GetUnrestrictedToken(), nullptr);
  // Only a wholly empty designation means the caller: a domain without a
  // user is a logon that fails.
  for (const char* spec : {"OTHER\\", ".\\"}) {
    CLoggedOnUser domainOnly(spec, "anything", false);
    EXPECT_EQ(domainOnly.Logon(), static_cast<int>(ERROR_LOGON_FAILURE)) << spec;
    EXPECT_EQ(domainOnly.GetToken(), nullptr) << spec;
    CLoggedOnUserV2 domainOnlyV2(spec, "anything", false);
    EXPECT_EQ(domainOnlyV2.Logon(), static_cast<int>(ERROR_LOGON_FAILURE)) << spec;
  }
}

TEST(Logon, GoodBadAndLockedAccounts) {
  ZB_RUN_WITH_FAKE_ACCOUNTS();
  zbtest::TestEnv env;
  using namespace std::string_literals;
  struct Row {
    std::string spec;
    std::string password;
    int result;
  } rows[] = {
      {"alice", "alice-pw", 0},
      {".\\alice", "alice-pw", 0},
      {"alice", "wrong", static_cast<int>(ERROR_LOGON_FAILURE)},
      {"alice", "", static_cast<int>(ERROR_LOGON_FAILURE)},
      {"carol", "carol-pw", static_cast<int>(ERROR_ACCOUNT_RESTRICTION)},
      {"dave", "anything", static_cast<int>(ERROR_LOGON_FAILURE)},
      {"nosuchuser", "x", static_cast<int>(ERROR_LOGON_FAILURE)},
      {"FARAWAY\\alice", "alice-pw", static_cast<int>(ERROR_LOGON_FAILURE)},
      // A NUL inside a name or a password is refused, never cut there.
      {"alice\0bob"s, "alice-pw", static_cast<int>(ERROR_LOGON_FAILURE)},
      {"alice", "alice-pw\0junk"s, static_cast<int>(ERROR_LOGON_FAILURE)},
  };
  for (const Row& r : rows) {
    CLoggedOnUser u(r.spec, r.password, false);
    EXPECT_EQ(u.Logon(), r.result) << r.spec << " / " << r.password;
    if (r.result == 0) {
      ASSERT_NE(u.GetToken(), nullptr);
      EXPECT_EQ(u.GetToken()->uid, zbtest::kAlice);
      EXPECT_EQ(u.GetToken()->user, "alice");
      EXPECT_TRUE(HasGroup(u.GetToken(), zbtest::kSharedGroup));
    } else {
      EXPECT_EQ(u.GetToken(), nullptr) << r.spec;
    }
  }
}

TEST(Logon, StoredPasswordIsDecryptedForTheLogon) {
  ZB_RUN_WITH_FAKE_ACCOUNTS();
  zbtest::TestEnv env;
  ZBPassword password;
  secure_string stored;
  ASSERT_EQ(password.encryptStrong(secure_string("alice-pw"), stored, nullptr), 1);
  CLoggedOnUser good("alice", std::string(stored.c_str()), true);
  EXPECT_EQ(good.Logon(), 0);
  EXPECT_NE(good.GetToken(), nullptr);
  CLoggedOnUser bad("alice", "3not-a-stored-text", true);
  EXPECT_EQ(bad.Logon(), -1);
  EXPECT_EQ(bad.GetToken(), nullptr);
}

// A NUL inside the user or the domain, through the logon call itself.
TEST(Logon, ANulInsideANameIsRefused) {
  ZB_RUN_WITH_FAKE_ACCOUNTS();
  zbtest::TestEnv env;
  using namespace std::string_literals;
  ZbTokenHandle token = reinterpret_cast<ZbTokenHandle>(0x1);
  EXPECT_EQ(ZbLogonUser("", "alice\0bob"s, secure_string("alice-pw"), &token), ERROR_LOGON_FAILURE);
  EXPECT_EQ(token, nullptr);
  EXPECT_EQ(ZbLogonUser(".\0x"s, "alice", secure_string("alice-pw"), &token), ERROR_LOGON_FAILURE);
  EXPECT_EQ(token, nullptr);
}

// Opens of the fake PAM module's password file (beside the fake passwd
// file) since the last call.
class PasswordFileReads {
 public:
  PasswordFileReads() {
    const char* passwd = getenv("NSS_WRAPPER_PASSWD");
    const std::string passdb =
        (std::filesystem::path(passwd != nullptr ? passwd : "/nonexistent").parent_path() /
         "passdb")
            .string();
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // Closes too: two opens in a row would show as one event.
    EXPECT_GE(inotify_add_watch(fd_, passdb.c_str(), IN_OPEN | IN_CLOSE), 0) << passdb;
  }
  ~PasswordFileReads() { close(fd_); }
  int Count() {
    int opens = 0;
    alignas(struct inotify_event) char buffer[4096];
    ssize_t n;
    while ((n = read(fd_, buffer, sizeof buffer)) > 0) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        if (event->mask & IN_OPEN) ++opens;
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      }
    }
    return opens;
  }

 private:
  int fd_ = -1;
};

// A failed logon is tried once: a second, identical try would count twice
// against the account's lock-out.
TEST(Logon, AFailedLogonAuthenticatesOnce) {
  ZB_RUN_WITH_FAKE_ACCOUNTS();
  zbtest::TestEnv env;
  PasswordFileReads reads;
  std::string account;
  ASSERT_EQ(zb::os::PamLogon("alice", "wrong", &account), ERROR_LOGON_FAILURE);
  const int once = reads.Count();
  ASSERT_GT(once, 0);
  CLoggedOnUser u("alice", "wrong", false);
  EXPECT_EQ(u.Logon(), static_cast<int>(ERROR_LOGON_FAILURE));
  EXPECT_EQ(reads.Count(), once) << "one authentication opens the file " << once << " times";
}

// With the new-credentials mode alone, a wrong password is still refused.
TEST(Logon, NewCredentialsModeStillChecksThePassword) {
  ZB_RUN_WITH_FAKE_ACCOUNTS();
  zbtest::TestEnv env;
  ASSERT_TRUE(ZBPlatformInfo().setNumber("DuderOzido", "EnableLogonNewCredentials", 1));
  CLoggedOnUser bad("alice", "wrong", false);
  EXPECT_EQ(bad.Logon(), static_cast<int>(ERROR_LOGON_FAILURE));
  EXPECT_EQ(bad.GetToken(), nullptr);
  CLoggedOnUser good("alice", "alice-pw", false);
  EXPECT_EQ(good.Logon(), 0);
  EXPECT_NE(good.GetToken(), nullptr);
}

TEST(Logon, CopiesAndDetachOwnTheirTokens) {
  ZB_RUN_WITH_FAKE_ACCOUNTS();
  zbtest::TestEnv env;
  CLoggedOnUserV2 u("bob", "bob-pw", false);
  ASSERT_EQ(u.Logon(), 0);
  CLoggedOnUserV2 copy(u);
  ASSERT_NE(copy.GetToken(), nullptr);
  EXPECT_NE(copy.GetToken(), u.GetToken());
  EXPECT_EQ(copy.GetToken()->uid, zbtest::kBob);
  ZbTokenHandle mine = u.Detach();
  EXPECT_EQ(u.GetToken(), nullptr);
  u = copy;  // the assignment duplicates again
  EXPECT_NE(u.GetToken(), copy.GetToken());
  ZbCloseToken(mine);
  u.Init("alice", "alice-pw", false);  // closes the held token
  EXPECT_EQ(u.GetToken(), nullptr);
}

// UAC on: an administrator's logon gives the limited half, the V2 object
// keeps the full half; a standard user has no linked token.
TEST(Logon, UnderUacAnAdministratorIsSplit) {
  ZB_RUN_WITH_FAKE_ACCOUNTS();
  zbtest::TestEnv env;
  TurnUacOn();
  ASSERT_TRUE(IsUACOn());
  CLoggedOnUserV2 bob("bob", "bob-pw", false);
  ASSERT_EQ(bob.Logon(), 0);
  ZbTokenHandle limited = bob.GetToken();
  ZbTokenHandle full = bob.GetUnrestrictedToken();
  ASSERT_NE(limited, nullptr);
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(limited->elevationType, zb::os::TokenElevationType::kLimited);
  EXPECT_FALSE(HasGroup(limited, zbtest::kSudoGroup));
  EXPECT_EQ(full->elevationType, zb::os::TokenElevationType::kFull);
  EXPECT_TRUE(full->elevated);
  EXPECT_TRUE(HasGroup(full, zbtest::kSudoGroup));
  EXPECT_EQ(bob.GetValidTokenWithHigherPriviliges(), full);

  CLoggedOnUserV2 alice("alice", "alice-pw", false);
  EXPECT_EQ(alice.Logon(), static_cast<int>(ERROR_NO_SUCH_LOGON_SESSION));
  EXPECT_NE(alice.GetToken(), nullptr);
  EXPECT_EQ(alice.GetUnrestrictedToken(), nullptr);
  EXPECT_EQ(alice.GetValidTokenWithHigherPriviliges(), alice.GetToken());

  CLoggedOnUserV2 wrong("bob", "wrong", false);
  EXPECT_EQ(wrong.Logon(), static_cast<int>(ERROR_LOGON_FAILURE));
  EXPECT_EQ(wrong.GetToken(), nullptr);
  EXPECT_EQ(wrong.GetUnrestrictedToken(), nullptr);
}

// The by-reference impersonation swaps the limited token for the full one
// and hands it back; the caller closes both.
TEST(Logon, ImpersonationByReferenceTakesTheFullToken) {
  ZB_RUN_WITH_FAKE_ACCOUNTS();
  zbtest::TestEnv env;
  TurnUacOn();
  CLoggedOnUser bob("bob", "bob-pw", false);
  ASSERT_EQ(bob.Logon(), 0);
  // The by-reference form always asks whether the user can write the log.
  ZbTokenHandle token = bob.GetToken();
  ASSERT_EQ(ZBImpersonateLoggedOnUserByRef(token), 0);
  EXPECT_EQ(zb::os::GetLastError(), ERROR_ACCOUNT_RESTRICTION);
  EXPECT_EQ(geteuid(), 0u);
  EXPECT_EQ(token, bob.GetToken());

  zbtest::LogWritableByGroup(env, zbtest::kSharedGroup);
  ASSERT_EQ(ZBImpersonateLoggedOnUserByRef(token), 1);
  EXPECT_EQ(geteuid(), zbtest::kBob);
  ASSERT_NE(token, bob.GetToken());
  EXPECT_EQ(token->elevationType, zb::os::TokenElevationType::kFull);
  EXPECT_TRUE(HasGroup(token, zbtest::kSudoGroup));
  EXPECT_TRUE(ZbRevertToSelf());
  EXPECT_EQ(geteuid(), 0u);
  ZbCloseToken(token);
}

// UAC on with the elevation method: a standard user's token has no linked
// token to swap in, and the thread stays the process.
TEST(Logon, ElevationMethodRefusesAStandardToken) {
  ZB_RUN_WITH_FAKE_ACCOUNTS();
  zbtest::TestEnv env;
  TurnUacOn();
  ASSERT_TRUE(ZBPlatformInfo().setNumber("EventManager", "nUseTokenElevationMethod", 1));
  CLoggedOnUser alice("alice", "alice-pw", false);
  ASSERT_EQ(alice.Logon(), 0);
  EXPECT_EQ(ZBImpersonateLoggedOnUser(alice.GetToken(), false), 0);
  EXPECT_EQ(zb::os::GetLastError(), ERROR_NO_SUCH_LOGON_SESSION);
  EXPECT_EQ(geteuid(), 0u);
}

}  // namespace
