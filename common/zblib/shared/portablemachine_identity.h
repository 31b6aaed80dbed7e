// Acting as another user while the browse makes folders: the one place
// where PortableDirectory::create logs a user on, impersonates and reverts.
//
// The user's identity is not wired in here yet: LogonForBrowse refuses every
// user with ERROR_NOT_SUPPORTED, so no folder is ever made with the process's
// own rights on behalf of a user whose password nobody checked. Once logon
// and per-thread impersonation exist, these three calls forward to them (the
// logon must verify the password; the impersonation and the revert act on
// the calling thread only).
#pragma once

#include <cstdint>

namespace zb_internal {

struct BrowseToken {
  void* handle = nullptr;
};

// Logs `user` of `domain` on with `password`. 0 and `*token`, or a Windows
// number.
uint32_t LogonForBrowse(const wchar_t* user, const wchar_t* domain, const wchar_t* password,
                        BrowseToken* token);
// Makes the calling thread act as the token's user. 0 or a Windows number.
uint32_t ImpersonateForBrowse(const BrowseToken& token);
// Gives the calling thread back the process's identity and closes the token.
void RevertAndCloseForBrowse(BrowseToken* token);

}  // namespace zb_internal
