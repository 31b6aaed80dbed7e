// Files and folders of the utility library: FXFile (Windows-style calls over
// POSIX), FXPath, FXFolder, CHxPath, CHxFile, CHxDirectory, and the owners
// auto_handle (a file descriptor) and auto_find_handle (a listing).
//
// Paths use "/" between names and compare case-sensitively. Every failure is
// a CHxError carrying the Windows number of the cause (2 file not found, 3
// path not found, 5 access denied, 80 file exists, 183 already exists, ...);
// error texts name the path and never carry file contents. Outputs are
// untouched on failure. Share modes and security attributes of the Windows
// form are accepted and not enforced (Linux has no mandatory sharing). Files
// opened for writing or created do not follow a symbolic link in their last
// name, and folder removal never follows links. Listings skip "." and "..".
// A symbolic link is listed with FILE_ATTRIBUTE_REPARSE_POINT and never with
// FILE_ATTRIBUTE_DIRECTORY, so a walk over listings cannot leave its tree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/hxutils/hx_error.h"
#include "platform/hxutils/hx_string.h"
#include "platform/hxutils/hx_time.h"
#include "platform/os/scoped_handle.h"

// Access, share, disposition, attribute, seek and move values of the Windows
// form, with their Windows numbers.
inline constexpr uint32_t GENERIC_READ = 0x80000000u;
inline constexpr uint32_t GENERIC_WRITE = 0x40000000u;
inline constexpr uint32_t FILE_SHARE_READ = 0x1;
inline constexpr uint32_t FILE_SHARE_WRITE = 0x2;
inline constexpr uint32_t FILE_SHARE_DELETE = 0x4;
inline constexpr uint32_t CREATE_NEW = 1;
inline constexpr uint32_t CREATE_ALWAYS = 2;
inline constexpr uint32_t OPEN_EXISTING = 3;
inline constexpr uint32_t OPEN_ALWAYS = 4;
inline constexpr uint32_t TRUNCATE_EXISTING = 5;
inline constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x1;
inline constexpr uint32_t FILE_ATTRIBUTE_HIDDEN = 0x2;
inline constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr uint32_t FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
inline constexpr uint32_t INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
inline constexpr uint32_t FILE_FLAG_BACKUP_SEMANTICS = 0x02000000u;
inline constexpr uint32_t FILE_BEGIN = 0;
inline constexpr uint32_t FILE_CURRENT = 1;
inline constexpr uint32_t FILE_END = 2;
inline constexpr uint32_t MOVEFILE_REPLACE_EXISTING = 0x1;
inline constexpr uint32_t MOVEFILE_COPY_ALLOWED = 0x2;

namespace hx {

// The owners are zb::os::ScopedGeneric (platform/os/scoped_handle.h):
//   auto_handle file;  FXFile::ZBCreateFile(file, ...);  // closed at scope end
template <typename Traits>
using ScopedHandle = zb::os::ScopedGeneric<Traits>;
using FdTraits = zb::os::FdTraits;

struct FindState;  // an open listing: folder, pattern, position
struct FindTraits {
  using Handle = FindState*;
  static constexpr FindState* InvalidValue() { return nullptr; }
  static void Free(FindState* state);
};

}  // namespace hx

using auto_handle = hx::ScopedHandle<hx::FdTraits>;
using auto_find_handle = hx::ScopedHandle<hx::FindTraits>;

namespace FXFile {

// The find record of a listing, shaped as the Windows wide record.
struct CFileData {
  uint32_t dwFileAttributes = 0;
  HxFileTime ftCreationTime;  // the birth time where the file system keeps one, else last write
  HxFileTime ftLastAccessTime;
  HxFileTime ftLastWriteTime;
  uint32_t nFileSizeHigh = 0;
  uint32_t nFileSizeLow = 0;
  wchar_t cFileName[260] = {};          // the name, zero-terminated
  wchar_t cAlternateFileName[14] = {};  // always empty here
};

// Opens or creates a file into `handle` (closing what it held). `access` is
// GENERIC_READ and/or GENERIC_WRITE (0 opens for queries only); `disposition`
// one of CREATE_NEW (ERROR_FILE_EXISTS when there), CREATE_ALWAYS,
// OPEN_EXISTING, OPEN_ALWAYS, TRUNCATE_EXISTING. A folder opens only with
// FILE_FLAG_BACKUP_SEMANTICS (else ERROR_ACCESS_DENIED); a FIFO or a device
// is refused (ERROR_ACCESS_DENIED) and never holds the call. New files get
// mode 0644 (0444 with FILE_ATTRIBUTE_READONLY) less the umask.
CHxError ZBCreateFile(auto_handle& handle, const std::string& path, uint32_t access,
                      uint32_t share_mode, const void* security_attributes, uint32_t disposition,
                      uint32_t flags_and_attributes);
// Reads up to `size` bytes; `bytes_read` gets the count (0 at the end).
CHxError ZBReadFile(const auto_handle& handle, void* buffer, uint32_t size, uint32_t* bytes_read,
                    void* overlapped = nullptr);
// Writes all `size` bytes; `bytes_written` gets the count.
CHxError ZBWriteFile(const auto_handle& handle, const void* data, uint32_t size,
                     uint32_t* bytes_written, void* overlapped = nullptr);
// Moves the file position by `distance` from FILE_BEGIN, FILE_CURRENT or
// FILE_END; `new_position` (may be null) gets the new position. A position
// before the start is ERROR_INVALID_PARAMETER.
CHxError ZBSetFilePointer(const auto_handle& handle, int64_t distance, int64_t* new_position,
                          uint32_t method);
// Sets the file's size; the position stays.
CHxError ZBTruncateFile(const auto_handle& handle, uint64_t size);
// Renames `from` to `to`. Without MOVEFILE_REPLACE_EXISTING an existing
// target is ERROR_ALREADY_EXISTS; with MOVEFILE_COPY_ALLOWED a move to
// another file system copies and then deletes the source.
CHxError ZBMoveFileEx(const std::string& from, const std::string& to, uint32_t flags);
// Starts a listing of `pattern`: a folder, "/", and a name pattern with "*"
// and "?" ("*.*" means every name). The first match goes into `data`.
// ERROR_PATH_NOT_FOUND when the folder is missing, ERROR_FILE_NOT_FOUND when
// nothing matches.
CHxError ZBFindFirstFile(auto_find_handle& handle, const std::string& pattern, CFileData& data);
// The next match; ERROR_NO_MORE_FILES at the end of the listing.
CHxError ZBFindNextFile(auto_find_handle& handle, CFileData& data);
// The attributes of a path (INVALID_FILE_ATTRIBUTES on failure). A symbolic
// link is followed; FILE_ATTRIBUTE_REPARSE_POINT tells that there was one.
CHxError ZBGetFileAttributes(const std::string& path, uint32_t& attributes);
// Deletes a file (a link itself, not its target). A folder is ERROR_ACCESS_DENIED.
CHxError RemoveFile(const std::string& path);
// Deletes every file matching `pattern` (as in ZBFindFirstFile; folders are
// left alone). Nothing matching is success. Goes on after a failure and
// returns the first one. `flags` is reserved (0).
CHxError DeleteMatchingFiles(const std::string& pattern, uint32_t flags = 0);
// Creates a folder with every missing parent (mode 0755 less the umask). An
// existing folder is success; an existing file in the way ERROR_ALREADY_EXISTS.
CHxError CreateFoldersIteratively(const std::string& path,
                                  const void* security_attributes = nullptr);

// Options of RemoveFolder. 0 removes an empty folder only.
inline constexpr uint32_t kRemoveFolderRecursive = 0x01;        // its content too
inline constexpr uint32_t kRemoveFolderIgnoreMissing = 0x10;    // a missing folder is success
inline constexpr uint32_t kRemoveFolderReadOnlyToo = 0x20;      // also read-only entries
inline constexpr uint32_t kRemoveFolderContinueOnError = 0x40;  // remove what can be removed
// Removes a folder. Links inside are removed, never followed; a link given
// as `path` is refused (ERROR_DIRECTORY). A folder with content and no
// kRemoveFolderRecursive is ERROR_DIR_NOT_EMPTY.
CHxError RemoveFolder(const std::string& path, uint32_t options);

}  // namespace FXFile

namespace FXPath {

// Appends `component` to `path` with one "/" between them (none added when
// `path` is empty or already ends in "/"; leading "/" of the component are
// dropped). An empty component is ERROR_INVALID_PARAMETER and leaves `path`.
// `flags` is reserved (0).
CHxError Append(std::string& path, std::string_view component, uint32_t flags = 0);
CHxError Append(std::wstring& path, std::wstring_view component, uint32_t flags = 0);
// Whether anything (a dangling link included) is at `path`.
bool DoesPathExist(const std::string& path);
// The native form of a path: the same text here.
CHxError MakeNativePath(const std::wstring& path, std::wstring& native);

}  // namespace FXPath

namespace FXFolder {
// Whether `path` is a folder (a link to a folder counts).
bool DoesFolderExist(const std::string& path);
}  // namespace FXFolder

// What CHxFile::Stat reports. Times are seconds since 1970-01-01 UTC.
struct HxFileStat {
  uint64_t size = 0;
  uint32_t mode = 0;        // POSIX mode bits
  uint32_t attributes = 0;  // as ZBGetFileAttributes
  bool is_directory = false;
  int64_t access_time = 0;
  int64_t modify_time = 0;
  int64_t change_time = 0;
};

namespace CHxPath {
// `folder` + "/" + `name` as FXPath::Append joins them.
CHxString Append(const std::string& folder, const std::string& name);
// Whether something is at `path`; an error only when that cannot be told
// (for example access denied on a parent folder).
CHxError Exists(const std::string& path, bool& exists);
}  // namespace CHxPath

// A file opened with the C run time's flag words of the Windows form.
class CHxFile {
 public:
  // Flag words of Open (the run time's _O_* values).
  static constexpr int32_t kReadOnly = 0x0000;
  static constexpr int32_t kWriteOnly = 0x0001;
  static constexpr int32_t kReadWrite = 0x0002;
  static constexpr int32_t kAppend = 0x0008;
  static constexpr int32_t kCreate = 0x0100;
  static constexpr int32_t kTruncate = 0x0200;
  static constexpr int32_t kExclusive = 0x0400;
  static constexpr int32_t kText = 0x4000;    // accepted; no translation here
  static constexpr int32_t kBinary = 0x8000;  // accepted
  // Mode words of Open (_S_IREAD, _S_IWRITE): a new file is 0644 with the
  // write bit, 0444 without, less the umask.
  static constexpr int32_t kModeRead = 0x0100;
  static constexpr int32_t kModeWrite = 0x0080;

  CHxFile() = default;
  ~CHxFile() = default;
  CHxFile(const CHxFile&) = delete;
  CHxFile& operator=(const CHxFile&) = delete;

  // Opens `path`, closing a file opened before. Unknown flag bits are
  // ERROR_INVALID_PARAMETER; a FIFO or a device is refused and never holds
  // the call.
  CHxError Open(const std::string& path, int32_t flags, int32_t mode = kModeRead | kModeWrite);
  CHxError Read(void* buffer, uint32_t size, uint32_t* bytes_read);
  // Writes all bytes. ERROR_INVALID_HANDLE when the file is not open.
  CHxError Write(const void* data, uint32_t size, uint32_t* bytes_written = nullptr);
  CHxError Write(std::string_view text) {
    return Write(text.data(), static_cast<uint32_t>(text.size()), nullptr);
  }
  CHxError Close();
  bool IsOpen() const { return fd_.valid(); }

  // Reads the status of `path` (following links). On failure errno is left
  // as stat set it, for callers that print it.
  static CHxError Stat(const std::string& path, HxFileStat* status = nullptr);

 private:
  auto_handle fd_;
};

// One entry of a CHxDirectory listing.
struct CHxDirectoryEntry {
  CHxString name;
  uint32_t attributes = 0;  // as in find records
};

// Reads a folder's entries that match a pattern, one by one.
class CHxDirectory {
 public:
  CHxDirectory() = default;
  ~CHxDirectory() { Close(); }
  CHxDirectory(const CHxDirectory&) = delete;
  CHxDirectory& operator=(const CHxDirectory&) = delete;

  // Opens `folder` for entries whose names match `pattern` ("*", "?";
  // empty means all). `ignore_case` matches ASCII letters without regard to
  // case. ERROR_PATH_NOT_FOUND when the folder is missing.
  CHxError Open(const std::string& folder, const std::string& pattern, bool ignore_case);
  // The next entry; `done` is set (and `entry` untouched) at the end.
  CHxError GetEntry(CHxDirectoryEntry& entry, bool& done);
  void Close();

 private:
  struct State;
  State* state_ = nullptr;
};
