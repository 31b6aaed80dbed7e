// A process's identity (id and start time) is the same whichever process
// computes it, even when those processes disagree on the wall-clock boot time
// (as they do after the clock was stepped between their starts).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/os/process_identity.h"
#include "shared/zblib/kxfileutility.h"
#include "support/test_env.h"

namespace {

// Reads to the end of the stream instead of asking for a size, because files under /proc report a
// size of zero.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool WriteAll(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// Returns only when every write end of the pipe is closed, so the caller must close its own copy
// first or wait forever. It takes over `fd` and closes it.
std::string ReadPipe(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

// In a private mount namespace, shows this process a boot time `shift`
// seconds later (and an uptime as much shorter) than the kernel's.
bool ShiftBootTime(const zbtest::TestEnv& env, int64_t shift) {
  // Without a shift nothing is mounted, so this case needs no privilege and serves as the plain
  // comparison.
  if (shift == 0) return true;
  if (unshare(CLONE_NEWNS) != 0) return false;
  // A new namespace may still share mount events with the old one. Making every mount private
  // keeps the fake files below from showing up in the rest of the system.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  std::string stat = ReadAll("/proc/stat");
  // The newline anchors the match to the start of a line. The pattern is 7 characters long, so the
  // number starts at `at + 7`.
  const size_t at = stat.find("\nbtime ");
  if (at == std::string::npos) return false;
  const size_t end = stat.find('\n', at + 1);
  const int64_t btime = std::strtoll(stat.c_str() + at + 7, nullptr, 10);
  stat.replace(at + 7, end - at - 7, std::to_string(btime + shift));
  // Boot time and uptime move in opposite directions, so their sum, the present time, stays the
  // same: with a shift of 3600 the boot is an hour later and the uptime an hour shorter.
  const double uptime = std::strtod(ReadAll("/proc/uptime").c_str(), nullptr);
  char uptime_text[64];
  std::snprintf(uptime_text, sizeof(uptime_text), "%.2f 0.00\n",
                uptime - static_cast<double>(shift));
  // The helpers run at the same time, so the process id in the name keeps them from overwriting
  // each other's files.
  const std::string fake_stat = env.Path("stat." + std::to_string(getpid()));
  const std::string fake_uptime = env.Path("uptime." + std::to_string(getpid()));
  return WriteAll(fake_stat, stat) && WriteAll(fake_uptime, uptime_text) &&
         mount(fake_stat.c_str(), "/proc/stat", nullptr, MS_BIND, nullptr) == 0 &&
         mount(fake_uptime.c_str(), "/proc/uptime", nullptr, MS_BIND, nullptr) == 0;
}

TEST(ProcessIdentityTest, EveryProcessComputesTheSameIdentityOfALiveProcess) {
  zbtest::TestEnv env;
  // Every process below is forked before this one computes any identity, so
  // each reads the system for itself.
  int third_out[2];
  ASSERT_EQ(pipe(third_out), 0);
  const pid_t third = fork();
  ASSERT_GE(third, 0);
  if (third == 0) {
    close(third_out[0]);
    ZBProcessId self;
    self.thisProcess();
    const char* text = self.getIdString();
    const std::string line = text != nullptr ? text : "";
    if (write(third_out[1], line.data(), line.size()) < 0) _exit(1);
    // Closing the pipe ends the parent's read while this process lives on. It must stay alive
    // until the helpers and the parent have examined it, and is then killed.
    close(third_out[1]);
    pause();
    _exit(0);
  }
  close(third_out[1]);
  const std::string third_id = ReadPipe(third_out[0]);
  // A missing id string arrives as an empty line and stops the test here.
  ASSERT_FALSE(third_id.empty());

  struct Helper {
    int64_t shift;
    pid_t pid;
    int out;
  };
  std::vector<Helper> helpers;
  for (const int64_t shift : {int64_t{0}, int64_t{3600}, int64_t{-86400}, int64_t{1}}) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(out[0]);
      // Sent unchanged when the boot time can't be shifted, so that the parent can tell a helper
      // without privilege from a wrong answer.
      std::string line = "skip";
      if (ShiftBootTime(env, shift)) {
        uint64_t start = 0;
        const bool ok = zb::os::GetProcessStartTime(static_cast<uint32_t>(third), &start);
        ZBProcessId id;
        const int set = id.setIdString(third_id.c_str());
        line = std::to_string(ok) + " " + std::to_string(start) + " " + std::to_string(set) + " " +
               std::to_string(id.isRunning());
      }
      if (write(out[1], line.data(), line.size()) < 0) _exit(1);
      _exit(0);
    }
    // Closed before the next fork, so no later helper inherits this write end and holds up the
    // read of the pipe.
    close(out[1]);
    helpers.push_back({shift, pid, out[0]});
  }

  std::vector<std::string> seen;
  for (Helper& helper : helpers) {
    seen.push_back(ReadPipe(helper.out));
    int status = 0;
    waitpid(helper.pid, &status, 0);
  }

  // This process, now and a little later.
  std::vector<uint64_t> here;
  // Three reads 20 ms apart show that the start time does not drift with the moment of asking.
  for (int i = 0; i < 3; ++i) {
    uint64_t start = 0;
    EXPECT_TRUE(zb::os::GetProcessStartTime(static_cast<uint32_t>(third), &start));
    here.push_back(start);
    usleep(20000);
  }
  ZBProcessId id;
  ASSERT_EQ(id.setIdString(third_id.c_str()), 0);
  EXPECT_EQ(id.isRunning(), 1);
  const uint64_t expected_start = here[0];
  char expected_id[64];
  // The id is the process id, then the upper and lower 32 bits of the start time: a start of
  // 0x100000002 would end in "/1/2".
  std::snprintf(expected_id, sizeof(expected_id), "%d/%u/%u", static_cast<int>(third),
                static_cast<uint32_t>(expected_start >> 32), static_cast<uint32_t>(expected_start));
  EXPECT_EQ(third_id, expected_id);
  for (uint64_t start : here) EXPECT_EQ(start, expected_start);

  kill(third, SIGKILL);
  waitpid(third, nullptr, 0);

  bool shifted = false;
  for (size_t i = 0; i < helpers.size(); ++i) {
    SCOPED_TRACE("boot time shifted by " + std::to_string(helpers[i].shift) + " s");
    if (seen[i] == "skip") continue;
    shifted = shifted || helpers[i].shift != 0;
    // The fields are the success of the start time call, the start time, the result of
    // `setIdString` (0 is success) and `isRunning`.
    EXPECT_EQ(seen[i], "1 " + std::to_string(expected_start) + " 0 1");
  }
  // Comes last, so the unshifted comparison has been checked even where no helper could shift its
  // boot time.
  if (!shifted) GTEST_SKIP() << "no private mount namespace: the boot time cannot be shifted";
}

}  // namespace
