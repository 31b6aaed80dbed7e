#include "platform/os/log_folder.h"

#include <cerrno>
#include <vector>

#include "platform/os/file.h"
#include "platform/os/path_levels.h"
#include "platform/os/settings.h"
#include "platform/os/trusted_file.h"
#include "platform/os/winerror.h"

namespace zb::os {

namespace {

int Refused(std::string* why, const std::string& text) {
  if (why != nullptr) *why = text;
  return EACCES;
}

}  // namespace

int OpenLogFolder(const std::string& folder, LogFolderUse use, ScopedFd* out, std::string* why) {
  // "." and ".." are taken by name ("a/b/.." is "a"), so the folder is the
  // last name of what is walked; ".." that leave a relative path stay, for
  // the walk of the levels above.
  if (folder.empty()) return Refused(why, "no log folder given");
  std::vector<std::string> levels;
  PushPathLevels(folder, &levels);
  std::vector<std::string> kept;
  for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
    if (*it == ".") continue;
    if (*it == ".." && !kept.empty() && kept.back() != "..") {
      kept.pop_back();
    } else if (*it != ".." || folder.front() != '/') {
      kept.push_back(*it);
    }
  }
  // "/" holds no log files; nor does a name that is only "..".
  if (kept.empty() || kept.back() == "..") return Refused(why, folder + " names no folder");
  const std::string name = kept.back();
  kept.pop_back();
  std::string above = folder.front() == '/' ? "" : ".";
  for (const std::string& level : kept) above += "/" + level;
  if (above.empty()) above = "/";
  const std::string path = (above == "/" ? "" : above) + "/" + name;
  const bool writer = use == LogFolderUse::kWrite;
  ScopedFd parent;
  std::string reason;
  if (const uint32_t error =
          OpenTrustedFolderAsGiven(above.c_str(), writer ? 0755 : 0, &parent, &reason);
      error != ERROR_SUCCESS) {
    if (why != nullptr) *why = reason;
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ENOENT : EACCES;
  }
  ScopedFd opened;
  if (const int err = OpenFolderAt(parent.get(), name.c_str(), writer ? 0755 : 0, &opened);
      err != 0) {
    if (err == ELOOP || err == ENOTDIR) return Refused(why, path + " is a link or not a folder");
    if (why != nullptr) *why = path + " cannot be opened (errno " + std::to_string(err) + ")";
    return err;
  }
  FileStatus st;
  if (const int err = StatOpenFile(opened.get(), &st); err != 0) return err;
  if (writer) {
    const uint32_t me = EffectiveUserId();
    if (st.owner != me && st.owner != 0) {
      return Refused(why, path + " belongs to uid " + std::to_string(st.owner));
    }
    // A group or an access list may let the accounts impersonation serves
    // write it; anyone is too many.
    if ((st.mode & 0002) != 0) return Refused(why, path + " may be written by anyone");
  }
  *out = std::move(opened);
  return 0;
}

bool EnsureTrustedLogFolder(const std::string& folder) {
  ScopedFd opened;
  return OpenLogFolder(folder, LogFolderUse::kWrite, &opened) == 0;
}

bool IsTrustedLogFile(int fd) {
  FileStatus st;
  // No link count is a file deleted since it was opened: the writer notices
  // and follows the name.
  if (StatOpenFile(fd, &st) != 0 || !st.IsRegular() || st.links > 1) return false;
  // The write permissions the owner granted (a group, an access list for
  // the accounts it serves) are the owner's choice.
  return st.owner == EffectiveUserId() || st.owner == 0;
}

std::string MachineLogFolder(std::string_view focus, const FolderUsable& usable) {
  const std::string root(SettingValue(Setting::kLogRoot));
  if (root.empty() || root.front() != '/') return std::string();
  // The root's parent is the system's (/var/log); the two levels below it are ours.
  const size_t slash = root.find_last_of('/');
  const std::string parent = slash == 0 ? "/" : root.substr(0, slash);
  std::vector<std::string> chain = {root.substr(slash + 1)};
  if (!focus.empty()) chain.emplace_back(focus);
  if (chain.front().empty()) return std::string();
  if (!EnsureTrustedFolderChain(parent, chain, 0755, 0, false)) return std::string();
  std::string folder = root;
  if (!focus.empty()) folder.append("/").append(focus);
  return usable(folder) ? folder : std::string();
}

std::string PrivateLogFolder(const FolderUsable& usable) {
  const uint32_t me = EffectiveUserId();
  const std::string runtime = RuntimeFolder();
  if (IsPrivateFolderOfEffectiveUser(runtime.c_str()) &&
      EnsureTrustedFolderChain(runtime, {"solmira", "log"}, 0700, me, true)) {
    const std::string folder = runtime + "/solmira/log";
    if (usable(folder)) return folder;
  }
  const std::string home = HomeFolder();
  if (!home.empty() && home.front() == '/' &&
      EnsureTrustedFolderChain(home, {".cache", "solmira", "log"}, 0700, me, true)) {
    const std::string folder = home + "/.cache/solmira/log";
    if (usable(folder)) return folder;
  }
  return std::string();
}

}  // namespace zb::os
