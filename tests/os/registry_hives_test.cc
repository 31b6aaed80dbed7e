// Users' hives loaded under HKEY_LOCAL_MACHINE: the hive's own values and the
// presented XDG folders, counted loads seen by other processes, and the hive
// files a user may have made hostile.
#include "platform/os/registry_hives.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/os/registry.h"
#include "support/profile_fixture.h"
#include "support/test_env.h"

namespace {

using zbtest::FixtureValue;

constexpr char kSid[] = "S-1-5-21-10-20-30-7001";
constexpr char kUsf[] =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
constexpr char kSf[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

// The text of HKLM\<path>/<name>; "" with the error code in *rc otherwise.
std::string Read(const std::string& path, const std::string& name, uint32_t* rc = nullptr) {
  char buffer[1024] = {};
  uint32_t size = sizeof buffer - 1;
  uint32_t type = 0;
  bool missing = false;
  const uint32_t err = zb::os::RegQueryPathValue(HKEY_LOCAL_MACHINE, path, KEY_READ, name, &type,
                                                 buffer, &size, &missing);
  if (rc) *rc = err;
  return err == 0 ? std::string(buffer) : std::string();
}

class RegistryHivesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "loading a hive needs root";
    home_ = env_.Path("profiles/user1");
    std::filesystem::create_directories(home_);
    hive_ = home_ + "/NTUSER.DAT";
  }
  zbtest::TestEnv env_;
  std::string home_;
  std::string hive_;
};

TEST_F(RegistryHivesTest, HiveValuesWinOverPresentedFoldersUntilTheLastUnload) {
  zbtest::WriteUserHive(env_, hive_,
                        {{kUsf, "Desktop", "%USERPROFILE%\\Work"},
                         {"Control Panel\\Desktop", "Wallpaper", "/pics/sea.png"}});
  zbtest::WriteUserDirs(home_, "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
  const std::string root = std::string(kSid) + "\\";
  uint32_t rc = 0;
  Read(root + kUsf, "Desktop", &rc);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, rc);

  ASSERT_EQ(0u, zb::os::RegLoadKey(HKEY_LOCAL_MACHINE, kSid, hive_));
  EXPECT_EQ("%USERPROFILE%\\Work", Read(root + kUsf, "Desktop"));
  EXPECT_EQ(home_ + "/Papers", Read(root + kUsf, "Personal"));
  EXPECT_EQ(home_ + "/Desktop", Read(root + kSf, "Desktop"));
  EXPECT_EQ(home_ + "/.local/share", Read(root + kSf, "Local AppData"));
  EXPECT_EQ("/pics/sea.png", Read(root + "Control Panel\\Desktop", "Wallpaper"));
  // The SID is matched without regard to case, as every key name.
  EXPECT_EQ("/pics/sea.png", Read("s-1-5-21-10-20-30-7001\\Control Panel\\Desktop", "Wallpaper"));

  // A second load only counts; another process sees the hive while loaded.
  ASSERT_EQ(0u, zb::os::RegLoadKey(HKEY_LOCAL_MACHINE, kSid, env_.Path("elsewhere")));
  ASSERT_EQ(0u, zb::os::RegUnLoadKey(HKEY_LOCAL_MACHINE, kSid));
  EXPECT_EQ(0, zbtest::RunInChild([&] {
              return Read(root + "Control Panel\\Desktop", "Wallpaper") == "/pics/sea.png" ? 0 : 1;
            }));
  zb::os::RegKey key;
  ASSERT_EQ(0u, key.Open(HKEY_LOCAL_MACHINE, root + kUsf, KEY_READ));
  ASSERT_EQ(0u, zb::os::RegUnLoadKey(HKEY_LOCAL_MACHINE, kSid));
  Read(root + kUsf, "Desktop", &rc);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, rc);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, zb::os::RegUnLoadKey(HKEY_LOCAL_MACHINE, kSid));
  // Nothing of the user's hive reached the machine hive, and it is unchanged.
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, key.Open(HKEY_LOCAL_MACHINE, "SOFTWARE", KEY_READ));
}

TEST_F(RegistryHivesTest, UserWithoutHiveFileGetsThePresentedFoldersOnly) {
  ASSERT_EQ(0u, zb::os::RegLoadKey(HKEY_LOCAL_MACHINE, kSid, hive_));
  const std::string usf = std::string(kSid) + "\\" + kUsf;
  EXPECT_EQ(home_ + "/Desktop", Read(usf, "Desktop"));
  EXPECT_EQ(home_ + "/Documents", Read(usf, "Personal"));
  EXPECT_EQ(home_ + "/.config", Read(usf, "AppData"));
  EXPECT_FALSE(std::filesystem::exists(hive_)) << "the user's hive is never made";
  EXPECT_EQ(0u, zb::os::RegUnLoadKey(HKEY_LOCAL_MACHINE, kSid));
}

TEST_F(RegistryHivesTest, RefusesBadNamesDamagedHivesAndLinks) {
  EXPECT_EQ(ERROR_INVALID_PARAMETER, zb::os::RegLoadKey(HKEY_LOCAL_MACHINE, "Users1", hive_));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, zb::os::RegLoadKey(HKEY_USERS, kSid, hive_));
  EXPECT_EQ(ERROR_INVALID_PARAMETER,
            zb::os::RegLoadKey(HKEY_LOCAL_MACHINE, "S-1-5-21-1/../x", hive_));

  struct Case {
    const char* what;
    uint32_t rc;
  };
  const Case cases[] = {{"garbage", ERROR_BADDB},
                        {"cut", ERROR_BADDB},
                        {"link", ERROR_ACCESS_DENIED},
                        {"folder", ERROR_ACCESS_DENIED}};
  const std::string sound = env_.Path("sound.dat");
  zbtest::WriteUserHive(env_, sound, {{kUsf, "Desktop", "x"}});
  for (const Case& c : cases) {
    std::filesystem::remove_all(hive_);
    const std::string what = c.what;
    if (what == "garbage") {
      std::ofstream(hive_) << std::string(8192, 'x');
    } else if (what == "cut") {
      std::filesystem::copy_file(sound, hive_);
      std::filesystem::resize_file(hive_, std::filesystem::file_size(sound) / 2);
    } else if (what == "link") {
      std::filesystem::create_symlink(sound, hive_);
    } else {
      std::filesystem::create_directory(hive_);
    }
    EXPECT_EQ(c.rc, zb::os::RegLoadKey(HKEY_LOCAL_MACHINE, kSid, hive_)) << c.what;
    uint32_t rc = 0;
    Read(std::string(kSid) + "\\" + kUsf, "Desktop", &rc);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, rc) << c.what << ": nothing stays loaded";
  }
  // Loading needs root, as it needs the backup privilege on Windows.
  EXPECT_EQ(0, zbtest::RunInChild([&] {
              if (setresuid(65534, 65534, 65534) != 0) return 2;
              return zb::os::RegLoadKey(HKEY_LOCAL_MACHINE, kSid, sound) == ERROR_PRIVILEGE_NOT_HELD
                         ? 0
                         : 1;
            }));
}

}  // namespace
