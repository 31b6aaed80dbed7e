/*
 * Builds a mount table, a sysfs tree and a device folder from ordinary files and points the
 * platform layer at them. The constructor lays out the empty tree and installs its paths, the
 * other methods add entries to it, and the destructor takes the paths out of use again.
 */
#include "support/device_tree.h"

#include <filesystem>
#include <fstream>

#include "platform/os/block_devices.h"

namespace zbtest {

void WriteFileAt(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

DeviceTree::DeviceTree(const std::string& folder)
    : table_(folder + "/mountinfo"), sysfs_(folder + "/sys"), devices_(folder + "/dev") {
  std::filesystem::create_directories(sysfs_ + "/block");
  std::filesystem::create_directories(sysfs_ + "/dev/block");
  std::filesystem::create_directories(devices_);
  // An empty table makes the file exist, with no mounts listed, before the first Mount call.
  WriteFileAt(table_, "");
  const zb::os::DeviceRoots roots{table_, sysfs_, devices_};
  zb::os::SetDeviceRootsForTesting(&roots);
}

DeviceTree::~DeviceTree() { zb::os::SetDeviceRootsForTesting(nullptr); }

void DeviceTree::Mount(const std::string& device, const std::string& point, const std::string& type,
                       const std::string& source) {
  // Shared by all trees in the process and raised before use, so the first line gets 101: "101 1
  // 8:1 / /mnt rw,relatime shared:1 - ext4 /dev/sda1 rw".
  static int id = 100;
  std::ofstream(table_, std::ios::app)
      << ++id << " 1 " << device << " / " << point << " rw,relatime shared:1 - " << type << " "
      << source << " rw\n";
}

void DeviceTree::AddDisk(const Disk& disk) {
  const std::string folder = sysfs_ + "/block/" + disk.name;
  WriteFileAt(folder + "/dev", disk.device + "\n");
  WriteFileAt(folder + "/removable", disk.removable ? "1\n" : "0\n");
  // sysfs counts in 512-byte units whatever the logical block size, so the default 2097152 makes a
  // disk of 1 GiB.
  WriteFileAt(folder + "/size", disk.size_units + "\n");
  WriteFileAt(folder + "/queue/logical_block_size", disk.sector_size + "\n");
  if (disk.hardware) {
    std::filesystem::create_directories(folder + "/device");
    if (!disk.vendor.empty()) WriteFileAt(folder + "/device/vendor", disk.vendor + "\n");
    if (!disk.model.empty()) WriteFileAt(folder + "/device/model", disk.model + "\n");
    if (!disk.scsi_type.empty()) WriteFileAt(folder + "/device/type", disk.scsi_type + "\n");
  }
  // The relative target is resolved from the link's own folder, so dev/block/8:0 leads to
  // block/sda inside this tree. An existing link makes the call throw, so a device number can be
  // used once per tree.
  std::filesystem::create_directory_symlink("../../block/" + disk.name,
                                            sysfs_ + "/dev/block/" + disk.device);
  if (disk.device_node) WriteFileAt(devices_ + "/" + disk.name, "");
}

void DeviceTree::AddPartition(const std::string& disk, const std::string& name,
                              const std::string& device) {
  const std::string folder = sysfs_ + "/block/" + disk + "/" + name;
  WriteFileAt(folder + "/dev", device + "\n");
  // In sysfs the presence of this file marks a partition; the number written is 1 whatever the
  // partition's name.
  WriteFileAt(folder + "/partition", "1\n");
  std::filesystem::create_directory_symlink("../../block/" + disk + "/" + name,
                                            sysfs_ + "/dev/block/" + device);
}

}  // namespace zbtest
