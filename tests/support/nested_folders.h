// Folders nested deeper than a path can name, as another account may make
// them to wear out a privileged walk.
#pragma once

#include <string>

namespace zbtest {

// Makes `levels` folders named "d", each inside the one before, below `top`
// (which exists), and an empty file `leaf` in the last one. Each level is made
// from the descriptor of the one above it, since the path soon outgrows
// PATH_MAX. False (with a test failure) when a level could not be made.
bool MakeNestedFolders(const std::string& top, int levels, const std::string& leaf = "bottom");

// Removes what MakeNestedFolders left below `top` (whatever remains of it), a
// level at a time from the top, so the test's folder can be removed by path.
void RemoveNestedFolders(const std::string& top);

// Puts a memory disk over the folder `folder` (which exists) for this process
// alone, in a mount namespace of its own, so a deep chain made there is made
// and dropped at memory speed and goes with the process. False when this
// machine gives no right to mount: the folder then stays on its disk.
bool UseMemoryDiskAt(const std::string& folder);

// Raises this process's limit of open descriptors to `count` (as root may),
// so that a walk which holds one per level meets its end only at the depth
// under test. False when the limit could not be raised.
bool RaiseDescriptorLimit(unsigned long count);

}  // namespace zbtest
