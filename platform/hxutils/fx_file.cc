#include "platform/hxutils/fx_file.h"

#include <fnmatch.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "platform/hxutils/fx_file_internal.h"
#include "platform/hxutils/fx_string.h"
#include "platform/os/error.h"
#include "platform/os/file.h"
#include "platform/os/utf.h"

namespace hx {

struct FindState {
  zb::os::DirectoryReader reader;
  std::string pattern;  // fnmatch form
};

void FindTraits::Free(FindState* state) { delete state; }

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

uint32_t AttributesOf(const zb::os::FileStatus& status, const char* name) {
  uint32_t attributes = 0;
  if (status.IsLink())
    attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  else if (status.IsDirectory())
    attributes |= FILE_ATTRIBUTE_DIRECTORY;
  if (!status.IsLink() && (status.mode & 0222) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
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

// Fills `data` for the entry `name` of the open listing; false when the
// entry went away meanwhile.
bool FillFindData(const zb::os::DirectoryReader& reader, const std::string& name, CFileData& data) {
  zb::os::FileStatus st;
  if (reader.Status(name.c_str(), &st) != 0) return false;
  CFileData out;
  out.dwFileAttributes = hx::file_internal::AttributesOf(st, name.c_str());
  out.ftLastWriteTime =
      hx::file_internal::FileTimeOf(st.modify_time.seconds, st.modify_time.nanoseconds);
  out.ftLastAccessTime =
      hx::file_internal::FileTimeOf(st.access_time.seconds, st.access_time.nanoseconds);
  out.ftCreationTime =
      hx::file_internal::FileTimeOf(st.birth_time.seconds, st.birth_time.nanoseconds);
  const uint64_t size = st.IsRegular() ? st.size : 0;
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
  std::string name;
  int err = 0;
  while (state->reader.NextName(&name, &err)) {
    if (!hx::file_internal::MatchName(state->pattern, name.c_str(), false)) continue;
    if (FillFindData(state->reader, name, data)) return true;
  }
  return false;
}

zb::os::OpenOptions OpenOptionsFor(uint32_t access, uint32_t disposition, bool* valid) {
  *valid = true;
  zb::os::OpenOptions options;
  const bool read = (access & GENERIC_READ) != 0;
  const bool write = (access & GENERIC_WRITE) != 0;
  if (read && write)
    options.access = zb::os::FileAccess::kReadWrite;
  else if (write)
    options.access = zb::os::FileAccess::kWrite;
  else if (read)
    options.access = zb::os::FileAccess::kRead;
  else
    options.access = zb::os::FileAccess::kPathOnly;
  switch (disposition) {
    case CREATE_NEW:
      options.create = options.exclusive = true;
      break;
    case CREATE_ALWAYS:
      options.create = options.truncate = true;
      break;
    case OPEN_EXISTING:
      break;
    case OPEN_ALWAYS:
      options.create = true;
      break;
    case TRUNCATE_EXISTING:
      options.truncate = true;
      break;
    default:
      *valid = false;
  }
  // Creating or emptying needs a descriptor that is more than a name.
  if ((options.create || options.truncate) && !write && !read)
    options.access = zb::os::FileAccess::kRead;
  return options;
}

// What a failed move names: the target when the walk of its path was
// refused, else the source, with the refusal's reason when there is one.
std::string MoveNamed(const std::string& from, const std::string& to) {
  std::string named = zb::os::PathWithRefusal(to);
  return named != to ? named : zb::os::PathWithRefusal(from);
}

// Copies `from` to `to` and removes `from`: a move between disks.
CHxError CopyFile(const std::string& from, const std::string& to, bool replace) {
  zb::os::CopyOptions options;
  options.fail_if_exists = !replace;
  options.regular_only = true;
  options.durable = true;
  const uint32_t rc = zb::os::CopyFileOver(from.c_str(), to.c_str(), options);
  if (rc == ERROR_FILE_EXISTS)
    return Win32Error("FXFile::ZBMoveFileEx", __LINE__, ERROR_ALREADY_EXISTS, to);
  if (rc != ERROR_SUCCESS)
    return Win32Error("FXFile::ZBMoveFileEx", __LINE__, rc, MoveNamed(from, to));
  if (const int err = zb::os::RtUnlink(from.c_str()); err != 0)
    return HX_ERRNO_ERROR("FXFile::ZBMoveFileEx", err, from);
  return CHxError::Success();
}

// Removes the file or link `name` of the open folder `folder`, found to be
// `status` (a link is removed, never followed).
CHxError RemoveLeaf(const zb::os::DirectoryReader& folder, const std::string& name,
                    const std::string& path, const zb::os::FileStatus& status, uint32_t options) {
  // A read-only entry stays unless asked for, as it would on Windows.
  if (!status.IsLink() && (status.mode & 0222) == 0 && (options & kRemoveFolderReadOnlyToo) == 0)
    return Win32Error("FXFile::RemoveFolder", __LINE__, ERROR_ACCESS_DENIED, path);
  if (const int err = folder.Remove(name.c_str(), false); err != 0 && err != ENOENT)
    return HX_ERRNO_ERROR("FXFile::RemoveFolder", err, path);
  return CHxError::Success();
}

// A folder of a removal, from its top down to the one open now: its name in
// the folder above, its identity, the names in it that had to stay, and,
// for the top kHeldListings levels, its listing while a level below is
// walked.
struct RemovalLevel {
  std::string name;
  uint64_t device = 0;
  uint64_t inode = 0;
  std::set<std::string> kept;
  zb::os::DirectoryReader listing;
};
// Levels this close to the top keep their listing open and go on where they
// were, as a wide folder wants (listing it again after every sub-folder
// would cost as much as the folder each time); deeper levels, which only
// someone nesting without end makes, are listed again on the way back.
constexpr size_t kHeldListings = 64;

// The path of `name` in the deepest of `levels` (of the folder itself when
// `name` is empty), for error texts.
std::string PathBelow(const std::string& top, const std::vector<RemovalLevel>& levels,
                      const std::string& name) {
  std::string path = top;
  for (size_t i = 1; i < levels.size(); ++i) path.append("/").append(levels[i].name);
  if (!name.empty()) path.append("/").append(name);
  return path;
}

// Opens the sub-folder `name` of `parent` (a link there is refused) into
// `*into`, and records it in `*level`. 0 or errno.
int EnterFolder(const zb::os::DirectoryReader& parent, const std::string& name,
                zb::os::DirectoryReader* into, RemovalLevel* level) {
  zb::os::DirectoryReader opened;
  zb::os::FileStatus status;
  int err = opened.OpenChild(parent, name.c_str());
  if (err == 0) err = opened.Status(".", &status);
  if (err != 0) return err;
  level->name = name;
  level->device = status.device;
  level->inode = status.inode;
  *into = std::move(opened);
  return 0;
}

// Removes the folder `name` of the open folder `parent` with all it holds.
// Whoever owns a tree may nest it without end, so the walk is a loop that
// holds open at most the top kHeldListings levels and the one it is in, and
// only names and identities of the others: any depth is removed whole. Below
// the held levels it climbs back through "..", which must be the very folder
// it came down from: a level moved elsewhere meanwhile ends the walk instead
// of leading it into a folder it was never given.
CHxError RemoveTree(const zb::os::DirectoryReader& parent, const std::string& name,
                    const std::string& path, uint32_t options) {
  const bool go_on = (options & kRemoveFolderContinueOnError) != 0;
  std::vector<RemovalLevel> levels(1);
  zb::os::DirectoryReader here;
  if (const int err = EnterFolder(parent, name, &here, &levels.back()); err != 0)
    return HX_ERRNO_ERROR("FXFile::RemoveFolder", err, path);
  CHxError first;
  // Keeps the first failure; true when the walk ends with it.
  const auto stops = [&](const CHxError& error) {
    if (!first.IsError()) first = error;
    return !go_on;
  };
  for (;;) {
    std::string entry;
    int err = 0;
    if (here.NextName(&entry, &err)) {
      if (levels.back().kept.count(entry) != 0) continue;
      zb::os::FileStatus status;
      CHxError error;
      if (const int e = here.Status(entry.c_str(), &status); e != 0) {
        if (e == ENOENT) continue;
        error = HX_ERRNO_ERROR("FXFile::RemoveFolder", e, PathBelow(path, levels, entry));
      } else if (status.IsDirectory()) {
        RemovalLevel below;
        zb::os::DirectoryReader opened;
        const int e = EnterFolder(here, entry, &opened, &below);
        if (e == 0) {
          if (levels.size() <= kHeldListings) levels.back().listing = std::move(here);
          here = std::move(opened);
          levels.push_back(std::move(below));
          continue;
        }
        error = HX_ERRNO_ERROR("FXFile::RemoveFolder", e, PathBelow(path, levels, entry));
      } else {
        error = RemoveLeaf(here, entry, PathBelow(path, levels, entry), status, options);
      }
      if (!error.IsError()) continue;
      if (stops(error)) return first;
      levels.back().kept.insert(entry);
      continue;
    }
    // The open folder is listed to its end: it goes when nothing stayed.
    bool whole = levels.back().kept.empty();
    if (err != 0) {
      whole = false;
      if (stops(HX_ERRNO_ERROR("FXFile::RemoveFolder", err, PathBelow(path, levels, ""))))
        return first;
    }
    if (levels.size() == 1) {
      if (!whole) return first;
      break;
    }
    RemovalLevel& above = levels[levels.size() - 2];
    zb::os::DirectoryReader up = std::move(above.listing);
    int e = 0;
    if (!up.is_open()) {
      zb::os::FileStatus status;
      e = up.OpenChild(here, "..");
      if (e == 0) e = up.Status(".", &status);
      if (e == 0 && (status.device != above.device || status.inode != above.inode)) e = ENOENT;
    }
    if (e != 0) {
      if (!first.IsError())
        first = HX_ERRNO_ERROR("FXFile::RemoveFolder", e, PathBelow(path, levels, ""));
      return first;
    }
    here = std::move(up);
    const std::string done = std::move(levels.back().name);
    levels.pop_back();
    if (whole) {
      e = here.Remove(done.c_str(), true);
      if (e == 0) continue;
      if (stops(HX_ERRNO_ERROR("FXFile::RemoveFolder", e, PathBelow(path, levels, done))))
        return first;
    }
    levels.back().kept.insert(done);
  }
  (void)here.Close();
  if (const int err = parent.Remove(name.c_str(), true); err != 0)
    return HX_ERRNO_ERROR("FXFile::RemoveFolder", err, path);
  return CHxError::Success();
}

}  // namespace

CHxError ZBCreateFile(auto_handle& handle, const std::string& path, uint32_t access,
                      uint32_t /*share_mode*/, const void* /*security_attributes*/,
                      uint32_t disposition, uint32_t flags_and_attributes) {
  bool valid = false;
  zb::os::OpenOptions options = OpenOptionsFor(access, disposition, &valid);
  if (!valid || path.empty())
    return Win32Error("FXFile::ZBCreateFile", __LINE__, ERROR_INVALID_PARAMETER, path);
  options.mode = (flags_and_attributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0644;
  options.files_and_folders_only = true;  // a FIFO at the name never holds the open
  int fd = -1;
  if (const int err = zb::os::OpenDescriptor(path.c_str(), options, &fd); err != 0) {
    const std::string named = zb::os::PathWithRefusal(path);  // before any later walk
    if (err == EEXIST) return Win32Error("FXFile::ZBCreateFile", __LINE__, ERROR_FILE_EXISTS, path);
    if (err == ENOENT || err == ENOTDIR) {
      // As on Windows: a missing folder on the way is "path not found".
      std::string folder;
      std::string name;
      hx::file_internal::SplitFolder(path, &folder, &name);
      if (zb::os::StatPath(folder.c_str()) != zb::os::PathKind::kDirectory)
        return Win32Error("FXFile::ZBCreateFile", __LINE__, ERROR_PATH_NOT_FOUND, path);
    }
    return HX_ERRNO_ERROR("FXFile::ZBCreateFile", err, named);
  }
  auto_handle opened(fd);
  zb::os::FileStatus st;
  if (zb::os::StatOpenFile(fd, &st) == 0 && st.IsDirectory() &&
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
  uint32_t done = 0;
  if (const uint32_t rc = zb::os::ReadFile(handle.get(), buffer, size, &done); rc != ERROR_SUCCESS)
    return Win32Error("FXFile::ZBReadFile", __LINE__, rc, "");
  if (bytes_read != nullptr) *bytes_read = done;
  return CHxError::Success();
}

CHxError ZBWriteFile(const auto_handle& handle, const void* data, uint32_t size,
                     uint32_t* bytes_written, void* /*overlapped*/) {
  if (!handle.valid() || (data == nullptr && size != 0))
    return Win32Error("FXFile::ZBWriteFile", __LINE__,
                      handle.valid() ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE, "");
  zb::os::IoSlice piece{const_cast<void*>(data), size};
  const int err = size == 0 ? 0 : zb::os::WriteAll(handle.get(), &piece, 1);
  if (bytes_written != nullptr) *bytes_written = size - static_cast<uint32_t>(err ? piece.size : 0);
  if (err != 0) return HX_ERRNO_ERROR("FXFile::ZBWriteFile", err, "");
  return CHxError::Success();
}

CHxError ZBSetFilePointer(const auto_handle& handle, int64_t distance, int64_t* new_position,
                          uint32_t method) {
  if (!handle.valid())
    return Win32Error("FXFile::ZBSetFilePointer", __LINE__, ERROR_INVALID_HANDLE, "");
  if (method != FILE_BEGIN && method != FILE_CURRENT && method != FILE_END)
    return Win32Error("FXFile::ZBSetFilePointer", __LINE__, ERROR_INVALID_PARAMETER, "");
  // FILE_BEGIN, FILE_CURRENT and FILE_END are 0, 1 and 2, as SeekFile counts.
  int64_t position = 0;
  const uint32_t rc = zb::os::SeekFile(handle.get(), distance, static_cast<int>(method), &position);
  if (rc != ERROR_SUCCESS) return Win32Error("FXFile::ZBSetFilePointer", __LINE__, rc, "");
  if (new_position != nullptr) *new_position = position;
  return CHxError::Success();
}

CHxError ZBTruncateFile(const auto_handle& handle, uint64_t size) {
  if (!handle.valid())
    return Win32Error("FXFile::ZBTruncateFile", __LINE__, ERROR_INVALID_HANDLE, "");
  if (size > static_cast<uint64_t>(INT64_MAX))
    return Win32Error("FXFile::ZBTruncateFile", __LINE__, ERROR_INVALID_PARAMETER, "");
  const uint32_t rc = zb::os::TruncateFile(handle.get(), static_cast<int64_t>(size));
  if (rc != ERROR_SUCCESS) return Win32Error("FXFile::ZBTruncateFile", __LINE__, rc, "");
  return CHxError::Success();
}

CHxError ZBMoveFileEx(const std::string& from, const std::string& to, uint32_t flags) {
  if (from.empty() || to.empty())
    return Win32Error("FXFile::ZBMoveFileEx", __LINE__, ERROR_INVALID_PARAMETER, from);
  const bool replace = (flags & MOVEFILE_REPLACE_EXISTING) != 0;
  const int err = replace ? zb::os::RtReplace(from.c_str(), to.c_str())
                          : zb::os::RenameNoReplace(from.c_str(), to.c_str());
  if (err == 0) return CHxError::Success();
  if (err == EEXIST) return Win32Error("FXFile::ZBMoveFileEx", __LINE__, ERROR_ALREADY_EXISTS, to);
  if (err == EXDEV && (flags & MOVEFILE_COPY_ALLOWED) != 0) return CopyFile(from, to, replace);
  return HX_ERRNO_ERROR("FXFile::ZBMoveFileEx", err, MoveNamed(from, to));
}

CHxError ZBFindFirstFile(auto_find_handle& handle, const std::string& pattern, CFileData& data) {
  std::string folder;
  std::string name;
  hx::file_internal::SplitFolder(pattern, &folder, &name);
  auto_find_handle found(new hx::FindState{{}, hx::file_internal::ToFnmatchPattern(name)});
  if (const int err = found.get()->reader.OpenFolder(folder.c_str()); err != 0) {
    if (err == ENOENT || err == ENOTDIR)
      return Win32Error("FXFile::ZBFindFirstFile", __LINE__, ERROR_PATH_NOT_FOUND, pattern);
    return HX_ERRNO_ERROR("FXFile::ZBFindFirstFile", err, pattern);
  }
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
  zb::os::FileStatus link_status;
  if (const int err = zb::os::StatFile(path.c_str(), &link_status, false); err != 0) {
    attributes = INVALID_FILE_ATTRIBUTES;
    return HX_ERRNO_ERROR("FXFile::ZBGetFileAttributes", err, path);
  }
  std::string name;
  std::string folder;
  hx::file_internal::SplitFolder(path, &folder, &name);
  if (!link_status.IsLink()) {
    attributes = hx::file_internal::AttributesOf(link_status, name.c_str());
    return CHxError::Success();
  }
  zb::os::FileStatus target;
  if (zb::os::StatFile(path.c_str(), &target) != 0) {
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
  const int err = zb::os::RtUnlink(path.c_str());
  if (err == 0) return CHxError::Success();
  if (err == EISDIR) return Win32Error("FXFile::RemoveFile", __LINE__, ERROR_ACCESS_DENIED, path);
  return HX_ERRNO_ERROR("FXFile::RemoveFile", err, zb::os::PathWithRefusal(path));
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
  std::string failed;
  // Made level by level through descriptors; a link on the way is followed
  // only where nobody but root or this account could have put it.
  zb::os::MakeFoldersOptions made;
  made.no_follow = made.follow_trusted_links = true;
  const int err = zb::os::MakeFolders(path, made, &failed);
  if (err == EEXIST)
    return Win32Error("FXFile::CreateFoldersIteratively", __LINE__, ERROR_ALREADY_EXISTS, failed);
  if (err != 0) {
    // A refused link: the path as given, the link and why.
    const std::string named = zb::os::PathWithRefusal(path);
    return HX_ERRNO_ERROR("FXFile::CreateFoldersIteratively", err, named != path ? named : failed);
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
  zb::os::DirectoryReader parent;
  zb::os::FileStatus st;
  // The folder holding it is opened once (never through a link another
  // account placed) and the tree is removed through it.
  zb::os::ScopedFd holding;
  std::string leaf;
  int err = zb::os::OpenFolderOf(trimmed, &holding, &leaf);
  if (err == 0) err = parent.OpenOf(holding.get());
  if (err == 0) err = parent.Status(name.c_str(), &st);
  if (err != 0) {
    if ((err == ENOENT || err == ENOTDIR) && (options & kRemoveFolderIgnoreMissing) != 0)
      return CHxError::Success();
    return HX_ERRNO_ERROR("FXFile::RemoveFolder", err, path);
  }
  if (!st.IsDirectory()) return Win32Error("FXFile::RemoveFolder", __LINE__, ERROR_DIRECTORY, path);
  if ((options & kRemoveFolderRecursive) != 0) return RemoveTree(parent, name, trimmed, options);
  if (err = parent.Remove(name.c_str(), true); err != 0) {
    if (err == ENOTEMPTY || err == EEXIST)
      return Win32Error("FXFile::RemoveFolder", __LINE__, ERROR_DIR_NOT_EMPTY, path);
    return HX_ERRNO_ERROR("FXFile::RemoveFolder", err, path);
  }
  return CHxError::Success();
}

}  // namespace FXFile
