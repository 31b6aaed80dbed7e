// Processes starting at once on a machine without a machine key make one
// key between them, and each reads what the others wrote in form '8'.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/zbdatacrypt/zbpassword_keys.h"
#include "shared/zbdatacrypt/zbpassword.h"
#include "shared/zblib/zbplatforminfo.h"
#include "support/test_env.h"

namespace {

constexpr int kProcesses = 8;
constexpr char kTexts[] = "SOFTWARE\\Zembrik Systems\\Solmira\\KeyRaceTexts";

std::string TextName(int i) { return "text" + std::to_string(i); }

// One process: waits at the start line, writes its password in form '8',
// then waits for every other text and reads each.
int Racer(int i, int startLine) {
  char go = 0;
  if (read(startLine, &go, 1) < 0) return 10;
  zbpwd::ResetKeyCachesForTesting();
  ZBPassword p;
  char out[ZBPassword::kMaxStored + 1];
  unsigned len = sizeof(out);
  const std::string mine = "password of " + std::to_string(i);
  if (p.encryptV8(mine.c_str(), out, &len) != 1 || out[0] != '8') return 11;
  ZBPlatformInfo store(0, 0);
  if (!store.setRegString(kTexts, TextName(i).c_str(), out)) return 12;

  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int other = 0; other < kProcesses; ++other) {
    std::string theirs;
    while (!store.getRegStringFromAbsPath(kTexts, TextName(other).c_str(), &theirs)) {
      if (std::chrono::steady_clock::now() > give_up) return 13;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ZBPassword reader;
    char plain[ZBPassword::kMaxPlain + 1];
    unsigned n = sizeof(plain);
    if (reader.decrypt(theirs.c_str(), plain, &n) != 1) return 20 + other;
    if (std::string(plain) != "password of " + std::to_string(other)) return 40 + other;
  }
  return 0;
}

TEST(PasswordKeysMtTest, ProcessesStartingAtOnceMakeOneMachineKey) {
  zbtest::TestEnv env;
  zbpwd::ResetKeyCachesForTesting();
  int line[2];
  ASSERT_EQ(0, pipe(line));
  std::fflush(nullptr);
  std::vector<pid_t> racers;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(line[1]);
      _exit(Racer(i, line[0]));
    }
    racers.push_back(pid);
  }
  close(line[0]);
  close(line[1]);  // the start: every racer's read returns at once
  for (int i = 0; i < kProcesses; ++i) {
    int status = 0;
    ASSERT_EQ(racers[i], waitpid(racers[i], &status, 0));
    ASSERT_TRUE(WIFEXITED(status)) << "racer " << i;
    EXPECT_EQ(0, WEXITSTATUS(status)) << "racer " << i;
  }

  // This process, with no key cached, reads every text under the one key.
  zbpwd::ResetKeyCachesForTesting();
  ZBPlatformInfo store(0, 0);
  for (int i = 0; i < kProcesses; ++i) {
    std::string text;
    ASSERT_TRUE(store.getRegStringFromAbsPath(kTexts, TextName(i).c_str(), &text));
    ZBPassword reader;
    char plain[ZBPassword::kMaxPlain + 1];
    unsigned n = sizeof(plain);
    ASSERT_EQ(1, reader.decrypt(text.c_str(), plain, &n)) << i;
    EXPECT_EQ("password of " + std::to_string(i), std::string(plain));
  }
}

}  // namespace
