#include "platform/os/credentials.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/os/cancel_guard.h"
#include "platform/os/error.h"

namespace zb::os {

namespace {

// --- SIDs ---------------------------------------------------------------------

struct LoginRange {
  uint32_t min = 1000;
  uint32_t max = 60000;
};

// The two readers run once, for a static: a terminate in their reads would
// leave the file open and the static to be made again.
LoginRange ReadLoginRange() {
  const CancelGuard no_terminate;
  LoginRange range;
  FILE* f = fopen("/etc/login.defs", "re");
  if (f == nullptr) return range;
  char line[256];
  while (fgets(line, sizeof line, f) != nullptr) {
    char name[32];
    unsigned long value = 0;
    if (sscanf(line, " %31s %lu", name, &value) != 2 || value > UINT32_MAX) continue;
    if (strcmp(name, "UID_MIN") == 0) range.min = static_cast<uint32_t>(value);
    if (strcmp(name, "UID_MAX") == 0) range.max = static_cast<uint32_t>(value);
  }
  fclose(f);
  return range;
}

// "<a>-<b>-<c>": three 32-bit numbers from the machine id's first 24 digits.
std::string ReadMachinePart() {
  const CancelGuard no_terminate;
  uint32_t parts[3] = {0, 0, 0};
  if (FILE* f = fopen("/etc/machine-id", "re")) {
    char id[40] = {};
    if (fgets(id, sizeof id, f) != nullptr && strlen(id) >= 24) {
      for (int i = 0; i < 3; ++i) {
        char word[9] = {};
        memcpy(word, id + 8 * i, 8);
        parts[i] = static_cast<uint32_t>(strtoul(word, nullptr, 16));
      }
    }
    fclose(f);
  }
  return std::to_string(parts[0]) + "-" + std::to_string(parts[1]) + "-" + std::to_string(parts[2]);
}

const LoginRange& Logins() {
  static const LoginRange range = ReadLoginRange();
  return range;
}

const std::string& MachinePart() {
  static const std::string part = ReadMachinePart();
  return part;
}

bool ParseNumber(const std::string& text, size_t from, uint32_t* out) {
  if (from >= text.size()) return false;
  uint64_t v = 0;
  for (size_t i = from; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    if (v > UINT32_MAX) return false;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

// --- Account database -----------------------------------------------------------

bool FindAccount(const std::string& name, struct passwd* entry, std::vector<char>* buffer) {
  buffer->resize(1024);
  for (;;) {
    struct passwd* found = nullptr;
    const int rc = getpwnam_r(name.c_str(), entry, buffer->data(), buffer->size(), &found);
    if (rc == ERANGE && buffer->size() < (1u << 20)) {
      buffer->resize(buffer->size() * 2);
      continue;
    }
    return rc == 0 && found != nullptr;
  }
}

bool FindGroupId(const char* name, uint32_t* gid) {
  std::vector<char> buffer(1024);
  for (;;) {
    struct group entry;
    struct group* found = nullptr;
    const int rc = getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return false;
    *gid = static_cast<uint32_t>(entry.gr_gid);
    return true;
  }
}

std::vector<uint32_t> AccountGroups(const char* name, gid_t primary) {
  std::vector<gid_t> list(64);
  for (;;) {
    int count = static_cast<int>(list.size());
    if (getgrouplist(name, primary, list.data(), &count) >= 0) {
      list.resize(static_cast<size_t>(count));
      break;
    }
    if (count <= static_cast<int>(list.size()) || count > 65536) {
      list.assign(1, primary);
      break;
    }
    list.resize(static_cast<size_t>(count));
  }
  std::vector<uint32_t> groups(list.begin(), list.end());
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  return groups;
}

std::vector<uint32_t> AdministratorGroupIds() {
  std::vector<uint32_t> ids;
  for (const char* name : kAdministratorGroups) {
    uint32_t gid = 0;
    if (FindGroupId(name, &gid)) ids.push_back(gid);
  }
  return ids;
}

const TokenShape& ShapeOf(AccountKind kind, bool split) {
  for (const TokenShape& shape : kTokenShapes) {
    if (shape.kind == kind && shape.split == split) return shape;
  }
  return kTokenShapes[0];
}

// --- The thread's ids -------------------------------------------------------------

struct ProcessIds {
  uint32_t uid = 0;  // effective and saved
  uint32_t gid = 0;
  uint32_t realUid = 0;
  uint32_t realGid = 0;
  std::vector<gid_t> groups;  // sorted
};

std::vector<gid_t> ThreadGroups() {
  std::vector<gid_t> groups;
  const int n = getgroups(0, nullptr);
  if (n > 0) {
    groups.resize(static_cast<size_t>(n));
    const int got = getgroups(n, groups.data());
    groups.resize(got > 0 ? static_cast<size_t>(got) : 0);
  }
  std::sort(groups.begin(), groups.end());
  return groups;
}

// Recorded at the first impersonation, when no thread has changed ids yet:
// the saved ids never move, and the groups are the caller's.
const ProcessIds& Process() {
  static const ProcessIds ids = [] {
    ProcessIds p;
    uid_t r, e, s;
    gid_t rg, eg, sg;
    getresuid(&r, &e, &s);
    getresgid(&rg, &eg, &sg);
    p.uid = static_cast<uint32_t>(s);
    p.gid = static_cast<uint32_t>(sg);
    p.realUid = static_cast<uint32_t>(r);
    p.realGid = static_cast<uint32_t>(rg);
    p.groups = ThreadGroups();
    return p;
  }();
  return ids;
}

thread_local std::shared_ptr<const AccessToken> t_token;
// Set once any thread impersonated: before that no thread can differ from
// the process, and reverting costs nothing.
std::atomic<bool> g_impersonated{false};

// The raw calls: they change the calling thread alone.
int SetGroups(const std::vector<gid_t>& groups) {
  return syscall(SYS_setgroups, groups.size(), groups.data()) == 0 ? 0 : errno;
}
int SetEffectiveGid(uint32_t gid) {
  return syscall(SYS_setresgid, -1, static_cast<gid_t>(gid), -1) == 0 ? 0 : errno;
}
int SetEffectiveUid(uint32_t uid) {
  return syscall(SYS_setresuid, -1, static_cast<uid_t>(uid), -1) == 0 ? 0 : errno;
}

int TakeOn(const AccessToken& token) {
  const std::vector<gid_t> groups(token.groups.begin(), token.groups.end());
  if (int e = SetGroups(groups)) return e;
  if (int e = SetEffectiveGid(token.gid)) return e;
  return SetEffectiveUid(token.uid);
}

// Real ids too: a thread whose real id is not the process's is not the
// process, whoever moved it.
int BackToProcess() {
  const ProcessIds& p = Process();
  if (syscall(SYS_setresuid, static_cast<uid_t>(p.realUid), static_cast<uid_t>(p.uid), -1) != 0)
    return errno;
  if (syscall(SYS_setresgid, static_cast<gid_t>(p.realGid), static_cast<gid_t>(p.gid), -1) != 0)
    return errno;
  return SetGroups(p.groups);
}

// Whether the thread is wholly the process: effective ids equal to the saved
// ones (which impersonation never moves) and, once anything impersonated,
// the real ids and the groups the process had then. A thread whose saved ids
// are no longer the process's belongs to a process that gave up its ids for
// good: it counts as the process when nothing of the old ids is left.
bool ActsAsProcess() {
  uid_t r, e, s;
  gid_t rg, eg, sg;
  getresuid(&r, &e, &s);
  getresgid(&rg, &eg, &sg);
  if (e != s || eg != sg) return false;
  if (!g_impersonated.load(std::memory_order_acquire)) return true;
  const ProcessIds& p = Process();
  if (s != p.uid || sg != p.gid) return r == s && rg == sg;
  return r == p.realUid && rg == p.realGid && ThreadGroups() == p.groups;
}

// The one test of whether a thread must be brought back to the process: it
// impersonates, or it inherited (or kept) ids that are not the process's.
bool MustRevert() {
  return t_token != nullptr || (g_impersonated.load(std::memory_order_acquire) && !ActsAsProcess());
}

uint32_t Fail(int err) {
  if (err == EPERM) {
    SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return ERROR_PRIVILEGE_NOT_HELD;
  }
  return SetLastErrorFromErrno(Errno(err));
}

}  // namespace

std::string UserSid(uint32_t uid) {
  if (uid == 0) return "S-1-5-18";
  const LoginRange& range = Logins();
  if (uid >= range.min && uid <= range.max) {
    return "S-1-5-21-" + MachinePart() + "-" + std::to_string(uid);
  }
  return "S-1-22-1-" + std::to_string(uid);
}

std::string GroupSid(uint32_t gid) { return "S-1-22-2-" + std::to_string(gid); }

bool IdOfSid(const std::string& sid, uint32_t* id, bool* isGroup) {
  uint32_t value = 0;
  if (sid == "S-1-5-18") {
    *id = 0;
    *isGroup = false;
    return true;
  }
  if (sid.rfind("S-1-22-1-", 0) == 0 && ParseNumber(sid, 9, &value)) {
    *id = value;
    *isGroup = false;
    return true;
  }
  if (sid.rfind("S-1-22-2-", 0) == 0 && ParseNumber(sid, 9, &value)) {
    *id = value;
    *isGroup = true;
    return true;
  }
  const std::string prefix = "S-1-5-21-" + MachinePart() + "-";
  if (sid.rfind(prefix, 0) == 0 && ParseNumber(sid, prefix.size(), &value) &&
      value >= Logins().min && value <= Logins().max) {
    *id = value;
    *isGroup = false;
    return true;
  }
  return false;
}

std::string MachineName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "localhost";
  if (char* dot = strchr(name, '.')) *dot = '\0';
  return name;
}

uint32_t TokenForAccount(const std::string& name, bool split, AccessToken* token) {
  struct passwd entry;
  std::vector<char> buffer;
  if (name.empty() || !FindAccount(name, &entry, &buffer)) {
    SetLastError(ERROR_NONE_MAPPED);
    return ERROR_NONE_MAPPED;
  }
  AccessToken full;
  full.uid = static_cast<uint32_t>(entry.pw_uid);
  full.gid = static_cast<uint32_t>(entry.pw_gid);
  full.user = entry.pw_name;
  full.domain = MachineName();
  full.sid = UserSid(full.uid);
  full.groups = AccountGroups(entry.pw_name, entry.pw_gid);

  const std::vector<uint32_t> admins = AdministratorGroupIds();
  auto isAdminGroup = [&](uint32_t gid) {
    return std::find(admins.begin(), admins.end(), gid) != admins.end();
  };
  AccountKind kind = AccountKind::kStandard;
  if (full.uid == 0) {
    kind = AccountKind::kRoot;
  } else if (std::any_of(full.groups.begin(), full.groups.end(), isAdminGroup)) {
    kind = AccountKind::kAdministrator;
  }
  const TokenShape& shape = ShapeOf(kind, split);
  AccessToken result = full;
  result.elevationType = shape.type;
  result.elevated = shape.elevated;
  if (shape.dropAdminGroups) {
    result.groups.erase(
        std::remove_if(result.groups.begin(), result.groups.end(),
                       [&](uint32_t g) { return g != full.gid && isAdminGroup(g); }),
        result.groups.end());
  }
  if (shape.linkedFull) {
    auto limited = std::make_shared<AccessToken>(result);
    full.elevationType = TokenElevationType::kFull;
    full.elevated = true;
    full.linked = std::move(limited);
    result.linked = std::make_shared<AccessToken>(std::move(full));
  }
  *token = std::move(result);
  SetLastError(ERROR_SUCCESS);
  return ERROR_SUCCESS;
}

AccessToken ProcessToken() {
  const ProcessIds& p = Process();
  AccessToken token;
  token.uid = p.uid;
  token.gid = p.gid;
  token.groups.assign(p.groups.begin(), p.groups.end());
  std::sort(token.groups.begin(), token.groups.end());
  struct passwd entry;
  struct passwd* found = nullptr;
  std::vector<char> buffer(4096);
  if (getpwuid_r(static_cast<uid_t>(p.uid), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr) {
    token.user = entry.pw_name;
  }
  token.domain = MachineName();
  token.sid = UserSid(p.uid);
  token.elevated = p.uid == 0;
  return token;
}

uint32_t ImpersonateToken(const AccessToken& token) {
  // -1 means "unchanged" to the system calls: such a token would leave the
  // thread as it was while it claimed to act as someone else.
  const bool badGroup =
      std::find(token.groups.begin(), token.groups.end(), UINT32_MAX) != token.groups.end();
  if (token.uid == UINT32_MAX || token.gid == UINT32_MAX || badGroup ||
      token.groups.size() > 65536) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return ERROR_INVALID_PARAMETER;
  }
  (void)Process();
  std::shared_ptr<const AccessToken> previous = t_token;
  if (previous != nullptr) {
    if (int e = BackToProcess()) return Fail(e);
    t_token.reset();
  }
  int e = TakeOn(token);
  if (e == EPERM && previous == nullptr && g_impersonated.load(std::memory_order_acquire)) {
    // A thread that inherited its creator's impersonation (a thread not
    // started through platform/os) lacks the privilege until it is back.
    if (BackToProcess() == 0) e = TakeOn(token);
  }
  if (e != 0) {
    // Never leave the thread half changed: back to what it was.
    (void)BackToProcess();
    if (previous != nullptr) {
      if (TakeOn(*previous) == 0) {
        t_token = previous;
      } else {
        (void)BackToProcess();
      }
    }
    return Fail(e);
  }
  t_token = std::make_shared<const AccessToken>(token);
  g_impersonated.store(true, std::memory_order_release);
  SetLastError(ERROR_SUCCESS);
  return ERROR_SUCCESS;
}

uint32_t RevertToProcess() {
  if (MustRevert()) {
    if (int e = BackToProcess()) return Fail(e);
    t_token.reset();
    if (!ActsAsProcess()) return Fail(EPERM);
  }
  SetLastError(ERROR_SUCCESS);
  return ERROR_SUCCESS;
}

std::shared_ptr<const AccessToken> ThreadToken() { return t_token; }

uint32_t ThreadEffectiveUserId() { return static_cast<uint32_t>(geteuid()); }

AsProcessIdentity::AsProcessIdentity() : saved_(t_token) {
  error_ = RevertToProcess();
  // Ids mixed by someone else, before anything of ours impersonated.
  if (error_ == 0 && !ActsAsProcess()) error_ = Fail(EPERM);
}

AsProcessIdentity::~AsProcessIdentity() { (void)Restore(); }

uint32_t AsProcessIdentity::Restore() {
  if (restored_) return ERROR_SUCCESS;
  restored_ = true;
  if (saved_ == nullptr) return ERROR_SUCCESS;
  return ImpersonateToken(*saved_);
}

void StartThreadAsProcess() {
  if (!MustRevert()) return;
  (void)BackToProcess();
  t_token.reset();
}

namespace {

// The kernel's form of an access list (linux/posix_acl_xattr.h): a 32-bit
// version 2, then entries of a 16-bit tag, 16-bit permissions, 32-bit id,
// all little-endian.
std::string AclText(const unsigned char* data, size_t size) {
  auto u16 = [&](size_t at) { return static_cast<uint32_t>(data[at] | (data[at + 1] << 8)); };
  auto u32 = [&](size_t at) { return u16(at) | (u16(at + 2) << 16); };
  if (size < 4 || u32(0) != 2 || (size - 4) % 8 != 0) return std::string();
  std::string text;
  for (size_t at = 4; at < size; at += 8) {
    const uint32_t tag = u16(at);
    const uint32_t perm = u16(at + 2);
    const uint32_t id = u32(at + 4);
    std::string entry;
    switch (tag) {
      case 0x01:
        entry = "user::";
        break;
      case 0x02:
        entry = "user:" + std::to_string(id) + ":";
        break;
      case 0x04:
        entry = "group::";
        break;
      case 0x08:
        entry = "group:" + std::to_string(id) + ":";
        break;
      case 0x10:
        entry = "mask::";
        break;
      case 0x20:
        entry = "other::";
        break;
      default:
        continue;
    }
    entry += (perm & 4) ? 'r' : '-';
    entry += (perm & 2) ? 'w' : '-';
    entry += (perm & 1) ? 'x' : '-';
    if (!text.empty()) text += ',';
    text += entry;
  }
  return text;
}

}  // namespace

uint32_t ReadFileSecurity(const char* path, FileSecurity* security) {
  struct stat st;
  if (path == nullptr || stat(path, &st) != 0) {
    const int err = path == nullptr ? ENOENT : errno;
    // A missing folder on the way is "path not found", as Windows names it.
    if (err == ENOTDIR) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return ERROR_PATH_NOT_FOUND;
    }
    return SetLastErrorFromErrno(Errno(err));
  }
  security->owner = static_cast<uint32_t>(st.st_uid);
  security->group = static_cast<uint32_t>(st.st_gid);
  security->mode = static_cast<uint32_t>(st.st_mode & 07777);
  security->acl.clear();
  unsigned char buffer[4096];
  const ssize_t n = getxattr(path, "system.posix_acl_access", buffer, sizeof buffer);
  if (n > 0) security->acl = AclText(buffer, static_cast<size_t>(n));
  SetLastError(ERROR_SUCCESS);
  return ERROR_SUCCESS;
}

int CheckEffectiveAccess(const char* path, bool read, bool write, bool execute) {
  const int mode = (read ? R_OK : 0) | (write ? W_OK : 0) | (execute ? X_OK : 0);
  // faccessat2 itself: glibc's fallback for AT_EACCESS reads the mode bits
  // alone and would miss access lists.
  if (syscall(SYS_faccessat2, AT_FDCWD, path, mode == 0 ? F_OK : mode, AT_EACCESS) == 0) return 0;
  if (errno != ENOSYS) return errno;
  return faccessat(AT_FDCWD, path, mode == 0 ? F_OK : mode, AT_EACCESS) == 0 ? 0 : errno;
}

}  // namespace zb::os
