// Whether a library file found through a setting may be loaded into this
// process. Libraries of the crypto layer (libzbcl, libzbsiglib) are looked
// for in the instance's home folder, a registry value; whoever can write that
// file or its folder could run code in every process of the product, and
// libzbsiglib decides which tokens are genuine.
//
// Thread-safe; reads only file status.
#pragma once

#include <string>

namespace zbcrypt {

// "" when code at `path` may run here, else why not: the file or its folder
// is writable by others (a sticky folder excepted), or belongs to someone
// other than root, this user or the owner of libtarrowby's own file. A
// missing file is left to the loader to report.
std::string UntrustedModuleReason(const std::string& path);

// The folder part of a path ("" when it holds no "/").
std::string FolderOf(const std::string& path);

}  // namespace zbcrypt
