/*
 * Lends the calling thread another user's identity in three ordered steps: log on for a token,
 * impersonate with it, then revert and close. A failed impersonation leaves the token open, so it
 * still has to be closed.
 */
#include "common/zblib/shared/portablemachine_identity.h"

#include <string>

#include "platform/hxutils/fx_string.h"
#include "platform/os/error.h"
#include "shared/zbdatacrypt/secure_string.h"
#include "shared/zbdatacrypt/zbpassword.h"
#include "shared/zblib/loggedonuser.h"

namespace zb_internal {

uint32_t LogonForBrowse(const wchar_t* user, const wchar_t* domain, const wchar_t* password,
                        BrowseToken* token) {
  token->handle = nullptr;
  const secure_string secret =
      ZBPassword::WideStringToUTF8String(secure_wstring(password != nullptr ? password : L""));
  return ZbLogonUser(domain != nullptr ? FXString::ToString(domain) : std::string(),
                     user != nullptr ? FXString::ToString(user) : std::string(), secret,
                     &token->handle);
}

uint32_t ImpersonateForBrowse(const BrowseToken& token) {
  if (ZBImpersonateLoggedOnUser(token.handle, true) != 0) return 0;
  // Read before the revert, which could overwrite the last error.
  const uint32_t error = zb::os::GetLastError();
  // Whatever failed, the folders are never made as someone else.
  (void)ZbRevertToSelf();
  // Zero would read as success, so a failure without a number becomes access denied.
  return error != 0 ? error : ERROR_ACCESS_DENIED;
}

void RevertAndCloseForBrowse(BrowseToken* token) {
  (void)ZbRevertToSelf();
  ZbCloseToken(token->handle);
  token->handle = nullptr;
}

}  // namespace zb_internal
