// Who a thread acts as: access tokens as values, and impersonation of one
// thread.
//
// A token is a plain value: an account's user and group ids, its names, its
// SID text, its elevation type and, for an administrator split in two, the
// linked token of the other half. The rules that shape a token (who counts as
// an administrator, what each half holds) are the table kTokenShapes.
//
// Impersonation changes the calling thread only: its effective and
// file-system ids and its supplementary groups, through the raw system calls
// (glibc's wrappers change every thread of the process). Real and saved ids
// never move, so a thread can always come back; it takes on groups, group id,
// then user id, and gives them back in the reverse order. A failed change puts
// back the identity the thread had before the call. A thread started through
// platform/os/thread begins as the process, never as its creator's
// impersonation. Impersonating needs a privileged process (root).
//
// "The process" is the real, effective and saved ids and the groups the
// process had at its first impersonation; a thread is back only when all of
// them are, whoever changed them (a thread made by an impersonating thread
// outside platform/os inherits its creator's ids and groups).
//
// Every call returning uint32_t gives 0 or a Windows error number and sets the
// thread's last error. Thread-safe; the impersonation calls act on the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zb::os {

// TOKEN_ELEVATION_TYPE's numbers.
enum class TokenElevationType : uint32_t { kDefault = 1, kFull = 2, kLimited = 3 };

struct AccessToken {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;  // supplementary groups, sorted, no duplicates
  std::string user;              // account name
  std::string domain;            // the machine's name for local accounts
  std::string sid;               // UserSid(uid)
  TokenElevationType elevationType = TokenElevationType::kDefault;
  bool elevated = false;
  // The other half of a split administrator: the full token of a limited
  // one, the limited token of a full one (which carries no link itself).
  std::shared_ptr<const AccessToken> linked;
};

// The account kinds that shape a token, and how a token of each looks.
enum class AccountKind : uint8_t { kRoot, kAdministrator, kStandard };
struct TokenShape {
  AccountKind kind;
  bool split;  // the logon asked for a split administrator (UAC on)
  TokenElevationType type;
  bool elevated;
  bool dropAdminGroups;  // the token leaves the administrator groups out
  bool linkedFull;       // it carries the full half as its linked token
};
// Groups whose members are administrators (besides root).
inline constexpr const char* kAdministratorGroups[] = {"sudo"};
inline constexpr TokenShape kTokenShapes[] = {
    {AccountKind::kRoot, false, TokenElevationType::kDefault, true, false, false},
    {AccountKind::kRoot, true, TokenElevationType::kDefault, true, false, false},
    {AccountKind::kAdministrator, false, TokenElevationType::kDefault, true, false, false},
    {AccountKind::kAdministrator, true, TokenElevationType::kLimited, false, true, true},
    {AccountKind::kStandard, false, TokenElevationType::kDefault, false, false, false},
    {AccountKind::kStandard, true, TokenElevationType::kDefault, false, false, false},
};

// --- SIDs -------------------------------------------------------------------
// Root is "S-1-5-18"; a login account (uid between UID_MIN and UID_MAX of
// /etc/login.defs) "S-1-5-21-<a>-<b>-<c>-<uid>" with a, b, c from
// /etc/machine-id; any other account "S-1-22-1-<uid>", a group
// "S-1-22-2-<gid>".
std::string UserSid(uint32_t uid);
std::string GroupSid(uint32_t gid);
// The id a SID text names; false for a text that is no SID of this mapping.
bool IdOfSid(const std::string& sid, uint32_t* id, bool* isGroup);

// The machine's name, the domain of local accounts.
std::string MachineName();

// --- Tokens -----------------------------------------------------------------
// The token of the account `name` as the account database describes it
// (ERROR_NONE_MAPPED when there is none). With `split`, an administrator gets
// the limited half with the full half linked.
uint32_t TokenForAccount(const std::string& name, bool split, AccessToken* token);
// The process's own identity.
AccessToken ProcessToken();

// --- The calling thread -------------------------------------------------------
// Acts as `token` from now on, replacing any earlier impersonation.
// ERROR_PRIVILEGE_NOT_HELD when the process may not change ids.
uint32_t ImpersonateToken(const AccessToken& token);
// Acts as the process again: its ids and groups, also on a thread that
// inherited another identity from its creator (nothing to do when the
// thread is the process already). ERROR_PRIVILEGE_NOT_HELD when the thread
// cannot be brought back whole.
uint32_t RevertToProcess();
// The token the thread impersonates; null when it acts as the process.
std::shared_ptr<const AccessToken> ThreadToken();
// The thread's effective user id, as the kernel sees it now.
uint32_t ThreadEffectiveUserId();

// Runs as the process for its lifetime and puts the thread's impersonation
// back at its end: for work done for the process itself. It reverts where
// RevertToProcess would (an inherited identity included); error() says when
// the thread is still not wholly the process (real, effective and saved ids
// and groups), and the work must then not be done. Restore() puts the
// impersonation back early and says whether it could; the destructor does
// it otherwise, and a failure there leaves the thread as the process.
class AsProcessIdentity {
 public:
  AsProcessIdentity();
  ~AsProcessIdentity();
  AsProcessIdentity(const AsProcessIdentity&) = delete;
  AsProcessIdentity& operator=(const AsProcessIdentity&) = delete;

  // 0 when the thread now acts wholly as the process, else why not.
  uint32_t error() const { return error_; }
  // 0, or the error of taking the impersonation back (the thread then acts
  // as the process). Done once; later calls and the destructor do nothing.
  [[nodiscard]] uint32_t Restore();

 private:
  std::shared_ptr<const AccessToken> saved_;
  uint32_t error_ = 0;
  bool restored_ = false;
};

// Called first on every thread platform/os starts: a new thread acts as the
// process whatever its creator impersonated.
void StartThreadAsProcess();

// A file's owner, group, mode bits and access list (GetNamedSecurityInfo).
struct FileSecurity {
  uint32_t owner = 0;
  uint32_t group = 0;
  uint32_t mode = 0;  // permission bits
  // The POSIX access list as text ("user::rwx,user:1001:r-x,group::r-x,
  // mask::r-x,other::---"); empty when the file has none beyond its mode.
  std::string acl;
};
// 0, or ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND / ERROR_ACCESS_DENIED.
uint32_t ReadFileSecurity(const char* path, FileSecurity* security);

// Whether the thread's current identity may read, write and search (execute)
// `path` (faccessat with the effective ids, access lists included): 0 or the
// errno value.
int CheckEffectiveAccess(const char* path, bool read, bool write, bool execute);

}  // namespace zb::os
