// Without its ICU module the zone calls answer "no zones" and nothing fails.
// The test starts this program again with a copy of libzbos in a folder of
// its own (found first through LD_LIBRARY_PATH), where no ICU module lies
// beside it.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/os/module.h"
#include "platform/os/timezones.h"
#include "support/test_env.h"

extern char** environ;

namespace {

constexpr char kChildMark[] = "ZBTEST_TZ_NO_ICU_CHILD";

std::string ZbosFile() {
  std::string path;
  EXPECT_TRUE(zb::os::GetModuleFilePath(
      zb::os::ModuleOfAddress(reinterpret_cast<const void*>(&zb::os::ListSystemTimeZones)), &path));
  return path;
}

TEST(SystemTimeZonesUnavailableTest, ChildWithoutIcuModule) {
  const char* folder = std::getenv(kChildMark);
  if (folder == nullptr) GTEST_SKIP() << "runs as the child of MissingIcuModuleGivesNoZones";
  ASSERT_EQ(std::filesystem::path(ZbosFile()).parent_path(), std::filesystem::path(folder));
  EXPECT_TRUE(zb::os::ListSystemTimeZones().empty());
  EXPECT_EQ(zb::os::CurrentTimeZoneKeyName(), "");
  EXPECT_TRUE(zb::os::ListSystemTimeZones().empty());  // the failed load is remembered
}

TEST(SystemTimeZonesUnavailableTest, MissingIcuModuleGivesNoZones) {
  if (std::getenv(kChildMark) != nullptr) GTEST_SKIP();
  zbtest::TestEnv env;
  const std::filesystem::path zbos = ZbosFile();
  ASSERT_FALSE(zbos.empty());
  const std::string folder = env.Path("lib");
  std::filesystem::create_directory(folder);
  std::filesystem::copy_file(zbos, std::filesystem::path(folder) / "libzbos.so.0");
  env.SetEnv("LD_LIBRARY_PATH", folder);
  env.SetEnv(kChildMark, folder);

  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=SystemTimeZonesUnavailableTest.ChildWithoutIcuModule";
  std::vector<char*> argv = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by a signal";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
