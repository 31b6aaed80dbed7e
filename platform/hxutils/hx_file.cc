// FXPath, FXFolder, CHxPath, CHxFile and CHxDirectory.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/hxutils/fx_file.h"
#include "platform/hxutils/fx_file_internal.h"
#include "platform/os/error.h"

using hx::file_internal::ErrnoError;

namespace {

template <typename String, typename View>
CHxError AppendComponent(String& path, View component, typename String::value_type slash) {
  while (!component.empty() && component.front() == slash) component.remove_prefix(1);
  if (component.empty())
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION("FXPath::Append"), ERROR_INVALID_PARAMETER,
                                   "Empty path component");
  if (!path.empty() && path.back() != slash) path += slash;
  path.append(component.data(), component.size());
  return CHxError::Success();
}

}  // namespace

namespace FXPath {

CHxError Append(std::string& path, std::string_view component, uint32_t /*flags*/) {
  return AppendComponent(path, component, '/');
}

CHxError Append(std::wstring& path, std::wstring_view component, uint32_t /*flags*/) {
  return AppendComponent(path, component, L'/');
}

bool DoesPathExist(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

CHxError MakeNativePath(const std::wstring& path, std::wstring& native) {
  native = path;
  return CHxError::Success();
}

}  // namespace FXPath

namespace FXFolder {

bool DoesFolderExist(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace FXFolder

namespace CHxPath {

CHxString Append(const std::string& folder, const std::string& name) {
  std::string path = folder;
  (void)FXPath::Append(path, name);
  return CHxString(std::move(path));
}

CHxError Exists(const std::string& path, bool& exists) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    exists = true;
    return CHxError::Success();
  }
  const int err = errno;
  if (err == ENOENT || err == ENOTDIR) {
    exists = false;
    return CHxError::Success();
  }
  return ErrnoError("CHxPath::Exists", __LINE__, err, path);
}

}  // namespace CHxPath

CHxError CHxFile::Open(const std::string& path, int32_t flags, int32_t mode) {
  (void)Close();
  constexpr int32_t kKnown =
      kWriteOnly | kReadWrite | kAppend | kCreate | kTruncate | kExclusive | kText | kBinary;
  if ((flags & ~kKnown) != 0 || (flags & 3) == 3 || path.empty())
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION("CHxFile::Open"), ERROR_INVALID_PARAMETER,
                                   "Invalid open flags 0x%x for [%s]", static_cast<unsigned>(flags),
                                   path.c_str());
  int open_flags = O_CLOEXEC;
  if ((flags & kReadWrite) != 0)
    open_flags |= O_RDWR;
  else if ((flags & kWriteOnly) != 0)
    open_flags |= O_WRONLY;
  else
    open_flags |= O_RDONLY;
  if ((flags & kAppend) != 0) open_flags |= O_APPEND;
  if ((flags & kCreate) != 0) open_flags |= O_CREAT;
  if ((flags & kTruncate) != 0) open_flags |= O_TRUNC;
  if ((flags & kExclusive) != 0) open_flags |= O_EXCL;
  // A privileged writer must not be led elsewhere by a planted link.
  if ((flags & (kWriteOnly | kReadWrite | kCreate)) != 0) open_flags |= O_NOFOLLOW;
  const mode_t file_mode = (mode & kModeWrite) != 0 ? 0644 : 0444;
  int fd;
  do {
    fd = ::open(path.c_str(), open_flags, file_mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return ErrnoError("CHxFile::Open", __LINE__, errno, path);
  fd_.reset(fd);
  return CHxError::Success();
}

CHxError CHxFile::Read(void* buffer, uint32_t size, uint32_t* bytes_read) {
  CHxError error = FXFile::ZBReadFile(fd_, buffer, size, bytes_read);
  if (error.IsError()) error.Push(FX_CODE_LOCATION("CHxFile::Read"));
  return error;
}

CHxError CHxFile::Write(const void* data, uint32_t size, uint32_t* bytes_written) {
  CHxError error = FXFile::ZBWriteFile(fd_, data, size, bytes_written);
  if (error.IsError()) error.Push(FX_CODE_LOCATION("CHxFile::Write"));
  return error;
}

CHxError CHxFile::Close() {
  if (!fd_.valid()) return CHxError::Success();
  // close() reports a failed delayed write; the descriptor is gone either way.
  if (::close(fd_.release()) != 0) return ErrnoError("CHxFile::Close", __LINE__, errno, "");
  return CHxError::Success();
}

CHxError CHxFile::Stat(const std::string& path, HxFileStat* status) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    CHxError error = ErrnoError("CHxFile::Stat", __LINE__, err, path);
    errno = err;
    return error;
  }
  if (status != nullptr) {
    HxFileStat out;
    out.size = static_cast<uint64_t>(st.st_size);
    out.mode = static_cast<uint32_t>(st.st_mode);
    std::string folder;
    std::string name;
    hx::file_internal::SplitFolder(path, &folder, &name);
    out.attributes = hx::file_internal::AttributesOf(st, name.c_str());
    out.is_directory = S_ISDIR(st.st_mode);
    out.access_time = static_cast<int64_t>(st.st_atim.tv_sec);
    out.modify_time = static_cast<int64_t>(st.st_mtim.tv_sec);
    out.change_time = static_cast<int64_t>(st.st_ctim.tv_sec);
    *status = out;
  }
  return CHxError::Success();
}

struct CHxDirectory::State {
  DIR* dir = nullptr;
  std::string pattern;  // fnmatch form
  bool ignore_case = false;
};

CHxError CHxDirectory::Open(const std::string& folder, const std::string& pattern,
                            bool ignore_case) {
  Close();
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR)
      return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION("CHxDirectory::Open"), ERROR_PATH_NOT_FOUND,
                                     "Folder [%s] not found", folder.c_str());
    return ErrnoError("CHxDirectory::Open", __LINE__, err, folder);
  }
  state_ = new State{dir, hx::file_internal::ToFnmatchPattern(pattern), ignore_case};
  return CHxError::Success();
}

CHxError CHxDirectory::GetEntry(CHxDirectoryEntry& entry, bool& done) {
  if (state_ == nullptr)
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION("CHxDirectory::GetEntry"),
                                   ERROR_INVALID_HANDLE);
  for (;;) {
    errno = 0;
    const dirent* found = ::readdir(state_->dir);
    if (found == nullptr) {
      if (errno != 0) return ErrnoError("CHxDirectory::GetEntry", __LINE__, errno, "");
      done = true;
      return CHxError::Success();
    }
    if (std::strcmp(found->d_name, ".") == 0 || std::strcmp(found->d_name, "..") == 0) continue;
    if (!hx::file_internal::MatchName(state_->pattern, found->d_name, state_->ignore_case))
      continue;
    struct stat st {};
    if (::fstatat(dirfd(state_->dir), found->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entry.name = found->d_name;
    entry.attributes = hx::file_internal::AttributesOf(st, found->d_name);
    done = false;
    return CHxError::Success();
  }
}

void CHxDirectory::Close() {
  if (state_ == nullptr) return;
  ::closedir(state_->dir);
  delete state_;
  state_ = nullptr;
}
