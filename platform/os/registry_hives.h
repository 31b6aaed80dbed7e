// Users' hives loaded under HKEY_LOCAL_MACHINE, as RegLoadKey and
// RegUnLoadKey do on Windows.
//
// A hive file belongs to its user, so it is only read: reached from its
// folder without following a link, checked whole in memory (a read-only
// SQLite image, trusted_schema off) and its keys and values copied into a
// private hive of ours beside the machine hive ("<machine hive>.hives/",
// root only). A user who has no hive file gets an empty one. Then the
// shell folders of the profile (the hive file's folder) are presented from
// its XDG files under the keys "User Shell Folders" and "Shell Folders" of
// "SOFTWARE\Microsoft\Windows\CurrentVersion\Explorer", where the hive holds no value
// of that name: values of the hive win. Writes through a loaded hive change
// only our copy.
//
// Every process of the machine sees HKLM\<name>\... as the loaded hive while
// it stays loaded. Loads of one name are counted, across processes: each
// load takes one reference and each unload drops one; the copy goes with
// the last. A load whose count was left by an earlier boot starts afresh.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/os/registry.h"

namespace zb::os {

// Loads `file` under `root`\`name`. `root` must be HKEY_LOCAL_MACHINE and
// `name` a SID text (ERROR_INVALID_PARAMETER otherwise). Needs root
// (ERROR_PRIVILEGE_NOT_HELD). A name already loaded only gains a reference
// (the file given then is not read). A file that is not a sound hive is
// ERROR_BADDB; a link or folder at its name ERROR_ACCESS_DENIED.
[[nodiscard]] uint32_t RegLoadKey(RegHive root, std::string_view name, const std::string& file);

// Drops one reference of `root`\`name`; ERROR_FILE_NOT_FOUND when it is not loaded.
[[nodiscard]] uint32_t RegUnLoadKey(RegHive root, std::string_view name);

// For the store: when the first name `first` of a key path of `hive` is a
// loaded hive, its file (the rest of the path lies in it).
bool LoadedHiveFile(RegHive hive, std::string_view first, std::string* file);

}  // namespace zb::os
