/*
 * Wraps the platform's access tokens in handles that are separate heap copies, so a handle stays
 * valid whatever the thread does with its own token later. The caller owns what the open,
 * duplicate and linked-token calls return and gives it back through ZbCloseToken. Most failures
 * are told by a null or false result with the reason in the last-error value. The UAC policy is
 * looked up in the platform store and then remembered for the process.
 */
#include "shared/zblib/zbtoken.h"

#include <atomic>
#include <memory>
#include <new>

#include "platform/os/credentials.h"
#include "platform/os/error.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbplatforminfo.h"

namespace {

// 0 not yet known, 1 on, -1 off; written once with the final answer.
std::atomic<int> g_uacState{0};

constexpr char kUacKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";

bool InvalidHandle() {
  zb::os::SetLastError(ERROR_INVALID_HANDLE);
  return false;
}

}  // namespace

ZbTokenHandle ZbNewTokenHandle(const zb::os::AccessToken& token) {
  // The nothrow form turns a failed allocation into a null handle, which callers must test.
  return new (std::nothrow) zb::os::AccessToken(token);
}

void ZbCloseToken(ZbTokenHandle token) { delete token; }

ZbTokenHandle ZbDuplicateToken(ZbTokenHandle token) {
  return token != nullptr ? ZbNewTokenHandle(*token) : nullptr;
}

ZbTokenHandle ZbOpenThreadToken() {
  std::shared_ptr<const zb::os::AccessToken> current = zb::os::ThreadToken();
  if (current == nullptr) {
    zb::os::SetLastError(ERROR_NO_TOKEN);
    return nullptr;
  }
  return ZbNewTokenHandle(*current);
}

bool ZbSetThreadToken(ZbTokenHandle token) {
  // A null token means going back to the process's own identity, the same as ZbRevertToSelf.
  const uint32_t rc =
      token != nullptr ? zb::os::ImpersonateToken(*token) : zb::os::RevertToProcess();
  return rc == ERROR_SUCCESS;
}

bool ZbRevertToSelf() { return zb::os::RevertToProcess() == ERROR_SUCCESS; }

bool ZbGetTokenElevationType(ZbTokenHandle token, uint32_t* type) {
  if (token == nullptr || type == nullptr) return InvalidHandle();
  *type = static_cast<uint32_t>(token->elevationType);
  return true;
}

bool ZbGetTokenElevation(ZbTokenHandle token, uint32_t* elevated) {
  if (token == nullptr || elevated == nullptr) return InvalidHandle();
  *elevated = token->elevated ? 1 : 0;
  return true;
}

// On success the caller owns a new copy in *linked. A token without a linked one fails and leaves
// *linked as it was.
bool ZbGetTokenLinkedToken(ZbTokenHandle token, ZbTokenHandle* linked) {
  if (token == nullptr || linked == nullptr) return InvalidHandle();
  if (token->linked == nullptr) {
    zb::os::SetLastError(ERROR_NO_SUCH_LOGON_SESSION);
    return false;
  }
  *linked = ZbNewTokenHandle(*token->linked);
  if (*linked == nullptr) {
    zb::os::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  return true;
}

bool IsUACOn() {
  const int state = g_uacState.load(std::memory_order_acquire);
  if (state != 0) return state == 1;
  // Linux has no operating-system version below 6 to rule UAC out: the
  // policy value alone decides, as an operator sets it with zbreg.
  uint32_t type = 0;
  uint8_t bytes[4] = {};
  uint32_t size = sizeof bytes;
  ZBPlatformInfo store(0, 0);
  // Any type, read as a little-endian 32-bit number.
  const bool on = store.getRegValue(kUacKey, "EnableLUA", &type, bytes, size) && bytes[0] == 1 &&
                  bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 0;
  // Threads that get here together may each read the store; later calls take the remembered
  // answer, so a policy changed afterwards is not seen by this process.
  g_uacState.store(on ? 1 : -1, std::memory_order_release);
  return on;
}

int GetAdminToken(ZbTokenHandle token, ZbTokenHandle& adminToken) {
  if (token == nullptr) return 1;
  ZbTokenHandle linked = nullptr;
  if (ZbGetTokenLinkedToken(token, &linked)) {
    // Ownership of the new copy passes to the caller.
    adminToken = linked;
    return 1;
  }
  adminToken = nullptr;
  const uint32_t err = zb::os::GetLastError();
  EvDebug().Debug("GetAdminToken", "GetTokenInformation() failed with error [%d]",
                  static_cast<int>(err));
  // The debug call may change the last error, so it was saved before and is put back for the
  // caller.
  zb::os::SetLastError(err);
  return 0;
}
