// The owner rule of named kernel objects. Windows lets only privileged
// accounts make "Global\" names, and a service's session-local names are out
// of reach of users' sessions; one machine-wide namespace here gets the same
// effect from the owner of each object's file.
#include "platform/os/kernel_object_trust.h"

#include <strings.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "platform/os/accounts.h"
#include "platform/os/mutex.h"
#include "platform/os/settings.h"

namespace zb::os {
namespace kobj {
namespace {

thread_local bool t_refused = false;
thread_local uint32_t t_refused_owner = 0;

// The service account's uid, looked up again only when the setting changes.
bool ServiceUserId(uint32_t* uid) {
  static Mutex mu;
  static std::string* name = new std::string();
  static bool found = false;
  static uint32_t cached = 0;
  const std::string_view account = SettingValue(Setting::kServiceAccount);
  if (account.empty()) return false;
  MutexHold guard(&mu);
  if (*name != account) {
    *name = account;
    found = AccountUserId(*name, &cached);
  }
  *uid = cached;
  return found;
}

bool IsRootOrService(uint32_t user) {
  if (user == 0) return true;
  uint32_t service = 0;
  return ServiceUserId(&service) && service == user;
}

}  // namespace

bool IsGlobalName(const char* name) {
  return name != nullptr && strncasecmp(name, "Global\\", 7) == 0;
}

void ClearRefusedOwner() { t_refused = false; }

uint32_t MayCreate(bool global) {
  if (!global || IsRootOrService(static_cast<uint32_t>(geteuid()))) return ERROR_SUCCESS;
  return ERROR_ACCESS_DENIED;
}

uint32_t MayUse(bool global, uint32_t owner, bool own_only) {
  bool trusted = true;
  if (own_only) {
    trusted = owner == static_cast<uint32_t>(geteuid());
  } else if (global) {
    trusted = IsRootOrService(owner);
  } else {
    // A privileged caller stands in for a service in its own session: it
    // meets only objects that it or another privileged account made. Shared
    // memory too: its owner can cut it short or rewrite it under the caller.
    const uint32_t self = static_cast<uint32_t>(geteuid());
    trusted = owner == self || !IsRootOrService(self) || IsRootOrService(owner);
  }
  if (trusted) return ERROR_SUCCESS;
  t_refused = true;
  t_refused_owner = owner;
  return ERROR_ACCESS_DENIED;
}

}  // namespace kobj

bool LastRefusedObjectOwner(uint32_t* uid) {
  if (!kobj::t_refused || uid == nullptr) return false;
  *uid = kobj::t_refused_owner;
  return true;
}

}  // namespace zb::os
