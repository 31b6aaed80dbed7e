// The log folder's trust rule, and its files', in one place. Every level
// above a log folder passes the trust rule of trusted_file.h (walked as given
// from "/", root's or this user's, written by nobody else; a root-owned
// sticky folder excepted), so its name leads where it led when checked. The
// folder itself is a real folder (never a link), owned by this user, or by
// root for the machine folder, and closed to others' writes; its group or an
// access list may let the accounts impersonation serves write it, so a
// writer or a maintainer works inside it only through the descriptor these
// functions hand back (openat, renameat, unlinkat), never by name again.
// Missing levels are made 0755, each inside a level that passed.
//
// Each function (a maintainer's open aside) makes what is missing and
// answers with the folder, or says no (false, an error or empty); it never
// throws and leaves errno unspecified. A folder that passes may still be
// closed to this user's writes: callers that take a fallback folder pass
// `usable`, which says whether they can write there. Thread-safe (no state
// of its own).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/os/scoped_handle.h"

namespace zb::os {

// Who opens a log folder: a writer, which makes it when missing and takes it
// only from this user or root; or root's maintenance (pruning, compression),
// which takes the folder of any owner as it stands, since it works there
// only through the descriptor.
enum class LogFolderUse : uint8_t { kWrite, kMaintain };

// Opens the log folder `folder` (readable: it can be listed) by the rule
// above. 0 and `*out`, or the errno value (EACCES for a folder or level that
// fails the rule, the reason in `*why` when given).
[[nodiscard]] int OpenLogFolder(const std::string& folder, LogFolderUse use, ScopedFd* out,
                                std::string* why = nullptr);

// A log folder named by the caller or by the configuration passes the rule
// for a writer (made when missing).
bool EnsureTrustedLogFolder(const std::string& folder);

using FolderUsable = std::function<bool(const std::string& folder)>;

// Whether the open file `fd` may take this user's log lines where others may
// have put it: a regular file with no second name, owned by this user or
// root. Who else may write it (a group, an access list) is its owner's
// choice, and such a file is used as it is.
bool IsTrustedLogFile(int fd);

// The machine folder $SOLMIRA_LOG_ROOT/<focus> (root-owned, made by root),
// when `usable`; else empty. An empty focus stands for the root itself.
std::string MachineLogFolder(std::string_view focus, const FolderUsable& usable);

// A folder of this user only: $XDG_RUNTIME_DIR/solmira/log, else
// $HOME/.cache/solmira/log (0700), the first that is `usable`; else empty.
std::string PrivateLogFolder(const FolderUsable& usable);

}  // namespace zb::os
