// The owner rule of named kernel objects. Windows lets only privileged
// accounts make "Global\" names, and a service's session-local names are out
// of reach of users' sessions; one machine-wide namespace here gets the same
// effect from the owner of each object's file.
#include "platform/os/kernel_object_trust.h"

#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <string_view>

#include "platform/os/accounts.h"
#include "platform/os/settings.h"

namespace zb::os {
namespace kobj {
namespace {

thread_local bool t_refused = false;
thread_local uint32_t t_refused_owner = 0;
thread_local std::string t_refused_file;  // empty: none

// The service account's uid, looked up again only when the setting changes.
// Kept without a lock, so that a forked child never waits for a look-up
// another thread of its parent was in: each answer is a record of its own,
// published by one pointer and never freed (a reader may still hold an
// earlier one; the setting changes only in tests).
struct ServiceAccount {
  std::string name;
  bool found = false;
  uint32_t uid = 0;
  const ServiceAccount* earlier = nullptr;  // kept reachable, never freed
};
std::atomic<const ServiceAccount*> g_service{nullptr};

bool ServiceUserId(uint32_t* uid) {
  const std::string_view account = SettingValue(Setting::kServiceAccount);
  if (account.empty()) return false;
  const ServiceAccount* known = g_service.load(std::memory_order_acquire);
  if (known == nullptr || known->name != account) {
    auto* fresh = new ServiceAccount{std::string(account)};
    fresh->earlier = known;
    fresh->found = AccountUserId(fresh->name, &fresh->uid);
    // Two threads may each publish a record; the lost one stays reachable.
    while (!g_service.compare_exchange_weak(fresh->earlier, fresh, std::memory_order_acq_rel)) {
    }
    known = fresh;
  }
  *uid = known->uid;
  return known->found;
}

}  // namespace

bool IsRootOrService(uint32_t user) {
  if (user == 0) return true;
  uint32_t service = 0;
  return ServiceUserId(&service) && service == user;
}

bool IsGlobalName(const char* name) {
  return name != nullptr && strncasecmp(name, "Global\\", 7) == 0;
}

void ClearRefusedOwner() {
  t_refused = false;
  t_refused_file.clear();
}

void RefuseFile(const std::string& path) { t_refused_file = path; }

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

bool LastRefusedObjectFile(std::string* path) {
  if (kobj::t_refused_file.empty() || path == nullptr) return false;
  *path = kobj::t_refused_file;
  return true;
}

}  // namespace zb::os
