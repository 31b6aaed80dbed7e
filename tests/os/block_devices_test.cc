/*
 * Checks which mounts count as volumes, and that a disk's geometry is given only for a descriptor
 * of that disk. Each test builds a device tree in its own test directory and then asks the library
 * about the mounts or disks added to it. The geometry call takes both the disk's name and the
 * descriptor from opening it.
 */
#include "platform/os/block_devices.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/os/winerror.h"
#include "support/device_tree.h"
#include "support/test_env.h"

namespace {

TEST(BlockDevicesTest, VolumesOnceEachAndNeverAFileMountedOverAFile) {
  zbtest::TestEnv env;
  zbtest::DeviceTree tree(env.dir());
  zbtest::WriteFileAt(env.Path("hosts"), "");
  std::filesystem::create_directories(env.Path("media"));
  tree.Mount("8:1", env.Path("media"), "ext4", "/dev/sda1");
  tree.Mount("8:2", env.Path("hosts"), "ext4", "/dev/sda1");  // a container's bound file
  tree.Mount("0:30", env.Path("media"), "nfs", "server:/x");  // on top of the disk
  tree.Mount("0:31", "/gone/share", "cifs", "//server/share");
  std::vector<zb::os::Volume> volumes;
  ASSERT_TRUE(zb::os::ListVolumes(&volumes));
  // Four mounts leave two volumes: 0:30 hides 8:1 at the same point, and 8:2 is dropped because
  // its point is a file. /gone/share stays although the test made no such folder.
  ASSERT_EQ(volumes.size(), 2u);
  EXPECT_EQ(volumes[0].point, env.Path("media"));
  EXPECT_EQ(volumes[0].device, "0:30");
  EXPECT_EQ(volumes[0].kind, zb::os::VolumeKind::kRemote);
  EXPECT_EQ(volumes[1].point, "/gone/share");
}

TEST(BlockDevicesTest, GeometryOnlyOfTheDiskThatWasOpened) {
  zbtest::TestEnv env;
  zbtest::DeviceTree tree(env.dir());
  zbtest::DeviceTree::Disk disk{"sda", "8:0", true, false, "ATA", "Disk", "0"};
  tree.AddDisk(disk);
  zb::os::ScopedFd opened;
  ASSERT_EQ(zb::os::OpenDisk("sda", &opened), ERROR_SUCCESS);
  uint64_t sectors = 0;
  uint32_t bytes = 0;
  ASSERT_EQ(zb::os::DiskGeometry("sda", opened.get(), &sectors, &bytes), ERROR_SUCCESS);
  // 2097152 sectors of 512 bytes make 1 GiB.
  EXPECT_EQ(sectors, 2097152u);
  EXPECT_EQ(bytes, 512u);
  // A descriptor of something else (a folder here) is not the disk.
  const int folder = open(env.dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  EXPECT_EQ(zb::os::DiskGeometry("sda", folder, &sectors, &bytes), ERROR_INVALID_HANDLE);
  close(folder);
  // The disk opens read-only: a write through it fails.
  EXPECT_LT(write(opened.get(), "x", 1), 0);
}

}  // namespace
