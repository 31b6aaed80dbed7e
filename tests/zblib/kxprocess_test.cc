/*
 * Runs real system programs through ZBChildProcess and checks what comes back: arguments, output,
 * exit codes and error texts. It then tries zbSockRecv on a local socket pair. The usual path is
 * to build a null-terminated argv, spawn, feed the child if it reads input, read its output to the
 * end and wait for the exit code. An object serves one child, so each further program gets a new
 * object.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/os/winerror.h"
#include "shared/zblib/kxfileutility.h"
#include "support/test_env.h"

namespace {

class KxProcessTest : public testing::Test {
 protected:
  KxProcessTest() { env_.SetEnv("SOLMIRA_KXDEBUG_DIR", env_.dir()); }

  // Everything the child writes until it closes its end.
  static std::string ReadAll(ZBFile& file) {
    std::string out;
    char buffer[256];
    // Zero and negative results both end the loop, so a failed read looks like the end of output;
    // the exact text comparisons in the tests would show the loss.
    int got;
    while ((got = file.read(buffer, sizeof(buffer))) > 0) out.append(buffer, got);
    return out;
  }
  zbtest::TestEnv env_;
};

TEST_F(KxProcessTest, ArgumentsReachTheChildUnchanged) {
  // printf prints each argument in brackets: nothing is split, unquoted or expanded.
  std::vector<std::string> args = {"printf", "[%s]\\n", "a b", "\"quoted\" word", "it's",
                                   "",       "$HOME;x", "*",   "back\\slash"};
  // These pointers lead into the strings of args, which must stay unchanged until the last spawn
  // below. printf reuses its format for each of the seven arguments and itself turns the backslash
  // and n into a newline.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ZBChildProcess child;
  ASSERT_EQ(child.spawnConnected("printf", argv.data(), false, false), 0)
      << child.getFailureMessage();
  EXPECT_EQ(ReadAll(child),
            "[a b]\n[\"quoted\" word]\n[it's]\n[]\n[$HOME;x]\n[*]\n[back\\slash]\n");
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.spawnConnected("printf", argv.data(), false, false), -1) << "one child only";
  EXPECT_EQ(child.getLastError(), -1);
}

TEST_F(KxProcessTest, ExitCodes) {
  struct Row {
    const char* script;
    int result;
    int error;
  };
  // Death by a signal is reported as 128 plus its number, so kill -9 gives 137. The error is
  // compared only where wait fails.
  const Row rows[] = {
      {"exit 0", 0, 0},
      {"exit 3", -1, 3},
      {"exit 255", -1, 255},
      {"kill -9 $$", -1, 128 + 9},
  };
  for (const Row& row : rows) {
    char sh[] = "sh";
    char dashC[] = "-c";
    std::string script = row.script;
    char* argv[] = {sh, dashC, script.data(), nullptr};
    ZBChildProcess child;
    ASSERT_EQ(child.spawnConnected("/bin/sh", argv, true, false), 0) << row.script;
    EXPECT_EQ(child.wait(), row.result) << row.script;
    if (row.result != 0) {
      EXPECT_EQ(child.getLastError(), row.error) << row.script;
      EXPECT_STREQ(child.getFailureMessage(), "Child exited with error");
    }
  }
  ZBChildProcess missing;
  char* none[] = {nullptr};
  EXPECT_EQ(missing.spawnConnected("/nonexistent/program", none, false, false), -1);
  // A program that cannot be found already fails in the spawn call, with error 2, and not later in
  // wait.
  EXPECT_EQ(missing.getLastError(), 2);
  EXPECT_STREQ(missing.getFailureMessage(), "CreateProcess failed");
  EXPECT_EQ(missing.wait(), -1) << "nothing was started";

  ZBChildProcess detached;
  char sh[] = "sh";
  char dashC[] = "-c";
  char script[] = "read x; exit 4";  // standard input is /dev/null: read ends at once
  char* argv[] = {sh, dashC, script, nullptr};
  ASSERT_EQ(detached.spawnDisconnected("sh", argv), 0);
  EXPECT_EQ(detached.wait(), -1);
  EXPECT_EQ(detached.getLastError(), 4);
}

TEST_F(KxProcessTest, StandardStreams) {
  char sh[] = "sh";
  char dashC[] = "-c";
  char script[] = "read line; echo \"got $line\"; echo oops >&2";
  char* argv[] = {sh, dashC, script, nullptr};

  ZBChildProcess merged;
  ASSERT_EQ(merged.spawnConnected("sh", argv, true, false), 0);
  // The shell's read drops only the newline, so the carriage return in the expected output comes
  // from putLine.
  EXPECT_EQ(merged.putLine("hello", true), 0);
  EXPECT_EQ(ReadAll(merged), "got hello\r\noops\n");
  EXPECT_EQ(merged.wait(), 0);

  ZBChildProcess separate;
  ASSERT_EQ(separate.spawnConnected("sh", argv, true, true), 0);
  EXPECT_EQ(separate.bufWrite("there\n", 6), 6);
  EXPECT_EQ(separate.bufWriteFlush(), 0);
  // Output is read to its end before errorFile. That works because "oops" fits in the pipe; a
  // child filling its error pipe would block and never close its output.
  EXPECT_EQ(ReadAll(separate), "got there\n");
  EXPECT_EQ(ReadAll(separate.errorFile), "oops\n");
  EXPECT_EQ(separate.wait(), 0);
}

TEST_F(KxProcessTest, WriterToAClosedPipeGetsAnError) {
  // In a child with the default SIGPIPE action: a signal would kill it.
  EXPECT_EQ(zbtest::RunInChild([] {
              signal(SIGPIPE, SIG_DFL);
              char truth[] = "true";
              char* argv[] = {truth, nullptr};
              ZBChildProcess child;
              if (child.spawnConnected("true", argv, false, false) != 0) return 90;
              if (child.wait() != 0) return 91;
              // The child has ended by now, so the pipe has no reader left and the write must
              // return -1. The codes 90 to 93 tell which step went wrong.
              const std::string data(70000, 'x');  // more than a pipe holds
              if (child.write(data.data(), static_cast<uint32_t>(data.size())) != -1) return 92;
              return child.getLastError() == static_cast<int>(ERROR_BROKEN_PIPE) ? 0 : 93;
            }),
            0);
}

TEST_F(KxProcessTest, SocketReceive) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  char buffer[32] = {};
  EXPECT_EQ(zbSockRecv(static_cast<unsigned>(fds[0]), buffer, 20, 0, 1), -2) << "silent peer";
  ASSERT_EQ(write(fds[1], "0123456789", 10), 10);
  close(fds[1]);
  // Twenty bytes are asked for, but the peer closes after ten: the partial count comes back, and
  // the next call returns 0 for the end.
  EXPECT_EQ(zbSockRecv(static_cast<unsigned>(fds[0]), buffer, 20, 0, 2), 10) << "peer closed";
  EXPECT_EQ(std::string(buffer, 10), "0123456789");
  EXPECT_EQ(zbSockRecv(static_cast<unsigned>(fds[0]), buffer, 20, 0, 0), 0);
  close(fds[0]);
  EXPECT_EQ(zbSockRecv(static_cast<unsigned>(fds[0]), buffer, 20, 0, 0), -1) << "closed socket";
  EXPECT_EQ(zbInitWinSock(), 0);
  EXPECT_EQ(zbCleanupWinSock(), 0);
}

}  // namespace
