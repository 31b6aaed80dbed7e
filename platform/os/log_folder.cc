#include "platform/os/log_folder.h"

#include <algorithm>
#include <vector>

#include "platform/os/file.h"
#include "platform/os/settings.h"

namespace zb::os {

bool EnsureTrustedLogFolder(const std::string& folder) {
  std::string rest = folder;
  std::vector<std::string> levels;  // from the folder upwards
  std::string base;
  for (;;) {
    while (rest.size() > 1 && rest.back() == '/') rest.pop_back();
    const size_t slash = rest.find_last_of('/');
    const std::string name = slash == std::string::npos ? rest : rest.substr(slash + 1);
    if (name.empty()) return false;  // "/" holds no log files
    levels.push_back(name);
    if (slash == std::string::npos) {
      base = ".";
      break;
    }
    rest.resize(slash == 0 ? 1 : slash);
    if (rest == "/" || StatPath(rest.c_str()) == PathKind::kDirectory) {
      base = rest;
      break;
    }
  }
  std::reverse(levels.begin(), levels.end());
  const uint32_t me = EffectiveUserId();
  if (EnsureTrustedFolderChain(base, levels, 0755, me, false)) return true;
  // Root's folder, which root lets this user write (as the machine folder).
  return me != 0 && EnsureTrustedFolderChain(base, levels, 0755, 0, false);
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
