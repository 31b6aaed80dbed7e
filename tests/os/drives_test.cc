// Drive letters over mount points, and memory drives mounted on them: each
// test runs in a child with its own mount namespace and drives folder.
#include "platform/os/drives.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/os/file.h"
#include "platform/os/winerror.h"
#include "support/mount_namespace.h"
#include "support/test_env.h"

namespace {

uint32_t Bit(char letter) { return 1u << (letter - 'A'); }

bool ListedInMountInfo(const std::string& path) {
  std::ifstream info("/proc/self/mountinfo");
  std::string line;
  while (std::getline(info, line)) {
    if (line.find(" " + path + " ") != std::string::npos) return true;
  }
  return false;
}

TEST(DrivesTest, LettersNameFoldersOfTheDrivesFolder) {
  zbtest::TestEnv env;
  EXPECT_EQ(env.Path("drives/R"), zb::os::DriveMountPoint('r'));
  EXPECT_EQ(env.Path("drives/D"), zb::os::DriveMountPoint('D'));
  for (char c : {'1', ':', '\0', '/', '['}) EXPECT_EQ("", zb::os::DriveMountPoint(c)) << int(c);
  EXPECT_EQ(0u, zb::os::LogicalDrives());  // no folder yet: nothing present
  EXPECT_EQ(ERROR_INVALID_PARAMETER, zb::os::MountMemoryDrive('D', 0));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, zb::os::MountMemoryDrive('#', 8));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, zb::os::UnmountMemoryDrive('7', true));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, zb::os::UnmountMemoryDrive('D', true));
}

TEST(DrivesTest, MemoryDriveLivesFromMountToUnmount) {
  ZBTEST_RUN_WITH_MOUNTS("");
  zbtest::TestEnv env;
  // A folder name that mountinfo has to escape.
  env.SetEnv("SOLMIRA_DRIVES", env.Path("drive s\n\\x"));
  ASSERT_EQ(ERROR_SUCCESS, zb::os::MountMemoryDrive('d', 8));
  EXPECT_EQ(Bit('D'), zb::os::LogicalDrives());
  EXPECT_EQ(ERROR_ALREADY_EXISTS, zb::os::MountMemoryDrive('D', 8));

  const std::string point = zb::os::DriveMountPoint('D');
  uint64_t available = 0;
  uint64_t total = 0;
  ASSERT_EQ(ERROR_SUCCESS, zb::os::DiskSpace(point.c_str(), &available, &total, &available));
  EXPECT_EQ(8u << 20, total);
  struct stat st;
  ASSERT_EQ(0, stat(point.c_str(), &st));
  EXPECT_EQ(0755u, st.st_mode & 07777);

  ASSERT_EQ(ERROR_SUCCESS, zb::os::UnmountMemoryDrive('D', false));
  EXPECT_EQ(0u, zb::os::LogicalDrives());
  EXPECT_FALSE(std::filesystem::exists(point));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, zb::os::UnmountMemoryDrive('D', false));
}

TEST(DrivesTest, DriveInUseNeedsForce) {
  ZBTEST_RUN_WITH_MOUNTS("");
  zbtest::TestEnv env;
  ASSERT_EQ(ERROR_SUCCESS, zb::os::MountMemoryDrive('E', 1));
  const std::string file = zb::os::DriveMountPoint('E') + "/work";
  const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ERROR_BUSY, zb::os::UnmountMemoryDrive('E', false));
  EXPECT_EQ(Bit('E'), zb::os::LogicalDrives());
  EXPECT_EQ(ERROR_SUCCESS, zb::os::UnmountMemoryDrive('E', true));
  EXPECT_EQ(0u, zb::os::LogicalDrives());
  EXPECT_EQ(4, write(fd, "data", 4));  // its user works on until it lets go
  close(fd);
}

// Any mount table is read by the same rule as the caller's own: a drive is a
// mount on a letter's folder, however the table escapes the path; short or
// foreign lines count for nothing.
TEST(DrivesTest, DrivesInAMountTableFile) {
  zbtest::TestEnv env;
  env.SetEnv("SOLMIRA_DRIVES", env.Path("drive s"));
  // As mountinfo spells the folder: links resolved, the space escaped.
  const std::string root = std::filesystem::canonical(env.Path("")).string() + "/drive\\040s";
  const std::string table = env.Path("mountinfo");
  uint32_t drives = 7;
  EXPECT_FALSE(zb::os::DrivesInMountTable(table.c_str(), &drives));  // no table
  EXPECT_EQ(0u, drives);

  std::ofstream(table) << "21 1 0:20 / " << root << "/D rw shared:1 - tmpfs zbimdisk rw\n"
                       << "22 1 0:21 / " << root << "/E rw - ext4 /dev/sda1 rw\n"
                       << "23 1 0:22 / " << root << "/e rw - tmpfs none rw\n"
                       << "24 1 0:23 / " << root << "/FF rw - tmpfs none rw\n"
                       << "25 1 0:24 / " << root << "/G/x rw - tmpfs none rw\n"
                       << "26 1 0:25 /\n"
                       << "27 1 0:26 / " << root << "/H";  // last line, no options
  EXPECT_TRUE(zb::os::DrivesInMountTable(table.c_str(), &drives));
  EXPECT_EQ(0u, drives);  // no drives folder yet: nothing can be mounted on its letters

  ASSERT_TRUE(std::filesystem::create_directories(env.Path("drive s")));
  EXPECT_TRUE(zb::os::DrivesInMountTable(table.c_str(), &drives));
  EXPECT_EQ(Bit('D') | Bit('E') | Bit('H'), drives);
}

// A link or a folder that others may write, planted where a drive goes, is
// never mounted on, nor is what the link leads to.
TEST(DrivesTest, PlantedFoldersAreRefused) {
  ZBTEST_RUN_WITH_MOUNTS("");
  zbtest::TestEnv env;
  const std::string root = env.Path("drives");
  const std::string elsewhere = env.Path("elsewhere");
  ASSERT_TRUE(std::filesystem::create_directories(root));
  ASSERT_TRUE(std::filesystem::create_directories(elsewhere));
  std::filesystem::create_directory_symlink(elsewhere, root + "/F");
  ASSERT_EQ(0, mkdir((root + "/G").c_str(), 0755));
  ASSERT_EQ(0, chmod((root + "/G").c_str(), 0777));
  ASSERT_EQ(0, mkfifo((root + "/H").c_str(), 0600));

  for (char letter : {'F', 'G', 'H'}) {
    EXPECT_EQ(ERROR_ACCESS_DENIED, zb::os::MountMemoryDrive(letter, 4)) << letter;
  }
  EXPECT_EQ(0u, zb::os::LogicalDrives());
  EXPECT_FALSE(ListedInMountInfo(elsewhere));
  EXPECT_FALSE(ListedInMountInfo(root + "/G"));
}

// Only a memory drive the driver made is unmounted: whatever else is mounted
// on a letter's folder (a bind mount, another tmpfs, something stacked on
// top of a drive) stays.
TEST(DrivesTest, OnlyADriveTheDriverMadeIsUnmounted) {
  ZBTEST_RUN_WITH_MOUNTS("");
  zbtest::TestEnv env;
  const std::string data = env.Path("data");
  ASSERT_TRUE(std::filesystem::create_directories(data));
  std::ofstream(data + "/kept") << "someone's files";
  const std::string root = env.Path("drives");
  for (const char* letter : {"F", "G"}) {
    ASSERT_TRUE(std::filesystem::create_directories(root + "/" + letter));
  }
  ASSERT_EQ(0, mount(data.c_str(), (root + "/F").c_str(), nullptr, MS_BIND, nullptr));
  ASSERT_EQ(0, mount("none", (root + "/G").c_str(), "tmpfs", 0, "size=1m"));
  ASSERT_EQ(ERROR_SUCCESS, zb::os::MountMemoryDrive('H', 1));
  ASSERT_EQ(0, mount(data.c_str(), (root + "/H").c_str(), nullptr, MS_BIND, nullptr));
  for (char letter : {'F', 'G', 'H'}) {
    EXPECT_EQ(ERROR_ACCESS_DENIED, zb::os::UnmountMemoryDrive(letter, true)) << letter;
  }
  EXPECT_EQ(Bit('F') | Bit('G') | Bit('H'), zb::os::LogicalDrives());
  EXPECT_TRUE(std::filesystem::exists(root + "/F/kept"));
  // With the stacked mount gone the driver's own drive goes as usual.
  ASSERT_EQ(0, umount2((root + "/H").c_str(), 0));
  EXPECT_EQ(ERROR_SUCCESS, zb::os::UnmountMemoryDrive('H', false));
  EXPECT_EQ(Bit('F') | Bit('G'), zb::os::LogicalDrives());
}

// The drives folder is taken only where the trust rule allows: a link
// planted in its place may lead into a trusted folder, never into one others
// may write.
TEST(DrivesTest, ALinkPlantedAtTheDrivesFolderLeadsOnlyIntoTrustedFolders) {
  ZBTEST_RUN_WITH_MOUNTS("");
  zbtest::TestEnv env;
  const std::string open = env.Path("open");
  ASSERT_TRUE(std::filesystem::create_directories(open));
  ASSERT_EQ(0, chmod(open.c_str(), 0777));
  std::filesystem::create_directory_symlink(open, env.Path("drives"));
  EXPECT_EQ(ERROR_ACCESS_DENIED, zb::os::MountMemoryDrive('D', 1));
  EXPECT_FALSE(ListedInMountInfo(open + "/D"));
  EXPECT_EQ(0u, zb::os::LogicalDrives());

  const std::string trusted = env.Path("trusted");
  ASSERT_TRUE(std::filesystem::create_directories(trusted));
  std::filesystem::remove(env.Path("drives"));
  std::filesystem::create_directory_symlink(trusted, env.Path("drives"));
  ASSERT_EQ(ERROR_SUCCESS, zb::os::MountMemoryDrive('D', 1));
  EXPECT_TRUE(ListedInMountInfo(trusted + "/D"));
  EXPECT_EQ(ERROR_SUCCESS, zb::os::UnmountMemoryDrive('D', false));
}

}  // namespace
