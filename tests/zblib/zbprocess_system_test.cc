#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "gtest/gtest.h"
#include "platform/os/login_sessions.h"
#include "shared/zblib/zbprocess.h"
#include "support/fake_accounts.h"
#include "support/test_env.h"

namespace {

std::wstring g_domain;

uint32_t NobodyLogon(const std::wstring& user, const std::wstring& domain,
                     const secure_wstring& password, int /*logonType*/,
                     zb::os::AccountCredentials* out) {
  g_domain = domain;
  if (user != L"nobody" || password != secure_wstring(L"secret")) return 1326;
  return zb::os::AccountCredentialsOf("nobody", out) ? 0 : 1326;
}

class CommandRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override { ZbProcess::SetLogonForTesting(&NobodyLogon); }
  void TearDown() override {
    ZbProcess::SetLogonForTesting(nullptr);
    zb::os::SetLoginSessionsFolderForTesting(nullptr);
  }

  // Fake logind session files: id, uid, state.
  void Sessions(const std::vector<std::tuple<const char*, uint32_t, const char*>>& sessions) {
    const std::string folder = env_.Path("sessions");
    mkdir(folder.c_str(), 0755);
    for (const auto& [id, uid, state] : sessions) {
      std::ofstream(folder + "/" + id)
          << "# comment\nUID=" << uid << "\nUSER=whoever\nSTATE=" << state << "\n";
    }
    zb::os::SetLoginSessionsFolderForTesting(folder.c_str());
  }

  zbtest::TestEnv env_;
};

TEST_F(CommandRunnerTest, CapturesEveryByteOfBothStreams) {
  std::string out = "old", err = "old";
  // 100 000 bytes on standard error while nothing is read from standard
  // output, then output holding a zero byte.
  const int code = ZbProcess::system(
      "sh -c \"head -c 100000 /dev/zero | tr '\\0' e >&2; printf 'a\\0b'\"", &out, &err, 0, true);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, std::string("a\0b", 3));
  EXPECT_EQ(err, std::string(100000, 'e'));

  EXPECT_EQ(ZbProcess::system("sh -c \"printf ok; echo oops >&2; exit 3\"", &out, &err, 0, true),
            3);
  EXPECT_EQ(out, "ok");
  EXPECT_EQ(err, "oops\n");
  EXPECT_EQ(ZbProcess::system("no-such-program-here", &out, &err, 0, true), -1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
}

TEST_F(CommandRunnerTest, CapturedOutputIsBoundedAndTheCommandStillEnds) {
  // Far more output than the runner keeps, on either stream: the call
  // returns the exit code with each text cut at its bound, and never runs
  // the caller out of memory. The sanitizers' shadow memory needs more
  // address space than the limit leaves, so there the limit is left off.
  const char* commands[] = {
      "sh -c \"head -c 300000000 /dev/zero | tr '\\0' o; exit 5\"",
      "sh -c \"head -c 300000000 /dev/zero | tr '\\0' e >&2; exit 5\"",
  };
  for (const char* command : commands) {
    const int status = zbtest::RunInChild([command] {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
      const rlimit limit{320u << 20, 320u << 20};
      if (setrlimit(RLIMIT_AS, &limit) != 0) return 10;
#endif
      std::string out, err;
      if (ZbProcess::system(command, &out, &err, 0, true) != 5) return 11;
      const std::string& text = out.empty() ? err : out;
      if (text.size() != ZbProcess::kCapturedOutputLimit) return 12;
      return text.find_first_not_of(out.empty() ? 'e' : 'o') == std::string::npos ? 0 : 13;
    });
    EXPECT_EQ(status, 0) << command;
  }
}

TEST_F(CommandRunnerTest, CommandGetsAnEmptyInputNotTheCallers) {
  // The caller's standard input is a pipe holding data; its writer is closed
  // or stays open for ever. A command that reads its input must see it empty
  // and end, and leave the caller's data unread.
  for (const bool writerOpen : {false, true}) {
    const int status = zbtest::RunInChild([writerOpen]() -> int {
      alarm(60);  // a command reading the caller's input never ends
      int fds[2];
      if (pipe(fds) != 0 || write(fds[1], "data", 4) != 4) return 10;
      if (!writerOpen) close(fds[1]);
      if (dup2(fds[0], 0) != 0) return 11;
      std::string out = "old";
      if (ZbProcess::system("cat", &out, nullptr, 0, true) != 0) return 12;
      if (!out.empty()) return 13;
      fcntl(0, F_SETFL, O_NONBLOCK);
      char left[8] = {};
      return read(0, left, sizeof(left)) == 4 && std::string(left) == "data" ? 0 : 14;
    });
    EXPECT_EQ(status, 0) << (writerOpen ? "writer open" : "writer closed");
  }
}

TEST_F(CommandRunnerTest, RunsAsTheDesignatedUser) {
  struct Case {
    const char* designation;
    const char* password;
    int code;
    const char* out;
    const wchar_t* domain;
  };
  const Case cases[] = {
      {"WORKGROUP\\nobody", "secret", 0, "65534\n", L"WORKGROUP"},
      {"nobody", "secret", 0, "65534\n", L""},
      {"nobody", "wrong", -1, "", L""},
      {"", "", 0, "0\n", nullptr},
      // A domain without a user names nobody: never this process's user.
      {"WORKGROUP\\", "secret", -1, "", nullptr},
      {"WORKGROUP\\", "", -1, "", nullptr},
      {"\\", "", -1, "", nullptr},
  };
  for (const Case& c : cases) {
    g_domain = L"unset";
    std::string out;
    EXPECT_EQ(ZbProcess::system("id -u", &out, nullptr, 0, true, c.designation, c.password), c.code)
        << c.designation;
    EXPECT_EQ(out, c.out) << c.designation;
    if (c.domain != nullptr) {
      EXPECT_EQ(g_domain, c.domain) << c.designation;
    }
  }
}

TEST_F(CommandRunnerTest, FindsTheUserOfAnActiveSession) {
  // The start impersonates the user, which needs a log the user can write.
  zbtest::LogWritableByGroup(env_, 65534);
  // An active session whose user has no account, nobody's session while it
  // is in the background, then nobody's active one.
  Sessions({{"1", 4000001, "active"}, {"2", 65534, "online"}, {"3", 65534, "active"}});
  std::string out;
  EXPECT_EQ(ZbProcess::system_loggedinuser_nopassword("sh -c \"id -u; echo $HOME\"", &out, nullptr,
                                                      0, true, "NoBody"),
            0);
  EXPECT_EQ(out, "65534\n/nonexistent\n");

  Sessions({{"3", 65534, "online"}});
  EXPECT_EQ(ZbProcess::system_loggedinuser_nopassword("id -u", &out, nullptr, 0, true, "nobody"),
            -1);
  EXPECT_EQ(out, "");
  Sessions({{"3", 65534, "active"}});
  EXPECT_EQ(ZbProcess::system_loggedinuser_nopassword("id -u", &out, nullptr, 0, true,
                                                      "OTHERHOST\\nobody"),
            -1);
  EXPECT_EQ(ZbProcess::system_loggedinuser_nopassword("id -u", &out, nullptr, 0, true, ""), -1);
}

}  // namespace
