// The log folder's trust rule, and its files', in one place. A folder that log files go to
// must be a real folder (never a link) that no one but its owner can replace
// or fill: owned by this user, or by root for the machine folder, and closed
// to others' writes. Missing levels are made and checked the same way.
//
// Each function makes what is missing and answers with the folder, or says
// no (false or empty); it never throws and leaves errno unspecified. A
// folder that passes may still be closed to this user's writes: callers that
// take a fallback folder pass `usable`, which says whether they can write
// there. Thread-safe (no state of its own).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace zb::os {

// A log folder named by the caller or by the configuration. The folder and the
// levels missing below its last existing folder are opened without following
// a link, made 0755 when missing, and must belong to this user, or to root
// while closed to others' writes. The existing folders above are followed as
// the system resolves them: they are the configuration's choice.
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
