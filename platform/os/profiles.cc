/*
 * Lists the homes of root and the login accounts, and turns a home into shell-folder names with
 * their paths. AccountProfiles supplies the homes and ProfilesParentFolder counts them by parent
 * folder; XdgShellFolders reads a home's user-dirs file and fills the gaps from a fixed table.
 * Reads and folder checks below a base go through OpenBelowNoFollow, which holds one folder
 * descriptor at a time and hands the last one to its caller to close.
 */
#include "platform/os/profiles.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/os/accounts.h"
#include "platform/os/cancel_guard.h"
#include "platform/os/credentials.h"
#include "platform/os/file.h"
#include "platform/os/fork.h"
#include "platform/os/registry.h"
#include "platform/os/settings.h"

namespace zb::os {
namespace {

constexpr const char kLoginSidPrefix[] = "S-1-5-21-";
constexpr const char kSystemSid[] = "S-1-5-18";
constexpr uint64_t kUserDirsLimit = 64 * 1024;

// getpwent walks one cursor per process.
std::mutex g_passwd_walk;

struct XdgFolder {
  const char* key;          // XDG_<key>_DIR
  const char* value_name;   // the shell-folder value it stands for
  const char* default_dir;  // below the home
};

// XdgShellFolders returns its entries in this order. `key` is matched with XDG_ and _DIR cut off,
// so DOWNLOAD answers to XDG_DOWNLOAD_DIR.
constexpr XdgFolder kXdgFolders[] = {
    {"DESKTOP", "Desktop", "Desktop"},
    {"DOCUMENTS", "Personal", "Documents"},
    {"DOWNLOAD", "{374DE290-123F-4565-9164-39C4925E467B}", "Downloads"},
    {"MUSIC", "My Music", "Music"},
    {"PICTURES", "My Pictures", "Pictures"},
    {"VIDEOS", "My Video", "Videos"},
    {"TEMPLATES", "Templates", "Templates"},
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Join(const std::string& base, const std::string& name) {
  if (!base.empty() && base.back() == '/') return base + name;
  return base + "/" + name;
}

// The path of one `XDG_..._DIR="..."` value: "$HOME/x" or an absolute path;
// empty for anything else, and for the home itself (XDG's "disabled").
std::string XdgValuePath(const std::string& home, std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return {};
  std::string text;
  for (size_t i = 1; i + 1 < quoted.size(); ++i) {
    // A backslash is dropped and the character after it taken as it is: "a\"b" reads a"b. One
    // right before the closing quote has nothing to escape and stays.
    if (quoted[i] == '\\' && i + 2 < quoted.size()) ++i;
    text += quoted[i];
  }
  std::string path;
  if (text.rfind("$HOME", 0) == 0) {
    std::string rest = text.substr(5);
    // "$HOMEx/y" names another variable, not a folder of the home.
    if (!rest.empty() && rest.front() != '/') return {};
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    if (rest.empty()) return {};
    path = Join(home, rest);
  } else if (!text.empty() && text.front() == '/') {
    path = text;
  } else {
    return {};
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path == home ? std::string() : path;
}

}  // namespace

std::vector<AccountProfile> AccountProfiles() {
  // getpwent_r reads (a cancellation point) holding the C library's cursor
  // lock: a thread ended there leaves it held, and every later walk waits.
  const EntryGuard no_terminate;
  // Keyed by user id, so the result comes out in id order; of several entries with one id the
  // first read keeps its home, as emplace does not overwrite.
  std::map<uint32_t, std::string> homes;
  {
    // The C library's own cursor lock is held while it walks (a directory
    // service may be slow): a fork waits, and a child forked mid-walk
    // finds no profiles.
    const ForkStep step;
    if (!step.ok()) return {};
    std::lock_guard<std::mutex> lock(g_passwd_walk);
    setpwent();
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    while (true) {
      const int rc = getpwent_r(&entry, buffer.data(), buffer.size(), &found);
      // An entry too long for the buffer is asked for again with twice the room, from 16384 up to
      // 1 MiB. ERANGE at 1 MiB ends the walk with the homes found so far.
      if (rc == ERANGE && buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
        continue;
      }
      if (rc != 0 || found == nullptr) break;
      if (found->pw_dir == nullptr || found->pw_dir[0] != '/') continue;
      homes.emplace(found->pw_uid, found->pw_dir);
    }
    endpwent();
  }
  std::vector<AccountProfile> out;
  for (const auto& [uid, home] : homes) {
    std::string sid = UserSid(uid);
    if (sid == kSystemSid || sid.rfind(kLoginSidPrefix, 0) == 0)
      out.push_back({std::move(sid), home});
  }
  return out;
}

std::string ProfilesParentFolder(const std::vector<AccountProfile>& profiles) {
  std::map<std::string, int> counts;
  for (const auto& p : profiles) {
    if (p.sid == kSystemSid) continue;
    const size_t slash = p.home.find_last_of('/');
    if (slash == std::string::npos) continue;
    counts[slash == 0 ? std::string("/") : p.home.substr(0, slash)]++;
  }
  std::string best = "/home";
  int best_count = 0;
  for (const auto& [folder, n] : counts) {
    if (n > best_count) {
      best = folder;
      best_count = n;
    } else if (n == best_count) {
      // A tie holds only until a larger count turns up: with /a 1, /b 1 and /c 2, the second entry
      // sets "/home" and the third replaces it with /c.
      best = "/home";
    }
  }
  return best;
}

// Opens each name relative to the descriptor of the folder before it, so renaming a folder already
// passed cannot redirect the walk. Repeated, leading and trailing slashes are skipped: "/a//b/" is
// a, then b. On success the caller owns `*fd`; on failure it is untouched.
int OpenBelowNoFollow(const std::string& base, const std::string& relative, bool directory,
                      int* fd) {
  int dir = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errno;
  size_t start = 0;
  while (true) {
    while (start < relative.size() && relative[start] == '/') ++start;
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    const std::string name = relative.substr(start, end - start);
    size_t next = end;
    while (next < relative.size() && relative[next] == '/') ++next;
    const bool last = next >= relative.size();
    if (name.empty()) {  // nothing below `base`
      if (!directory) {
        close(dir);
        return EISDIR;
      }
      *fd = dir;
      return 0;
    }
    // O_NOFOLLOW does not stop "..", which is a real folder entry and would climb out of `base`.
    if (name == "..") {
      close(dir);
      return EACCES;
    }
    int child = -1;
    int err = 0;
    if (!last || directory) {
      child = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_DIRECTORY);
      // Taken before close(dir), which may change errno. It matters only when `child` is negative.
      err = errno;
    } else {
      // A file: typed on a descriptor that cannot act on a device first.
      err = OpenRegularFileAt(dir, name.c_str(), &child);
    }
    close(dir);
    if (child < 0) return err;
    if (last) {
      *fd = child;
      return 0;
    }
    dir = child;
    start = next;
  }
}

int ReadFileBelowNoFollow(const std::string& base, const std::string& relative, uint64_t limit,
                          std::string* bytes) {
  int fd = -1;
  int err = OpenBelowNoFollow(base, relative, false, &fd);
  if (err != 0) return err;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
  } else if (static_cast<uint64_t>(st.st_size) > limit) {
    err = EFBIG;
  }
  std::string out;
  while (err == 0) {
    char chunk[65536];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    out.append(chunk, static_cast<size_t>(n));
    // Checked again although fstat gave a size, as the file may grow while it is read. `out`
    // overshoots the limit by at most one chunk and is then dropped: `*bytes` changes on success
    // alone.
    if (out.size() > limit) err = EFBIG;
  }
  close(fd);
  if (err == 0) *bytes = std::move(out);
  return err;
}

std::vector<std::pair<std::string, std::string>> XdgShellFolders(const std::string& home) {
  std::map<std::string, std::string> named;  // XDG key -> path, "" when disabled
  std::string text;
  if (ReadFileBelowNoFollow(home, ".config/user-dirs.dirs", kUserDirsLimit, &text) == 0) {
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      std::string_view line(text.data() + pos, end - pos);
      pos = end + 1;
      while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
      if (line.rfind("XDG_", 0) != 0) continue;
      const size_t eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      // Blanks and tabs around "=" are skipped, as the XDG lookup does.
      std::string_view name = line.substr(0, eq);
      while (!name.empty() && IsBlank(name.back())) name.remove_suffix(1);
      // Eight is the length of "XDG_" plus "_DIR"; in a shorter name such as "XDG_DIR" the two
      // overlap and the length below would wrap round. "XDG_MUSIC_DIR" has 13 characters and gives
      // 5 from position 4: "MUSIC".
      if (name.size() < 8 || name.substr(name.size() - 4) != "_DIR") continue;
      const std::string key(name.substr(4, name.size() - 8));
      std::string_view value = line.substr(eq + 1);
      while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
      while (!value.empty() && (IsBlank(value.back()) || value.back() == '\r'))
        value.remove_suffix(1);
      // Stored even when empty, which keeps a disabled or unusable value apart from a folder the
      // file does not name: the first is left out below, the second gets its default. A later line
      // for the same key wins.
      named[key] = XdgValuePath(home, value);
    }
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (const XdgFolder& f : kXdgFolders) {
    const auto it = named.find(f.key);
    if (it == named.end()) {
      out.emplace_back(f.value_name, Join(home, f.default_dir));
    } else if (!it->second.empty()) {
      out.emplace_back(f.value_name, it->second);
    }
  }
  out.emplace_back("AppData", Join(home, ".config"));
  out.emplace_back("Local AppData", Join(home, ".local/share"));
  return out;
}

// Works in two switches: 35 and 37 do not depend on the home and are answered even when it is
// unknown, the rest need it. Without a HomeFolder, the effective user's account entry supplies the
// home.
bool ProcessShellFolder(int number, std::string* folder) {
  std::string home = HomeFolder();
  if (home.empty()) {
    AccountCredentials self;
    if (AccountCredentialsOf(geteuid(), &self)) home = self.home;
  }
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  switch (number) {
    case 35:
      *folder = "/var/lib";
      return true;
    case 37: {
      const std::string hive = RegHiveFile(RegHive::kLocalMachine);
      const size_t slash = hive.find_last_of('/');
      if (slash == std::string::npos) return false;
      *folder = slash == 0 ? std::string("/") : hive.substr(0, slash);
      return true;
    }
    default:
      break;
  }
  if (home.empty()) return false;
  switch (number) {
    case 40:
      *folder = home;
      return true;
    case 26:
      *folder = Join(home, ".config");
      return true;
    case 28:
      *folder = Join(home, ".local/share");
      return true;
    default:
      return false;
  }
}

bool IsFolderNoFollow(const std::string& profile, const std::string& path) {
  std::string base = "/";
  std::string rest = path;
  // The prefix must end at a whole name: with the profile "/home/u1", the path "/home/u12" is not
  // below it and is walked from "/".
  if (!profile.empty() && path.compare(0, profile.size(), profile) == 0 &&
      (path.size() == profile.size() || path[profile.size()] == '/' || profile.back() == '/')) {
    base = profile;
    rest = path.substr(profile.size());
  } else if (path.empty() || path.front() != '/') {
    return false;
  }
  int fd = -1;
  if (OpenBelowNoFollow(base, rest, true, &fd) != 0) return false;
  close(fd);
  return true;
}

// Finds a pair of "%" and looks up the name between them. When that name is empty or unset, only
// the opening "%" is copied and the scan goes on right behind it, so the closing one may open the
// next name: with A unset and B=7, "%A%B%" gives "%A7". Values put in are not scanned again.
std::string ExpandEnvironmentText(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t open = text.find('%', pos);
    const size_t close = open == std::string_view::npos ? open : text.find('%', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    const std::string name(text.substr(open + 1, close - open - 1));
    const char* value = name.empty() ? nullptr : getenv(name.c_str());
    if (value != nullptr) {
      out += value;
      pos = close + 1;
    } else {
      out += '%';
      pos = open + 1;
    }
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace zb::os
