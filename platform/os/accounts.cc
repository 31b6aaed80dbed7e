#include "platform/os/accounts.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/os/cancel_guard.h"

namespace zb::os {

// Each entry below holds terminates off to its end. The C library's
// look-ups open sockets and files and take its own locks; a terminate inside
// leaves them open (or held) for the life of the process.

namespace {

// One passwd look-up with a buffer grown until the entry fits; `lookup` is
// getpwnam_r or getpwuid_r bound to its key.
template <typename Lookup>
bool FindEntry(Lookup lookup, struct passwd* entry, std::vector<char>* buffer) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  buffer->resize(hint > 0 ? static_cast<size_t>(hint) : 1024);
  for (;;) {
    struct passwd* found = nullptr;
    const int rc = lookup(entry, buffer->data(), buffer->size(), &found);
    if (rc == ERANGE && buffer->size() < (1u << 20)) {
      buffer->resize(buffer->size() * 2);
      continue;
    }
    return rc == 0 && found != nullptr;
  }
}

// The entry of account `name` or of `uid`; it points into `buffer`.
bool EntryByName(const std::string& name, struct passwd* entry, std::vector<char>* buffer) {
  return FindEntry([&](struct passwd* e, char* b, size_t n,
                       struct passwd** f) { return getpwnam_r(name.c_str(), e, b, n, f); },
                   entry, buffer);
}
bool EntryById(uint32_t uid, struct passwd* entry, std::vector<char>* buffer) {
  return FindEntry(
      [&](struct passwd* e, char* b, size_t n, struct passwd** f) {
        return getpwuid_r(static_cast<uid_t>(uid), e, b, n, f);
      },
      entry, buffer);
}

}  // namespace

bool AccountUserId(const std::string& name, uint32_t* uid) {
  const EntryGuard no_terminate;
  if (name.empty() || uid == nullptr) return false;
  struct passwd entry;
  std::vector<char> buffer;
  if (!EntryByName(name, &entry, &buffer)) return false;
  *uid = static_cast<uint32_t>(entry.pw_uid);
  return true;
}

bool AccountNameOf(uint32_t uid, std::string* name) {
  const EntryGuard no_terminate;
  if (name == nullptr) return false;
  struct passwd entry;
  std::vector<char> buffer;
  if (!EntryById(uid, &entry, &buffer)) return false;
  *name = entry.pw_name;
  return true;
}

namespace {

bool FillCredentials(const struct passwd& entry, AccountCredentials* out) {
  out->uid = static_cast<uint32_t>(entry.pw_uid);
  out->gid = static_cast<uint32_t>(entry.pw_gid);
  out->name = entry.pw_name;
  out->home = entry.pw_dir != nullptr ? entry.pw_dir : "";
  out->shell = entry.pw_shell != nullptr ? entry.pw_shell : "";
  std::vector<gid_t> groups(32);
  for (;;) {
    int count = static_cast<int>(groups.size());
    if (getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<size_t>(count));
      break;
    }
    if (count <= static_cast<int>(groups.size()) || count > 65536) return false;
    groups.resize(static_cast<size_t>(count));
  }
  out->groups.assign(1, out->gid);
  for (gid_t g : groups) {
    if (g != entry.pw_gid) out->groups.push_back(static_cast<uint32_t>(g));
  }
  return true;
}

}  // namespace

bool AccountCredentialsOf(const std::string& name, AccountCredentials* out) {
  const EntryGuard no_terminate;
  if (name.empty() || out == nullptr) return false;
  struct passwd entry;
  std::vector<char> buffer;
  if (!EntryByName(name, &entry, &buffer)) return false;
  return FillCredentials(entry, out);
}

bool AccountCredentialsOf(uint32_t uid, AccountCredentials* out) {
  const EntryGuard no_terminate;
  if (out == nullptr) return false;
  struct passwd entry;
  std::vector<char> buffer;
  if (!EntryById(uid, &entry, &buffer)) return false;
  return FillCredentials(entry, out);
}

}  // namespace zb::os
