// FXPath, FXFolder, CHxPath, CHxFile and CHxDirectory.
#include <cerrno>
#include <cstring>

#include "platform/hxutils/fx_file.h"
#include "platform/hxutils/fx_file_internal.h"
#include "platform/os/error.h"
#include "platform/os/file.h"

using hx::file_internal::ErrnoError;

namespace {

// Joins with exactly one slash for narrow and wide strings alike: "a/" and "/b" give "a/b". An
// empty path gets no slash, so "" and "/b" give the relative "b". A component that is empty or
// only slashes is refused before the path is touched.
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
  // An empty path is answered here, without a system call.
  return !path.empty() && zb::os::PathExists(path.c_str());
}

CHxError MakeNativePath(const std::wstring& path, std::wstring& native) {
  native = path;
  return CHxError::Success();
}

}  // namespace FXPath

namespace FXFolder {

bool DoesFolderExist(const std::string& path) {
  zb::os::FileStatus st;
  return !path.empty() && zb::os::StatFile(path.c_str(), &st) == 0 && st.IsDirectory();
}

}  // namespace FXFolder

namespace CHxPath {

// A name that is empty or only slashes adds nothing, and the folder comes back unchanged.
CHxString Append(const std::string& folder, const std::string& name) {
  std::string path = folder;
  (void)FXPath::Append(path, name);
  return CHxString(std::move(path));
}

CHxError Exists(const std::string& path, bool& exists) {
  zb::os::FileStatus st;
  const int err = zb::os::StatFile(path.c_str(), &st, false);
  if (err == 0) {
    exists = true;
    return CHxError::Success();
  }
  // ENOTDIR means that a part of the path before the last is not a folder, as in "file.txt/x", so
  // nothing can exist there. Other failures, such as a denied search, do not settle the question;
  // they are returned as errors and leave exists unset.
  if (err == ENOENT || err == ENOTDIR) {
    exists = false;
    return CHxError::Success();
  }
  return ErrnoError("CHxPath::Exists", __LINE__, err, path);
}

}  // namespace CHxPath

// Whatever was open is closed first, so a failed open leaves the object closed rather than on its
// earlier file.
CHxError CHxFile::Open(const std::string& path, int32_t flags, int32_t mode) {
  (void)Close();
  constexpr int32_t kKnown =
      kWriteOnly | kReadWrite | kAppend | kCreate | kTruncate | kExclusive | kText | kBinary;
  // Refuses unknown bits, the two lowest bits set together, and an empty path, before anything
  // reaches the system. kText and kBinary are accepted but set no option below.
  if ((flags & ~kKnown) != 0 || (flags & 3) == 3 || path.empty())
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION("CHxFile::Open"), ERROR_INVALID_PARAMETER,
                                   "Invalid open flags 0x%x for [%s]", static_cast<unsigned>(flags),
                                   path.c_str());
  zb::os::OpenOptions options;
  // With neither access flag set, the access stays at the default of OpenOptions.
  if ((flags & kReadWrite) != 0)
    options.access = zb::os::FileAccess::kReadWrite;
  else if ((flags & kWriteOnly) != 0)
    options.access = zb::os::FileAccess::kWrite;
  options.append = (flags & kAppend) != 0;
  options.create = (flags & kCreate) != 0;
  options.truncate = (flags & kTruncate) != 0;
  options.exclusive = (flags & kExclusive) != 0;
  // Only the kModeWrite bit of mode counts: with it the owner may write (0644), without it nobody
  // may (0444).
  options.mode = (mode & kModeWrite) != 0 ? 0644 : 0444;
  options.files_and_folders_only = true;  // a FIFO at the name never holds the open
  int fd = -1;
  if (const int err = zb::os::OpenDescriptor(path.c_str(), options, &fd); err != 0)
    return ErrnoError("CHxFile::Open", __LINE__, err, zb::os::PathWithRefusal(path));
  fd_.reset(fd);
  return CHxError::Success();
}

CHxError CHxFile::Read(void* buffer, uint32_t size, uint32_t* bytes_read) {
  CHxError error = FXFile::ZBReadFile(fd_, buffer, size, bytes_read);
  // Adds this level to the chain; the code stays that of the failed read.
  if (error.IsError()) error.Push(FX_CODE_LOCATION("CHxFile::Read"));
  return error;
}

CHxError CHxFile::Write(const void* data, uint32_t size, uint32_t* bytes_written) {
  CHxError error = FXFile::ZBWriteFile(fd_, data, size, bytes_written);
  if (error.IsError()) error.Push(FX_CODE_LOCATION("CHxFile::Write"));
  return error;
}

CHxError CHxFile::Close() {
  // Closing a closed file succeeds, which lets Open call this unconditionally. release() gives up
  // ownership before the system call, so a second Close cannot hit a descriptor number that has
  // been reused since.
  if (!fd_.valid()) return CHxError::Success();
  // close() reports a failed delayed write; the descriptor is gone either way.
  if (const int err = zb::os::CloseDescriptor(fd_.release()); err != 0)
    return ErrnoError("CHxFile::Close", __LINE__, err, "");
  return CHxError::Success();
}

CHxError CHxFile::Stat(const std::string& path, HxFileStat* status) {
  zb::os::FileStatus st;
  if (const int err = zb::os::StatFile(path.c_str(), &st); err != 0) {
    CHxError error = ErrnoError("CHxFile::Stat", __LINE__, err, path);
    // Set last, because building the error may itself change errno, and a caller may read it after
    // this returns.
    errno = err;
    return error;
  }
  // A null status makes the call a plain check that the path can be queried.
  if (status != nullptr) {
    HxFileStat out;
    out.size = st.size;
    out.mode = st.mode;
    std::string folder;
    std::string name;
    // The attributes depend on the entry's own name as well as its status, so the last part of the
    // path is split off first.
    hx::file_internal::SplitFolder(path, &folder, &name);
    out.attributes = hx::file_internal::AttributesOf(st, name.c_str());
    out.is_directory = st.IsDirectory();
    out.access_time = st.access_time.seconds;
    out.modify_time = st.modify_time.seconds;
    out.change_time = st.change_time.seconds;
    *status = out;
  }
  return CHxError::Success();
}

// Everything one open listing needs. CHxDirectory owns it through state_, which is null while no
// folder is open.
struct CHxDirectory::State {
  zb::os::DirectoryReader reader;
  std::string pattern;  // fnmatch form
  bool ignore_case = false;
};

CHxError CHxDirectory::Open(const std::string& folder, const std::string& pattern,
                            bool ignore_case) {
  Close();
  // The reader stays local until the folder is open, so an early return leaves state_ null and
  // nothing to free.
  zb::os::DirectoryReader reader;
  if (const int err = reader.OpenFolder(folder.c_str()); err != 0) {
    if (err == ENOENT || err == ENOTDIR)
      return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION("CHxDirectory::Open"), ERROR_PATH_NOT_FOUND,
                                     "Folder [%s] not found", folder.c_str());
    return ErrnoError("CHxDirectory::Open", __LINE__, err, folder);
  }
  state_ = new State{std::move(reader), hx::file_internal::ToFnmatchPattern(pattern), ignore_case};
  return CHxError::Success();
}

// Each call yields the next matching entry with done false. At the end done becomes true and entry
// keeps its old content, so test done before using it. After an error neither has been set.
CHxError CHxDirectory::GetEntry(CHxDirectoryEntry& entry, bool& done) {
  if (state_ == nullptr)
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION("CHxDirectory::GetEntry"),
                                   ERROR_INVALID_HANDLE);
  std::string name;
  for (;;) {
    int err = 0;
    // NextName returns false both at the end and on failure; err tells them apart.
    if (!state_->reader.NextName(&name, &err)) {
      if (err != 0) return ErrnoError("CHxDirectory::GetEntry", __LINE__, err, "");
      done = true;
      return CHxError::Success();
    }
    // The name is matched first, so the status is read only for names that fit the pattern.
    if (!hx::file_internal::MatchName(state_->pattern, name.c_str(), state_->ignore_case)) continue;
    zb::os::FileStatus st;
    // An entry can vanish between the listing and this query; it is skipped, so one lost file does
    // not end the whole listing.
    if (state_->reader.Status(name.c_str(), &st) != 0) continue;
    entry.attributes = hx::file_internal::AttributesOf(st, name.c_str());
    entry.name = name.c_str();
    done = false;
    return CHxError::Success();
  }
}

void CHxDirectory::Close() {
  if (state_ == nullptr) return;
  delete state_;
  // Null marks the listing as closed, so a repeated Close does nothing and GetEntry reports an
  // invalid handle.
  state_ = nullptr;
}
