// The user a child runs as: a password logon or a token turned into the
// credentials the child takes on.

#include <memory>
#include <string>

#include "common/zblib/shared/zbprocess_internal.h"
#include "platform/hxutils/fx_string.h"
#include "platform/os/credentials.h"
#include "platform/os/error.h"
#include "shared/zbdatacrypt/zbpassword.h"
#include "shared/zblib/loggedonuser.h"

namespace {

struct TokenCloser {
  void operator()(zb::os::AccessToken* token) const { ZbCloseToken(token); }
};
using OwnedToken = std::unique_ptr<zb::os::AccessToken, TokenCloser>;

// Puts the thread back to `previous` (null: the process). Falls back to the
// process when that fails, so the thread never stays as the child's user.
void Restore(ZbTokenHandle previous) {
  if (previous != nullptr && ZbSetThreadToken(previous)) return;
  (void)ZbRevertToSelf();
}

}  // namespace

namespace zbprocess {

uint32_t TokenCredentials(ZbTokenHandle token, zb::os::AccountCredentials* out) {
  if (token == nullptr) return ERROR_INVALID_HANDLE;
  const OwnedToken previous(ZbOpenThreadToken());
  // The impersonation may swap a limited token for its full half, and
  // refuses a user who cannot write the product's logs.
  ZbTokenHandle used = token;
  if (ZBImpersonateLoggedOnUserByRef(used) == 0) {
    const uint32_t error = zb::os::GetLastError();
    Restore(previous.get());
    return error != 0 ? error : ERROR_ACCESS_DENIED;
  }
  const OwnedToken swapped(used != token ? used : nullptr);
  zb::os::AccountCredentials account;
  const bool known = zb::os::AccountCredentialsOf(used->uid, &account);
  out->uid = used->uid;
  out->gid = used->gid;
  out->groups.assign(1, used->gid);
  for (const uint32_t group : used->groups) {
    if (group != used->gid) out->groups.push_back(group);
  }
  out->name = used->user;
  out->home = known ? account.home : std::string("/");
  out->shell = known ? account.shell : std::string();
  Restore(previous.get());
  return 0;
}

uint32_t LogonCredentials(const std::wstring& user, const std::wstring& domain,
                          const secure_wstring& password, zb::os::AccountCredentials* out) {
  const secure_string utf8 = ZBPassword::WideStringToUTF8String(password);
  ZbTokenHandle raw = nullptr;
  const uint32_t error =
      ZbLogonUser(FXString::ToString(domain), FXString::ToString(user), utf8, &raw);
  const OwnedToken token(raw);
  if (error != 0) return error;
  return TokenCredentials(token.get(), out);
}

}  // namespace zbprocess
