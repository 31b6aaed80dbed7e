// Mount tables as the kernel lists them (proc_pid_mountinfo(5)).
#pragma once

#include <string>
#include <vector>

namespace zb::os {

// One mount: the fields this layer reads, escapes undone.
struct MountInfoRow {
  std::string id;      // mount id, as the table writes it
  std::string device;  // "major:minor" of the mounted file system
  std::string point;
  std::string type;  // empty with `source` when the line has no " - " part
  std::string source;
};

// Reads the table `path` (/proc/self/mountinfo, /proc/<pid>/mountinfo). Lines
// with fewer than five fields are left out. False when it cannot be read.
[[nodiscard]] bool ReadMountInfo(const char* path, std::vector<MountInfoRow>* rows);

}  // namespace zb::os
