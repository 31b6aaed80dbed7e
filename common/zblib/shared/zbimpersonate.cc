// Impersonation of a logged-on user's token on the calling thread, and the
// scope guard CImpersonator.
#include <memory>
#include <set>
#include <string>

#include "platform/os/credentials.h"
#include "platform/os/error.h"
#include "platform/os/fork.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbexception.h"
#include "shared/zblib/zbplatforminfo.h"
#include "shared/zblib/zbsync.h"
#include "shared/zblib/zbtoken.h"

namespace {

// Users who passed the log test in this process, by SID text. Only grows.
// Held for a look-up or an insert alone: a fork takes it after the
// facilities' locks, so a child finds it free and the set whole.
ZbCriticalSection g_verifiedLock;
void HoldVerifiedAcrossFork() {
  zb::os::HoldAcrossFork<&g_verifiedLock, zb::os::kForkOrderComponentLeaf>();
}
std::set<std::string>& VerifiedSids() ZB_REQUIRES(g_verifiedLock) {
  static auto* sids = new std::set<std::string>();
  return *sids;
}

bool GetTokenUserSID(ZbTokenHandle token, std::string& sid) {
  if (token == nullptr || token->sid.empty()) {
    EvDebug().Debug("::GetTokenUserSID",
                    "Error [%ld] in retreiving token information for TOKEN_USER",
                    static_cast<long>(ERROR_INVALID_HANDLE));
    return false;
  }
  sid = token->sid;
  return true;
}

// Writes `format` with the thread's last error and returns 0, the error kept
// for the caller (the log write may set its own).
int Failed(EvDebug& log, const char* fn, const char* format) __attribute__((format(printf, 3, 0)));
int Failed(EvDebug& log, const char* fn, const char* format) {
  const uint32_t err = zb::os::GetLastError();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  log.Debug(fn, format, static_cast<int>(err));
#pragma GCC diagnostic pop
  zb::os::SetLastError(err);
  return 0;
}

// The steps both impersonation calls share. `linkedOut` receives the linked
// token that replaced the given one (owned by the caller); null when none.
int Impersonate(ZbTokenHandle token, bool checkLog, bool byRef, ZbTokenHandle* linkedOut) {
  const char* fn = byRef ? "ZBImpersonateLoggedOnUserByRef" : "ZBImpersonateLoggedOnUser";
  EvDebug log;
  if (zb::os::ThreadToken() != nullptr) {
    // An earlier impersonation is dropped, never stacked.
    const int level = byRef ? 0 : 4;
    log.DebugLvl(fn, level, "ZBImpersonateLoggedOnUser calling thread is impersonated ");
    const bool reverted = ZbRevertToSelf();
    log.DebugLvl(fn, level, "ZBImpersonateLoggedOnUser RevertToSelf Returned 0x%x",
                 reverted ? 1u : 0u);
    if (!reverted) return Failed(log, fn, "RevertToSelf() failed with error [%d]");
  }
  if (token == nullptr) {
    zb::os::SetLastError(ERROR_INVALID_HANDLE);
    return Failed(log, fn, "ImpersonateLoggedOnUser() failed with error [%d]");
  }
  ZbTokenHandle target = token;
  std::unique_ptr<zb::os::AccessToken> owned;
  if (IsUACOn()) {
    uint32_t method = 0;
    ZBPlatformInfo store;
    if (store.getNumber("EventManager", "nUseTokenElevationMethod", &method) != 1) method = 0;
    bool elevated = false;
    if (method != 0) {
      uint32_t isElevated = 0;
      if (!ZbGetTokenElevation(token, &isElevated)) {
        return Failed(log, fn, "GetTokenInformation() failed with error [%d] for TokenElevation");
      }
      elevated = isElevated != 0;
    } else {
      uint32_t type = 1;
      if (!ZbGetTokenElevationType(token, &type)) {
        return Failed(log, fn,
                      "GetTokenInformation() failed with error [%d] for TokenElevationType");
      }
      elevated = type != static_cast<uint32_t>(zb::os::TokenElevationType::kLimited);
    }
    if (!elevated) {
      ZbTokenHandle linked = nullptr;
      if (!ZbGetTokenLinkedToken(token, &linked)) {
        return Failed(log, fn, "GetTokenInformation() failed with error [%d] for TokenLinkedToken");
      }
      owned.reset(linked);
      target = linked;
    }
  }
  if (!ZbSetThreadToken(target)) {
    return Failed(log, fn, "ImpersonateLoggedOnUser() failed with error [%d]");
  }
  std::string sid;
  const bool haveSid = GetTokenUserSID(target, sid);
  bool verified = false;
  if (haveSid) {
    HoldVerifiedAcrossFork();
    ZbCriticalSectionLock hold(&g_verifiedLock);
    verified = VerifiedSids().count(sid) != 0;
  }
  // The log test runs without the lock (it writes a file and log lines):
  // two threads may both test a new user, and the set gains the SID once.
  if (!verified && checkLog) {
    if (!log.canUserWriteToLog()) {
      log.Debug(fn,
                "Failing user impersonation as the user is not able to write to Solmira log files");
      // A thread still acting as the user is the worse news.
      if (!ZbRevertToSelf()) return Failed(log, fn, "RevertToSelf() failed with error [%d]");
      zb::os::SetLastError(ERROR_ACCOUNT_RESTRICTION);
      return 0;
    }
    if (haveSid) {
      log.Debug(fn,
                "caching user sid [%s] for optimizing subsequent impersonate operations for this "
                "user",
                sid.c_str());
      HoldVerifiedAcrossFork();
      ZbCriticalSectionLock hold(&g_verifiedLock);
      VerifiedSids().insert(sid);
    }
  }
  if (linkedOut != nullptr) *linkedOut = owned.release();
  zb::os::SetLastError(ERROR_SUCCESS);
  return 1;
}

}  // namespace

int ZBImpersonateLoggedOnUser(ZbTokenHandle token, bool checkLog) {
  return Impersonate(token, checkLog, false, nullptr);
}

int ZBImpersonateLoggedOnUserByRef(ZbTokenHandle& token) {
  ZbTokenHandle linked = nullptr;
  if (Impersonate(token, true, true, &linked) == 0) return 0;
  if (linked != nullptr) token = linked;
  return 1;
}

uint32_t ZbRestoreThreadIdentity(ZbTokenHandle previous) {
  uint32_t error = ERROR_SUCCESS;
  if (previous != nullptr) {
    if (ZbSetThreadToken(previous)) return ERROR_SUCCESS;
    error = zb::os::GetLastError();
  }
  // Not as before, but never left as someone else: the process.
  if (!ZbRevertToSelf()) error = zb::os::GetLastError();
  zb::os::SetLastError(error);
  return error;
}

CImpersonator::CImpersonator(ZbTokenHandle token, bool checkLog) {
  if (token == nullptr) return;
  previous_ = ZbOpenThreadToken();
  if (previous_ == nullptr && zb::os::GetLastError() != ERROR_NO_TOKEN) {
    throw ZbException("CImpersonator::CImpersonator", "Impersonation Error: OpenThreadToken failed",
                      "loggedonuser", __LINE__, static_cast<int>(zb::os::GetLastError()));
  }
  if (ZBImpersonateLoggedOnUser(token, checkLog) == 0) {
    const int err = static_cast<int>(zb::os::GetLastError());
    // Never leave the thread as someone else: the earlier identity comes back.
    const uint32_t restore = previous_ != nullptr ? ZbRestoreThreadIdentity(previous_) : 0;
    ZbCloseToken(previous_);
    previous_ = nullptr;
    if (restore != 0) {
      throw ZbException("CImpersonator::CImpersonator",
                        "Impersonation Error: the earlier identity could not be restored",
                        "loggedonuser", __LINE__, static_cast<int>(restore));
    }
    throw ZbException("CImpersonator::CImpersonator",
                      "Impersonation Error: ImpersonateLoggedOnUser failed", "loggedonuser",
                      __LINE__, err);
  }
  active_ = true;
}

uint32_t CImpersonator::End() {
  if (!active_) return ERROR_SUCCESS;
  const uint32_t error = ZbRestoreThreadIdentity(previous_);
  if (error != 0) {
    EvDebug().Error("CImpersonator::End",
                    "Impersonation Error: restoring the earlier identity "
                    "failed with error [%d]",
                    static_cast<int>(error));
  }
  ZbCloseToken(previous_);
  previous_ = nullptr;
  active_ = false;
  zb::os::SetLastError(error);
  return error;
}

CImpersonator::~CImpersonator() { (void)End(); }
