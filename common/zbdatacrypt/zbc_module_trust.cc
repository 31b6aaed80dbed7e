/*
 * Judges a library file and then its folder by owner and write permission alone, and returns the
 * first objection as text, or an empty string when neither raises one.
 */
#include "common/zbdatacrypt/zbc_module_trust.h"

#include <cstdint>

#include "platform/os/file.h"
#include "platform/os/module.h"
#include "shared/zblib/zbmodule.h"

namespace zbcrypt {
namespace {

// The owner of libtarrowby's own file: whoever installed the library may
// also have installed the primitives (a build tree, a private prefix).
uint32_t InstallOwner() {
  std::string own;
  zb::os::FileStatus status;
  if (!zb::os::GetModuleFilePath(zbModuleHandle(), &own) ||
      zb::os::StatFile(own.c_str(), &status) != 0) {
    // Falls back to root, an owner the check accepts anyway, so a failed lookup admits nobody new.
    return 0;
  }
  return status.owner;
}

}  // namespace

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string UntrustedModuleReason(const std::string& path) {
  const uint32_t me = zb::os::EffectiveUserId();
  const uint32_t installer = InstallOwner();
  for (const std::string& item : {path, FolderOf(path)}) {
    if (item.empty()) continue;
    zb::os::FileStatus status;
    if (zb::os::StatFile(item.c_str(), &status) != 0) continue;
    const bool sticky = (status.mode & 01000) != 0;
    // In a sticky folder such as one of mode 1777, others may add files but not replace this one;
    // on a plain file the bit excuses nothing.
    if ((status.mode & 0002) != 0 && !(sticky && status.IsDirectory())) {
      return item + " is writable by others";
    }
    if (status.owner != 0 && status.owner != me && status.owner != installer) {
      return item + " belongs to another user";
    }
  }
  return "";
}

}  // namespace zbcrypt
