// Starting a program by full path in a folder of its own, and waiting for its
// end beside other descriptors.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/os/kernel_object.h"
#include "platform/os/process.h"
#include "support/test_env.h"

namespace {

TEST(SpawnInFolderTest, RunsInTheFolderAndItsEndWakesTheWait) {
  zbtest::TestEnv env;
  const std::string folder = env.Path("a folder");
  std::filesystem::create_directories(folder);
  zb::os::ScopedChild child;
  ASSERT_EQ(zb::os::SpawnProcessInFolder("/bin/sh", {"/bin/sh", "-c", "pwd > here; exec sleep 600"},
                                         folder.c_str(), &child),
            0u);
  zb::os::ScopedFd end;
  ASSERT_EQ(zb::os::OpenChildEndFd(child.get(), &end), 0u);
  const int fds[1] = {end.get()};
  uint32_t ready = 7;
  ASSERT_EQ(zb::os::WaitAnyReadable(fds, 1, 0, &ready), 0u);
  EXPECT_EQ(ready, 0u);  // still running

  // The shell has written its folder before it turns into the sleep.
  std::string written;
  for (int i = 0; i < 6000 && written.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::stringstream text;
    text << std::ifstream(folder + "/here").rdbuf();
    // Only a whole line counts.
    if (text.str().ends_with('\n')) written = text.str().substr(0, text.str().size() - 1);
  }
  EXPECT_EQ(written, folder);

  kill(child.get(), SIGKILL);
  ASSERT_EQ(zb::os::WaitAnyReadable(fds, 1, zb::os::kInfinite, &ready), 0u);
  EXPECT_EQ(ready, 1u);
  uint32_t code = 0;
  ASSERT_EQ(zb::os::WaitChild(child.release(), &code), 0u);
  EXPECT_EQ(code, 128u + SIGKILL);
}

TEST(SpawnInFolderTest, ARelativeProgramIsNeverLookedForInPath) {
  zb::os::ScopedChild child;
  EXPECT_EQ(zb::os::SpawnProcessInFolder("sh", {"sh", "-c", "true"}, "/", &child),
            ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(child.valid());
  EXPECT_EQ(zb::os::SpawnProcessInFolder("/no/such/program", {"x"}, "/", &child),
            ERROR_FILE_NOT_FOUND);
}

}  // namespace
