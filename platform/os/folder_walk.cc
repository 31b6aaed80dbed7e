// The one walk of a path from a descriptor (path_levels.h): every level is
// opened below the one before it without following a link, and a link met
// on the way is followed only as far as whoever could have placed it may
// lead root.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/file.h"
#include "platform/os/path_levels.h"

namespace zb::os {
namespace {

constexpr long kProcMagic = 0x9fa0;  // PROC_SUPER_MAGIC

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
struct Level {
  std::string name;
  int64_t owner = -1;
};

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

int WalkFolders(const std::string& path, const WalkOptions& options, ScopedFd* out,
                std::string* failed) {
  if (path.empty()) return ENOENT;
  const bool root = geteuid() == 0;
  ScopedFd dir(OpenAt(AT_FDCWD, path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY));
  if (!dir.valid()) return errno;
  std::vector<std::string> names;
  PushPathLevels(path, &names);
  std::vector<Level> pending;
  pending.reserve(names.size());
  for (std::string& name : names) pending.push_back({std::move(name)});
  std::string walked;  // the levels so far, as `*failed` names them
  int links = 0;
  int marks = 0;            // marks still pending
  bool his_ground = false;  // a link of another account's was followed
  const auto fail = [&](int err) {
    if (failed != nullptr) *failed = walked;
    return err;
  };
  bool readable = false;  // `dir` was opened for reading
  while (!pending.empty()) {
    Level level = std::move(pending.back());
    pending.pop_back();
    if (level.owner >= 0) {
      --marks;
      struct stat st;
      if (fstat(dir.get(), &st) != 0) return fail(errno);
      if (static_cast<int64_t>(st.st_uid) != level.owner) return fail(EACCES);
      continue;
    }
    const std::string& name = level.name;
    if (name == ".") continue;
    const size_t walked_before = walked.size();
    walked += (walked.empty() && path[0] != '/' ? "" : "/") + name;
    if (name == "..") {
      // Up from a folder another account led to is up from his ground,
      // which he may have put anywhere below folders of others.
      if (his_ground && marks == 0) return fail(EACCES);
      ScopedFd up(OpenAt(dir.get(), "..", O_PATH | O_DIRECTORY));
      if (!up.valid()) return fail(errno);
      dir = std::move(up);
      readable = false;
      continue;
    }
    const bool last = std::all_of(pending.begin(), pending.end(),
                                  [](const Level& l) { return l.owner < 0 && l.name == "."; });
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
    // their text may not: the kernel follows them.
    struct statfs fs;
    if (fstatfs(dir.get(), &fs) == 0 && static_cast<long>(fs.f_type) == kProcMagic) {
      ScopedFd through(OpenAt(dir.get(), name.c_str(), O_PATH | O_DIRECTORY));
      if (!through.valid()) return fail(errno);
      dir = std::move(through);
      readable = false;
      continue;
    }
    uint32_t placer = 0;
    const LinkVerdict verdict = JudgeLink(dir.get(), st, &placer);
    if (verdict == LinkVerdict::kRefuse) return fail(root ? EACCES : err);
    char target[4096];
    const ssize_t n = readlinkat(entry.get(), "", target, sizeof target);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target) {
      return fail(n < 0 ? errno : ENAMETOOLONG);
    }
    if (++links > kMaxLinksInWalk) return fail(ELOOP);
    if (verdict == LinkVerdict::kIntoPlacersFolder) {
      pending.push_back({std::string(), static_cast<int64_t>(placer)});
      ++marks;
      his_ground = true;
    }
    const std::string to(target, static_cast<size_t>(n));
    names.clear();
    PushPathLevels(to, &names);
    for (std::string& part : names) pending.push_back({std::move(part)});
    if (to[0] == '/') {
      // Go on at the link's target, one name at a time like the rest.
      ScopedFd top(OpenAt(AT_FDCWD, "/", O_PATH | O_DIRECTORY));
      if (!top.valid()) return fail(errno);
      dir = std::move(top);
      readable = false;
    }
    // A relative target goes on from the folder that holds the link.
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
