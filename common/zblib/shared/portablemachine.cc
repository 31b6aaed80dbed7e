// PortableMachine: the volumes and physical disks a browse starts from.
#include "shared/zblib/portablemachine.h"

#include <cstdarg>
#include <cstring>

#include "platform/hxutils/fx_string.h"
#include "platform/hxutils/hx_logwriter.h"
#include "platform/os/block_devices.h"
#include "platform/os/winerror.h"
#include "shared/zblib/zbmodule.h"

namespace {

// Leaves one byte of the caller's buffer for the terminating NUL, so a name of exactly kMaxName
// bytes still fits.
constexpr size_t kMaxName = PortableObject::kPathBufferSize - 1;

// The attribute counts arguments from 1: the format is the third and its values start at the
// fourth, so the compiler can check each call.
__attribute__((format(printf, 3, 4))) void LogError(const char* function, uint32_t line,
                                                    const char* format, ...) {
  // The pointer is loaded once, so the writer tested for null is the same one that is used below.
  auto writer = g_ptrLogWriter.load();
  if (writer == nullptr) return;
  va_list args;
  va_start(args, format);
  writer->LogV(-1, function, line, 0, nullptr, format, args);
  va_end(args);
}

void ClearFlags(bool* removable, bool* cdrom, bool* removable2, bool* own, bool* fixed,
                bool* remote) {
  *removable = *cdrom = *removable2 = *own = *fixed = *remote = false;
}

}  // namespace

PortableMachine::PortableMachine() = default;

// The argument is ignored; the object starts out like a default-constructed one.
PortableMachine::PortableMachine(char*) {}

// The volume list is cloned rather than shared, so both objects can go on listing independently.
// The cursors are indexes, not pointers, and therefore stay valid in the copy.
PortableMachine::PortableMachine(const PortableMachine& other)
    : volumes_(other.volumes_ != nullptr
                   ? std::make_unique<std::vector<zb::os::Volume>>(*other.volumes_)
                   : nullptr),
      cursor_(other.cursor_),
      type_(other.type_),
      physicalDrives_(other.physicalDrives_),
      nextDisk_(other.nextDisk_) {}

// Everything that may throw happens while the local copy is built; the members are replaced only
// afterwards, so a failed copy leaves this object as it was.
PortableMachine& PortableMachine::operator=(const PortableMachine& other) {
  if (this == &other) return *this;
  PortableMachine copy(other);
  volumes_ = std::move(copy.volumes_);
  cursor_ = copy.cursor_;
  type_ = copy.type_;
  physicalDrives_ = std::move(copy.physicalDrives_);
  nextDisk_ = copy.nextDisk_;
  return *this;
}

PortableMachine::~PortableMachine() = default;

// Takes a full snapshot of the volumes or disks, which getNextRootInfo then hands out one at a
// time. The type is stored first because it selects the list that later calls walk.
bool PortableMachine::initGettingRootInfos(BROWSE_DEVICE_TYPE type) {
  static const char kFunction[] = "PortableMachine::initGettingRootInfos";
  type_ = type;
  if (type == BROWSE_VOLUMES) {
    auto volumes = std::make_unique<std::vector<zb::os::Volume>>();
    if (!zb::os::ListVolumes(volumes.get())) {
      LogError(kFunction, __LINE__, "Failed to read the mount table");
      return false;
    }
    // Installed only after a successful read, with the cursor reset alongside so that it never
    // indexes into a different list.
    volumes_ = std::move(volumes);
    cursor_ = 0;
  } else if (type == BROWSE_PHYSICAL_DISKS) {
    if (CHxError error = ListPhysicalDrives(); error.IsError()) {
      LogError(kFunction, __LINE__, "Failed to get physical drive ifo on the system, error=%s",
               error.AsString().c_str());
      return false;
    }
  }
  return true;
}

// Returns true at the end of the list as well, so a caller's loop must stop on endReached, not on
// the result. The two unnamed parameters are never written. The name buffer must hold
// kPathBufferSize bytes.
bool PortableMachine::getNextRootInfo(char* name, int64_t*, int*, bool* removable, bool* cdrom,
                                      bool* removable2, bool* ownVirtualDisk, bool* fixed,
                                      bool* remote, bool* endReached) {
  if (name == nullptr || removable == nullptr || cdrom == nullptr || removable2 == nullptr ||
      ownVirtualDisk == nullptr || fixed == nullptr || remote == nullptr || endReached == nullptr) {
    return false;
  }
  if (type_ == BROWSE_PHYSICAL_DISKS) {
    if (CHxError error = GetNextDisk(name, removable, cdrom, removable2, ownVirtualDisk, fixed,
                                     remote, endReached);
        error.IsError()) {
      LogError("PortableMachine::getNextRootInfo", __LINE__,
               "Failed get next disk details, error=%s", error.AsString().c_str());
      return false;
    }
    return true;
  }
  if (type_ == BROWSE_NONE) {
    *endReached = true;  // nothing was asked for: nothing to list
    return true;
  }
  if (type_ != BROWSE_VOLUMES) return true;
  *endReached = false;
  // A mount point too long for the caller's buffer is passed over, never cut.
  while (volumes_ != nullptr && cursor_ < volumes_->size() &&
         (*volumes_)[cursor_].point.size() > kMaxName) {
    ++cursor_;
  }
  if (volumes_ == nullptr || cursor_ >= volumes_->size()) {
    *endReached = true;
    return true;
  }
  const zb::os::Volume& volume = (*volumes_)[cursor_];
  // A volume whose kind matches none of the four tests below is reported with every flag false.
  ClearFlags(removable, cdrom, removable2, ownVirtualDisk, fixed, remote);
  *removable = *removable2 = volume.kind == zb::os::VolumeKind::kRemovable;
  *cdrom = volume.kind == zb::os::VolumeKind::kCdRom;
  *fixed = volume.kind == zb::os::VolumeKind::kFixed;
  *remote = volume.kind == zb::os::VolumeKind::kRemote;
  // The extra byte copies the NUL; the loop above has already skipped any mount point that would
  // not fit with it.
  std::memcpy(name, volume.point.c_str(), volume.point.size() + 1);
  // The disk identity is looked up for fixed volumes only; the other kinds keep the false set by
  // ClearFlags.
  if (*fixed) *ownVirtualDisk = IsZbPseudoDevice(volume);
  ++cursor_;
  return true;
}

// Keeps type_, so asking for another volume or disk afterwards reports the end at once. Calling it
// twice is harmless.
bool PortableMachine::closeGettingRootInfos() {
  volumes_.reset();
  cursor_ = 0;
  physicalDrives_.clear();
  nextDisk_ = 0;
  return true;
}

CHxError PortableMachine::ListPhysicalDrives() {
  // Each listing starts afresh, so a second one never repeats the disks.
  physicalDrives_.clear();
  nextDisk_ = 0;
  std::vector<std::string> disks;
  if (!zb::os::ListDisks(&disks)) {
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION("PortableMachine::ListPhysicalDrives"),
                                   ERROR_PATH_NOT_FOUND, "Failed to list the disks");
  }
  // Names too long for the caller's buffer are dropped here, which is what lets GetNextDisk copy
  // without checking the length.
  for (std::string& disk : disks) {
    if (disk.size() <= kMaxName) physicalDrives_.push_back(std::move(disk));
  }
  return CHxError::Success();
}

// Disks carry no kind, so all six flags come back false. With two disks listed, calls at nextDisk_
// 0 and 1 return names; the third finds 2 >= 2, sets endReached and leaves the name untouched.
CHxError PortableMachine::GetNextDisk(char* name, bool* removable, bool* cdrom, bool* removable2,
                                      bool* ownVirtualDisk, bool* fixed, bool* remote,
                                      bool* endReached) {
  ClearFlags(removable, cdrom, removable2, ownVirtualDisk, fixed, remote);
  *endReached = false;
  if (nextDisk_ < 0 || static_cast<size_t>(nextDisk_) >= physicalDrives_.size()) {
    *endReached = true;
    return CHxError::Success();
  }
  const std::string& disk = physicalDrives_[static_cast<size_t>(nextDisk_++)];
  std::memcpy(name, disk.c_str(), disk.size() + 1);
  return CHxError::Success();
}

// A volume whose disk identity cannot be read counts as not ours. Vendor and product must both
// match, ignoring case and any blanks or tabs around them.
bool PortableMachine::IsZbPseudoDevice(const zb::os::Volume& volume) {
  std::string vendor, product;
  if (!zb::os::VolumeDiskIdentity(volume, &vendor, &product)) return false;
  return compareNoCase(FXString::Trim(vendor, " \t"), "ZBRK") == 0 &&
         compareNoCase(FXString::Trim(product, " \t"), "VirtualDisk") == 0;
}

// The outputs are assigned only once both the open and the geometry query have succeeded, so on an
// error the caller's variables keep their old values. Both sector outputs receive the same count.
CHxError PortableMachine::GetPhysicalDriveInfo(const std::string& driveName, uint64_t& sectors,
                                               uint64_t& sectorsAgain, uint32_t& bytesPerSector) {
  static const char kFunction[] = "PortableMachine::GetPhysicalDriveInfo";
  zb::os::ScopedFd disk;
  if (const uint32_t rc = zb::os::OpenDisk(driveName, &disk); rc != ERROR_SUCCESS) {
    CHxError error = FXErrorUtil::ErrorWin32(FX_CODE_LOCATION(kFunction), rc,
                                             "Failed to open the disk [%s]", driveName.c_str());
    error.Push(FX_CODE_LOCATION(kFunction));
    return error;
  }
  uint64_t count = 0;
  uint32_t bytes = 0;
  if (const uint32_t rc = zb::os::DiskGeometry(driveName, disk.get(), &count, &bytes);
      rc != ERROR_SUCCESS) {
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION(kFunction), rc,
                                   "IOCTL_DISK_GET_DRIVE_GEOMETRY Failed ");
  }
  sectors = count;
  sectorsAgain = count;
  bytesPerSector = bytes;
  return CHxError::Success();
}
