// Files and folders that code or secrets may be taken from.
//
// A library loaded into the process, a key file or a folder a privileged
// process mounts on must be something only root or the process's own user
// could have put there. The rule, applied the same way to every such name:
// - the path is walked as given, from "/" (or the current folder) one opened
//   folder at a time, never resolved first, each opened relative to the one
//   above without following a link and checked on the opened folder itself:
//   owned by root or the effective user, with no group or other write bit
//   (a root-owned sticky folder such as /tmp excepted);
// - a link on the way is read (and what it names walked in its turn) only
//   where root or the caller could have put it: in a folder that passed, or
//   in a root-owned sticky folder when the link itself is theirs;
// - the last name is opened relative to the last folder without following a
//   link, and a file is opened for reading only once its type was checked
//   on a descriptor that cannot act on it (a FIFO, a device or a terminal is
//   never opened for use); it must be a regular file (a folder for
//   OpenTrustedFolder) under the same owner and mode rule.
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

// The same walk for a folder that may be made (one to mount on, say): a link
// in a folder others may write is refused even when it leads to a trusted
// folder (folder creation follows links by the same rule). Two descriptors
// at most are held, however deep the path. With a `make_mode` other than 0 a
// missing level is made with that mode (less the umask) inside the folder
// above it once that folder has passed: nothing is made where the rule fails.
[[nodiscard]] uint32_t OpenTrustedFolderAsGiven(const char* path, uint32_t make_mode,
                                                ScopedFd* folder, std::string* why);

}  // namespace zb::os
