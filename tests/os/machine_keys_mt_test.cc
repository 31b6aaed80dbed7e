// The machine key file under racing first users: processes and threads that
// start at once make one file and all read the same keys.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/machine_keys.h"
#include "support/test_env.h"

namespace {

// Every key in hex, one line each; empty when any read failed.
std::string AllKeysText() {
  std::string text;
  for (const auto& spec : zb::os::AllMachineKeys()) {
    std::vector<uint8_t> key(spec.size);
    // One failed read drops the keys gathered so far, so a partial result can't pass for a full
    // one.
    if (zb::os::ReadMachineKey(spec.id, key.data(), key.size()) != 0) return "";
    for (uint8_t b : key) {
      // Two digits and the terminating zero. The padding keeps the width fixed: byte 10 gives
      // "0a", not "a".
      char hex[3];
      snprintf(hex, sizeof(hex), "%02x", b);
      text += hex;
    }
    text += '\n';
  }
  return text;
}

std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // A directory is listed in no particular order, so sort before comparing with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(MachineKeysMtTest, EightProcessesStartingAtOnceMakeOneFile) {
  zbtest::TestEnv env;
  const std::string folder = env.Path("etc");
  // Set before the forks so that each child inherits it.
  env.SetEnv("SOLMIRA_KEYS", folder + "/keys");
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 8; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Every child must close its own copy of the write end: the reads below see end of file only
      // once no process holds one.
      close(gate[1]);
      char c;
      // Nothing is ever written, so this blocks until the parent has closed its write end too.
      while (read(gate[0], &c, 1) > 0) {
      }
      const std::string text = AllKeysText();
      // The temporary stream is flushed and closed at the end of this statement, which matters
      // because _exit runs no destructors.
      std::ofstream(env.Path("out." + std::to_string(i))) << text;
      _exit(text.empty() ? 1 : 0);
    }
    children.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]);  // all start now
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<std::string> texts;
  for (int i = 0; i < 8; ++i) {
    std::ifstream in(env.Path("out." + std::to_string(i)));
    std::stringstream s;
    s << in.rdbuf();
    texts.push_back(s.str());
    EXPECT_FALSE(texts.back().empty());
    EXPECT_EQ(texts.back(), texts.front()) << i;
  }
  // This process reads the same, and only the file and its lock are left.
  EXPECT_EQ(AllKeysText(), texts.front());
  EXPECT_EQ(FilesIn(folder), (std::vector<std::string>{"keys", "keys.lock"}));
}

TEST(MachineKeysMtTest, EightThreadsStartingAtOnceReadTheSameKeys) {
  zbtest::TestEnv env;
  // Sized up front: each thread writes only its own element and nothing reallocates, so no lock is
  // needed.
  std::vector<std::string> texts(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&texts, i] {
      for (int round = 0; round < 20; ++round) {
        const std::string text = AllKeysText();
        if (round == 0) texts[i] = text;
        // The mark stays through later rounds, since hex text never equals "changed".
        if (text != texts[i]) texts[i] = "changed";
      }
    });
  }
  // The texts may be read only after every writer has ended.
  for (auto& t : threads) t.join();
  for (const std::string& text : texts) {
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text, texts.front());
  }
}

}  // namespace
