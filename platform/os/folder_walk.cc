// The one walk of a path from a descriptor (path_levels.h): every level is
// opened below the one before it without following a link, and a link met
// on the way is followed only as far as whoever could have placed it may
// lead root.
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/file.h"
#include "platform/os/path_levels.h"

namespace zb::os {
namespace {

constexpr long kProcMagic = PROC_SUPER_MAGIC;

// File systems whose files are the kernel's own controls and views (of
// processes, devices, cgroups, security modules, tracing), not files anyone
// placed: a write there acts on the machine, a read may show what only a
// privileged opener sees. (configfs, mqueue and fusectl have no constant in
// the installed headers.)
constexpr long kKernelFileSystems[] = {
    PROC_SUPER_MAGIC,
    SYSFS_MAGIC,
    CGROUP_SUPER_MAGIC,
    CGROUP2_SUPER_MAGIC,
    DEBUGFS_MAGIC,
    SECURITYFS_MAGIC,
    TRACEFS_MAGIC,
    BPF_FS_MAGIC,
    PSTOREFS_MAGIC,
    EFIVARFS_MAGIC,
    SELINUX_MAGIC,
    SMACK_MAGIC,
    BINFMTFS_MAGIC,
    DEVPTS_SUPER_MAGIC,
    NSFS_MAGIC,
    0x62656570 /* configfs */,
    0x19800202 /* mqueue */,
    0x65735543 /* fusectl */,
};

}  // namespace

bool OnKernelFileSystem(int fd) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return true;
  const long type = static_cast<long>(fs.f_type);
  return std::find(std::begin(kKernelFileSystems), std::end(kKernelFileSystems), type) !=
         std::end(kKernelFileSystems);
}

namespace {

// Opens the folder `name` below `dir` (O_DIRECTORY: nothing else opens).
int OpenAt(int dir, const char* name, int flags) {
  int fd;
  do {
    fd = openat(dir, name, flags | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// One name still to walk; a mark (owner >= 0) stands where a link of that
// account's ends: the folder reached there must be his.
// A mark's name is the link it stands for, as the path given shows it.
struct Level {
  std::string name;
  int64_t owner = -1;
  bool given = false;  // a level of the path given, not of a link's text
};

// Goes on at the text of the link held as `link` (shown as `shown`): its
// names are pushed to be walked next, after a mark for a link of another
// account's (`verdict`), and `*dir` becomes "/" for a text from the top
// (a relative one goes on from the folder that holds the link).
// A walk past its bounds (kMaxLinksInWalk, kMaxLinkLevelsInWalk) is ELOOP.
int FollowLink(int link, const std::string& shown, LinkVerdict verdict, uint32_t placer, int* links,
               int* text_levels, std::vector<Level>* pending, int* marks, ScopedFd* dir) {
  char target[4096];
  if (++*links > kMaxLinksInWalk) return ELOOP;
  const ssize_t n = readlinkat(link, "", target, sizeof target);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return n < 0 ? errno : ENAMETOOLONG;
  const std::string to(target, static_cast<size_t>(n));
  std::vector<std::string> names;
  PushPathLevels(to, &names);
  *text_levels += static_cast<int>(names.size());
  if (*text_levels > kMaxLinkLevelsInWalk) return ELOOP;
  if (verdict == LinkVerdict::kIntoPlacersFolder) {
    pending->push_back({shown, static_cast<int64_t>(placer)});
    ++*marks;
  }
  for (std::string& part : names) pending->push_back({std::move(part)});
  if (to[0] == '/') {
    ScopedFd top(OpenAt(AT_FDCWD, "/", O_PATH | O_DIRECTORY));
    if (!top.valid()) return errno;
    *dir = std::move(top);
  }
  return 0;
}

// Gives the folder just made, open as `made`, exactly `mode`, through that
// descriptor: never by name, which another account may have swapped for a
// link meanwhile. What stands there must be a folder of ours.
int SetModeOfMade(int made, mode_t mode) {
  struct stat st;
  if (fstat(made, &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return EEXIST;
  return chmod(OpenedFolderName(made).c_str(), mode) == 0 ? 0 : errno;
}

}  // namespace

LinkVerdict JudgeLink(int dir, const struct stat& link, uint32_t* placer) {
  struct stat folder;
  if (fstat(dir, &folder) != 0 || !S_ISLNK(link.st_mode)) return LinkVerdict::kRefuse;
  // Who could have put the link there: the folder's owner where nobody else
  // writes it; in a sticky folder, where nobody moves what is not his, the
  // link's owner (when the folder is root's or his). Anyone else may have
  // placed it in a folder a group or everyone writes.
  uid_t who;
  if ((folder.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
    who = folder.st_uid;
  } else if ((folder.st_mode & S_ISVTX) != 0 &&
             (folder.st_uid == 0 || folder.st_uid == link.st_uid)) {
    who = link.st_uid;
  } else if ((folder.st_mode & S_IWOTH) == 0 &&
             (folder.st_uid == 0 || folder.st_uid == geteuid()) &&
             (link.st_uid == 0 || link.st_uid == geteuid())) {
    // A folder of root's its group writes (/var/local, 2775 root:staff): a
    // link of root's (or the caller's) there is theirs; a member may only
    // move it between the folder's names, never make one of theirs.
    who = link.st_uid;
  } else {
    return LinkVerdict::kRefuse;
  }
  const uid_t me = geteuid();
  if (who == 0 || who == me) return LinkVerdict::kFollow;
  // Another account leads root only where it could go itself: into its own folder.
  if (me != 0) return LinkVerdict::kRefuse;
  *placer = static_cast<uint32_t>(who);
  return LinkVerdict::kIntoPlacersFolder;
}

namespace {

thread_local WalkRefusal t_refusal;

// The mount ids of this process's own namespace, read once per walk that
// needs them: a level reached after another account's link must sit on one
// of them, not on a mount of a namespace he made (reached through /proc).
// A mount made since the read (a home automounted as the walk reached it)
// is this namespace's too: before a "no" the list is read once more. (Only
// root's namespace changing makes that happen more than once in a walk: a
// "no" ends it.)
class OwnMounts {
 public:
  bool Has(uint64_t id) {
    if (!read_) Read();
    if (Listed(id)) return true;
    Read();
    return Listed(id);
  }

 private:
  bool Listed(uint64_t id) const { return std::find(ids_.begin(), ids_.end(), id) != ids_.end(); }
  void Read() {
    read_ = true;
    ids_.clear();
    FILE* file = fopen("/proc/self/mountinfo", "re");
    if (file == nullptr) return;  // nothing known: every level refused
    char line[8192];
    while (fgets(line, sizeof line, file) != nullptr) {
      ids_.push_back(strtoull(line, nullptr, 10));
      // The rest of an overlong line is not a line of its own.
      while (strchr(line, '\n') == nullptr && fgets(line, sizeof line, file) != nullptr) {
      }
    }
    fclose(file);
  }
  bool read_ = false;
  std::vector<uint64_t> ids_;
};

// The mount id of what `fd` holds; false when the kernel does not say.
bool MountOf(int fd, uint64_t* id) {
  struct statx sx {};
  if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) != 0 ||
      (sx.stx_mask & STATX_MNT_ID) == 0) {
    return false;
  }
  *id = sx.stx_mnt_id;
  return true;
}

std::string Uid(uint32_t uid) { return "uid " + std::to_string(uid); }

}  // namespace

WalkRefusal LastWalkRefusal() { return t_refusal; }

std::string PathWithRefusal(const std::string& path) {
  if (t_refusal.why.empty() || t_refusal.path != path) return path;
  return path + " (" + t_refusal.why + ")";
}

void ClearWalkRefusal() {
  if (!t_refusal.path.empty() || !t_refusal.why.empty()) t_refusal = WalkRefusal();
}

int OpenWithoutLinks(int folder, const char* path, int flags, uint32_t mode) {
  // Once the kernel says it has no openat2, every walk walks.
  static std::atomic<bool> missing{false};
  if (missing.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags);
  how.mode = (flags & (O_CREAT | __O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = syscall(SYS_openat2, folder, path, &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == ENOSYS) missing.store(true, std::memory_order_relaxed);
  return static_cast<int>(fd);
}

bool WalkInstead(int err) {
  return err == ELOOP || err == EXDEV || err == EAGAIN || err == ENOSYS || err == EPERM;
}

void SetWalkRefusal(const std::string& path, std::string why) {
  t_refusal.path = path;
  t_refusal.why = std::move(why);
}

int WalkFolders(const std::string& path, const WalkOptions& options, ScopedFd* out,
                std::string* failed, WalkEnd* end) {
  t_refusal = WalkRefusal();
  if (path.empty()) return ENOENT;
  if (path.size() >= PATH_MAX) return ENAMETOOLONG;
  // No link on the way: the kernel's one lookup opens what the walk would.
  // A failure is walked, for the level that failed and its error.
  if (!options.make && !options.entry && options.links != WalkLinks::kFollow) {
    ScopedFd whole(
        OpenWithoutLinks(AT_FDCWD, path.c_str(),
                         (options.readable ? O_RDONLY : O_PATH) | O_DIRECTORY | O_CLOEXEC, 0));
    if (whole.valid()) {
      if (out != nullptr) *out = std::move(whole);
      return 0;
    }
  }
  const bool root = geteuid() == 0;
  ScopedFd dir(OpenAt(AT_FDCWD, path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY));
  if (!dir.valid()) return errno;
  std::vector<std::string> names;
  PushPathLevels(path, &names);
  std::vector<Level> pending;
  pending.reserve(names.size());
  for (std::string& name : names) pending.push_back({std::move(name), -1, true});
  // The levels of the path as given so far: what a failure names, never a
  // link's text, which is no path of the caller's.
  std::string walked;
  int links = 0;
  int text_levels = 0;  // levels taken from links' texts
  int marks = 0;        // marks still pending
  // The first link of another account's that was followed: everything after
  // it must stay where he could go himself, in this process's namespace.
  std::string his_link;
  uint32_t his_uid = 0;
  OwnMounts own_mounts;
  const auto fail = [&](int err) {
    if (failed != nullptr) *failed = walked;
    if (end != nullptr) {
      end->last_level = std::all_of(pending.begin(), pending.end(),
                                    [](const Level& l) { return l.owner >= 0 || l.name == "."; });
    }
    return err;
  };
  const auto refuse = [&](int err, std::string why) {
    t_refusal.path = path;
    t_refusal.why = std::move(why);
    return fail(err);
  };
  // A refusal of a level past his link, which it names with its placer.
  const auto refuse_past_his = [&](const char* why) {
    return refuse(EACCES, "link " + his_link + " placed by " + Uid(his_uid) + " " + why);
  };
  // A level after his link must be on a mount of this namespace, and on no
  // kernel file system: /proc/<pid> of a process of his shows as his, and
  // its files act on the kernel for whoever opens them. 0 or the refusal.
  const auto check_past_his = [&](int fd) {
    if (his_link.empty()) return 0;
    if (OnKernelFileSystem(fd)) {
      return refuse_past_his("leads into a kernel file system (/proc, /sys and the like)");
    }
    uint64_t id = 0;
    if (!MountOf(fd, &id) || !own_mounts.Has(id)) {
      return refuse_past_his("leads into a mount namespace this process does not have");
    }
    return 0;
  };
  bool readable = false;  // `dir` was opened for reading
  // Follows a judged link from `dir`, and remembers the first of another
  // account's.
  const auto follow_link = [&](int link, const std::string& shown, LinkVerdict verdict,
                               uint32_t placer) {
    if (const int err =
            FollowLink(link, shown, verdict, placer, &links, &text_levels, &pending, &marks, &dir);
        err != 0) {
      if (err != ELOOP) return fail(err);
      return refuse(ELOOP, "link " + shown + " leads past a walk's bounds: " +
                               std::to_string(kMaxLinksInWalk) + " links, " +
                               std::to_string(kMaxLinkLevelsInWalk) + " levels of links' texts");
    }
    if (verdict == LinkVerdict::kIntoPlacersFolder && his_link.empty()) {
      his_link = shown;
      his_uid = placer;
    }
    readable = false;
    return 0;
  };
  bool at_entry = false;  // entry mode: `dir` holds the entry `end->leaf`
  while (!pending.empty()) {
    Level level = std::move(pending.back());
    pending.pop_back();
    if (level.owner >= 0) {
      --marks;
      struct stat st;
      if (fstat(dir.get(), &st) != 0) return fail(errno);
      if (const int err = check_past_his(dir.get()); err != 0) return err;
      if (static_cast<int64_t>(st.st_uid) != level.owner) {
        return refuse(EACCES, "link " + level.name + " placed by " +
                                  Uid(static_cast<uint32_t>(level.owner)) +
                                  " leads into a folder not his");
      }
      continue;
    }
    const std::string& name = level.name;
    if (name == ".") continue;
    const size_t walked_before = walked.size();
    if (level.given) walked += (walked.empty() && path[0] != '/' ? "" : "/") + name;
    const std::string shown = walked;  // the given level this one belongs to
    if (name == "..") {
      // Up from a folder another account led to is up from his ground,
      // which he may have put anywhere below folders of others.
      if (!his_link.empty() && marks == 0) {
        return refuse_past_his("is left by \"..\" into a folder not his");
      }
      ScopedFd up(OpenAt(dir.get(), "..", O_PATH | O_DIRECTORY));
      if (!up.valid()) return fail(errno);
      dir = std::move(up);
      readable = false;
      continue;
    }
    const bool last = std::all_of(pending.begin(), pending.end(), [&](const Level& l) {
      return options.entry ? l.owner >= 0 || l.name == "." : l.owner < 0 && l.name == ".";
    });
    if (last && options.entry) {
      // The entry itself, looked at without being opened: only a link there
      // that is to be followed, or anything after his link, is held and
      // judged as that one entry. The opener opens what stands there
      // without following a link, so a link put there meanwhile is ELOOP.
      struct stat st;
      if (fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return fail(errno);
        end->leaf = name;
        at_entry = true;
        break;
      }
      const bool follow = S_ISLNK(st.st_mode) && options.follow_last;
      ScopedFd entry;
      if (follow || !his_link.empty()) {
        entry.reset(openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!entry.valid()) return fail(errno);
        if (fstat(entry.get(), &st) != 0) return fail(errno);
        if (const int err = check_past_his(entry.get()); err != 0) return err;
      }
      if (!S_ISLNK(st.st_mode) || !options.follow_last) {
        end->leaf = name;
        at_entry = true;
        break;
      }
      struct statfs fs;
      if (fstatfs(dir.get(), &fs) == 0 && static_cast<long>(fs.f_type) == kProcMagic) {
        if (!his_link.empty()) {
          return refuse_past_his("leads through /proc into another process's view");
        }
        end->leaf = name;
        end->kernel_link = true;
        at_entry = true;
        break;
      }
      uint32_t placer = 0;
      const LinkVerdict verdict = JudgeLink(dir.get(), st, &placer);
      if (verdict == LinkVerdict::kRefuse) {
        return refuse(
            root ? EACCES : ELOOP,
            "link " + shown + " stands in a folder others may write: its placer is not known");
      }
      if (const int err = follow_link(entry.get(), shown, verdict, placer); err != 0) return err;
      continue;
    }
    bool made = false;
    if (options.make) {
      if (mkdirat(dir.get(), name.c_str(), static_cast<mode_t>(options.mode)) == 0) {
        made = true;
      } else if (errno != EEXIST) {
        return fail(errno);
      }
    }
    const bool by_kernel = options.links == WalkLinks::kFollow && !made;
    // The last level opens readable at once when asked: one open fewer.
    const bool open_readable = last && options.readable;
    ScopedFd next(OpenAt(dir.get(), name.c_str(),
                         (open_readable ? O_RDONLY : O_PATH) | (by_kernel ? 0 : O_NOFOLLOW)));
    if (next.valid()) {
      if (const int err = check_past_his(next.get()); err != 0) return err;
      readable = open_readable;
      if (made && options.exact_mode) {
        if (const int err = SetModeOfMade(next.get(), static_cast<mode_t>(options.mode)); err != 0)
          return fail(err);
      }
      dir = std::move(next);
      continue;
    }
    const int err = errno;
    if (err != ELOOP && err != ENOTDIR) return fail(err);
    // What stands there now, held: it is judged and read as this one entry,
    // whatever the name leads to a moment later.
    ScopedFd entry(openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!entry.valid() || fstat(entry.get(), &st) != 0) return fail(err);
    const bool link = S_ISLNK(st.st_mode);
    if (S_ISDIR(st.st_mode) && !made && options.links == WalkLinks::kPlaced) {
      // A folder again: the name changed between the looks. Look again, as
      // many times as a walk follows links.
      if (++links > kMaxLinksInWalk) return fail(ELOOP);
      walked.resize(walked_before);
      pending.push_back(std::move(level));
      continue;
    }
    // Something other than a folder stands there (or a link led to it).
    if (!link || by_kernel) return fail(options.make ? EEXIST : err);
    if (made || options.links != WalkLinks::kPlaced || (last && options.last_link_refused)) {
      return fail(err);
    }
    // The kernel's own links (/proc/self, a descriptor's name) lead where
    // their text may not: the kernel follows them, but never for a path
    // another account's link led to, as they may lead into a view of his.
    struct statfs fs;
    if (fstatfs(dir.get(), &fs) == 0 && static_cast<long>(fs.f_type) == kProcMagic) {
      if (!his_link.empty()) {
        return refuse_past_his("leads through /proc into another process's view");
      }
      ScopedFd through(OpenAt(dir.get(), name.c_str(), O_PATH | O_DIRECTORY));
      if (!through.valid()) return fail(errno);
      dir = std::move(through);
      readable = false;
      continue;
    }
    uint32_t placer = 0;
    const LinkVerdict verdict = JudgeLink(dir.get(), st, &placer);
    if (verdict == LinkVerdict::kRefuse) {
      if (!root) return fail(err);
      return refuse(EACCES, "link " + shown +
                                " stands in a folder others may write: its placer is not known");
    }
    if (const int ferr = follow_link(entry.get(), shown, verdict, placer); ferr != 0) return ferr;
  }
  if (options.entry && end != nullptr) {
    if (!at_entry) end->leaf = ".";  // a link's text ended in "." or "..": the folder itself
    // Marks still pending stand for links of others' that led to the entry
    // itself: it lies in his folder and, where it stands, is his.
    for (const Level& l : pending) {
      if (l.owner < 0) continue;
      struct stat st;
      if (fstat(dir.get(), &st) != 0) return fail(errno);
      if (const int err = check_past_his(dir.get()); err != 0) return err;
      if ((end->owner >= 0 && end->owner != l.owner) ||
          static_cast<int64_t>(st.st_uid) != l.owner) {
        return refuse(EACCES, "link " + l.name + " placed by " +
                                  Uid(static_cast<uint32_t>(l.owner)) +
                                  " leads into a folder not his");
      }
      end->owner = l.owner;
      end->owner_link = l.name;
    }
    end->his_link = his_link;
    end->his_uid = his_uid;
  }
  if (options.readable && !readable) {
    ScopedFd opened(OpenAt(dir.get(), ".", O_RDONLY | O_DIRECTORY));
    if (!opened.valid()) return fail(errno);
    dir = std::move(opened);
  }
  if (out != nullptr) *out = std::move(dir);
  return 0;
}

}  // namespace zb::os
