// A made-up machine for the volume and disk calls: a mount table, a sysfs
// tree and a device folder under a test's folder, put in place of the
// machine's own while the object lives.
#pragma once

#include <string>

namespace zbtest {

class DeviceTree {
 public:
  explicit DeviceTree(const std::string& folder);
  ~DeviceTree();
  DeviceTree(const DeviceTree&) = delete;
  DeviceTree& operator=(const DeviceTree&) = delete;

  // Appends a mountinfo line: `device` "major:minor", `point` as the table
  // writes it (escapes kept), file system `type` and `source`.
  void Mount(const std::string& device, const std::string& point, const std::string& type,
             const std::string& source);
  // A whole disk /sys/block/<name> with device number `device`; `hardware`
  // gives it a device folder (with vendor, model and SCSI type when given).
  struct Disk {
    std::string name;
    std::string device;
    bool hardware = true;
    bool removable = false;
    std::string vendor, model, scsi_type;
    std::string size_units = "2097152";  // 512-byte units
    std::string sector_size = "512";
    bool device_node = true;  // a stand-in file /dev/<name>
  };
  void AddDisk(const Disk& disk);
  // Partition <disk><number> of an added disk, with its own device number.
  void AddPartition(const std::string& disk, const std::string& name, const std::string& device);

  const std::string& sysfs() const { return sysfs_; }
  const std::string& devices() const { return devices_; }

 private:
  std::string table_, sysfs_, devices_;
};

// Writes `content` to `path`, creating the folders above it.
void WriteFileAt(const std::string& path, const std::string& content);

}  // namespace zbtest
