/*
 * Builds the list of login sessions by scanning one folder and parsing the KEY=value lines of its
 * files. A listing copies the folder path under the mutex it shares with the test setter, then
 * reads without that lock, so a new folder takes effect at the next call. Entries without a usable
 * UID are dropped, and the rest are sorted by id.
 */
#include "platform/os/login_sessions.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/os/error.h"
#include "platform/os/file.h"
#include "platform/os/fork.h"
#include "platform/os/scoped_handle.h"

namespace zb::os {
namespace {

std::mutex g_mu;
std::string g_folder = "/run/systemd/sessions";

bool ReadSession(int dir, const char* name, LoginSession* out) {
  int opened = -1;
  if (OpenRegularFileAt(dir, name, &opened) != 0) return false;
  ScopedFd fd(opened);
  std::string text;
  char chunk[4096];
  ssize_t n;
  // The size is checked before each append, so text stops growing within one chunk past 1 MiB.
  while ((n = read(fd.get(), chunk, sizeof(chunk))) > 0 && text.size() < (1u << 20)) {
    text.append(chunk, static_cast<size_t>(n));
  }
  bool have_uid = false;
  std::string state;
  bool active_flag = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (key == "UID") {
      char* stop = nullptr;
      const unsigned long uid = std::strtoul(value.c_str(), &stop, 10);
      // The whole value must be a number; 4294967295 is refused because it is uid_t's -1, which
      // means no user.
      have_uid = !value.empty() && *stop == '\0' && uid <= 0xFFFFFFFEul;
      out->uid = static_cast<uint32_t>(uid);
    } else if (key == "USER") {
      out->user = value;
    } else if (key == "STATE") {
      state = value;
    } else if (key == "ACTIVE") {
      active_flag = value == "1";
    }
  }
  out->id = name;
  // A non-empty STATE wins: STATE=online with ACTIVE=1 gives false. ACTIVE counts only when STATE
  // is absent or empty.
  out->active = state.empty() ? active_flag : state == "active";
  return have_uid;
}

bool IdLess(const LoginSession& a, const LoginSession& b) {
  const bool an = !a.id.empty() && a.id.find_first_not_of("0123456789") == std::string::npos;
  const bool bn = !b.id.empty() && b.id.find_first_not_of("0123456789") == std::string::npos;
  // Shorter digit strings go first, so "9" precedes "10"; equal lengths compare as text, and ids
  // like "c1" follow the numeric ones.
  if (an && bn && a.id.size() != b.id.size()) return a.id.size() < b.id.size();
  if (an != bn) return an;
  return a.id < b.id;
}

}  // namespace

bool ListLoginSessions(std::vector<LoginSession>* sessions) {
  std::string folder;
  {
    HoldAcrossFork<&g_mu>();
    std::lock_guard<std::mutex> lock(g_mu);
    folder = g_folder;
  }
  sessions->clear();
  ScopedFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    if (errno == ENOENT) return true;
    SetLastErrorFromErrno(Errno(errno));
    return false;
  }
  // closedir closes the descriptor its stream was given, so the stream gets a duplicate and dir
  // stays usable for opening the entries.
  DIR* stream = fdopendir(dup(dir.get()));
  if (stream == nullptr) {
    SetLastErrorFromErrno(Errno(errno));
    return false;
  }
  ScopedDir owner(stream);
  while (dirent* entry = readdir(stream)) {
    if (entry->d_name[0] == '.') continue;
    // logind keeps ".ref" pipes beside the session files.
    const std::string name = entry->d_name;
    if (name.find('.') != std::string::npos) continue;
    LoginSession session;
    // A session file that vanishes after readdir is skipped without failing the listing.
    if (ReadSession(dir.get(), entry->d_name, &session)) sessions->push_back(session);
  }
  std::sort(sessions->begin(), sessions->end(), IdLess);
  return true;
}

void SetLoginSessionsFolderForTesting(const char* folder) {
  HoldAcrossFork<&g_mu>();
  std::lock_guard<std::mutex> lock(g_mu);
  g_folder = folder != nullptr ? folder : "/run/systemd/sessions";
}

}  // namespace zb::os
