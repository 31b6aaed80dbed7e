// One pass over the names in a folder, as FindFirstFile and FindNextFile give
// them ("." and ".." first), in UTF-8. ZBDirectory and ZBDirectoryW are two
// faces of it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/os/file.h"

namespace zb_internal {

class DirectoryListing {
 public:
  // 0, or the error as the C run-time names it: 2 for a missing folder, 13
  // for a denied one, other system codes as they are; `*code` receives the
  // system's code. A folder that cannot be listed as such while it is a
  // folder (ERROR_PATH_NOT_FOUND) lists nothing.
  int32_t Open(const char* folder, uint32_t* code);
  // The next name, or null at the end (`*error` 0), when nothing is open
  // (`*error` -1) or on a failure (`*error` the system's code).
  std::string* Read(int32_t* error);
  // 0, or -1 when closing failed.
  int Close();
  bool is_open() const { return open_; }
  // The status of entry `name` of the open folder (links followed with
  // `follow_link`): 0 or the errno value; EBADF when nothing is open.
  int Status(const char* name, zb::os::FileStatus* status, bool follow_link) const {
    return reader_.Status(name, status, follow_link);
  }

 private:
  zb::os::DirectoryReader reader_;
  std::string name_;
  bool open_ = false;
  bool first_ = false;
  bool empty_ = false;
};

}  // namespace zb_internal
