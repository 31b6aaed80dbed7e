// Children started from many threads at once, half of them as another user:
// each gets its own arguments, pipe and ids, and the caller's ids stay.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/os/child.h"
#include "platform/os/kernel_object.h"

namespace {

TEST(ChildConcurrentTest, ThreadsStartChildrenAsThemselvesAndAsAnotherUser) {
  zb::os::AccountCredentials nobody;
  ASSERT_TRUE(zb::os::AccountCredentialsOf("nobody", &nobody));
  constexpr int kThreads = 8;
  constexpr int kStarts = 10;
  // Each thread writes only its own slot, so no lock is needed; the main thread reads them after
  // the joins.
  std::vector<std::string> faults(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const bool as_nobody = t % 2 == 0;
      for (int i = 0; i < kStarts && faults[t].empty(); ++i) {
        const std::string tag = std::to_string(t) + "-" + std::to_string(i);
        int fds[2];
        // Close-on-exec matters here: a child started by another thread at the same moment could
        // otherwise keep this write end open, and the drain would wait for that child too.
        if (pipe2(fds, O_CLOEXEC) != 0) {
          faults[t] = "pipe";
          break;
        }
        zb::os::ChildSpec spec;
        spec.program = "/bin/sh";
        // The second sh becomes $0 and the tag $1, so start 4 of thread 3 prints "3-4 0".
        spec.argv = {"sh", "-c", "echo \"$1 $(id -u)\"", "sh", tag};
        spec.std_output = fds[1];
        if (as_nobody) spec.user = &nobody;
        zb::os::Child child;
        const uint32_t error = zb::os::StartChild(spec, &child);
        // Our write end must go before the drain, or the end of the output would never come.
        // Draining before the wait keeps a child from blocking on a full pipe.
        close(fds[1]);
        std::string out, err;
        zb::os::DrainPipes(fds[0], -1, &out, &err);
        close(fds[0]);
        const std::string want = tag + " " + (as_nobody ? std::to_string(nobody.uid) : "0") + "\n";
        if (error != 0 || child.Wait(zb::os::kInfinite) != 0 || child.exit_code() != 0 ||
            out != want) {
          faults[t] = tag + ": error " + std::to_string(error) + ", out \"" + out + "\"";
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(faults[t], "") << "thread " << t;
  EXPECT_EQ(geteuid(), 0u);
  EXPECT_EQ(getuid(), 0u);
}

}  // namespace
