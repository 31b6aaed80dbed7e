#include "platform/os/trusted_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/error.h"
#include "platform/os/file.h"
#include "platform/os/path_levels.h"
#include "platform/os/winerror.h"

namespace zb::os {
namespace {

constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

uint32_t Refuse(std::string* why, const std::string& text) {
  if (why != nullptr) *why = text;
  return ERROR_ACCESS_DENIED;
}

uint32_t Missing(std::string* why, const std::string& path, int err, bool last) {
  if (why != nullptr) *why = path + " cannot be opened (errno " + std::to_string(err) + ")";
  if (err == ENOENT) return last ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
  if (err == ENOTDIR) return ERROR_PATH_NOT_FOUND;
  return Win32FromErrno(Errno(err));
}

// Owner and mode: root's or ours, and nobody else may write it. Others may
// write a root-owned sticky folder but not rename or delete what is not theirs.
bool OwnerAndModeTrusted(const struct stat& st, const std::string& shown, std::string* why) {
  const uid_t me = geteuid();
  if (st.st_uid != 0 && st.st_uid != me) {
    if (why != nullptr) {
      *why = shown + " belongs to uid " + std::to_string(st.st_uid) + ", neither root nor uid " +
             std::to_string(me);
    }
    return false;
  }
  const bool sticky_root_folder = S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & S_ISVTX);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky_root_folder) {
    if (why != nullptr) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      *why = shown + " may be written by its group or others (mode " + mode + ")";
    }
    return false;
  }
  return true;
}

// A level of a walk is only ever opened as a folder; files go through
// OpenRegularFileAt.
int OpenFolderAt(int folder, const char* name) {
  int fd;
  do {
    fd = openat(folder, name, kFolderFlags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens `name` below `at` as the next level of a walk, without following a
// link, and checks what it is and who may change it; `shown` names it in a
// refusal. On success `*next` holds it and `st` its status.
uint32_t OpenLevel(int at, const std::string& name, bool as_folder, bool last,
                   const std::string& shown, std::string* why, struct stat& st, ScopedFd* next) {
  // A file is opened for reading only once it is known to be a regular one.
  int fd = -1;
  const int err = as_folder ? ((fd = OpenFolderAt(at, name.c_str())) < 0 ? errno : 0)
                            : OpenRegularFileAt(at, name.c_str(), &fd);
  ScopedFd opened(fd);
  if (err != 0) {
    // A name that was a folder or no link when looked at is a link or a
    // file now.
    if (err == ELOOP || (err == ENOTDIR && as_folder)) {
      return Refuse(why, shown + " changed while it was checked");
    }
    if (err == EACCES && !as_folder) return Refuse(why, shown + " is not a regular file");
    return Missing(why, shown, err, last);
  }
  if (fstat(opened.get(), &st) != 0) return Missing(why, shown, errno, last);
  if (as_folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    return Refuse(why, shown + (as_folder ? " is not a folder" : " is not a regular file"));
  }
  if (!OwnerAndModeTrusted(st, shown, why)) return ERROR_ACCESS_DENIED;
  *next = std::move(opened);
  return ERROR_SUCCESS;
}

// A folder above the one a walk stands in: what it was, to check that ".."
// leads back to it, and how long its path was.
struct Above {
  dev_t dev;
  ino_t ino;
  size_t shown_size;
};

// Walks `path` as given, reading each link from the checked folder that
// holds it; `want_folder` selects what the last name must be, and a
// `make_mode` other than 0 makes a missing folder (in a folder that passed)
// with that mode. Two descriptors at most are open, whatever the depth.
uint32_t WalkAsGiven(const char* path, bool want_folder, uint32_t make_mode, ScopedFd* out,
                     std::string* why) {
  if (path == nullptr || path[0] == '\0') return Missing(why, "an empty path", ENOENT, true);
  std::string text(path);
  if (text[0] != '/') {
    std::unique_ptr<char, decltype(&free)> here(getcwd(nullptr, 0), &free);
    if (!here) return Missing(why, text, errno, true);
    text = std::string(here.get()) + "/" + text;
  }
  ScopedFd at;
  struct stat here;
  std::string shown;
  std::vector<Above> above;
  auto start_at_root = [&]() -> uint32_t {
    at.reset(OpenFolderAt(AT_FDCWD, "/"));
    shown = "/";
    above.clear();
    if (!at.valid() || fstat(at.get(), &here) != 0) return Missing(why, "/", errno, false);
    return OwnerAndModeTrusted(here, "/", why) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
  };
  if (const uint32_t error = start_at_root(); error != ERROR_SUCCESS) return error;

  std::vector<std::string> pending;
  PushPathLevels(text, &pending);
  int links = 0;
  struct stat st;
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      if (above.empty()) continue;  // ".." of "/" is "/"
      // Back to the folder this one was reached from, which it must be.
      ScopedFd up(OpenFolderAt(at.get(), ".."));
      if (!up.valid() || fstat(up.get(), &st) != 0) return Missing(why, shown, errno, false);
      if (st.st_dev != above.back().dev || st.st_ino != above.back().ino) {
        return Refuse(why, shown + " changed while it was checked");
      }
      shown.resize(above.back().shown_size);
      above.pop_back();
      at = std::move(up);
      here = st;
      continue;
    }
    const bool last = pending.empty();
    const bool as_folder = !last || want_folder;
    const std::string next_shown = shown == "/" ? "/" + name : shown + "/" + name;
    if (fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      int err = errno;
      if (err == ENOENT && make_mode != 0 && as_folder) {
        if (mkdirat(at.get(), name.c_str(), static_cast<mode_t>(make_mode)) != 0 &&
            errno != EEXIST) {
          return Missing(why, next_shown, errno, last);
        }
        err = fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
      }
      if (err != 0) return Missing(why, next_shown, err, last);
    }
    if (S_ISLNK(st.st_mode)) {
      // Only a link that nobody but root or we could have put there is
      // followed; what it names is walked (and checked) in its turn.
      if (!LinkPlacedByRootOrCaller(at.get(), name.c_str())) {
        return Refuse(why, next_shown + " is a link that another account may have put there");
      }
      if (++links > kMaxLinksInWalk) return Missing(why, next_shown, ELOOP, last);
      std::string target(4096, '\0');
      const ssize_t n = readlinkat(at.get(), name.c_str(), target.data(), target.size());
      if (n < 0) return Missing(why, next_shown, errno, last);
      if (static_cast<size_t>(n) >= target.size()) {
        return Missing(why, next_shown, ENAMETOOLONG, last);
      }
      target.resize(static_cast<size_t>(n));
      if (!target.empty() && target[0] == '/') {
        if (const uint32_t error = start_at_root(); error != ERROR_SUCCESS) return error;
      }
      PushPathLevels(target, &pending);
      continue;
    }
    if (!last && !S_ISDIR(st.st_mode)) return Missing(why, next_shown, ENOTDIR, false);
    if (as_folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
      return Refuse(why, next_shown + (as_folder ? " is not a folder" : " is not a regular file"));
    }
    ScopedFd next;
    const uint32_t error = OpenLevel(at.get(), name, as_folder, last, next_shown, why, st, &next);
    if (error != ERROR_SUCCESS) return error;
    above.push_back({here.st_dev, here.st_ino, shown.size()});
    shown = next_shown;
    at = std::move(next);
    here = st;
  }
  if (want_folder ? !S_ISDIR(here.st_mode) : !S_ISREG(here.st_mode)) {
    return Refuse(why, shown + (want_folder ? " is not a folder" : " is not a regular file"));
  }
  *out = std::move(at);
  return ERROR_SUCCESS;
}

}  // namespace

uint32_t OpenTrustedFile(const char* path, ScopedFd* file, std::string* why) {
  // Walked as given, never resolved first: a link counts only where root or
  // the caller could have put it.
  return WalkAsGiven(path, false, 0, file, why);
}

uint32_t OpenTrustedFolder(const char* path, ScopedFd* folder, std::string* why) {
  return WalkAsGiven(path, true, 0, folder, why);
}

uint32_t OpenTrustedFolderAsGiven(const char* path, uint32_t make_mode, ScopedFd* folder,
                                  std::string* why) {
  return WalkAsGiven(path, true, make_mode, folder, why);
}

}  // namespace zb::os
