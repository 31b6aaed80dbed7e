// Account logon through PAM: checks an account's password and whether the
// account may log on, in the PAM service named by $SOLMIRA_PAM_SERVICE
// (default "solmira", /etc/pam.d/solmira).
//
// The password goes to the service's modules only through the conversation,
// copied into PAM's own buffer that the module wipes; no copy stays here.
// Thread-safe: each call is one PAM transaction of its own.
#pragma once

#include <cstdint>
#include <string>

namespace zb::os {

// Authenticates `user` with `password` (NUL-terminated, in the caller's
// wiping buffer), then asks the account management. 0 on success, with
// `*account` the name the service settled on (a module may map it); else a
// Windows number:
//   ERROR_LOGON_FAILURE        wrong password, unknown account, any other refusal
//   ERROR_ACCOUNT_RESTRICTION  the account may not log on through the service
//   ERROR_ACCOUNT_EXPIRED      the account has expired
//   ERROR_PASSWORD_MUST_CHANGE the password has expired
//   ERROR_ACCOUNT_LOCKED_OUT   too many failed tries
//   ERROR_NO_LOGON_SERVERS     the service's account source cannot be reached
uint32_t PamLogon(const std::string& user, const char* password, std::string* account);

}  // namespace zb::os
