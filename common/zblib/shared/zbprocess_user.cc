// The user a child runs as: a password logon or a token turned into the
// credentials the child takes on.

#include <memory>
#include <string>
#include <utility>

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

// Gives the thread its earlier identity back when the scope ends, also on
// an exception; Done() does it early and says whether it could.
class RestoreIdentity {
 public:
  RestoreIdentity() : previous_(ZbOpenThreadToken()) {}
  ~RestoreIdentity() { (void)Done(); }
  RestoreIdentity(const RestoreIdentity&) = delete;
  RestoreIdentity& operator=(const RestoreIdentity&) = delete;

  uint32_t Done() {
    if (done_) return 0;
    done_ = true;
    return ZbRestoreThreadIdentity(previous_.get());
  }

 private:
  const OwnedToken previous_;
  bool done_ = false;
};

}  // namespace

namespace zbprocess {

uint32_t TokenCredentials(ZbTokenHandle token, zb::os::AccountCredentials* out) {
  if (token == nullptr) return ERROR_INVALID_HANDLE;
  RestoreIdentity restore;
  // The impersonation may swap a limited token for its full half, and
  // refuses a user who cannot write the product's logs.
  ZbTokenHandle used = token;
  if (ZBImpersonateLoggedOnUserByRef(used) == 0) {
    const uint32_t error = zb::os::GetLastError();
    if (const uint32_t lost = restore.Done()) return lost;
    return error != 0 ? error : ERROR_ACCESS_DENIED;
  }
  const OwnedToken swapped(used != token ? used : nullptr);
  zb::os::AccountCredentials account;
  const bool known = zb::os::AccountCredentialsOf(used->uid, &account);
  zb::os::AccountCredentials found;
  found.uid = used->uid;
  found.gid = used->gid;
  found.groups.assign(1, used->gid);
  for (const uint32_t group : used->groups) {
    if (group != used->gid) found.groups.push_back(group);
  }
  found.name = used->user;
  found.home = known ? account.home : std::string("/");
  found.shell = known ? account.shell : std::string();
  // No child starts for a caller who could not get its own identity back.
  if (const uint32_t lost = restore.Done()) return lost;
  *out = std::move(found);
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
