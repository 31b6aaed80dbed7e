// Files and folders that code or secrets may be taken from.
//
// A library loaded into the process, a key file or a folder a privileged
// process mounts on must be something only root or the process's own user
// could have put there. The rule, applied the same way to every such name:
// - the path is resolved once (links on the way are followed, so a link into
//   another folder brings that folder under the rule);
// - the resolved path is walked from "/" one opened folder at a time, each
//   opened relative to the one above without following a link and checked on
//   the opened folder itself: owned by root or the effective user, with no
//   group or other write bit (a root-owned sticky folder such as /tmp
//   excepted);
// - the last name is opened relative to the last folder without following a
//   link, and a file is opened for reading only once its type was checked
//   on a descriptor that cannot act on it (a FIFO, a device or a terminal is
//   never opened for use); it must be the very file the path resolved to, a
//   regular file (a folder for OpenTrustedFolder) under the same owner and
//   mode rule.
// What is handed back is what was checked: a folder swapped for a link
// meanwhile fails the walk instead of leading elsewhere.
//
// Results are Windows error numbers: ERROR_FILE_NOT_FOUND or
// ERROR_PATH_NOT_FOUND when the name is missing, ERROR_ACCESS_DENIED when it
// may not be trusted (the reason, naming the offending path, in `*why`).
// Outputs are untouched on failure. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/os/scoped_handle.h"

namespace zb::os {

// Opens the regular file at `path` for reading (close-on-exec).
[[nodiscard]] uint32_t OpenTrustedFile(const char* path, ScopedFd* file, std::string* why);

// Opens the folder at `path` as a handle to work relative to (O_PATH: enough
// for openat, linkat, unlinkat, fstat and a mount target; open "." relative
// to it for anything that needs a readable descriptor).
[[nodiscard]] uint32_t OpenTrustedFolder(const char* path, ScopedFd* folder, std::string* why);

// For a folder whose place matters, not only its contents (one to mount on,
// say): `path` is walked as given, not resolved first, so every folder on
// the way passes the rule, and a link on the way is read (and followed) only
// from a folder that passed: a link in a folder others may write is refused
// even when it leads to a trusted folder, and in a root-owned sticky folder
// only a link that root or the caller owns is followed (folder creation
// follows links by the same rule). Two descriptors at most are held, however
// deep the path. With a `make_mode` other than 0 a
// missing level is made with that mode (less the umask) inside the folder
// above it once that folder has passed: nothing is made where the rule fails.
[[nodiscard]] uint32_t OpenTrustedFolderAsGiven(const char* path, uint32_t make_mode,
                                                ScopedFd* folder, std::string* why);

}  // namespace zb::os
