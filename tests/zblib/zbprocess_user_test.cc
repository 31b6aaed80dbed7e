// Children started as another user through the library's own logon and
// tokens: the child's ids, groups and home checked from inside it.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "gtest/gtest.h"
#include "platform/os/credentials.h"
#include "platform/os/error.h"
#include "platform/os/login_sessions.h"
#include "platform/os/process.h"
#include "shared/zblib/zbplatforminfo.h"
#include "shared/zblib/zbprocess.h"
#include "support/fake_accounts.h"
#include "support/test_env.h"

namespace {

constexpr const char* kProbe = "sh -c \"id -u; id -g; id -G; echo $HOME; echo $USER\"";

// What `commandLine` run as `user` with `password` wrote, or "start failed:
// <error>" with the thread's last error in `*error`.
std::string RunAs(const wchar_t* user, const wchar_t* password, uint32_t* error = nullptr) {
  zb::os::ScopedFd readEnd, writeEnd;
  EXPECT_EQ(zb::os::CreatePipe(&readEnd, &writeEnd), 0u);
  ZbProcess process;
  char text[256] = {};
  if (process.StartProcess(nullptr, kProbe, 0, 1, -1, writeEnd.get(), writeEnd.get(), text,
                           sizeof(text), user, L"", password) != 1) {
    if (error != nullptr) *error = zb::os::GetLastError();
    EXPECT_EQ(process.GetChildPid(), 0u);
    return std::string("start failed: ") + text;
  }
  writeEnd.reset();
  std::string out;
  char chunk[512];
  ssize_t n;
  while ((n = read(readEnd.get(), chunk, sizeof(chunk))) > 0) out.append(chunk, n);
  int code = -1;
  EXPECT_EQ(process.WaitForProcessToEnd(code, text, sizeof(text)), 1) << text;
  EXPECT_EQ(code, 0);
  return out;
}

// The wrappers are for this process: a child running as the user could not
// set them up.
void KeepWrappersOutOfChildren(zbtest::TestEnv& env) { env.SetEnv("LD_PRELOAD", ""); }

TEST(ProcessAsUser, PasswordStartLogsOnThroughPam) {
  ZB_RUN_WITH_FAKE_ACCOUNTS();
  zbtest::TestEnv env;
  KeepWrappersOutOfChildren(env);
  zbtest::LogWritableByGroup(env, zbtest::kSharedGroup);

  EXPECT_EQ(RunAs(L"alice", L"alice-pw"), "5001\n5001\n5001 6000\n/home/alice\nalice\n");
  struct Refused {
    const wchar_t* user;
    const wchar_t* password;
    uint32_t error;
  } refused[] = {
      {L"alice", L"wrong", ERROR_LOGON_FAILURE},
      {L"alice", nullptr, ERROR_LOGON_FAILURE},
      {L"dave", L"anything", ERROR_LOGON_FAILURE},
      {L"carol", L"carol-pw", ERROR_ACCOUNT_RESTRICTION},
  };
  for (const Refused& r : refused) {
    uint32_t error = 0;
    EXPECT_EQ(RunAs(r.user, r.password, &error).rfind("start failed: ", 0), 0u);
    EXPECT_EQ(error, r.error);
  }
  // The same through the command runner.
  std::string out;
  EXPECT_EQ(ZbProcess::system("id -u", &out, nullptr, 0, true, "alice", "alice-pw"), 0);
  EXPECT_EQ(out, "5001\n");
  EXPECT_EQ(ZbProcess::system("id -u", &out, nullptr, 0, true, "alice", "bad"), -1);
  EXPECT_EQ(geteuid(), 0u);
}

// Under UAC an administrator logs on to the limited half; the start swaps in
// the full one, and the child has its groups. The starting thread comes back
// as it was, its own impersonation included.
TEST(ProcessAsUser, TheChildGetsTheTokenActuallyImpersonated) {
  ZB_RUN_WITH_FAKE_ACCOUNTS();
  zbtest::TestEnv env;
  KeepWrappersOutOfChildren(env);
  zbtest::LogWritableByGroup(env, zbtest::kSharedGroup);
  ASSERT_TRUE(ZBPlatformInfo().setRegInt(
      "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System", "EnableLUA", 1));
  zb::os::AccessToken limited;
  ASSERT_EQ(zb::os::TokenForAccount("bob", true, &limited), 0u);
  ASSERT_EQ(limited.elevationType, zb::os::TokenElevationType::kLimited);

  zb::os::AccessToken alice;
  ASSERT_EQ(zb::os::TokenForAccount("alice", false, &alice), 0u);
  ASSERT_EQ(zb::os::ImpersonateToken(alice), 0u);
  const std::string out = RunAs(L"bob", L"bob-pw");
  ASSERT_NE(zb::os::ThreadToken(), nullptr);
  EXPECT_EQ(zb::os::ThreadToken()->uid, zbtest::kAlice);
  EXPECT_EQ(zb::os::ThreadEffectiveUserId(), zbtest::kAlice);
  ASSERT_EQ(zb::os::RevertToProcess(), 0u);
  EXPECT_EQ(out, "5002\n5002\n5002 27 6000\n/home/bob\nbob\n");
}

TEST(ProcessAsUser, SessionUserStartTakesTheUsersToken) {
  ZB_RUN_WITH_FAKE_ACCOUNTS();
  zbtest::TestEnv env;
  KeepWrappersOutOfChildren(env);
  zbtest::LogWritableByGroup(env, zbtest::kSharedGroup);
  const std::string folder = env.Path("sessions");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  std::ofstream(folder + "/4") << "UID=" << zbtest::kAlice << "\nSTATE=active\n";
  zb::os::SetLoginSessionsFolderForTesting(folder.c_str());
  std::string out;
  EXPECT_EQ(ZbProcess::system_loggedinuser_nopassword("sh -c \"id -G; echo $HOME\"", &out, nullptr,
                                                      0, true, "alice"),
            0);
  EXPECT_EQ(out, "5001 6000\n/home/alice\n");
  zb::os::SetLoginSessionsFolderForTesting(nullptr);
  EXPECT_EQ(geteuid(), 0u);
}

}  // namespace
