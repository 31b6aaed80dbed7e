#include "platform/hxutils/fx_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "platform/hxutils/fx_file_internal.h"
#include "platform/hxutils/fx_string.h"
#include "platform/os/error.h"
#include "platform/os/utf.h"

namespace hx {

struct FindState {
  DIR* dir = nullptr;
  std::string pattern;  // fnmatch form
};

void FindTraits::Free(FindState* state) {
  if (state == nullptr) return;
  if (state->dir != nullptr) closedir(state->dir);
  delete state;
}

namespace file_internal {

std::string ToFnmatchPattern(const std::string& pattern) {
  if (pattern.empty() || pattern == "*.*") return "*";
  std::string out;
  for (const char c : pattern) {
    if (c == '[')
      out += "[[]";
    else
      out += c;
  }
  return out;
}

bool MatchName(const std::string& fnmatch_pattern, const char* name, bool ignore_case) {
  return fnmatch(fnmatch_pattern.c_str(), name, FNM_NOESCAPE | (ignore_case ? FNM_CASEFOLD : 0)) ==
         0;
}

uint32_t AttributesOf(const struct stat& status, const char* name) {
  uint32_t attributes = 0;
  if (S_ISLNK(status.st_mode))
    attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  else if (S_ISDIR(status.st_mode))
    attributes |= FILE_ATTRIBUTE_DIRECTORY;
  if (!S_ISLNK(status.st_mode) && (status.st_mode & 0222) == 0)
    attributes |= FILE_ATTRIBUTE_READONLY;
  if (name != nullptr && name[0] == '.') attributes |= FILE_ATTRIBUTE_HIDDEN;
  return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

HxFileTime FileTimeOf(int64_t seconds, int64_t nanoseconds) {
  return CTimeStamp::FromFileTime(kUnixEpochAsFileTime + seconds * kTicksPerSecond +
                                  nanoseconds / 100)
      .AsFileTimeRecord();
}

CHxError ErrnoError(const char* function, int line, int err, const std::string& path) {
  return FXErrorUtil::ErrorErrno(FXCodeLocation(__FILE__, function, line), zb::os::Errno(err),
                                 (std::string(function) + " failed for").c_str(), path);
}

void SplitFolder(const std::string& path, std::string* folder, std::string* name) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    *folder = ".";
    *name = path;
  } else {
    *folder = slash == 0 ? "/" : path.substr(0, slash);
    *name = path.substr(slash + 1);
  }
}

}  // namespace file_internal
}  // namespace hx

namespace FXFile {
namespace {

using hx::file_internal::ErrnoError;

#define HX_ERRNO_ERROR(function, err, path) ErrnoError((function), __LINE__, (err), (path))

CHxError Win32Error(const char* function, int line, uint32_t code, const std::string& path) {
  return FXErrorUtil::ErrorWin32(FXCodeLocation(__FILE__, function, line), code,
                                 "%s failed for [%s]", function, path.c_str());
}

// Fills `data` for the entry `name` of the open folder `dir_fd`; false when
// the entry went away meanwhile.
bool FillFindData(int dir_fd, const char* name, CFileData& data) {
  struct statx sx {};
  if (statx(dir_fd, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
    return false;
  struct stat st {};
  st.st_mode = sx.stx_mode;
  CFileData out;
  out.dwFileAttributes = hx::file_internal::AttributesOf(st, name);
  out.ftLastWriteTime = hx::file_internal::FileTimeOf(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  out.ftLastAccessTime = hx::file_internal::FileTimeOf(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec);
  out.ftCreationTime =
      (sx.stx_mask & STATX_BTIME) != 0
          ? hx::file_internal::FileTimeOf(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec)
          : out.ftLastWriteTime;
  const uint64_t size = S_ISREG(sx.stx_mode) ? sx.stx_size : 0;
  out.nFileSizeHigh = static_cast<uint32_t>(size >> 32);
  out.nFileSizeLow = static_cast<uint32_t>(size & 0xFFFFFFFFu);
  const std::wstring wide = zb::os::Utf8ToWide(name);
  const size_t n = std::min(wide.size(), std::size(out.cFileName) - 1);
  std::wmemcpy(out.cFileName, wide.data(), n);
  out.cFileName[n] = L'\0';
  data = out;
  return true;
}

// The next entry of the listing that matches; false at the end.
bool NextMatch(hx::FindState* state, CFileData& data) {
  for (;;) {
    const dirent* entry = readdir(state->dir);
    if (entry == nullptr) return false;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    if (!hx::file_internal::MatchName(state->pattern, entry->d_name, false)) continue;
    if (FillFindData(dirfd(state->dir), entry->d_name, data)) return true;
  }
}

int OpenFlagsFor(uint32_t access, uint32_t disposition, bool* valid) {
  *valid = true;
  int flags = O_CLOEXEC;
  const bool read = (access & GENERIC_READ) != 0;
  const bool write = (access & GENERIC_WRITE) != 0;
  if (read && write)
    flags |= O_RDWR;
  else if (write)
    flags |= O_WRONLY;
  else if (read)
    flags |= O_RDONLY;
  else
    flags |= O_PATH;
  switch (disposition) {
    case CREATE_NEW:
      flags |= O_CREAT | O_EXCL;
      break;
    case CREATE_ALWAYS:
      flags |= O_CREAT | O_TRUNC;
      break;
    case OPEN_EXISTING:
      break;
    case OPEN_ALWAYS:
      flags |= O_CREAT;
      break;
    case TRUNCATE_EXISTING:
      flags |= O_TRUNC;
      break;
    default:
      *valid = false;
  }
  if ((flags & (O_CREAT | O_TRUNC)) != 0 && !write && !read) flags = (flags & ~O_PATH) | O_RDONLY;
  // A privileged writer must not be led elsewhere by a planted link.
  if (write || (flags & O_CREAT) != 0) flags |= O_NOFOLLOW;
  return flags;
}

CHxError CopyFile(const std::string& from, const std::string& to, bool replace) {
  auto_handle in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in.valid()) return HX_ERRNO_ERROR("FXFile::ZBMoveFileEx", errno, from);
  struct stat st {};
  if (fstat(in.get(), &st) != 0) return HX_ERRNO_ERROR("FXFile::ZBMoveFileEx", errno, from);
  if (!S_ISREG(st.st_mode))
    return Win32Error("FXFile::ZBMoveFileEx", __LINE__, ERROR_ACCESS_DENIED, from);
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (replace ? O_TRUNC : O_EXCL);
  auto_handle out(::open(to.c_str(), flags, st.st_mode & 0777));
  if (!out.valid()) {
    const int err = errno;
    return err == EEXIST ? Win32Error("FXFile::ZBMoveFileEx", __LINE__, ERROR_ALREADY_EXISTS, to)
                         : HX_ERRNO_ERROR("FXFile::ZBMoveFileEx", err, to);
  }
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return HX_ERRNO_ERROR("FXFile::ZBMoveFileEx", errno, from);
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        const int err = errno;
        ::unlink(to.c_str());
        return HX_ERRNO_ERROR("FXFile::ZBMoveFileEx", err, to);
      }
      done += w;
    }
  }
  if (::fsync(out.get()) != 0 || ::close(out.release()) != 0) {
    const int err = errno;
    ::unlink(to.c_str());
    return HX_ERRNO_ERROR("FXFile::ZBMoveFileEx", err, to);
  }
  if (::unlink(from.c_str()) != 0) return HX_ERRNO_ERROR("FXFile::ZBMoveFileEx", errno, from);
  return CHxError::Success();
}

// Removes the entry `name` of `parent_fd` that lstat reported as `status`.
CHxError RemoveEntry(int parent_fd, const std::string& name, const std::string& path,
                     const struct stat& status, uint32_t options);

CHxError RemoveContent(int dir_fd, const std::string& path, uint32_t options) {
  const int dup_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return HX_ERRNO_ERROR("FXFile::RemoveFolder", errno, path);
  DIR* dir = fdopendir(dup_fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(dup_fd);
    return HX_ERRNO_ERROR("FXFile::RemoveFolder", err, path);
  }
  CHxError first;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) {
      if (errno != 0 && !first.IsError())
        first = HX_ERRNO_ERROR("FXFile::RemoveFolder", errno, path);
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    const std::string name = entry->d_name;
    const std::string child = path + "/" + name;
    struct stat st {};
    CHxError error;
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      error = errno == ENOENT ? CHxError() : HX_ERRNO_ERROR("FXFile::RemoveFolder", errno, child);
    else
      error = RemoveEntry(dir_fd, name, child, st, options);
    if (error.IsError()) {
      if (!first.IsError()) first = error;
      if ((options & kRemoveFolderContinueOnError) == 0) break;
    }
  }
  closedir(dir);
  return first;
}

CHxError RemoveEntry(int parent_fd, const std::string& name, const std::string& path,
                     const struct stat& status, uint32_t options) {
  if (S_ISDIR(status.st_mode)) {
    auto_handle dir(
        ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return HX_ERRNO_ERROR("FXFile::RemoveFolder", errno, path);
    CHxError error = RemoveContent(dir.get(), path, options);
    if (error.IsError()) return error;
    dir.reset();
    if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0)
      return HX_ERRNO_ERROR("FXFile::RemoveFolder", errno, path);
    return CHxError::Success();
  }
  // A read-only entry stays unless asked for, as it would on Windows.
  if (!S_ISLNK(status.st_mode) && (status.st_mode & 0222) == 0 &&
      (options & kRemoveFolderReadOnlyToo) == 0)
    return Win32Error("FXFile::RemoveFolder", __LINE__, ERROR_ACCESS_DENIED, path);
  if (::unlinkat(parent_fd, name.c_str(), 0) != 0 && errno != ENOENT)
    return HX_ERRNO_ERROR("FXFile::RemoveFolder", errno, path);
  return CHxError::Success();
}

}  // namespace

CHxError ZBCreateFile(auto_handle& handle, const std::string& path, uint32_t access,
                      uint32_t /*share_mode*/, const void* /*security_attributes*/,
                      uint32_t disposition, uint32_t flags_and_attributes) {
  bool valid = false;
  const int flags = OpenFlagsFor(access, disposition, &valid);
  if (!valid || path.empty())
    return Win32Error("FXFile::ZBCreateFile", __LINE__, ERROR_INVALID_PARAMETER, path);
  const mode_t mode = (flags_and_attributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0644;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    if (err == EEXIST) return Win32Error("FXFile::ZBCreateFile", __LINE__, ERROR_FILE_EXISTS, path);
    if (err == ENOENT || err == ENOTDIR) {
      // As on Windows: a missing folder on the way is "path not found".
      std::string folder;
      std::string name;
      hx::file_internal::SplitFolder(path, &folder, &name);
      struct stat parent {};
      if (::stat(folder.c_str(), &parent) != 0 || !S_ISDIR(parent.st_mode))
        return Win32Error("FXFile::ZBCreateFile", __LINE__, ERROR_PATH_NOT_FOUND, path);
    }
    return HX_ERRNO_ERROR("FXFile::ZBCreateFile", err, path);
  }
  auto_handle opened(fd);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) &&
      (flags_and_attributes & FILE_FLAG_BACKUP_SEMANTICS) == 0)
    return Win32Error("FXFile::ZBCreateFile", __LINE__, ERROR_ACCESS_DENIED, path);
  handle = std::move(opened);
  return CHxError::Success();
}

CHxError ZBReadFile(const auto_handle& handle, void* buffer, uint32_t size, uint32_t* bytes_read,
                    void* /*overlapped*/) {
  if (!handle.valid() || (buffer == nullptr && size != 0))
    return Win32Error("FXFile::ZBReadFile", __LINE__,
                      handle.valid() ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE, "");
  ssize_t n;
  do {
    n = ::read(handle.get(), buffer, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return HX_ERRNO_ERROR("FXFile::ZBReadFile", errno, "");
  if (bytes_read != nullptr) *bytes_read = static_cast<uint32_t>(n);
  return CHxError::Success();
}

CHxError ZBWriteFile(const auto_handle& handle, const void* data, uint32_t size,
                     uint32_t* bytes_written, void* /*overlapped*/) {
  if (!handle.valid() || (data == nullptr && size != 0))
    return Win32Error("FXFile::ZBWriteFile", __LINE__,
                      handle.valid() ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE, "");
  const auto* bytes = static_cast<const char*>(data);
  uint32_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(handle.get(), bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      if (bytes_written != nullptr) *bytes_written = done;
      return HX_ERRNO_ERROR("FXFile::ZBWriteFile", err, "");
    }
    done += static_cast<uint32_t>(n);
  }
  if (bytes_written != nullptr) *bytes_written = done;
  return CHxError::Success();
}

CHxError ZBSetFilePointer(const auto_handle& handle, int64_t distance, int64_t* new_position,
                          uint32_t method) {
  if (!handle.valid())
    return Win32Error("FXFile::ZBSetFilePointer", __LINE__, ERROR_INVALID_HANDLE, "");
  int whence;
  switch (method) {
    case FILE_BEGIN:
      whence = SEEK_SET;
      break;
    case FILE_CURRENT:
      whence = SEEK_CUR;
      break;
    case FILE_END:
      whence = SEEK_END;
      break;
    default:
      return Win32Error("FXFile::ZBSetFilePointer", __LINE__, ERROR_INVALID_PARAMETER, "");
  }
  const off_t position = ::lseek(handle.get(), static_cast<off_t>(distance), whence);
  if (position < 0) {
    const int err = errno;
    if (err == EINVAL)
      return Win32Error("FXFile::ZBSetFilePointer", __LINE__, ERROR_INVALID_PARAMETER, "");
    return HX_ERRNO_ERROR("FXFile::ZBSetFilePointer", err, "");
  }
  if (new_position != nullptr) *new_position = static_cast<int64_t>(position);
  return CHxError::Success();
}

CHxError ZBTruncateFile(const auto_handle& handle, uint64_t size) {
  if (!handle.valid())
    return Win32Error("FXFile::ZBTruncateFile", __LINE__, ERROR_INVALID_HANDLE, "");
  if (size > static_cast<uint64_t>(INT64_MAX))
    return Win32Error("FXFile::ZBTruncateFile", __LINE__, ERROR_INVALID_PARAMETER, "");
  int rc;
  do {
    rc = ::ftruncate(handle.get(), static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return HX_ERRNO_ERROR("FXFile::ZBTruncateFile", errno, "");
  return CHxError::Success();
}

CHxError ZBMoveFileEx(const std::string& from, const std::string& to, uint32_t flags) {
  if (from.empty() || to.empty())
    return Win32Error("FXFile::ZBMoveFileEx", __LINE__, ERROR_INVALID_PARAMETER, from);
  const bool replace = (flags & MOVEFILE_REPLACE_EXISTING) != 0;
  int rc = replace ? ::rename(from.c_str(), to.c_str())
                   : ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  int err = rc == 0 ? 0 : errno;
  if (rc != 0 && !replace && err == EINVAL) {
    // The file system cannot rename without replacing: a hard link refuses
    // an existing target just as well.
    rc = ::link(from.c_str(), to.c_str());
    err = rc == 0 ? 0 : errno;
    if (rc == 0 && ::unlink(from.c_str()) != 0) {
      err = errno;
      ::unlink(to.c_str());
      rc = -1;
    }
  }
  if (rc == 0) return CHxError::Success();
  if (err == EEXIST) return Win32Error("FXFile::ZBMoveFileEx", __LINE__, ERROR_ALREADY_EXISTS, to);
  if (err == EXDEV && (flags & MOVEFILE_COPY_ALLOWED) != 0) return CopyFile(from, to, replace);
  return HX_ERRNO_ERROR("FXFile::ZBMoveFileEx", err, from);
}

CHxError ZBFindFirstFile(auto_find_handle& handle, const std::string& pattern, CFileData& data) {
  std::string folder;
  std::string name;
  hx::file_internal::SplitFolder(pattern, &folder, &name);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR)
      return Win32Error("FXFile::ZBFindFirstFile", __LINE__, ERROR_PATH_NOT_FOUND, pattern);
    return HX_ERRNO_ERROR("FXFile::ZBFindFirstFile", err, pattern);
  }
  auto_find_handle found(new hx::FindState{dir, hx::file_internal::ToFnmatchPattern(name)});
  if (!NextMatch(found.get(), data))
    return Win32Error("FXFile::ZBFindFirstFile", __LINE__, ERROR_FILE_NOT_FOUND, pattern);
  handle = std::move(found);
  return CHxError::Success();
}

CHxError ZBFindNextFile(auto_find_handle& handle, CFileData& data) {
  if (!handle.valid())
    return Win32Error("FXFile::ZBFindNextFile", __LINE__, ERROR_INVALID_HANDLE, "");
  if (!NextMatch(handle.get(), data))
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION("FXFile::ZBFindNextFile"), ERROR_NO_MORE_FILES);
  return CHxError::Success();
}

CHxError ZBGetFileAttributes(const std::string& path, uint32_t& attributes) {
  struct stat link_status {};
  if (::lstat(path.c_str(), &link_status) != 0) {
    attributes = INVALID_FILE_ATTRIBUTES;
    return HX_ERRNO_ERROR("FXFile::ZBGetFileAttributes", errno, path);
  }
  std::string name;
  std::string folder;
  hx::file_internal::SplitFolder(path, &folder, &name);
  if (!S_ISLNK(link_status.st_mode)) {
    attributes = hx::file_internal::AttributesOf(link_status, name.c_str());
    return CHxError::Success();
  }
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0) {
    // A dangling link is still there: report the link alone.
    attributes = FILE_ATTRIBUTE_REPARSE_POINT;
    return CHxError::Success();
  }
  uint32_t followed = hx::file_internal::AttributesOf(target, name.c_str());
  if (followed == FILE_ATTRIBUTE_NORMAL) followed = 0;
  attributes = followed | FILE_ATTRIBUTE_REPARSE_POINT;
  return CHxError::Success();
}

CHxError RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return CHxError::Success();
  const int err = errno;
  if (err == EISDIR) return Win32Error("FXFile::RemoveFile", __LINE__, ERROR_ACCESS_DENIED, path);
  return HX_ERRNO_ERROR("FXFile::RemoveFile", err, path);
}

CHxError DeleteMatchingFiles(const std::string& pattern, uint32_t /*flags*/) {
  std::string folder;
  std::string name;
  hx::file_internal::SplitFolder(pattern, &folder, &name);
  auto_find_handle find;
  CFileData data;
  CHxError error = ZBFindFirstFile(find, pattern, data);
  if (FXErrorUtil::IsWin32(error, ERROR_FILE_NOT_FOUND)) return CHxError::Success();
  if (error.IsError()) return error.Push(FX_CODE_LOCATION("FXFile::DeleteMatchingFiles"));
  CHxError first;
  do {
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    const std::string path = folder + "/" + zb::os::WideToUtf8(data.cFileName);
    CHxError removed = RemoveFile(path);
    if (removed.IsError() && !first.IsError() &&
        !FXErrorUtil::IsWin32(removed, ERROR_FILE_NOT_FOUND))
      first = removed.Push(FX_CODE_LOCATION("FXFile::DeleteMatchingFiles"));
  } while (!ZBFindNextFile(find, data).IsError());
  return first;
}

CHxError CreateFoldersIteratively(const std::string& path, const void* /*security_attributes*/) {
  if (path.empty())
    return Win32Error("FXFile::CreateFoldersIteratively", __LINE__, ERROR_INVALID_PARAMETER, path);
  size_t pos = 0;
  for (;;) {
    const size_t slash = path.find('/', pos);
    const std::string prefix = path.substr(0, slash);
    pos = slash == std::string::npos ? path.size() : slash + 1;
    if (!prefix.empty() && prefix != "." && prefix != "..") {
      if (::mkdir(prefix.c_str(), 0755) != 0) {
        const int err = errno;
        struct stat st {};
        if (err != EEXIST) return HX_ERRNO_ERROR("FXFile::CreateFoldersIteratively", err, prefix);
        if (::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
          return Win32Error("FXFile::CreateFoldersIteratively", __LINE__, ERROR_ALREADY_EXISTS,
                            prefix);
      }
    }
    if (slash == std::string::npos || pos >= path.size()) break;
  }
  return CHxError::Success();
}

CHxError RemoveFolder(const std::string& path, uint32_t options) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  std::string folder;
  std::string name;
  hx::file_internal::SplitFolder(trimmed, &folder, &name);
  if (name.empty() || name == "." || name == "..")
    return Win32Error("FXFile::RemoveFolder", __LINE__, ERROR_INVALID_PARAMETER, path);
  auto_handle parent(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!parent.valid() || ::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    if ((err == ENOENT || err == ENOTDIR) && (options & kRemoveFolderIgnoreMissing) != 0)
      return CHxError::Success();
    return HX_ERRNO_ERROR("FXFile::RemoveFolder", err, path);
  }
  if (!S_ISDIR(st.st_mode))
    return Win32Error("FXFile::RemoveFolder", __LINE__, ERROR_DIRECTORY, path);
  if ((options & kRemoveFolderRecursive) != 0)
    return RemoveEntry(parent.get(), name, trimmed, st, options);
  if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0) {
    const int err = errno;
    if (err == ENOTEMPTY || err == EEXIST)
      return Win32Error("FXFile::RemoveFolder", __LINE__, ERROR_DIR_NOT_EMPTY, path);
    return HX_ERRNO_ERROR("FXFile::RemoveFolder", err, path);
  }
  return CHxError::Success();
}

}  // namespace FXFile
