/*
 * Logs a user on with a name and password and keeps the resulting access token. Init stores the
 * credentials and drops the earlier token; Logon then decrypts the password if needed and hands it
 * to ZbLogonUser, which checks it through PAM and builds a token for the account PAM reports.
 * CLoggedOnUserV2 adds a second, unrestricted token when IsUACOn() is true. The objects own their
 * tokens: a copy duplicates them, Attach takes one over, Detach gives one away, and the
 * destructors close what is left.
 */
#include "shared/zblib/loggedonuser.h"

#include "platform/os/credentials.h"
#include "platform/os/error.h"
#include "platform/os/pam_logon.h"
#include "shared/zbdatacrypt/zbpassword.h"
#include "shared/zblib/evdebug.h"

namespace {

// Trailing line breaks are cut because the text is placed inside a one-line log message.
std::string ErrorText(uint32_t code) {
  std::string text = zb::os::Win32ErrorText(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// An empty domain, "." and the machine's own name all mean a local account. The name is compared
// without regard to ASCII case, so "PC1" equals "pc1".
bool IsLocalDomain(const std::string& domain) {
  if (domain.empty() || domain == ".") return true;
  const std::string machine = zb::os::MachineName();
  if (machine.size() != domain.size()) return false;
  for (size_t i = 0; i < domain.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(domain[i]) != lower(machine[i])) return false;
  }
  return true;
}

}  // namespace

// Returns 0 with a token the caller must close, or an error code with *token null.
uint32_t ZbLogonUser(const std::string& domain, const std::string& user,
                     const secure_string& password, ZbTokenHandle* token) {
  *token = nullptr;
  // A name or password is never cut at a NUL inside it, and there is no
  // logon without a user.
  if (user.empty() || user.find('\0') != std::string::npos ||
      domain.find('\0') != std::string::npos || password.find('\0') != secure_string::npos) {
    // Set as well as returned, so a caller that reads the last error sees the same cause.
    zb::os::SetLastError(ERROR_LOGON_FAILURE);
    return ERROR_LOGON_FAILURE;
  }
  // PAM reads the machine's account sources: as the process, whoever the
  // calling thread impersonates.
  zb::os::AsProcessIdentity asProcess;
  if (const uint32_t rc = asProcess.error()) return rc;
  const std::string name = IsLocalDomain(domain) ? user : domain + "\\" + user;
  std::string account;
  if (const uint32_t rc = zb::os::PamLogon(name, password.c_str(), &account); rc != 0) return rc;
  zb::os::AccessToken value;
  // The token is built for the account name PamLogon handed back, which need not be spelled like
  // the name that was given.
  if (const uint32_t rc = zb::os::TokenForAccount(account, IsUACOn(), &value); rc != 0) return rc;
  // The caller goes on as the thread was: a token is no use to one that
  // could not get its own identity back.
  if (const uint32_t rc = asProcess.Restore()) return rc;
  *token = ZbNewTokenHandle(value);
  return *token != nullptr ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY;
}

// --- CLoggedOnUser -------------------------------------------------------------

CLoggedOnUser::CLoggedOnUser() = default;

// Only stores the credentials; there is no token until Logon or Attach.
CLoggedOnUser::CLoggedOnUser(const std::string& domain, const std::string& user,
                             const std::string& password, bool encrypted) {
  Init(domain, user, password, encrypted);
}

CLoggedOnUser::CLoggedOnUser(const std::string& userSpec, const std::string& password,
                             bool encrypted) {
  Init(userSpec, password, encrypted);
}

// The token is duplicated because both objects close their own. The password is copied in the form
// it has, together with the flag that tells whether it is encrypted.
CLoggedOnUser::CLoggedOnUser(const CLoggedOnUser& other)
    : user_(other.user_),
      domain_(other.domain_),
      domainAndUser_(other.domainAndUser_),
      password_(other.password_),
      encrypted_(other.encrypted_),
      token_(ZbDuplicateToken(other.token_)) {}

CLoggedOnUser& CLoggedOnUser::operator=(const CLoggedOnUser& other) {
  // Without this test a self-assignment would close the token and then duplicate the closed
  // handle.
  if (this == &other) return *this;
  ZbCloseToken(token_);
  user_ = other.user_;
  domain_ = other.domain_;
  domainAndUser_ = other.domainAndUser_;
  password_ = other.password_;
  encrypted_ = other.encrypted_;
  token_ = ZbDuplicateToken(other.token_);
  return *this;
}

CLoggedOnUser::~CLoggedOnUser() { ZbCloseToken(token_); }

// The old token belongs to the old credentials, so it goes first.
void CLoggedOnUser::Init(const std::string& domain, const std::string& user,
                         const std::string& password, bool encrypted) {
  ZbCloseToken(token_);
  token_ = nullptr;
  domain_ = domain;
  user_ = user;
  // Copied by length, so a NUL inside the password is kept and ZbLogonUser can refuse it.
  password_.assign(password.data(), password.size());
  encrypted_ = encrypted;
  // Makes GetDomainAndUser build the text again from the new names.
  domainAndUser_.clear();
}

void CLoggedOnUser::Init(const std::string& userSpec, const std::string& password, bool encrypted) {
  // Splits at the first backslash: "DOM\bob" gives domain "DOM" and user "bob", while "a\b\c"
  // gives "a" and "b\c". Without one the domain is empty, which means a local account.
  const size_t slash = userSpec.find('\\');
  if (slash == std::string::npos) {
    Init(std::string(), userSpec, password, encrypted);
  } else {
    Init(userSpec.substr(0, slash), userSpec.substr(slash + 1), password, encrypted);
  }
}

// Returns 0 on success, -1 when the password cannot be decrypted, or else the code from
// ZbLogonUser.
int CLoggedOnUser::Logon() {
  // Only a wholly empty designation means the caller; a domain without a
  // user fails in the logon like any unknown account.
  if (user_.empty() && domain_.empty()) return 0;
  EvDebug log;
  secure_string plain;
  if (encrypted_) {
    ZBPassword decrypter;
    // Here 0 means failure, the opposite of the logon codes.
    if (decrypter.decrypt(password_, plain) == 0) {
      log.debugLvl(-1, "Failed to decrypt the password. Encrypted length [%d], Error [%d]",
                   static_cast<int>(password_.size()), static_cast<int>(decrypter.getLastError()));
      return -1;
    }
  } else {
    plain = password_;
  }
  // One try: both logon modes ("EnableLogonNewCredentials") verify the
  // password and the account alike, and a second identical try would count
  // twice against the account's lock-out.
  ZbTokenHandle token = nullptr;
  const uint32_t code = ZbLogonUser(domain_, user_, plain, &token);
  if (code == 0) {
    // The earlier token is closed only now, so a failed logon leaves it in place.
    ZbCloseToken(token_);
    token_ = token;
    return 0;
  }
  log.debugLvl(-1, "Cannot logon the user [%s\\%s] onto the domain. Error [%d][%s].",
               domain_.c_str(), user_.c_str(), static_cast<int>(code), ErrorText(code).c_str());
  return static_cast<int>(code);
}

// Built on first use and cached. The pointer holds until the next Init, an assignment or the end
// of the object.
const char* CLoggedOnUser::GetDomainAndUser() {
  if (domainAndUser_.empty()) {
    domainAndUser_ = domain_.empty() ? user_ : domain_ + "\\" + user_;
  }
  return domainAndUser_.c_str();
}

void CLoggedOnUser::Attach(ZbTokenHandle token) {
  // Attaching the token already held must do nothing, or it would be closed and then kept.
  if (token == token_) return;
  ZbCloseToken(token_);
  token_ = token;
}

// The caller now owns the token and has to close it; the object no longer will.
ZbTokenHandle CLoggedOnUser::Detach() {
  ZbTokenHandle token = token_;
  token_ = nullptr;
  return token;
}

// --- CLoggedOnUserV2 -----------------------------------------------------------

CLoggedOnUserV2::CLoggedOnUserV2(const std::string& domain, const std::string& user,
                                 const std::string& password, bool encrypted)
    : CLoggedOnUser(domain, user, password, encrypted) {}

CLoggedOnUserV2::CLoggedOnUserV2(const std::string& userSpec, const std::string& password,
                                 bool encrypted)
    : CLoggedOnUser(userSpec, password, encrypted) {}

CLoggedOnUserV2::CLoggedOnUserV2(const CLoggedOnUserV2& other)
    : CLoggedOnUser(other), unrestricted_(ZbDuplicateToken(other.unrestricted_)) {}

CLoggedOnUserV2& CLoggedOnUserV2::operator=(const CLoggedOnUserV2& other) {
  if (this == &other) return *this;
  CLoggedOnUser::operator=(other);
  ResetUnrestrictedUserToken();
  unrestricted_ = ZbDuplicateToken(other.unrestricted_);
  return *this;
}

CLoggedOnUserV2::~CLoggedOnUserV2() { ResetUnrestrictedUserToken(); }

void CLoggedOnUserV2::Init(const std::string& domain, const std::string& user,
                           const std::string& password, bool encrypted) {
  CLoggedOnUser::Init(domain, user, password, encrypted);
  ResetUnrestrictedUserToken();
}

void CLoggedOnUserV2::Init(const std::string& userSpec, const std::string& password,
                           bool encrypted) {
  CLoggedOnUser::Init(userSpec, password, encrypted);
  ResetUnrestrictedUserToken();
}

// A failure to get the unrestricted token fails the whole call, although token_ from the first
// step stays set.
int CLoggedOnUserV2::Logon() {
  const int rc = CLoggedOnUser::Logon();
  if (rc != 0) return rc;
  return static_cast<int>(StoreUnrestrictedTokenIfUACOn());
}

// With UAC off it succeeds and leaves unrestricted_ null, so a null there is not an error in
// itself.
uint32_t CLoggedOnUserV2::StoreUnrestrictedTokenIfUACOn() {
  ResetUnrestrictedUserToken();
  if (!IsUACOn()) return 0;
  if (GetAdminToken(token_, unrestricted_) == 1) return 0;
  // Read before the log call, which could change the last error.
  const uint32_t code = zb::os::GetLastError();
  EvDebug().debugLvl(-1,
                     "UAC is on but failed to get unrestricted token for user [%s\\%s]. "
                     "LastError [%d].",
                     domain_.c_str(), user_.c_str(), static_cast<int>(code));
  // Leaves null after a failure, whatever the call wrote there.
  unrestricted_ = nullptr;
  return code;
}

void CLoggedOnUserV2::ResetUnrestrictedUserToken() {
  ZbCloseToken(unrestricted_);
  // Nulled so that a later reset or the destructor does not close the same handle again.
  unrestricted_ = nullptr;
}
