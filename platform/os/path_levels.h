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

}  // namespace zb::os
