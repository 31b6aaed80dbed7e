// Access tokens, impersonation of the calling thread, and User Account
// Control.
//
// A token handle owns one token value (the account's ids, names, SID text,
// elevation type and linked token; platform/os/credentials.h); ZbCloseToken
// frees it, and no function here closes a handle its caller passes in.
// Impersonation is a property of the calling thread only: other threads keep
// acting as the process, a thread started meanwhile starts as the process,
// and a thread that ends while impersonating takes its identity with it.
//
// ZBImpersonateLoggedOnUser and ZBImpersonateLoggedOnUserByRef drop any
// earlier impersonation of the thread first; under UAC they swap a limited
// token for its linked full token, and they refuse (1327) a user who cannot
// write the process's log, remembering the users who could. A failure never
// leaves the thread acting as anyone but the process. CImpersonator is the
// scope guard: it gives the thread back the identity it had before, also when
// its own impersonation fails. Impersonating needs a root process.
//
// Thread-safe; every call acts on the calling thread.
#pragma once

#include <cstdint>

namespace zb::os {
struct AccessToken;
}

// One owner of a token; null is no token.
using ZbTokenHandle = zb::os::AccessToken*;

// A new handle owning a copy of `token`'s value (what the logon and tests
// make); ZbCloseToken frees it.
ZbTokenHandle ZbNewTokenHandle(const zb::os::AccessToken& token);
// Frees a handle; null does nothing.
void ZbCloseToken(ZbTokenHandle token);
// A second handle of the same token (DuplicateHandle); null for null.
ZbTokenHandle ZbDuplicateToken(ZbTokenHandle token);
// The token the thread impersonates, as a new handle (OpenThreadToken); null
// with last error ERROR_NO_TOKEN (1008) when the thread acts as the process.
ZbTokenHandle ZbOpenThreadToken();
// The thread impersonates `token`, replacing its earlier impersonation; null
// reverts (SetThreadToken). False with the last error on failure.
bool ZbSetThreadToken(ZbTokenHandle token);
// The thread acts as the process again (RevertToSelf).
bool ZbRevertToSelf();

// Token information: elevation type (1 default, 2 full, 3 limited), whether
// the token is elevated, and the linked token as a new handle (1312 when the
// token has none). False with the last error (6 for a null token).
bool ZbGetTokenElevationType(ZbTokenHandle token, uint32_t* type);
bool ZbGetTokenElevation(ZbTokenHandle token, uint32_t* elevated);
bool ZbGetTokenLinkedToken(ZbTokenHandle token, ZbTokenHandle* linked);

// Whether User Account Control is on: the number "EnableLUA" of
// HKLM "SOFTWARE\Microsoft\Windows\CurrentVersion\Policies\System" is 1.
// Read once per process.
bool IsUACOn();

// The linked token of `token` into `adminToken` (the caller closes it): 1; 0
// with `adminToken` null when there is none. A null token gives 1 and leaves
// `adminToken` alone.
int GetAdminToken(ZbTokenHandle token, ZbTokenHandle& adminToken);

// 1 when the thread now impersonates the token's user, 0 on failure (the
// thread then acts as the process; last error says why).
int ZBImpersonateLoggedOnUser(ZbTokenHandle token, bool checkLog);
// The same with the log test always made; on success `token` is the token
// now impersonated: the one given, or its linked full token, which the
// caller then closes besides its own.
int ZBImpersonateLoggedOnUserByRef(ZbTokenHandle& token);

// Gives the thread `previous` back (null: the process's identity); where
// that fails, the process's identity. 0, or the error that kept the thread
// from being as before.
uint32_t ZbRestoreThreadIdentity(ZbTokenHandle previous);

// Impersonates a token for its lifetime. Throws ZbException when it cannot
// (the thread is then back as it was before, or the error says why not); a
// null token makes an inactive guard. End() gives the thread its earlier
// impersonation back, or the process's identity, and says whether it could;
// the destructor does it when End() was not called, logs a failure and never
// throws.
class CImpersonator {
 public:
  explicit CImpersonator(ZbTokenHandle token) : CImpersonator(token, true) {}
  CImpersonator(ZbTokenHandle token, bool checkLog);
  ~CImpersonator();
  CImpersonator(const CImpersonator&) = delete;
  CImpersonator& operator=(const CImpersonator&) = delete;

  bool isActive() const { return active_; }
  // 0, or the error of restoring the earlier identity (ZbRestoreThreadIdentity).
  uint32_t End();

 private:
  bool active_ = false;
  ZbTokenHandle previous_ = nullptr;
};
