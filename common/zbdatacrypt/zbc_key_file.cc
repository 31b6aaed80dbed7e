// A file built whole beside its place and renamed into it.
#include "common/zbdatacrypt/zbc_key_file.h"

#include <cstdint>
#include <string>

#include "platform/os/file.h"
#include "platform/os/scoped_handle.h"
#include "platform/os/secure_memory.h"
#include "shared/zblib/zbexception.h"

namespace zbc_key_file {

namespace {

constexpr const char* kSourceFile = "zbc";

[[noreturn]] void Raise(const char* function, const std::string& message) {
  throw ZbException(function, message, kSourceFile, __LINE__, -1);
}

}  // namespace

void WritePrivate(const char* function, const char* path, const void* data, size_t size) {
  if (path == nullptr || path[0] == '\0') Raise(function, "Cannot write file: no path.");
  // A fresh name per write: two writers of one path never share a temporary.
  // The file's folder is opened once; the temporary is made, moved into
  // place and removed only through it.
  zb::os::ScopedFd folder;
  std::string leaf;
  int raw = -1;
  std::string temporary;
  int err = zb::os::OpenFolderOf(path, &folder, &leaf);
  if (err == 0) err = zb::os::CreateFileBesideAt(folder.get(), leaf, 0600, &raw, &temporary);
  zb::os::ScopedFd fd(raw);
  if (err != 0) {
    Raise(function, std::string("Cannot create a file beside \"") + path + "\": error " +
                        std::to_string(err) + ".");
  }
  zb::os::IoSlice slice{const_cast<void*>(data), size};
  if (size > 0) err = zb::os::WriteAll(fd.get(), &slice, 1);
  if (err == 0) err = zb::os::SyncData(fd.get());
  const int closed = zb::os::CloseDescriptor(fd.release());  // its result counts
  if (err == 0) err = closed;
  if (err == 0) err = zb::os::RenameAt(folder.get(), temporary.c_str(), leaf.c_str(), true);
  if (err != 0) {
    (void)zb::os::UnlinkAt(folder.get(), temporary.c_str());
    Raise(function,
          std::string("Cannot write \"") + path + "\": error " + std::to_string(err) + ".");
  }
}

void WritePrivate(const char* function, const char* path, const ZbcBucket& bytes) {
  WritePrivate(function, path, bytes.getData(), static_cast<size_t>(bytes.getSize()));
}

void WriteAll(const char* function, const char* message, FILE* file, const ZbcBucket& bytes) {
  if (file == nullptr) Raise(function, message);
  const size_t size = static_cast<size_t>(bytes.getSize());
  if (size > 0 && std::fwrite(bytes.getData(), 1, size, file) != size) Raise(function, message);
}

namespace {

// The first `most` bytes of the regular file at `path`; with `whole`, a file
// longer than that is refused (false) before a byte is read.
bool ReadRegular(const char* path, bool no_follow, int most, bool whole, ZbcBucket* bytes) {
  zb::os::OpenOptions options;
  options.links = no_follow ? zb::os::LinkPolicy::kNeverFollow : zb::os::LinkPolicy::kFollow;
  // A FIFO or a device put in the file's place never holds the open; what
  // was opened is then read only when it is a regular file.
  options.non_blocking = true;
  options.files_and_folders_only = true;
  int raw = -1;
  if (path == nullptr || most < 0 || zb::os::OpenDescriptor(path, options, &raw) != 0) return false;
  const zb::os::ScopedFd fd(raw);
  zb::os::FileStatus status;
  if (zb::os::StatOpenFile(fd.get(), &status) != 0 || !status.IsRegular()) return false;
  if (whole && status.size > static_cast<uint64_t>(most)) return false;
  // One buffer of the size the file had when opened, never more than asked
  // for: no file, however long or sparse, costs more memory than `most`.
  const int size = status.size < static_cast<uint64_t>(most) ? static_cast<int>(status.size) : most;
  ZbcBucket read(size);
  int got = 0;
  while (got < size) {
    uint32_t done = 0;
    if (zb::os::ReadFile(fd.get(), read.getData() + got, static_cast<uint32_t>(size - got),
                         &done) != 0) {
      return false;
    }
    if (done == 0) break;  // cut short since it was opened
    got += static_cast<int>(done);
  }
  read.resize(got);
  *bytes = read;
  return true;
}

}  // namespace

bool ReadWhole(const char* path, bool no_follow, ZbcBucket* bytes) {
  return ReadRegular(path, no_follow, INT32_MAX, true, bytes);
}

bool ReadHead(const char* path, bool no_follow, int most, ZbcBucket* bytes) {
  return ReadRegular(path, no_follow, most, false, bytes);
}

}  // namespace zbc_key_file
