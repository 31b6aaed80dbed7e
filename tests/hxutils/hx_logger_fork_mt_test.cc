// A logger across fork() while other threads of the parent are busy: a
// child's lines never wait for a lock a parent thread held at the fork (the
// C library's time-zone lock, the logger's own file lock).
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/hxutils/hx_logger.h"
#include "support/log_lines.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono;

// Waits for `pids` until `limit` has passed in all; kills and counts the
// children still running then. Sets `failed` to those that ended otherwise
// than with 0.
int HungChildren(const std::vector<pid_t>& pids, seconds limit, int* failed) {
  const auto end = steady_clock::now() + limit;
  int hung = 0;
  *failed = 0;
  for (pid_t pid : pids) {
    int status = 0;
    pid_t got = 0;
    while ((got = waitpid(pid, &status, WNOHANG)) == 0 && steady_clock::now() < end) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    if (got == 0) {
      ++hung;
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++*failed;
    }
  }
  return hung;
}

enum class ChildLine { kPlain, kRotating };

struct ForkRow {
  const char* name;
  ChildLine line;
};
void PrintTo(const ForkRow& row, std::ostream* os) { *os << row.name; }

class ForkWhileLocalTime : public testing::TestWithParam<ForkRow> {
 protected:
  zbtest::TestEnv env_;
  std::string dir_ = env_.Path("logs");
};

// A parent thread converts local times all along; 200 children each log a
// line (and, rotating, name a backup and write a new file's header), and
// none of them hangs.
TEST_P(ForkWhileLocalTime, EveryChildLogsItsLine) {
  const ForkRow& row = GetParam();
  CHxLogger logger;
  ASSERT_FALSE(logger.Initialize("app", dir_, 5, false, true).IsError());
  if (row.line == ChildLine::kRotating) {
    logger.SetLogFileSizeBytes(1);
    logger.SetMaxVersions(1000);
  }

  std::atomic<bool> stop{false};
  std::thread converter([&] {
    time_t t = time(nullptr);
    struct tm tm;
    while (!stop.load(std::memory_order_relaxed)) localtime_r(&t, &tm);
  });
  constexpr int kChildren = 200;
  std::vector<pid_t> pids;
  for (int i = 0; i < kChildren; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(60);  // a hung child still ends, whatever happens to the test
      logger.LogMessageF(0, 0, "F", 0, 0, nullptr, "child %d", i);
      _exit(0);
    }
    pids.push_back(pid);
  }
  stop = true;
  converter.join();
  int failed = 0;
  EXPECT_EQ(0, HungChildren(pids, seconds(30), &failed)) << "children hung in their first line";
  EXPECT_EQ(0, failed);
  logger.CloseLogFile(false);
  EXPECT_EQ(kChildren, zbtest::CountHolding(zbtest::FolderBodyLines(dir_, "app"), " F child "));
}

INSTANTIATE_TEST_SUITE_P(Rows, ForkWhileLocalTime,
                         testing::Values(ForkRow{"Plain", ChildLine::kPlain},
                                         ForkRow{"Rotating", ChildLine::kRotating}),
                         [](const testing::TestParamInfo<ForkRow>& info) {
                           return std::string(info.param.name);
                         });

// Another thread's log write is stuck: its lines go to standard error, a
// pipe that nobody reads and that is full. A fork from a third thread returns
// all the same (within 20 s), and the child's copy of the logger works: a
// fresh lock, and lines into a file of its own.
TEST(ForkWhileAWriteIsStuck, ForkReturnsAndTheChildLogs) {
  zbtest::TestEnv env;
  int pipeFds[2];
  ASSERT_EQ(0, pipe2(pipeFds, O_CLOEXEC));
  const int savedStderr = dup(2);
  ASSERT_GE(savedStderr, 0);
  ASSERT_EQ(2, dup2(pipeFds[1], 2));
  const int capacity = fcntl(pipeFds[0], F_GETPIPE_SZ);

  CHxLogger logger;
  ASSERT_FALSE(logger.Initialize("app", env.Path("logs"), 5, false, false).IsError());
  logger.SetLogToStderr(true);
  const std::string filler(1000, 'x');
  std::atomic<int> lines{0};
  std::thread writer([&] {
    for (int i = 0; i < 2 * capacity / 1000 + 8; ++i) {
      logger.LogMessageF(0, 0, "F", 0, 0, nullptr, "%s", filler.c_str());
      ++lines;
    }
  });
  // Full: the writer sits in its write, holding the logger's file lock. (The
  // pipe is full once what it holds and the writer's count stop moving.)
  for (int last = -1, queued = 0, stillFor = 0; stillFor < 20;) {
    std::this_thread::sleep_for(milliseconds(10));
    ioctl(pipeFds[0], FIONREAD, &queued);
    stillFor = queued == last && queued > capacity / 2 ? stillFor + 1 : 0;
    last = queued;
  }
  ASSERT_LT(lines.load(), 2 * capacity / 1000 + 8);

  const std::string childDir = env.Path("child");
  std::packaged_task<pid_t()> forking([&] {
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(60);
      logger.SetLogToStderr(false);
      if (logger.Initialize("child", childDir, 5, false, false).IsError()) _exit(2);
      logger.LogMessageF(0, 0, "F", 0, 0, nullptr, "child line");
      logger.CloseLogFile(false);
      _exit(0);
    }
    return pid;
  });
  std::future<pid_t> forked = forking.get_future();
  std::thread forker(std::move(forking));
  const bool returned = forked.wait_for(seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "fork() waited for the stuck write";

  // Drain the pipe: the writer (and a fork that waited for it) go on.
  std::atomic<bool> writerDone{false};
  std::thread drain([&] {
    char buf[4096];
    fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
    while (!writerDone.load()) {
      if (read(pipeFds[0], buf, sizeof buf) <= 0) std::this_thread::sleep_for(milliseconds(1));
    }
  });
  writer.join();
  writerDone = true;
  drain.join();
  forker.join();
  dup2(savedStderr, 2);
  close(savedStderr);
  close(pipeFds[0]);
  close(pipeFds[1]);

  const pid_t pid = forked.get();
  ASSERT_GT(pid, 0);
  int failed = 0;
  EXPECT_EQ(0, HungChildren({pid}, seconds(30), &failed));
  EXPECT_EQ(0, failed) << "the child could not log";
  if (returned) {
    EXPECT_EQ(1, zbtest::CountHolding(zbtest::FolderBodyLines(childDir, "child"), "child line"));
  }
}

}  // namespace
