// CLoggedOnUser: one account (user name, domain, password) and its logon.
//
// Logon checks the password through PAM (platform/os/pam_logon.h) and keeps
// the account's token for impersonation or for starting processes as the
// user. The password is given in plain text or as a ZBPassword stored text,
// decrypted only for the logon; either way it is kept in a wiping string and
// never logged. A domain that is empty, "." or the machine's own name names a
// local account; any other goes to PAM as "DOMAIN\user" (what winbind reads).
// Both logon modes ("DuderOzido"/"EnableLogonNewCredentials") check the
// password and the account the same way, so a logon is tried once: no path
// hands out a token for a password that was not verified, and a wrong
// password counts once against the account's lock-out.
//
// CLoggedOnUserV2 also keeps the linked full token of an administrator's
// limited token when UAC is on, and offers whichever of the two has the
// higher privileges.
//
// Each object owns the token handles it holds and closes them when it is
// destroyed, re-initialised, logged on again or given another token; a copy
// holds duplicates of its own. One thread uses an object at a time.
#pragma once

#include <cstdint>
#include <string>

#include "shared/zbdatacrypt/secure_string.h"
#include "shared/zblib/zbtoken.h"

// The one logon of the library: `password` checked by PAM for `user` of
// `domain` (local when empty, "." or this machine), then the account's token
// (an administrator's limited half when UAC is on). 0 and `*token`, owned by
// the caller, or a Windows error number (1326 for a wrong password, and for
// an empty user or a name or password with a NUL inside). The thread acts
// as the process during the logon and as before after it; an error when it
// cannot (no token then).
uint32_t ZbLogonUser(const std::string& domain, const std::string& user,
                     const secure_string& password, ZbTokenHandle* token);

class CLoggedOnUser {
 public:
  CLoggedOnUser();
  CLoggedOnUser(const std::string& domain, const std::string& user, const std::string& password,
                bool encrypted);
  // `userSpec`: "DOMAIN\user" or "user".
  CLoggedOnUser(const std::string& userSpec, const std::string& password, bool encrypted);
  CLoggedOnUser(const CLoggedOnUser& other);
  CLoggedOnUser& operator=(const CLoggedOnUser& other);
  virtual ~CLoggedOnUser();

  // Closes a held token and starts over with the new account.
  void Init(const std::string& domain, const std::string& user, const std::string& password,
            bool encrypted);
  // The domain is the text before the first backslash (none: empty), the
  // user the text after it.
  void Init(const std::string& userSpec, const std::string& password, bool encrypted);

  // 0 on success (or when both domain and user are empty: the caller,
  // nothing to do), -1 when the stored password does not decrypt, otherwise
  // the Windows error of the logon (1326 for a wrong password, an unknown
  // account or a domain without a user).
  int Logon();

  const char* GetUser() const { return user_.c_str(); }
  const char* GetDomain() const { return domain_.c_str(); }
  // "DOMAIN\user", or the user alone when the domain is empty.
  const char* GetDomainAndUser();

  // The logon token, still owned by the object.
  ZbTokenHandle GetToken() const { return token_; }
  // The object takes `token` (a different token held before is closed).
  void Attach(ZbTokenHandle token);
  // Hands the token to the caller; the object holds none.
  ZbTokenHandle Detach();

 protected:
  std::string user_;
  std::string domain_;
  std::string domainAndUser_;
  secure_string password_;
  bool encrypted_ = false;
  ZbTokenHandle token_ = nullptr;
};

class CLoggedOnUserV2 : public CLoggedOnUser {
 public:
  CLoggedOnUserV2() = default;
  CLoggedOnUserV2(const std::string& domain, const std::string& user, const std::string& password,
                  bool encrypted);
  CLoggedOnUserV2(const std::string& userSpec, const std::string& password, bool encrypted);
  CLoggedOnUserV2(const CLoggedOnUserV2& other);
  CLoggedOnUserV2& operator=(const CLoggedOnUserV2& other);
  ~CLoggedOnUserV2() override;

  void Init(const std::string& domain, const std::string& user, const std::string& password,
            bool encrypted);
  void Init(const std::string& userSpec, const std::string& password, bool encrypted);

  // The base's logon; after a success, the result of
  // StoreUnrestrictedTokenIfUACOn.
  int Logon();
  // Keeps the logon token's linked full token when UAC is on: 0, or the error
  // of the linked-token request (the logon token stays held).
  uint32_t StoreUnrestrictedTokenIfUACOn();

  ZbTokenHandle GetUnrestrictedToken() const { return unrestricted_; }
  // The unrestricted token when there is one, else the logon token.
  ZbTokenHandle GetValidTokenWithHigherPriviliges() const {
    return unrestricted_ != nullptr ? unrestricted_ : token_;
  }

 protected:
  void ResetUnrestrictedUserToken();

 private:
  ZbTokenHandle unrestricted_ = nullptr;
};
