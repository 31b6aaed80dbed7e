// Splitting a path into the names a walk opens one at a time; for the
// layer's own walks (folder creation, trusted folders), not for callers.
#pragma once

#include <string>
#include <vector>

namespace zb::os {

// As many links as the kernel follows in one lookup.
inline constexpr int kMaxLinksInWalk = 40;

// Pushes the names of `path` (empty names dropped) onto `pending`, which a
// walk takes from its back: the first name ends up last, so it comes first.
void PushPathLevels(const std::string& path, std::vector<std::string>* pending);

// Whether the link `name` in the open folder `dir` may be followed: only root
// or the caller could have put it there. So it is in a folder one of them
// owns that nobody else may write; in a root-owned sticky folder, which
// others write but where nobody replaces what is not theirs, only when the
// link itself belongs to root or the caller (the kernel's own rule for
// sticky folders). Both walks (folder creation, trusted folders) use it.
bool LinkPlacedByRootOrCaller(int dir, const char* name);

}  // namespace zb::os
