/*
 * Checks PortableMachine's listings of volumes and physical disks, and the geometry it gives for a
 * named disk. Most tests build a made-up machine with DeviceTree, adding disks, partitions and
 * mount rows, and compare the answers with what was planted. ListRoots runs a whole listing from
 * start to close, and its preset values show which outputs a step writes and which it leaves
 * alone. The last test runs on the real machine and so checks only what holds on any of them.
 */
#include "shared/zblib/portablemachine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/os/winerror.h"
#include "support/device_tree.h"
#include "support/test_env.h"

namespace {

// The six kind flags of a root, in the order in which getNextRootInfo takes them.
struct Root {
  bool removable, cdrom, removable2, own, fixed, remote;
  bool operator==(const Root&) const = default;
};

// Every root of one listing, by name; `*ok` false when a call failed.
std::vector<std::pair<std::string, Root>> ListRoots(PortableMachine::BROWSE_DEVICE_TYPE type,
                                                    bool* ok) {
  PortableMachine machine;
  std::vector<std::pair<std::string, Root>> roots;
  *ok = machine.initGettingRootInfos(type);
  // The bound turns a listing that never reports its end into a failed comparison instead of a
  // hang.
  for (int guard = 0; *ok && guard < 10000; ++guard) {
    char name[1024] = "unset";
    // 77 and 78 must survive each step: the call leaves size and attributes as the caller set
    // them.
    int64_t size = 77;
    int attributes = 78;
    // All flags start true, so one that should be false has to be cleared by the call itself.
    Root root{true, true, true, true, true, true};
    bool end = false;
    *ok = machine.getNextRootInfo(name, &size, &attributes, &root.removable, &root.cdrom,
                                  &root.removable2, &root.own, &root.fixed, &root.remote, &end);
    EXPECT_EQ(size, 77);
    EXPECT_EQ(attributes, 78);
    // The step that reports the end carries no root, so it leaves before the name is stored.
    if (!*ok || end) break;
    roots.emplace_back(name, root);
  }
  EXPECT_TRUE(machine.closeGettingRootInfos());
  return roots;
}

class PortableMachineTest : public testing::Test {
 protected:
  zbtest::TestEnv env_;
  // Built from the folder of `env_`, so it must stay declared after it: members are constructed in
  // the order of their declaration.
  zbtest::DeviceTree tree_{env_.dir()};
};

TEST_F(PortableMachineTest, VolumesFromTheMountTableWithTheirKinds) {
  using Disk = zbtest::DeviceTree::Disk;
  tree_.AddDisk(Disk{"sda", "8:0", true, false, "ATA     ", "Samsung SSD", "0"});
  tree_.AddPartition("sda", "sda1", "8:1");
  tree_.AddDisk(Disk{"sdb", "8:16", true, true, "Kingston", "DataTraveler", "0"});
  tree_.AddDisk(Disk{"sr0", "11:0", true, true, "HL-DT-ST", "DVDRAM", "5"});
  // Blanks and a tab around the vendor and its lower case must not matter: the volume on this disk
  // is expected with `own` set.
  tree_.AddDisk(Disk{"sdc", "8:32", true, false, " \tzbrk  ", "VirtualDisk   ", "0"});
  tree_.AddPartition("sdc", "sdc2", "8:34");
  // This disk has the vendor but another model, and the next has the model but no vendor. Neither
  // may count as `own`, so both parts have to match.
  tree_.AddDisk(Disk{"sdd", "8:48", true, false, "ZBRK", "OtherDisk", "0"});
  tree_.AddDisk(Disk{"sde", "8:64", true, false, "", "VirtualDisk", "0"});
  tree_.Mount("8:1", "/", "ext4", "/dev/sda1");
  tree_.Mount("0:5", "/proc", "proc", "proc");
  // An ordinary tmpfs is left out, as is proc. The tmpfs in the next row is listed, with all its
  // flags false; it differs in its source and mount point.
  tree_.Mount("0:26", "/run", "tmpfs", "tmpfs");
  tree_.Mount("0:27", "/run/solmira/drives/R", "tmpfs", "zbimdisk");
  // The mount table writes a space as the octal escape \040, and the listed name must hold the
  // space itself.
  tree_.Mount("8:16", "/media/usb\\040stick", "vfat", "/dev/sdb");
  tree_.Mount("11:0", "/media/cd", "iso9660", "/dev/sr0");
  // \303\251 are the two UTF-8 bytes of one letter. The nfs4 type makes this the one volume
  // expected as remote.
  tree_.Mount("0:40", "/mnt/n\\303\\251t", "nfs4", "server:/export");
  tree_.Mount("8:34", "/data\\040two", "xfs", "/dev/sdc2");
  tree_.Mount("8:48", "/other", "ext4", "/dev/sdd");
  tree_.Mount("8:64", "/novendor", "ext4", "/dev/sde");
  tree_.Mount("0:50", "/", "overlay", "overlay");  // mounted over the first root

  bool ok = false;
  const auto roots = ListRoots(PortableMachine::BROWSE_VOLUMES, &ok);
  ASSERT_TRUE(ok);
  const Root fixed{false, false, false, false, true, false};
  const std::vector<std::pair<std::string, Root>> want = {
      {"/", fixed},
      {"/run/solmira/drives/R", {false, false, false, false, false, false}},
      {"/media/usb stick", {true, false, true, false, false, false}},
      {"/media/cd", {false, true, false, false, false, false}},
      {"/mnt/n\xc3\xa9t", {false, false, false, false, false, true}},
      {"/data two", {false, false, false, true, true, false}},
      {"/other", fixed},
      {"/novendor", fixed},
  };
  // Stops the test on a mismatch, since the loop below indexes both lists by the same number.
  ASSERT_EQ(roots.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(roots[i].first, want[i].first) << i;
    EXPECT_EQ(roots[i].second, want[i].second) << roots[i].first;
  }
}

TEST_F(PortableMachineTest, PhysicalDisksInDeviceOrderWithGeometry) {
  using Disk = zbtest::DeviceTree::Disk;
  Disk nvme{"nvme0n1", "259:0", true, false, "", "Fast", ""};
  // The size is in units of 512 bytes whatever the sector size is, so the two values must be
  // combined to get a sector count.
  nvme.size_units = "2097152";
  nvme.sector_size = "4096";
  tree_.AddDisk(nvme);
  tree_.AddDisk(Disk{"sdb", "8:16", true, true, "USB", "Stick", "0"});
  tree_.AddDisk(Disk{"sda", "8:0", true, false, "ATA", "Disk", "0"});
  tree_.AddDisk(Disk{"sr0", "11:0", true, true, "DVD", "Drive", "5"});
  tree_.AddDisk(Disk{"loop0", "7:0", false, false, "", "", ""});
  tree_.AddPartition("sda", "sda1", "8:1");

  bool ok = false;
  const auto roots = ListRoots(PortableMachine::BROWSE_PHYSICAL_DISKS, &ok);
  ASSERT_TRUE(ok);
  std::vector<std::string> names;
  for (const auto& [name, root] : roots) {
    names.push_back(name);
    EXPECT_EQ(root, (Root{false, false, false, false, false, false})) << name;
  }
  // The order follows the device numbers 8:0, 8:16, 259:0. It is neither the order of adding nor
  // that of the names, which would put nvme0n1 first. The partition, sr0 and loop0 are left out.
  EXPECT_EQ(names, (std::vector<std::string>{"sda", "sdb", "nvme0n1"}));

  PortableMachine machine;
  uint64_t sectors = 0, again = 0;
  uint32_t bytes = 0;
  ASSERT_FALSE(machine.GetPhysicalDriveInfo("nvme0n1", sectors, again, bytes).IsError());
  // 2097152 units of 512 bytes are 1 GiB, which makes 262144 sectors of 4096 bytes.
  EXPECT_EQ(sectors, 2097152u * 512 / 4096);
  // Both count outputs receive the same number.
  EXPECT_EQ(again, sectors);
  EXPECT_EQ(bytes, 4096u);
}

TEST_F(PortableMachineTest, DiskNamesAreCheckedBeforeAnythingIsOpened) {
  using Disk = zbtest::DeviceTree::Disk;
  tree_.AddDisk(Disk{"sda", "8:0", true, false, "ATA", "Disk", "0"});
  tree_.AddDisk(Disk{"sr0", "11:0", true, true, "DVD", "Drive", "5"});
  tree_.AddPartition("sda", "sda1", "8:1");
  // A file really stands at the partition's device name, so its refusal cannot come from the file
  // being absent.
  zbtest::WriteFileAt(tree_.devices() + "/sda1", "");
  zbtest::WriteFileAt(env_.dir() + "/secret", "");
  // Covers empty and climbing names, a detour that would resolve to a real disk, a partition, a
  // drive that is not listed as a disk, an unknown disk and a wrong case. All must give the same
  // error.
  for (const char* name : {"", "..", "../secret", "sda/../sda", "sda1", "sr0", "sdz", "SDA"}) {
    PortableMachine machine;
    // Distinct values, so an output touched by a refused call shows up below.
    uint64_t sectors = 5, again = 6;
    uint32_t bytes = 7;
    const CHxError error = machine.GetPhysicalDriveInfo(name, sectors, again, bytes);
    EXPECT_TRUE(FXErrorUtil::IsWin32(error, ERROR_INVALID_NAME)) << name;
    EXPECT_EQ(sectors, 5u);
    EXPECT_EQ(again, 6u);
    EXPECT_EQ(bytes, 7u);
  }
}

TEST_F(PortableMachineTest, DiskFailuresLeaveOutputsAndSayWhy) {
  using Disk = zbtest::DeviceTree::Disk;
  Disk nosize{"sda", "8:0", true, false, "ATA", "Disk", "0"};
  // A sector size of 0 gives no usable geometry, so the disk is found but the call fails with
  // ERROR_NOT_SUPPORTED.
  nosize.sector_size = "0";
  tree_.AddDisk(nosize);
  Disk locked{"sdb", "8:16", true, false, "ATA", "Disk", "0"};
  tree_.AddDisk(locked);
  // Only the owner may open this node, which matters for the child further down that gives up
  // root.
  ASSERT_EQ(chmod((tree_.devices() + "/sdb").c_str(), 0600), 0);
  ASSERT_EQ(chmod(env_.dir().c_str(), 0755), 0);  // the tree itself is readable to all
  Disk gone{"sdc", "8:32", true, false, "ATA", "Disk", "0"};
  // The disk is known to the tree but has no node to open, which must come out as file not found
  // and not as an invalid name.
  gone.device_node = false;
  tree_.AddDisk(gone);

  PortableMachine machine;
  uint64_t sectors = 5, again = 6;
  uint32_t bytes = 7;
  CHxError error = machine.GetPhysicalDriveInfo("sda", sectors, again, bytes);
  EXPECT_TRUE(FXErrorUtil::IsWin32(error, ERROR_NOT_SUPPORTED)) << error.AsString();
  EXPECT_NE(error.AsString().find("IOCTL_DISK_GET_DRIVE_GEOMETRY Failed"), std::string::npos);
  error = machine.GetPhysicalDriveInfo("sdc", sectors, again, bytes);
  EXPECT_TRUE(FXErrorUtil::IsWin32(error, ERROR_FILE_NOT_FOUND)) << error.AsString();
  EXPECT_EQ(sectors, 5u);
  EXPECT_EQ(bytes, 7u);
  // Someone who may not read the disk is told so.
  EXPECT_EQ(zbtest::RunInChild([] {
              // Done in a child because giving up root cannot be undone. The group is changed
              // first, while the right to do so is still there.
              if (setgid(65534) != 0 || setuid(65534) != 0) return 99;
              PortableMachine m;
              uint64_t s = 0, a = 0;
              uint32_t b = 0;
              return FXErrorUtil::IsWin32(m.GetPhysicalDriveInfo("sdb", s, a, b),
                                          ERROR_ACCESS_DENIED)
                         ? 0
                         : 1;
            }),
            0);
}

TEST_F(PortableMachineTest, UnreadableSourcesAndNoListing) {
  // Each kind of listing has its own source: without the sysfs tree the disks fail to start,
  // without the mount table the volumes do.
  std::filesystem::remove_all(tree_.sysfs());
  PortableMachine machine;
  EXPECT_FALSE(machine.initGettingRootInfos(PortableMachine::BROWSE_PHYSICAL_DISKS));
  std::filesystem::remove(env_.dir() + "/mountinfo");
  EXPECT_FALSE(machine.initGettingRootInfos(PortableMachine::BROWSE_VOLUMES));

  PortableMachine fresh;
  char name[1024] = "x";
  bool flags[6];
  bool end = false;
  // A listing that was never started succeeds and reports its end at once. Null pointers for size
  // and attributes are accepted here.
  EXPECT_TRUE(fresh.getNextRootInfo(name, nullptr, nullptr, &flags[0], &flags[1], &flags[2],
                                    &flags[3], &flags[4], &flags[5], &end));
  EXPECT_TRUE(end);
}

// The machine itself: whatever it has, the listings end and every disk
// either answers with a geometry or with a reason.
TEST(PortableMachineSmoke, ThisMachine) {
  // No DeviceTree is set up here, so the answers come from the machine the test runs on.
  zbtest::TestEnv env;
  bool ok = false;
  const auto volumes = ListRoots(PortableMachine::BROWSE_VOLUMES, &ok);
  EXPECT_TRUE(ok);
  // A volume's name is its mount point, which is an absolute path.
  for (const auto& [name, root] : volumes) EXPECT_EQ(name.front(), '/') << name;
  const auto disks = ListRoots(PortableMachine::BROWSE_PHYSICAL_DISKS, &ok);
  // The volumes have been checked by now; only the disk part is skipped.
  if (!ok) GTEST_SKIP() << "no /sys/block on this machine";
  for (const auto& [name, root] : disks) {
    PortableMachine machine;
    uint64_t sectors = 0, again = 0;
    uint32_t bytes = 0;
    const CHxError error = machine.GetPhysicalDriveInfo(name, sectors, again, bytes);
    std::printf("disk %s: %s %llu x %u\n", name.c_str(), error.AsString().c_str(),
                static_cast<unsigned long long>(sectors), bytes);
    // A disk may refuse, for lack of rights for example. Only one that answers must give a sector
    // size of at least 512.
    if (!error.IsError()) {
      EXPECT_GE(bytes, 512u);
    }
  }
}

}  // namespace
