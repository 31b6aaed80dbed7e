// Users' hives loaded under HKEY_LOCAL_MACHINE, as RegLoadKey and
// RegUnLoadKey do on Windows.
//
// A hive file belongs to its user, so it is only read: reached from its
// folder without following a link, read whole into memory (at most 256 MiB
// of file and 64 MiB of log, laid over each other) and checked there as a
// read-only SQLite image of the store's exact schema, guarded
// (sqlite_guard.h) and bounded. Its keys and values are then copied, row by
// row in one transaction, into a private hive of ours beside the machine
// hive ("<machine hive>.hives/", root's, readable by all), root's alone
// while it is filled and handed to the account the name stands for
// (IdOfSid, credentials.h) after. The copy may be read (and written) by
// root and by that account alone: any other process gets
// ERROR_ACCESS_DENIED for every path below the name while it is loaded,
// never the machine hive's keys of that name. Root reads and writes the
// copy as a file another account may change (registry_store.h). A user who
// has no hive file gets an empty one. The shell folders of the profile (the
// hive file's folder) are presented from its XDG files under the keys "User
// Shell Folders" and "Shell Folders" of
// "SOFTWARE\Microsoft\Windows\CurrentVersion\Explorer", where the hive holds
// no value of that name: values of the hive win. Writes through a loaded
// hive change only our copy. A handle opened below a loaded hive belongs to
// that load: once it is unloaded, every call on the handle is
// ERROR_KEY_DELETED, even after the name is loaded again.
//
// Every process of the machine sees HKLM\<name>\... as the loaded hive while
// it stays loaded. Loads of one name are counted, across processes: each
// load takes one reference and each unload drops one; the copy goes with
// the last. A load whose count was left by an earlier boot starts afresh.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/registry.h"

namespace zb::os {

// Loads `file` under `root`\`name`. `root` must be HKEY_LOCAL_MACHINE and
// `name` a SID text (ERROR_INVALID_PARAMETER otherwise). Needs root
// (ERROR_PRIVILEGE_NOT_HELD). A name already loaded only gains a reference
// (the file given then is not read). A file that is not a sound hive is
// ERROR_BADDB; a link or folder at its name, or a link on its way below its
// account's home, ERROR_ACCESS_DENIED. The copies' folder is made only in a
// machine-hive folder that passes the trust rule (trusted_file.h), else
// ERROR_ACCESS_DENIED.
[[nodiscard]] uint32_t RegLoadKey(RegHive root, std::string_view name, const std::string& file);

// Drops one reference of `root`\`name`; ERROR_FILE_NOT_FOUND when it is not loaded.
[[nodiscard]] uint32_t RegUnLoadKey(RegHive root, std::string_view name);

// For the store: when the first name `first` of a key path of `hive` is a
// loaded hive, ERROR_SUCCESS, its file (the rest of the path lies in it) and,
// when `load` is given, the number of that load (each load of a name has
// its own, and its copy's keys are counted from it, so a handle of an
// earlier load finds none of them); ERROR_FILE_NOT_FOUND when it is not;
// any other error when this process cannot tell (the path then names no key
// it may read).
[[nodiscard]] uint32_t LoadedHiveFile(RegHive hive, std::string_view first, std::string* file,
                                      uint64_t* load = nullptr);

// Whether `file` is the name of a loaded hive's copy: only a load makes one.
bool IsHiveCopy(const std::string& file);

// The path a key shows below its root key: the loaded hive's name (if any)
// before the key's path in that hive.
std::string PathBelowRoot(const std::string& loaded, std::string stored);

// Where the key `names` below the root key of `hive` lies: in a loaded
// user hive when its first name is one (that name is then taken off `names`
// and given in *loaded, spelled "S-...", and its load number in *load),
// else in the root key's own file (*loaded empty, *load 0). Errors as
// LoadedHiveFile's.
[[nodiscard]] uint32_t RouteKeyNames(RegHive hive, std::vector<std::string_view>* names,
                                     std::string* file, std::string* loaded,
                                     uint64_t* load = nullptr);

// For the store: whether root may write the hive file `file` (any other
// user writes only what the system lets it). The file must be owned by root,
// or be a loaded hive's copy owned by its own account, and be reached
// through folders only root may change (OpenTrustedFolderAsGiven,
// trusted_file.h) without a link where others may write the folder: else
// ERROR_ACCESS_DENIED. A link at the name is followed only in a folder only
// root may write, and what it names is walked as written, by the same rule.
// `links` bounds the links followed.
[[nodiscard]] uint32_t TrustHiveFile(const std::string& file, int links = 8);
// For the store, before root makes the missing hive `file`: its folder must
// pass the same rule (no other account can change a name on the way or in
// it), else ERROR_ACCESS_DENIED; a missing folder keeps its not-found error.
// Any other user is not judged.
[[nodiscard]] uint32_t TrustHiveFolder(const std::string& file);

}  // namespace zb::os
