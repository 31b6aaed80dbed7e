// Acting as another user while the browse makes folders: the one place
// where PortableDirectory::create logs a user on, impersonates and reverts,
// through the library's logon (the password is checked) and the calling
// thread's impersonation.
#pragma once

#include <cstdint>

#include "shared/zblib/zbtoken.h"

namespace zb_internal {

struct BrowseToken {
  ZbTokenHandle handle = nullptr;
};

// Logs `user` of `domain` on with `password`. 0 and `*token`, or a Windows
// number (1326 for a wrong password).
uint32_t LogonForBrowse(const wchar_t* user, const wchar_t* domain, const wchar_t* password,
                        BrowseToken* token);
// Makes the calling thread act as the token's user. 0 or a Windows number;
// on failure the thread acts as the process.
uint32_t ImpersonateForBrowse(const BrowseToken& token);
// Gives the calling thread back the process's identity and closes the token.
void RevertAndCloseForBrowse(BrowseToken* token);

}  // namespace zb_internal
