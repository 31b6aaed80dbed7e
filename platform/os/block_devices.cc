/*
 * Finds mounted volumes and whole disks through the mount table and sysfs, and opens a disk for
 * raw reading. Mount rows are filtered, classified by file system type or by the disk behind them,
 * and reduced to one entry per mount point. OpenDisk accepts only a name that ListDisks finds, and
 * DiskGeometry checks that the caller's descriptor is that disk before it reports a size. The one
 * piece of shared state is the optional set of test roots, guarded by a mutex.
 */
#include "platform/os/block_devices.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "platform/os/error.h"
#include "platform/os/file.h"
#include "platform/os/fork.h"
#include "platform/os/mountinfo.h"
#include "platform/os/mutex.h"

namespace zb::os {
namespace {

Mutex g_roots_mu;
DeviceRoots* g_roots ZB_GUARDED_BY(g_roots_mu) = nullptr;

bool UnderTestRoots() {
  HoldAcrossFork<&g_roots_mu>();
  MutexHold hold(&g_roots_mu);
  return g_roots != nullptr;
}

// Returns a copy, so no file work runs under the lock and a caller that keeps it works from one
// consistent set of paths.
DeviceRoots Roots() {
  HoldAcrossFork<&g_roots_mu>();
  MutexHold hold(&g_roots_mu);
  if (g_roots != nullptr) return *g_roots;
  return DeviceRoots{"/proc/self/mountinfo", "/sys", "/dev"};
}

// tmpfs is not listed because ListVolumes decides it by the mount's source.
constexpr std::string_view kPseudoTypes[] = {
    "autofs",     "binfmt_misc", "bpf",      "cgroup",   "cgroup2",   "configfs",
    "debugfs",    "devpts",      "devtmpfs", "efivarfs", "fusectl",   "hugetlbfs",
    "mqueue",     "nsfs",        "proc",     "pstore",   "ramfs",     "rpc_pipefs",
    "securityfs", "selinuxfs",   "sysfs",    "tracefs",  "fuse.lxcfs"};
constexpr std::string_view kRemoteTypes[] = {
    "9p",     "afs",   "ceph", "cifs", "fuse.sshfs", "fuse.davfs2", "glusterfs", "fuse.glusterfs",
    "lustre", "ncpfs", "nfs",  "nfs4", "smb3",       "smbfs"};
// The memory drives of drives.h carry this source.
constexpr std::string_view kMemoryDriveSource = "zbimdisk";

template <size_t N>
bool OneOf(const std::string& text, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), text) != std::end(list);
}

// The first line of a small sysfs file, without its line end; false when
// it cannot be read.
bool ReadAttribute(const std::string& path, std::string* value) {
  ScopedFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  char buffer[512];
  ssize_t got;
  // Text without a line end is kept whole, and an empty file succeeds with an empty value, which
  // callers must test for.
  do {
    got = read(fd.get(), buffer, sizeof buffer);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return false;
  std::string_view text(buffer, static_cast<size_t>(got));
  text = text.substr(0, text.find('\n'));
  value->assign(text);
  return true;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The sysfs folder of the whole disk that holds block device `device`
// ("major:minor"); empty when there is none.
std::string DiskFolderOf(const DeviceRoots& roots, const std::string& device) {
  if (device.empty() || device.find('/') != std::string::npos) return {};
  char resolved[PATH_MAX];
  if (realpath((roots.sysfs + "/dev/block/" + device).c_str(), resolved) == nullptr) return {};
  std::string folder(resolved);
  // For partition 8:1 the resolved folder ends in sda/sda1. The `partition` attribute marks it,
  // and cutting the last component leaves the sda folder, which holds the `device` and `removable`
  // entries.
  if (Exists(folder + "/partition")) folder.resize(folder.rfind('/'));
  return folder;
}

bool IsCdRom(const std::string& disk) {
  std::string type;
  // SCSI device type 5 is a CD or DVD drive; a disk without this attribute counts as not being
  // one.
  return ReadAttribute(disk + "/device/type", &type) && type == "5";
}

// The file system type decides first, and sysfs is asked only when that leaves the question open.
// A mount with no block device behind it, such as an overlay, ends as kFixed.
VolumeKind KindOf(const DeviceRoots& roots, const MountInfoRow& mount) {
  if (OneOf(mount.type, kRemoteTypes)) return VolumeKind::kRemote;
  if (mount.type == "tmpfs") return VolumeKind::kRamDisk;
  if (mount.type == "iso9660" || mount.type == "udf") return VolumeKind::kCdRom;
  const std::string disk = DiskFolderOf(roots, mount.device);
  if (disk.empty()) return VolumeKind::kFixed;
  if (IsCdRom(disk)) return VolumeKind::kCdRom;
  std::string removable;
  if (ReadAttribute(disk + "/removable", &removable) && removable == "1") {
    return VolumeKind::kRemovable;
  }
  return VolumeKind::kFixed;
}

// Splits "8:16" into 8 and 16; "8:", ":16" and "8:16x" fail. The outputs are written only on
// success.
bool ParseDevice(const std::string& text, uint32_t* major_number, uint32_t* minor_number) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  char* end = nullptr;
  const unsigned long high = std::strtoul(text.c_str(), &end, 10);
  if (end != text.c_str() + colon) return false;
  const unsigned long low = std::strtoul(text.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || high > UINT32_MAX || low > UINT32_MAX) return false;
  *major_number = static_cast<uint32_t>(high);
  *minor_number = static_cast<uint32_t>(low);
  return true;
}

}  // namespace

void SetDeviceRootsForTesting(const DeviceRoots* roots) {
  HoldAcrossFork<&g_roots_mu>();
  MutexHold hold(&g_roots_mu);
  delete g_roots;
  g_roots = roots != nullptr ? new DeviceRoots(*roots) : nullptr;
}

bool ListVolumes(std::vector<Volume>* volumes) {
  volumes->clear();
  const DeviceRoots roots = Roots();
  std::vector<MountInfoRow> mounts;
  if (!ReadMountInfo(roots.mount_table.c_str(), &mounts)) return false;
  for (const MountInfoRow& mount : mounts) {
    if (OneOf(mount.type, kPseudoTypes)) continue;
    if (mount.type == "tmpfs" && mount.source != kMemoryDriveSource) continue;
    Volume volume{mount.point, mount.device, KindOf(roots, mount)};
    // A single file mounted over another (a container's /etc/hosts) is no
    // volume. A share is not asked: a server that is gone would hold the stat.
    if (volume.kind != VolumeKind::kRemote) {
      const PathKind kind = StatPath(mount.point.c_str());
      if (kind == PathKind::kRegular || kind == PathKind::kOther) continue;
    }
    // A later row for the same point lies on top. With /, /data and /data again, the second /data
    // overwrites the first in its slot, so two entries remain in their first order.
    auto same = std::find_if(volumes->begin(), volumes->end(),
                             [&](const Volume& v) { return v.point == mount.point; });
    if (same != volumes->end()) {
      *same = std::move(volume);
    } else {
      volumes->push_back(std::move(volume));
    }
  }
  return true;
}

// The outputs stay untouched when the answer is false. A missing model is tolerated and gives an
// empty product; a missing or empty vendor is not.
bool VolumeDiskIdentity(const Volume& volume, std::string* vendor, std::string* product) {
  const std::string disk = DiskFolderOf(Roots(), volume.device);
  if (disk.empty()) return false;
  std::string found_vendor, found_product;
  if (!ReadAttribute(disk + "/device/vendor", &found_vendor) || found_vendor.empty()) return false;
  (void)ReadAttribute(disk + "/device/model", &found_product);
  *vendor = std::move(found_vendor);
  *product = std::move(found_product);
  return true;
}

bool ListDisks(std::vector<std::string>* names) {
  names->clear();
  const DeviceRoots roots = Roots();
  const std::string block = roots.sysfs + "/block";
  DirectoryReader reader;
  if (reader.OpenFolder(block.c_str()) != 0) return false;
  struct Disk {
    uint32_t major_number, minor_number;
    std::string name;
  };
  std::vector<Disk> disks;
  std::string name;
  int err = 0;
  while (reader.NextName(&name, &err)) {
    const std::string folder = block + "/" + name;
    std::string dev;
    Disk disk{0, 0, name};
    // An entry that vanishes during the walk fails one of these checks and is skipped, without
    // failing the whole list.
    if (!Exists(folder + "/device") || IsCdRom(folder) || !ReadAttribute(folder + "/dev", &dev) ||
        !ParseDevice(dev, &disk.major_number, &disk.minor_number)) {
      continue;
    }
    disks.push_back(std::move(disk));
  }
  // NextName returns false both at the end and on an error; `err` tells them apart. `names` is
  // still empty here, so a partial list is not handed out.
  if (err != 0) return false;
  // Sorting by number puts sdb (8:16) before sdaa (65:160), where sorting by name would put sdaa
  // first.
  std::sort(disks.begin(), disks.end(), [](const Disk& a, const Disk& b) {
    return a.major_number != b.major_number ? a.major_number < b.major_number
                                            : a.minor_number < b.minor_number;
  });
  for (Disk& disk : disks) names->push_back(std::move(disk.name));
  return true;
}

uint32_t OpenDisk(const std::string& name, ScopedFd* disk) {
  std::vector<std::string> disks;
  // A name that is not listed never reaches the path built below. A list that cannot be read gives
  // the same answer as an unknown name.
  if (name.empty() || !ListDisks(&disks) ||
      std::find(disks.begin(), disks.end(), name) == disks.end()) {
    return ERROR_INVALID_NAME;
  }
  OpenOptions options;
  options.access = FileAccess::kRead;
  options.links = LinkPolicy::kNeverFollow;
  options.non_blocking = true;
  options.no_controlling_terminal = true;
  int fd = -1;
  if (const int err = OpenDescriptor((Roots().devices + "/" + name).c_str(), options, &fd);
      err != 0) {
    return Win32FromErrno(Errno(err));
  }
  disk->reset(fd);
  return ERROR_SUCCESS;
}

uint32_t DiskGeometry(const std::string& name, int disk, uint64_t* sectors,
                      uint32_t* bytes_per_sector) {
  const std::string folder = Roots().sysfs + "/block/" + name;
  std::string dev, size, sector;
  uint32_t major_number = 0, minor_number = 0;
  // The name becomes a path component and must not lead out of the block folder, so it is checked
  // before `folder` is first read.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      !ReadAttribute(folder + "/dev", &dev) || !ParseDevice(dev, &major_number, &minor_number)) {
    return ERROR_INVALID_NAME;
  }
  struct stat st;
  if (fstat(disk, &st) != 0) return Win32FromErrno(Errno(errno));
  // A node that is a device must be this disk; a plain file stands in for
  // one only under test roots.
  if (S_ISBLK(st.st_mode) ? (major(st.st_rdev) != major_number || minor(st.st_rdev) != minor_number)
                          : !(S_ISREG(st.st_mode) && UnderTestRoots())) {
    return ERROR_INVALID_HANDLE;
  }
  // sysfs gives the size in 512-byte units whatever the sector size.
  if (!ReadAttribute(folder + "/size", &size) ||
      !ReadAttribute(folder + "/queue/logical_block_size", &sector)) {
    return ERROR_NOT_SUPPORTED;
  }
  char* end = nullptr;
  const unsigned long long units = std::strtoull(size.c_str(), &end, 10);
  if (size.empty() || *end != '\0') return ERROR_NOT_SUPPORTED;
  const unsigned long bytes = std::strtoul(sector.c_str(), &end, 10);
  // `bytes & (bytes - 1)` is zero for a power of two: 4096 passes, while 520 leaves 512 and is
  // refused. The lower bound also keeps zero out of the division below.
  if (sector.empty() || *end != '\0' || bytes < 512 || bytes > 65536 || (bytes & (bytes - 1))) {
    return ERROR_NOT_SUPPORTED;
  }
  // Keeps the product below from overflowing; a text too large for strtoull yields the largest
  // value and is refused here too. For example, 2097152 units with 4096-byte sectors give 262144
  // sectors.
  if (units > UINT64_MAX / 512) return ERROR_NOT_SUPPORTED;
  *sectors = units * 512 / bytes;
  *bytes_per_sector = static_cast<uint32_t>(bytes);
  return ERROR_SUCCESS;
}

}  // namespace zb::os
