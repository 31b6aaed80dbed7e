// User profiles as the account database gives them, and the XDG folders of a
// profile, for the keys Windows keeps about profiles (ProfileList, a user's
// shell folders).
//
// A profile is a login account (or root) with its home folder. Files inside a
// profile belong to its user, who may swap any name there for a link while we
// run as root: they are reached from the opened profile folder, one name at a
// time, never following a link. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zb::os {

struct AccountProfile {
  std::string sid;   // UserSid of the account
  std::string home;  // its home folder, as the account database gives it
};

// Root ("S-1-5-18") and every login account, by user id.
std::vector<AccountProfile> AccountProfiles();

// The folder that holds most homes of `profiles` ("/home" when none or a tie).
std::string ProfilesParentFolder(const std::vector<AccountProfile>& profiles);

// Opens `relative` ("a/b/c") below the folder `base` for reading: `base` is
// opened as given (the caller trusts it), every later name without following
// a link. 0 and `*fd` (close-on-exec), or the errno value (ELOOP for a link).
[[nodiscard]] int OpenBelowNoFollow(const std::string& base, const std::string& relative,
                                    bool directory, int* fd);

// Reads the whole regular file `relative` below `base` as OpenBelowNoFollow
// reaches it; a file larger than `limit` is EFBIG, anything but a regular
// file EINVAL. 0 or the errno value.
[[nodiscard]] int ReadFileBelowNoFollow(const std::string& base, const std::string& relative,
                                        uint64_t limit, std::string* bytes);

// The shell-folder values of the profile folder `home` from its XDG files:
// ~/.config/user-dirs.dirs (XDG's defaults for a folder it does not name, or
// when it is missing or unreadable), ~/.config and ~/.local/share for the
// application-data folders. Pairs of (Windows value name, absolute path),
// paths joined with "/".
std::vector<std::pair<std::string, std::string>> XdgShellFolders(const std::string& home);

// A folder of the process's own user by the shell's folder number, as
// SHGetSpecialFolderPath gives it: 40 the home, 26 "<home>/.config", 28
// "<home>/.local/share" (the folders XdgShellFolders presents for every
// profile), 37 the folder of the machine hive, 35 "/var/lib". False (and
// `folder` untouched) for another number or when the home is unknown.
bool ProcessShellFolder(int number, std::string* folder);

// Whether `path` is a folder reached without following any link: below
// `profile` (opened as given) when it lies there, else from "/".
bool IsFolderNoFollow(const std::string& profile, const std::string& path);

// Puts the value of each environment variable named as %NAME% in `text`
// (ExpandEnvironmentStrings); unknown names and a lone "%" stay as written.
std::string ExpandEnvironmentText(std::string_view text);

}  // namespace zb::os
