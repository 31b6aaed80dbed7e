// Splitting a path into the names a walk opens one at a time; for the
// layer's own walks (folder creation, trusted folders), not for callers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/os/scoped_handle.h"

struct stat;

namespace zb::os {

// As many links as the kernel follows in one lookup.
inline constexpr int kMaxLinksInWalk = 40;
// As many levels (names, ".." and "." included) as one walk takes from the
// texts of the links it follows, all of them together. The kernel bounds a
// text at 4095 bytes and a lookup at 40 links, but it walks a level in well
// under a microsecond, where a walk by descriptors makes a few system calls
// of it: 40 texts of "a/../" repeated would cost root tens of thousands of
// calls. Ordinary links hold a few levels each.
inline constexpr int kMaxLinkLevelsInWalk = 256;

// Pushes the names of `path` (empty names dropped) onto `pending`, which a
// walk takes from its back: the first name ends up last, so it comes first.
void PushPathLevels(const std::string& path, std::vector<std::string>* pending);

// Whether the link `name` in the open folder `dir` may be followed: only root
// or the caller could have put it there. So it is in a folder one of them
// owns that nobody else may write; in a root-owned sticky folder, which
// others write but where nobody replaces what is not theirs, only when the
// link itself belongs to root or the caller (the kernel's own rule for
// sticky folders). The trusted walks and the last folder of a caller that
// is not root use it; WalkFolders judges by JudgeLink below.
bool LinkPlacedByRootOrCaller(int dir, const char* name);

// What a privileged walk does with the link `link` (its status, taken from
// the link held open, so the link judged is the link read) of the open
// folder `dir`, judged by who could have placed it there: the folder's owner where
// nobody else writes it, the link's owner in a sticky folder (of root's or
// his), nobody known where a group or everyone writes. Placed by root or
// the caller: followed. Placed by another account, for a root caller:
// followed only into a folder that account owns (`*placer`), as it could
// go there itself. Else refused.
enum class LinkVerdict : uint8_t { kRefuse, kFollow, kIntoPlacersFolder };
LinkVerdict JudgeLink(int dir, const struct stat& link, uint32_t* placer);

// The one walk of the layer's doors: `path` is opened from "/" (or the
// current folder) one level at a time, each level below the one before it
// without following a link (O_PATH | O_DIRECTORY | O_NOFOLLOW), so no level
// is looked up by name after another was checked.
// - kFollow: a link is followed as the kernel would (callers that accept
//   links); kNever: refused (ELOOP or ENOTDIR); kPlaced: judged by JudgeLink,
//   its target then walked the same way; a link of another account's must
//   end in a folder he owns, and no ".." of the path climbs out of where it
//   led. A refusal is EACCES for a root caller, else what the open gave.
//   A link that is a folder again by the time it is held is looked at
//   again (counted as a link followed).
// - The kernel's own links (in /proc) are followed by the kernel, but never
//   after a link of another account's: they may lead into a view of the
//   file system he made (a mount namespace of his). Every level after his
//   link must sit on a mount of this process's own namespace (its mount id
//   in /proc/self/mountinfo, read again once before a refusal, so a mount
//   made meanwhile counts), and on no kernel file system (OnKernelFileSystem:
//   /proc/<pid> of his process shows as his), else it is refused.
// - Bounds: a path given is at most PATH_MAX - 1 bytes (ENAMETOOLONG); a
//   walk follows at most kMaxLinksInWalk links and takes at most
//   kMaxLinkLevelsInWalk levels from their texts, else ELOOP, told by
//   LastWalkRefusal, before any level past the bound is opened.
// - `make`: missing levels are made with `mode` (exactly, with
//   `exact_mode`, set through the new folder's descriptor); a level that is
//   something else than a folder is then EEXIST.
// - `entry`: the last name is not opened: the walk ends in the folder that
//   holds it, `end->leaf` naming it there (a path must then name an entry).
//   With `follow_last` a link there is judged as the levels above are and
//   its text walked, so the leaf is what the link leads to; a kernel link
//   there is left for the kernel (`end->kernel_link`). When another
//   account's link led to the entry, the folder must be his and
//   `end->owner` says whose the entry must be (the opener checks it on what
//   it opened).
// `*out` gets the folder reached (O_PATH, or readable with `readable`);
// `*failed` the levels of `path` as given up to the one that failed, never
// a link's text; a refusal is told by LastWalkRefusal (file.h). 0 or errno.
enum class WalkLinks : uint8_t { kFollow, kNever, kPlaced };
struct WalkOptions {
  WalkLinks links = WalkLinks::kPlaced;
  bool last_link_refused = false;  // a link as the last level is refused whoever placed it
  bool make = false;
  uint32_t mode = 0755;
  bool exact_mode = false;
  bool readable = false;
  bool entry = false;
  bool follow_last = false;
};
struct WalkEnd {
  std::string leaf;
  int64_t owner = -1;        // the account whose link led to the entry
  std::string owner_link;    // that link, as the path given shows it
  std::string his_link;      // the first link of another account's on the way, if any
  uint32_t his_uid = 0;      // its placer
  bool kernel_link = false;  // the leaf is a link in /proc, for the kernel to follow
  bool last_level = false;   // a failure came at the path's last level
};
[[nodiscard]] int WalkFolders(const std::string& path, const WalkOptions& options, ScopedFd* out,
                              std::string* failed = nullptr, WalkEnd* end = nullptr);

// Whether what `fd` holds lies on a kernel file system (procfs, sysfs,
// cgroup, debugfs, securityfs and the like: the kernel's own controls and
// views, never a file an account placed), judged by the file system's type
// (fstatfs); one that cannot be told counts as one. After another account's
// link nothing there is used.
bool OnKernelFileSystem(int fd);

// The one system call of a walk that meets no link: openat2 on `path` below
// `folder` (AT_FDCWD, or a folder held open) refusing every link, magic ones
// included (RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS), restarted after a
// signal. Where it opens, a walk would have judged nothing: the levels are
// the ones the walk would open, one below the other, and nothing but a link
// makes a walk differ from the kernel's own lookup. A descriptor, or -1 and
// errno; WalkInstead(errno) says when the caller must walk instead (a link
// was met, or openat2 cannot be used here). O_PATH | O_NOFOLLOW opens a
// link at the last name itself, as openat would.
int OpenWithoutLinks(int folder, const char* path, int flags, uint32_t mode);
// ELOOP (a link), EXDEV, EAGAIN, ENOSYS (no openat2) or EPERM (a filter
// that refuses it).
bool WalkInstead(int err);
// Forgets the thread's last refusal: a door that opened without a walk
// refused nothing.
void ClearWalkRefusal();

// Records a refusal of `path` for LastWalkRefusal, by a door that judged
// what a walk led to.
void SetWalkRefusal(const std::string& path, std::string why);

// Walks to the folder holding the last name of `path` (WalkFolders with the
// link rule), open for path use only unless `readable`; `*leaf` gets the
// last name. EINVAL when `path` names no entry. 0 or errno.
[[nodiscard]] int WalkToFolderOf(const std::string& path, bool readable, ScopedFd* folder,
                                 std::string* leaf);

}  // namespace zb::os
