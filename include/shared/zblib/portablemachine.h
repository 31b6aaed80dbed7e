// Portable browse: walking and reading the file system with UTF-8 paths.
//
// PortableMachine lists where a browse starts (the volumes: mount points; or
// the physical disks by kernel name, with their geometry), PortableDirectory
// lists a folder's children with size, modification time and kind and makes
// folders level by level, PortableFile reads a file, turning a UTF-16 text
// file into UTF-8 in text mode. Failures are a false result and the object's
// last error code (a Windows number, an errno value or -1, as each call
// says). Paths and names travel in 1024-byte buffers: a longer path is
// refused, never cut. An object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/hxutils/hx_error.h"
#include "platform/os/scoped_handle.h"

namespace zb_internal {
class DirectoryListing;
}
namespace zb::os {
struct Volume;
}

class PortableObject {
 public:
  // Path and name buffers hold this many bytes, terminator included.
  static constexpr size_t kPathBufferSize = 1024;

  PortableObject() = default;
  PortableObject(const PortableObject&) = default;
  PortableObject& operator=(const PortableObject&) = default;
  virtual ~PortableObject();

  int GetLastErrorCode() const { return lastError_; }

 protected:
  int lastError_ = 0;
};

class PortableDirectory : public PortableObject {
 public:
  PortableDirectory();
  explicit PortableDirectory(const char* path);
  // A copy keeps the paths and starts with no listing.
  PortableDirectory(const PortableDirectory& other);
  PortableDirectory& operator=(const PortableDirectory& other);
  ~PortableDirectory() override;

  bool init(bool flag);
  // Starts a listing of `path`; false only when the path is null or too long
  // (206). A folder that cannot be opened shows at the first getNextChildInfo.
  bool initGettingChildInfos(const char* path, bool flag);
  // The next child, "." and ".." included: its name (into a 1024-byte
  // buffer), size, modification time (seconds since 1970, UTC) and whether it
  // is a folder, links followed; a child whose status cannot be read comes as
  // "." with size 0 and its error as the last error. False at the end
  // (`*endReached` true, last error 0), on a failure (last error: -1 when the
  // folder could not be opened, else the system's number).
  bool getNextChildInfo(char* name, int64_t* size, int64_t* modified, bool* isDirectory,
                        int* attributes, bool* endReached);
  bool closeGettingChildInfos();
  // Makes `path` with every missing level above it, as `user` (in `domain`,
  // with `password`) when one is given. A level already there as a folder
  // counts as made; a level that cannot be made (something else in its
  // place, a link, access denied) ends with false and its Windows number.
  // Each level is made and opened relative to the one before it, never
  // through a link, so a folder on the way that another account owns cannot
  // lead the caller elsewhere.
  bool create(const char* path, const wchar_t* user, const wchar_t* domain,
              const wchar_t* password);

 private:
  int openDir(const std::string& path);
  const std::string* readEntry();
  bool makeEveryLevel(const std::string& path);

  std::string path_;
  std::string searchPath_;
  bool listing_ = false;
  bool flag_ = false;
  std::unique_ptr<zb_internal::DirectoryListing> find_;  // open while a listing runs
};

class PortableFile : public PortableObject {
 public:
  PortableFile();
  // A copy keeps the path, mode and flags and starts closed.
  PortableFile(const PortableFile& other);
  PortableFile& operator=(const PortableFile& other);
  ~PortableFile() override;

  // Opens `path` (at most 1023 bytes; else ENAMETOOLONG) for reading. `mode`
  // is a read mode of at most 6 characters ("r", "rb", "rt"; a mode that
  // would write is refused with EINVAL). With "t", a file that starts with
  // the UTF-16LE mark FF FE is read as UTF-8 text (the mark left out).
  // Failure: false with the errno value; on an open file -1.
  bool Initialize(const char* path, const char* mode);
  // Up to `size` bytes into `buffer`, `*read` the count; 0 at the end, which
  // then sets the end-reached flag. -1 when not open.
  bool Read(void* buffer, unsigned size, unsigned* read);
  bool Close();
  // The size in bytes; a UTF-16 text file's in UTF-16 units without the mark.
  // -1 (last error the Windows number) when it cannot be read.
  int64_t getFileSize();
  bool isDirectory(bool* isDirectory);
  bool isEOFReached(bool* endReached);
  int GetAttributes() { return 0; }

  // Writing, renaming and the other changes are not offered: these take
  // their arguments and do nothing.
  bool Write(void* data, int size);
  bool SpecialWrite(void* data, int size);
  bool CopyFrom(PortableFile& other);
  bool Initialize(wchar_t* path);
  bool InitializePhase2(wchar_t* path);
  bool Rename(char* name);
  bool Rename(wchar_t* name);
  bool SetAttributes(int attributes);
  bool SetCompression(unsigned short compression);
  bool SetCreationTime(int time);
  bool SetLastWriteTime(int time);
  bool Delete();
  bool isInitialized();
  bool isOnRemoteDrive();

 private:
  bool fill(unsigned wanted);
  void releaseStream();

  uint64_t position_ = 0;
  std::string pending_;  // UTF-8 text converted and not yet handed out
  std::string carry_;    // UTF-16 bytes read and not yet converted
  std::string path_;
  zb::os::ScopedFd file_;
  std::string mode_;
  bool open_ = false;
  bool endReached_ = false;
  bool textMode_ = false;
  bool unicode_ = false;
  bool sourceDone_ = false;  // the stream itself has no more bytes
};

class PortableMachine {
 public:
  enum BROWSE_DEVICE_TYPE { BROWSE_VOLUMES = 0, BROWSE_PHYSICAL_DISKS = 1, BROWSE_NONE = -1 };

  PortableMachine();
  explicit PortableMachine(char* machineName);  // the name is not used
  PortableMachine(const PortableMachine& other);
  PortableMachine& operator=(const PortableMachine& other);
  virtual ~PortableMachine();

  // Starts listing volumes or physical disks. False, with an error line,
  // when the mount table or the disks cannot be read.
  bool initGettingRootInfos(BROWSE_DEVICE_TYPE type);
  // The next root: its name (a mount point or a disk's kernel name, into a
  // 1024-byte buffer) and kind. `size` and `attributes` are left as they are.
  // At the end `*endReached` is true and the result true. Without a started
  // listing there is nothing to list: end reached at once.
  bool getNextRootInfo(char* name, int64_t* size, int* attributes, bool* removable, bool* cdrom,
                       bool* removable2, bool* ownVirtualDisk, bool* fixed, bool* remote,
                       bool* endReached);
  bool closeGettingRootInfos();
  // The size of disk `driveName` (a name from the physical listing) in
  // sectors, given twice, and the sector size. The disk is opened read-only;
  // a name that is no disk is refused before anything is opened.
  CHxError GetPhysicalDriveInfo(const std::string& driveName, uint64_t& sectors,
                                uint64_t& sectorsAgain, uint32_t& bytesPerSector);

 private:
  CHxError ListPhysicalDrives();
  CHxError GetNextDisk(char* name, bool* removable, bool* cdrom, bool* removable2,
                       bool* ownVirtualDisk, bool* fixed, bool* remote, bool* endReached);
  bool IsZbPseudoDevice(const zb::os::Volume& volume);

  std::unique_ptr<std::vector<zb::os::Volume>> volumes_;  // the listed volumes
  size_t cursor_ = 0;
  BROWSE_DEVICE_TYPE type_ = BROWSE_NONE;
  std::vector<std::string> physicalDrives_;
  int nextDisk_ = 0;
};
