// Files, folders and disks at the level of single system calls.
//
// The door the file utilities use instead of <fcntl.h>, <dirent.h> and
// friends: every open, stat, lock, listing, copy and "make folders" of the
// process goes through here. Calls of the Windows form return a Windows error
// number (0 on success) and also set the thread's last error on failure;
// calls of the C run-time form ("Rt" prefix) and the descriptor calls below
// (OpenDescriptor and the calls after it) return 0 or the errno value and
// leave the last error alone, so a log line written on the way never changes
// what a caller is about to read. Outputs are untouched on failure. Every
// call is safe from any thread; a DirectoryReader belongs to one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/os/scoped_handle.h"

namespace zb::os {

inline constexpr int kNoFile = -1;

// kPathOnly opens a name without the right to read or write it (O_PATH):
// enough to stat it or to hold on to it.
enum class FileAccess : uint8_t { kRead, kWrite, kReadWrite, kPathOnly };
enum class FileDisposition : uint8_t {
  kOpenExisting,  // ERROR_FILE_NOT_FOUND when missing
  kOpenAlways,    // created when missing, never emptied
  kCreateNew,     // ERROR_FILE_EXISTS when there
};

// The open policy of the process, which every open goes through:
// - close-on-exec always: a child program inherits only what it is given;
// - a symbolic link in the last name is never followed where the open writes
//   or creates (kNoFollowWhenWriting, the default), so a privileged writer is
//   not led elsewhere by a link planted in a folder others may write;
//   kNeverFollow also refuses it for reads, kFollow allows it (for callers
//   that have checked the name themselves);
// - an open interrupted by a signal is started again.
// A refused link gives ELOOP. New files get `mode` less the umask.
enum class LinkPolicy : uint8_t { kNoFollowWhenWriting, kNeverFollow, kFollow };
struct OpenOptions {
  FileAccess access = FileAccess::kRead;
  bool create = false;     // O_CREAT
  bool exclusive = false;  // with create: EEXIST when there
  bool truncate = false;
  bool append = false;        // every write goes to the end, in one piece
  bool non_blocking = false;  // a FIFO or a locked file does not hold the open
  bool no_controlling_terminal = false;
  // For a name another account may have placed: nothing else than a
  // regular file or a folder is ever opened for use (else EACCES). The name
  // is first opened with O_PATH, which acts on no device, FIFO or terminal,
  // its type read on that descriptor, and only then is the file opened,
  // through that descriptor (never as a terminal, never waiting); a file is
  // created only where nothing stands (O_EXCL). Reads and writes then wait
  // as usual (unless `non_blocking`). A folder opened for writing is EISDIR.
  bool files_and_folders_only = false;
  LinkPolicy links = LinkPolicy::kNoFollowWhenWriting;
  uint32_t mode = 0644;
};
// 0 and `*fd`, or the errno value. A folder opens (for reading) like a file.
// For root every level is walked as OpenFolderOf walks them (a refused link
// is EACCES), and a link as the last name that the policy follows is judged
// by the same rule: another account's link leads only to an entry of his in
// a folder of his (where it stands, the file opened must be his; a file is
// emptied only once that is checked). A path ending in "/", "." or ".." is
// the folder the walk reaches; a "/" after a file is ENOTDIR.
[[nodiscard]] int OpenDescriptor(const char* path, const OpenOptions& options, int* fd);
// The same for the entry `name` of the open folder `folder`: a folder kept
// open stays the one that was checked, whatever its path names later.
[[nodiscard]] int OpenDescriptorAt(int folder, const char* name, const OpenOptions& options,
                                   int* fd);

// Why the last walk of root's path on this thread refused it (the layer's
// doors answer EACCES, or ELOOP for a caller that is not root): the path as
// the caller gave it and the link refused and why, "link /home/u/logs
// placed by uid 1001 leads into a folder not his", say. Empty texts when
// that walk refused nothing. For the caller's error text.
struct WalkRefusal {
  std::string path;
  std::string why;
};
WalkRefusal LastWalkRefusal();
// `path` for an error text, with why the last walk on this thread refused
// it when that refusal was of `path` itself: "/home/u/logs/new.log (link
// /home/u/logs placed by uid 1001 leads into a folder not his)".
std::string PathWithRefusal(const std::string& path);

// Opens the regular file at `path` for reading, without ever opening
// anything else for use: the name is first opened without the right to read
// (O_PATH, which acts on no device, FIFO or terminal), its type checked on
// that descriptor, and only a regular file is then opened for reading through
// that same descriptor, never by name again, and never as a controlling
// terminal. With `follow_link` a link in the last name leads to the file;
// without, it is ELOOP. For root every level is walked as OpenFolderOf walks
// them, and a link followed as the last name is judged by OpenDescriptor's
// rule; a path with no link on it is opened in one lookup (openat2 refusing
// links), where a walk would judge nothing. 0 and `*fd` (close-on-exec;
// non-blocking, which changes nothing for a regular file's reads but keeps
// another account's lease from holding the open), EACCES for anything but a
// regular file, or the errno value.
[[nodiscard]] int OpenRegularFile(const char* path, bool follow_link, int* fd);
// The same for the entry `name` of the open folder `folder`; a link there is
// never followed (ELOOP).
[[nodiscard]] int OpenRegularFileAt(int folder, const char* name, int* fd);

// Opens a file as Windows' CreateFile would, through OpenDescriptor with
// `files_and_folders_only`. Only a regular file opens: a directory, a FIFO or
// a device is refused with ERROR_ACCESS_DENIED, and none of them is opened
// for use (its type is read first on an O_PATH descriptor), so an open that
// would act (a terminal pair made, a tape rewound) never happens. A missing folder on the way gives
// ERROR_PATH_NOT_FOUND. With `no_follow` a symbolic link in the last name is refused. New files get
// `create_mode` less the umask.
[[nodiscard]] uint32_t OpenFile(const char* path, FileAccess access, FileDisposition disposition,
                                bool no_follow, uint32_t create_mode, int* fd);
// Closes a descriptor; ERROR_INVALID_HANDLE when it is not open.
[[nodiscard]] uint32_t CloseFile(int fd);

// One read; `*done` is 0 at the end of the file (or of a pipe).
[[nodiscard]] uint32_t ReadFile(int fd, void* buffer, uint32_t count, uint32_t* done);
// One write. Writing to a pipe or socket whose reader is gone gives
// ERROR_BROKEN_PIPE; the process never sees SIGPIPE for it.
[[nodiscard]] uint32_t WriteFile(int fd, const void* data, uint32_t count, uint32_t* done);
// Moves the position: `whence` 0 from the start, 1 from the current, 2 from the end.
[[nodiscard]] uint32_t SeekFile(int fd, int64_t offset, int whence, int64_t* position);
// Sets the end of the file at `size`.
[[nodiscard]] uint32_t TruncateFile(int fd, int64_t size);

// An advisory lock of the whole open file (flock): every open of a file, in
// this process or another, is a separate owner, and the lock does not care
// how the file was opened (a reader may hold it exclusively, a writer
// shared), as Windows' LockFileEx does not. It never blocks reads or writes
// and is separate from byte-range locks (a database's, say). Never waits: a
// lock held elsewhere gives ERROR_LOCK_VIOLATION.
[[nodiscard]] uint32_t LockOpenFile(int fd, bool exclusive);
[[nodiscard]] uint32_t UnlockOpenFile(int fd);

// Maps the whole file read-only. An empty file cannot be mapped:
// ERROR_FILE_INVALID, as Windows refuses a mapping of length 0.
[[nodiscard]] uint32_t MapReadOnly(int fd, const void** view, uint64_t* size);
[[nodiscard]] uint32_t UnmapView(const void* view, uint64_t size);

// Copies `from` onto `to`. The copy is written beside `to` and moved onto it
// in one step once whole, so a copy that fails midway leaves `to` as it was
// (or absent). The target's folder is opened once, as `to` names it, and the
// target is looked at, built, moved into place and cleaned up only through
// that descriptor. A new target gets the source's permission bits less the
// umask and never its set-user or set-group bit; a replaced target of root's
// or the caller's keeps its owner (where the caller may set it) and
// permission bits, set-id bits aside. A target of any other account's is
// replaced by a new file of the caller's, as a new target would be: what the
// caller copies is never handed to an account that merely placed a file at
// the name. A link at `to` is refused, never followed. A target that is the source itself (by
// device and inode: another spelling, a hard link, a link) is refused with
// ERROR_SHARING_VIOLATION and left as it is.
//
// The options serve a move between disks: `fail_if_exists` refuses an
// existing target (ERROR_FILE_EXISTS), even one made while the copy ran,
// `regular_only` refuses a source that is a link or not a plain file
// (ERROR_ACCESS_DENIED), and `durable` syncs the copy and its folder to disk
// before returning. `max_bytes` (0: no bound) refuses a source longer than
// that, or one that grows past it while copied, with ERROR_FILE_TOO_LARGE and
// no copy left: a file someone else may write is copied at bounded cost.
struct CopyOptions {
  bool fail_if_exists = false;
  bool regular_only = false;
  bool durable = false;
  uint64_t max_bytes = 0;
};
[[nodiscard]] uint32_t CopyFileOver(const char* from, const char* to,
                                    const CopyOptions& options = CopyOptions());

// The doors below answer from a path: for root it is walked as every door
// walks it (one lookup where no link is on the way), so another account's
// link leads root only to what is his; a refusal is EACCES (told by
// LastWalkRefusal), which the readers above take as "not found" or an error.

// Bytes of the disk holding `path`: available to the caller, total, free.
[[nodiscard]] uint32_t DiskSpace(const char* path, uint64_t* available, uint64_t* total,
                                 uint64_t* free);

// What stat says of a path: -1 when it cannot be read (errno kept), else
// whether it is a regular file or a directory.
enum class PathKind : int8_t { kUnknown = -1, kOther, kRegular, kDirectory };
PathKind StatPath(const char* path);
// The size of what `path` names (following links).
[[nodiscard]] uint32_t PathSize(const char* path, uint64_t* size);
// Whether anything (even a dangling link) exists at `path`.
bool PathExists(const char* path);

// What stat says of a file. `mode` holds the type and permission bits as
// Linux's st_mode does; times are seconds and nanoseconds since 1970.
struct FileTimeSpec {
  int64_t seconds = 0;
  int32_t nanoseconds = 0;
  bool operator==(const FileTimeSpec&) const = default;
};
struct FileStatus {
  uint64_t size = 0;
  uint64_t links = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint32_t mode = 0;
  uint32_t owner = 0;
  uint32_t group = 0;
  FileTimeSpec access_time, modify_time, change_time;
  FileTimeSpec birth_time;  // the modify time where the file system keeps none
  bool IsRegular() const;
  bool IsDirectory() const;
  bool IsLink() const;
  // Whether both name one file (device and inode).
  bool SameFileAs(const FileStatus& other) const {
    return device == other.device && inode == other.inode;
  }
};
// Status of `path`, of the link itself when `follow_link` is false. 0 or errno.
[[nodiscard]] int StatFile(const char* path, FileStatus* status, bool follow_link = true);
// Status of an open descriptor. 0 or errno.
[[nodiscard]] int StatOpenFile(int fd, FileStatus* status);
// Status of the entry `name` of the open folder `folder`, of a link itself. 0 or errno.
[[nodiscard]] int StatEntryAt(int folder, const char* name, FileStatus* status);

// An open folder listing. Move-only; closes itself. The errno-form calls
// (OpenFolder, OpenChild, NextName, Status, Remove) work relative to the
// open folder, so a tree is walked and removed without a name of it being
// swapped for a link meanwhile.
class DirectoryReader {
 public:
  DirectoryReader() = default;
  DirectoryReader(DirectoryReader&& other) noexcept = default;
  DirectoryReader& operator=(DirectoryReader&& other) noexcept = default;
  DirectoryReader(const DirectoryReader&) = delete;
  DirectoryReader& operator=(const DirectoryReader&) = delete;

  // Opens `folder`: ERROR_FILE_NOT_FOUND when missing, ERROR_PATH_NOT_FOUND
  // when not a folder, ERROR_ACCESS_DENIED when it may not be read.
  [[nodiscard]] uint32_t Open(const char* folder);
  // The next name into `*name`, "." and ".." first; ERROR_NO_MORE_FILES at the end.
  [[nodiscard]] uint32_t Next(std::string* name);
  // ERROR_INVALID_HANDLE when nothing is open.
  [[nodiscard]] uint32_t Close();
  bool is_open() const { return dir_.valid(); }

  // Opens `folder` (following links on the way; for root, as every door
  // walks, so another account's link leads only into his folders; Open
  // too). 0 or errno.
  [[nodiscard]] int OpenFolder(const char* folder);
  // Opens `folder` (OpenFolderNoLink below), refusing a link as its last
  // name (ELOOP or ENOTDIR); the levels above resolve as usual, for root as
  // every door walks them. The root of a walk that a privileged process
  // makes through a folder others may change.
  [[nodiscard]] int OpenFolderNoLink(const char* folder);
  // A fresh listing of the open folder `folder` (which stays the caller's). 0 or errno.
  [[nodiscard]] int OpenOf(int folder);
  // Opens the sub-folder `name` of the open listing `parent`, refusing a
  // link in its place (ELOOP or ENOTDIR). 0 or errno. "." opens a fresh
  // listing of `parent` itself.
  [[nodiscard]] int OpenChild(const DirectoryReader& parent, const char* name);
  // The next name other than "." and ".."; false at the end (`*err` 0) or on
  // a failure (`*err` the errno value).
  bool NextName(std::string* name, int* err);
  // The status of the entry `name`, of a link itself unless `follow_link`.
  // 0 or errno.
  [[nodiscard]] int Status(const char* name, FileStatus* status, bool follow_link = false) const;
  // Removes the entry `name`: a file or link, or an empty folder with
  // `folder`. 0 or errno.
  [[nodiscard]] int Remove(const char* name, bool folder) const;
  // Renames the entry `from` to `to`, both in the open folder, replacing
  // what stands at `to` (a link there is replaced, never followed). 0 or errno.
  [[nodiscard]] int Rename(const char* from, const char* to) const;

 private:
  ScopedDir dir_;
  int dots_ = 0;  // how many of "." and ".." were handed out
};

// C run-time forms: 0 or the errno value.
// Renames without ever replacing: an existing `to` gives EEXIST (and the last
// error ERROR_ALREADY_EXISTS), as Windows' rename does. On a file system
// without an exclusive rename a file is moved by link and unlink instead.
int RtRename(const char* from, const char* to);

// Moves `from` onto `to` in one step, replacing what stands there (a link is
// replaced, never followed): for results built beside their destination.
int RtReplace(const char* from, const char* to);
int RtRemoveDirectory(const char* folder);
int RtUnlink(const char* path);

// Creates a new, empty file beside `target` (in its folder, under a hidden
// name made unique with random characters) and opens it for writing: never
// through a link, `mode` less the umask. For root the folder is walked as
// OpenFolderOf walks it. A result is built there whole and
// then moved onto `target` (RtReplace), or removed on failure, so nothing
// half-written ever stands at `target`. 0 with `*fd` and `*temp`, or errno.
[[nodiscard]] int CreateFileBeside(const std::string& target, uint32_t mode, int* fd,
                                   std::string* temp);
// The same inside the open folder `folder` for the entry `name` there:
// `*temp` is the hidden name, in that folder.
[[nodiscard]] int CreateFileBesideAt(int folder, const std::string& name, uint32_t mode, int* fd,
                                     std::string* temp);
// Renames the entry `from` of the open folder `folder` to `to` there, in one
// step; a link at `to` is replaced, never followed. Without `replace` an
// existing `to` gives EEXIST. 0 or errno.
[[nodiscard]] int RenameAt(int folder, const char* from, const char* to, bool replace);
// Removes the entry `name` (a file or link) of the open folder `folder`.
int UnlinkAt(int folder, const char* name);
// Removes the empty folder `name` of the open folder `folder` (never what a
// link there names). 0 or errno.
int RemoveFolderAt(int folder, const char* name);
// Moves the entry `from` of the open folder `from_folder` onto `to` in the
// open folder `to_folder` (both on one file system), in one step, replacing
// what stands at `to` (a link is replaced, never followed). 0 or errno.
[[nodiscard]] int RenameBetween(int from_folder, const char* from, int to_folder, const char* to);
// Flushes the open folder `folder` to disk (a rename into it, say). 0 or errno.
[[nodiscard]] int SyncFolder(int folder);

// Opens the folder that holds the last name of `path` (the current folder
// for a bare name), for work inside it: the name is resolved once, and
// everything done there afterwards goes through the descriptor, so whatever
// the folder's name leads to later does not matter. For root every level
// is walked from a descriptor, and a link on the way (the folder's own name
// included) leads only where whoever placed it could go himself (the rule
// of MakeFolders' `follow_trusted_links`; a refused link is EACCES). For
// another caller the folder's own name is not followed when it is a link
// someone else could have placed (ELOOP or ENOTDIR), and the levels above
// resolve as the caller names them. `*leaf` gets the last name. A path
// ending in "/", ".", ".." or nothing names no entry: EINVAL. 0 or errno.
[[nodiscard]] int OpenFolderOf(const std::string& path, ScopedFd* folder, std::string* leaf);

// Makes the folder `*name` in the open folder `parent` for this user alone
// (0700) and opens it: an entry already there, a link included, is EEXIST
// and never entered. With `unique`, "." and six random characters are added
// to `*name` (tried again on a clash). The folder opened is checked to be
// the one made: ours, a folder, private. 0 or errno.
[[nodiscard]] int MakePrivateFolderAt(int parent, std::string* name, bool unique, ScopedFd* out);
int RtMakeDirectory(const char* folder);

// The one "make folders" (mkdir -p): creates every missing level of `path`
// with `mode` (less the umask, or exactly `mode` with `exact_mode`, set
// through a descriptor of the folder just made, never by name; levels
// already there are left as they are). Levels are walked by descriptor, one
// below the other, so a level cannot be swapped for a link between the check
// and the next step; with `no_follow` a link is refused as a level (ELOOP or
// ENOTDIR), which a privileged writer in a shared folder wants. 0 when the
// whole path is a folder; EEXIST when a level is something other than a
// folder (named in `*failed`, when given, as with any failure); else the
// errno value of the level that failed. For root a link on the way is
// followed only as `follow_trusted_links` follows it, whatever the options.
struct MakeFoldersOptions {
  uint32_t mode = 0755;
  bool exact_mode = false;
  bool no_follow = false;
  // With `no_follow`: a link is still followed where nobody but root and
  // the caller could have put it (the rule the trusted walks share: a folder
  // owned by one of them and writable by neither group nor others, or a
  // root-owned sticky folder when the link itself is theirs), so system
  // links such as /var/run keep working while a planted link is refused.
  // For root, a link another account could have placed is followed only
  // into a folder that account owns (his own link to his own folders), and
  // any other link is refused with EACCES.
  bool follow_trusted_links = false;
};
// `*last_level` (when given) tells whether a failure came at the path's last
// level (a file at the very name, say), whatever links led there.
[[nodiscard]] int MakeFolders(const std::string& path, const MakeFoldersOptions& options,
                              std::string* failed = nullptr, bool* last_level = nullptr);
// The same, keeping the last folder open (readable) in `*folder`: work in
// it goes through that descriptor, never through the path again.
[[nodiscard]] int MakeFoldersAndOpen(const std::string& path, const MakeFoldersOptions& options,
                                     ScopedFd* folder, std::string* failed = nullptr,
                                     bool* last_level = nullptr);
// Creates `folder` with mode 0700 for this user alone. An entry already
// there, a link included, is refused with EEXIST and never reused.
int RtMakePrivateDirectory(const char* folder);
// Creates a new 0700 folder named `*prefix` followed by six random
// characters and puts the full name into `*prefix`. 0 or the errno value.
int RtMakeUniqueDirectory(std::string* prefix);

// Gives the open regular file `to` the permission bits (never a set-user or
// set-group bit: those never pass to new contents) of `from`, which is
// what StatOpenFile gave for it, and its owner and group where the
// caller may change them; with `with_time` also its last-write time. All
// through descriptors: nothing is set by name, which another account may
// have swapped meanwhile. 0 or errno.
[[nodiscard]] int CopyOwnerAndModeOpen(const FileStatus& from, int to, bool with_time);

// Creates a file for a privileged writer in a folder others may share:
// appending, never following a link in the last name, mode 0600 when new,
// through the typed open (a FIFO or device there is never opened), and only
// a regular file of ours is kept. A C stream or null (errno kept).
void* OpenPrivateAppendStream(const char* path);  // FILE*

// Folders a privileged writer may trust. Walks `components` below `base`
// (which itself is followed, links included), creating each missing level with
// `mode`; every level is opened without following a link and must be a folder
// owned by `owner` and not writable by others (nor by its group when
// `private_folder`; a private folder of ours with a looser mode is tightened
// to 0700). True when every level passed.
bool EnsureTrustedFolderChain(const std::string& base, const std::vector<std::string>& components,
                              uint32_t mode, uint32_t owner, bool private_folder);
// Whether `path` is a folder owned by the effective user with no group or
// other bits (an XDG runtime folder, say); a link at `path` is not one.
bool IsPrivateFolderOfEffectiveUser(const char* path);
uint32_t EffectiveUserId();

// Where a walk through a user's folders starts: the longest of the homes of
// the machine's accounts (as the account database gives them, which root
// trusts) and of `more_homes` that `path` is or lies below, else "/". Every name
// below it is the user's to swap, so none may be followed as a link.
std::string HomeAnchorOf(const std::string& path, const std::vector<std::string>& more_homes = {});
// Opens the folder `path` for listing from HomeAnchorOf(path) (opened as
// given), every name below it without following a link; ".." below the
// anchor is refused (EACCES). 0 or errno (ELOOP or ENOTDIR for a link).
[[nodiscard]] int OpenFolderBelowHome(const std::string& path, ScopedFd* out);

// Opens `folder` to work inside it, refusing a link as its last name (ELOOP
// or ENOTDIR); the levels above resolve as usual, or for root as
// OpenFolderOf walks them. A last name "." or ".."
// is taken by name, as a walk does: "a/b/." is "a/b" and "a/b/.." is "a",
// and neither passes through a link at "b". 0 or errno.
[[nodiscard]] int OpenFolderNoLink(const std::string& folder, ScopedFd* out);
// Opens the sub-folder `name` of the open folder `parent` to work inside it
// (readable, so it can be listed), refusing a link in its place (ELOOP or
// ENOTDIR); with a `make_mode` other than 0 it is made first when missing,
// with that mode less the umask. 0 or errno.
[[nodiscard]] int OpenFolderAt(int parent, const char* name, uint32_t make_mode, ScopedFd* out);
// A name that reaches the open folder `fd` itself, whatever stands at its
// path now: names joined below it are looked up in that very folder.
std::string OpenedFolderName(int fd);

// The current folder of the process into `*folder`; false (errno kept) when
// it cannot be told (removed, say).
bool CurrentFolder(std::string* folder);

// Whether the effective user may write `path` (and search it with `search`),
// as access(2) with AT_EACCESS. 0 or errno.
[[nodiscard]] int CheckWriteAccess(const char* path, bool search);
// The same for the entry `name` of the open folder `folder` ("." for the
// folder itself), never through a link in `name`.
[[nodiscard]] int CheckWriteAccessAt(int folder, const char* name, bool search);

// Descriptor calls for writers that keep a file open (the log, say). Each
// is one system call (two where noted), restarted after a signal; 0 or errno.
inline constexpr int kStandardOutput = 1;
inline constexpr int kStandardError = 2;

// A piece of a gathered write, laid out as struct iovec.
struct IoSlice {
  void* data;
  size_t size;
};
// Writes every byte of the `count` pieces, moving through `slices` as it
// goes. `*calls` (when given) counts the writes it took: with one, the bytes
// lie in one piece in an append-mode file.
[[nodiscard]] int WriteAll(int fd, IoSlice* slices, int count, int* calls = nullptr);
// One read at `offset` that does not move the position.
[[nodiscard]] int ReadAt(int fd, void* buffer, size_t count, uint64_t offset, size_t* done);
// One write at `offset` that does not move the position.
[[nodiscard]] int WriteAt(int fd, const void* data, size_t count, uint64_t offset, size_t* done);
// The position of the descriptor.
[[nodiscard]] int CurrentPosition(int fd, uint64_t* position);
// Link count and size. Asks for neither time: a query of the times makes the
// file system stamp the next write with a fine-grained time, which dirties
// the inode on every write and nearly triples its cost.
[[nodiscard]] int LinksAndSize(int fd, uint64_t* links, uint64_t* size);
// Whether the descriptor was opened for reading and writing.
bool IsOpenForReadWrite(int fd);
// Flushes the file's data (not its times) to disk.
[[nodiscard]] int SyncData(int fd);
// Takes an exclusive advisory lock of the open file (flock) without waiting:
// EWOULDBLOCK when another open holds it. Unlock releases it.
[[nodiscard]] int TryLockExclusive(int fd);
[[nodiscard]] int Unlock(int fd);
// Closes a descriptor (-1 is ignored); it is gone even when errno is returned.
int CloseDescriptor(int fd);
// Renames without replacing: EEXIST when `to` exists. Where the file system
// cannot, a hard link (or, for a folder, a look and a rename) stands in.
[[nodiscard]] int RenameNoReplace(const char* from, const char* to);

}  // namespace zb::os
